// A connection's overlay trunk: the router port becomes a trunk port of the
// overlay module while the connection has overlay LIFs, so it can hold
// their network references and carry their traffic.
#include "gnr_int.h"
#include "hxk/portset_class.h"
#include "ozn_gnl2.h"

namespace {

constexpr hxk_int32 kTrunkRouterPort = 1;

const char* St(HXK_ReturnStatus st) { return hxk_StatusToString(st); }

HXK_ReturnStatus Acquire(GnrConnection* conn, hxk_Portset** ps) {
  HXK_ReturnStatus st = hxk_PortsetAcquireByPortID(conn->portId, 1, ps);
  if (st != HXK_OK) GNR_LOG(2, "SYS:Failed to acquire portset lock for portId[%d] status: %s", conn->portId, St(st));
  return st;
}

}  // namespace

HXK_ReturnStatus GnrCreateVxlanTrunk(GnrConnection* conn) {
  if (conn->flags & kConnTrunk) return HXK_OK;
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = Acquire(conn, &ps);
  if (st != HXK_OK) return st;
  st = OZNL2_PortEnableTrunking(ps, conn->portId, kTrunkRouterPort);
  if (st != HXK_OK && st != HXK_EXISTS) {
    GNR_LOG(2, "CNXN:[C:%s,P:%u] Failed to Create VXLAN trunk status: %s", conn->switchName, conn->portId, St(st));
    conn->nextTrunkRetry = GnrNowSec() + kTrunkRetrySec;
    hxk_PortsetRelease(ps);
    return st;
  }
  HXK_ReturnStatus cb = OZNL2_RegisterEventNotificationCallback(ps, GnrEventNotificationFromGNL2Handler);
  if (cb != HXK_OK)
    GNR_LOG(2, "CNXN:[C:%s,P:%u] Failed to register Event Notification callback to L2 status: %s", conn->switchName,
            conn->portId, St(cb));
  HXK_ReturnStatus vm = OZNL2_AddGnrVMAC(ps, conn->mac);
  if (vm != HXK_OK && vm != HXK_EXISTS)
    GNR_LOG(2, "CNXN:[C:%s,P:%u] Failed to inform vmac to gnl2 status: %s", conn->switchName, conn->portId, St(vm));
  GNR_LOG(1, "CNXN:[C:%s,P:%u] Enabled vxlan trunk", conn->switchName, conn->portId);
  conn->flags |= kConnTrunk;
  hxk_PortsetRelease(ps);
  return HXK_OK;
}

HXK_ReturnStatus GnrDestroyVxlanTrunkLocked(GnrConnection* conn, hxk_Portset* ps) {
  if (!(conn->flags & kConnTrunk)) return HXK_OK;
  HXK_ReturnStatus st = OZNL2_DelGnrVMAC(ps, conn->mac);
  if (st != HXK_OK)
    GNR_LOG(2, "CNXN:[C:%s,P:%u] Failed to delete vmac from gnl2 status: %s", conn->switchName, conn->portId, St(st));
  // The overlay tells no one once the trunk goes; a portset without an
  // overlay instance has no callback to take.
  OZNL2_RegisterEventNotificationCallback(ps, nullptr);
  if ((st = OZNL2_PortDisableTrunking(ps, conn->portId)) != HXK_OK) {
    GNR_LOG(2, "CNXN:[C:%s,P:%u] Failed to Destroy VXLAN trunk status: %s", conn->switchName, conn->portId, St(st));
    return st;
  }
  GNR_LOG(1, "CNXN:[C:%s,P:%u] Destroyed vxlan trunk", conn->switchName, conn->portId);
  conn->flags &= ~kConnTrunk;
  return HXK_OK;
}

HXK_ReturnStatus GnrDestroyVxlanTrunk(GnrConnection* conn) {
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = Acquire(conn, &ps);
  if (st != HXK_OK) return st;
  st = GnrDestroyVxlanTrunkLocked(conn, ps);
  hxk_PortsetRelease(ps);
  return st;
}
