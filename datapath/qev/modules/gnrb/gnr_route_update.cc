// Adding and deleting one IPv4 route: the rules that refuse, replace or
// extend an existing route, with their counters and error texts.
#include "gnr_int.h"

namespace {

// The table a request works on: the instance's, or a LIF's policy routes.
struct Target {
  radix_node_head* table;
  // Points at the counter that belongs to the table, so adding and deleting keep the right total
  // without knowing which table they work on.
  uint32_t* count;
};

// While this holds, adding a route that already exists is not an error: MeetExisting takes the
// soft-flush mark off its slot and reports success.
bool SoftFlushing(GnrInstance* inst) { return (inst->flags & kInstRouteSoftFlush) != 0; }

HXK_ReturnStatus Duplicate(GnrInstance* inst, GnrRouteEntry* rt, char* err, uint32_t* errLen) {
  GnrCountCp(inst, kCpRouteDup);
  GnrErrText(err, errLen, "Found existing entry %p Address:0x%x PrefixLen: %d", static_cast<void*>(rt), rt->key.addr,
             rt->prefixLen);
  return HXK_EADDRINUSE;
}

HXK_ReturnStatus SubnetTaken(GnrInstance* inst, char* err, uint32_t* errLen) {
  GnrCountCp(inst, kCpRouteAddErr);
  GnrErrText(err, errLen, "Interface route already exists with this subnet");
  return HXK_EADDRINUSE;
}

// Takes the route out of the table for good.
void Retire(GnrInstance* inst, const Target& to, GnrRouteEntry* rt) {
  // Failures are counted but do not stop the removal. The reference goes last, since rt must not
  // be touched after it.
  if (GnrRouteDeleteAllNH(rt, inst) != HXK_OK) GnrCountCp(inst, kCpNhDelErr);
  if (GnrRouteDelete(rt, to.table) != HXK_OK) GnrCountCp(inst, kCpRouteDelErr);
  (*to.count)--;
  GnrRouteUnref(rt);
}

// With kDone the request is settled and *st holds its result. With kReplace *st is not written,
// and the caller retires the old route and goes on to insert the new one.
enum class Meet { kDone, kReplace };

// A route of the same prefix exists: settles the request (*st) or says the
// existing route is to be replaced.
Meet MeetExisting(GnrInstance* inst, GnrRouteEntry* rt, uint32_t flags, uint32_t gw, const char* lifName,
                  uint32_t nameLen, char* err, uint32_t* errLen, HXK_ReturnStatus* st) {
  // A blackhole on either side is settled first. A connected route refuses it, two blackholes are
  // a duplicate or a soft-flush refresh, and a blackhole meeting any other route replaces it or is
  // replaced by it.
  if ((flags & kRtBlackhole) || (rt->flags & kRtBlackhole)) {
    if (rt->flags & kRtConnected) {
      *st = SubnetTaken(inst, err, errLen);
      return Meet::kDone;
    }
    if ((flags & kRtBlackhole) && (rt->flags & kRtBlackhole)) {
      if (SoftFlushing(inst)) {
        rt->slot[0].flags &= ~kSlotSoftFlush;
        *st = HXK_OK;
      } else {
        *st = Duplicate(inst, rt, err, errLen);
      }
      return Meet::kDone;
    }
    return Meet::kReplace;
  }
  if (rt->flags & kRtInterface) {
    // Only the same interface route, added again through the same LIF during a soft flush, keeps
    // the existing entry.
    if (SoftFlushing(inst) && (flags & kRtInterface) && lifName != nullptr && GnrRouteSlots(rt) > 0 &&
        rt->slot[0].nh->lif != nullptr &&
        strncmp(rt->slot[0].nh->lif->name, lifName, std::min<size_t>(nameLen, GNR_NAME_LEN)) == 0) {
      rt->slot[0].flags &= ~kSlotSoftFlush;
      *st = HXK_OK;
      return Meet::kDone;
    }
    return Meet::kReplace;
  }
  // A gateway route grows instead of being replaced: an unknown next hop becomes one more slot,
  // while a known one is a duplicate, or a refresh during a soft flush.
  if ((rt->flags & kRtGateway) && !(flags & kRtInterface)) {
    GnrRouteSlot* slot = GnrRouteLookupNextHop(rt, gw, lifName, nameLen);
    if (slot == nullptr) {
      *st = GnrRouteAddNextHop(inst, rt, gw, flags, lifName, nameLen, nullptr, err, errLen);
      if (*st == HXK_OK) {
        GnrRouteChanged(inst);
      } else {
        GnrCountCp(inst, kCpNhAddErr);
        inst->fibQueryPending = 1;
      }
    } else if (SoftFlushing(inst)) {
      slot->flags &= ~kSlotSoftFlush;
      *st = HXK_OK;
    } else {
      *st = Duplicate(inst, rt, err, errLen);
    }
    return Meet::kDone;
  }
  return Meet::kReplace;
}

HXK_ReturnStatus AddRoute(GnrInstance* inst, const Target& to, uint32_t flags, uint32_t addr, uint32_t mask, uint32_t gw,
                          const char* lifName, uint32_t nameLen, char* err, uint32_t* errLen) {
  const uint32_t len = GnrMaskToLen(mask);
  const uint32_t net = addr & GnrLenToMask(len);
  if ((flags & kRtGateway) && gw == 0) {
    GnrErrText(err, errLen, "Gateway route of IP 0 is not allowed");
    return HXK_BAD_PARAM;
  }
  GnrRouteEntry* old = GnrRouteLookup(net, len, to.table);
  if (old != nullptr && old->prefixLen == len) {
    HXK_ReturnStatus st = HXK_OK;
    if (MeetExisting(inst, old, flags, gw, lifName, nameLen, err, errLen, &st) == Meet::kDone) return st;
    Retire(inst, to, old);
    GnrRouteChanged(inst);
  }
  GnrRouteEntry* cover = GnrRouteLookup(net, 32, to.table);
  if (cover != nullptr && (cover->flags & kRtConnected) && cover->prefixLen == len)
    return SubnetTaken(inst, err, errLen);
  GnrRouteEntry* rt = GnrAllocateRtByPrefix(net, len);
  if (rt == nullptr) {
    GnrCountCp(inst, kCpRouteAddErr);
    return HXK_NO_MEMORY;
  }
  rt->flags = flags | kRtUp | (len == 32 ? kRtHost : 0);
  // The next hop is attached before the route enters the table, so the table does not hold this
  // route without one.
  HXK_ReturnStatus st = GnrRouteAddNextHop(inst, rt, gw, flags, lifName, nameLen, nullptr, err, errLen);
  if (st != HXK_OK) {
    GnrCountCp(inst, kCpNhAddErr);
    // The entry has not reached the table and has no reference yet, so it is freed directly and
    // not through GnrRouteUnref.
    GNR_Free(rt);
    inst->fibQueryPending = 1;
    return st;
  }
  if ((st = GnrRouteAdd(rt, to.table)) != HXK_OK) {
    // The next hop is already attached at this point and has to be undone before the entry is
    // freed.
    GnrRouteDeleteAllNH(rt, inst);
    GnrCountCp(inst, kCpRouteAddErr);
    GNR_Free(rt);
    return st;
  }
  GnrRouteChanged(inst);
  GnrCountCp(inst, kCpRouteAdd);
  (*to.count)++;
  // This is the reference that Retire and DeleteRoute drop when the route leaves the table.
  rt->refCount.store(1);
  return HXK_OK;
}

HXK_ReturnStatus DeleteRoute(GnrInstance* inst, const Target& to, uint32_t flags, uint32_t addr, uint32_t mask, uint32_t gw,
                             const char* lifName, uint32_t nameLen, char* err, uint32_t* errLen) {
  const uint32_t len = GnrMaskToLen(mask);
  GnrRouteEntry* rt = GnrRouteLookup(addr & GnrLenToMask(len), len, to.table);
  // A shorter covering route may come back from the lookup. It must not be deleted in place of the
  // exact one, so a different length counts as not found.
  if (rt == nullptr || rt->prefixLen != len) {
    GnrCountCp(inst, kCpRouteNotFound);
    GnrErrText(err, errLen, "Unable to find appropriate route entry");
    return HXK_NOT_FOUND;
  }
  // A connected route goes only when the request itself carries the connected flag.
  if ((rt->flags & kRtConnected) && !(flags & kRtConnected)) {
    GnrCountCp(inst, kCpRouteDelErr);
    GnrErrText(err, errLen, "Connected route can only be deleted when LIF is deleted");
    return HXK_NOT_FOUND;
  }
  if ((flags & kRtStatic) && !(rt->flags & kRtStatic)) {
    GnrCountCp(inst, kCpRouteDelErr);
    GnrErrText(err, errLen, "Deletion is for static route rtEntry %p found but not static", static_cast<void*>(rt));
    return HXK_NOT_FOUND;
  }
  HXK_ReturnStatus st = HXK_OK;
  // An interface route that is not static loses all its next hops, whatever gateway the request
  // names.
  if ((rt->flags & kRtInterface) && !(rt->flags & kRtStatic)) {
    st = GnrRouteDeleteAllNH(rt, inst);
  } else if (gw != 0 && !(rt->flags & kRtBlackhole)) {
    // A named gateway takes just its own next hop away from the route. Without a gateway, or for a
    // blackhole, the branch below clears them all.
    st = GnrRouteDeleteNextHopByIpAddr(inst, rt, gw, lifName, nameLen);
    if (st == HXK_OK)
      GnrRouteChanged(inst);
    else
      GnrCountCp(inst, kCpNhDelErr);
  } else {
    st = GnrRouteDeleteAllNH(rt, inst);
  }
  // The route stays while it has next hops. With two gateways, deleting the first returns here
  // with the status of that removal; deleting the second empties the route and takes it out of the
  // table.
  if (GnrRouteSlots(rt) != 0) return st;
  if ((st = GnrRouteDelete(rt, to.table)) != HXK_OK) {
    GnrCountCp(inst, kCpRouteDelErr);
  } else {
    GnrRouteChanged(inst);
    GnrCountCp(inst, kCpRouteDel);
    (*to.count)--;
  }
  GnrRouteUnref(rt);
  return st;
}

}  // namespace

