// LIF messages from the agent: whole LIFs with their addresses, relays and
// policy references; one address at a time; designated-instance roles;
// status; relays alone; duplicate-address results; proxy-ARP entries.
// Each TLV's length is checked against its counts before a record is read.
#include "gnr_hxklink.h"

namespace {

constexpr uint16_t kWireDownlink = 0x2, kWireBackplane = 0x4, kWireLink = 0x8, kWireDhcp = 0x10, kWireRaProfile = 0x80,
                   kWireOverlayCP = 0x200, kWireMcast = 0x2000;
constexpr uint32_t kLifDownlink = 0x80, kLifBackplane = 0x10000;
constexpr uint8_t kFamilyIpV4InLifIp = 1;
constexpr uint8_t kStatusDown = 1;

// LIF UPDATE: {hdr, instance id, added A, deleted D, switches C, 1 byte},
// C 16-byte switch ids, then A add records and D delete records.
struct __attribute__((packed)) LifTlv {
  GnrCpHdr hdr;
  uint32_t instId;
  uint8_t numAdd, numDel, numConn, unused;
};
static_assert(sizeof(LifTlv) == 12);

// The fixed part of an add record; N address entries follow, then the
// optional relay section and advertisement profile, then G groups.
struct __attribute__((packed)) LifAddRecord {
  char name[GNR_NAME_LEN];
  char switchId[kSwitchIdTextLen];
  uint8_t type, numAddr;
  uint16_t flags;
  uint32_t lifId;
  uint8_t unused1[4];
  uint32_t diAddr;
  uint8_t mac[6];
  uint8_t urpf, unused2;
  uint32_t mcastAddr;
  uint16_t numGroups;
};
static_assert(sizeof(LifAddRecord) == 142);

struct __attribute__((packed)) LifDelRecord {
  char name[GNR_NAME_LEN];
  char switchId[kSwitchIdTextLen];
  uint8_t unused[4];
  uint32_t lifId;
};
static_assert(sizeof(LifDelRecord) == 120);

// An address: {family, mask (IPv4, network order) or prefix length, 16}.
struct __attribute__((packed)) AddrEntry {
  uint8_t family;
  uint32_t mask;
  uint8_t addr[16];
};
struct __attribute__((packed)) DhcpServer {
  uint8_t family;
  uint8_t addr[16];
};
static_assert(sizeof(AddrEntry) == 21 && sizeof(DhcpServer) == 17);

// The advertisement profile's fixed part and the sizes of its lists, whose
// counts are its bytes 29 and 30.
constexpr uint32_t kRaFixed = 31, kRaPrefix = 259, kRaRoute = 20;
constexpr uint32_t kDhcpSectionFixed = 4;
constexpr uint32_t kGroupFixed = 3, kGroupEntry = 21;

// {hdr, instance id, LIF name, deleted, added} then 21-byte addresses, or
// 23-byte proxy-ARP entries for ARP UPDATE.
struct __attribute__((packed)) LifAddrTlv {
  GnrCpHdr hdr;
  uint32_t instId;
  char lif[GNR_NAME_LEN];
  uint16_t numDel, numAdd;
};
struct __attribute__((packed)) ProxyEntry {
  uint8_t family;
  uint8_t addr[16];
  uint8_t unused[6];
};
static_assert(sizeof(LifAddrTlv) == 76 && sizeof(ProxyEntry) == 23);

struct __attribute__((packed)) DiEntry {
  char lif[GNR_NAME_LEN];
  uint32_t addr;
};
struct __attribute__((packed)) StatusTlv {
  GnrCpHdr hdr;
  uint32_t instId;
  uint8_t numLif, status;
};
struct __attribute__((packed)) DhcpTlv {
  GnrCpHdr hdr;
  uint32_t instId;
  char lif[GNR_NAME_LEN];
  uint8_t numServers;
  uint8_t unused[3];
};
struct __attribute__((packed)) DadTlv {
  GnrCpHdr hdr;
  uint32_t instId;
  char lif[GNR_NAME_LEN];
  uint8_t unused;
};
struct __attribute__((packed)) DadEntry {
  uint8_t addr[16];
  uint8_t status;
  char token[GNR_NAME_LEN];
};
static_assert(sizeof(DiEntry) == 68 && sizeof(StatusTlv) == 10 && sizeof(DhcpTlv) == 76 && sizeof(DadTlv) == 73 &&
              sizeof(DadEntry) == 81);

void WrongLength(const char* what, uint32_t got, uint64_t want) {
  GNR_LOGST(2, HXK_BAD_PARAM, "CP:%s: Incorrect Message Length, Header Length = %d, Calculated Length = %d status: %s",
            what, static_cast<int>(got), static_cast<int>(want), St(HXK_BAD_PARAM));
  GnrCpMalformed();
}

// The parts of one add record, each inside the TLV.
struct AddParts {
  const LifAddRecord* rec;
  const AddrEntry* addrs;
  const uint8_t* dhcp;     // the relay section, or null
  const uint8_t* profile;  // the advertisement profile, or null
  const uint8_t* groups;
  uint32_t groupsLen;
  uint32_t len;  // the whole record
};

// Walks the record's variable parts from its counts; false when one of
// them would run past `left` bytes.
bool MeasureAdd(const uint8_t* p, uint32_t left, AddParts* out) {
  if (left < sizeof(LifAddRecord)) return false;
  const auto* r = reinterpret_cast<const LifAddRecord*>(p);
  const uint16_t flags = Be16(r->flags);
  uint64_t off = sizeof(LifAddRecord) + uint64_t{r->numAddr} * sizeof(AddrEntry);
  *out = {r, reinterpret_cast<const AddrEntry*>(p + sizeof(LifAddRecord)), nullptr, nullptr, nullptr, 0, 0};
  if (off > left) return false;
  if (flags & kWireDhcp) {
    if (off + kDhcpSectionFixed > left) return false;
    out->dhcp = p + off;
    off += kDhcpSectionFixed + uint64_t{p[off]} * sizeof(DhcpServer);
    if (off > left) return false;
  }
  if (flags & kWireRaProfile) {
    if (off + kRaFixed > left) return false;
    out->profile = p + off;
    off += kRaFixed + uint64_t{p[off + 29]} * kRaPrefix + uint64_t{p[off + 30]} * kRaRoute;
    if (off > left) return false;
  }
  out->groups = p + off;
  const uint64_t groupsAt = off;
  for (uint32_t g = 0; g < Be16(r->numGroups); ++g) {
    if (off + kGroupFixed > left) return false;
    uint16_t k;
    std::memcpy(&k, p + off + 1, 2);
    off += kGroupFixed + uint64_t{Be16(k)} * kGroupEntry;
    if (off > left) return false;
  }
  out->groupsLen = static_cast<uint32_t>(off - groupsAt);
  out->len = static_cast<uint32_t>(off);
  return true;
}

uint32_t LifFlags(const LifAddRecord& r) {
  const uint16_t w = Be16(r.flags);
  uint32_t f = r.numAddr != 0 ? kLifRouting : kLifEmpty;
  if (w & kWireDownlink)
    f |= kLifDownlink;
  else if (w & kWireBackplane)
    f |= kLifBackplane;
  else if (w & kWireLink)
    f |= kLifLink;
  if (w & kWireOverlayCP) f |= kLifOverlayCP;
  if (w & kWireMcast) f |= kLifMcastRouting;
  if (r.type == kLifTypeVlan) f |= kLifLink;
  return f;
}

// The relay list of a section (S servers from its byte 4), or null for
// none; *failed when it could not be made.
GnrDhcpRelayConfig* RelayList(const uint8_t* servers, uint32_t n, bool* failed) {
  *failed = false;
  if (n == 0) return nullptr;
  auto* cfg = static_cast<GnrDhcpRelayConfig*>(GNR_Alloc(GnrDhcpRelaySize(n)));
  if (cfg == nullptr) {
    *failed = true;
    return nullptr;
  }
  cfg->count = n;
  for (uint32_t i = 0; i < n; ++i) {
    const auto* s = reinterpret_cast<const DhcpServer*>(servers + i * sizeof(DhcpServer));
    const bool v4 = s->family == kAfiV4;
    std::memcpy(cfg->server[i].addr, s->addr, v4 ? 4 : 16);
    cfg->server[i].family = v4 ? kArpFamilyV4 : kArpFamilyV6;
  }
  return cfg;
}

// Hands the list to the LIF, which keeps it on success; false only when
// the list could not be made.
bool ConfigureRelay(const char* name, uint32_t instId, const uint8_t* servers, uint32_t n, const char* what) {
  bool failed;
  GnrDhcpRelayConfig* cfg = RelayList(servers, n, &failed);
  if (failed) {
    GNR_LOGST(2, HXK_NO_MEMORY, "CP:%s: Out of memory status: %s", what, St(HXK_NO_MEMORY));
    return false;
  }
  HXK_ReturnStatus st = GnrLifConfigDhcpRelay(name, instId, cfg);
  if (st != HXK_OK) {
    GNR_LOGST(2, st, "CP:%s: Relay configuration failed status: %s", what, St(st));
    GNR_Free(cfg);
  }
  return true;
}

void AddOne(const AddParts& a, uint32_t instId, const char* connText) {
  const LifAddRecord& r = *a.rec;
  GnrCpName name(r.name);
  char switchId[kSwitchIdTextLen + 1] = {};
  std::memcpy(switchId, r.switchId, kSwitchIdTextLen);
  if (strnlen(switchId, 16) == 0) std::memcpy(switchId, connText, kSwitchIdTextLen);
  uint32_t addr = 0, mask = 0;
  for (uint32_t i = 0; i < r.numAddr; ++i)
    if (a.addrs[i].family == kAfiV4) {
      std::memcpy(&addr, a.addrs[i].addr, 4);
      mask = a.addrs[i].mask;
      break;
    }
  const uint32_t lifId = Be32(r.lifId);
  if (gnrExtendedLog) {
    const auto* d = reinterpret_cast<const uint8_t*>(&r.diAddr);
    GNR_LOG(1, "CP:Lif Update: Lif Add: [I:0x%x,L:%s,LT:%s,LI:%d], marrowId=%s numIp = %d, Designated IP=%u.%u.%u.%u\n",
            instId, name.text,
            r.type == kLifTypeVlan      ? "vlan"
            : r.type == kLifTypeOverlay ? "overlay"
                                        : "Inv",
            static_cast<int>(lifId), switchId, r.numAddr, d[0], d[1], d[2], d[3]);
  }
  HXK_ReturnStatus st = GnrAddLif(name.text, instId, switchId, addr, mask, r.type, lifId, r.diAddr, LifFlags(r),
                                  r.mcastAddr, r.mac, r.urpf);
  if (st != HXK_OK && st != HXK_EADDRINUSE && st != HXK_EXISTS) {
    GNR_LOGST(2, st, "CP:Lif Update: Unable to Add Lif entry, skipping to next entry \n status: %s", St(st));
    return;
  }
  GnrUpdateLifv6(name.text, instId, reinterpret_cast<const uint8_t*>(a.addrs), r.numAddr, a.profile);
  bool ok = true;
  if (a.dhcp == nullptr) {
    GnrLifConfigDhcpRelay(name.text, instId, nullptr);
  } else {
    if (gnrExtendedLog)
      GNR_LOG(1, "CP:Lif Update DHCP on [I:0x%x,L:%s], numServer = %d \n", instId, name.text, a.dhcp[0]);
    ok = ConfigureRelay(name.text, instId, a.dhcp + kDhcpSectionFixed, a.dhcp[0], "Lif Update");
  }
  if (ok) GnrLifPrefixListRefUpdate(name.text, instId, a.groups, a.groupsLen, Be16(r.numGroups));
}

// The first switch connection's id text, or false without one.
bool FirstConnectionText(char out[kSwitchIdTextLen]) {
  GnrReadLock(gnrConnectionLock);
  const bool any = !ozn_ListEmpty(&gnrConnectionList);
  if (any) {
    const auto* conn = reinterpret_cast<const GnrConnection*>(reinterpret_cast<const uint8_t*>(gnrConnectionList.next) -
                                                              offsetof(GnrConnection, link));
    GnrSwitchIdText(conn->switchId, out);
  }
  GnrReadUnlock(gnrConnectionLock);
  return any;
}

// The named LIF of a found instance, with the instance locked (write) and
// the list lock released; null when either is missing.
GnrLif* LockLif(GnrInstance* inst, const char* name) {
  GnrWriteLock(inst->lock);
  GnrReadUnlock(gnrListLock);
  GnrLif* lif = GnrGetLifByName(name, inst);
  if (lif == nullptr) GnrWriteUnlock(inst->lock);
  return lif;
}

}  // namespace

