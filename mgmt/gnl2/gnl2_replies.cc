#include "gnl2_replies.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include "gnl2_errors.h"

namespace gnl2mgmt {

namespace {

constexpr uint32_t kCountLen = 4;
constexpr uint32_t kSwitchLen = offsetof(Gnl2Switch, hxknics);
constexpr uint32_t kHxknicLen = offsetof(Gnl2Hxknic, mcastGroups);
constexpr uint32_t kNetworkLen = offsetof(Gnl2Network, ports);
constexpr uint32_t kPortLen = sizeof(Gnl2Port);
constexpr uint32_t kGroupLen = sizeof(Gnl2McastGroup);
constexpr uint32_t kRoutingDomainIdLen = 16;
constexpr uint32_t kStatsHeadLen = 8;  // kind, count
constexpr uint16_t kMaxMacEntries = 8192;
static_assert(kSwitchLen == 179 && kHxknicLen == 113 && kNetworkLen == 59 && kPortLen == 55 && kGroupLen == 12);

// count zeroed records; null for none, and when memory ran out.
template <class T>
T* Zeroed(uint64_t count) {
  return count == 0 ? nullptr : static_cast<T*>(std::calloc(count, sizeof(T)));
}
bool Missing(const void* array, uint64_t count) { return count != 0 && array == nullptr; }

int ReadNetwork(Reader* r, Gnl2Network* n) {
  if (!r->Has(kNetworkLen)) return Fail(EBADMSG);
  r->Take(n, kNetworkLen);
  n->reserved = 0;
  n->reserved2 = 0;
  n->ports = nullptr;
  n->reserved3 = 0;
  return n->macCount > kMaxMacEntries ? Fail(EBADMSG) : 0;
}

}  // namespace

int ReadTable(const TableKind& kind, Reader r, GnrhxkList* holder) {
  if (!r.Has(kCountLen)) return Fail(EBADMSG);
  uint32_t count;
  r.Take(&count, kCountLen);
  if (count > kind.maxEntries || !r.Has(uint64_t(count) * kind.entrySize)) return Fail(EBADMSG);
  holder->count = int32_t(count);
  if (count == 0) return 0;
  holder->entries = std::calloc(count, kind.entrySize);
  if (holder->entries == nullptr) return Fail(ENOMEM);
  r.Take(holder->entries, count * kind.entrySize);
  return 0;
}

int ReadSwitch(Reader* r, Gnl2Switch* sw) {
  if (!r->Has(kSwitchLen)) return Fail(EBADMSG);
  r->Take(sw, kSwitchLen);
  sw->hxknics = nullptr;
  sw->networks = nullptr;
  sw->routingDomainIds = nullptr;
  const uint64_t need = uint64_t(kHxknicLen) * sw->hxknicCount + uint64_t(kNetworkLen) * sw->networkCount +
                        uint64_t(kRoutingDomainIdLen) * sw->routingDomainCount;
  if (!r->Has(need)) return Fail(EBADMSG);
  sw->hxknics = Zeroed<Gnl2Hxknic>(sw->hxknicCount);
  if (Missing(sw->hxknics, sw->hxknicCount)) return Fail(ENOMEM);
  for (uint32_t i = 0; i < sw->hxknicCount; ++i) r->Take(&sw->hxknics[i], kHxknicLen);
  sw->networks = Zeroed<Gnl2Network>(sw->networkCount);
  if (Missing(sw->networks, sw->networkCount)) return Fail(ENOMEM);
  for (uint32_t i = 0; i < sw->networkCount; ++i)
    if (ReadNetwork(r, &sw->networks[i]) != 0) return -1;
  if (sw->routingDomainCount != 0) {
    sw->routingDomainIds = static_cast<uint8_t(*)[16]>(std::calloc(sw->routingDomainCount, kRoutingDomainIdLen));
    if (sw->routingDomainIds == nullptr) return Fail(ENOMEM);
    for (uint32_t i = 0; i < sw->routingDomainCount; ++i) r->Take(sw->routingDomainIds[i], kRoutingDomainIdLen);
  }
  return 0;
}

int ReadSwitches(Reader r, GnrhxkList* list, uint32_t room) {
  auto* switches = static_cast<Gnl2Switch*>(list->entries);
  while (r.left > 0 && uint32_t(list->count) < room) {
    if (ReadSwitch(&r, &switches[list->count]) != 0) {
      const int error = errno;
      ReleaseSwitchParts(&switches[list->count]);
      return Fail(error);
    }
    ++list->count;
  }
  return 0;
}

int ReadNetworkWithPorts(Reader r, Gnl2Network* n) {
  if (ReadNetwork(&r, n) != 0) return -1;
  if (!r.Has(uint64_t(kPortLen) * n->portCount)) return Fail(EBADMSG);
  n->ports = Zeroed<Gnl2Port>(n->portCount);
  if (Missing(n->ports, n->portCount)) return Fail(ENOMEM);
  for (uint32_t i = 0; i < n->portCount; ++i) r.Take(&n->ports[i], kPortLen);
  return 0;
}

int ReadHxknicWithGroups(Reader r, Gnl2Hxknic* h) {
  if (!r.Has(kHxknicLen)) return Fail(EBADMSG);
  r.Take(h, kHxknicLen);
  h->mcastGroups = nullptr;
  if (!r.Has(uint64_t(kGroupLen) * h->mcastGroupCount)) return Fail(EBADMSG);
  h->mcastGroups = Zeroed<Gnl2McastGroup>(h->mcastGroupCount);
  if (Missing(h->mcastGroups, h->mcastGroupCount)) return Fail(ENOMEM);
  for (uint32_t i = 0; i < h->mcastGroupCount; ++i) r.Take(&h->mcastGroups[i], kGroupLen);
  return 0;
}

int ReadStats(Reader r, Gnl2Stats* s) {
  if (!r.Has(kStatsHeadLen)) return Fail(EBADMSG);
  r.Take(&s->kind, 4);
  r.Take(&s->count, 4);
  if (!r.Has(8ull * s->count)) return Fail(EBADMSG);
  if (s->count == 0) return 0;
  s->counters = Zeroed<uint64_t>(s->count);
  if (s->counters == nullptr) return Fail(ENOMEM);
  r.Take(s->counters, s->count * 8);
  return 0;
}

void ReleaseNetworkParts(Gnl2Network* n) {
  std::free(n->ports);
  n->ports = nullptr;
}

void ReleaseSwitchParts(Gnl2Switch* sw) {
  if (sw->hxknics)
    for (uint32_t i = 0; i < sw->hxknicCount; ++i) std::free(sw->hxknics[i].mcastGroups);
  std::free(sw->hxknics);
  sw->hxknics = nullptr;
  sw->hxknicCount = 0;
  if (sw->networks)
    for (uint32_t i = 0; i < sw->networkCount; ++i) ReleaseNetworkParts(&sw->networks[i]);
  std::free(sw->networks);
  sw->networks = nullptr;
  sw->networkCount = 0;
  std::free(sw->routingDomainIds);
  sw->routingDomainIds = nullptr;
  sw->routingDomainCount = 0;
}

}  // namespace gnl2mgmt
