// The new build's LIFs by name while a live upgrade runs: the saved
// neighbours and receivers name their LIF, and the restore finds it here.
#include <cstring>

#include "gnr_rtm.h"

namespace {

// The bucket count must stay a power of two, since the mask of 511 stands in for a modulo.
constexpr uint32_t kLifHashBuckets = 512, kLifHashMask = kLifHashBuckets - 1;

struct LifNode {
  LifNode* next;
  GnrLif* lif;
};

// Null while no table exists; each function that uses the table checks for that first.
LifNode** gnrRtmLifHash = nullptr;

// Multiplies by 33 and adds each byte: "a" gives 5381 * 33 + 97 = 177670, which is bucket 6. The
// length is bounded because a name may fill its field without a terminator.
uint32_t Bucket(const char* name) {
  uint32_t h = 5381;
  for (size_t i = 0; i < strnlen(name, GNR_NAME_LEN); ++i) h = h * 33 + static_cast<uint8_t>(name[i]);
  return h & kLifHashMask;
}

bool SameName(const GnrLif* lif, const char* name) { return strncmp(lif->name, name, GNR_NAME_LEN) == 0; }

}  // namespace

// A second call keeps the existing table and its entries.
HXK_ReturnStatus GnrRtmCreateLifHash() {
  if (gnrRtmLifHash != nullptr) return HXK_OK;
  gnrRtmLifHash = static_cast<LifNode**>(GNR_Alloc(sizeof(LifNode*) * kLifHashBuckets));
  if (gnrRtmLifHash == nullptr) return HXK_NO_MEMORY;
  std::memset(gnrRtmLifHash, 0, sizeof(LifNode*) * kLifHashBuckets);
  return HXK_OK;
}

void GnrRtmFreeLifHash() {
  if (gnrRtmLifHash == nullptr) return;
  GnrRtmRemoveAllLifsFromHash();
  GNR_Free(gnrRtmLifHash);
  gnrRtmLifHash = nullptr;
}

HXK_ReturnStatus GnrRtmAddLifToHash(GnrLif* lif) {
  if (gnrRtmLifHash == nullptr) return HXK_NOT_INITIALIZED;
  LifNode** head = &gnrRtmLifHash[Bucket(lif->name)];
  for (LifNode* n = *head; n != nullptr; n = n->next) {
    if (SameName(n->lif, lif->name)) {
      GNR_LOGST(2, HXK_EXISTS, "CP:Lif %s already present in Hash status: %s", lif->name,
                hxk_StatusToString(HXK_EXISTS));
      return HXK_EXISTS;
    }
  }
  auto* n = static_cast<LifNode*>(GNR_Alloc(sizeof(LifNode)));
  if (n == nullptr) return HXK_NO_MEMORY;
  // The reference is taken only once the node exists, so a failed allocation leaves the LIF's
  // count unchanged.
  lif->refCount.fetch_add(1);
  n->lif = lif;
  n->next = *head;
  *head = n;
  return HXK_OK;
}

void GnrRtmRemoveLifFromHash(GnrLif* lif) {
  if (gnrRtmLifHash == nullptr) return;
  // Here p points at the link that leads to the node, so the first node of a bucket is unlinked
  // like any other. The match is by pointer, which leaves another LIF of the same name alone.
  for (LifNode** p = &gnrRtmLifHash[Bucket(lif->name)]; *p != nullptr; p = &(*p)->next) {
    if ((*p)->lif != lif) continue;
    LifNode* n = *p;
    *p = n->next;
    GNR_Free(n);
    GnrLifUnref(lif);
    return;
  }
}

void GnrRtmRemoveAllLifsFromHash() {
  if (gnrRtmLifHash == nullptr) return;
  for (uint32_t i = 0; i < kLifHashBuckets; ++i) {
    while (LifNode* n = gnrRtmLifHash[i]) {
      gnrRtmLifHash[i] = n->next;
      GnrLifUnref(n->lif);
      GNR_Free(n);
    }
  }
}

// The caller owns the reference that comes with the result and must drop it with GnrLifUnref.
GnrLif* GnrRtmGetRefdLifFromHash(const char* name) {
  if (gnrRtmLifHash == nullptr) return nullptr;
  for (LifNode* n = gnrRtmLifHash[Bucket(name)]; n != nullptr; n = n->next) {
    // A LIF deleted since it was entered is only held by this table.
    if (!SameName(n->lif, name) || n->lif->inst == nullptr) continue;
    n->lif->refCount.fetch_add(1);
    return n->lif;
  }
  return nullptr;
}

namespace {

struct ByName {
  const char* name;
  GnrLif* found;
};

// The reference is taken under the instance's lock, before the LIF found there can be let go. The
// result is true while nothing is found, so the walk goes on to the next instance.
bool FindInInstance(GnrInstance* inst, void* arg) {
  auto* q = static_cast<ByName*>(arg);
  GnrReadLock(inst->lock);
  if (GnrLif* lif = GnrGetLifByName(q->name, inst)) {
    lif->refCount.fetch_add(1);
    q->found = lif;
  }
  GnrReadUnlock(inst->lock);
  return q->found == nullptr;
}

}  // namespace

GnrLif* GnrRtmFindRefdLif(const char* name) {
  if (GnrLif* lif = GnrRtmGetRefdLifFromHash(name)) return lif;
  ByName q{name, nullptr};
  GnrInstanceForEach(FindInInstance, &q);
  return q.found;
}