void GnrCpProcessLifUpdateMessage(const GnrCpView& tlv) {
  const auto* t = tlv.At<LifTlv>();
  if (t == nullptr) {
    GnrCpMalformed();
    return;
  }
  const uint32_t id = Be32(t->instId);
  GNR_LOG(1, "CP:Received GNR Lif Update: [I:0x%x], numConn=%d, numAdd=%d, numDel= %d", id, t->numConn, t->numAdd,
          t->numDel);
  GnrInstance* inst = GnrCpFindInstance(id, "Lif Update", "CP:Lif Update: GNR instance [I:0x%x] not found%.0s");
  if (inst == nullptr) return;
  if (t->numAdd == 0 && t->numDel == 0) {
    if (inst->flags & kInstLifSoftFlush) GnrLifProcessSoftFlushComplete(inst);
    GnrCountCp(inst, kCpLifEom);
    GnrReadUnlock(gnrListLock);
    return;
  }
  char connText[kSwitchIdTextLen] = {};
  if (!FirstConnectionText(connText)) {
    GNR_LOG(2, "CP:Lif Update: Not able to find Active connection\n");
    GnrCountCp(inst, kCpLifGenericErr);
    GnrReadUnlock(gnrListLock);
    return;
  }
  GnrReadUnlock(gnrListLock);
  uint64_t off = sizeof(LifTlv) + uint64_t{t->numConn} * kSwitchIdLen;
  for (uint32_t i = 0; i < t->numAdd; ++i) {
    AddParts a;
    if (off > tlv.len || !MeasureAdd(tlv.p + off, static_cast<uint32_t>(tlv.len - off), &a)) {
      GNR_LOG(2, "CP:Lif Addition: Error in message parsing running length %d is greater than total length %d",
              static_cast<int>(off), static_cast<int>(tlv.len));
      GnrCpMalformed();
      return;
    }
    off += a.len;
    AddOne(a, id, connText);
    if ((i + 1) % kCpYieldEvery == 0) hxk_WorldYield();
  }
  for (uint32_t i = 0; i < t->numDel; ++i) {
    const auto* d = tlv.At<LifDelRecord>(off > tlv.len ? tlv.len : static_cast<uint32_t>(off));
    if (off > tlv.len || d == nullptr) {
      GNR_LOG(2, "CP:Lif Delete: Error in message parsing running length %d is greater than total length %d",
              static_cast<int>(off + sizeof(LifDelRecord)), static_cast<int>(tlv.len));
      GnrCpMalformed();
      break;
    }
    off += sizeof(LifDelRecord);
    GnrCpName name(d->name);
    if (gnrExtendedLog) GNR_LOG(1, "CP:Lif Delete: Lif Del: [I:0x%x,L:%s] \n", id, name.text);
    HXK_ReturnStatus st = GnrRemoveLif(name.text, id, 0);
    if (st != HXK_OK) GNR_LOGST(2, st, "CP:Lif Delete: Unable to Remove Lif entry status: %s", St(st));
    if ((i + 1) % kCpYieldEvery == 0) hxk_WorldYield();
  }
  GnrSetLifUpdate();
}

