#include "agents/config/switching/vxlan_msg.h"

#include <cstdarg>
#include <cstdio>

#include "agents/config/runtime/logger.h"
#include "agents/config/runtime/xmalloc.h"

namespace CfgAgent {

namespace v = talvor::ozn::velkdb;

// ---- field helpers ---------------------------------------------------------------

const uint8_t* VxlanNextElement(const uint8_t* msg, const uint8_t* elem) {
  const uint8_t* next = elem + VxlanGet16(elem + 2);
  return next < msg + VxlanMsgLength(msg) ? next : nullptr;
}

namespace {
uint32_t Payload(const uint8_t* item) { return VxlanGet16(item + 2) - 4u; }
uint32_t Removed(const uint8_t* item) { return VxlanGet16(item + 12); }
int64_t Signed(int64_t v) { return v < 0 ? 0 : v; }
}  // namespace

uint32_t VxlanVmIpAddedCount(const uint8_t* item) {
  return static_cast<uint32_t>(Signed((int64_t(Payload(item)) - 10) / 10 - Removed(item)));
}
uint32_t VxlanVmMacAddedCount(const uint8_t* item) {
  return static_cast<uint32_t>(Signed((int64_t(Payload(item)) - 10) / 20 - Removed(item)));
}
const uint8_t* VxlanVmMacAddedEntries(const uint8_t* item) { return item + 14 + 20 * Removed(item); }
uint32_t VxlanVtepAddedCount(const uint8_t* item) {
  return static_cast<uint32_t>(Signed((int64_t(Payload(item)) - 10 - 19 * int64_t(Removed(item))) / 19));
}
uint32_t VxlanRdVtepAddedCount(const uint8_t* item) {
  return static_cast<uint32_t>(Signed((int64_t(Payload(item)) - 23 - 19 * int64_t(VxlanGet16(item + 25))) / 19));
}

namespace {

// Head and entry size of the counted update items the module sends.
bool CountedItem(uint16_t type, uint32_t* head, uint32_t* entry) {
  switch (type) {
    case VXLAN_UPDATE_VM_IP: *head = 14, *entry = VXLAN_VM_IP_ENTRY_LEN; return true;
    case VXLAN_UPDATE_VM_IPV6: *head = 14, *entry = VXLAN_VM_IPV6_ENTRY_LEN; return true;
    case VXLAN_UPDATE_VM_MAC: *head = 14, *entry = VXLAN_VM_MAC_ENTRY_LEN; return true;
    case VXLAN_UPDATE_VTEP: *head = 14, *entry = VXLAN_VTEP_ENTRY_LEN; return true;
    case VXLAN_UPDATE_RD_VTEP: *head = 27, *entry = VXLAN_VTEP_ENTRY_LEN; return true;
    default: return false;
  }
}

}  // namespace

const char* VxlanCheckMessage(const uint8_t* msg, size_t len) {
  if (msg == nullptr || len < VXLAN_HDR_LEN) return "shorter than its header";
  if (VxlanMsgLength(msg) != len) return "length field differs from the message";
  switch (VxlanMsgType(msg)) {
    case VXLAN_MSG_CONFIG:
    case VXLAN_MSG_UPDATE:
    case VXLAN_MSG_QUERY:
    case VXLAN_MSG_STATE_QUERY:
    case VXLAN_MSG_STATE_REPORT:
    case VXLAN_MSG_SESSION_CTRL:
      break;
    default:
      return nullptr;
  }
  const bool update = VxlanMsgType(msg) == VXLAN_MSG_UPDATE;
  const uint8_t* end = msg + len;
  for (const uint8_t* e = msg + VXLAN_HDR_LEN; e < end;) {
    if (end - e < 4) return "element head past the message";
    const uint16_t elen = VxlanGet16(e + 2);
    if (elen < 4) return "element length below its head";
    if (elen > end - e) return "element past the message";
    uint32_t head, entry;
    if (update && CountedItem(VxlanGet16(e), &head, &entry)) {
      if (elen < head) return "update item shorter than its head";
      const uint32_t removed = VxlanGet16(e + head - 2);
      if (uint64_t(removed) * entry > elen - head) return "removals past the item's entries";
    }
    e += elen;
  }
  return nullptr;
}

// ---- store values ------------------------------------------------------------------

// The store's number reads as the dotted quad from its top byte down (10.0.0.1
// is 0x0a000001): on the wire it is that number big-endian.
void PutIpv4(uint8_t* p, uint32_t hostOrder) { VxlanPut32(p, hostOrder); }
uint32_t GetIpv4(const uint8_t* p) { return VxlanGet32(p); }
void PutMac(uint8_t* p, uint64_t mac) {
  for (int i = 0; i < 6; ++i) p[i] = static_cast<uint8_t>(mac >> (40 - 8 * i));
}
uint64_t GetMac(const uint8_t* p) {
  uint64_t mac = 0;
  for (int i = 0; i < 6; ++i) mac = mac << 8 | p[i];
  return mac;
}

void UuidToBytes(const v::UuidMsg& id, uint8_t* out) {
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<uint8_t>(id.left() >> (56 - 8 * i));
    out[8 + i] = static_cast<uint8_t>(id.right() >> (56 - 8 * i));
  }
}
v::UuidMsg BytesToUuid(const uint8_t* p) {
  uint64_t l = 0, r = 0;
  for (int i = 0; i < 8; ++i) {
    l = l << 8 | p[i];
    r = r << 8 | p[8 + i];
  }
  v::UuidMsg id;
  id.set_left(l);
  id.set_right(r);
  return id;
}
std::string UuidBytesText(const uint8_t* p) {
  char text[37];
  std::snprintf(text, sizeof text,
                "%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx",
                p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11], p[12], p[13], p[14], p[15]);
  return text;
}

