// Switch events that touch the overlay's objects: the first VM port of a
// network coming and its last going, told to the router module's
// callback, and the tunnel-endpoint VLAN the switch reports for an hxknic.
#include "gnl2_int.h"

namespace {

// The instance of the portset, held for the caller: a destroyed one is
// never touched.
GNL2_Instance* InstanceOfPortset(hxk_Portset* ps) {
  const char* name = hxk_PortsetName(ps);
  return name ? GNL2_GetInstanceByName(name, 0) : nullptr;
}

}  // namespace

void GNL2NotifyVMAttachDetachInstanceCB(GNL2_Network* network, bool attached) {
  GNL2_Instance* in = network->instance;
  OZNL2_EventNotificationCB cb = in ? in->eventCB : nullptr;
  if (cb == nullptr) return;
  uint32_t vms = 0;
  GNL2_NetworkLockNonexcl(network);
  for (ozn_ListLink* l = network->ports.next; l != &network->ports; l = l->next)
    vms += GNL2_PortOfNetworkLink(l)->isTrunkRef ? 0 : 1;
  GNL2_NetworkUnlockNonexcl(network);
  if (vms != (attached ? 1u : 0u)) return;
  OZNL2_EventRecord r{};
  r.kind = OZNL2_EVENT_VM_PORT;
  r.vmPort.vni = network->networkID;
  r.vmPort.attach = attached ? 1 : 0;
  cb(&r);
}

void GNL2PortsetEventCB(hxk_PortID portID, uint64_t, const void*, void*) {
  hxk_Portset* ps = nullptr;
  if (hxk_PortsetAcquireByPortID(portID, 0, &ps) != HXK_OK) {
    GNL2_LOG(5, "Port[%u] already disconnected", portID);
    return;
  }
  GNL2_Instance* in = InstanceOfPortset(ps);
  hxk_PortsetRelease(ps);
  if (in == nullptr) return;
  GNL2_InstanceLockNonexcl(in);
  GNL2_Hxknic* h = GNL2_GetHxknicByPortIDLocked(in, portID);
  if (h != nullptr && !(h->ifmFlags & GNL2_HXKNIC_UP)) {
    GNL2_LOG(5, "hxknic VLAN ID has not been initialized");
    h = nullptr;
  }
  if (h) GNL2_RefHxknic(h);
  GNL2_InstanceUnlockNonexcl(in);
  if (h != nullptr) {
    uint16_t vlan = GNL2_VLAN_UNKNOWN;
    HXK_ReturnStatus st = GNL2_GetZVPortVlanID(portID, &vlan);
    if (st != HXK_OK) {
      GNL2_ERR(st, "[switch:%s] Failed to retrieve port[%u] VLAN ID", in->psName, portID);
    } else if (vlan >= GNL2_VLAN_UNKNOWN) {
      GNL2_ERR(HXK_OK, "[switch:%s] Failed to retrieve port[%u] VLAN ID", in->psName, portID);
    } else {
      GNL2_LOG(3, "[hxknic:%s ID:%u switch:%s] VLAN ID[%u] updated", h->name, unsigned(h->endpointID), in->psName,
               unsigned(vlan));
      in->vlanID = vlan;
      h->vlanID = vlan;
    }
    GNL2_UnrefHxknic(h);
  }
  GNL2_UnrefInstance(in);
}
