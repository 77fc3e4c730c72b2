// A LIF's advertisement state from its profile: the profile's values, the
// DNS options built once from its lists, and the prefix it advertises,
// which follows the LIF's first global address. The previous prefix stays
// on a withdrawn list until it has been advertised with zero lifetimes.
#include <cstring>

#include "gnr_ipv6_ra.h"

namespace {

constexpr uint8_t kOptDnsSearch = 31, kOptDnsServer = 25;
constexpr uint32_t kOptUnit = 8, kOptFixed = 8;

//  0      1     2          4          8
//  | type | len | reserved | lifetime | names or addresses ...
struct __attribute__((packed)) DnsOptHdr {
  uint8_t type, len;
  uint16_t reserved;
  OZN_Be32 lifetime;
};
static_assert(sizeof(DnsOptHdr) == kOptFixed);

const GnrRaProfileDomain* DomainOf(const GnrRaProfileHdr* h, uint32_t k) {
  return reinterpret_cast<const GnrRaProfileDomain*>(reinterpret_cast<const uint8_t*>(h + 1) +
                                                     k * sizeof(GnrRaProfileDomain));
}
const GnrRaProfileServer* ServerOf(const GnrRaProfileHdr* h, uint32_t j) {
  return reinterpret_cast<const GnrRaProfileServer*>(reinterpret_cast<const uint8_t*>(h + 1) +
                                                     h->numDomains * sizeof(GnrRaProfileDomain) +
                                                     j * sizeof(GnrRaProfileServer));
}

uint32_t NameLen(const GnrRaProfileDomain* d) { return static_cast<uint32_t>(strnlen(d->name, kRaDomainNameLen)); }

// The name in label form: each dot-separated label after its length, then
// a zero byte; the name's length + 2 bytes.
uint32_t EncodeName(const char* name, uint32_t n, uint8_t* out) {
  uint32_t lenAt = 0;
  out[0] = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (name[i] == '.') {
      lenAt = i + 1;
      out[lenAt] = 0;
      continue;
    }
    out[i + 1] = static_cast<uint8_t>(name[i]);
    out[lenAt]++;
  }
  out[n + 1] = 0;
  return n + 2;
}

uint32_t RoundUp(uint32_t n) { return (n + kOptUnit - 1) / kOptUnit * kOptUnit; }

// Whether entry i's lifetime first appears at i: each lifetime makes one
// option, in the order lifetimes first appear.
template <typename LifetimeOf>
bool FirstOfLifetime(uint32_t i, LifetimeOf lt) {
  for (uint32_t k = 0; k < i; ++k)
    if (lt(k) == lt(i)) return false;
  return true;
}

// The search-list options, then the server options; out null measures.
uint32_t BuildDns(const GnrRaProfileHdr* h, uint8_t* out) {
  uint32_t total = 0;
  auto domainLt = [&](uint32_t k) { return DomainOf(h, k)->lifetime.Get(); };
  auto serverLt = [&](uint32_t k) { return ServerOf(h, k)->lifetime.Get(); };
  for (uint32_t i = 0; i < h->numDomains; ++i) {
    if (!FirstOfLifetime(i, domainLt)) continue;
    uint32_t len = kOptFixed;
    for (uint32_t k = i; k < h->numDomains; ++k)
      if (domainLt(k) == domainLt(i)) {
        const GnrRaProfileDomain* d = DomainOf(h, k);
        len += out != nullptr ? EncodeName(d->name, NameLen(d), out + total + len) : NameLen(d) + 2;
      }
    const uint32_t padded = RoundUp(len);
    if (out != nullptr) {
      std::memset(out + total + len, 0, padded - len);
      auto* o = reinterpret_cast<DnsOptHdr*>(out + total);
      *o = DnsOptHdr{kOptDnsSearch, static_cast<uint8_t>(padded / kOptUnit), 0, {}};
      o->lifetime.Set(domainLt(i));
    }
    total += padded;
  }
  for (uint32_t i = 0; i < h->numServers; ++i) {
    if (!FirstOfLifetime(i, serverLt)) continue;
    uint32_t len = kOptFixed;
    for (uint32_t k = i; k < h->numServers; ++k)
      if (serverLt(k) == serverLt(i)) {
        if (out != nullptr) std::memcpy(out + total + len, ServerOf(h, k)->addr, kIpv6AddrLen);
        len += kIpv6AddrLen;
      }
    if (out != nullptr) {
      auto* o = reinterpret_cast<DnsOptHdr*>(out + total);
      *o = DnsOptHdr{kOptDnsServer, static_cast<uint8_t>(len / kOptUnit), 0, {}};
      o->lifetime.Set(serverLt(i));
    }
    total += len;
  }
  return total;
}

GnrRaPrefix* OfLink(ozn_ListLink* l) {
  return reinterpret_cast<GnrRaPrefix*>(reinterpret_cast<char*>(l) - offsetof(GnrRaPrefix, link));
}

void FreePrefixes(ozn_ListLink* list) {
  while (!ozn_ListEmpty(list)) {
    GnrRaPrefix* p = OfLink(list->next);
    ozn_ListUnlink(&p->link);
    GNR_Free(p);
  }
}