void VmIpEntryToIpEntryMsg(const uint8_t* entry, v::LogSwitchIpEntryMsg* out) {
  out->mutable_ip()->set_ipv4(GetIpv4(entry));
  out->mutable_mac()->set_mac(GetMac(entry + 4));
}
void VmIpv6EntryToIpEntryMsg(const uint8_t* entry, v::LogSwitchIpEntryMsg* out) {
  out->mutable_ip()->set_ipv6(std::string(reinterpret_cast<const char*>(entry), 16));
  out->mutable_mac()->set_mac(GetMac(entry + 16));
}
void VmMacEntryToMacEntryMsg(const uint8_t* entry, v::LogSwitchMacEntryMsg* out) {
  out->mutable_mac()->set_mac(GetMac(entry));
  out->mutable_vtep_mac()->set_mac(GetMac(entry + 6));
  out->mutable_vtep_ip()->set_ipv4(GetIpv4(entry + 12));
}
void VtepEntryToVtepEntryMsg(const uint8_t* entry, v::LogSwitchVtepEntryMsg* out) {
  out->mutable_vtep_ip()->set_ipv4(GetIpv4(entry));
  out->mutable_vtep_label()->set_label(VxlanGet32(entry + 4));
  out->mutable_segment_id()->set_ipv4(GetIpv4(entry + 8));
  out->mutable_vtep_mac()->set_mac(GetMac(entry + 12));
}

bool VtepEncap(const v::LogSwitchVtepEntryMsg& vtep, uint8_t* encap) {
  if (!vtep.has_tn_binding_type()) {
    *encap = VXLAN_ENCAP_GENEVE;
    return true;
  }
  switch (vtep.tn_binding_type()) {
    case v::TRANSPORT_BINDING_GENEVE: *encap = VXLAN_ENCAP_GENEVE; return true;
    case v::TRANSPORT_BINDING_VXSTT: *encap = VXLAN_ENCAP_VXSTT; return true;
    case v::TRANSPORT_BINDING_VXLAN_STANDARD:
    case v::TRANSPORT_BINDING_VXLAN_TALVOR: *encap = VXLAN_ENCAP_VXLAN; return true;
    default: return false;
  }
}

bool FillVtepEntry(uint8_t* out, const v::LogSwitchVtepEntryMsg& vtep) {
  PutIpv4(out, vtep.vtep_ip().ipv4());
  VxlanPut32(out + 4, vtep.vtep_label().label());
  PutIpv4(out + 8, vtep.segment_id().ipv4());
  PutMac(out + 12, vtep.vtep_mac().mac());
  uint8_t encap = 0;
  if (!VtepEncap(vtep, &encap)) {
    CFGAGENT_LOG(LEVEL_ERROR, "Invalid VTEP encap type %1, IP: %2, label: %3", static_cast<int>(vtep.tn_binding_type()),
                 vtep.vtep_ip().ipv4(), vtep.vtep_label().label())
        .tag("errorCode:LCP00019");
    out[18] = 0;
    return false;
  }
  out[18] = encap;
  return true;
}

