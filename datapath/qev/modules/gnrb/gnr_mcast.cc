// An instance's multicast routing domain and its LIFs' part in it: enabling
// and disabling the domain (in the connection's dispatcher), a LIF's
// multicast routing, the overlay told which networks take part, the LIFs
// with VMs behind them and the port's all-multicast mode that follows them.
#include <cstdio>

#include "gnr_mcast.h"
#include "hxk/portset_class.h"
#include "ozn_gnl2.h"

namespace {

// Ties an instance to one multicast routing domain and keeps its LIFs, the overlay and the port in
// step with it. Requests are queued on the connection, and GnrMcastRunOp later carries them out.
// Attaching a domain walks the LIFs that have routing on and tells the overlay, whose answer
// decides which of them join the instance's list of LIFs with VMs. Joins and leaves move a count
// on the connection; the first join and the last leave switch the port's all-multicast mode. Locks
// are taken in the order portset, instance list, instance.
constexpr uint32_t kLifBackplane = 0x10000;
constexpr int kPortsetShared = 2;

const char* St(HXK_ReturnStatus st) { return hxk_StatusToString(st); }
const char* OnOff(uint8_t on, const char* yes, const char* no) { return on ? yes : no; }

//  0               16       17
//  | domain id (16) | enable | has a VM port (set by the overlay) |
struct __attribute__((packed)) OverlayMcastRecord {
  uint8_t domainId[16];
  uint8_t enable;
  uint8_t vmPort;
};
// The record crosses to the overlay as raw bytes, so its size is fixed: 16 for the id and one for
// each flag.
static_assert(sizeof(OverlayMcastRecord) == 18);

// On success the caller owns the portset and must release it. A failure is logged here, so callers
// just return the status.
HXK_ReturnStatus AcquirePortset(GnrConnection* conn, hxk_Portset** ps) {
  HXK_ReturnStatus st = hxk_PortsetAcquireByPortID(conn->portId, kPortsetShared, ps);
  if (st != HXK_OK)
    GNR_LOGST(2, st, "CNXN:[C:%s,P:%u] Failed to acquire portset for portId[%d] status: %s", conn->switchName,
              conn->portId, static_cast<int>(conn->portId), St(st));
  return st;
}

// The connection's count of LIFs with VMs behind them drives the port's
// all-multicast mode: at once with the portset at hand, else queued.
void CountVmLif(GnrConnection* conn, hxk_Portset* ps, bool join) {
  if (conn == nullptr) return;
  // The fetch calls return the count before the change, so the port is touched only on 0 to 1 and
  // on 1 to 0. Three joins see 0, 1 and 2 and only the first acts; three leaves see 3, 2 and 1 and
  // only the last acts.
  if (join ? conn->mcastVmLifs.fetch_add(1) != 0 : conn->mcastVmLifs.fetch_sub(1) != 1) return;
  if (ps != nullptr)
    join ? GnrInitializeMcastFRPLocked(ps, conn) : GnrTeardownMcastFRPLocked(ps, conn);
  else
    GnrConnCtrlEnqueue(conn, join ? kOpAllMultiSet : kOpAllMultiClear, nullptr);
}

GnrLif* OfVmLink(ozn_ListLink* l) {
  // Steps back from the embedded link to the LIF that holds it. This works only for links on
  // activeVmLifs, as lifList threads through instLink instead.
  return reinterpret_cast<GnrLif*>(reinterpret_cast<char*>(l) - offsetof(GnrLif, mcastVmLink));
}

// The list is circular and ends when the walk is back at its head. The next link is read after fn
// returns, so fn must not take the LIF off lifList.
template <typename Fn>
void ForEachMcastLif(GnrInstance* inst, Fn fn) {
  for (ozn_ListLink* l = inst->lifList.next; l != &inst->lifList; l = l->next) {
    GnrLif* lif = reinterpret_cast<GnrLif*>(reinterpret_cast<char*>(l) - offsetof(GnrLif, instLink));
    if (lif->flags & kLifMcastRouting) fn(lif);
  }
}

// Callback for OZN_MRoutingDomainIterateLocalRcvrs; the LIF passed as the iteration's argument
// selects whose receivers are dropped.
void DeleteLifRcvrs(OZNL2_VTEPInfo* set, hxk_uint32 group, void* lif) {
  GNR_MRoutingDomainDelLocalRcvr(set, group, lif);
}

// The instance by id with its lock held for writing, or null (logged).
GnrInstance* LockInstance(uint32_t id) {
  GnrReadLock(gnrListLock);
  GnrInstance* inst = GNRGetInstanceById(id);
  if (inst == nullptr) {
    GnrReadUnlock(gnrListLock);
    GNR_LOGST(2, HXK_NOT_FOUND, "CP:Mcast Update: GNR instance for [I:0x%x] not found status: %s", id,
              St(HXK_NOT_FOUND));
    return nullptr;
  }
  GnrWriteLock(inst->lock);
  return inst;
}
void UnlockInstance(GnrInstance* inst) {
  GnrWriteUnlock(inst->lock);
  GnrReadUnlock(gnrListLock);
}

HXK_ReturnStatus EnableDomain(GnrMcastStatus* rec, hxk_Portset* ps, GnrInstance* inst) {
  const uint8_t* g = reinterpret_cast<const uint8_t*>(&rec->group);
  const uint8_t* m = reinterpret_cast<const uint8_t*>(&rec->mask);
  GNR_LOG(1, "CP:Set MRoutingDomain params, [I:0x%x] GroupIp %u.%u.%u.%u Mask %u.%u.%u.%u", inst->id, g[0], g[1],
          g[2], g[3], m[0], m[1], m[2], m[3]);
  OZN_MRoutingDomainCreateRecord cr{};
  std::memcpy(cr.uuid, rec->domainId, 16);
  cr.outerBase = rec->group;
  cr.outerMask = rec->mask;
  cr.igmpQueryInterval = rec->igmp.queryInterval;
  cr.igmpRobustnessVar = rec->igmp.robustness;
  cr.igmpQueryRespInterval = rec->igmp.respTime;
  OZN_MRoutingDomain* d = nullptr;
  HXK_ReturnStatus st = OZN_CreateMRoutingDomain(&cr, &d);
  // Starts as HXK_EXISTS because the attach is tried only for a domain created just now. If
  // creation reports that the domain exists, the attach is skipped, the receiver expiry is still
  // refreshed and HXK_EXISTS is returned.
  HXK_ReturnStatus attach = HXK_EXISTS;
  if (st == HXK_OK) attach = GnrAttachMRoutingDomain(ps, inst, rec->domainId);
  if ((st == HXK_OK || st == HXK_EXISTS) && (attach == HXK_OK || attach == HXK_EXISTS)) {
    // The time a receiver lives without a new report: interval 125, robustness 2 and response time
    // 10 give 125 * 2 + 10 = 260, set below as 260000 ms.
    const uint16_t gmi = static_cast<uint16_t>(rec->igmp.queryInterval * rec->igmp.robustness + rec->igmp.respTime);
    GNR_LOG(1,
            "CP:Set IGMP params, [I:0x%x] igmp query interval %d, respTime %d, robustnessVar %d, Group Membership "
            "Interval %d \n",
            inst->id, rec->igmp.queryInterval, rec->igmp.respTime, rec->igmp.robustness, gmi);
    if (inst->mcastDomain != nullptr) OZN_MRoutingDomainSetRcvrExpireTimeMS(inst->mcastDomain, gmi * 1000ull);
    return attach;
  }
  // If the domain was created, the error to report is the attach's; otherwise st already holds the
  // creation error.
  if (st == HXK_OK) st = attach;
  GNR_LOGST(2, st, "CP:Mcast Update: for GNR instance [I:0x%x] failed status: %s", inst->id, St(st));
  return st;
}

}  // namespace

