// Binding of switch ports to logical networks: the port record joins the
// network of its ID (made on the first port), and leaves it again; the last
// port's leaving destroys the network.
#include <cstring>

#include "gnl2_int.h"
#include "hxk/event.h"
#include "ozn_traceflow.h"

namespace {

constexpr HXK_ReturnStatus kNotFound = static_cast<HXK_ReturnStatus>(0xbad0003);

GNL2_Instance* InstanceOf(hxk_Portset* ps, uint32_t port) {
  GNL2_Instance* in = GNL2_GetInstanceByName(hxk_PortsetName(ps), 0);
  if (in == nullptr)
    GNL2_ERR(kNotFound, "No VXLAN instance for port[0x%0x] on GNS[%s]", port, hxk_PortsetName(ps));
  return in;
}

void NetworkMcastMAC(uint32_t ip, uint8_t* mac) {
  const uint8_t* b = GNL2_IPBytes(ip);
  if (ip != 0 && b[0] == 0 && b[1] == 0 && b[2] == 0) {
    std::memset(mac, 0, 6);
    return;
  }
  const uint8_t m[6] = {0x01, 0x00, 0x5e, static_cast<uint8_t>(b[1] & 0x7f), b[2], b[3]};
  std::memcpy(mac, m, 6);
}

// "portset.vni.change": three words in host order, as the switch reads them.
struct VniChange {
  uint32_t bound;
  uint32_t port;
  uint32_t vni;
};
static_assert(sizeof(VniChange) == 12, "the switch reads 12 bytes");

void PostVniChange(hxk_Portset* ps, uint32_t bound, uint32_t port, uint32_t vni) {
  VniChange ev{bound, port, vni};
  hxk_NetEventPortsetEventPost(ps, "portset.vni.change", &ev);
}

// Traceflow's leaf chain and the interface state of a port joining a
// reported network; on failure neither is left. Instance lock not held.
HXK_ReturnStatus StartPort(GNL2_Instance* in, GNL2_Port* port) {
  HXK_ReturnStatus st = TF_InsLeafIOChain(port->portID);
  if (st != HXK_OK) {
    // The traceflow module takes back what it inserted of a failed chain.
    GNL2_ERR(st, "Failed to insert traceflow IO chain for port [0x%x]", port->portID);
    return st;
  }
  GNL2_InstanceLockExcl(in);
  st = GNL2_IFMInitializePort(port);
  GNL2_InstanceUnlockExcl(in);
  if (st != HXK_OK) TF_DelLeafIOChain(port->portID);
  return st;
}

// What switch security learned of the VM reaches the agent; later bindings
// come as it snoops them.
void ReportVMIPs(GNL2_Instance* in, GNL2_Port* port) {
  GNL2_InstanceLockNonexcl(in);
  GNL2_PortLockNonexcl(port);
  GNL2_CPUpdatePortVMIPv4(port, false);
  GNL2_CPUpdatePortVMIPv6(port, false);
  GNL2_PortUnlockNonexcl(port);
  GNL2_InstanceUnlockNonexcl(in);
}

// The port's key keeps the network ID it failed with, marked blocked (its
// frames are dropped), until the next binding. The binding made the port's
// switch record before anything could fail, so this needs no memory.
void BlockPort(GNL2_Instance* in, uint32_t portID, uint32_t id) {
  HXK_ReturnStatus st = GNL2_IOCSetPortKey(portID, id | GNL2_KEY_DETACHED);
  if (st != HXK_OK) {
    GNL2_ALWAYS_ERR(st, "Failed to block port[0x%x] on GNS[%s]", portID, in->psName);
    return;
  }
  GNL2_ALWAYS("Block port[0x%x] on GNS[%s]", portID, in->psName);
}

// The port leaves the network again, and is blocked.
void UndoAndBlock(GNL2_Instance* in, GNL2_Port* port, uint32_t id) {
  const uint32_t portID = port->portID;
  GNL2_InstanceLockExcl(in);
  GNL2DestroyPortIntLate(port);
  GNL2_InstanceUnlockExcl(in);
  BlockPort(in, portID, id);
}

// The same network again: the port's per-port data, traceflow chain,
// interface state and MAC are taken afresh. A repair: it never blocks.
HXK_ReturnStatus RebindPort(hxk_Portset* ps, GNL2_Instance* in, GNL2_Port* port, uint32_t id) {
  GNL2InitZVPort(port, id);
  if (GNL2_IsInternalNetworkID(id)) return HXK_OK;
  HXK_ReturnStatus st = StartPort(in, port);
  if (st != HXK_OK) {
    GNL2_InstanceLockExcl(in);
    GNL2_IFMCleanupPortEarly(port);
    GNL2_DetachZVPort(port->portID, 0);
    GNL2_InstanceUnlockExcl(in);
    return st;
  }
  GNL2_PortL2AddrUpdate(port, nullptr);
  // Cleared and set again, the port withdrew its VM addresses at the agent.
  ReportVMIPs(in, port);
  GNL2_LOG(3, "VNI %d is set.", int(id));
  PostVniChange(ps, 1, port->portID, id);
  return HXK_OK;
}

}  // namespace