void FillVmMacEntry(uint8_t* out, const v::LogSwitchMacEntryMsg& mac) {
  PutMac(out, mac.mac().mac());
  if (mac.has_group_label()) {
    std::memset(out + 6, 0xff, 6);
    std::memset(out + 12, 0, 4);
    VxlanPut32(out + 16, mac.group_label());
  } else {
    PutMac(out + 6, mac.vtep_mac().mac());
    PutIpv4(out + 12, mac.vtep_ip().ipv4());
    VxlanPut32(out + 16, 0);
  }
}

// ---- builders ------------------------------------------------------------------------

namespace {

uint8_t* NewMsg(uint16_t type, size_t len) {
  auto* m = static_cast<uint8_t*>(XMalloc(len));
  std::memset(m, 0, len);
  VxlanPut16(m, type);
  VxlanSetMsgLength(m, static_cast<uint16_t>(len));
  return m;
}

uint8_t* PutItem(uint8_t* p, uint16_t type, uint16_t len) {
  VxlanPut16(p, type);
  VxlanPut16(p + 2, len);
  return p + 4;
}

}  // namespace

uint8_t* BuildInitConfigMsg(const VxlanInitConfig& cfg) {
  uint8_t* m = NewMsg(VXLAN_MSG_CONFIG, VXLAN_INIT_CONFIG_LEN);
  const std::pair<uint16_t, uint16_t> items[] = {{VXLAN_CFG_MAX_MSG_LEN, cfg.maxMsgLen},
                                                 {VXLAN_CFG_FREQ_PERIOD, cfg.freqPeriod},
                                                 {VXLAN_CFG_FREQ_QUERY, cfg.freqQuery},
                                                 {VXLAN_CFG_FREQ_UPDATE, cfg.freqUpdate},
                                                 {VXLAN_CFG_BTE_AGEING, cfg.bteAgeing},
                                                 {VXLAN_CFG_ARP_AGEING, cfg.arpAgeing}};
  uint8_t* p = m + 4;
  for (const auto& [type, value] : items) {
    VxlanPut16(PutItem(p, type, 6), value);
    p += 6;
  }
  return m;
}

uint8_t* BuildSessionCtrlMsg(uint16_t itemType, uint8_t control, uint32_t sessionId) {
  uint8_t* m = NewMsg(VXLAN_MSG_SESSION_CTRL, 13);
  uint8_t* p = PutItem(m + 4, itemType, 9);
  p[0] = control;
  VxlanPut32(p + 1, sessionId);
  return m;
}

uint8_t* BuildStateQueryMsg() {
  uint8_t* m = NewMsg(VXLAN_MSG_STATE_QUERY, 8);
  PutItem(m + 4, VXLAN_STATE_OUT_OF_SYNC, 4);
  return m;
}

uint8_t* BuildVniJoinMsg(uint32_t vni, uint32_t switchId) {
  uint8_t* m = NewMsg(VXLAN_MSG_VNI_MEMBERSHIP, 13);
  VxlanPut32(m + 4, switchId);
  VxlanPut32(m + 8, vni);
  m[12] = 1;
  return m;
}

uint8_t* BuildLinkChangeMsg(uint32_t vni, uint32_t switchId, bool controllerConnected) {
  uint8_t* m = NewMsg(VXLAN_MSG_LINK_CHANGE, 15);
  VxlanPut32(m + 4, switchId);
  m[8] = controllerConnected ? 0 : 1;
  VxlanPut32(m + 9, vni);
  m[13] = 1;
  m[14] = 1;
  return m;
}

uint8_t* BuildGlobalReplicationMsg(uint32_t switchId, uint32_t enable) {
  uint8_t* m = NewMsg(VXLAN_MSG_GLOBAL_REPLICATION, 9);
  VxlanPut32(m + 4, switchId);
  m[8] = static_cast<uint8_t>(enable);
  return m;
}

uint8_t* BuildControllerIpMsg(uint32_t vni, uint32_t switchId, uint32_t controllerIpv4) {
  uint8_t* m = NewMsg(VXLAN_MSG_CONTROLLER_IP, 16);
  VxlanPut32(m + 4, switchId);
  VxlanPut32(m + 8, vni);
  PutIpv4(m + 12, controllerIpv4);
  return m;
}

uint8_t* BuildRdMembershipMsg(const v::UuidMsg& rd, uint8_t op, uint32_t switchId, uint8_t global) {
  uint8_t* m = NewMsg(VXLAN_MSG_RD_MEMBERSHIP, 26);
  VxlanPut32(m + 4, switchId);
  m[8] = op;
  UuidToBytes(rd, m + 9);
  m[25] = global;
  return m;
}