// Works for callers that already hold the instance for change; GnrUpdateRoute is the form that
// takes and releases it by instance ID.
HXK_ReturnStatus GnrUpdateRouteLocked(GnrInstance* inst, GnrLif* owner, uint32_t op, uint32_t flags, uint32_t addr,
                                      uint32_t mask, uint32_t gw, const char* lifName, uint32_t nameLen, char* err,
                                      uint32_t* errLen) {
  // An owner LIF directs the request to its policy routes and their counter, and no owner means
  // the instance's own table.
  Target to = owner ? Target{owner->policyRoutes, &owner->policyRouteCount}
                    : Target{inst->routeTable, &inst->routeCount};
  if (op == kRouteOpAdd) return AddRoute(inst, to, flags, addr, mask, gw, lifName, nameLen, err, errLen);
  if (op == kRouteOpDelete) return DeleteRoute(inst, to, flags, addr, mask, gw, lifName, nameLen, err, errLen);
  hxk_Panic("Failed at %s:%d -- NOT REACHED", "datapath/qev/modules/gnrb/gnr_route", __LINE__);
  return HXK_BAD_PARAM;
}

HXK_ReturnStatus GnrUpdateRoute(uint32_t op, uint32_t flags, uint32_t addr, uint32_t mask, uint32_t gw,
                                uint32_t instId, const char* lifName, uint32_t nameLen, char* err, uint32_t* errLen) {
  GnrInstance* inst = GnrLockInstanceForChange(instId, err, errLen);
  if (inst == nullptr) return HXK_NOT_FOUND;
  HXK_ReturnStatus st = GnrUpdateRouteLocked(inst, nullptr, op, flags, addr, mask, gw, lifName, nameLen, err, errLen);
  GnrUnlockInstanceForChange(inst);
  return st;
}
