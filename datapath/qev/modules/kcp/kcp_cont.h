// Containers: what the container files share.
#pragma once

#include "kcp_int.h"

namespace ozn::kcp {

// The value of "com.talvor.net.container": VLAN id x 16 (0xFFF0 marks the
// VM port itself, with a zero MAC), then the container's MAC.
struct __attribute__((packed)) KCPContainerPropValue {
  hxk_uint16 vlanField;
  hxk_uint8 mac[6];
};

struct KCPContainerEntry {
  hxk_uint32 vmPortId;  // with vlanId: the 6-byte key
  hxk_uint16 vlanId;
  hxk_uint32 containerPortId;
  hxk_IOChainHandle ioChainElement;
  ozn_HashRcuLink hashLink;
  hxk_uint64 rcuHead;
};
static_assert(offsetof(KCPContainerEntry, vlanId) == 4, "key of 6 bytes at the start");

// Inside a read section of the core's domain: the container port of
// (VM port, VLAN).
bool KCP_ContainerHashFindPortLocked(hxk_uint32 vmPort, hxk_uint16 vlan, hxk_uint32* containerPort);

// Whether the enhanced datapath's slow-path output is known already.
bool KCP_QuillanSlowpathKnown();

HXK_ReturnStatus KCPContainer_Input(hxk_IOChainHandle self, hxk_PortID port, hxk_PktList* list, void* priv);
HXK_ReturnStatus KCPContainer_Output(hxk_IOChainHandle self, hxk_PortID port, hxk_PktList* list, void* priv);

}  // namespace ozn::kcp