uint8_t* BuildRdIdConfigMsg(uint32_t vni, uint32_t switchId, const v::UuidMsg& rd) {
  uint8_t* m = NewMsg(VXLAN_MSG_CONFIG, 32);
  uint8_t* p = PutItem(m + 4, VXLAN_CFG_ROUTING_DOMAIN, 28);
  VxlanPut32(p, switchId);
  VxlanPut32(p + 4, vni);
  UuidToBytes(rd, p + 8);
  return m;
}

uint8_t* BuildMacLimitConfigMsg(uint32_t vni, uint32_t switchId, uint32_t limit) {
  uint8_t* m = NewMsg(VXLAN_MSG_CONFIG, 20);
  uint8_t* p = PutItem(m + 4, VXLAN_CFG_MAC_LIMIT, 16);
  VxlanPut32(p, switchId);
  VxlanPut32(p + 4, vni);
  VxlanPut32(p + 8, limit);
  return m;
}

uint8_t* BuildRdListMsg(uint32_t switchId, const v::UuidMsg* ids, size_t count) {
  if (count > VXLAN_RD_LIST_MAX_IDS) count = VXLAN_RD_LIST_MAX_IDS;  // callers split longer lists
  uint8_t* m = NewMsg(VXLAN_MSG_UPDATE, 13 + 16 * count);
  uint8_t* p = PutItem(m + 4, VXLAN_UPDATE_RD_LIST, static_cast<uint16_t>(9 + 16 * count));
  VxlanPut32(p, switchId);
  p[4] = 0;
  for (size_t i = 0; i < count; ++i) UuidToBytes(ids[i], p + 5 + 16 * i);
  return m;
}

uint8_t* WrapUpdateItem(const uint8_t* item) {
  const uint16_t ilen = VxlanGet16(item + 2);
  uint8_t* m = NewMsg(VXLAN_MSG_UPDATE, VXLAN_HDR_LEN + ilen);
  std::memcpy(m + 4, item, ilen);
  return m;
}

// ---- text dump ----------------------------------------------------------------------

namespace {

constexpr size_t kDumpSize = 512;

// Entries appended one bounded format call each; the first that does not
// fit with a byte to spare ends the text where the last whole entry ended.
class Dump {
 public:
  Dump() { Add("VXLAN Message\n"); }
  __attribute__((format(printf, 2, 3))) bool Add(const char* format, ...) {
    if (full_) return false;
    va_list args;
    va_start(args, format);
    const size_t room = kDumpSize - used_;
    const int n = std::vsnprintf(buf_ + used_, room, format, args);
    va_end(args);
    if (n < 0 || static_cast<size_t>(n) >= room - 1) {
      buf_[used_] = 0;
      full_ = true;
      return false;
    }
    used_ += static_cast<size_t>(n);
    return true;
  }
  bool full() const { return full_; }
  std::string Text() const { return std::string(buf_, used_); }

