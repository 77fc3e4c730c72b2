// What this transport node is to its clusters (its UUID, host switch, BFD
// port, control-plane address and VTEP labels), the report of it, and the
// table of the peer's VTEP labels whose packets the uplink drops.
#include <cstdarg>
#include <cstdio>

#include "gnr_bridge_bfd.h"

BridgeLocalClusterNodeInfo* bridgeLocalClusterNodeInfo = nullptr;

namespace {

constexpr uint32_t kLabelBuckets = 128, kLabelMask = kLabelBuckets - 1;

GnrLock vtepLabelHashTableLock = kNoLock;
BridgeVtepLabel** vtepLabelHash = nullptr;

const char* St(HXK_ReturnStatus st) { return hxk_StatusToString(st); }

uint32_t BucketOf(uint32_t label) {
  uint8_t b[4];
  std::memcpy(b, &label, 4);
  return (b[0] ^ b[1] ^ b[2] ^ b[3]) & kLabelMask;
}

// The caller holds the label lock for writing.
void ClearLabelsLocked() {
  for (uint32_t i = 0; i < kLabelBuckets; ++i) {
    for (BridgeVtepLabel* e = vtepLabelHash[i]; e != nullptr;) {
      BridgeVtepLabel* next = e->next;
      e->next = nullptr;
      e->label = 0;
      e = next;
    }
    vtepLabelHash[i] = nullptr;
  }
}

void InsertLocked(BridgeVtepLabel* e) {
  BridgeVtepLabel*& head = vtepLabelHash[BucketOf(e->label)];
  e->next = head;
  head = e;
}

void Copy(char* out, const char* in, uint32_t width) {
  std::memset(out, 0, width);
  std::memcpy(out, in, strnlen(in, width - 1));
}

// Walks every cluster: one without this node says nothing of the others.
bool MarkLocal(BridgeCluster* c, void*) {
  GnrWriteLock(c->lock);
  for (ozn_ListLink* l = c->nodes.next; l != &c->nodes; l = l->next)
    if (BridgeMarkLocalNode(c, BridgeClusterNodeOf(l))) BridgeHaNodeAdded(c, BridgeClusterNodeOf(l));
  GnrWriteUnlock(c->lock);
  return true;
}

// Appends to the report without going past its end.
struct Text {
  char* buf;
  uint32_t size, len = 0;
  __attribute__((format(printf, 2, 3))) void Add(const char* fmt, ...) {
    if (len + 1 >= size) return;
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf + len, size - len, fmt, ap);
    va_end(ap);
    if (n > 0) len = std::min(len + static_cast<uint32_t>(n), size - 1);
  }
  void Addr(const char* what, uint32_t netAddr) {
    if (netAddr == 0) {
      Add("%s : \n", what);
      return;
    }
    const uint8_t* a = reinterpret_cast<const uint8_t*>(&netAddr);
    Add("%s : %u.%u.%u.%u\n", what, a[0], a[1], a[2], a[3]);
  }
  template <class Label>
  void Labels(const char* what, Label label) {
    Add("%s : ", what);
    for (uint32_t i = 0; i < kVtepLabels; ++i)
      if (label(i) != 0) Add(i == 0 ? "%d" : ",%d", static_cast<int>(label(i)));
    Add("\n");
  }
};

uint32_t SessionHashEntries() { return numBFDSessionHashEntries; }

}  // namespace

bool BridgeMarkLocalNode(BridgeCluster* c, BridgeClusterNode* n) {
  const BridgeLocalClusterNodeInfo* info = bridgeLocalClusterNodeInfo;
  if (info == nullptr || n->local || info->transportNode[0] == '\0') return false;
  if (std::strncmp(n->id, info->transportNode, kClusterIdLen) != 0) return false;
  n->local = 1;
  c->localNode = n;
  return true;
}

HXK_ReturnStatus BridgeSetLocalClusterNode(const char* transportNode, const char* hostSwitch, const char* bfdPortText,
                                           uint32_t cpAddr, const uint32_t labels[kVtepLabels], bool set) {
  BridgeLocalClusterNodeInfo* info = bridgeLocalClusterNodeInfo;
  if (info == nullptr) return HXK_NOT_INITIALIZED;
  if (!set) {
    // The report reads the peer's labels under the same lock.
    GnrWriteLock(vtepLabelHashTableLock);
    ClearLabelsLocked();
    std::memset(info, 0, sizeof *info);
    GnrWriteUnlock(vtepLabelHashTableLock);
    return HXK_OK;
  }
  Copy(info->transportNode, transportNode, kClusterIdLen);
  Copy(info->hostSwitch, hostSwitch, kClusterIdLen);
  Copy(info->bfdPortText, bfdPortText, kBfdPortIdTextLen);
  info->cpAddr = cpAddr;
  std::memcpy(info->labels, labels, sizeof info->labels);
  // The BFD module's lock orders this walk against node creation: a node
  // made meanwhile is marked by one of the two, and its sessions made once.
  BFD_GlobalWriteLock();
  GnrWriteLock(gnrConnectionLock);
  GnrWriteLock(gnrVniLifHashLock);
  BridgeClusterForEach(MarkLocal, nullptr);
  GnrWriteUnlock(gnrVniLifHashLock);
  GnrWriteUnlock(gnrConnectionLock);
  BFD_GlobalWriteUnlock();
  return HXK_OK;
}