HXK_ReturnStatus GNL2_SetPortGNL2ID(hxk_Portset* ps, uint32_t portID, uint32_t id) {
  GNL2_Instance* in = InstanceOf(ps, portID);
  if (in == nullptr) return HXK_WOULD_BLOCK;
  FC_InvalidateFlows(FC_INVAL_PORT_LOGICAL_SWITCH, portID);
  HXK_ReturnStatus st = HXK_OK;
  GNL2_Port* port = nullptr;
  GNL2_Network* network = nullptr;
  GNL2_InstanceLockNonexcl(in);
  GNL2_Port* existing = GNL2_GetInstancePortLocked(in, portID);
  uint32_t bound = existing && existing->network ? existing->network->networkID : 0;
  if (bound == id) GNL2_RefPort(existing);
  GNL2_InstanceUnlockNonexcl(in);
  if (bound == id) {
    st = RebindPort(ps, in, existing, id);
    GNL2_UnrefPort(existing);
    GNL2_UnrefInstance(in);
    return st;
  }
  if (bound != 0) {
    GNL2_UnrefInstance(in);
    GNL2_ALWAYS("Changing port[0x%x] VXLAN ID[%u] is not supported", portID, id);
    return HXK_NOT_SUPPORTED;
  }
  // A tunnel endpoint's or a trunk port's record is linked as such; it
  // cannot join a network as well.
  uint32_t key = 0;
  if (GNL2_IOCGetPortKey(portID, &key) == HXK_OK && (key & (GNL2_KEY_HXKNIC | GNL2_KEY_TRUNK)) != 0) {
    if (key & GNL2_KEY_HXKNIC) GNL2_ALWAYS("Port[0x%x] is configured to be a GNL2-IP hxknic", portID);
    else GNL2_ALWAYS("Port[0x%x] is configured to be a VXLAN trunk port", portID);
    GNL2_UnrefInstance(in);
    return HXK_EXISTS;
  }
  // Blocking writes the key into the port's switch record: made here, a
  // port that cannot have one is refused before anything changed, and no
  // later failure leaves the port open for want of memory to block it.
  GNL2_ZVPort* zv = nullptr;
  if ((st = GNL2_IOCZVPortGet(portID, true, &zv)) != HXK_OK) {
    GNL2_ERR(st, "Failed to make the switch record of port[0x%x]", portID);
    GNL2_UnrefInstance(in);
    return st;
  }
  st = GNL2CreatePort(in, portID, GNL2_PROP_NETWORK, &port, false);
  if (st == HXK_EXISTS) {
    // The properties the record had: the overlay ID's bit is this call's.
    GNL2_LOG(3, "Properties[%0x] already set", unsigned(port->propBits & ~GNL2_PROP_NETWORK));
    st = HXK_OK;
  }
  if (st != HXK_OK) {
    BlockPort(in, portID, id);
    GNL2_UnrefInstance(in);
    return st;
  }
  // The detached bit is the blocked bit: a port that left its network has
  // it as well as one whose binding failed.
  if (key & GNL2_KEY_DETACHED) GNL2_LOG(3, "Previously blocked [net key %x]", key);
  GNL2_InstanceLockExcl(in);
  network = GNL2_GetNetworkByGNL2IDLocked(in, id);
  if (network == nullptr && (st = GNL2_CreateNetwork(in, id, &network)) != HXK_OK) {
    GNL2_InstanceUnlockExcl(in);
    GNL2ClosePort(port, GNL2_PROP_NETWORK, false);
    BlockPort(in, portID, id);
    GNL2_UnrefInstance(in);
    return st;
  }
  if ((port->propBits & GNL2_PROP_MCASTIP) && port->mcastIP != network->mcastIP) {
    GNL2_NetworkLockExcl(network);
    network->mcastIP = port->mcastIP;
    NetworkMcastMAC(network->mcastIP, network->mcastMAC);
    GNL2_NetworkUnlockExcl(network);
    GNL2_NetworkMcastGroupChanged(network);
  }
  GNL2AttachPortToNetwork(network, port);
  st = GNL2InitZVPort(port, id);
  if (st != HXK_OK) {
    GNL2_InstanceUnlockExcl(in);
    GNL2_ERR(st, "Failed to init port overlay");
    UndoAndBlock(in, port, id);
    GNL2_UnrefInstance(in);
    return st;
  }
  // The switch posts no address changes here: the port's MAC is read as
  // it joins, before it is reported behind its hxknic.
  uint8_t mac[6];
  GNL2_PortLockExcl(port);
  if (hxk_PortGetUnicastAddr(portID, mac) == HXK_OK) std::memcpy(port->mac, mac, 6);
  GNL2_PortUnlockExcl(port);
  GNL2_InstanceUnlockExcl(in);
  if (GNL2_IsInternalNetworkID(id)) {
    GNL2_UnrefInstance(in);
    return HXK_OK;
  }
  if ((st = StartPort(in, port)) != HXK_OK) {
    UndoAndBlock(in, port, id);
    GNL2_UnrefInstance(in);
    return st;
  }
  ReportVMIPs(in, port);
  GNL2_LOG(3, "VNI %d is set.", int(id));
  PostVniChange(ps, 1, portID, id);
  GNL2_UnrefInstance(in);
  return HXK_OK;
}

