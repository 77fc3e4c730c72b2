// The device's BFD commands: a cluster's sessions, the BFD port's plumb
// and unplumb, and its report.
#include <cstdio>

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

// The BFD port report: a byte for the local node's port on its switch, a
// byte for any connection line, then the lines and the sync channel's
// report as text.
constexpr uint32_t kPortReportLen = 4098, kReportPortFound = 0, kReportHasLines = 1, kReportText = 2;

struct Lines {
  char* buf;
  uint32_t len, size;
  bool full;
};

void PutLine(const BridgeBFDConnectionInfo* conn, void* arg) {
  auto* w = static_cast<Lines*>(arg);
  if (w->full) return;
  const uint8_t* m = conn->haMac;
  char name[kPortNameLen + 1] = {};
  std::memcpy(name, conn->desc.portName, kPortNameLen);
  const int n = std::snprintf(w->buf + w->len, w->size - w->len,
                              "%-17s %-17s %-17ld %02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx\n", conn->switchName, name,
                              static_cast<long>(bridgeBFDSessionCount.load()), m[0], m[1], m[2], m[3], m[4], m[5]);
  if (n < 0 || static_cast<uint32_t>(n) >= w->size - w->len) {
    w->full = true;
    return;
  }
  w->len += static_cast<uint32_t>(n);
}

// 1 when the local node's BFD port is on its host switch.
uint8_t LocalPortFound() {
  const BridgeLocalClusterNodeInfo* info = bridgeLocalClusterNodeInfo;
  if (info == nullptr) return 0;
  char sw[kClusterIdLen + 1] = {}, port[kBfdPortIdTextLen + 1] = {};
  std::memcpy(sw, info->hostSwitch, kClusterIdLen);
  std::memcpy(port, info->bfdPortText, kBfdPortIdTextLen);
  hxk_PortID id = 0;
  return hxk_PortFindByGNSPortID(sw, port, &id) == HXK_OK ? 1 : 0;
}

}  // namespace

HXK_ReturnStatus GNRDevBridgeGetBFDPortConnections(GnrDevCall* c) {
  if (c->out == nullptr || c->outLen < kPortReportLen) return HXK_BUF_TOO_SMALL;
  std::memset(c->out, 0, kPortReportLen);
  char* text = reinterpret_cast<char*>(c->out + kReportText);
  Lines w{text, 0, kPortReportLen - kReportText, false};
  BridgeBFDConnectionForEach(PutLine, &w);
  if (w.full) return HXK_BUF_TOO_SMALL;
  c->out[kReportHasLines] = w.len > 0 ? 1 : 0;
  c->out[kReportPortFound] = LocalPortFound();
  BridgeSyncDumpContext(text + w.len, w.size - w.len);
  c->produced = kPortReportLen;
  return HXK_OK;
}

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