// The profile's values as the state holds them.
void Fill(GnrLifRaConfig* ra, const GnrRaProfileHdr* h) {
  ra->mode = h->mode;
  ra->preferred = h->preferred.Get();
  ra->valid = h->valid.Get();
  ra->third = h->third.Get();
  ra->maxInterval = h->maxInterval.Get();
  ra->routerLifetime = h->routerLifetime.Get();
  ra->reachable = h->reachable.Get();
  ra->retrans = h->retrans.Get();
}

// An exact comparison, DNS options included: a profile that lists fewer
// entries is a change.
bool Same(const GnrLifRaConfig* ra, const GnrRaProfileHdr* h, const uint8_t* dns, uint32_t dnsLen) {
  GnrLifRaConfig want{};
  Fill(&want, h);
  return ra->mode == want.mode && ra->preferred == want.preferred && ra->valid == want.valid &&
         ra->third == want.third && ra->maxInterval == want.maxInterval &&
         ra->routerLifetime == want.routerLifetime && ra->reachable == want.reachable &&
         ra->retrans == want.retrans && ra->dnsLen == dnsLen && (dnsLen == 0 || std::memcmp(ra->dns, dns, dnsLen) == 0);
}

GnrLifRaConfig* NewState(const GnrRaProfileHdr* h, uint8_t* dns, uint32_t dnsLen) {
  auto* ra = static_cast<GnrLifRaConfig*>(GNR_Alloc(sizeof(GnrLifRaConfig)));
  if (ra == nullptr) return nullptr;
  std::memset(static_cast<void*>(ra), 0, sizeof *ra);
  if (GnrCreateSPLock(kRankLifRa, "gnrRa", "lock", &ra->lock) != HXK_OK) {
    GNR_Free(ra);
    return nullptr;
  }
  Fill(ra, h);
  ra->mtu = gnrglobalCfg.secondMode;
  ra->dns = dns;
  ra->dnsLen = dnsLen;
  ozn_ListInit(&ra->current);
  ozn_ListInit(&ra->withdrawn);
  return ra;
}

}  // namespace

bool GnrLifRaPrefixFindChange(GnrLif* lif) {
  GnrLifRaConfig* ra = lif->ra;
  const GnrIpv6AddrInfo* g = GnrIpv6FirstOf(lif, kV6Global);
  if (ra == nullptr || g == nullptr) return false;
  if (!ozn_ListEmpty(&ra->current)) {
    GnrRaPrefix* cur = OfLink(ra->current.next);
    if (cur->len == g->prefixLen && std::memcmp(cur->prefix, g->addr, kIpv6AddrLen) == 0) return false;
    ozn_ListUnlink(&cur->link);
    cur->count = kRaBurst;
    ozn_ListAppend(&ra->withdrawn, &cur->link);
  }
  auto* p = static_cast<GnrRaPrefix*>(GNR_Alloc(sizeof(GnrRaPrefix)));
  if (p == nullptr) return true;
  std::memset(static_cast<void*>(p), 0, sizeof *p);
  std::memcpy(p->prefix, g->addr, kIpv6AddrLen);
  p->len = g->prefixLen;
  ozn_ListAppend(&ra->current, &p->link);
  ra->prefixCount++;
  return true;
}

void GnrLifRaCleanup(GnrLif* lif) {
  GnrLifRaConfig* ra = lif->ra;
  if (ra == nullptr) return;
  GnrRaDestroyPeriodic(lif);
  lif->ra = nullptr;
  FreePrefixes(&ra->current);
  FreePrefixes(&ra->withdrawn);
  GNR_Free(ra->dns);
  GnrDestroySPLock(&ra->lock);
  GNR_Free(ra);
}

void GnrLifRaSetLockedv6(GnrLif* lif, const uint8_t* profile) {
  if (profile == nullptr) {
    GNR_LOG(2, "SYS:NdraProfileConfig  missing for LIF: %s", lif->name);
    GnrLifRaCleanup(lif);
    return;
  }
  const auto* h = reinterpret_cast<const GnrRaProfileHdr*>(profile);
  const uint32_t dnsLen = BuildDns(h, nullptr);
  uint8_t* dns = dnsLen != 0 ? static_cast<uint8_t*>(GNR_Alloc(dnsLen)) : nullptr;
  if (dnsLen != 0 && dns == nullptr) return;
  if (dns != nullptr) BuildDns(h, dns);
  if (lif->ra != nullptr && Same(lif->ra, h, dns, dnsLen)) {
    GNR_Free(dns);
    if (GnrLifRaPrefixFindChange(lif)) GnrRaAdjustPeriodic(lif, kRaInitial);
    return;
  }
  GnrLifRaCleanup(lif);
  GnrLifRaConfig* ra = NewState(h, dns, dnsLen);
  if (ra == nullptr) {
    GNR_Free(dns);
    return;
  }
  lif->ra = ra;
  GnrLifRaPrefixFindChange(lif);
  GnrRaAdjustPeriodic(lif, kRaInitial);
}
