// The device's BFD commands: a cluster's sessions, and the BFD port's plumb
// and unplumb.
#include "gnr_bridge_bfd.h"
#include "gnr_dev.h"

namespace {

constexpr uint32_t kReqCluster = 0, kReqSwitch = 64, kReqSwitchLen = 64, kReqPort = 128, kReqPortLen = 16,
                   kReqMac = 144, kReqMacLen = 18;

//  0      2          8         14      18     19        23       31
//  | VLAN | local MAC | peer MAC | state | found | probe ms | rx | tx |
struct __attribute__((packed)) SessionRecord {
  uint16_t vlan;
  uint8_t localMac[6];
  uint8_t peerMac[6];
  uint32_t state;
  uint8_t found;
  uint32_t probeIntervalMs;
  uint64_t rx, tx;
};
static_assert(sizeof(SessionRecord) == 39);

struct Walk {
  GnrDevCall* call;
  HXK_ReturnStatus st;
};

bool PutSession(BridgeBFDSession* s, void* arg) {
  auto* w = static_cast<Walk*>(arg);
  GnrDevCall* c = w->call;
  SessionRecord r{};
  r.vlan = BridgeBFDSessionVlan(s);
  std::memcpy(r.localMac, BridgeBFDSessionLocalMac(s), 6);
  std::memcpy(r.peerMac, BridgeBFDSessionPeerMac(s), 6);
  r.state = s->state.load();
  r.found = BridgeGetBFDSession(r.vlan, r.localMac, r.peerMac) != nullptr;
  r.probeIntervalMs = s->probeIntervalMs;
  r.rx = s->rx.load();
  r.tx = s->tx.load();
  if (c->out == nullptr || c->produced + sizeof r > c->outLen) {
    w->st = HXK_LIMIT_EXCEEDED;
    return false;
  }
  std::memcpy(c->out + c->produced, &r, sizeof r);
  c->produced += sizeof r;
  return true;
}

}  // namespace

HXK_ReturnStatus GNRDevBridgeGetBFDSessions(GnrDevCall* c) {
  const char* id = GnrDevText(*c, kReqCluster, kClusterIdLen);
  if (id == nullptr) return HXK_BAD_PARAM;
  Walk w{c, HXK_OK};
  // Sessions go only under gnrConnectionLock.
  GnrReadLock(gnrConnectionLock);
  GnrReadLock(bridgeClusterListLock);
  if (BridgeCluster* cl = BridgeGetCluster(id); cl != nullptr) BridgeBFDSessionForEach(cl, PutSession, &w);
  GnrReadUnlock(bridgeClusterListLock);
  GnrReadUnlock(gnrConnectionLock);
  return w.st;
}

HXK_ReturnStatus GNRDevBridgePlumbBFDPort(GnrDevCall* c) {
  const char* sw = GnrDevText(*c, kReqSwitch, kReqSwitchLen);
  const char* port = GnrDevText(*c, kReqPort, kReqPortLen);
  const char* mac = GnrDevText(*c, kReqMac, kReqMacLen);
  if (sw == nullptr || port == nullptr || mac == nullptr) return HXK_BAD_PARAM;
  return BridgePlumbBFDPortConnection(sw, port, mac);
}

HXK_ReturnStatus GNRDevBridgeUnplumbBFDPort(GnrDevCall* c) {
  const char* sw = GnrDevText(*c, kReqSwitch, kReqSwitchLen);
  if (sw == nullptr) return HXK_BAD_PARAM;
  return BridgeBFDConnectionInfoDelete(sw);
}