 private:
  char buf_[kDumpSize];
  size_t used_ = 0;
  bool full_ = false;
};

#define IPF "%u.%u.%u.%u"
#define IPA(q) unsigned((q)[0]), unsigned((q)[1]), unsigned((q)[2]), unsigned((q)[3])
#define MACF "%02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx"
#define MACA(q) (q)[0], (q)[1], (q)[2], (q)[3], (q)[4], (q)[5]

const char* EncapText(uint8_t e) {
  switch (e) {
    case VXLAN_ENCAP_VXLAN: return "vxlan";
    case VXLAN_ENCAP_VXSTT: return "vxstt";
    case VXLAN_ENCAP_GENEVE: return "geneve";
    default: return "invalid";
  }
}

// Elements of [msg + 4, end): the walk stops at one that does not fit.
template <class F>
void Elements(const uint8_t* msg, const uint8_t* end, F&& each) {
  for (const uint8_t* e = msg + 4; end - e >= 4;) {
    const uint16_t l = VxlanGet16(e + 2);
    if (l < 4 || l > end - e) return;
    if (!each(e, l)) return;
    e += l;
  }
}

bool DumpConfigItem(Dump& d, const uint8_t* e, uint16_t l) {
  const uint16_t t = VxlanGet16(e);
  auto u16 = [&](const char* head, const char* line) {
    if (l < 6) return d.Add("\tConfigure: unsupported item type %u, len %u", t, l);
    return d.Add(head, l) && d.Add(line, VxlanGet16(e + 4));
  };
  bool ok;
  switch (t) {
    case VXLAN_CFG_MAX_MSG_LEN: ok = u16("\tConfigure max message length: len = %u\n", "\tMax length: %u bytes"); break;
    case VXLAN_CFG_FREQ_PERIOD: ok = u16("\tConfigure freq control period: len = %u\n", "\tFreq control period: %u ms"); break;
    case VXLAN_CFG_FREQ_QUERY: ok = u16("\tConfigure freq control query: len = %u\n", "\tQuery limitation: %u times"); break;
    case VXLAN_CFG_FREQ_UPDATE:
      ok = u16("\tConfigure freq control update: len = %u\n", "\tUpdate limitation: %u times");
      break;
    case VXLAN_CFG_BTE_AGEING: ok = u16("\tConfigure BTE ageing time: len = %u\n", "\tBTE ageing time: %u s"); break;
    case VXLAN_CFG_ARP_AGEING: ok = u16("\tConfigure ARP ageing time: len = %u\n", "\tARP ageing time: %us"); break;
    case VXLAN_CFG_BFD:
      ok = l >= 59 && d.Add("\tConfigure BFD: len = %u\n", l) &&
           d.Add("\tFlags:%u, Enable:%u, vtep_health_interval:%u, latency_enable:%u", e[52], e[53], VxlanGet32(e + 55),
                 e[54]);
      break;
    case VXLAN_CFG_MCAST_PROXY:
    case VXLAN_CFG_ARP_PROXY:
      ok = l >= 13 &&
           d.Add(t == VXLAN_CFG_MCAST_PROXY ? "\tConfigure mcast proxy enable: len = %u\n"
                                            : "\tConfigure ARP proxy enable: len = %u\n",
                 l) &&
           d.Add("\tSwitchID:%u, VNI:%u, OP:%s", VxlanGet32(e + 4), VxlanGet32(e + 8), e[12] ? "enabled" : "disabled");
      break;
    case VXLAN_CFG_ROUTING_DOMAIN:
      ok = l >= 28 && d.Add("\tConfigure routing domain ID: len = %u\n", l) &&
           d.Add("\tSwitchID:%u, VNI:%u, RoutingDomainID:%s", VxlanGet32(e + 4), VxlanGet32(e + 8),
                 UuidBytesText(e + 12).c_str());
      break;
    case VXLAN_CFG_MAC_LIMIT:
      ok = l >= 16 && d.Add("\tConfigure MacLimit: len = %u\n", l) &&
           d.Add("\tSwitchID:%u, VNI:%u, MacLimit:%u", VxlanGet32(e + 4), VxlanGet32(e + 8), VxlanGet32(e + 12));
      break;
    default: ok = d.Add("\tConfigure: unsupported item type %u, len %u", t, l); break;
  }
  return ok && d.Add("\n");
}

// Entries of a counted item: removed ones, then the added count and the rest.
template <class Entry>
bool DumpCounted(Dump& d, const uint8_t* e, uint16_t l, uint32_t head, uint32_t size, const char* addedFormat,
                 bool closeAdded, Entry&& entry) {
  const uint32_t removed = VxlanGet16(e + head - 2);
  if (uint64_t(removed) * size > l - head) return false;
  const uint32_t added = (l - head - removed * size) / size;
  if (!d.Add("\tNum of removed entries: %u\n", removed)) return false;
  const uint8_t* p = e + head;
  for (uint32_t i = 0; i < removed; ++i, p += size)
    if (!entry(i, p) || !d.Add("\n")) return false;
  if (!d.Add(addedFormat, added)) return false;
  for (uint32_t i = 0; i < added; ++i, p += size) {
    if (!d.Add("\n") || !entry(i, p)) return false;
    if (closeAdded && !d.Add("\n")) return false;
  }
  return true;
}

bool DumpUpdateItem(Dump& d, const uint8_t* e, uint16_t l) {
  const uint16_t t = VxlanGet16(e);
  auto vtep = [&](uint32_t i, const uint8_t* p) {
    return d.Add("\t\t#%u\tVTEP IP:" IPF "\tVTEP label:%X\tSegment ID:" IPF "\tVTEP MAC:" MACF, i, IPA(p),
                 VxlanGet32(p + 4), IPA(p + 8), MACA(p + 12));
  };
  switch (t) {
    case VXLAN_UPDATE_VM_IP:
      if (l < 14) break;
      return d.Add("\tVM IP (v4) Update: len = %u\n", l) &&
             d.Add("\tSwitchID:%u, VNI:%u\n", VxlanGet32(e + 4), VxlanGet32(e + 8)) &&
             DumpCounted(d, e, l, 14, 10, "\tNum of added entries: %u", false, [&](uint32_t i, const uint8_t* p) {
               return d.Add("\t\t#%u\tVM IP:" IPF "\tVM MAC:" MACF, i, IPA(p), MACA(p + 4));
             });
    case VXLAN_UPDATE_VM_MAC:
      if (l < 14) break;
      return d.Add("\tVM MAC Update: len = %u\n", l) &&
             d.Add("\tSwitchID:%u, VNI:%u\n", VxlanGet32(e + 4), VxlanGet32(e + 8)) &&
             DumpCounted(d, e, l, 14, 20, "\tNum of added entries: %u", false, [&](uint32_t i, const uint8_t* p) {
               return d.Add("\t\t#%u\tVM MAC:" MACF "\tVTEP IP:" IPF "\tVTEP MAC:" MACF, i, MACA(p), IPA(p + 12),
                            MACA(p + 6));
             });
    case VXLAN_UPDATE_VTEP:
      if (l < 14) break;
      return d.Add("\tVTEP Membership Update: len = %u\n", l) &&
             d.Add("\tSwitchID:%u, VNI:%u\n", VxlanGet32(e + 4), VxlanGet32(e + 8)) &&
             DumpCounted(d, e, l, 14, 19, "\tNum of added entries: %u", false, vtep);
    case VXLAN_UPDATE_RD_VTEP:
      if (l < 27) break;
      return d.Add("\tRouting Domain VTEP Membership Update: len = %u\n", l) &&
             d.Add("\tSwitchID: %u, Routing Domain ID: %s, Global routing domain: %s\n", VxlanGet32(e + 20),
                   UuidBytesText(e + 4).c_str(), e[24] ? "true" : "false") &&
             DumpCounted(d, e, l, 27, 19, "\tNum of added entries: %u", true, [&](uint32_t i, const uint8_t* p) {
               return vtep(i, p) && d.Add("\tEncap type: %s\n", EncapText(p[18]));
             });
    case VXLAN_UPDATE_BFD_SESSION:
      if (l < 10) break;
      return d.Add("\tBFD Session Update: len = %u\n", l) && d.Add("\tSwitchID:%u\n", VxlanGet32(e + 4)) &&
             DumpCounted(d, e, l, 10, 28, "\tNum of added entries: %u", true, [&](uint32_t i, const uint8_t* p) {
               return d.Add("\t\t#%u\tLocal VTEP IP:" IPF "\tRemote VTEP IP:" IPF "\tVNI: %u\tRoutingDomainID: %s\n", i,
                            IPA(p), IPA(p + 4), VxlanGet32(p + 8), UuidBytesText(p + 12).c_str());
             });
    case VXLAN_UPDATE_ARP: {
      if (l < 12) break;
      const uint32_t n = (l - 12u) / VXLAN_ARP_ENTRY_LEN;
      if (!d.Add("\tARP (v4) Update: len = %u\n", l) ||
          !d.Add("\tSwitchID:%u, VNI:%u\n", VxlanGet32(e + 4), VxlanGet32(e + 8)) || !d.Add("\tNum of entries: %u\n", n))
        return false;
      for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* p = e + 12 + VXLAN_ARP_ENTRY_LEN * i;
        if ((i > 0 && !d.Add("\n")) ||
            !d.Add("\t\t#%u\tVM IP:" IPF "\tVM MAC:" MACF "\tVTEP IP:" IPF "\tVTEP MAC:" MACF, i, IPA(p), MACA(p + 8),
                   IPA(p + 4), MACA(p + 14)))
          return false;
      }
      return true;
    }
    case VXLAN_UPDATE_VIF: {
      if (l < 5) break;
      const uint32_t n = (l - 5u) / 160;
      if (!d.Add("\tVIF Update: len = %u\n", l) || !d.Add("\tVIF status: %s\n", e[4] == 1 ? "Connected" : "Disconnected") ||
          !d.Add("\tNum of entries: %u\n", n))
        return false;
      for (uint32_t i = 0; i < n; ++i) {
        const char* id = reinterpret_cast<const char*>(e + 5 + 160 * i);
        if ((i > 0 && !d.Add("\n")) || !d.Add("\t\t#%u\tVIF ID: %.*s", i, int(::strnlen(id, 160)), id)) return false;
      }
      return true;
    }
    case VXLAN_UPDATE_RD_LIST: {
      if (l < 9) break;
      const uint32_t n = (l - 9u) / 16;
      if (!d.Add("\tRouting Domain List Update: num = %u len = %u\n", n, l) || !d.Add("\tSwitchID: %u\n", VxlanGet32(e + 4)))
        return false;
      for (uint32_t i = 0; i < n; ++i)
        if (!d.Add("\t\tDomain ID: %s\n", UuidBytesText(e + 9 + 16 * i).c_str())) return false;
      return true;
    }
    default: break;
  }
  return d.Add("\tUpdate: unsupported data type %u, len %u", t, l);
}

