// Queue features, unicast addresses, resource pools, the VXLAN ports, the
// walk over portsets and two packet calls (hxk/port_services.h).
#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "hxk/port_host.h"
#include "hxk/port_services_host.h"
#include "platform/hxk/host.h"
#include "platform/hxknet/pkt_internal.h"

namespace hxk::net {
namespace {

struct PortFacts {
  uint32_t queueFeatures = 0;
  uint64_t advertisements = 0;
};

struct Pool {
  std::string name;
  int refs = 0;
};

// Per host: what the modules asked of its ports, its pools and its VXLAN port.
struct Services {
  explicit Services(hxk::Host&) {}
  std::mutex mu;
  std::map<hxk_PortID, PortFacts> ports;
  std::vector<Pool> pools;  // the tag is the index
  // Read by every header parse: no lock.
  std::atomic<uint16_t> vxlanPrimary{htons(4789)};
};

Services* Svc() {
  hxk::Host* h = hxk::Host::Current();
  return h ? &h->service<Services>() : nullptr;
}

bool PortKnown(hxk_PortID port) {
  hxk_Portset* ps = nullptr;
  return hxk_PortsetFindByPortID(port, &ps) == HXK_OK;
}

}  // namespace

uint16_t AddResPool(const std::string& name) {
  Services* s = Svc();
  if (s == nullptr || name.empty()) return HXK_RESPOOL_TAG_NONE;
  std::lock_guard<std::mutex> g(s->mu);
  for (size_t i = 0; i < s->pools.size(); ++i)
    if (s->pools[i].name == name) return static_cast<uint16_t>(i);
  if (s->pools.size() >= HXK_RESPOOL_TAG_NONE) return HXK_RESPOOL_TAG_NONE;
  s->pools.push_back({name, 0});
  return static_cast<uint16_t>(s->pools.size() - 1);
}

int ResPoolRefs(const std::string& name) {
  Services* s = Svc();
  if (s == nullptr) return -1;
  std::lock_guard<std::mutex> g(s->mu);
  for (const Pool& p : s->pools)
    if (p.name == name) return p.refs;
  return -1;
}

uint64_t UnicastAdvertisements(hxk_PortID port) {
  Services* s = Svc();
  if (s == nullptr) return 0;
  std::lock_guard<std::mutex> g(s->mu);
  auto it = s->ports.find(port);
  return it == s->ports.end() ? 0 : it->second.advertisements;
}

}  // namespace hxk::net

using hxk::net::Services;
using hxk::net::Svc;

extern "C" {

HXK_ReturnStatus hxk_PortGetQueueFeatures(hxk_PortID port, uint32_t* features) {
  if (features == nullptr) return HXK_BAD_PARAM;
  Services* s = Svc();
  if (s == nullptr || !hxk::net::PortKnown(port)) return HXK_NOT_FOUND;
  std::lock_guard<std::mutex> g(s->mu);
  auto it = s->ports.find(port);
  *features = it == s->ports.end() ? 0 : it->second.queueFeatures;
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortRequestQueueFeature(hxk_PortID port, uint32_t features) {
  Services* s = Svc();
  if (s == nullptr || !hxk::net::PortKnown(port)) return HXK_NOT_FOUND;
  std::lock_guard<std::mutex> g(s->mu);
  s->ports[port].queueFeatures = features;
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortClearQueueFeature(hxk_PortID port) {
  Services* s = Svc();
  if (s == nullptr || !hxk::net::PortKnown(port)) return HXK_NOT_FOUND;
  std::lock_guard<std::mutex> g(s->mu);
  s->ports[port].queueFeatures = 0;
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortAdvertiseUnicastAddr(hxk_PortID port) {
  Services* s = Svc();
  if (s == nullptr || !hxk::net::PortKnown(port)) return HXK_NOT_FOUND;
  std::lock_guard<std::mutex> g(s->mu);
  s->ports[port].advertisements++;
  return HXK_OK;
}

uint16_t hxk_PortsetGetResPoolTag(const char* poolName) {
  Services* s = Svc();
  if (s == nullptr || poolName == nullptr) return HXK_RESPOOL_TAG_NONE;
  std::lock_guard<std::mutex> g(s->mu);
  for (size_t i = 0; i < s->pools.size(); ++i) {
    if (s->pools[i].name != poolName) continue;
    s->pools[i].refs++;
    return static_cast<uint16_t>(i);
  }
  return HXK_RESPOOL_TAG_NONE;
}

void hxk_PortsetPutResPoolTag(uint16_t tag) {
  Services* s = Svc();
  if (s == nullptr) return;
  std::lock_guard<std::mutex> g(s->mu);
  if (tag < s->pools.size() && s->pools[tag].refs > 0) s->pools[tag].refs--;
}

HXK_ReturnStatus hxk_VXLANConfiguredPortSetPrimary(uint16_t portNBO) {
  if (portNBO == 0) return HXK_BAD_PARAM;
  Services* s = Svc();
  if (s == nullptr) return HXK_NOT_INITIALIZED;
  s->vxlanPrimary.store(portNBO, std::memory_order_relaxed);
  return HXK_OK;
}

uint16_t hxk_VXLANConfiguredPortGetPrimary(void) {
  Services* s = Svc();
  return s == nullptr ? htons(4789) : s->vxlanPrimary.load(std::memory_order_relaxed);
}

hxk_Bool hxk_VXLANConfiguredPortIsVXLAN(uint16_t portNBO) {
  return portNBO != 0 && portNBO == hxk_VXLANConfiguredPortGetPrimary();
}

HXK_ReturnStatus hxk_PktPadFrame(hxk_Pkt* pkt, uint32_t len) {
  using namespace hxk::net::internal;
  if (!Alive(pkt)) return HXK_BAD_PARAM;
  uint32_t have = FrameLen(pkt);
  if (have >= len) return HXK_OK;
  if (hxk_PktFrameLenSet(pkt, len) == HXK_OK) return HXK_OK;
  // No private room at the end: the zeros come in a segment of their own.
  Buf* b = NewBuf(len - have);
  std::memset(b->data, 0, len - have);
  pkt->segs.push_back({b, 0, len - have});
  return HXK_OK;
}

int hxk_PktGetEncapCsumVfd(const hxk_Pkt* pkt) {
  return hxk::net::internal::Alive(pkt) && pkt->encap_csum_vfd;
}

void hxk_PktSetEncapCsumVfd(hxk_Pkt* pkt) {
  if (hxk::net::internal::Alive(pkt)) pkt->encap_csum_vfd = true;
}

}  // extern "C"