void GnrCpProcessLifIpUpdate(const GnrCpView& tlv) {
  const auto* t = tlv.At<LifAddrTlv>();
  if (t == nullptr) return WrongLength("Lif Ip Update", tlv.len, sizeof(LifAddrTlv));
  const uint32_t nDel = Be16(t->numDel), nAdd = Be16(t->numAdd);
  const uint64_t want = sizeof(LifAddrTlv) + uint64_t{nDel + nAdd} * sizeof(AddrEntry);
  if (tlv.len != want) return WrongLength("Lif Ip Update", tlv.len, want);
  if (nDel > 1 || nAdd > 1) {
    GNR_LOGST(
        2, HXK_BAD_PARAM,
        "CP:LIF Ip Update: Only one IP is allowed to be added or deleted from LIF, numAdd: %d, numDel: %d status: %s",
        static_cast<int>(nAdd), static_cast<int>(nDel), St(HXK_BAD_PARAM));
    return;
  }
  GNR_LOG(1, "CP:LIF Ip Update: Num Add: %d, Num Del: %d", static_cast<int>(nAdd), static_cast<int>(nDel));
  const uint32_t id = Be32(t->instId);
  GnrInstance* inst = GnrCpFindInstance(id, "Lif Ip Update", nullptr);
  if (inst == nullptr) return;
  GnrReadUnlock(gnrListLock);
  GnrCpName name(t->lif);
  for (uint32_t i = 0; i < nDel + nAdd; ++i) {
    const auto& e = *tlv.At<AddrEntry>(static_cast<uint32_t>(sizeof(LifAddrTlv) + i * sizeof(AddrEntry)));
    const uint8_t op = i < nDel ? kLifIpDel : kLifIpAdd;
    if (e.family == kFamilyIpV4InLifIp) {
      uint32_t a;
      std::memcpy(&a, e.addr, 4);
      GnrLifIpSet(name.text, id, op, a, e.mask);
    } else {
      GnrLifIpSetv6(name.text, id, op, e.addr, Be32(e.mask));
    }
  }
  GnrSetLifUpdate();
}

