// Services the control plane hands the agent's tables to whose own code is
// not in the module yet: the VM bindings reported from the ports' IP tables.
// Each is weak, so the real one takes its place when it comes.
#include "gnl2_int.h"

#define GNL2_PENDING __attribute__((weak))

// Without the reports the tables' VM bindings are not sent.
GNL2_PENDING HXK_ReturnStatus GNL2CPVNISyncVMIPv4(GNL2_Network* network) {
  if (!GNL2_CPIsARPProxyEnabled(network)) GNL2_LOG(3, "ARP proxy not enabled");
  return HXK_OK;
}
GNL2_PENDING HXK_ReturnStatus GNL2CPVNISyncVMIPv6(GNL2_Network*) { return HXK_OK; }

GNL2_PENDING HXK_ReturnStatus GNL2_CPUpdatePortVMIPv4(GNL2_Port*, bool) { return HXK_OK; }
GNL2_PENDING HXK_ReturnStatus GNL2_CPUpdatePortVMIPv6(GNL2_Port*, bool) { return HXK_OK; }

