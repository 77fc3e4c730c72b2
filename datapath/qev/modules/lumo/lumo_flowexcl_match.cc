// Whether a flow record is kept: the first exclusion whose every flagged
// condition holds removes it.
#include <arpa/inet.h>

#include <cstring>

#include "lumo2pf/lumo2pf_flowrec.h"
#include "lumo_flowexcl.h"
#include "pktfil/lumo_pktfil.h"

namespace lumo {

namespace {

constexpr uint8_t kTcp = 6, kUdp = 17, kIcmp6 = 58, kIpv6InIp = 41;
constexpr uint8_t kAfInet6 = 28;
constexpr uint8_t kDirIn = 1, kDirOut = 2;

// What of a record the conditions read, from the layout its protocol and
// family select.
struct Fields {
  const LumoFlowRecord* r;
  bool v6;
  const uint8_t* src;
  const uint8_t* dst;
  uint16_t sport, dport;  // network order
};

Fields FieldsOf(const LumoFlowRecord* r) {
  Fields f{r, false, nullptr, nullptr, 0, 0};
  f.v6 = r->proto == kIcmp6 || r->proto == kIpv6InIp || ((r->proto == kTcp || r->proto == kUdp) && r->af == kAfInet6);
  if (f.v6) {
    f.src = r->u.v6.src;
    f.dst = r->u.v6.dst;
    f.sport = r->u.v6.p.sport;
    f.dport = r->u.v6.p.dport;
  } else {
    f.src = r->u.v4.src;
    f.dst = r->u.v4.dst;
    f.sport = r->u.v4.p.sport;
    f.dport = r->u.v4.p.dport;
  }
  return f;
}

bool MaskedEqual(const uint8_t* value, const uint8_t* mask, const uint8_t* want, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if ((value[i] & mask[i]) != want[i]) return false;
  }
  return true;
}

// A condition's outcome: it holds, it fails, or the entry cannot match
// whatever its negation says.
enum class Test { kHolds, kFails, kRejects };
Test Of(bool holds) { return holds ? Test::kHolds : Test::kFails; }

// An IPv4 mask or range end lies right after its address; an IPv6 one in
// its own field.  IPv6 ranges only span the low half.
Test Address(bool v6, const uint8_t* addr, const uint8_t* ip, const uint8_t* end,
             bool range) {
  if (!v6) {
    if (range) return Of(memcmp(ip, addr, 4) <= 0 && memcmp(addr, ip + 4, 4) <= 0);
    return Of(MaskedEqual(addr, ip + 4, ip, 4));
  }
  if (!range) return Of(MaskedEqual(addr, end, ip, 16));
  if (memcmp(addr, ip, 8) != 0) return Test::kRejects;
  return Of(memcmp(ip + 8, addr + 8, 8) <= 0 && memcmp(addr + 8, end + 8, 8) <= 0);
}

Test Port(const Fields& f, uint16_t port, uint16_t firstPort, uint16_t lastPort) {
  if (f.r->proto != kTcp && f.r->proto != kUdp) return Test::kRejects;
  uint16_t p = ntohs(port), first = ntohs(firstPort), last = ntohs(lastPort);
  return Of(first < last ? p >= first && p <= last : p == first);
}

bool Listed(const uint8_t* list, uint8_t n, uint8_t value) {
  for (uint8_t i = 0; i < n && i < 8; ++i) {
    if (list[i] == value) return true;
  }
  return false;
}

bool EtherListed(const LumoFlowExclusion& e, uint16_t value) {
  for (uint8_t i = 0; i < e.etherCount && i < 4; ++i) {
    if (e.etherTypes[i] == value) return true;
  }
  return false;
}

// The filter's VM (and vNIC) on one side of the record.
bool Owner(const LumoPktfilFilter* filter, const LumoFlowRecord* r, uint8_t dir, const uint8_t* vm, bool withVnic,
           uint32_t vnic) {
  static const uint8_t kNoVm[16] = {};
  if (r->direction != dir) return false;
  if (withVnic && (filter ? filter->vnicIndex : 0) != vnic) return false;
  return memcmp(filter ? filter->vmUuid : kNoVm, vm, 16) == 0;
}

bool Excludes(const LumoPktfilFilter* filter, const Fields& f, const LumoFlowExclusion& e) {
  const LumoFlowRecord* r = f.r;
  const uint32_t flags = e.flags;
  const bool ipv6Entry = flags & kExclIpv6;
  if (!f.v6 && ipv6Entry) return false;
  if (f.v6 && !ipv6Entry && (flags & (kExclSrcIp | kExclDstIp))) return false;
  const uint8_t a = e.negateA, b = e.negateB;
  // One condition, kept or inverted by its negation bit; an entry whose
  // condition fails (or cannot hold) stops there.
  auto holds = [&](uint32_t flag, uint8_t negations, uint8_t negateBit, auto test) {
    if (!(flags & flag)) return true;
    Test t = test();
    return t != Test::kRejects && (t == Test::kHolds) != ((negations & negateBit) != 0);
  };
  return holds(kExclSrcMac, a, 1u << 0, [&] { return Of(MaskedEqual(r->src_mac, e.srcMacMask, e.srcMac, 6)); }) &&
         holds(kExclDstMac, a, 1u << 1, [&] { return Of(MaskedEqual(r->dst_mac, e.dstMacMask, e.dstMac, 6)); }) &&
         holds(kExclEtherTypes, b, 1u << 0, [&] { return Of(EtherListed(e, r->ethertype)); }) &&
         holds(kExclProtos, b, 1u << 1, [&] { return Of(Listed(e.protos, e.protoCount, r->proto)); }) &&
         holds(kExclSrcIp, a, 1u << 2,
               [&] { return Address(f.v6, f.src, e.srcIp, e.srcIpEnd, flags & kExclSrcIpRange); }) &&
         holds(kExclDstIp, a, 1u << 4,
               [&] { return Address(f.v6, f.dst, e.dstIp, e.dstIpEnd, flags & kExclDstIpRange); }) &&
         holds(kExclSrcPort, a, 1u << 6, [&] { return Port(f, f.sport, e.srcPorts[0], e.srcPorts[1]); }) &&
         holds(kExclDstPort, a, 1u << 7, [&] { return Port(f, f.dport, e.dstPorts[0], e.dstPorts[1]); }) &&
         holds(kExclVnicOut, b, 1u << 2, [&] { return Of(Owner(filter, r, kDirOut, e.vmIn, true, e.vnicIn)); }) &&
         holds(kExclVnicIn, b, 1u << 3, [&] { return Of(Owner(filter, r, kDirIn, e.vmOut, true, e.vnicOut)); }) &&
         // A vNIC condition of a side stands in for that side's VM one.
         ((flags & kExclVnicOut) ||
          holds(kExclVmOut, b, 1u << 4, [&] { return Of(Owner(filter, r, kDirOut, e.vmIn, false, 0)); })) &&
         ((flags & kExclVnicIn) ||
          holds(kExclVmIn, b, 1u << 5, [&] { return Of(Owner(filter, r, kDirIn, e.vmOut, false, 0)); }));
}

}  // namespace