void GnrCpProcessLifDiUpdate(const GnrCpView& tlv) {
  const uint32_t n = tlv.len >= 8 ? (tlv.len - 8) / sizeof(DiEntry) : 0;
  if (tlv.len < 8 || tlv.len != 8 + n * sizeof(DiEntry)) {
    GNR_LOG(2, "CP:Lif DI Update: Incorrect Message Length, Header Length = %d, Calculated Length = %d",
            static_cast<int>(tlv.len), static_cast<int>(8 + n * sizeof(DiEntry)));
    GnrCpMalformed();
    return;
  }
  uint32_t id = 0;
  tlv.Be32At(4, &id);
  GnrInstance* inst = GnrCpFindInstance(id, "Lif DI Update", nullptr);
  if (inst == nullptr) return;
  GnrReadUnlock(gnrListLock);
  for (uint32_t i = 0; i < n; ++i) {
    const auto& e = *tlv.At<DiEntry>(static_cast<uint32_t>(8 + i * sizeof(DiEntry)));
    GnrCpName name(e.lif);
    if (gnrExtendedLog)
      GNR_LOG(1, "CP:Lif DI update: Received for [I:0x%x,L:%s], DesignateIp = 0x%x \n", id, name.text, Be32(e.addr));
    HXK_ReturnStatus st = GnrLifDesignatedIpSet(name.text, id, e.addr);
    if (st != HXK_OK) GNR_LOGST(2, st, "CP:Lif DI Update: Unable to set DI for LIF\n status: %s", St(st));
  }
}

