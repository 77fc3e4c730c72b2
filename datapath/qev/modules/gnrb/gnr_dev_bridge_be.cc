// The device's endpoint reports: one endpoint's HA status by its bridge
// LIF's name, and every endpoint's bridge LIF with its HA state and history,
// optionally of one cluster; both from the bridge LIF table.
#include <algorithm>
#include <functional>
#include <vector>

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

// The HA endpoints of the bridge LIFs, read before the LIF table is
// walked: its lock ranks after the cluster locks. The caller holds
// gnrConnectionLock, which keeps the clusters and the LIFs in the table.
class EndpointViews {
 public:
  EndpointViews() {
    GnrReadLock(bridgeClusterListLock);
    for (ozn_ListLink* l = bridgeClusterList.next; l != &bridgeClusterList; l = l->next) {
      BridgeCluster* c = BridgeClusterOf(l);
      GnrReadLock(c->lock);
      for (ozn_ListLink* e = c->endpoints.next; e != &c->endpoints; e = e->next) {
        const BridgeHaEndpoint* ep = BridgeHaEndpointOf(e);
        if (ep->lif == nullptr) continue;
        Entry v{ep->lif, {}};
        std::memcpy(v.view.name, ep->name, sizeof v.view.name);
        std::memcpy(v.view.cluster, c->id, sizeof v.view.cluster);
        v.view.vlan = ep->vlan;
        v.view.bfd = ep->bfd;
        v.view.found = true;
        entries_.push_back(v);
      }
      GnrReadUnlock(c->lock);
    }
    GnrReadUnlock(bridgeClusterListLock);
    // Stable: a LIF in two clusters reads as in the first listed.
    std::stable_sort(entries_.begin(), entries_.end(), Less);
  }
  EndpointView Of(const GnrLif* lif) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), Entry{lif, {}}, Less);
    return it != entries_.end() && it->lif == lif ? it->view : EndpointView{};
  }

 private:
  struct Entry {
    const GnrLif* lif;
    EndpointView view;
  };
  static bool Less(const Entry& a, const Entry& b) { return std::less<const GnrLif*>()(a.lif, b.lif); }
  std::vector<Entry> entries_;
};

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
  const EndpointViews& views;
  const char* filter;  // empty: every cluster
};

// The status of one bridge LIF (command 50).
HXK_ReturnStatus PutEndpointStatus(GnrLif* lif, void* arg) {
  const auto* w = static_cast<const EndpointWalk*>(arg);
  const EndpointView ep = w->views.Of(lif);
  EndpointStatusRecord r{};
  std::memcpy(r.lifName, lif->name, sizeof r.lifName);
  std::memcpy(r.endpoint, ep.name, sizeof r.endpoint);
  r.haEnabled = ep.bfd;
  r.haState = lif->bridgeNet->inst->haState;
  return Put(w->c, r);
}

// One record of the endpoint lists (commands 51 and 94); a LIF of another
// cluster than the filter's is passed over.
HXK_ReturnStatus PutEndpoint(GnrLif* lif, void* arg) {
  const auto* w = static_cast<const EndpointWalk*>(arg);
  const EndpointView ep = w->views.Of(lif);
  if (w->filter[0] != '\0' && (!ep.found || std::strncmp(ep.cluster, w->filter, kClusterIdLen) != 0)) return HXK_OK;
  return Put(w->c, RecordOf(lif, lif->bridgeNet, ep));
}

}  // namespace

HXK_ReturnStatus GNRDevBeStatusGet(GnrDevCall* c) {
  const char* name = GnrDevText(*c, kReqLifName, GNR_NAME_LEN);
  if (name == nullptr) return HXK_BAD_PARAM;
  if (c->out == nullptr || c->outLen < sizeof(EndpointStatusRecord)) return HXK_LIMIT_EXCEEDED;
  GnrReadLock(gnrConnectionLock);
  const EndpointViews views;
  EndpointWalk w{c, views, ""};
  const HXK_ReturnStatus st = BridgeGetInfoByLifName(name, PutEndpointStatus, &w);
  GnrReadUnlock(gnrConnectionLock);
  return st;
}

// A record that does not fit ends the walk; nothing is copied out then.
HXK_ReturnStatus GNRDevBeGetAll(GnrDevCall* c) {
  const char* filter = GnrDevText(*c, kReqClusterFilter, kClusterIdLen);
  if (filter == nullptr) return HXK_BAD_PARAM;
  GnrReadLock(gnrConnectionLock);
  const EndpointViews views;
  EndpointWalk w{c, views, filter};
  const HXK_ReturnStatus st = BridgeLifTblTraverse({PutEndpoint, &w});
  GnrReadUnlock(gnrConnectionLock);
  if (st == HXK_OK) return HXK_OK;
  c->produced = 0;
  return HXK_NOT_FOUND;
}
