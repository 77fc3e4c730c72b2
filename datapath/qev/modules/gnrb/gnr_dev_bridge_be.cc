// The device's endpoint reports: one bridge LIF's HA status by name, and
// every bridge LIF with its HA state and history, optionally of one cluster.
#include "gnr_bridge_bfd.h"
#include "gnr_dev.h"

namespace {

// Request fields.
constexpr uint32_t kReqLifName = 192, kReqClusterFilter = 0;
constexpr uint32_t kHaHistory = 8;

//  0          64         128  129        133
//  | LIF name | endpoint | HA | HA state | zero to 229 |
struct __attribute__((packed)) EndpointStatusRecord {
  char lifName[GNR_NAME_LEN];
  char endpoint[kBridgeNameLen];
  uint8_t haEnabled;
  uint32_t haState;
  uint8_t zero[96];
};
static_assert(sizeof(EndpointStatusRecord) == 229);

//  0          64         128    130  131        135     139: 8 x {u64 s, u32 state}, newest first
//  | LIF name | endpoint | vlan | HA | HA state | admin | history ... |
struct __attribute__((packed)) EndpointRecord {
  char lifName[GNR_NAME_LEN];
  char endpoint[kBridgeNameLen];
  uint16_t vlan;
  uint8_t haEnabled;
  uint32_t haState;
  uint32_t adminHaState;
  struct __attribute__((packed)) {
    uint64_t sec;
    uint32_t state;
  } history[kHaHistory];
};
static_assert(sizeof(EndpointRecord) == 235);

// What a bridge LIF's HA endpoint says of it; all zero without one.
struct EndpointView {
  char name[kBridgeNameLen];
  char cluster[kClusterIdLen];
  uint16_t vlan;
  uint8_t bfd;
  bool found;
};

// The caller holds gnrConnectionLock, which keeps the clusters.
EndpointView EndpointOf(const GnrLif* lif) {
  EndpointView v{};
  GnrReadLock(bridgeClusterListLock);
  for (ozn_ListLink* l = bridgeClusterList.next; l != &bridgeClusterList && !v.found; l = l->next) {
    BridgeCluster* c = BridgeClusterOf(l);
    GnrReadLock(c->lock);
    for (ozn_ListLink* e = c->endpoints.next; e != &c->endpoints; e = e->next) {
      const BridgeHaEndpoint* ep = BridgeHaEndpointOf(e);
      if (ep->lif != lif) continue;
      std::memcpy(v.name, ep->name, sizeof v.name);
      std::memcpy(v.cluster, c->id, sizeof v.cluster);
      v.vlan = ep->vlan;
      v.bfd = ep->bfd;
      v.found = true;
      break;
    }
    GnrReadUnlock(c->lock);
  }
  GnrReadUnlock(bridgeClusterListLock);
  return v;
}

template <typename R>
HXK_ReturnStatus Put(GnrDevCall* c, const R& r) {
  if (c->out == nullptr || c->produced + sizeof r > c->outLen) return HXK_LIMIT_EXCEEDED;
  std::memcpy(c->out + c->produced, &r, sizeof r);
  c->produced += sizeof r;
  return HXK_OK;
}

EndpointRecord RecordOf(const GnrLif* lif, const BridgeNetwork* net, const EndpointView& ep) {
  const BridgeInstance* inst = net->inst;
  EndpointRecord r{};
  std::memcpy(r.lifName, lif->name, sizeof r.lifName);
  std::memcpy(r.endpoint, ep.name, sizeof r.endpoint);
  r.vlan = ep.found ? ep.vlan : net->vlan;
  r.haEnabled = ep.bfd;
  r.haState = inst->haState;
  r.adminHaState = inst->adminHaState;
  for (uint32_t i = 0; i < kHaHistory; ++i) {
    const auto& h = inst->haHistory[(inst->haHistoryNext + kHaHistory - 1 - i) % kHaHistory];
    r.history[i].sec = h.sec;
    r.history[i].state = h.state;
  }
  return r;
}

struct EndpointWalk {
  GnrDevCall* c;
  const char* filter;  // empty: every cluster
  HXK_ReturnStatus st;
};

// One record per bridge LIF of the instance; false ends the walk.
bool PutInstanceEndpoints(BridgeInstance* inst, void* arg) {
  auto* w = static_cast<EndpointWalk*>(arg);
  GnrReadLock(inst->lock);
  for (ozn_ListLink* l = inst->networks.next; l != &inst->networks && w->st == HXK_OK; l = l->next) {
    const BridgeNetwork* net = BridgeNetworkOf(l);
    if (net->lif == nullptr || !net->lifListed) continue;
    const EndpointView ep = EndpointOf(net->lif);
    if (w->filter[0] != '\0' && (!ep.found || std::strncmp(ep.cluster, w->filter, kClusterIdLen) != 0)) continue;
    w->st = Put(w->c, RecordOf(net->lif, net, ep));
  }
  GnrReadUnlock(inst->lock);
  return w->st == HXK_OK;
}

}  // namespace

HXK_ReturnStatus GNRDevBeStatusGet(GnrDevCall* c) {
  const char* name = GnrDevText(*c, kReqLifName, GNR_NAME_LEN);
  if (name == nullptr) return HXK_BAD_PARAM;
  if (c->out == nullptr || c->outLen < sizeof(EndpointStatusRecord)) return HXK_LIMIT_EXCEEDED;
  BridgeNetwork* net = nullptr;
  GnrReadLock(gnrConnectionLock);
  const GnrLif* lif = BridgeFindLifByName(name, &net);
  HXK_ReturnStatus st = HXK_NOT_FOUND;
  if (lif != nullptr) {
    const EndpointView ep = EndpointOf(lif);
    EndpointStatusRecord r{};
    std::memcpy(r.lifName, lif->name, sizeof r.lifName);
    std::memcpy(r.endpoint, ep.name, sizeof r.endpoint);
    r.haEnabled = ep.bfd;
    r.haState = net->inst->haState;
    st = Put(c, r);
    BridgeUnrefNetwork(net);
  }
  GnrReadUnlock(gnrConnectionLock);
  return st;
}

// A record that does not fit ends the walk; nothing is copied out then.
HXK_ReturnStatus GNRDevBeGetAll(GnrDevCall* c) {
  EndpointWalk w{c, GnrDevText(*c, kReqClusterFilter, kClusterIdLen), HXK_OK};
  if (w.filter == nullptr) return HXK_BAD_PARAM;
  GnrReadLock(gnrConnectionLock);
  BridgeInstanceForEach(PutInstanceEndpoints, &w);
  GnrReadUnlock(gnrConnectionLock);
  if (w.st == HXK_OK) return HXK_OK;
  c->produced = 0;
  return HXK_NOT_FOUND;
}
