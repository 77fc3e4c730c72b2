// The management interface "SwitchSecurity.<build>": nine callbacks that
// user-space tools invoke to list a port's bindings, read its configuration,
// counters, white lists, ignore list and filtered BPDU addresses, delete
// bindings and set the delete-on-expiry switch. Records are packed, host
// order; outcomes go in each reply's status.
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "hxk/mgmt.h"
#include "swsec_int.h"

namespace ozn::swsec {
namespace {

// Sizes and offsets of the records both sides compile.
constexpr hxk_uint32 kPortIdLen = 112;
constexpr hxk_uint32 kVmiListLen = 335924, kVmiEntryLen = 804, kMaxVmiEntries = 384;
constexpr hxk_uint32 kVmiNumOff = 335916, kVmiStatusOff = 335920;
constexpr hxk_uint32 kV6VmiOff = 308736, kV6VmiEntryLen = 906, kMaxV6VmiEntries = 30;
constexpr hxk_uint32 kConfigLen = 3407, kConfigStatusOff = 3403;
constexpr hxk_uint32 kDelVmiLen = 148;
constexpr hxk_uint32 kPortIdListLen = 1793, kStatsLen = 148, kStatsListLen = 2372;
constexpr hxk_uint32 kWhiteListLen = 614412, kStrEntryLen = 300, kMaxWhite = 1024;
constexpr hxk_uint32 kIgnoreListLen = 4808, kMaxIgnore = 16;
constexpr hxk_uint32 kBpduMacsLen = 965;

hxk_MgmtHandle swSecMgmtIntfHandle = nullptr;

void Text(hxk_uint8* rec, hxk_uint32 off, hxk_uint32 width, const char* fmt, ...) HXK_PRINTF(4, 5);
void Text(hxk_uint8* rec, hxk_uint32 off, hxk_uint32 width, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(reinterpret_cast<char*>(rec + off), width, fmt, ap);
  va_end(ap);
}

void Put32(hxk_uint8* rec, hxk_uint32 off, hxk_uint32 v) { std::memcpy(rec + off, &v, 4); }

void MacField(hxk_uint8* rec, hxk_uint32 off, hxk_uint32 width, const hxk_uint8* m) {
  Text(rec, off, width, "%02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx", m[0], m[1], m[2], m[3], m[4], m[5]);
}

void Ip4Field(hxk_uint8* rec, hxk_uint32 off, hxk_uint32 width, const hxk_uint8* a, int prefix = -1) {
  if (prefix < 0) Text(rec, off, width, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  else Text(rec, off, width, "%u.%u.%u.%u/%d", a[0], a[1], a[2], a[3], prefix);
}

void Ip6Field(hxk_uint8* rec, hxk_uint32 off, hxk_uint32 width, const hxk_uint8* a, int prefix) {
  Text(rec, off, width, "%hx:%hx:%hx:%hx:%hx:%hx:%hx:%hx/%d", Get16(a), Get16(a + 2), Get16(a + 4), Get16(a + 6),
       Get16(a + 8), Get16(a + 10), Get16(a + 12), Get16(a + 14), prefix);
}

// The port of a key: its status when it cannot be found.
HXK_ReturnStatus FindPort(hxk_uint8* key, hxk_PortID* port) {
  key[kPortIdLen - 1] = 0;
  char gns[49] = {};
  std::memcpy(gns, key, 48);
  return hxk_PortFindByGNSPortID(gns, reinterpret_cast<const char*>(key + 48), port);
}

// The common start: the port's filter locked, or the status in *status.
SwSecFilter* Open(void* request, bool write, hxk_Portset** ps, hxk_uint32* status) {
  hxk_PortID port = 0;
  HXK_ReturnStatus st = FindPort(static_cast<hxk_uint8*>(request), &port);
  if (st != HXK_OK) {
    *status = st;
    return nullptr;
  }
  SwSecFilter* f = SwSec_LockPsPortAndFilter(port, write, ps);
  if (f == nullptr) *status = HXK_NOT_FOUND;
  return f;
}

const char* MethodText(hxk_uint8 m) {
  switch (m) {
    case SWSEC_DISC_DHCP:
      return "DHCP Snooping";
    case SWSEC_DISC_ARP:
      return "ARP Snooping";
    case SWSEC_DISC_STATIC:
      return "Static Entry";
    case SWSEC_DISC_ND:
      return "ND Snooping";
    case SWSEC_DISC_DHCPV6:
      return "DHCPv6 Snooping";
    default:
      return "Invalid";
  }
}

HXK_ReturnStatus SwSecListVmiCB(uint64_t, uint64_t, void* req, void* rep) {
  auto* out = static_cast<hxk_uint8*>(rep);
  Put32(out, kVmiNumOff, 0);
  Put32(out, kVmiStatusOff, 0);
  hxk_uint32 status = 0;
  hxk_Portset* ps = nullptr;
  SwSecFilter* f = Open(req, false, &ps, &status);
  if (f == nullptr) {
    Put32(out, kVmiStatusOff, status);
    return HXK_OK;
  }
  hxk_uint32 n = std::min(f->numVmiEntries, kMaxVmiEntries), got = 0;
  if (n > 0) {
    std::vector<SwSecBinding> b(n);
    SwSecQueryPortDb(f, b.data(), n, &got, 0, SWSEC_DISC_DHCP | SWSEC_DISC_ARP | SWSEC_DISC_STATIC);
    const hxk_int64 now = Uptime();
    for (hxk_uint32 i = 0; i < got; ++i) {
      hxk_uint8* e = out + i * kVmiEntryLen;
      const SwSecBinding& v = b[i];
      auto index = static_cast<hxk_uint16>(i);
      std::memcpy(e, &index, 2);
      std::memcpy(e + 2, &v.vlanId, 2);
      MacField(e, 4, 100, v.macAddr);
      Ip4Field(e, 104, 100, reinterpret_cast<const hxk_uint8*>(&v.ipv4Addr));
      Text(e, 204, 100, "%s", MethodText(v.discMethod));
      if (v.discMethod == SWSEC_DISC_STATIC) Text(e, 304, 100, "N/A");
      else Text(e, 304, 100, "%u", static_cast<unsigned>(v.expiryTs > now ? v.expiryTs - now : 0));
      if (v.discMethod == SWSEC_DISC_DHCP) {
        MacField(e, 404, 100, v.dhcpClientAddr);
        Text(e, 504, 100, "%d", v.dhcpClientIdLen);
        Ip4Field(e, 604, 100, reinterpret_cast<const hxk_uint8*>(&v.dhcpServerIp));
        Text(e, 704, 100, "%u", v.dhcpLeaseTime);
      } else {
        for (hxk_uint32 off : {404u, 504u, 604u, 704u}) Text(e, off, 100, "N/A");
      }
    }
  }
  Put32(out, kVmiNumOff, got);
  SwSec_UnlockPsPortFilter(f, false, ps);
  return HXK_OK;
}

HXK_ReturnStatus SwSecListV6VmiCB(uint64_t, uint64_t, void* req, void* rep) {
  auto* out = static_cast<hxk_uint8*>(rep);
  Put32(out, kVmiNumOff, 0);
  Put32(out, kVmiStatusOff, 0);
  hxk_uint32 status = 0;
  hxk_Portset* ps = nullptr;
  SwSecFilter* f = Open(req, false, &ps, &status);
  if (f == nullptr) {
    Put32(out, kVmiStatusOff, status);
    return HXK_OK;
  }
  hxk_uint32 n = std::min(f->numNdVmi + f->numDhcpv6Vmi, kMaxV6VmiEntries), got = 0;
  if (n > 0) {
    std::vector<SwSecV6Binding> b(n);
    SwSecQueryPortDbV6(f, b.data(), n, &got, 0, SWSEC_DISC_ND | SWSEC_DISC_DHCPV6);
    const hxk_int64 now = Uptime();
    for (hxk_uint32 i = 0; i < got; ++i) {
      hxk_uint8* e = out + kV6VmiOff + i * kV6VmiEntryLen;
      const SwSecV6Binding& v = b[i];
      auto index = static_cast<hxk_uint16>(i);
      std::memcpy(e, &index, 2);
      std::memcpy(e + 2, &v.vlanId, 2);
      MacField(e, 4, 100, v.macAddr);
      Ip6Text(v.ipv6Addr, reinterpret_cast<char*>(e + 104), 100);
      Text(e, 204, 100, "%s", MethodText(v.discMethod));
      Text(e, 304, 100, "%u", static_cast<unsigned>(v.expiryTs > now ? v.expiryTs - now : 0));
      hxk_uint16 duidLen = 0;
      if (v.discMethod == SWSEC_DISC_DHCPV6) {
        Text(e, 404, 100, "%x", v.intIaid);
        Ip6Text(v.serverAddr, reinterpret_cast<char*>(e + 504), 100);
        Text(e, 604, 100, "%u", v.valLifetime);
        Text(e, 704, 100, "%u", v.prefLifetime);
        duidLen = v.duidLen;
        char hex[100] = {};
        const hxk_uint8* d = Duid(&v);
        for (hxk_uint32 k = 0; d != nullptr && k < duidLen && k < 49; ++k)
          std::snprintf(hex + 2 * k, 3, "%.2x", d[k]);
        Text(e, 806, 100, "%s", hex);
        SWSEC_LOG(2, "Full: %s", hex);
      } else {
        for (hxk_uint32 off : {404u, 504u, 604u, 704u, 806u}) Text(e, off, 100, "N/A");
      }
      std::memcpy(e + 804, &duidLen, 2);
    }
  }
  Put32(out, kVmiNumOff, got);
  SwSec_UnlockPsPortFilter(f, false, ps);
  return HXK_OK;
}

HXK_ReturnStatus SwSecGetConfigCB(uint64_t, uint64_t, void* req, void* rep) {
  auto* out = static_cast<hxk_uint8*>(rep);
  Put32(out, kConfigStatusOff, 0);
  hxk_uint32 status = 0;
  hxk_Portset* ps = nullptr;
  SwSecFilter* f = Open(req, false, &ps, &status);
  if (f == nullptr) {
    Put32(out, kConfigStatusOff, status);
    return HXK_OK;
  }
  std::string feat;
  const hxk_uint32 d = f->discFeatures, s = f->secCfg.featuresEnabled;
  if (d & SWSEC_DISC_DHCP) feat += "DHCP snooping,";
  if (d & SWSEC_DISC_ARP) feat += "ARP snooping,";
  if (d & SWSEC_DISC_ND) feat += "ND snooping,";
  if (d & SWSEC_DISC_DHCPV6) feat += "DHCPv6 snooping,";
  if (s & SEC_SWITCH_SPOOFGUARD) feat += "Switch Spoof guard,";
  if (s & SEC_PORT_SPOOFGUARD) feat += "Port Spoof guard,";
  if (s & SEC_BPDU_FILTER) {
    char b[64];
    std::snprintf(b, sizeof b, "BPDU Filter (Bitmap=0x%lx),", static_cast<unsigned long>(f->bpduMask));
    feat += b;
  }
  if (s & SEC_DHCP_SERVER_BLOCK) feat += "DHCP server block,";
  if (s & SEC_DHCP_CLIENT_BLOCK) feat += "DHCP client block,";
  if (s & SEC_NON_IP_BLOCK) feat += "Non-IP traffic block,";
  if (s & SEC_DHCPV6_SERVER_BLOCK) feat += "DHCPv6 server block,";
  if (s & SEC_DHCPV6_CLIENT_BLOCK) feat += "DHCPv6 client block,";
  if (s & SEC_RA_GUARD) feat += "RA Guard";
  if (feat.empty()) feat = "None";
  Text(out, 3, 500, "%.499s", feat.c_str());
  std::string rl;
  auto item = [&rl](const char* what, hxk_uint32 v) {
    char b[64];
    std::snprintf(b, sizeof b, "%s rate limit = %d,", what, static_cast<int>(v));
    rl += b;
  };
  if (s & SEC_RX_BCAST_LIMIT) item("RX Bcast", f->secCfg.rxBcastLimit);
  if (s & SEC_RX_MCAST_LIMIT) item("RX Mcast", f->secCfg.rxMcastLimit);
  if (s & SEC_TX_BCAST_LIMIT) item("TX Bcast", f->secCfg.txBcastLimit);
  if (s & SEC_TX_MCAST_LIMIT) item("TX Mcast", f->secCfg.txMcastLimit);
  if (rl.empty()) rl = "None";
  else rl.pop_back();
  Text(out, 503, 500, "%s", rl.c_str());
  Text(out, 1003, 100, "%u", GetDeleteExpiry() ? 1u : 0u);
  const hxk_uint32 values[] = {kPortDbSize,       f->numVmiEntries,     f->maxArpVmi,          f->numArpSnoopingVmi,
                               f->numExpiredArpVmi, kMaxDhcpVmi,        f->numDhcpSnoopingVmi, kMaxDhcpReqs,
                               f->numPendingDhcpReqs, f->numStaticVmi,  f->totalClientIdLen,
                               static_cast<hxk_uint32>(f->arpSnoopedAgeout), 30u, f->maxNdVmi, f->numNdVmi,
                               f->numExpiredNdVmi, f->maxDhcpv6Vmi, f->numDhcpv6Vmi, f->maxDhcpv6Reqs,
                               f->numDhcpv6Reqs, f->totalReqLen, f->totalDuidLen,
                               static_cast<hxk_uint32>(f->ndSnoopedAgeout)};
  for (size_t i = 0; i < sizeof values / sizeof values[0]; ++i) Text(out, 1103 + 100 * i, 100, "%u", values[i]);
  SwSec_UnlockPsPortFilter(f, false, ps);
  return HXK_OK;
}

HXK_ReturnStatus SwSecDelVmiCB(uint64_t, uint64_t, void* req, void* rep) {
  auto* in = static_cast<hxk_uint8*>(req);
  auto* out = static_cast<hxk_uint8*>(rep);
  Put32(out, 0, 0);
  hxk_uint32 status = 0;
  hxk_Portset* ps = nullptr;
  SwSecFilter* f = Open(req, true, &ps, &status);
  if (f == nullptr) {
    Put32(out, 0, status);
    return HXK_OK;
  }
  hxk_uint32 type;
  std::memcpy(&type, in + 112, 4);
  const hxk_uint8* data = in + 116;
  if (type == 1) {
    SwSecClearVmi(f, true, 0, nullptr);
    SwSecClearV6Vmi(f, true, 0, nullptr);
  } else if (type == 3) {
    hxk_uint32 snoop;
    std::memcpy(&snoop, data, 4);
    if (snoop & 1) SwSecDelVmiByDiscMethod(f, SWSEC_DISC_DHCP);
    if (snoop & 2) SwSecDelVmiByDiscMethod(f, SWSEC_DISC_ARP);
    if (snoop & 8) SwSecFlushV6VmiByDiscoveryMethod(f, SWSEC_DISC_DHCPV6);
    if (snoop & 4) SwSecFlushV6VmiByDiscoveryMethod(f, SWSEC_DISC_ND);
  } else if (type == 2 && data[8] == 0) {
    hxk_uint8 key[12];
    std::memcpy(key, data, 8);
    std::memcpy(key + 8, data + 9, 4);
    SwSecClearVmi(f, false, 1, key);
  } else if (type == 2 && data[8] == 1) {
    hxk_uint8 key[24];
    std::memcpy(key, data, 8);
    std::memcpy(key + 8, data + 9, 16);
    SwSecClearV6Vmi(f, false, 1, key);
  }
  SwSec_UnlockPsPortFilter(f, true, ps);
  return HXK_OK;
}

HXK_ReturnStatus SwSecGetStatsBatchCB(uint64_t, uint64_t, void* req, void* rep) {
  auto* in = static_cast<hxk_uint8*>(req);
  auto* out = static_cast<hxk_uint8*>(rep);
  Put32(out, kStatsListLen - 4, 0);
  const hxk_uint8 n = in[kPortIdListLen - 1];
  if (n > 16) {
    Put32(out, kStatsListLen - 4, HXK_BAD_PARAM);
    return HXK_OK;
  }
  for (hxk_uint32 i = 0; i < n; ++i) {
    hxk_uint8* e = out + i * kStatsLen;
    Put32(e, 144, 0);
    hxk_uint32 status = 0;
    hxk_Portset* ps = nullptr;
    SwSecFilter* f = Open(in + i * kPortIdLen, false, &ps, &status);
    if (f == nullptr) {
      Put32(e, 144, status);
      continue;
    }
    for (int k = 0; k < SWSEC_STATS_COUNT; ++k) {
      hxk_uint64 v = f->stats[k].load(std::memory_order_relaxed);
      std::memcpy(e + 8 * k, &v, 8);
    }
    SwSec_UnlockPsPortFilter(f, false, ps);
  }
  return HXK_OK;
}

void StrEntry(hxk_uint8* e, const SwSecWhiteListEntry& w, bool ignore) {
  Text(e, 0, 100, "%d", (w.flags & SWSEC_ENTRY_VLAN) ? w.vlanId : 0);
  if (w.flags & SWSEC_ENTRY_MAC) MacField(e, 100, 100, w.mac);
  else Text(e, 100, 100, "Any");
  if (w.flags & SWSEC_ENTRY_IPV4) Ip4Field(e, 200, 100, w.addr, ignore ? 32 : static_cast<int>(w.prefixLen));
  else if (w.flags & SWSEC_ENTRY_IPV6) Ip6Field(e, 200, 100, w.addr, ignore ? 128 : static_cast<int>(w.prefixLen));
  else Text(e, 200, 100, "Any");
}

HXK_ReturnStatus SwSecGetWhiteListCB(uint64_t, uint64_t, void* req, void* rep) {
  auto* out = static_cast<hxk_uint8*>(rep);
  Put32(out, 307200, 0);
  Put32(out, 614404, 0);
  Put32(out, 614408, 0);
  hxk_uint32 status = 0;
  hxk_Portset* ps = nullptr;
  SwSecFilter* f = Open(req, false, &ps, &status);
  if (f == nullptr) {
    Put32(out, 614408, status);
    return HXK_OK;
  }
  hxk_uint32 s = f->switchWL ? std::min(f->secCfg.numSwitchWL, kMaxWhite) : 0;
  hxk_uint32 p = f->portWL ? std::min(f->secCfg.numPortWL, kMaxWhite) : 0;
  for (hxk_uint32 i = 0; i < s; ++i) StrEntry(out + i * kStrEntryLen, f->switchWL[i], false);
  for (hxk_uint32 i = 0; i < p; ++i) StrEntry(out + 307204 + i * kStrEntryLen, f->portWL[i], false);
  Put32(out, 307200, s);
  Put32(out, 614404, p);
  SwSec_UnlockPsPortFilter(f, false, ps);
  return HXK_OK;
}

HXK_ReturnStatus SwSecGetIgnoreListCB(uint64_t, uint64_t, void* req, void* rep) {
  auto* out = static_cast<hxk_uint8*>(rep);
  Put32(out, 4800, 0);
  Put32(out, 4804, 0);
  hxk_uint32 status = 0;
  hxk_Portset* ps = nullptr;
  SwSecFilter* f = Open(req, false, &ps, &status);
  if (f == nullptr) {
    Put32(out, 4804, status);
    return HXK_OK;
  }
  hxk_uint32 n = f->ignoreList ? std::min(f->portIgnoreListSize, kMaxIgnore) : 0;
  for (hxk_uint32 i = 0; i < n; ++i) StrEntry(out + i * kStrEntryLen, f->ignoreList[i], true);
  Put32(out, 4800, n);
  SwSec_UnlockPsPortFilter(f, false, ps);
  return HXK_OK;
}

HXK_ReturnStatus SwSecGetFilteredBpduMacsCB(uint64_t, uint64_t, void* req, void* rep) {
  auto* out = static_cast<hxk_uint8*>(rep);
  out[960] = 0;
  Put32(out, 961, 0);
  hxk_uint32 status = 0;
  hxk_Portset* ps = nullptr;
  SwSecFilter* f = Open(req, false, &ps, &status);
  if (f == nullptr) {
    Put32(out, 961, status);
    return HXK_OK;
  }
  if (!(f->secCfg.featuresEnabled & SEC_BPDU_FILTER) || f->bpduMask == 0) {
    Put32(out, 961, HXK_IS_DISABLED);
  } else {
    hxk_uint8 n = 0;
    for (int i = 0; i < numSupportedBpdus; ++i)
      if (f->bpduMask & (1ull << i)) MacField(out, 24u * n++, 24, supportedBpduFilterMacs[i]);
    out[960] = n;
  }
  SwSec_UnlockPsPortFilter(f, false, ps);
  return HXK_OK;
}

HXK_ReturnStatus SwSecDelExpiryCB(uint64_t, uint64_t, void* req, void* rep) {
  SetDeleteExpiry(*static_cast<const hxk_uint8*>(req) ? 1 : 0);
  Put32(static_cast<hxk_uint8*>(rep), 0, 0);
  return HXK_OK;
}

hxk_MgmtCallbackInfo Cb(hxk_MgmtCallbackFn fn, hxk_uint32 in, hxk_uint32 out, hxk_uint64 id) {
  hxk_MgmtCallbackInfo c{};
  c.location = HXK_MGMT_LOCATION_KERNEL;
  c.callback = fn;
  c.synchronous = 1;
  c.numParams = 2;
  c.paramTypes[0] = HXK_MGMT_PARAM_IN;
  c.paramTypes[1] = HXK_MGMT_PARAM_OUT;
  c.paramSizes[0] = in;
  c.paramSizes[1] = out;
  c.callbackId = id;
  return c;
}

hxk_MgmtCallbackInfo swSecMgmtCallbacks[9];
hxk_MgmtApiSignature swSecMgmtSig;

}  // namespace

HXK_ReturnStatus SwSecMgmtIntfInit() {
  swSecMgmtCallbacks[0] = Cb(SwSecListVmiCB, kPortIdLen, kVmiListLen, 16);
  swSecMgmtCallbacks[1] = Cb(SwSecGetConfigCB, kPortIdLen, kConfigLen, 17);
  swSecMgmtCallbacks[2] = Cb(SwSecDelVmiCB, kDelVmiLen, 4, 18);
  swSecMgmtCallbacks[3] = Cb(SwSecGetStatsBatchCB, kPortIdListLen, kStatsListLen, 19);
  swSecMgmtCallbacks[4] = Cb(SwSecGetWhiteListCB, kPortIdLen, kWhiteListLen, 20);
  swSecMgmtCallbacks[5] = Cb(SwSecGetIgnoreListCB, kPortIdLen, kIgnoreListLen, 21);
  swSecMgmtCallbacks[6] = Cb(SwSecGetFilteredBpduMacsCB, kPortIdLen, kBpduMacsLen, 22);
  swSecMgmtCallbacks[7] = Cb(SwSecListV6VmiCB, kPortIdLen, kVmiListLen, 23);
  swSecMgmtCallbacks[8] = Cb(SwSecDelExpiryCB, 1, 4, 24);
  swSecMgmtSig = {};
  swSecMgmtSig.version = 0x01000000;
  std::snprintf(swSecMgmtSig.name, sizeof swSecMgmtSig.name, "SwitchSecurity.%u", OZN_BUILD_NUMBER);
  std::snprintf(swSecMgmtSig.vendor, sizeof swSecMgmtSig.vendor, "Talvor Inc.");
  swSecMgmtSig.numCallbacks = 9;
  swSecMgmtSig.callbacks = swSecMgmtCallbacks;
  hxk_MgmtProps p{};
  p.moduleID = moduleID;
  p.heapID = heapID;
  p.sig = &swSecMgmtSig;
  HXK_ReturnStatus st = hxk_MgmtInit(&p, &swSecMgmtIntfHandle);
  if (st != HXK_OK) {
    SWSEC_ERR(st, "Management interface init failed");
    swSecMgmtIntfHandle = nullptr;
  }
  return st;
}

void SwSecMgmtIntfCleanup() {
  if (swSecMgmtIntfHandle) hxk_MgmtDestroy(swSecMgmtIntfHandle);
  swSecMgmtIntfHandle = nullptr;
}

}  // namespace ozn::swsec