void BridgeGetLocalClusterNodeInfo(char* buf, uint32_t size, uint32_t* length, bool verbose) {
  *length = 0;
  if (buf == nullptr || size == 0) return;
  std::memset(buf, 0, size);
  const BridgeLocalClusterNodeInfo* info = bridgeLocalClusterNodeInfo;
  if (info == nullptr) return;
  Text t{buf, size};
  t.Add("My transport node UUID : %.64s\n", info->transportNode);
  t.Add("Host switch ID : %.64s\n", info->hostSwitch);
  t.Add("BFD port ID : %.16s\n", info->bfdPortText);
  t.Addr("Control plane IP address", info->cpAddr);
  t.Labels("VTEP lables", [info](uint32_t i) { return info->labels[i]; });
  t.Addr("Remote control plane IP address", info->remoteCpAddr);
  GnrReadLock(vtepLabelHashTableLock);
  t.Labels("Remote VTEP lables", [info](uint32_t i) { return info->remote[i].label; });
  GnrReadUnlock(vtepLabelHashTableLock);
  t.Add("Number of BFD session hash entries : %d\n\n", static_cast<int>(SessionHashEntries()));
  if (verbose) {
    t.Add("Received HA message error : %d\n", static_cast<int>(info->haMsgErrors));
    t.Add("Received HA message version mismatch error : %d\n", static_cast<int>(info->haVersionErrors));
    t.Add("Received foreign cluster error : %d\n", static_cast<int>(info->foreignClusterErrors));
    t.Add("Received foreign cluster : %.64s\n", info->lastForeignCluster);
    t.Add("Received foreign transport node error : %d\n", static_cast<int>(info->foreignNodeErrors));
    t.Add("Received foreign transport node : %.64s\n", info->lastForeignNode);
    t.Add("Dropped incoming packet with VTEP label from remote transport node : %d\n\n",
          static_cast<int>(info->labelDrops));
  }
  *length = t.len;
}

void BridgeCheckVTEPLabelHashTable(const uint32_t labels[kVtepLabels]) {
  BridgeLocalClusterNodeInfo* info = bridgeLocalClusterNodeInfo;
  if (info == nullptr) return;
  GnrWriteLock(vtepLabelHashTableLock);
  bool same = true;
  for (uint32_t i = 0; i < kVtepLabels && same; ++i) same = info->remote[i].label == labels[i];
  if (!same) {
    ClearLabelsLocked();
    for (uint32_t i = 0; i < kVtepLabels; ++i) {
      if (labels[i] == 0) continue;
      info->remote[i].label = labels[i];
      InsertLocked(&info->remote[i]);
    }
  }
  GnrWriteUnlock(vtepLabelHashTableLock);
}

int BridgeDropPeerVTEPLabel(uint32_t label) {
  if (label == 0 || vtepLabelHash == nullptr) return 0;
  GnrReadLock(vtepLabelHashTableLock);
  const BridgeVtepLabel* e = vtepLabelHash[BucketOf(label)];
  while (e != nullptr && std::memcmp(&e->label, &label, 4) != 0) e = e->next;
  GnrReadUnlock(vtepLabelHashTableLock);
  return e != nullptr ? 1 : 0;
}

HXK_ReturnStatus BridgeLocalInfoInit() {
  bridgeLocalClusterNodeInfo =
      static_cast<BridgeLocalClusterNodeInfo*>(GNR_Alloc(sizeof(BridgeLocalClusterNodeInfo)));
  if (bridgeLocalClusterNodeInfo == nullptr) {
    GNR_LOGST(2, HXK_NO_MEMORY, "SYS:Failed to allocate memory for bridge local cluster node info status: %s",
              St(HXK_NO_MEMORY));
    return HXK_NO_MEMORY;
  }
  if (HXK_ReturnStatus st = GnrCreateRWLock("gnr_bridge_vtep_label_hash", kRankBridgeVtepLabel,
                                            &vtepLabelHashTableLock);
      st != HXK_OK) {
    GNR_LOGST(2, st, "SYS:Failed to create lock for bridge vtep label hash status: %s", St(st));
    BridgeLocalInfoFree();
    return HXK_NO_MEMORY;
  }
  vtepLabelHash = static_cast<BridgeVtepLabel**>(GNR_Alloc(sizeof(BridgeVtepLabel*) * kLabelBuckets));
  if (vtepLabelHash == nullptr) {
    BridgeLocalInfoFree();
    return HXK_NO_MEMORY;
  }
  return HXK_OK;
}

void BridgeLocalInfoFree() {
  if (vtepLabelHash != nullptr) {
    GnrWriteLock(vtepLabelHashTableLock);
    ClearLabelsLocked();
    GnrWriteUnlock(vtepLabelHashTableLock);
    GNR_Free(vtepLabelHash);
    vtepLabelHash = nullptr;
  }
  if (vtepLabelHashTableLock != kNoLock) GnrDestroyRWLock(&vtepLabelHashTableLock);
  if (bridgeLocalClusterNodeInfo != nullptr) GNR_Free(bridgeLocalClusterNodeInfo);
  bridgeLocalClusterNodeInfo = nullptr;
}
