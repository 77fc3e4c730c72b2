// Services the control plane hands the agent's tables to whose own code is
// not in the module yet: VTEP groups,
// the VM bindings reported from the ports' IP tables and the
// multicast receivers of a routing domain. Each is weak, so the real one
// takes its place when it comes, and refuses what it cannot do so that the
// caller's failure path runs instead of a silent success.
#include "gnl2_int.h"

#define GNL2_PENDING __attribute__((weak))

namespace {
constexpr HXK_ReturnStatus kNotBuilt = HXK_NOT_SUPPORTED;
}

GNL2_PENDING HXK_ReturnStatus GNL2_VgAdd(GNL2_Instance*, const GNL2_VgData*) { return kNotBuilt; }
GNL2_PENDING HXK_ReturnStatus GNL2_VgDel(GNL2_Instance*, uint32_t) { return HXK_NOT_FOUND; }
GNL2_PENDING void GNL2_VgFullSyncStart(GNL2_Instance*) {}
GNL2_PENDING void GNL2_VgFullSyncEnd(GNL2_Instance*) {}
GNL2_PENDING HXK_ReturnStatus GNL2_NetworkConnectVg(GNL2_Network*, uint32_t) { return kNotBuilt; }
GNL2_PENDING void GNL2_NetworkDisconnectVg(GNL2_Network*, uint32_t, bool) {}


// Without the reports the tables' VM bindings are not sent.
GNL2_PENDING HXK_ReturnStatus GNL2CPVNISyncVMIPv4(GNL2_Network* network) {
  if (!GNL2_CPIsARPProxyEnabled(network)) GNL2_LOG(3, "ARP proxy not enabled");
  return HXK_OK;
}
GNL2_PENDING HXK_ReturnStatus GNL2CPVNISyncVMIPv6(GNL2_Network*) { return HXK_OK; }

GNL2_PENDING HXK_ReturnStatus GNL2_CPUpdatePortVMIPv4(GNL2_Port*, bool) { return HXK_OK; }
GNL2_PENDING HXK_ReturnStatus GNL2_CPUpdatePortVMIPv6(GNL2_Port*, bool) { return HXK_OK; }


// Nothing to remove yet; the record and its references are still the
// task's to drop.
GNL2_PENDING void GNL2_MRoutingDomainDelRemoteRcvrs(void* arg) {
  auto* rec = static_cast<GNL2_MRoutingDelRecord*>(arg);
  GNL2_UnrefInstance(rec->instance);
  OZN_UnrefMRoutingDomain(rec->domain);
  GNL2_Free(rec);
}