bool DumpQueryItem(Dump& d, const uint8_t* e, uint16_t l) {
  const uint16_t t = VxlanGet16(e);
  if ((t != VXLAN_QUERY_VM_MAC && t != VXLAN_QUERY_ARP) || l < 12)
    return d.Add("\tQuery: unsupported data type %u, len %u", t, l);
  const bool mac = t == VXLAN_QUERY_VM_MAC;
  const uint32_t size = mac ? 6 : 4;
  const uint32_t n = (l - 12u) / size;
  if (!d.Add(mac ? "\tVM MAC Query: len = %u\n" : "\tARP (v4) Query: len = %u\n", l) ||
      !d.Add("\tSwitchID:%u, VNI:%u\n", VxlanGet32(e + 4), VxlanGet32(e + 8)) || !d.Add("\tNum of entries: %u\n", n))
    return false;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* p = e + 12 + size * i;
    if (i > 0 && !d.Add("\n")) return false;
    if (!(mac ? d.Add("\t\t#%u\tVM MAC:" MACF, i, MACA(p)) : d.Add("\t\t#%u\tVM IP:" IPF, i, IPA(p)))) return false;
  }
  return true;
}

const char* SessionText(uint8_t c) {
  switch (c) {
    case VXLAN_SESSION_OPEN: return "Session Open";
    case VXLAN_SESSION_OPEN_ACK: return "Session Open ACK";
    case VXLAN_SESSION_FULL_SYNC_END: return "Session Full Sync End";
    case VXLAN_SESSION_CLOSE: return "Session Close";
    default: return "Invalid";
  }
}

