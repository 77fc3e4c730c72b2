// Teardown of networks, routing domains and instances, and the instance's
// one-second timer. Objects are unlinked under their locks and freed after a
// grace period: the datapath reads them without locks.
#include <cstring>

#include "gnl2_bfd.h"
#include "gnl2_int.h"
#include "gnl2_sttfrag.h"

HXK_ReturnStatus GNL2_DestroyNetwork(GNL2_Network* network) {
  GNL2_Instance* in = network->instance;
  GNL2_LOG(3, "[network:%d switch:%s] Destroy GNl2 network", int(network->networkID), in ? in->psName : "");
  GNL2_CPUpdateVNI(network, 0);
  GNL2_RefNetwork(network);
  GNL2_ClrVTEPs(&network->vteps, network->lock, false);
  GNL2_LOG(3, "Detach network from instance");
  GNL2_NetworkLockExcl(network);
  if (in != nullptr && GNL2_GetNetworkFromHTLocked(in, network->networkID) == network)
    ozn_HashRcuRemove(in->networkTable, &network->htLink);
  if (network->link.next != nullptr) ozn_ListUnlink(&network->link);
  GNL2_NetworkDisconnectVg(network, 0, false);
  GNL2_NetworkDropMcastRoutingLocked(network);
  GNL2_NetworkUnlockExcl(network);
  if (in != nullptr) in->networkCount--;
  gnl2NetworkCount.fetch_sub(1);
  GNL2_UnrefNetwork(network);
  GNL2_UnrefNetwork(network);
  return HXK_OK;
}

HXK_ReturnStatus GNL2_DestroyRoutingDomain(GNL2_Instance* instance, GNL2_RoutingDomain* rd, bool global) {
  GNL2_LOG(3, "Destroy GNl2 RoutingDomain, is global: %s", global ? "True" : "False");
  GNL2_RefRoutingDomain(rd);
  GNL2_ClrVTEPs(&rd->vteps, rd->lock, false);
  if (!global) {
    for (ozn_ListLink* l = instance->networks.next; l != &instance->networks; l = l->next) {
      GNL2_Network* n = GNL2_NetworkOfLink(l);
      GNL2_NetworkLockExcl(n);
      if (n->routingDomain != nullptr && std::memcmp(n->routingDomain->uuid, rd->uuid, 16) == 0) {
        GNL2_LOG(3, "Removing routing domainrefernce as it is being deleted");
        GNL2DetachNetworkFromRoutingDomainLocked(instance, n);
      }
      GNL2_NetworkUnlockExcl(n);
    }
  }
  GNL2DetachRoutingDomainFromInstance(rd, global);
  GNL2_UnrefRoutingDomain(rd);
  return HXK_OK;
}

void GNL2CleanupRoutingDomains(GNL2_Instance* instance) {
  GNL2_InstanceLockExcl(instance);
  while (!ozn_ListEmpty(&instance->routingDomains))
    GNL2_DestroyRoutingDomain(instance, GNL2_RDOfLink(instance->routingDomains.next), false);
  if (instance->globalRD != nullptr) GNL2_DestroyRoutingDomain(instance, instance->globalRD, true);
  GNL2_InstanceUnlockExcl(instance);
}