HXK_ReturnStatus GNL2_ClearPortGNL2ID(hxk_Portset* ps, uint32_t portID, bool destroy) {
  GNL2_Instance* in = InstanceOf(ps, portID);
  if (in == nullptr) return HXK_NOT_FOUND;
  GNL2_InstanceLockNonexcl(in);
  GNL2_Port* port = GNL2_GetInstancePortLocked(in, portID);
  uint32_t vni = port && port->network ? port->network->networkID : 0;
  if (vni != 0) GNL2_RefPort(port);
  GNL2_InstanceUnlockNonexcl(in);
  FC_InvalidateFlows(FC_INVAL_PORT_LOGICAL_SWITCH, portID);
  if (port == nullptr) {
    GNL2_LOG(5, "[switch:%s] GNL2 port[0x%0x] not exists", in->psName, portID);
    GNL2_UnrefInstance(in);
    return HXK_NOT_FOUND;
  }
  if (vni == 0) {
    GNL2_LOG(5, "GNL2 network not exists");
    GNL2_UnrefInstance(in);
    return HXK_NOT_FOUND;
  }
  // A port cleared before without being destroyed has left the switch's
  // data already; only the destruction is left to do.
  if (GNL2_GetPortFromNcsByPortID(portID) == port) {
    // The all-ones MAC: the agent forgets the port's VM addresses and MAC.
    static const uint8_t kNoMac[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    GNL2_PortL2AddrUpdate(port, kNoMac);
    GNL2_SwDestroyPort(port);
    if (!GNL2_IsInternalNetworkID(vni)) TF_DelLeafIOChain(portID);
    GNL2_InstanceLockExcl(in);
    GNL2_IFMCleanupPortEarly(port);
    GNL2_DetachZVPort(portID, 0);
    GNL2_InstanceUnlockExcl(in);
    if (!GNL2_IsInternalNetworkID(vni) && (vni & 0x3f000000u) == 0) {
      GNL2_LOG(3, "VNI %d NETWORK_ID%d is cleared.", int(vni), int(vni));
      PostVniChange(ps, 0, portID, vni);
    }
  }
  if (destroy) {
    GNL2_InstanceLockExcl(in);
    if (port->network != nullptr) GNL2DestroyPortIntLate(port);
    GNL2_InstanceUnlockExcl(in);
  }
  GNL2_UnrefPort(port);
  GNL2_UnrefInstance(in);
  return HXK_OK;
}

// Instance write lock held: the port leaves its network, a network left
// without ports goes, and the port's binding property is closed.
void GNL2DestroyPortIntLate(GNL2_Port* port) {
  GNL2_Network* network = port->network;
  // The IP tables must not keep bindings whose owner is about to be freed.
  if (GNL2_Instance* in = port->instance) {
    hxk_SpinlockWriteLock(GNL2_L(in->ipCacheLock));
    GNL2_RemovePortIPList(port);
    GNL2_RemovePortIPv6List(port);
    hxk_SpinlockWriteUnlock(GNL2_L(in->ipCacheLock));
  }
  GNL2_IFMCleanupPortEarly(port);
  GNL2_IFMCleanupPortLate(port);
  // A destroyed overlay port's frames are dropped until it joins again.
  GNL2_DetachZVPort(port->portID, (network ? network->networkID : 0) | GNL2_KEY_DETACHED);
  GNL2DetachPortFromNetwork(port);
  if (network != nullptr && network->portCount == 0) GNL2_DestroyNetwork(network);
  if (port->propBits & GNL2_PROP_NETWORK) GNL2ClosePort(port, GNL2_PROP_NETWORK, true);
}

void GNL2PortDisconnectCB(hxk_SwitchPortID portID, void*, void* cbData) {
  hxk_Portset* ps = nullptr;
  if (hxk_PortsetAcquireByPortID(portID, 0, &ps) != HXK_OK) return;
  const char* name = hxk_PortsetName(ps);
  bool mine = name != nullptr && cbData != nullptr && std::strcmp(name, static_cast<const char*>(cbData)) == 0;
  hxk_PortsetRelease(ps);
  if (!mine) return;
  GNL2_Instance* in = GNL2_GetInstanceByName(static_cast<const char*>(cbData), 0);
  if (in == nullptr) return;
  GNL2_LOG(5, "Received port[%u] state update message on portset[%s]: disconnect", portID, in->psName);
  GNL2_InstanceLockExcl(in);
  GNL2_Port* port = GNL2_GetInstancePortLocked(in, portID);
  if (port != nullptr) {
    if (port->network != nullptr) GNL2_LOG(3, "Port is to disconnect. Destroy GNL2_Port");
    GNL2ForgetGonePortLocked(port);
  }
  GNL2_InstanceUnlockExcl(in);
  // A tunnel endpoint's port takes its hxknic with it.
  if (GNL2_Hxknic* h = GNL2_GetHxknicByPortID(in, portID)) {
    GNL2DestroyHxknicInt(h);
    GNL2_UnrefHxknic(h);
  }
  GNL2_UnrefInstance(in);
}

// Instance write lock held; the port's switch port is gone. Its record
// leaves the instance whole, whatever keys it still had (a group address
// too): a record left behind would keep the instance busy for good.
void GNL2ForgetGonePortLocked(GNL2_Port* port) {
  GNL2_RefPort(port);
  if (port->network != nullptr) GNL2DestroyPortIntLate(port);
  GNL2ForgetGoneTrunkLocked(port);
  for (uint16_t bit = 1; bit != 0 && port->propBits != 0; bit = static_cast<uint16_t>(bit << 1))
    if (port->propBits & bit) GNL2ClosePort(port, bit, true);
  port->mcastIP = 0;
  GNL2_UnrefPort(port);
}

// Ports whose switch port has gone are taken down with their networks.
void GNL2CleanupDisconnectedPorts(GNL2_Instance* instance) {
  GNL2_InstanceLockExcl(instance);
  for (ozn_ListLink *l = instance->ports.next, *next; l != &instance->ports; l = next) {
    next = l->next;
    GNL2_Port* p = GNL2_PortOfInstanceLink(l);
    hxk_Portset* ps = nullptr;
    if (hxk_PortsetAcquireByPortID(p->portID, 0, &ps) == HXK_OK) {
      hxk_PortsetRelease(ps);
      continue;
    }
    GNL2ForgetGonePortLocked(p);
  }
  GNL2_InstanceUnlockExcl(instance);
}

// The network takes its port's group; a network keeps the group it has
// when a port's key goes, since every port of it carries the same group.
void GNL2_SetNetworkMcast(GNL2_Network* network, uint32_t ip) {
  GNL2_NetworkLockExcl(network);
  network->mcastIP = ip;
  NetworkMcastMAC(ip, network->mcastMAC);
  GNL2_NetworkUnlockExcl(network);
  FC_InvalidateFlows(FC_INVAL_OVERLAY_LOOKUP, reinterpret_cast<hxk_uint64>(network->instance->psName));
  GNL2_NetworkMcastGroupChanged(network);
}

HXK_ReturnStatus GNL2_SetPortMcastIP(hxk_Portset* ps, uint32_t portID, uint32_t ip) {
  GNL2_Instance* in = InstanceOf(ps, portID);
  if (in == nullptr) return HXK_WOULD_BLOCK;
  GNL2_Port* port = nullptr;
  HXK_ReturnStatus st = GNL2CreatePort(in, portID, GNL2_PROP_MCASTIP, &port, false);
  if (st == HXK_EXISTS) st = HXK_OK;
  if (st == HXK_OK) {
    GNL2_InstanceLockExcl(in);
    port->mcastIP = ip;
    if (port->network != nullptr && port->network->mcastIP != ip) GNL2_SetNetworkMcast(port->network, ip);
    GNL2_InstanceUnlockExcl(in);
  }
  GNL2_UnrefInstance(in);
  return st;
}

HXK_ReturnStatus GNL2_ClearPortMcastIP(hxk_Portset* ps, uint32_t portID) {
  GNL2_Instance* in = InstanceOf(ps, portID);
  if (in == nullptr) return HXK_NOT_FOUND;
  GNL2_InstanceLockExcl(in);
  GNL2_Port* port = GNL2_GetInstancePortLocked(in, portID);
  HXK_ReturnStatus st = HXK_NOT_FOUND;
  if (port != nullptr && (port->propBits & GNL2_PROP_MCASTIP)) {
    port->mcastIP = 0;
    GNL2ClosePort(port, GNL2_PROP_MCASTIP, true);
    st = HXK_OK;
  }
  GNL2_InstanceUnlockExcl(in);
  GNL2_UnrefInstance(in);
  return st;
}

HXK_ReturnStatus GNL2_SetPortUDPPortsBasedHash(hxk_Portset* ps, uint32_t portID) {
  GNL2_Instance* in = InstanceOf(ps, portID);
  if (in == nullptr) return HXK_WOULD_BLOCK;
  GNL2_Port* port = nullptr;
  HXK_ReturnStatus st = GNL2CreatePort(in, portID, GNL2_PROP_UDP_HASH, &port, false);
  if (st == HXK_OK || st == HXK_EXISTS) {
    port->udpPortsHash = 1;
    // Flows of a port that existed were hashed without its UDP ports.
    if (st == HXK_EXISTS) FC_InvalidateFlows(FC_INVAL_PORT_UDP_PORTS_HASH, portID);
    st = HXK_OK;
  } else {
    GNL2_ERR(st, "Failed to enable UDP ports based hash");
  }
  GNL2_UnrefInstance(in);
  return st;
}

HXK_ReturnStatus GNL2_ClearPortUDPPortsBasedHash(hxk_Portset* ps, uint32_t portID) {
  GNL2_Instance* in = InstanceOf(ps, portID);
  if (in == nullptr) return HXK_NOT_FOUND;
  GNL2_InstanceLockExcl(in);
  GNL2_Port* port = GNL2_GetInstancePortLocked(in, portID);
  HXK_ReturnStatus st = HXK_OK;
  if (port != nullptr && (port->propBits & GNL2_PROP_UDP_HASH)) {
    port->udpPortsHash = 0;
    FC_InvalidateFlows(FC_INVAL_PORT_UDP_PORTS_HASH, portID);
    GNL2ClosePort(port, GNL2_PROP_UDP_HASH, true);
  } else {
    GNL2_ERR(HXK_OK, "GNL2_Port not created");
    st = kNotFound;
  }
  GNL2_InstanceUnlockExcl(in);
  GNL2_UnrefInstance(in);
  return st;
}
