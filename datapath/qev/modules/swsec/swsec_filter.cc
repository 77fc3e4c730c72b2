// Per-port filters: their life, the lock discipline every caller follows,
// the two hooks on the port's chains, the packet entry that parses each
// frame once for the checks, and the five port properties that drive it.
#include <cstdio>
#include <new>

#include "ozn_wire_eth.h"
#include "ozn_wire_ip.h"
#include "swsec_int.h"

namespace ozn::swsec {
namespace {

constexpr hxk_uint32 kFilterSlot = 6;
constexpr hxk_uint32 kMinMappedLen = 66;
std::atomic<hxk_uint8> delOnExpiry{1};
// Looking a filter up and locking it happen under this lock shared; a
// destruction marks the filter dying under it exclusively, so no one
// reaches a filter after that, its own write lock waits out those who did,
// and it unsets the filter under this lock again before freeing it.
hxk_Spinlock filterTableLock = nullptr;

void DestroyFilterCB(hxk_SwitchPortID port) { SwSec_DestroyFilter(port); }

void FreeFilter(SwSecFilter* f) {
  SwSecVmiHashFree(f->vmiHash);
  SwSecVmiHashFree(f->v6VmiHash);
  DestroyLock(&f->configLock);
  DestroyLock(&f->rateLock);
  SwSec_HeapFree(f->switchWL);
  SwSec_HeapFree(f->portWL);
  SwSec_HeapFree(f->ignoreList);
  f->~SwSecFilter();
  SwSec_HeapFree(f);
}

void SwSecRemoveIOChainCB(hxk_IOChainHandle self, hxk_PortID, void* priv) {
  auto* f = static_cast<SwSecFilter*>(priv);
  if (f == nullptr) return;
  if (f->inputHook == self) f->inputHook = nullptr;
  if (f->outputHook == self) f->outputHook = nullptr;
}

// Ethernet, IP and L4 headers of the frame, copied when not mapped.
void ParseFrame(hxk_Pkt* pkt, SwSecPktInfo* pi) {
  pi->mapped = hxk_PktFrameMappedPointerGet(pkt);
  pi->mappedLen = hxk_PktFrameMappedLenGet(pkt);
  pi->frameLen = hxk_PktFrameLenGet(pkt);
  pi->usable = std::min(pi->frameLen, pi->mappedLen);
  pi->vlanId = hxk_PktVlanIDGet(pkt) & 0xfff;
  hxk_uint32 off = 0;
  const hxk_uint8* eth = SwSecGetMappedPtr(pkt, &off, OZN_ETH_HLEN, pi);
  if (eth == nullptr) return;
  hxk_uint16 type = OZN_HdrAt<OZN_EthHdr>(eth)->type.Get();
  pi->ethLen = OZN_ETH_HLEN;
  if (type == OZN_ETHERTYPE_VLAN) {
    // A tag left in the frame: its VLAN stands for the frame's. Its TCI
    // and the EtherType behind it follow the Ethernet header.
    struct __attribute__((packed)) TagRest {
      OZN_Be16 tci;
      OZN_Be16 type;
    };
    const hxk_uint8* tag = SwSecGetMappedPtr(pkt, &off, sizeof(TagRest), pi);
    if (tag == nullptr) return;
    pi->vlanId = OZN_HdrAt<TagRest>(tag)->tci.Get() & OZN_VLAN_VID_MASK;
    type = OZN_HdrAt<TagRest>(tag)->type.Get();
    pi->ethLen = OZN_ETH_VLAN_HLEN;
  }
  pi->eth = eth;
  pi->ethType = type;
  pi->flags |= PKT_ETH;
  pi->l3Off = off;
  if (type == OZN_ETHERTYPE_IPV4) {
    const hxk_uint8* ip = SwSecGetMappedPtr(pkt, &off, OZN_IPV4_HLEN, pi);
    if (ip == nullptr || OZN_HdrAt<OZN_IPv4Hdr>(ip)->Version() != 4) return;
    hxk_uint32 ihl = OZN_HdrAt<OZN_IPv4Hdr>(ip)->HeaderLen();
    if (ihl < OZN_IPV4_HLEN) return;
    off = pi->l3Off;
    if ((ip = SwSecGetMappedPtr(pkt, &off, ihl, pi)) == nullptr) return;
    pi->ip = ip;
    pi->flags |= PKT_IPV4;
    if (OZN_HdrAt<OZN_IPv4Hdr>(ip)->protocol != OZN_IPPROTO_UDP) return;
    pi->l4Off = off;
    const hxk_uint8* udp = SwSecGetMappedPtr(pkt, &off, OZN_UDP_HLEN, pi);
    if (udp == nullptr) return;
    pi->l4 = udp;
    pi->flags |= PKT_UDP;
  } else if (type == OZN_ETHERTYPE_IPV6) {
    const hxk_uint8* ip = SwSecGetMappedPtr(pkt, &off, OZN_IPV6_HLEN, pi);
    if (ip == nullptr || OZN_HdrAt<OZN_IPv6Hdr>(ip)->Version() != 6) return;
    pi->ip = ip;
    pi->flags |= PKT_IPV6;
    // The fixed header and at most one hop-by-hop header: listener reports
    // carry their router alert there.
    hxk_uint8 next = OZN_HdrAt<OZN_IPv6Hdr>(ip)->nextHeader;
    if (next == OZN_IPPROTO_HOPOPTS) {
      hxk_uint32 at = off;
      const hxk_uint8* hbh = SwSecGetMappedPtr(pkt, &at, 2, pi);
      if (hbh == nullptr) return;
      next = hbh[0];
      if (SwSecGetMappedPtr(pkt, &off, (hbh[1] + 1u) * 8u, pi) == nullptr) return;
    }
    pi->l4Off = off;
    if (next == OZN_IPPROTO_UDP) {
      if ((pi->l4 = SwSecGetMappedPtr(pkt, &off, OZN_UDP_HLEN, pi)) != nullptr) pi->flags |= PKT_UDP;
    } else if (next == OZN_IPPROTO_ICMPV6) {
      if ((pi->l4 = SwSecGetMappedPtr(pkt, &off, sizeof(OZN_IcmpHdr), pi)) != nullptr) pi->flags |= PKT_ICMPV6;
    }
  }
}

HXK_ReturnStatus SwSecProcessPackets(hxk_uint32 port, hxk_PktList* list, bool toSwitch) {
  bool write = false;
  SwSecFilter* f = SwSec_LockFilter(port, false);
  if (f == nullptr) return HXK_OK;
  if (f->secCfg.featuresEnabled == 0 && f->discFeatures == 0) {
    SwSec_UnlockFilter(f, false);
    return HXK_OK;
  }
  hxk_PktListIter it;
  hxk_PktListIterStart(list, &it);
  while (!hxk_PktListIterIsAtEnd(&it)) {
    hxk_Pkt* pkt = hxk_PktListIterGetPkt(&it);
    hxk_uint32 verdict;
    for (;;) {
      SwSecPktInfo pi{};
      pi.readLocked = write ? 0 : 1;
      verdict = VERDICT_PASS;
      ParseFrame(pkt, &pi);
      HXK_ReturnStatus st = HXK_OK;
      if (pi.flags & PKT_ETH)
        st = toSwitch ? SwSecProcessPktTx(f, pkt, &pi, &verdict) : SwSecProcessPktRx(f, pkt, &pi, &verdict);
      SwSec_HeapFree(pi.pktCopy);
      if (st == HXK_OK && verdict == VERDICT_RETRY && !write) {
        f = SwSec_RelockFilterForWrite(f);
        if (f == nullptr) return HXK_OK;  // the filter went while unlocked: the rest passes
        write = true;
        continue;
      }
      break;
    }
    if (verdict == VERDICT_DROP) {
      hxk_Pkt* gone = nullptr;
      hxk_PktListIterRemovePkt(&it, &gone);
      if (gone) hxk_PktRelease(gone);
    } else {
      hxk_PktListIterMove(&it);
    }
  }
  SwSec_UnlockFilter(f, write);
  return HXK_OK;
}

HXK_ReturnStatus SwSec_ProcessPacketsToSwitch(hxk_IOChainHandle, hxk_PortID port, hxk_PktList* list, void*) {
  return SwSecProcessPackets(port, list, true);
}

HXK_ReturnStatus SwSec_ProcessPacketsFromSwitch(hxk_IOChainHandle, hxk_PortID port, hxk_PktList* list, void*) {
  return SwSecProcessPackets(port, list, false);
}

HXK_ReturnStatus InsertHook(SwSecFilter* f, bool input, hxk_IOChainHandle* out) {
  char rank[64];
  std::snprintf(rank, sizeof rank, "%s.%u", input ? "SWSEC_INPUT" : "SWSEC_OUTPUT", OZN_BUILD_NUMBER);
  hxk_IOChainInsertProps p{};
  p.moduleID = moduleID;
  p.portID = f->portId;
  p.name = input ? "swsec-input" : "swsec-output";
  p.chain = input ? HXK_IOCHAIN_INPUT : HXK_IOCHAIN_OUTPUT;
  p.rank = rank;
  p.fn = input ? SwSec_ProcessPacketsToSwitch : SwSec_ProcessPacketsFromSwitch;
  p.preRemove = SwSecRemoveIOChainCB;
  p.priv = f;
  HXK_ReturnStatus st = hxk_IOChainInsert(&p, out);
  if (st != HXK_OK) {
    if (input) SWSEC_ERR(st, "Failed to insert input IOChain on port (%u)", f->portId);
    else SWSEC_ERR(st, "Failed to insert output IOChain on port %d", f->portId);
    *out = nullptr;
    return st;
  }
  if ((st = hxk_IOChainSetMinPktMappedLen(*out, kMinMappedLen)) != HXK_OK) {
    SWSEC_ERR(st, "Could not set minimum mapped packet length");
    hxk_IOChainRemove(*out);
    *out = nullptr;
  }
  return st;
}

}  // namespace

hxk_uint8 GetDeleteExpiry() { return delOnExpiry.load(); }
void SetDeleteExpiry(hxk_uint8 v) { delOnExpiry.store(v); }

SwSecFilter* SwSec_GetPortFilter(hxk_uint32 port) {
  hxk_uint64 v = 0;
  if (ozn_PortVoltaliteDataGet(port, kFilterSlot, &v) != HXK_OK) return nullptr;
  return reinterpret_cast<SwSecFilter*>(v);
}

HXK_ReturnStatus SwSecFilterTableInit() { return CreateLock("swsec.filters", HXK_SPINLOCK_RW, 0, &filterTableLock); }
void SwSecFilterTableDestroy() { DestroyLock(&filterTableLock); }

SwSecFilter* SwSec_LockFilter(hxk_uint32 port, bool write) {
  hxk_SpinlockReadLock(filterTableLock);
  SwSecFilter* f = SwSec_GetPortFilter(port);
  if (f != nullptr && f->dying.load()) f = nullptr;
  if (f != nullptr) {
    if (write) {
      hxk_SpinlockWriteLock(f->configLock);
      f->writeHeld.store(1);
    } else {
      hxk_SpinlockReadLock(f->configLock);
    }
  }
  hxk_SpinlockReadUnlock(filterTableLock);
  return f;
}

void SwSec_UnlockFilter(SwSecFilter* f, bool write) {
  if (write) {
    f->writeHeld.store(0);
    hxk_SpinlockWriteUnlock(f->configLock);
  } else {
    hxk_SpinlockReadUnlock(f->configLock);
  }
}

SwSecFilter* SwSec_RelockFilterForWrite(SwSecFilter* f) {
  hxk_uint32 port = f->portId;
  SwSec_UnlockFilter(f, false);
  return SwSec_LockFilter(port, true);
}

SwSecFilter* SwSec_LockPsPortAndFilter(hxk_uint32 port, bool write, hxk_Portset** ps) {
  *ps = nullptr;
  if (hxk_PortsetAcquireByPortID(port, 0, ps) != HXK_OK) {
    *ps = nullptr;
    return nullptr;
  }
  SwSecFilter* f = SwSec_LockFilter(port, write);
  if (f == nullptr) {
    hxk_PortsetRelease(*ps);
    *ps = nullptr;
  }
  return f;
}

void SwSec_UnlockPsPortFilter(SwSecFilter* f, bool write, hxk_Portset* ps) {
  SwSec_UnlockFilter(f, write);
  if (ps) hxk_PortsetRelease(ps);
}

HXK_ReturnStatus SwSec_CreateFilter(hxk_Portset* ps, hxk_uint32 port, SwSecFilter** out) {
  void* mem = SwSec_HeapAlloc(sizeof(SwSecFilter));
  if (mem == nullptr) {
    SWSEC_ERR(HXK_NO_MEMORY, "Failed to allocate memory for filter creation on port %u", port);
    return HXK_NO_MEMORY;
  }
  auto* f = new (mem) SwSecFilter{};
  std::strncpy(f->portsetName, hxk_PortsetName(ps), sizeof f->portsetName - 1);
  f->portId = port;
  f->agingKey = kNoExpiry;
  hxk_VNICHandle vnic = 0;
  hxk_uint32 type = 0;
  if (hxk_VNICHandleGet(port, &vnic) == HXK_OK && hxk_VNICTypeGet(vnic, &type) == HXK_OK)
    f->vnicType = type;
  f->arpSnoopedAgeout = 600;
  f->maxArpVmi = 256;
  f->ndSnoopedAgeout = 600;
  f->maxNdVmi = f->maxDhcpv6Vmi = f->maxDhcpv6Reqs = 15;
  f->bpduMask = 0x7fffffff;
  HXK_ReturnStatus st = SwSecVmiHashAlloc(&f->vmiHash);
  if (st == HXK_OK) st = SwSecV6VmiHashAlloc(&f->v6VmiHash);
  if (st == HXK_OK && (st = CreateLock("swsec.config", HXK_SPINLOCK_RW, 1, &f->configLock)) != HXK_OK) {
    SWSEC_ERR(st, "Filter %#x Could not allocate configuration lock", port);
    f->configLock = nullptr;
  }
  if (st == HXK_OK && (st = CreateLock("swsec.ratelimit", HXK_SPINLOCK, 3, &f->rateLock)) != HXK_OK) {
    SWSEC_ERR(st, "Filter %#x Could not allocate rate limit lock", port);
    f->rateLock = nullptr;
  }
  if (st == HXK_OK &&
      (st = ozn_PortVoltaliteDataSet(port, kFilterSlot, reinterpret_cast<hxk_uint64>(f), DestroyFilterCB)) !=
          HXK_OK)
    SWSEC_ERR(st, "SwSecAssociateFilter failed");
  if (st != HXK_OK) {
    FreeFilter(f);
    return st;
  }
  numFilters.fetch_add(1);
  SWSEC_LOG(1, "Filter %#x Filter created: %p, type: %#x", port, static_cast<void*>(f), f->vnicType);
  *out = f;
  return HXK_OK;
}

HXK_ReturnStatus SwSec_DestroyFilter(hxk_uint32 port) {
  SWSEC_LOG(1, "Destroying Filter for port %#x", port);
  hxk_SpinlockWriteLock(filterTableLock);
  SwSecFilter* f = SwSec_GetPortFilter(port);
  bool mine = f != nullptr && !f->dying.exchange(1);
  hxk_SpinlockWriteUnlock(filterTableLock);
  if (!mine) {
    SWSEC_LOG(1, "Unable to get filter from NCS for destroy");
    return HXK_NOT_FOUND;
  }
  hxk_SpinlockWriteLock(f->configLock);
  f->writeHeld.store(1);
  SwSecDelVmiByDiscMethod(f, SWSEC_DISC_DHCP | SWSEC_DISC_ARP);
  SwSecFlushV6VmiByDiscoveryMethod(f, SWSEC_DISC_ND | SWSEC_DISC_DHCPV6);
  while (!f->dhcpv6Reqs.Empty())
    SwSecDelDhcpV6Req(f, Of<SwSecDhcpV6Req, &SwSecDhcpV6Req::link>(f->dhcpv6Reqs.First()));
  // Pending requests and what a restore left go with the filter.
  while (!f->dhcpReqs.Empty()) SwSecDelDhcpReq(f, Of<SwSecDhcpReq, &SwSecDhcpReq::link>(f->dhcpReqs.First()));
  SwSecClearVmi(f, true, 0, nullptr);
  while (!f->agingList.Empty()) SwSecDelVmi(f, Of<SwSecBinding, &SwSecBinding::aging>(f->agingList.First()));
  SwSecAgingForget(f);
  SwSec_UnlockFilter(f, true);
  // A look-up that still finds the filter sees it dying and lets it go
  // before it leaves the table's lock: unsetting under that lock waits the
  // last of them out, so no one holds the filter once it is freed.
  hxk_SpinlockWriteLock(filterTableLock);
  HXK_ReturnStatus st = ozn_PortVoltaliteDataUnset(port, kFilterSlot);
  hxk_SpinlockWriteUnlock(filterTableLock);
  if (st != HXK_OK && st != HXK_NOT_FOUND) {
    SWSEC_ERR(st, "Not able to clear filter from port %d", port);
    return HXK_OK;
  }
  FreeFilter(f);
  numFilters.fetch_sub(1);
  return HXK_OK;
}

HXK_ReturnStatus SwSec_InstallIOChain(SwSecFilter* f) {
  SWSEC_LOG(1, "Install IOChains for port %#x", f->portId);
  HXK_ReturnStatus st;
  bool addedInput = false;
  if (f->inputHook == nullptr) {
    if ((st = InsertHook(f, true, &f->inputHook)) != HXK_OK) return st;
    addedInput = true;
  }
  if (f->outputHook == nullptr && (st = InsertHook(f, false, &f->outputHook)) != HXK_OK) {
    if (addedInput && f->inputHook) {
      hxk_IOChainHandle h = f->inputHook;
      f->inputHook = nullptr;
      hxk_IOChainRemove(h);
    }
    return st;
  }
  return HXK_OK;
}

HXK_ReturnStatus SwSec_RemoveIOChain(SwSecFilter* f) {
  SWSEC_LOG(1, "Remove IOChains for port %#x", f->portId);
  HXK_ReturnStatus in = HXK_OK, out = HXK_OK;
  bool hadOutput = f->outputHook != nullptr;
  if (f->inputHook) {
    hxk_IOChainHandle h = f->inputHook;
    if ((in = hxk_IOChainRemove(h)) == HXK_OK) f->inputHook = nullptr;
    else SWSEC_ERR(in, "Failed to remove input IOChain on port %u", f->portId);
  }
  if (f->outputHook) {
    hxk_IOChainHandle h = f->outputHook;
    if ((out = hxk_IOChainRemove(h)) == HXK_OK) f->outputHook = nullptr;
    else SWSEC_ERR(out, "Failed to remove ouput IOChain on port %u", f->portId);
  }
  return hadOutput ? out : in;
}

HXK_ReturnStatus SwSecClearFeaturesWithOptFlush(SwSecFilter* f, bool flush) {
  SWSEC_LOG(1, "Filter %#x Clearing discovery and security features with flush : %s", f->portId,
            flush ? "True" : "False");
  hxk_uint32 port = f->portId;
  if ((f = SwSec_LockFilter(port, true)) == nullptr) return HXK_NOT_FOUND;
  HXK_ReturnStatus st = HXK_OK;
  if (f->discFeatures != 0) {
    st = SwSecConfigDiscovery(f, 0, flush);
    st = SwSecConfigIpv6Discovery(f, 0, 0, flush);
    st = SwSecConfigDiscoveryIL(f, nullptr);
  }
  if (f->secCfg.featuresEnabled != 0) {
    hxk_uint8 zero[32] = {};
    st = SwSecConfigSecurity(f, zero);
  }
  SwSec_UnlockFilter(f, true);
  return st;
}

void SwSec_RemoveIOChainAndFeatures(hxk_uint32 port) {
  SwSecFilter* f = SwSec_GetPortFilter(port);
  if (f == nullptr) {
    SWSEC_LOG(1, "Filter not found");
    return;
  }
  SwSec_RemoveIOChain(f);
  SwSecClearFeaturesWithOptFlush(f, f->vnicType == 1);
}

HXK_ReturnStatus SwSec_CleanupFilter(hxk_Portset*, hxk_uint32 port) {
  if (SwSec_GetPortFilter(port) == nullptr) return HXK_OK;
  SwSec_RemoveIOChainAndFeatures(port);
  HXK_ReturnStatus st = SwSec_DestroyFilter(port);
  if (st != HXK_OK) SWSEC_ERR(st, "Failed to destroy filter for Port 0x%x", port);
  return st;
}

HXK_ReturnStatus SwSec_CleanupFilters() {
  if (numFilters.load() == 0) return HXK_OK;
  SWSEC_LOG(0, "Cleaning up %lu filters", static_cast<unsigned long>(numFilters.load()));
  return hxk_PortsetForAllPortsets(
      2,
      [](hxk_Portset* ps, void*) {
        HXK_ReturnStatus st = hxk_PortsetForAllPorts(
            ps, [](hxk_Portset* p, hxk_PortID port, void*) { return SwSec_CleanupFilter(p, port); }, nullptr);
        if (st != HXK_OK) SWSEC_ERR(st, "Failed to cleanup filter(s) for Port(s) in the Portset %s", hxk_PortsetName(ps));
        return HXK_ReturnStatus(HXK_OK);
      },
      nullptr);
}

/* ---- port properties ---- */
namespace {

const char* const kPropKeys[5] = {"com.talvor.vswitch.port.swsec.enabled", "com.talvor.vswitch.port.swsec.discovery",
                                  "com.talvor.vswitch.port.swsec.discovery.ipv6",
                                  "com.talvor.vswitch.port.swsec.discovery.ignorelist",
                                  "com.talvor.vswitch.port.swsec.security"};

// "t", "tr", "true" (and the NUL) are true; "f".. false; the rest neither.
int EnableValue(const char* v, hxk_uint32 len) {
  if (len == 0 || v == nullptr) return 0;
  const char* word = v[0] == 't' ? "true" : v[0] == 'f' ? "false" : nullptr;
  if (word == nullptr) return -1;
  for (hxk_uint32 i = 0; i < len; ++i) {
    if (v[i] != word[i]) return -1;
    if (word[i] == 0) break;
  }
  return word[0] == 't' ? 1 : 0;
}

HXK_ReturnStatus EnableWrite(hxk_Portset* ps, hxk_PortID port, const char*, const void* value, uint32_t len) {
  const char* v = static_cast<const char*>(value);
  char shown[16] = {};
  if (v) std::memcpy(shown, v, std::min<uint32_t>(len, sizeof shown - 1));
  SWSEC_LOG(1, "Prop swsec.enable write on port %#x, value: %s", port, shown);
  int on = EnableValue(v, len);
  if (on < 0) {
    SWSEC_ERR(HXK_BAD_PARAM, "Invalid data %s for port %x swsec.enable", shown, port);
    return HXK_BAD_PARAM;
  }
  if (on == 0) {
    SwSec_RemoveIOChainAndFeatures(port);
    SwSec_DestroyFilter(port);
    return HXK_OK;
  }
  SwSecFilter* f = SwSec_GetPortFilter(port);
  bool created = false;
  if (f != nullptr) {
    SWSEC_LOG(0, "Filter is already created for port %x ; ignoring write", port);
  } else {
    HXK_ReturnStatus st = SwSec_CreateFilter(ps, port, &f);
    if (st != HXK_OK) return st;
    created = true;
  }
  HXK_ReturnStatus st = SwSec_InstallIOChain(f);
  if (st != HXK_OK) {
    SwSecClearFeaturesWithOptFlush(f, false);
    if (created) SwSec_DestroyFilter(port);
    return st;
  }
  f->disabled = 0;
  return HXK_OK;
}

void EnableCleanup(hxk_Portset*, hxk_PortID port, const char*) {
  SWSEC_LOG(1, "Prop swsec.enable cleanup on port %#x", port);
  SwSec_RemoveIOChainAndFeatures(port);
  if (isLiveUpgradeFromMod.load()) SwSec_DestroyFilter(port);
  if (SwSecFilter* f = SwSec_GetPortFilter(port)) f->disabled = 1;
}

HXK_ReturnStatus NoFilter(hxk_PortID port, bool security = false) {
  if (security) SWSEC_ERR(HXK_NOT_FOUND, "SwSec filter not found for port %u", port);
  else SWSEC_ERR(HXK_NOT_FOUND, "SwSec filter not found for port %#x", port);
  return HXK_NOT_FOUND;
}

HXK_ReturnStatus DiscoveryWrite(hxk_Portset*, hxk_PortID port, const char*, const void* value, uint32_t len) {
  SWSEC_LOG(1, "Prop swsec.discovery write on port %#x, len: %u", port, len);
  if (len == 0 || value == nullptr) {
    SWSEC_ERR(HXK_BAD_PARAM, "swsec.discovery, invalid params - dataLen: %u, config: %p", len, value);
    return HXK_BAD_PARAM;
  }
  if (len < 2) {
    SWSEC_ERR(HXK_BAD_PARAM, "swsec.discovery prop invalid size, got: %u, expected: %lu", len, 2ul);
    return HXK_BAD_PARAM;
  }
  const auto* b = static_cast<const hxk_uint8*>(value);
  SwSecFilter* f = SwSec_LockPortAndFilter(port, true);
  if (f == nullptr) return NoFilter(port);
  HXK_ReturnStatus st = SwSecConfigIpv4Discovery(f, b[1], b[0], true);
  SwSec_UnlockPortAndFilter(f, true);
  if (st != HXK_OK) SWSEC_ERR(st, "Error setting discovery config for port: %#x", port);
  return st;
}

void DiscoveryCleanup(hxk_Portset*, hxk_PortID port, const char*) {
  SWSEC_LOG(1, "Prop swsec.discovery cleanup on port %#x", port);
  SwSecFilter* f = SwSec_LockPortAndFilter(port, true);
  if (f == nullptr) {
    SWSEC_LOG(1, "SwSec filter not found for port %#x", port);
    return;
  }
  HXK_ReturnStatus st = SwSecConfigIpv4Discovery(f, 0, 0, false);
  SwSec_UnlockPortAndFilter(f, true);
  if (st != HXK_OK) SWSEC_ERR(st, "SwSec IPv4 Discovery Prop Cleanup failed for port %#x", port);
}

HXK_ReturnStatus DiscoveryV6Write(hxk_Portset*, hxk_PortID port, const char*, const void* value, uint32_t len) {
  SWSEC_LOG(1, "Prop swsec.discovery.ipv6 write on port %#x, len: %u", port, len);
  if (value == nullptr) {
    SWSEC_ERR(HXK_BAD_PARAM, "swsec.discovery.ipv6, invalid params - dataLen: %u, config: %p", len, value);
    return HXK_BAD_PARAM;
  }
  if (len < 14) {
    SWSEC_ERR(HXK_BAD_PARAM, "swsec.discovery.ipv6 prop invalid size, got: %u, expected: %lu", len, 14ul);
    return HXK_BAD_PARAM;
  }
  const auto* b = static_cast<const hxk_uint8*>(value);
  hxk_uint32 minutes;
  std::memcpy(&minutes, b + 2, 4);
  SwSecFilter* f = SwSec_LockPortAndFilter(port, true);
  if (f == nullptr) return NoFilter(port);
  HXK_ReturnStatus st;
  if ((st = SwSecConfigIpv6Discovery(f, b[1], b[0], true)) != HXK_OK)
    SWSEC_ERR(st, "IPv6 discovery configuration failed for port %#x", port);
  if ((st = SwSecConfigNdExpiry(f, minutes)) != HXK_OK) SWSEC_ERR(st, "Configure ndExpiry failed for port %#x", port);
  if ((st = SwSecConfigArpExpiry(f, minutes)) != HXK_OK)
    SWSEC_ERR(st, "Configure arpExpiry failed for port %#x", port);
  SwSec_UnlockPortAndFilter(f, true);
  return st;
}

void DiscoveryV6Cleanup(hxk_Portset*, hxk_PortID port, const char*) {
  SWSEC_LOG(1, "Prop swsec.discovery.ipv6 cleanup on port %#x", port);
  SwSecFilter* f = SwSec_LockPortAndFilter(port, true);
  if (f == nullptr) {
    SWSEC_LOG(1, "SwSec filter not found for port %#x", port);
    return;
  }
  HXK_ReturnStatus st;
  if ((st = SwSecConfigIpv6Discovery(f, 0, 0, false)) != HXK_OK)
    SWSEC_ERR(st, "SwSec IPv6 Discovery Prop Cleanup failed for port %#x", port);
  if ((st = SwSecConfigNdExpiry(f, 10)) != HXK_OK) SWSEC_ERR(st, "ndExpiry cleanup failed for port %#x", port);
  if ((st = SwSecConfigArpExpiry(f, 10)) != HXK_OK) SWSEC_ERR(st, "arpExpiry cleanup failed for port %#x", port);
  SwSec_UnlockPortAndFilter(f, true);
}

HXK_ReturnStatus IgnoreListWrite(hxk_Portset*, hxk_PortID port, const char*, const void* value, uint32_t len) {
  SWSEC_LOG(1, "Prop swsec.discovery.IL write on port %#x, len: %u", port, len);
  if (len == 0 || value == nullptr) {
    SWSEC_ERR(HXK_BAD_PARAM, "swsec.discovery.il, invalid params - dataLen: %u, config: %p", len, value);
    return HXK_BAD_PARAM;
  }
  hxk_uint32 n = 0;
  if (len >= 4) std::memcpy(&n, value, 4);
  // 64-bit sum: a huge count must not wrap into a small expected size.
  hxk_uint64 expected = 4ull + 32ull * n;
  if (len < 4 || len < expected) {
    SWSEC_ERR(HXK_BAD_PARAM, "Invalid disc prop size - expected: %u, got: %u",
              static_cast<hxk_uint32>(std::min<hxk_uint64>(expected, 0xffffffffu)), len);
    return HXK_BAD_PARAM;
  }
  SwSecFilter* f = SwSec_LockPortAndFilter(port, true);
  if (f == nullptr) return NoFilter(port);
  HXK_ReturnStatus st = SwSecConfigDiscoveryIL(f, static_cast<const hxk_uint8*>(value));
  SwSec_UnlockPortAndFilter(f, true);
  if (st != HXK_OK) SWSEC_ERR(st, "Ignore list discovery configuration failed for port %#x", port);
  return st;
}

void IgnoreListCleanup(hxk_Portset*, hxk_PortID port, const char*) {
  SWSEC_LOG(1, "Prop swsec.discovery.IL cleanup on port %#x", port);
  SwSecFilter* f = SwSec_LockPortAndFilter(port, true);
  if (f == nullptr) {
    SWSEC_LOG(1, "SwSec filter not found for port %#x", port);
    return;
  }
  HXK_ReturnStatus st = SwSecConfigDiscoveryIL(f, nullptr);
  SwSec_UnlockPortAndFilter(f, true);
  if (st != HXK_OK) SWSEC_ERR(st, "SwSec Ignorelist Prop Cleanup failed for port %#x", port);
}

HXK_ReturnStatus SecurityWrite(hxk_Portset*, hxk_PortID port, const char* key, const void* value, uint32_t len) {
  SWSEC_LOG(1, "Prop swsec.security write on port %#x", port);
  SwSecSecurityHdr h{};
  if (value && len >= sizeof h) std::memcpy(&h, value, sizeof h);
  hxk_uint64 expected = (static_cast<hxk_uint64>(h.numSwitchWL) + h.numPortWL + 1) * 32 + 6ull * h.numBpduExceptions;
  if (value == nullptr || len < sizeof h || expected != len) {
    SWSEC_ERR(HXK_BAD_PARAM, "Invalid prop(%s) size - expected: %u, got: %u", key,
              static_cast<hxk_uint32>(std::min<hxk_uint64>(expected, 0xffffffffu)), len);
    return HXK_BAD_PARAM;
  }
  SwSecFilter* f = SwSec_LockPortAndFilter(port, true);
  if (f == nullptr) return NoFilter(port, true);
  HXK_ReturnStatus st = SwSecConfigSecurity(f, static_cast<const hxk_uint8*>(value));
  SwSec_UnlockPortAndFilter(f, true);
  return st;
}

const hxk_GNSPortPropOps kOps[5] = {{EnableWrite, nullptr, nullptr, EnableCleanup},
                                    {DiscoveryWrite, nullptr, nullptr, DiscoveryCleanup},
                                    {DiscoveryV6Write, nullptr, nullptr, DiscoveryV6Cleanup},
                                    {IgnoreListWrite, nullptr, nullptr, IgnoreListCleanup},
                                    {SecurityWrite, nullptr, nullptr, nullptr}};

}  // namespace

HXK_ReturnStatus SwSec_GnsPropRegister(const char* portset, ClientRecord* rec) {
  ClientRecord* r = rec;
  SWSEC_LOG(1, "SwSec Registering GNS CBs for ps %s", portset);
  for (int i = 0; i < 5; ++i) {
    HXK_ReturnStatus st = hxk_GNSClientPortRegister(&r->props[i], portset, kPropKeys[i], &kOps[i]);
    if (st != HXK_OK) {
      SWSEC_ERR(st, "Failed to register swsec marrow property %s(%s)", kPropKeys[i], hxk_StatusToString(st));
      r->props[i] = nullptr;
      for (int k = i - 1; k >= 0; --k) {
        hxk_GNSClientPortUnregister(r->props[k]);
        r->props[k] = nullptr;
      }
      return st;
    }
    SWSEC_LOG(2, "Registered swsec property handler %s", kPropKeys[i]);
  }
  return HXK_OK;
}

HXK_ReturnStatus SwSec_GnsPropUnregister(ClientRecord* rec) {
  ClientRecord* r = rec;
  SWSEC_LOG(1, "SwSec Unegistering GNS CBs for ps %s", r->portsetName);
  for (int i = 4; i >= 0; --i) {
    if (r->props[i] == nullptr) continue;
    if (hxk_GNSClientPortUnregister(r->props[i]) == HXK_OK) {
      r->props[i] = nullptr;
      SWSEC_LOG(2, "Unregistered swsec property handler %s", kPropKeys[i]);
    } else {
      SWSEC_ERR(HXK_FAILURE, "Failed to unregister %s", kPropKeys[i]);
    }
  }
  return HXK_OK;
}

}  // namespace ozn::swsec