HXK_ReturnStatus LUMOAllowFlowRecordInternal(const LumoPktfilFilter* filter, const void* record,
                                             const LumoFlowExclusion* entries, uint32_t count) {
  Fields f = FieldsOf(static_cast<const LumoFlowRecord*>(record));
  for (uint32_t i = 0; i < count; ++i) {
    if (Excludes(filter, f, entries[i])) return HXK_FAILURE;
  }
  return HXK_OK;
}

namespace {

const LumoFlowExclusionList* OwnList(const LumoPktfilFilter* filter) {
  return filter ? static_cast<const LumoFlowExclusionList*>(__atomic_load_n(&filter->exclusions, __ATOMIC_ACQUIRE))
                : nullptr;
}

bool Passes(const uint64_t* pass, uint8_t proto) {
  return (__atomic_load_n(&pass[proto / 64], __ATOMIC_ACQUIRE) >> (proto % 64)) & 1;
}

HXK_ReturnStatus Match(LumoPktfilFilter* filter, const void* record, bool global) {
  // Before the layer starts there is no list.
  if (!gFlowExclusionRcu) return HXK_OK;
  // With no list at all, or one that cannot match the record's protocol,
  // there is nothing to read inside the section; a list put in meanwhile
  // is as if it came after this record.
  const uint8_t proto = static_cast<const LumoFlowRecord*>(record)->proto;
  if (OwnList(filter)) {
    if (Passes(filter->exclusionPass, proto)) return HXK_OK;
  } else if (!global || !__atomic_load_n(&gFlowExclusions, __ATOMIC_RELAXED) || Passes(gFlowExclusionPass, proto)) {
    return HXK_OK;
  }
  hxk_RCUCookie cookie;
  hxk_RCUDomainEnter(gFlowExclusionRcu, &cookie);
  const LumoFlowExclusionList* list = OwnList(filter);
  if (!list && global) list = __atomic_load_n(&gFlowExclusions, __ATOMIC_ACQUIRE);
  HXK_ReturnStatus st = HXK_OK;
  if (list) st = LUMOAllowFlowRecordInternal(filter, record, list->Entries(), list->count);
  hxk_RCUDomainExit(gFlowExclusionRcu, cookie);
  return st;
}

}  // namespace

HXK_ReturnStatus LUMOAllowFlowRecord(LumoPktfilFilter* filter, const void* record) {
  return Match(filter, record, true);
}

HXK_ReturnStatus LUMOAllowFlowRecordOwn(LumoPktfilFilter* filter, const void* record) {
  return Match(filter, record, false);
}

}  // namespace lumo