void GnrCpProcessLifStatusChangeMessage(const GnrCpView& tlv) {
  const auto* t = tlv.At<StatusTlv>();
  if (t == nullptr) return WrongLength("LIF Status Change", tlv.len, sizeof(StatusTlv));
  GNR_LOG(1, "CP:Lif Status Change: status = %s, numLif = %d\n", t->status == kStatusDown ? "DOWN" : "UP", t->numLif);
  const uint64_t want = sizeof(StatusTlv) + uint64_t{t->numLif} * GNR_NAME_LEN;
  if (tlv.len != want) return WrongLength("LIF Status Change", tlv.len, want);
  const uint32_t id = Be32(t->instId);
  GnrInstance* inst =
      GnrCpFindInstance(id, "Lif Status Change", "CP:Lif Status Change: Failed to find GNR instance [I:0x%x] \n%.0s");
  if (inst == nullptr) return;
  for (uint32_t i = 0; i < t->numLif; ++i) {
    GnrCpName name(reinterpret_cast<const char*>(tlv.p + sizeof(StatusTlv) + i * GNR_NAME_LEN));
    HXK_ReturnStatus st = GnrStatusChangeLif(inst, name.text, t->status == kStatusDown);
    if (st != HXK_OK) GNR_LOGST(2, st, "CP:Lif Status Change: [I:0x%x,L:%s] status: %s", id, name.text, St(st));
  }
  GnrReadUnlock(gnrListLock);
  GnrSetLifUpdate();
}

void GnrCpProcessLifDhcpUpdateMessage(const GnrCpView& tlv) {
  const auto* t = tlv.At<DhcpTlv>();
  if (t == nullptr) return WrongLength("Lif Dhcp Update", tlv.len, sizeof(DhcpTlv));
  const uint64_t want = sizeof(DhcpTlv) + uint64_t{t->numServers} * sizeof(DhcpServer);
  if (tlv.len != want) return WrongLength("Lif Dhcp Update", tlv.len, want);
  const uint32_t id = Be32(t->instId);
  GnrInstance* inst = GnrCpFindInstance(id, "Lif Dhcp Update", nullptr);
  if (inst == nullptr) return;
  GnrReadUnlock(gnrListLock);
  GnrCpName name(t->lif);
  GNR_LOG(1, "CP:LIF Dhcp Update: [I:0x%x,L:%s] Num Server: %d", id, name.text, t->numServers);
  ConfigureRelay(name.text, id, tlv.p + sizeof(DhcpTlv), t->numServers, "Lif Dhcp Update");
}

