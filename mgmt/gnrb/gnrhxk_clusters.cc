// Bridge clusters with their nodes, endpoints and BFD sessions, the BFD port
// connection and the local transport node. A null cluster name leaves the
// name field zero: the module answers for every cluster.
#include <cstdio>
#include <cstdlib>

#include "gnrhxk_call.h"

using namespace gnrhxk;

namespace {

constexpr uint32_t kMaxClusters = 10, kMaxNodes = 100, kMaxEndpoints = 3500, kMaxSessions = 350000;
constexpr uint32_t kNode = 64, kNodeMac = 128, kClusterValue = 64, kProfileFirst = 68, kProfileSecond = 72;
constexpr uint32_t kTnNode = 64, kTnSwitch = 128, kTnPort = 192, kPortLen = 16, kTnAddr = 208, kTnLabels = 212;
constexpr uint32_t kTnLabelCount = 16, kTnVerbose = 276;
constexpr uint32_t kBfdSwitch = 64, kBfdPort = 128, kBfdMac = 144, kBfdMacTextLen = 18;
constexpr uint32_t kMacLen = 6;

void ConvertCluster(const uint8_t* from, uint8_t* to) {
  CopyAt(from, to, 0, kNameLen);
  CopyAt(from, to, offsetof(GnrhxkBridgeCluster, bfdState),
         sizeof(GnrhxkBridgeCluster) - offsetof(GnrhxkBridgeCluster, bfdState));
}

void ConvertEndpoint(const uint8_t* from, uint8_t* to) {
  CopyAt(from, to, offsetof(GnrhxkBridgeEndpoint, name),
         sizeof(GnrhxkBridgeEndpoint) - offsetof(GnrhxkBridgeEndpoint, name));
}

GnrRequest OfCluster(const char* cluster) {
  GnrRequest r;
  r.Text(kName, kNameLen, cluster);
  return r;
}

int ClusterList(int number, const char* cluster, const ListShape& shape, Convert convert, GnrhxkList* holder) {
  if (Missing({holder})) return -1;
  GnrRequest r = OfCluster(cluster);
  return FillList(On(number, r), shape, convert, holder);
}

int Allocated(GnrhxkList** result, const char* cluster, int (*build)(const char*, GnrhxkList*)) {
  if (Missing({result})) return -1;
  *result = static_cast<GnrhxkList*>(std::calloc(1, sizeof(GnrhxkList)));
  if (*result == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  if (build(cluster, *result) == 0) return 0;
  const int error = errno;
  std::free(*result);
  *result = nullptr;
  errno = error;
  return -1;
}

}  // namespace

extern "C" {

int GNRHXK_BridgeClusterSet(const char* cluster, uint8_t add) {
  if (Missing({cluster})) return -1;
  GnrRequest r = OfCluster(cluster);
  return Queued(add ? 89 : 90, r);
}

int GNRHXKGetBridgeClusters(const char* cluster, GnrhxkList* holder) {
  return ClusterList(88, cluster, ShapeOf<GnrhxkBridgeCluster>(kMaxClusters), ConvertCluster, holder);
}
int GNRHXKGetBridgeClusterNodes(const char* cluster, GnrhxkList* holder) {
  return ClusterList(91, cluster, ShapeOf<GnrhxkClusterNode>(kMaxNodes), CopyRecord<sizeof(GnrhxkClusterNode)>,
                     holder);
}
int GNRHXKGetBridgeEndpoints(const char* cluster, GnrhxkList* holder) {
  return ClusterList(94, cluster, ShapeOf<GnrhxkBridgeEndpoint>(kMaxEndpoints), ConvertEndpoint, holder);
}
int GNRHXKGetBridgeBFDSessions(const char* cluster, GnrhxkList* holder) {
  return ClusterList(95, cluster, ShapeOf<GnrhxkBfdSession>(kMaxSessions), CopyRecord<sizeof(GnrhxkBfdSession)>,
                     holder);
}

int GNRHXK_GetBridgeClusters(const char* cluster, GnrhxkList** result) {
  return Allocated(result, cluster, GNRHXKGetBridgeClusters);
}
int GNRHXK_GetBridgeClusterNodes(const char* cluster, GnrhxkList** result) {
  return Allocated(result, cluster, GNRHXKGetBridgeClusterNodes);
}
int GNRHXK_GetBridgeEndpoints(const char* cluster, GnrhxkList** result) {
  return Allocated(result, cluster, GNRHXKGetBridgeEndpoints);
}
int GNRHXK_GetBridgeBFDSessions(const char* cluster, GnrhxkList** result) {
  return Allocated(result, cluster, GNRHXKGetBridgeBFDSessions);
}

// The MAC is read only when adding.
int GNRHXK_BridgeClusterNodeSet(const char* cluster, const char* node, const uint8_t* haMac, uint8_t add) {
  if (Missing({cluster, node})) return -1;
  GnrRequest r = OfCluster(cluster);
  r.Text(kNode, kNameLen, node);
  if (add) r.Bytes(kNodeMac, haMac, kMacLen);
  return Queued(add ? 92 : 93, r);
}

int GNRHXK_FlushBridgeCluster(const char* cluster, uint8_t start) {
  GnrRequest r = OfCluster(cluster);
  return Queued(start ? 102 : 103, r);
}

int GNRHXK_SetBridgeClusterDebug(const char* cluster, uint8_t enable) {
  GnrRequest r = OfCluster(cluster);
  r.U8(kClusterValue, enable);
  return Apply(106, r);
}

int GNRHXK_BridgeClusterBfdHAProfileSet(const char* cluster, uint8_t byteValue, uint32_t first, uint32_t second) {
  if (Missing({cluster})) return -1;
  GnrRequest r = OfCluster(cluster);
  r.U8(kClusterValue, byteValue).U32(kProfileFirst, first).U32(kProfileSecond, second);
  return Queued(105, r);
}

int GNRHXK_BridgeLocalTransportNodeSet(const char* transportNode, const char* switchName, const char* portId,
                                       uint32_t cpIp, const uint32_t* vtepLabels, uint8_t set) {
  GnrRequest r;
  r.Text(kTnNode, kNameLen, transportNode).Text(kTnSwitch, kNameLen, switchName).Text(kTnPort, kPortLen, portId);
  r.U32(kTnAddr, cpIp).Bytes(kTnLabels, vtepLabels, kTnLabelCount * sizeof(uint32_t));
  return Queued(set ? 99 : 100, r);
}

int GNRHXK_BridgeGetLocalTransportNode(char* buffer, uint32_t verbose) {
  if (Missing({buffer})) return -1;
  GnrRequest r;
  r.U32(kTnVerbose, verbose);
  return IntoBuffer(On(101, r), buffer, GNRHXK_TRANSPORT_NODE_TEXT_LEN);
}

int GNRHXK_PlumbBFDPortConnection(const char* switchName, const char* portId, const uint8_t* mac) {
  if (Missing({switchName, portId})) return -1;
  GnrRequest r;
  r.Text(kBfdSwitch, kNameLen, switchName).Text(kBfdPort, kPortLen, portId);
  // The device reads the HA MAC as text, as it does a forwarding entry's.
  if (mac != nullptr) {
    char text[kBfdMacTextLen];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    r.Text(kBfdMac, kBfdMacTextLen, text);
  }
  return Queued(96, r);
}

int GNRHXK_UnPlumbBFDPortConnection(const char* switchName) {
  if (Missing({switchName})) return -1;
  GnrRequest r;
  r.Text(kBfdSwitch, kNameLen, switchName);
  return Queued(97, r);
}

int GNRHXK_GetBFDPortConnections(void* buffer) {
  if (Missing({buffer})) return -1;
  GnrRequest r;
  return IntoBuffer(On(98, r), buffer, GNRHXK_BFD_CONNECTIONS_LEN);
}

void GNRHXK_ReleaseBridgeClusters(GnrhxkList* list) { GnrhxkFreeList(list); }
void GNRHXK_ReleaseBridgeClusterNodes(GnrhxkList* list) { GnrhxkFreeList(list); }
void GNRHXK_ReleaseBridgeEndpoints(GnrhxkList* list) { GnrhxkFreeList(list); }
void GNRHXK_ReleaseBridgeBFDSessions(GnrhxkList* list) { GnrhxkFreeList(list); }

}  // extern "C"
