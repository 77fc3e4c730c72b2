// What the overlay module tells the router about a switch it trunks: the
// switch's control plane came back (a tunnel endpoint got its address), or
// one of its networks gained its first or lost its last VM port.
#include <cstring>

#include "gnr_int.h"
#include "ozn_gnl2.h"

namespace {

void ControlPlaneRestarted(const OZNL2_EventRecord* ev) {
  // The overlay fills the identity text; it need not end inside its field.
  char id[sizeof ev->switchID + 1];
  std::memcpy(id, ev->switchID, sizeof ev->switchID);
  id[sizeof ev->switchID] = '\0';
  GnrWriteLock(gnrConnectionLock);
  if (GnrConnection* conn = GnrFindConnectionInfoByMarrowId(id)) {
    GnrIgmpRestart(conn);
    if (GnrBridgingConfigured()) {
      HXK_ReturnStatus st = GnrConnCtrlEnqueue(conn, kOpOverlayRarps, nullptr);
      if (st != HXK_OK)
        GNR_LOG(2, "CNXN:[C:%s,P:%u] Cannot queue RARP announcements status: %s", conn->switchName, conn->portId,
                hxk_StatusToString(st));
    }
  }
  GnrWriteUnlock(gnrConnectionLock);
}

}  // namespace

void GnrEventNotificationFromGNL2Handler(const OZNL2_EventRecord* ev) {
  if (ev == nullptr) return;
  switch (ev->kind) {
    case OZNL2_EVENT_VTEP:
      ControlPlaneRestarted(ev);
      break;
    case OZNL2_EVENT_VM_PORT:
      GnrMcastVmPortEvent(ev->vmPort.vni, ev->vmPort.attach);
      break;
    default:
      break;
  }
}
