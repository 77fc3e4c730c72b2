// A LIF's policy state: its references to policy tables, replaced as a
// whole list, and its own table of policy routes, which follows the
// instance table's rules. The policy hash lock ranks below the instance
// lock: references are resolved before and dropped after it.
#include "gnr_int.h"

extern GnrLock gnrPolicyTableHashLock;

namespace {

GnrLifPolicyRef* OfLink(ozn_ListLink* l) {
  return reinterpret_cast<GnrLifPolicyRef*>(reinterpret_cast<char*>(l) - offsetof(GnrLifPolicyRef, link));
}

// Drops the references taken so far, up to (not including) `upto`.
void UnrefUpto(ozn_ListLink* list, ozn_ListLink* upto) {
  for (ozn_ListLink* l = list->next; l != upto; l = l->next) {
    GnrLifPolicyRef* r = OfLink(l);
    if (r->table != nullptr) GnrPolicyTableUnref(r->table);
    r->table = nullptr;
  }
}

HXK_ReturnStatus BuildList(uint16_t count, const GnrPtRef* refs, ozn_ListLink* list) {
  ozn_ListInit(list);
  for (uint16_t i = 0; i < count; ++i) {
    auto* r = static_cast<GnrLifPolicyRef*>(GNR_Align(sizeof(GnrLifPolicyRef)));
    if (r == nullptr) {
      GnrLifPolicyTableFreeRefList(list);
      return HXK_NO_MEMORY;
    }
    std::memset(static_cast<void*>(r), 0, sizeof *r);
    r->tableId = refs[i].tableId;
    std::memcpy(r->mac, refs[i].mac, 6);
    r->kind = static_cast<uint16_t>(refs[i].kind);
    ozn_ListAppend(list, &r->link);
  }
  return HXK_OK;
}

int CollectRoute(radix_node* rn, void* arg) {
  ozn_ListAppend(static_cast<ozn_ListLink*>(arg), &reinterpret_cast<GnrRouteEntry*>(rn)->link);
  return 0;
}

GnrRouteEntry* RouteOf(ozn_ListLink* l) {
  return reinterpret_cast<GnrRouteEntry*>(reinterpret_cast<char*>(l) - offsetof(GnrRouteEntry, link));
}

}  // namespace

HXK_ReturnStatus GnrLifRefPolicyTable(ozn_ListLink* list) {
  for (ozn_ListLink* l = list->next; l != list; l = l->next) {
    GnrLifPolicyRef* r = OfLink(l);
    r->table = GnrPolicyTableGetById(r->tableId);
    if (r->table == nullptr) {
      UnrefUpto(list, l);
      return HXK_NOT_FOUND;
    }
    GnrPolicyTableRef(r->table);
  }
  return HXK_OK;
}

void GnrLifUnrefPolicyTable(ozn_ListLink* list) {
  if (ozn_ListEmpty(list)) return;
  GnrWriteLock(gnrPolicyTableHashLock);
  UnrefUpto(list, list);
  GnrWriteUnlock(gnrPolicyTableHashLock);
}

void GnrLifPolicyTableRefSync(GnrLif* lif, ozn_ListLink* newList, ozn_ListLink* oldOut) {
  GnrInstance* inst = lif->inst;
  bool had = !ozn_ListEmpty(&lif->policyRefs);
  ozn_ListInit(oldOut);
  ozn_ListSplice(oldOut, &lif->policyRefs);
  ozn_ListSplice(&lif->policyRefs, newList);
  bool has = !ozn_ListEmpty(&lif->policyRefs);
  if (inst != nullptr && !had && has) inst->policyLifCount++;
  if (inst != nullptr && had && !has) inst->policyLifCount--;
}

void GnrLifPolicyTableFreeRefList(ozn_ListLink* list) {
  while (!ozn_ListEmpty(list)) {
    GnrLifPolicyRef* r = OfLink(list->next);
    ozn_ListUnlink(&r->link);
    GNR_Free(r);
  }
}