void GnrCpProcessDadStatusUpdate(const GnrCpView& tlv) {
  const uint32_t n = tlv.len >= sizeof(DadTlv) ? (tlv.len - sizeof(DadTlv)) / sizeof(DadEntry) : 0;
  const uint64_t want = sizeof(DadTlv) + uint64_t{n} * sizeof(DadEntry);
  if (tlv.len != want) return WrongLength("Dad Status Update", tlv.len, want);
  const auto* t = tlv.At<DadTlv>();
  const uint32_t id = Be32(t->instId);
  GnrReadLock(gnrListLock);
  GnrInstance* inst = GNRGetInstanceById(id);
  if (inst == nullptr) {
    GnrReadUnlock(gnrListLock);
    GNR_LOGST(2, HXK_BAD_PARAM, "CP:Failed to find GNR instance by id %d status: %s", static_cast<int>(id),
              St(HXK_BAD_PARAM));
    return;
  }
  GnrCpName name(t->lif);
  GnrLif* lif = LockLif(inst, name.text);
  if (lif == nullptr) {
    GNR_LOGST(2, HXK_BAD_PARAM, "CP:Unable to find Lif name from the instance Argument status: %s", St(HXK_BAD_PARAM));
    return;
  }
  for (uint32_t i = 0; i < n; ++i) {
    const auto& e = *tlv.At<DadEntry>(static_cast<uint32_t>(sizeof(DadTlv) + i * sizeof(DadEntry)));
    GnrDadStatusApply(inst, lif, e.addr, e.status, e.token);
  }
  GnrWriteUnlock(inst->lock);
}

void GnrCpProcessArpUpdate(const GnrCpView& tlv) {
  const auto* t = tlv.At<LifAddrTlv>();
  if (t == nullptr) return WrongLength("Arp Table Update", tlv.len, sizeof(LifAddrTlv));
  const uint32_t nDel = Be16(t->numDel), nAdd = Be16(t->numAdd);
  const uint64_t want = sizeof(LifAddrTlv) + uint64_t{nDel + nAdd} * sizeof(ProxyEntry);
  if (tlv.len != want) return WrongLength("Arp Table Update", tlv.len, want);
  GNR_LOG(1, "CP:Arp Table Update: Num Add: %d, Num Del: %d", static_cast<int>(nAdd), static_cast<int>(nDel));
  GnrReadLock(gnrListLock);
  GnrInstance* inst = GNRGetInstanceById(Be32(t->instId));
  if (inst == nullptr) {
    GnrReadUnlock(gnrListLock);
    return;
  }
  GnrReadLock(inst->lock);
  GnrReadUnlock(gnrListLock);
  GnrLif* lif = GnrGetLifByName(GnrCpName(t->lif).text, inst);
  if (lif != nullptr) {
    uint8_t mac[6] = {};
    if (lif->conn != nullptr) std::memcpy(mac, lif->conn->mac, 6);
    GnrWriteLock(lif->proxyLock);
    for (uint32_t i = 0; i < nDel + nAdd; ++i) {
      const auto& e = *tlv.At<ProxyEntry>(static_cast<uint32_t>(sizeof(LifAddrTlv) + i * sizeof(ProxyEntry)));
      // The table is asked by route family: 2 for IPv4. The agent writes
      // the route family codes (2, 24); the table's own (1, 3) count too.
      const bool v4 = e.family == kArpFamilyV4 || e.family == kAfiV4;
      const uint32_t family = v4 ? kAfiV4 : kAfiV6;
      if (i < nDel) {
        if (GnrProxyArpEntry* p = GnrProxyArpLookup(lif, family, e.addr)) GnrProxyArpDeleteEntry(lif, p);
      } else {
        GnrProxyArpAddEntry(lif, family, e.addr, mac);
      }
    }
    GnrWriteUnlock(lif->proxyLock);
  }
  GnrReadUnlock(inst->lock);
}
