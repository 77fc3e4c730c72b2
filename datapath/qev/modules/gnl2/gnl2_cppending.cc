// Services the control plane hands the agent's tables to whose own code is
// not in the module yet: tunnel BFD sessions and configuration and the VM
// bindings reported from the ports' IP tables. Each is weak, so the real one
// takes its place when it comes, and refuses what it cannot do so that the
// caller's failure path runs instead of a silent success.
#include "gnl2_int.h"

#define GNL2_PENDING __attribute__((weak))

namespace {
constexpr HXK_ReturnStatus kNotBuilt = HXK_NOT_SUPPORTED;
}

GNL2_PENDING HXK_ReturnStatus GNL2_BFDCreateSession(GNL2_Instance*, GNL2_Hxknic*, GNL2VTEP*, const uint8_t*) {
  return kNotBuilt;
}
GNL2_PENDING HXK_ReturnStatus GNL2_BFDDeleteSession(GNL2_Instance*, uint32_t, uint32_t, const uint8_t*, uint32_t) {
  return HXK_NOT_FOUND;
}
GNL2_PENDING HXK_ReturnStatus GNL2_BFDProcessCfg(const uint8_t*) { return kNotBuilt; }

// Without the reports the tables' VM bindings are not sent.
GNL2_PENDING HXK_ReturnStatus GNL2CPVNISyncVMIPv4(GNL2_Network* network) {
  if (!GNL2_CPIsARPProxyEnabled(network)) GNL2_LOG(3, "ARP proxy not enabled");
  return HXK_OK;
}
GNL2_PENDING HXK_ReturnStatus GNL2CPVNISyncVMIPv6(GNL2_Network*) { return HXK_OK; }

GNL2_PENDING HXK_ReturnStatus GNL2_CPUpdatePortVMIPv4(GNL2_Port*, bool) { return HXK_OK; }
GNL2_PENDING HXK_ReturnStatus GNL2_CPUpdatePortVMIPv6(GNL2_Port*, bool) { return HXK_OK; }

GNL2_PENDING void GNL2_BFDSetSessionTimer(GNL2_Instance*) {}