HXK_ReturnStatus GnrLifPolicyTableRefUpdate(const char* lifName, uint32_t instId, uint16_t count,
                                            const GnrPtRef* refs) {
  ozn_ListLink list;
  HXK_ReturnStatus st = BuildList(count, refs, &list);
  if (st != HXK_OK) return st;
  GnrWriteLock(gnrPolicyTableHashLock);
  st = GnrLifRefPolicyTable(&list);
  GnrWriteUnlock(gnrPolicyTableHashLock);
  if (st != HXK_OK) {
    GnrLifPolicyTableFreeRefList(&list);
    return st;
  }
  ozn_ListLink old;
  ozn_ListInit(&old);
  GnrReadLock(gnrListLock);
  GnrInstance* inst = GNRGetInstanceById(instId);
  GnrLif* lif = nullptr;
  if (inst != nullptr) {
    GnrWriteLock(inst->lock);
    if ((lif = GnrGetLifByName(lifName, inst)) != nullptr) GnrLifPolicyTableRefSync(lif, &list, &old);
    GnrWriteUnlock(inst->lock);
  }
  GnrReadUnlock(gnrListLock);
  // Unknown instance or LIF: the new list goes back; else the old one.
  ozn_ListLink* drop = lif == nullptr ? &list : &old;
  GnrLifUnrefPolicyTable(drop);
  GnrLifPolicyTableFreeRefList(drop);
  return lif == nullptr ? HXK_NOT_FOUND : HXK_OK;
}

HXK_ReturnStatus GnrLifPrefixListRefUpdate(const char* lifName, uint32_t instId, const uint8_t* buf, uint32_t len,
                                           uint32_t groups) {
  constexpr uint32_t kMaxRefs = 0xffff;
  uint32_t n = 0;
  HXK_ReturnStatus st = GnrParsePrefixListRefs(buf, len, groups, nullptr, 0, &n);
  if (st != HXK_OK) return st;
  if (n > kMaxRefs) return HXK_LIMIT_EXCEEDED;
  GnrPtRef* refs = nullptr;
  if (n != 0) {
    refs = static_cast<GnrPtRef*>(GNR_Alloc(n * sizeof(GnrPtRef)));
    if (refs == nullptr) return HXK_NO_MEMORY;
    GnrParsePrefixListRefs(buf, len, groups, refs, n, &n);
  }
  st = GnrLifPolicyTableRefUpdate(lifName, instId, static_cast<uint16_t>(n), refs);
  GNR_Free(refs);
  return st;
}

HXK_ReturnStatus GnrUpdateLifPolicy(uint32_t op, const char* lifName, uint32_t flags, uint32_t addr, uint32_t mask,
                                    uint32_t gw, uint32_t instId, const char* nhLif, uint32_t nameLen, char* err,
                                    uint32_t* errLen) {
  GnrInstance* inst = GnrLockInstanceForChange(instId, err, errLen);
  if (inst == nullptr) return HXK_NOT_FOUND;
  HXK_ReturnStatus st = HXK_OK;
  GnrLif* lif = GnrGetLifByName(lifName, inst);
  if (lif == nullptr) {
    GnrErrText(err, errLen, "Cannot locate LIF %.64s", lifName);
    st = HXK_NOT_FOUND;
  } else if (op == kRouteOpAdd && lif->policyRoutes == nullptr &&
             (st = GnrRadixHeadCreate(&lif->policyRoutes)) != HXK_OK) {
    GNR_LOGST(2, st, "SYS:Lif Policy Table initialization failed status: %s", hxk_StatusToString(st));
    st = HXK_FAILURE;
  } else if (op != kRouteOpAdd && lif->policyRoutes == nullptr) {
    st = HXK_NOT_FOUND;
  } else {
    st = GnrUpdateRouteLocked(inst, lif, op == kRouteOpAdd ? kRouteOpAdd : kRouteOpDelete, flags, addr, mask, gw,
                              nhLif, nameLen, err, errLen);
  }
  GnrUnlockInstanceForChange(inst);
  return st;
}

void GnrLifPolicyClear(GnrLif* lif) {
  if (lif->policyRoutes == nullptr) return;
  ozn_ListLink list;
  ozn_ListInit(&list);
  rn_walktree(lif->policyRoutes, CollectRoute, &list);
  while (!ozn_ListEmpty(&list)) {
    GnrRouteEntry* rt = RouteOf(list.next);
    ozn_ListUnlink(&rt->link);
    if (GnrRouteDelete(rt, lif->policyRoutes) == HXK_OK) {
      GnrRouteDeleteAllNH(rt, lif->inst);
      GnrRouteChanged(lif->inst);
      lif->policyRouteCount--;
    }
    GnrRouteUnref(rt);
  }
}

void gnrLifPolicyDestroy(GnrLif* lif) {
  if (lif->policyRoutes != nullptr) GnrRadixHeadDestroy(&lif->policyRoutes);
}
