// A port's security and discovery configuration: white lists (the port's
// also mirrored into the flow cache's spoofguard table), BPDU exceptions,
// rate limits, the IPv4 discovery methods, the ARP timeout and the ignore
// list. All run with the filter write-locked; a refused value leaves the
// previous configuration whole.
#include <cstdio>

#include "swsec_int.h"

namespace ozn::swsec {

// Turns property bytes into the filter state that the per-frame checks read. SwSecConfigSecurity
// works in two phases: it validates and copies everything first, and only when nothing can be
// refused any more does it swap lists, counters and the flow cache's entries. The order of this
// table is part of the state, since an entry's index is its bit in bpduMask both here and in
// swsec_check.cc. The discovery functions keep the same order of work: whatever can fail comes
// before the filter's fields change.
const hxk_uint8 supportedBpduFilterMacs[31][6] = {
    {0x01, 0x80, 0xc2, 0x00, 0x00, 0x00}, {0x01, 0x80, 0xc2, 0x00, 0x00, 0x01}, {0x01, 0x80, 0xc2, 0x00, 0x00, 0x02},
    {0x01, 0x80, 0xc2, 0x00, 0x00, 0x03}, {0x01, 0x80, 0xc2, 0x00, 0x00, 0x04}, {0x01, 0x80, 0xc2, 0x00, 0x00, 0x05},
    {0x01, 0x80, 0xc2, 0x00, 0x00, 0x06}, {0x01, 0x80, 0xc2, 0x00, 0x00, 0x07}, {0x01, 0x80, 0xc2, 0x00, 0x00, 0x08},
    {0x01, 0x80, 0xc2, 0x00, 0x00, 0x09}, {0x01, 0x80, 0xc2, 0x00, 0x00, 0x0a}, {0x01, 0x80, 0xc2, 0x00, 0x00, 0x0b},
    {0x01, 0x80, 0xc2, 0x00, 0x00, 0x0c}, {0x01, 0x80, 0xc2, 0x00, 0x00, 0x0d}, {0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e},
    {0x01, 0x80, 0xc2, 0x00, 0x00, 0x0f}, {0x00, 0xe0, 0x2b, 0x00, 0x00, 0x00}, {0x00, 0xe0, 0x2b, 0x00, 0x00, 0x04},
    {0x00, 0xe0, 0x2b, 0x00, 0x00, 0x06}, {0x01, 0x00, 0x0c, 0x00, 0x00, 0x00}, {0x01, 0x00, 0x0c, 0xcc, 0xcc, 0xcc},
    {0x01, 0x00, 0x0c, 0xcc, 0xcc, 0xcd}, {0x01, 0x00, 0x0c, 0xcd, 0xcd, 0xcd}, {0x01, 0x00, 0x0c, 0xcc, 0xcc, 0xc0},
    {0x01, 0x00, 0x0c, 0xcc, 0xcc, 0xc1}, {0x01, 0x00, 0x0c, 0xcc, 0xcc, 0xc2}, {0x01, 0x00, 0x0c, 0xcc, 0xcc, 0xc3},
    {0x01, 0x00, 0x0c, 0xcc, 0xcc, 0xc4}, {0x01, 0x00, 0x0c, 0xcc, 0xcc, 0xc5}, {0x01, 0x00, 0x0c, 0xcc, 0xcc, 0xc6},
    {0x01, 0x00, 0x0c, 0xcc, 0xcc, 0xc7},
};

namespace {

const char kPortSgCommand[] = "ozn.quillan.spoofguard.port.conf";

// Used for both insert and remove, so an entry taken out is described exactly as it was put in;
// the empty initializer zeroes what is not set here. The four entry flags fit the 8-bit field, and
// prefixLen is not carried over.
FC_SpoofguardBinding ToFc(const SwSecWhiteListEntry& e) {
  FC_SpoofguardBinding b{};
  b.flags = static_cast<hxk_uint8>(e.flags);
  b.vlan = e.vlanId;
  std::memcpy(b.mac, e.mac, 6);
  std::memcpy(b.addr, e.addr, 16);
  return b;
}

// Shared by white lists and ignore lists, with func naming the list's validator in the log. A
// field is looked at only when its flag is set, so leftover bytes in an unselected VLAN or MAC do
// no harm.
bool CheckSelectors(SwSecFilter* f, const SwSecWhiteListEntry& e, const char* func) {
  // 4095 is reserved by 802.1Q; VLAN 0 is accepted.
  if ((e.flags & SWSEC_ENTRY_VLAN) && e.vlanId > 4094) {
    Log(true, HXK_BAD_PARAM, 0, false, func, __LINE__, "Filter %#x Vlan ID cannot exceed 4094", f->portId);
    return false;
  }
  // The lowest bit of the first byte marks a group address, which cannot be a sender:
  // 01:00:5e:00:00:01 is refused, 02:00:00:00:00:01 accepted.
  if ((e.flags & SWSEC_ENTRY_MAC) && (e.mac[0] & 1)) {
    Log(true, HXK_BAD_PARAM, 0, false, func, __LINE__,
        "Filter %#x Not a unicast mac address: %02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx", f->portId, e.mac[0],
        e.mac[1], e.mac[2], e.mac[3], e.mac[4], e.mac[5]);
    return false;
  }
  return true;
}

}  // namespace

HXK_ReturnStatus SwSecValidateWhiteList(SwSecFilter* f, const SwSecWhiteListEntry* list, hxk_uint32 count) {
  for (hxk_uint32 i = 0; i < count; ++i) {
    SwSecWhiteListEntry e;
    std::memcpy(&e, &list[i], sizeof e);
    // The prefix range is checked only when exactly one family is named.
    hxk_uint32 addr = e.flags & (SWSEC_ENTRY_IPV4 | SWSEC_ENTRY_IPV6);
    if (addr == SWSEC_ENTRY_IPV4 && e.prefixLen > 32) {
      SWSEC_ERR(HXK_BAD_PARAM, "Filter %#x Invalid IPv4 prefix len: %u.%u.%u.%u/ %u", f->portId, e.addr[0], e.addr[1],
                e.addr[2], e.addr[3], e.prefixLen);
      return HXK_BAD_PARAM;
    }
    if (addr == SWSEC_ENTRY_IPV6 && e.prefixLen > 128) {
      SWSEC_ERR(HXK_BAD_PARAM, "Filter %#x Invalid IPv6 prefix len: %hx:%hx:%hx:%hx:%hx:%hx:%hx:%hx/ %u", f->portId,
                Get16(e.addr), Get16(e.addr + 2), Get16(e.addr + 4), Get16(e.addr + 6), Get16(e.addr + 8),
                Get16(e.addr + 10), Get16(e.addr + 12), Get16(e.addr + 14), e.prefixLen);
      return HXK_BAD_PARAM;
    }
    // Naming no family, or both, does not narrow the address, so such an entry must also select a
    // VLAN or a MAC. Flags 0x3 are refused, while 0x7 (both families and VLAN) and 0x1 (IPv4
    // alone) pass.
    if ((addr == 0 || addr == (SWSEC_ENTRY_IPV4 | SWSEC_ENTRY_IPV6)) &&
        !(e.flags & (SWSEC_ENTRY_VLAN | SWSEC_ENTRY_MAC))) {
      SWSEC_ERR(HXK_BAD_PARAM, "Filter %#x Invalid Whitelist entry specify atleast one of Vlan/Mac/IP", f->portId);
      return HXK_BAD_PARAM;
    }
    if (!CheckSelectors(f, e, __func__)) return HXK_BAD_PARAM;
  }
  return HXK_OK;
}

// No length is passed in, so the caller must already have checked that prop holds the header and
// all the entries its three counts announce.
HXK_ReturnStatus SwSecConfigSecurity(SwSecFilter* f, const hxk_uint8* prop) {
  SwSec_AssertFilterIsLocked(f, true);
  SwSecSecurityHdr h;
  std::memcpy(&h, prop, sizeof h);
  hxk_Portset* ps = nullptr;
  FC_SpoofguardHash* sg = nullptr;
  // Without a portset or its flow cache data sg stays null; the port is still configured, only the
  // mirroring into the spoofguard table is left out.
  if (hxk_PortsetFindByPortID(f->portId, &ps) == HXK_OK && ps != nullptr) {
    if (FC_PortsetData* d = FC_GetPortsetData(ps)) sg = FC_PortsetSpoofguardHash(d);
  }
  const hxk_uint32 feat = h.featuresEnabled;
  SWSEC_LOG(1, "Filter %#x featuresEnabled=0x%x, whitelist size for switch=%d, port=%d, bpdu=%d", f->portId, feat,
            h.numSwitchWL, h.numPortWL, h.numBpduExceptions);
  SWSEC_LOG(1, "Filter %#x Rate limit for RxBcast=%d, TxBcast=%d, RxMcast=%d, TxMcast=%d", f->portId, h.rxBcastLimit,
            h.txBcastLimit, h.rxMcastLimit, h.txMcastLimit);
  const bool swOn = feat & SEC_SWITCH_SPOOFGUARD, portOn = feat & SEC_PORT_SPOOFGUARD;
  // An empty list is accepted with a log line, though it matches nothing and so drops the traffic
  // it is applied to.
  if ((swOn && h.numSwitchWL == 0) || (portOn && h.numPortWL == 0)) {
    SWSEC_LOG(0, "Filter %#x Whitelist empty, IP/ARP traffic may get black holed", f->portId);
    SWSEC_LOG(0, "Filter %#x Switch whitelist %s, size %d; port whitelist - %s, size %d", f->portId,
              swOn ? "ON" : "OFF", h.numSwitchWL, portOn ? "ON" : "OFF", h.numPortWL);
  }
  const auto* swList = reinterpret_cast<const SwSecWhiteListEntry*>(prop + 32);
  const auto* portList = reinterpret_cast<const SwSecWhiteListEntry*>(prop + 32 + 32ull * h.numSwitchWL);
  // With one switch entry and two port entries the port list starts at byte 64 and the BPDU MACs
  // at 128. The cast makes the sum of the two counts 64 bits wide, so large counts cannot wrap to
  // a small offset.
  const hxk_uint8* bpdu = prop + 32 + 32ull * (static_cast<hxk_uint64>(h.numSwitchWL) + h.numPortWL);
  HXK_ReturnStatus st;
  // A list whose feature is off is neither validated nor copied, but its count has still placed
  // the lists behind it.
  if (swOn && h.numSwitchWL > 0 && (st = SwSecValidateWhiteList(f, swList, h.numSwitchWL)) != HXK_OK) return st;
  if (portOn && h.numPortWL > 0 && (st = SwSecValidateWhiteList(f, portList, h.numPortWL)) != HXK_OK) return st;
  SwSecWhiteListEntry* newSw = nullptr;
  SwSecWhiteListEntry* newPort = nullptr;
  if (swOn && h.numSwitchWL > 0) {
    if ((newSw = static_cast<SwSecWhiteListEntry*>(SwSec_HeapAlloc(32ull * h.numSwitchWL))) == nullptr) {
      SWSEC_ERR(HXK_NO_MEMORY, "Filter %#x Alloc for switch whitelist of size %d failed", f->portId,
                32 * h.numSwitchWL);
      return HXK_NO_MEMORY;
    }
    std::memcpy(newSw, swList, 32ull * h.numSwitchWL);
  }
  if (portOn && h.numPortWL > 0) {
    if ((newPort = static_cast<SwSecWhiteListEntry*>(SwSec_HeapAlloc(32ull * h.numPortWL))) == nullptr) {
      SWSEC_ERR(HXK_NO_MEMORY, "Filter %#x Alloc for port whitelist of size %d failed", f->portId, 32 * h.numPortWL);
      SwSec_HeapFree(newSw);
      return HXK_NO_MEMORY;
    }
    std::memcpy(newPort, portList, 32ull * h.numPortWL);
  }
  // 31 set bits, one for each table entry. An exception clears its own bit, so 01:80:c2:00:00:02
  // at index 2 leaves 0x7ffffffb; naming one twice changes nothing more.
  hxk_uint64 mask = 0x7fffffff;
  if ((feat & SEC_BPDU_FILTER) && h.numBpduExceptions > 0) {
    for (hxk_uint32 i = 0; i < h.numBpduExceptions; ++i) {
      const hxk_uint8* m = bpdu + 6ull * i;
      int at = -1;
      for (int k = 0; k < numSupportedBpdus && at < 0; ++k)
        if (std::memcmp(m, supportedBpduFilterMacs[k], 6) == 0) at = k;
      if (at < 0) {
        Log(true, HXK_BAD_PARAM, 0, false, "SwSecGetBpduFilterList", __LINE__,
            "Filter %#x Invalid BPDU exclusion mac: %02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx", f->portId, m[0], m[1],
            m[2], m[3], m[4], m[5]);
        // The filter still holds its old lists here, so only the new copies are given back.
        SwSec_HeapFree(newSw);
        SwSec_HeapFree(newPort);
        return HXK_BAD_PARAM;
      }
      mask &= ~(1ull << at);
    }
    // Reached when the exceptions name all 31 entries, which would leave the filter on with
    // nothing to filter.
    if (mask == 0) {
      Log(true, HXK_BAD_PARAM, 0, false, "SwSecGetBpduFilterList", __LINE__,
          "Filter %#x BPDU exclusion list cannot remove all entries from BPDU filter list", f->portId);
      SwSec_HeapFree(newSw);
      SwSec_HeapFree(newPort);
      return HXK_BAD_PARAM;
    }
  }
  const hxk_uint64 now = hxk_GetTimerCycles();
  auto setRate = [&](int which, hxk_uint32 limit) {
    // One-second windows. Setting windowEnd to now makes a later frame open a fresh window with a
    // count of zero.
    f->rl[which].window = 1;
    f->rl[which].limit = limit;
    f->rl[which].windowEnd = now;
    f->rl[which].count = 0;
  };
  // Nothing from here on returns early, so the new configuration is taken as a whole. Limits that
  // are off keep their old values, which GroupLimit does not use without the feature bit.
  hxk_SpinlockLock(f->rateLock);
  if (feat & SEC_TX_BCAST_LIMIT) setRate(RL_TX_BCAST, h.txBcastLimit);
  if (feat & SEC_RX_BCAST_LIMIT) setRate(RL_RX_BCAST, h.rxBcastLimit);
  if (feat & SEC_TX_MCAST_LIMIT) setRate(RL_TX_MCAST, h.txMcastLimit);
  if (feat & SEC_RX_MCAST_LIMIT) setRate(RL_RX_MCAST, h.rxMcastLimit);
  hxk_SpinlockUnlock(f->rateLock);

  SwSec_HeapFree(f->switchWL);
  if (f->portWL) {
    // Must run before secCfg is replaced, because the count has to be that of the old list. It
    // must also precede the inserts, or an entry found in both lists would be removed again.
    for (hxk_uint32 i = 0; i < f->secCfg.numPortWL; ++i) {
      FC_SpoofguardBinding b = ToFc(f->portWL[i]);
      if (sg) FC_SpoofguardHashRemove(sg, &b, (f->portWL[i].flags & SWSEC_ENTRY_IPV6) ? HXK_TRUE : HXK_FALSE, f->portId);
    }
    SwSec_HeapFree(f->portWL);
  }
  f->secCfg = h;
  f->switchWL = newSw;
  f->portWL = newPort;
  f->bpduMask = mask;
  // Each accepted configuration starts the port's statistics from zero.
  for (auto& c : f->stats) c.store(0);
  if (newPort) {
    for (hxk_uint32 i = 0; i < h.numPortWL; ++i) {
      FC_SpoofguardBinding b = ToFc(newPort[i]);
      // A failed insert is only logged; the entry stays in f->portWL, where SwSecSpoofGuard still
      // finds it.
      if (sg && FC_SpoofguardHashInsert(sg, &b, (newPort[i].flags & SWSEC_ENTRY_IPV6) ? HXK_TRUE : HXK_FALSE,
                                        f->portId) != HXK_OK)
        SWSEC_ERR(HXK_FAILURE, "Filter %#x Inserting whitelist entry into spoofguard hash failed", f->portId);
    }
  }
  if (ps && hxk_QuillanIsEnabled(ps)) {
    hxk_uint8 cmd[137] = {};
    // The command name sits at the start of a zeroed 137-byte buffer, a 32-bit 1 follows at byte
    // 128, and the last byte carries the flag.
    std::memcpy(cmd, kPortSgCommand, sizeof kPortSgCommand);
    hxk_uint32 one = 1;
    std::memcpy(cmd + 128, &one, 4);
    cmd[136] = h.numPortWL > 0 ? 1 : 0;
    if (hxk_QuillanPortCommand(f->portId, 4095, 0, cmd, sizeof cmd, nullptr, nullptr) != HXK_OK)
      SWSEC_ERR(HXK_FAILURE, "Filter %#x Setting isPortSpoofguardEnabled flag on port failed", f->portId);
    FC_InvalidateFlows(26, f->portId);
  }
  // Done last because the steps above need the counts as sent. A list that is off was not copied,
  // so its count drops to 0 to agree with the null pointer.
  if (!swOn) f->secCfg.numSwitchWL = 0;
  if (!portOn) f->secCfg.numPortWL = 0;
  SWSEC_LOG(1, "Filter %#x featuresEnabled = 0x%x: security configured successfully", f->portId, feat);
  return HXK_OK;
}

// The property is a 4-byte count followed by 32-byte entries, so three entries take 100 bytes; the
// caller must have checked that length. A null property or a zero count clears the list.
HXK_ReturnStatus SwSecConfigDiscoveryIL(SwSecFilter* f, const hxk_uint8* prop) {
  SwSec_AssertFilterIsLocked(f, true);
  hxk_uint32 n = 0;
  if (prop) std::memcpy(&n, prop, 4);
  if (prop == nullptr || n == 0) {
    SwSec_HeapFree(f->ignoreList);
    f->ignoreList = nullptr;
    f->portIgnoreListSize = 0;
    SWSEC_LOG(1, "Clean up port Ignorelist: filter->portIgnoreListSize = %d", f->portIgnoreListSize);
    return HXK_OK;
  }
  const auto* entries = reinterpret_cast<const SwSecIgnoreEntry*>(prop + 4);
  for (hxk_uint32 i = 0; i < n; ++i) {
    SwSecIgnoreEntry e;
    std::memcpy(&e, &entries[i], sizeof e);
    // The mask covers the four entry flags. Unlike in a white list, naming both address families
    // is enough here.
    if (!(e.flags & 0xf)) {
      Log(true, HXK_BAD_PARAM, 0, false, "SwSecValidateIgnoreList", __LINE__,
          "Filter %#x Invalid Ignorelist entry specify at least one of Vlan/Mac/IP", f->portId);
      return HXK_BAD_PARAM;
    }
    if (!CheckSelectors(f, e, "SwSecValidateIgnoreList")) return HXK_BAD_PARAM;
  }
  // The copy is made before the old list is freed, so running out of memory leaves the old one in
  // force.
  auto* copy = static_cast<SwSecIgnoreEntry*>(SwSec_HeapAlloc(32ull * n));
  if (copy == nullptr) {
    SWSEC_ERR(HXK_NO_MEMORY, "Filter %#x Alloc for port ignorelist of size %d failed", f->portId, 32 * n);
    return HXK_NO_MEMORY;
  }
  std::memcpy(copy, entries, 32ull * n);
  SwSec_HeapFree(f->ignoreList);
  f->ignoreList = copy;
  f->portIgnoreListSize = n;
  // Both calls take only the filter, so the new list has to be installed before them.
  SwSecIgnoreListDelPortDb(f);
  SwSecIgnoreListDelPortDbV6(f);
  SWSEC_LOG(1, "Filter %#x Ignore list discovery is configured successfully with size of %d", f->portId, n);
  return HXK_OK;
}

HXK_ReturnStatus SwSecConfigDiscovery(SwSecFilter* f, hxk_uint32 methods, bool flush) {
  SwSec_AssertFilterIsLocked(f, true);
  SWSEC_LOG(2, "Filter %#x new featuresEnabled = %#x", f->portId, methods);
  // Runs before the flags change, so on failure discFeatures still tells what was on.
  HXK_ReturnStatus st = SwSecConfigL3(f, methods, flush);
  if (st != HXK_OK) return st;
  // Only the DHCP and ARP bits are replaced; those of the other methods stay. With 0x9 (DHCP and
  // ND) set and ARP requested, the result is 0xa.
  f->discFeatures &= ~static_cast<hxk_uint32>(SWSEC_DISC_DHCP | SWSEC_DISC_ARP);
  f->discFeatures |= methods & (SWSEC_DISC_DHCP | SWSEC_DISC_ARP);
  SWSEC_LOG(1, "Filter %#x IPv4 Discovery config updated, featuresEnabled = %#x", f->portId, f->discFeatures);
  return HXK_OK;
}

HXK_ReturnStatus SwSecConfigIpv4Discovery(SwSecFilter* f, hxk_uint8 dhcp, hxk_uint8 arp, bool flush) {
  // Any non-zero byte turns its method on, and two zeros turn both off.
  hxk_uint32 m = (dhcp ? SWSEC_DISC_DHCP : 0) | (arp ? SWSEC_DISC_ARP : 0);
  return SwSecConfigDiscovery(f, m, flush);
}

HXK_ReturnStatus SwSecConfigArpExpiry(SwSecFilter* f, hxk_uint32 minutes) {
  // Up to 35791394 minutes fit the signed seconds.
  auto secs = static_cast<hxk_int32>(minutes * 60u);
  if (secs != f->arpSnoopedAgeout) {
    // Passes the difference and not the new value, so it must come before the field is updated:
    // going from 600 seconds to 5 minutes passes -300. An unchanged timeout skips the call.
    SwSecPortDbTimeoutChange(f, secs - f->arpSnoopedAgeout);
    f->arpSnoopedAgeout = secs;
  }
  return HXK_OK;
}

}  // namespace ozn::swsec