void DumpBody(Dump& d, const uint8_t* m, size_t len) {
  const uint16_t type = VxlanMsgType(m);
  const unsigned mlen = VxlanMsgLength(m);
  const uint8_t* end = m + len;
  switch (type) {
    case VXLAN_MSG_INIT: d.Add("\tInit: len = %u\n", mlen); return;
    case VXLAN_MSG_CONFIG:
      Elements(m, end, [&](const uint8_t* e, uint16_t l) { return DumpConfigItem(d, e, l); });
      return;
    case VXLAN_MSG_VNI_MEMBERSHIP:
      if (len < 13) break;
      (void)(d.Add("\tVNI membership change: len = %u\n", mlen) &&
          d.Add("\tSwitchID:%u, VNI:%u, OP:%s", VxlanGet32(m + 4), VxlanGet32(m + 8), m[12] == 1 ? "join" : "leave"));
      return;
    case VXLAN_MSG_LINK_CHANGE: {
      if (len < 9) break;
      const uint32_t n = static_cast<uint32_t>((len - 9) / 6);
      const uint8_t op = m[8];
      if (!d.Add("\tLink change: len = %u\n", mlen) ||
          !d.Add("\tSwitchID:%u, OP:%s\n", VxlanGet32(m + 4), op == 0 ? "up" : op == 1 ? "down" : "sync end") ||
          !d.Add("\tNumber of VNIs: %u\n", n))
        return;
      if (op == 0) {
        for (uint32_t i = 0; i < n; ++i) {
          const uint8_t* r = m + 9 + 6 * i;
          if (!d.Add("\tVNI: %u (McastProxy: %s, ArpProxy: %s)\n", VxlanGet32(r), r[4] ? "Enabled" : "Disabled",
                     r[5] ? "Enabled" : "Disabled"))
            return;
        }
      } else {
        if (!d.Add("\tVNIs:")) return;
        for (uint32_t i = 0; i < n; ++i)
          if (!d.Add(i ? ",%u" : "%u", VxlanGet32(m + 9 + 6 * i))) return;
      }
      return;
    }
    case VXLAN_MSG_UPDATE:
      Elements(m, end, [&](const uint8_t* e, uint16_t l) { return DumpUpdateItem(d, e, l); });
      return;
    case VXLAN_MSG_QUERY:
      Elements(m, end, [&](const uint8_t* e, uint16_t l) { return DumpQueryItem(d, e, l); });
      return;
    case VXLAN_MSG_NOTIFICATION:
      if (len < 8) break;
      (void)(d.Add("\tNotification: len = %u\n", mlen) && d.Add("\tErr Code:%u, Err Sub Code:%u", VxlanGet16(m + 4), VxlanGet16(m + 6)));
      return;
    case VXLAN_MSG_STATE_QUERY:
      Elements(m, end, [&](const uint8_t* e, uint16_t l) {
        return VxlanGet16(e) == VXLAN_STATE_OUT_OF_SYNC
                   ? d.Add("\tOutOfSync Query: len = %u\n", l)
                   : d.Add("\tState query: unsupported data type %u, len %u\n", VxlanGet16(e), l);
      });
      return;
    case VXLAN_MSG_STATE_REPORT:
      Elements(m, end, [&](const uint8_t* e, uint16_t l) {
        if (VxlanGet16(e) != VXLAN_STATE_OUT_OF_SYNC || l < 5)
          return d.Add("\tState report: unsupported data type %u, len %u\n", VxlanGet16(e), l);
        return d.Add("\tOutOfSync Report: len = %u\n", l) &&
               d.Add("\tControl plane OutOfSync:%s\n", e[4] ? "True" : "False");
      });
      return;
    case VXLAN_MSG_SESSION_CTRL: {
      if (len < 8) break;
      const uint16_t it = VxlanGet16(m + 4), il = VxlanGet16(m + 6);
      if (it == VXLAN_SESSION_L2_MAPPING && len >= 9)
        (void)(d.Add("\tL2 Mapping Session control: len = %u\n", il) && d.Add("\tL2 Mapping Session control type: %s", SessionText(m[8])));
      else
        d.Add("\tL2 Mapping Session control: unsupported data type %u, len %u\n", it, il);
      return;
    }
    case VXLAN_MSG_RD_MEMBERSHIP:
      if (len < 26) break;
      (void)(d.Add("\tRouting domain membership change: len = %u\n", mlen) &&
          d.Add("\tSwitchID:%u, RoutingDomain:%s, OP:%s, Global routing domain:%s", VxlanGet32(m + 4),
                UuidBytesText(m + 9).c_str(), m[8] == 1 ? "join" : "leave", m[25] ? "true" : "false"));
      return;
    case VXLAN_MSG_INSTANCE_CHANGE:
      if (len < 9) break;
      (void)(d.Add("\tInstance change: len = %u\n", mlen) &&
          d.Add("\tSwitchID:%u, OP:%s", VxlanGet32(m + 4), m[8] == 1 ? "join" : "leave"));
      return;
    case VXLAN_MSG_GLOBAL_REPLICATION:
      if (len < 9) break;
      (void)(d.Add("\tGlobal replication change: len = %u\n", mlen) &&
          d.Add("\tSwitchID:%u, OP:%s", VxlanGet32(m + 4), m[8] ? "enable" : "disable"));
      return;
    case VXLAN_MSG_CONTROLLER_IP:
      if (len < 16) break;
      (void)(d.Add("\tController IP Update: len = %u\n", mlen) &&
          d.Add("\tSwitchID:%u VNI:%u controller IP:" IPF, VxlanGet32(m + 4), VxlanGet32(m + 8), IPA(m + 12)));
      return;
    default:
      d.Add("Unsupported message type %u, len %u", type, mlen);
      return;
  }
  // A known type cut short of its body.
  d.Add("Unsupported message type %u, len %u", type, mlen);
}

}  // namespace

std::string VxlanMessageText(const uint8_t* msg, size_t len) {
  Dump d;
  if (msg != nullptr && len >= VXLAN_HDR_LEN) {
    if (VxlanMsgLength(msg) < len) len = VxlanMsgLength(msg);
    DumpBody(d, msg, len);
  }
  return d.Text();
}

void LogVxlanMessage(int level, const uint8_t* msg, size_t len) {
  if (cfgAgentLogLevel < level) return;
  const std::string text = VxlanMessageText(msg, len);
  CFGAGENT_LOG(level, "%1", text);
}

}  // namespace CfgAgent