HXK_ReturnStatus GNL2_DestroyInstance(hxk_Portset*, GNL2_Instance* instance) {
  GNL2CleanupDisconnectedPorts(instance);
  GNL2CleanupRoutingDomains(instance);
  GNL2_InstanceLockNonexcl(instance);
  bool busy = instance->hxknicCount != 0 || instance->portCount != 0;
  if (busy) {
    GNL2_ALWAYS("[switch:%s] Still ports on the instance: hxknic[%u] port[%u]", instance->psName,
                unsigned(instance->hxknicCount), unsigned(instance->portCount));
    for (GNL2_Hxknic* h = instance->hxknicHead; h; h = h->next)
      GNL2_ALWAYS("[switch:%s] still existing hxknic portID  %u", instance->psName, h->portID);
    for (ozn_ListLink* l = instance->ports.next; l != &instance->ports; l = l->next)
      GNL2_ALWAYS("[switch:%s] still existing gnl2Port ID %u", instance->psName, GNL2_PortOfInstanceLink(l)->portID);
    if (!ozn_ListEmpty(&instance->trunks)) GNL2_ALWAYS("[switch:%s] non-empty Trunk List", instance->psName);
  }
  GNL2_InstanceUnlockNonexcl(instance);
  if (busy) return HXK_BUSY;
  // A network only a restore made, whose ports never came back, has no last
  // port to take it down: it goes with its instance, or unload waits for it.
  GNL2_InstanceLockExcl(instance);
  while (!ozn_ListEmpty(&instance->networks)) GNL2_DestroyNetwork(GNL2_NetworkOfLink(instance->networks.next));
  GNL2_InstanceUnlockExcl(instance);
  GNL2_CPUpdateInstance(instance, 0);
  hxk_SpinlockLock(GNL2_L(gnl2ModuleLock));
  ozn_ListUnlink(&instance->link);
  hxk_SpinlockUnlock(GNL2_L(gnl2ModuleLock));
  gnl2InstanceCount.fetch_sub(1);
  GNL2_InstanceLockExcl(instance);
  GNL2_BFDDeleteInstanceSessions(&instance->bfd);
  GNL2_BFDDeleteInstanceOverflowSessions(&instance->bfd);
  GNL2_InstanceUnlockExcl(instance);
  if (instance->portEvent != nullptr) hxk_NetEventPortEventUnsubscribe(instance->portEvent);
  instance->portEvent = nullptr;
  GNL2_ALWAYS("VXLAN instance[%s] destroyed", instance->psName);
  GNL2_UnrefInstance(instance);
  return HXK_OK;
}

void GNL2InstanceTimerCB(void* arg) {
  auto* in = static_cast<GNL2_Instance*>(arg);
  if (in->link.next == nullptr && in->link.prev == nullptr) {
    // Destroyed: this run gives up the timer and its reference.
    if (in->timer != 0) ozn_TimerCancel(in->timer, HXK_FALSE);
    in->timer = 0;
    GNL2_UnrefInstance(in);
    return;
  }
  GNL2_CPSocketCheck();
  GNL2_CPCheckOutOfSync(in);
  GNL2_CPCheckConnUp(in);
  GNL2_InstanceLockNonexcl(in);
  for (ozn_ListLink* l = in->networks.next; l != &in->networks; l = l->next) {
    GNL2_NetworkVTEPExpirationTimerCB(GNL2_NetworkOfLink(l));
    GNL2_NetworkVgExpirationTimerCB(GNL2_NetworkOfLink(l));
    GNL2_AgeMappingTable(GNL2_NetworkOfLink(l));
  }
  for (ozn_ListLink* l = in->routingDomains.next; l != &in->routingDomains; l = l->next)
    GNL2_RoutingDomainVTEPExpirationTimerCB(GNL2_RDOfLink(l));
  GNL2_InstanceUnlockNonexcl(in);
  OZN_PktFragRemoveExpired(in->sttFrags);
  GNL2_InstanceLockExcl(in);
  GNL2_BFDSessionTimerCB(in);
  GNL2_InstanceUnlockExcl(in);
  GNL2_IFMCheckHxknicsStatus(in);
  in->tick = static_cast<uint16_t>(in->tick + 1);
  if (in->tick % 60 == 0) {
    HXK_ReturnStatus st = GNL2_RouteRequestDefaultGateway();
    if (st != HXK_OK && GNL2_LogLevel(gnl2LogHandle) >= 6)
      GNL2_LogLine(gnl2LogHandle, 6, false, true, st, __func__, __LINE__, "Failed to request default gateway");
  }
}