// Writes 32 hex digits in groups of 8-4-4-4-12 with four dashes, 36 characters in all. Each object
// has its own buffer, so two can stand in one log call, and such a temporary lives until that call
// is done.
GnrUuidText::GnrUuidText(const uint8_t* u) {
  std::snprintf(s, sizeof s,
                "%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx",
                u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
}

bool GnrParseUuid(const char* text, uint8_t out[16]) {
  int used = 0;
  const int n = std::sscanf(
      text, "%2hhx%2hhx%2hhx%2hhx-%2hhx%2hhx-%2hhx%2hhx-%2hhx%2hhx-%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%n", &out[0], &out[1],
      &out[2], &out[3], &out[4], &out[5], &out[6], &out[7], &out[8], &out[9], &out[10], &out[11], &out[12], &out[13],
      &out[14], &out[15], &used);
  // %n is not counted in the result, so 16 means that each byte was read. The length check rejects
  // short groups: 123- still yields two bytes, but used then comes to 35. On false, out may be
  // partly written.
  return n == 16 && used == 36;
}

// Packs the request into one record and queues it; whether to enable is carried by the op code,
// not the record. GnrMcastRunOp hands the record to GnrProcessMcastStatusSet.
HXK_ReturnStatus GnrDeferMcastStatusSet(GnrConnection* conn, uint32_t instId, const uint8_t domainId[16],
                                        uint8_t enable, uint32_t group, uint32_t mask, const GnrIgmpParams* igmp) {
  GnrMcastStatus rec{};
  rec.conn = conn;
  std::memcpy(rec.domainId, domainId, 16);
  rec.instId = instId;
  rec.group = group;
  rec.mask = mask;
  // Without parameters the IGMP timings stay zero.
  if (igmp != nullptr) rec.igmp = *igmp;
  HXK_ReturnStatus st = GnrConnCtrlEnqueue(conn, enable ? kOpMcastStatusOn : kOpMcastStatusOff, nullptr, &rec);
  if (st != HXK_OK)
    GNR_LOGST(2, st, "CP:[0x%x]: Failed to enqueue request for mcast %s operation status: %s", instId,
              OnOff(enable, "Enable", "Disable"), St(st));
  return st;
}

// Takes the portset before the instance locks and releases in reverse. When disabling, the domain
// is destroyed first and detached only if that succeeded, so after a failed destroy the instance
// keeps its domain.
HXK_ReturnStatus GnrProcessMcastStatusSet(GnrMcastStatus* rec, uint8_t enable) {
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = AcquirePortset(rec->conn, &ps);
  if (st != HXK_OK) return st;
  GnrInstance* inst = LockInstance(rec->instId);
  if (inst == nullptr) {
    hxk_PortsetRelease(ps);
    return HXK_NOT_FOUND;
  }
  if (enable) {
    st = EnableDomain(rec, ps, inst);
  } else if ((st = OZN_DestroyMRoutingDomain(rec->domainId)) == HXK_OK) {
    st = GnrDetachMRoutingDomain(ps, inst);
  } else {
    GNR_LOGST(2, st, "CP:Mcast Update: for GNR instance [I:0x%x] failed status: %s", inst->id, St(st));
  }
  UnlockInstance(inst);
  hxk_PortsetRelease(ps);
  return st;
}

// Refuses when the instance has a domain already, even one with the same id; a change needs a
// detach first. With a null ps the domain is recorded but the LIFs are not gone through.
HXK_ReturnStatus GnrAttachMRoutingDomain(hxk_Portset* ps, GnrInstance* inst, const uint8_t domainId[16]) {
  if (inst->mcastDomain != nullptr) {
    uint8_t old[16];
    OZN_GetMRoutingDomainID(inst->mcastDomain, old);
    GNR_LOGST(2, HXK_EXISTS, "INST:[I:0x%x] Failed to attach mcast routing domain [%s], existing domain [%s] status: %s",
              inst->id, GnrUuidText(domainId).s, GnrUuidText(old).s, St(HXK_EXISTS));
    return HXK_EXISTS;
  }
  OZN_MRoutingDomain* d = OZN_GetMRoutingDomainByID(domainId);
  if (d == nullptr) {
    GNR_LOGST(2, HXK_NOT_FOUND, "INST:[I:0x%x] Failed to attach mcast routing domain [%s] status: %s", inst->id,
              GnrUuidText(domainId).s, St(HXK_NOT_FOUND));
    return HXK_NOT_FOUND;
  }
  // Set before the walk because the backplane and overlay calls below read the domain through
  // lif->inst.
  inst->mcastDomain = d;
  GNR_LOG(1, "INST:[I:0x%x] Attached mcast routing domain [%s]", inst->id, GnrUuidText(domainId).s);
  if (ps != nullptr)
    ForEachMcastLif(inst, [ps](GnrLif* lif) {
      if (lif->flags & kLifBackplane) GnrMcastConfigBackplane(lif, 1);
      GnrUpdateVxlanMcastRouting(lif, 1, ps);
    });
  return HXK_OK;
}

// Mirrors the attach: the overlay is told before the backplane is cleared, and both happen while
// mcastDomain is still set, as the calls read it. With a null ps the overlay is not told, and the
// list is only emptied.
HXK_ReturnStatus GnrDetachMRoutingDomain(hxk_Portset* ps, GnrInstance* inst) {
  if (inst->mcastDomain == nullptr) {
    GNR_LOG(1, "INST:[I:0x%x] No mcast routing domain to detach", inst->id);
    return HXK_NOT_FOUND;
  }
  if (ps != nullptr)
    ForEachMcastLif(inst, [ps](GnrLif* lif) {
      GnrUpdateVxlanMcastRouting(lif, 0, ps);
      if (lif->flags & kLifBackplane) GnrMcastConfigBackplane(lif, 0);
    });
  // No LIF stays on the list of a domain that is gone.
  while (!ozn_ListEmpty(&inst->activeVmLifs)) {
    GnrLif* lif = OfVmLink(inst->activeVmLifs.next);
    ozn_ListUnlink(&lif->mcastVmLink);
    lif->onMcastVmList = 0;
    CountVmLif(lif->conn, ps, false);
  }
  // The id is copied out before the reference is dropped, because the log line below still needs
  // it.
  uint8_t id[16];
  OZN_GetMRoutingDomainID(inst->mcastDomain, id);
  OZN_UnrefMRoutingDomain(inst->mcastDomain);
  inst->mcastDomain = nullptr;
  inst->mcastBackplaneLif = nullptr;
  GNR_LOG(1, "INST:[I:0x%x] Detached mcast routing domain [%s]", inst->id, GnrUuidText(id).s);
  return HXK_OK;
}

// Reads the id and the enabled state up front, since the detach clears the pointer they come from.
// The domain is destroyed by id afterwards, outside the instance lock, and only if it was enabled.
void GnrMcastCleanup(GnrInstance* inst) {
  if (inst->mcastDomain == nullptr) return;
  uint8_t id[16];
  OZN_GetMRoutingDomainID(inst->mcastDomain, id);
  const bool enabled = OZN_IsMRoutingDomainEnabled(inst->mcastDomain) != 0;
  GnrWriteLock(inst->lock);
  GnrDetachMRoutingDomain(nullptr, inst);
  GnrWriteUnlock(inst->lock);
  if (enabled) OZN_DestroyMRoutingDomain(id);
}

// Enabling makes the LIF's id the domain's querier VNI and records the LIF only if that was
// accepted. Disabling sets VNI 0, and if that fails the recorded LIF stays as it was.
void GnrMcastConfigBackplane(GnrLif* lif, uint8_t enable) {
  GnrInstance* inst = lif->inst;
  if (inst->mcastDomain == nullptr) return;
  if (enable) {
    const bool ok = OZN_SetMRoutingDomainQuerierVni(inst->mcastDomain, lif->lifId) == HXK_OK;
    inst->mcastBackplaneLif = ok ? lif : nullptr;
  } else if (OZN_SetMRoutingDomainQuerierVni(inst->mcastDomain, 0) == HXK_OK) {
    inst->mcastBackplaneLif = nullptr;
  }
}

// The onMcastVmList flag makes a repeated call do nothing, so a LIF is linked once and counted
// once on its connection.
void GnrAddActiveVMLifToGnrInstance(GnrLif* lif, GnrInstance* inst, hxk_Portset* ps) {
  if (lif->onMcastVmList) return;
  ozn_ListAppend(&inst->activeVmLifs, &lif->mcastVmLink);
  lif->onMcastVmList = 1;
  CountVmLif(lif->conn, ps, true);
}

// The flag guards against unlinking a LIF that is not on the list and against lowering the
// connection's count twice.
void GnrRemoveActiveVMLifFromGnrInstance(GnrLif* lif, GnrInstance*, hxk_Portset* ps) {
  if (!lif->onMcastVmList) return;
  ozn_ListUnlink(&lif->mcastVmLink);
  lif->onMcastVmList = 0;
  CountVmLif(lif->conn, ps, false);
}

// The record goes both ways: it carries the domain id (zeroes without a domain) and the enable
// flag to the overlay, and vmPort comes back. With a null ps the overlay is not asked, so vmPort
// stays 0 and enabling adds no LIF to the list.
HXK_ReturnStatus GnrUpdateVxlanMcastRouting(GnrLif* lif, uint8_t enable, hxk_Portset* ps) {
  GnrInstance* inst = lif->inst;
  OverlayMcastRecord rec{};
  if (inst->mcastDomain != nullptr) OZN_GetMRoutingDomainID(inst->mcastDomain, rec.domainId);
  rec.enable = enable;
  HXK_ReturnStatus st = HXK_OK;
  if (ps != nullptr) st = OZNL2_SetNetworkMcastRouting(ps, lif->lifId, reinterpret_cast<hxk_uint8*>(&rec));
  if (enable) {
    if (st == HXK_OK && rec.vmPort && (lif->flags & kLifMcastRouting)) GnrAddActiveVMLifToGnrInstance(lif, inst, ps);
  } else {
    // Leaving the list does not depend on the overlay's answer, so a LIF with routing off is not
    // kept there.
    GnrRemoveActiveVMLifFromGnrInstance(lif, inst, ps);
  }
  GNR_LOG(1, "CP:Informed vxlan about Mcast Routing %s on lif: %s", OnOff(enable, "Enabled", "Disabled"), lif->name);
  return HXK_OK;
}

// Checks the request and queues it; the flag itself changes only when
// GnrLifProcessMcastRoutingRequest runs. A missing LIF and one that is not an overlay LIF both
// give HXK_NOT_FOUND.
HXK_ReturnStatus GnrLifConfigMcastRouting(uint32_t instId, const char* lifName, uint8_t enable) {
  GnrReadLock(gnrListLock);
  GnrInstance* inst = GNRGetInstanceById(instId);
  if (inst == nullptr) {
    GnrReadUnlock(gnrListLock);
    return HXK_NOT_FOUND;
  }
  GnrWriteLock(inst->lock);
  HXK_ReturnStatus st = HXK_NOT_FOUND;
  GnrLif* lif = GnrGetLifByName(lifName, inst);
  if (lif != nullptr && lif->type == kLifTypeOverlay) {
    // Both sides are reduced to true or false first, because the flag is a bit mask and enable may
    // be any non-zero value.
    if (((lif->flags & kLifMcastRouting) != 0) == (enable != 0)) {
      GNR_LIF_LOG(1, lif, "MCAST Routing already %s, nothing to do", OnOff(enable, "enabled", "disabled"));
      st = HXK_OK;
    } else {
      st = GnrConnCtrlEnqueue(lif->conn, enable ? kOpMcastEnable : kOpMcastDisable, lif);
    }
  }
  GnrWriteUnlock(inst->lock);
  GnrReadUnlock(gnrListLock);
  return st;
}

HXK_ReturnStatus GnrLifProcessMcastRoutingRequest(hxk_Portset* ps, GnrLif* lif, uint8_t enable) {
  if (lif->conn == nullptr) return HXK_BAD_PARAM;
  GnrInstance* inst = lif->inst;
  if (inst == nullptr) return HXK_NOT_FOUND;
  // Holds a portset only when it was acquired here, so one passed in by the caller is not released
  // below. It is taken before the instance lock.
  hxk_Portset* mine = nullptr;
  if (ps == nullptr) {
    HXK_ReturnStatus st = AcquirePortset(lif->conn, &mine);
    if (st != HXK_OK) return st;
    ps = mine;
  }
  GnrWriteLock(inst->lock);
  OZN_MRoutingDomain* d = inst->mcastDomain;
  if (enable) {
    // Set before the overlay is told, because GnrUpdateVxlanMcastRouting lists only LIFs with this
    // flag. Without a domain the flag alone is kept, and a later attach finds the LIF by it.
    lif->flags |= kLifMcastRouting;
    if (d != nullptr) {
      if (lif->flags & kLifBackplane) GnrMcastConfigBackplane(lif, 1);
      GnrUpdateVxlanMcastRouting(lif, 1, ps);
      GnrSendIGMPQuery(lif, (lif->flags & kLifBackplane) ? lif->addr : 0, 0, 0);
    }
  } else {
    if (d != nullptr) {
      // Undoes the enable steps in reverse, then drops the receivers the domain holds for this
      // LIF; the flag goes last.
      GnrUpdateVxlanMcastRouting(lif, 0, ps);
      if (lif->flags & kLifBackplane) GnrMcastConfigBackplane(lif, 0);
      OZN_MRoutingDomainIterateLocalRcvrs(d, 1, DeleteLifRcvrs, lif);
    }
    lif->flags &= ~kLifMcastRouting;
  }
  GnrWriteUnlock(inst->lock);
  if (mine != nullptr) hxk_PortsetRelease(mine);
  GNR_LOG(1, "CP:Mcast Routing %s on lif: %s", OnOff(enable, "Enabled", "Disabled"), lif->name);
  return HXK_OK;
}

// A LIF that goes takes its receivers and its place on the lists with it;
// the caller holds the instance lock for writing.
void GnrMcastLifDetach(GnrInstance* inst, GnrLif* lif) {
  // No portset is at hand here, so if this was the connection's last LIF with VMs the
  // all-multicast change is queued.
  GnrRemoveActiveVMLifFromGnrInstance(lif, inst, nullptr);
  if (inst->mcastBackplaneLif == lif) GnrMcastConfigBackplane(lif, 0);
  // The call above leaves the pointer set when the VNI could not be cleared or there is no domain,
  // so it is cleared here to keep the instance from pointing at a LIF that is gone.
  if (inst->mcastBackplaneLif == lif) inst->mcastBackplaneLif = nullptr;
  if (inst->mcastDomain != nullptr) OZN_MRoutingDomainIterateLocalRcvrs(inst->mcastDomain, 1, DeleteLifRcvrs, lif);
}

void GnrMcastVmPortEvent(uint32_t vni, uint8_t present) {
  GNR_LOG(1, "SYS:%s VM present on lif [%u]", OnOff(present, "Atleast one", "No"), vni);
  GnrLif* lif = GnrGetLifByVniAndType(vni, kLifTypeOverlay);
  if (lif == nullptr) return;
  GnrInstance* inst = lif->inst;
  // The lookup left the instance read-locked; the list changes under the
  // write lock, the LIF held across the gap.
  lif->refCount.fetch_add(1);
  GnrReadUnlock(inst->lock);
  GnrWriteLock(inst->lock);
  // The state is tested only now, under the write lock, because the domain, the routing flag or
  // the LIF itself may have changed while no lock was held.
  if (inst->mcastDomain != nullptr && (lif->flags & kLifMcastRouting) && !(lif->flags & kLifDetaching)) {
    if (present)
      GnrAddActiveVMLifToGnrInstance(lif, inst, nullptr);
    else
      GnrRemoveActiveVMLifFromGnrInstance(lif, inst, nullptr);
  }
  GnrWriteUnlock(inst->lock);
  GnrLifUnref(lif);
}

HXK_ReturnStatus GnrMcastConnectionSetPortAllMulti(GnrConnection* conn, uint8_t enable) {
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = AcquirePortset(conn, &ps);
  if (st != HXK_OK) return st;
  // The count is read afresh because the queued op may be out of date. If a LIF left and another
  // joined before the clear runs, n is 1 and the port keeps its mode, with HXK_OK returned.
  const uint64_t n = conn->mcastVmLifs.load();
  if (enable)
    st = n != 0 ? GnrInitializeMcastFRPLocked(ps, conn) : static_cast<HXK_ReturnStatus>(HXK_EXISTS);
  else if (n == 0)
    st = GnrTeardownMcastFRPLocked(ps, conn);
  hxk_PortsetRelease(ps);
  if (st == HXK_OK)
    GNR_LOG(1, "CNXN:[C:%s,P:%u] %s Multicast, setting filter to AllMulti", conn->switchName, conn->portId,
            OnOff(enable, "Enabled", "Disabled"));
  else
    GNR_LOGST(2, st, "CNXN:[C:%s,P:%u] Failed to %s AllMulti data portId[%d] status: %s", conn->switchName,
              conn->portId, OnOff(enable, "Enable", "Disable"), static_cast<int>(conn->portId), St(st));
  return st;
}

// The op code decides what object points to: a GnrMcastStatus for the domain ops, a GnrLif for the
// LIF ops, and nothing that is read for the others. A wrong pairing would be cast unchecked.
HXK_ReturnStatus GnrMcastRunOp(GnrConnection* conn, uint32_t op, void* object) {
  switch (op) {
    case kOpMcastStatusOn:
    case kOpMcastStatusOff:
      return GnrProcessMcastStatusSet(static_cast<GnrMcastStatus*>(object), op == kOpMcastStatusOn);
    case kOpMcastEnable:
    case kOpMcastDisable:
      return GnrLifProcessMcastRoutingRequest(nullptr, static_cast<GnrLif*>(object), op == kOpMcastEnable);
    case kOpIgmpRestart:
      return GnrMcastProcessIgmpRestart();
    case kOpAllMultiSet:
    case kOpAllMultiClear:
      return GnrMcastConnectionSetPortAllMulti(conn, op == kOpAllMultiSet);
    default:
      return HXK_NOT_SUPPORTED;
  }
}
