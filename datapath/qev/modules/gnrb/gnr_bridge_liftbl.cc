// The bridge LIF table: the endpoints' LIFs by name, for the device's
// endpoint reports. Its lock ranks after the cluster locks and before a
// network's, so a callback may look into the LIF's network and ports but
// not into the clusters.
#include "gnr_bridge.h"

namespace {

constexpr uint32_t kLifTblBuckets = 256;

GnrLock bridgeLifTblLock = kNoLock;
ozn_HashTable* bridgeLifTbleHash = nullptr;

const char* St(HXK_ReturnStatus st) { return hxk_StatusToString(st); }

bool InTable(const GnrLif* lif) { return lif->bridgeTblLink.next != nullptr; }

}  // namespace

HXK_ReturnStatus BridgeLifTblInit() {
  HXK_ReturnStatus st = GnrCreateRWLock("gnr_bridge_liftbl", kRankBridgeLifTable, &bridgeLifTblLock);
  if (st != HXK_OK) {
    GNR_LOG(1, "Failed to create RWLock for lif table: %s", St(st));
    return st;
  }
  bridgeLifTbleHash = static_cast<ozn_HashTable*>(GNR_Alloc(OZN_HASH_LIST_TABLE_SIZE(kLifTblBuckets)));
  if (bridgeLifTbleHash == nullptr) {
    GNR_LOG(1, "ozn_Hash table(lif table) alloc failed: %s", St(HXK_NO_MEMORY));
    GnrDestroyRWLock(&bridgeLifTblLock);
    return HXK_NO_MEMORY;
  }
  ozn_HashListInit(bridgeLifTbleHash, reinterpret_cast<hxk_uint64>(gnrHeapID), kLifTblBuckets, GNR_NAME_LEN,
                   offsetof(GnrLif, name), offsetof(GnrLif, bridgeTblLink), OZN_HASH_KEY_STRING,
                   OZN_HASH_BUCKET_UNLIMITED, nullptr, nullptr);
  return HXK_OK;
}

// The LIFs went with their instances before this runs.
void BridgeLifTblDestroy() {
  if (bridgeLifTbleHash == nullptr) return;
  GnrDestroyRWLock(&bridgeLifTblLock);
  GNR_Free(bridgeLifTbleHash);
  bridgeLifTbleHash = nullptr;
}

void BridgeLifTblInsert(GnrLif* lif) {
  if (bridgeLifTbleHash == nullptr) return;
  GnrWriteLock(bridgeLifTblLock);
  if (!InTable(lif))
    ozn_HashListInsertTail(bridgeLifTbleHash, ozn_HashListBucketOf(bridgeLifTbleHash, lif->name),
                           &lif->bridgeTblLink);
  GnrWriteUnlock(bridgeLifTblLock);
}

void BridgeLifTblRemove(GnrLif* lif) {
  if (bridgeLifTbleHash == nullptr) return;
  GnrWriteLock(bridgeLifTblLock);
  if (InTable(lif))
    ozn_HashListRemove(bridgeLifTbleHash, ozn_HashListBucketOf(bridgeLifTbleHash, lif->name), &lif->bridgeTblLink);
  GnrWriteUnlock(bridgeLifTblLock);
}

HXK_ReturnStatus BridgeLifTblTraverse(const BridgeLifTblWalk& walk) {
  if (bridgeLifTbleHash == nullptr) return HXK_OK;
  struct State {
    const BridgeLifTblWalk& walk;
    HXK_ReturnStatus st;
  } s{walk, HXK_OK};
  GnrWriteLock(bridgeLifTblLock);
  ozn_HashListIterate(
      bridgeLifTbleHash,
      [](ozn_HashTable* t, ozn_HashLink* link, void* data) -> int {
        auto* s = static_cast<State*>(data);
        s->st = s->walk.cb(static_cast<GnrLif*>(ozn_HashObjectOf(t, link)), s->walk.arg);
        return s->st == HXK_OK;
      },
      &s);
  GnrWriteUnlock(bridgeLifTblLock);
  return s.st;
}

HXK_ReturnStatus BridgeGetInfoByLifName(const char* name, BridgeLifTblCB cb, void* arg) {
  if (bridgeLifTbleHash == nullptr) return HXK_NOT_FOUND;
  HXK_ReturnStatus st = HXK_NOT_FOUND;
  GnrReadLock(bridgeLifTblLock);
  if (ozn_HashLink* l = ozn_HashFind(bridgeLifTbleHash, name))
    st = cb(static_cast<GnrLif*>(ozn_HashObjectOf(bridgeLifTbleHash, l)), arg);
  GnrReadUnlock(bridgeLifTblLock);
  return st;
}

uint64_t BridgeLifTblCount() { return bridgeLifTbleHash != nullptr ? ozn_HashCount(bridgeLifTbleHash) : 0; }
