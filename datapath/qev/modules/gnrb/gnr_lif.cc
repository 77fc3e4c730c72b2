// LIF records: construction, the instance's LIF list, lookup by name, the
// reference count that frees them, and the detach of every LIF when an
// instance goes. Neighbour tables, the overlay attachment and the add and
// remove commands grow here with their own areas.
#include "gnr_int.h"

namespace {

GnrLif* OfInstLink(ozn_ListLink* l) {
  return reinterpret_cast<GnrLif*>(reinterpret_cast<char*>(l) - offsetof(GnrLif, instLink));
}

// Routes through it and its policy routes go, it leaves the instance and
// is freed.
void DetachNow(GnrInstance* inst, GnrLif* lif) {
  GnrDeleteLifAssociatedRoutesLocked(inst, lif);
  GnrLifPolicyClear(lif);
  lif->flags |= kLifDetaching;
  inst->lifCount.fetch_sub(1);
  GnrRemoveLifFromGnrInstance(lif);
  GnrFreeLif(lif);
}

}  // namespace

GnrLif* GnrAllocLif(const char* name, uint32_t lifId, uint32_t type) {
  auto* lif = static_cast<GnrLif*>(GNR_Align(sizeof(GnrLif)));
  if (lif == nullptr) return nullptr;
  std::memset(static_cast<void*>(lif), 0, sizeof *lif);
  std::memcpy(lif->name, name, GNR_NAME_LEN);
  lif->type = type;
  lif->lifId = lifId;
  lif->state = kLifStateEnabled;
  lif->createdAt = GnrNowSec();
  ozn_ListInit(&lif->policyRefs);
  if (GnrCreateSPLock(kRankLifRef, "gnrLifRef", "", &lif->refLock) != HXK_OK) {
    GNR_Free(lif);
    return nullptr;
  }
  lif->refCount.store(1);
  return lif;
}

void GnrFreeLif(GnrLif* lif) {
  GnrDestroySPLock(&lif->refLock);
  lif->inst = nullptr;
  lif->flags = (lif->flags & ~kLifDetaching) | kLifDetached;
  gnrLifPolicyDestroy(lif);
  GnrLifUnref(lif);
}

void GnrLifUnref(GnrLif* lif) {
  if (lif->refCount.fetch_sub(1) == 1) GNR_Free(lif);
}

GnrLif* GnrGetLifByName(const char* name, GnrInstance* inst) {
  for (ozn_ListLink* l = inst->lifList.next; l != &inst->lifList; l = l->next) {
    GnrLif* lif = OfInstLink(l);
    if (!(lif->flags & kLifDetaching) && strncmp(lif->name, name, GNR_NAME_LEN) == 0) return lif;
  }
  return nullptr;
}

void GnrAddLifToGnrInstance(GnrLif* lif, GnrInstance* inst) {
  lif->inst = inst;
  ozn_ListAppend(&inst->lifList, &lif->instLink);
}

void GnrRemoveLifFromGnrInstance(GnrLif* lif) { ozn_ListUnlink(&lif->instLink); }

void GnrLifCleanUp(GnrInstance* inst) {
  ozn_ListLink refs, empty, old;
  ozn_ListInit(&refs);
  GnrWriteLock(inst->lock);
  while (!ozn_ListEmpty(&inst->lifList)) {
    GnrLif* lif = OfInstLink(inst->lifList.next);
    ozn_ListInit(&empty);
    GnrLifPolicyTableRefSync(lif, &empty, &old);
    ozn_ListSplice(&refs, &old);
    DetachNow(inst, lif);
  }
  GnrWriteUnlock(inst->lock);
  // The policy hash lock ranks below the instance lock.
  GnrLifUnrefPolicyTable(&refs);
  GnrLifPolicyTableFreeRefList(&refs);
}
