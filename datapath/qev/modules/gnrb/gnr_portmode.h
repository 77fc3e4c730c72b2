// The router's clients of the distributed switches' property stores: one
// record per switch (gnr_dsclient) with the registrations of the port
// modes (gnr_portmode_*).
#pragma once

#include "gnr_int.h"
#include "hxk/gns.h"

constexpr uint32_t kPortsetNameLen = 128;

struct GnrGnsClientHandles {
  ozn_ListLink link;
  char portset[kPortsetNameLen];
  hxk_GNSClient propClient;
  hxk_GNSClient remoteRouter;
  hxk_GNSClient proxyArp;
};

extern GnrLock gnrGnsClientLock;

// Under gnrGnsClientLock.
GnrGnsClientHandles* GnrGnsGetClientHandlesByPSName(const char* name);
HXK_ReturnStatus GnrGnsRegisterClients(const char* name);
HXK_ReturnStatus GnrGnsUnregisterClients(const char* name);

// What the port modes share: their port-property client on the switch
// (HXK_EXISTS when there is one), and the clearing of their property on
// ports of a switch, which removes their elements (vmOnly: VM ports only).
HXK_ReturnStatus GnrPortModeRegister(hxk_GNSClient* slot, const char* portset, const char* key,
                                     const hxk_GNSPortPropOps* ops);
HXK_ReturnStatus GnrPortModeClearPorts(const hxk_PortID* ports, size_t n, const char* key, bool vmOnly);

// Proxy-ARP router mode (gnr_portmode_proxyarp).
HXK_ReturnStatus GnrProxyArpEnable(GnrGnsClientHandles* client);
void GnrProxyArpDisable(GnrGnsClientHandles* client);
// Remote-router mode (gnr_portmode_remote).
HXK_ReturnStatus GnrRemoteRouterEnable(GnrGnsClientHandles* client);
void GnrRemoteRouterDisable(GnrGnsClientHandles* client);
// A /32 LIF of a control-plane instance stretched to a remote router, and
// whether the instance routes the address itself (a /32 route).
bool GnrRemoteRouterStretched(const GnrLif* lif);
bool GnrRemoteRouterLocalEgress(const GnrLif* lif, uint32_t addr);
