// The overlay channel "gnl2_hxklink": its start and stop, message buffers,
// session control, state and membership reports, and the receive dispatcher.
// A received message is checked whole before any handler reads it: the
// agent's lengths and counts are outside input.
#include <arpa/inet.h>

#include <cstring>

#include "gnl2_int.h"
#include "gnl2_wire.h"

using gnl2wire::Be16;
using gnl2wire::Be32;
using gnl2wire::Put16;
using gnl2wire::Put32;

// A report that cannot be posted, a malformed message or a failed probe raises cpOutOfSync, and
// the agent reads it through a state query. GNL2_CPFullSync clears it at its start and sets
// cpFullSyncDone only if it is still clear at the end.
uint8_t cpOutOfSync = 0, cpFullSyncDone = 0, cpIsActivated = 0;
GNL2_CPCfgParams gnl2CPCfgParams = {4086, 1000, 100, 20, 720000000u, 600000000u, 600000000u};

namespace {

constexpr HXK_ReturnStatus kNotReady = static_cast<HXK_ReturnStatus>(0xbad0039);
constexpr HXK_ReturnStatus kUnsupported = static_cast<HXK_ReturnStatus>(0xbad0020);
constexpr HXK_ReturnStatus kNotFound = static_cast<HXK_ReturnStatus>(0xbad0003);
constexpr HXK_ReturnStatus kBadValue = static_cast<HXK_ReturnStatus>(0xbad0007);
constexpr uint32_t kQueueLimit = 4096;

ozn_CPChannel* gnl2CPChannel = nullptr;

// Every outgoing message is accepted.
hxk_Bool GNL2CPMsgCheck(ozn_CPMsgNode*) { return HXK_TRUE; }
const ozn_CPChannelTxOps gnl2CpTxOps = {GNL2CPMsgCheck, nullptr};
const ozn_CPChannelRxOps gnl2CpRxOps = {GNL2CPMsgProcess};

uint8_t* Bytes(ozn_CPMsgNode* node) { return reinterpret_cast<uint8_t*>(&node->hdr); }

// A zero-filled message of `len` bytes with its header set.
ozn_CPMsgNode* NewMsg(uint16_t type, uint16_t len) {
  // The length counts the 4-byte header, so a body starts at offset 4. A failed allocation gives
  // null, which PostReport accepts and turns into HXK_NO_MEMORY.
  ozn_CPMsgNode* n = GNL2_CPTaskAlloc(len);
  if (n == nullptr) return nullptr;
  std::memset(Bytes(n), 0, len);
  Put16(Bytes(n), type);
  Put16(Bytes(n) + 2, len);
  return n;
}

const char* TrueFalse(uint8_t v) { return v ? "True" : "False"; }

// Posts a one-message report; a failure marks the control plane out of sync.
HXK_ReturnStatus PostReport(ozn_CPMsgNode* node, const char* what) {
  // The node is handed over to GNL2_CPWorldPostTask, which frees it when it refuses, so callers
  // must not touch it after this. Raising the flag makes GNL2_CPIsReady false, which holds back
  // later single reports until a new full sync.
  HXK_ReturnStatus st = HXK_NO_MEMORY;
  if (node) st = GNL2_CPWorldPostTask(node);
  if (st != HXK_OK) {
    GNL2_ERR(st, "Failed to post message (%s)", what);
    cpOutOfSync = 1;
  } else {
    GNL2_LOG(5, "Succeeded to post message (%s): %s", what, TrueFalse(cpOutOfSync));
  }
  return st;
}

// ---- configure ----
// Items 257, 258 and 261: {instance, VNI, value} of one network.
void ConfigureNetworkItem(uint16_t type, const uint8_t* v) {
  const char* what = type == GNL2_CFG_MCAST_PROXY ? "mcast proxy configuration"
                     : type == GNL2_CFG_ARP_PROXY ? "arp proxy configuration"
                                                  : "mac limit config message";
  GNL2_Instance* in = GNL2_GetInstanceByID(static_cast<int32_t>(Be32(v)));
  if (in == nullptr) {
    GNL2_ERR(kNotFound, "Can't find instance when processing %s, probably it has been destroyed", what);
    return;
  }
  // The field after the VNI is read in two ways: its first byte is the on/off switch of the
  // proxies, while the MAC limit uses all four bytes.
  const uint32_t vni = Be32(v + 4);
  if (type == GNL2_CFG_ARP_PROXY && v[8]) {
    // Turning the proxy on puts the ports' bindings back in the instance
    // tables: the portset keeps the ports where they are meanwhile.
    hxk_Portset* ps = nullptr;
    HXK_ReturnStatus st = hxk_PortsetAcquireByName(in->psName, 1, &ps);
    if (st != HXK_OK) {
      GNL2_ERR(st, "[switch:%s] Failed to acquire the portset", in->psName);
    } else {
      // The portset is acquired before the instance lock and released after it. ProcessLinkChange
      // keeps the same order, and a new path needing both should too, or the two could deadlock.
      GNL2_InstanceLockExcl(in);
      GNL2_Network* n = GNL2_GetNetworkByGNL2IDLocked(in, vni);
      if (n == nullptr)
        GNL2_ERR(kNotFound, "[switch:%s] Failed to find network for VNI %d! Ignore %s for this VNI", in->psName,
                 int(vni), what);
      else if (n->instance != nullptr)
        GNL2CPEnableARPProxy(n);
      GNL2_InstanceUnlockExcl(in);
      hxk_PortsetRelease(ps);
    }
    GNL2_UnrefInstance(in);
    return;
  }
  // What remains does not add bindings to the ports, so the shared lock is enough to hold on to
  // the network found.
  GNL2_InstanceLockNonexcl(in);
  GNL2_Network* n = GNL2_GetNetworkByGNL2IDLocked(in, vni);
  if (n == nullptr) {
    if (type == GNL2_CFG_MAC_LIMIT)
      GNL2_ERR(kNotFound, "Failed to find network for VNI %d! Ignore mac limit configuration for this VNI", int(vni));
    else
      GNL2_ERR(kNotFound, "[switch:%s] Failed to find network for VNI %d! Ignore %s for this VNI", in->psName,
               int(vni), what);
  } else if (type == GNL2_CFG_MAC_LIMIT) {
    uint32_t limit = Be32(v + 8);
    // Both ends are included: 2048 and 8192 are taken, 8193 is refused and the old limit stays.
    // The range also makes the cast to 16 bits lossless.
    if (limit >= 2048 && limit <= 8192) {
      GNL2_SwSetMacTableLimit(n, static_cast<uint16_t>(limit));
    } else {
      GNL2_ERR(kBadValue, "Invalid MAC table size value, must be between, %d - %d!", 2048, 8192);
    }
  } else if (type == GNL2_CFG_MCAST_PROXY) {
    if (v[8]) GNL2_CPEnableMcastProxy(n);
    else GNL2CPDisableMcastProxy(n);
  } else {
    GNL2CPDisableARPProxy(n);
  }
  GNL2_InstanceUnlockNonexcl(in);
  GNL2_UnrefInstance(in);
}

// The values are read without looking at tlen. That relies on GNL2CPMsgProcess having put the
// whole message through ValidateMessage first. An unknown type is logged and the walk goes on with
// the next item.
void ProcessConfigure(const uint8_t* msg, uint32_t len) {
  gnl2wire::TlvWalk w = gnl2wire::TlvsOf(msg, len);
  const uint8_t* tlv;
  uint16_t type, tlen;
  while (gnl2wire::NextTlv(&w, &tlv, &type, &tlen)) {
    const uint8_t* v = tlv + GNL2_TLV_HDR_LEN;
    switch (type) {
      case GNL2_CFG_MAX_MSG_LEN: gnl2CPCfgParams.maxMsgLen = Be16(v); break;
      case GNL2_CFG_FREQ_PERIOD: gnl2CPCfgParams.freqCtlPeriodMs = Be16(v); break;
      case GNL2_CFG_FREQ_QUERY: gnl2CPCfgParams.queryLimit = Be16(v); break;
      case GNL2_CFG_FREQ_UPDATE: gnl2CPCfgParams.updateLimit = Be16(v); break;
      case GNL2_CFG_BTE_AGEING: gnl2CPCfgParams.bteAgeingUs = uint32_t(Be16(v)) * 1000000u; break;
      case GNL2_CFG_ARP_AGEING: gnl2CPCfgParams.arpAgeingUs = uint32_t(Be16(v)) * 1000000u; break;
      case GNL2_CFG_BFD: {
        HXK_ReturnStatus st = GNL2_BFDProcessCfg(v);
        if (st != HXK_OK) {
          // The items after a failed BFD item are still applied; the raised flag is what tells the
          // agent that this one was not.
          GNL2_ERR(st, "BFD Cfg failed");
          cpOutOfSync = 1;
        }
        break;
      }
      case GNL2_CFG_ROUTING_DOMAIN: GNL2CPProcessRoutingDomainCfg(v); break;
      case GNL2_CFG_MCAST_PROXY:
      case GNL2_CFG_ARP_PROXY:
      case GNL2_CFG_MAC_LIMIT: ConfigureNetworkItem(type, v); break;
      default:
        GNL2_ERR(kUnsupported, "Unsupported configuration message type: %d", int(type));
    }
  }
}

// ---- link change ----
void ProcessLinkChange(const uint8_t* msg, uint32_t len) {
  GNL2_Instance* in = GNL2_GetInstanceByID(static_cast<int32_t>(Be32(msg + 4)));
  if (in == nullptr) {
    GNL2_ALWAYS("Can't find instance when processing link change message, probably it has been destroyed");
    return;
  }
  // State 0 sets the proxy flags and also brings the link up, state 1 takes it down, and other
  // values only bring it up.
  uint8_t state = msg[8];
  // State 0 carries the proxy flags, whose switching needs the ports held.
  hxk_Portset* ps = nullptr;
  if (state == 0) {
    HXK_ReturnStatus st = hxk_PortsetAcquireByName(in->psName, 1, &ps);
    if (st != HXK_OK) {
      GNL2_ERR(st, "[switch:%s] Failed to acquire the portset", in->psName);
      GNL2_UnrefInstance(in);
      return;
    }
    GNL2_InstanceLockExcl(in);
  } else {
    GNL2_InstanceLockNonexcl(in);
  }
  // Each record has 6 bytes: the VNI, then one byte each for the multicast and ARP proxies. A
  // length of 21 gives records at 9 and 15; the next would start at 21 and end the loop. The two
  // proxy bytes matter only in state 0.
  for (uint32_t off = 9; off + 6 <= len; off += 6) {
    uint32_t vni = Be32(msg + off);
    GNL2_Network* n = GNL2_GetNetworkByGNL2IDLocked(in, vni);
    if (n == nullptr) {
      GNL2_ERR(kNotFound, "[switch:%s] Failed to find network for instance %d VNI %d! Ignore the link change message "
               "for this VNI", in->psName, int(in->instanceID), int(vni));
      continue;
    }
    if (state == 0) {
      GNL2_LOG(5, "Set multicast proxy: %s, arp proxy: %s", msg[off + 4] ? "Enabled" : "Disabled",
               msg[off + 5] ? "Enabled" : "Disabled");
      if (msg[off + 4]) GNL2_CPEnableMcastProxy(n);
      else GNL2CPDisableMcastProxy(n);
      if (msg[off + 5]) GNL2CPEnableARPProxy(n);
      else GNL2CPDisableARPProxy(n);
    }
    // The state lock covers linkUp, downCount and the controller address. The proxy switches above
    // run before it is taken, as they take other locks of their own.
    hxk_SpinlockWriteLock(GNL2_L(n->stateLock));
    if (state == 1) {
      GNL2_ALWAYS("Control plane link down[IP: " GNL2_IPFMT "] for VNI[%u]", GNL2_IPARG(n->cp.controllerIP), vni);
      n->cp.linkUp = 0;
    } else if (n->cp.linkUp) {
      GNL2_ERR(kBadValue, "Ignore LINK_UP if current state is already up [instance: %u, VNI: %u]", in->instanceID,
               vni);
    } else {
      GNL2_LOG(3, "Control plane link up[IP: " GNL2_IPFMT "]", GNL2_IPARG(n->cp.controllerIP));
      n->cp.linkUp = 1;
      n->cp.downCount = 0;
    }
    hxk_SpinlockWriteUnlock(GNL2_L(n->stateLock));
  }
  // The release mirrors the choice made before the loop, which works because state does not change
  // in between.
  if (state == 0) {
    GNL2_InstanceUnlockExcl(in);
    hxk_PortsetRelease(ps);
  } else {
    GNL2_InstanceUnlockNonexcl(in);
  }
  GNL2_UnrefInstance(in);
}

// ---- VNI membership and controller address ----
GNL2_Network* NetworkOf(GNL2_Instance* in, uint32_t vni, const char* what) {
  // Callers give no reference back for the network, so the pointer is good only while they hold
  // the instance's lock or its portset.
  GNL2_Network* n = GNL2_GetNetworkByGNL2IDLocked(in, vni);
  if (n == nullptr)
    GNL2_ERR(kNotFound, "Failed to find VXLAN network for instance %u VNI %u when processing %s", in->instanceID, vni,
             what);
  return n;
}

void ProcessVNIChange(const uint8_t* msg) {
  uint32_t id = Be32(msg + 4), vni = Be32(msg + 8);
  GNL2_Instance* in = GNL2_GetInstanceByID(static_cast<int32_t>(id));
  if (in == nullptr) {
    GNL2_ERR(kNotFound, "Failed to find VXLAN instance %u when processing VNI change message", id);
    return;
  }
  GNL2_InstanceLockNonexcl(in);
  // The controller no longer vouches for the endpoints: they age out unless
  // it announces them again.
  if (GNL2_Network* n = NetworkOf(in, vni, "VNI change message")) {
    GNL2_ClrVTEPs(&n->vteps, n->lock, true);
    GNL2_NetworkDisconnectVg(n, 0, true);
  }
  GNL2_InstanceUnlockNonexcl(in);
  GNL2_UnrefInstance(in);
}

void ProcessControllerIP(const uint8_t* msg) {
  uint32_t id = Be32(msg + 4), vni = Be32(msg + 8);
  GNL2_Instance* in = GNL2_GetInstanceByID(static_cast<int32_t>(id));
  if (in == nullptr) {
    GNL2_ERR(kNotFound, "Failed to find VXLAN instance %u when processing controller IP update message", id);
    return;
  }
  GNL2_InstanceLockNonexcl(in);
  if (GNL2_Network* n = NetworkOf(in, vni, "controller IP update message")) {
    // The address is written under the lock that ProcessLinkChange holds when it reads it for its
    // log lines.
    hxk_SpinlockWriteLock(GNL2_L(n->stateLock));
    n->cp.controllerIP = gnl2wire::AddrAt(msg + 12);
    hxk_SpinlockWriteUnlock(GNL2_L(n->stateLock));
  }
  GNL2_InstanceUnlockNonexcl(in);
  GNL2_UnrefInstance(in);
}

// ---- update ----
// VTEP membership of one network: its deletions, then its additions.
void VTEPMembership(GNL2_Network* n, const uint8_t* tlv, uint16_t len) {
  gnl2wire::EntryCounts c;
  if (!gnl2wire::UpdateEntryCounts(GNL2_TLV_VTEP_MEMBERS, tlv, len, &c)) return;
  // The deletions lie first and the same pointer walks on. With two of them it ends at head + 2 *
  // entryLen, which is where the additions begin.
  const uint8_t* e = tlv + c.head;
  for (uint32_t i = 0; i < c.numDel; ++i, e += c.entryLen) {
    uint32_t ip = gnl2wire::AddrAt(e);
    GNL2_LOG(5, "Delete VTEP for multicast proxy. VTEP IP: " GNL2_IPFMT, GNL2_IPARG(ip));
    GNL2_DelNetworkVTEP(n, ip);
  }
  GNL2CPProcessVTEPMbrUpdateInt(&n->vteps, n->lock, e, c.numAdd, false);
}

// A VTEP address a remote MAC may sit behind: 0 (the gateway) or a usable
// unicast address with a unicast next-hop MAC.
bool UsableVTEP(uint32_t ip, const uint8_t* mac, bool multicastToo) {
  if (ip == 0) return true;
  const uint8_t* b = GNL2_IPBytes(ip);
  if (!GNL2_IsUnicastMAC(mac) || b[0] == 255 || (b[0] == 169 && b[1] == 254)) return false;
  return multicastToo || !GNL2_IsMulticastIP(ip);
}

void VMMACUpdate(GNL2_Network* n, const uint8_t* tlv, uint16_t len) {
  gnl2wire::EntryCounts c;
  if (!gnl2wire::UpdateEntryCounts(GNL2_TLV_VM_MAC, tlv, len, &c)) return;
  const uint8_t* e = tlv + c.head;
  // An entry holds the VM's MAC at 0, the VTEP's MAC at 6 and the VTEP's address at 12. Deletions
  // run before additions under one hold of the lock, so a mapping named in both ends up present.
  GNL2_NetworkLockNonexcl(n);
  for (uint32_t i = 0; i < c.numDel; ++i, e += c.entryLen)
    GNL2_SwDelBTEEntry(n, e, e + 6, gnl2wire::AddrAt(e + 12));
  for (uint32_t i = 0; i < c.numAdd; ++i, e += c.entryLen) {
    uint32_t ip = gnl2wire::AddrAt(e + 12);
    // The status starts out bad, so an entry that fails the checks is logged like one the switch
    // refused, and the loop goes on with the next.
    HXK_ReturnStatus st = kBadValue;
    if (GNL2_IsUnicastMAC(e) && UsableVTEP(ip, e + 6, false))
      st = GNL2_SwLearn(n, nullptr, e, e + 6, ip, false, ip == 0, nullptr);
    if (st == HXK_OK) {
      GNL2_LOG(5, "Succeeded to learn VM MAC mapping from controller. ");
      GNL2_LOG(5, "VM MAC: " GNL2_MACFMT ", VTEP IP: " GNL2_IPFMT ", VTEP MAC: " GNL2_MACFMT, GNL2_MACARG(e),
               GNL2_IPARG(ip), GNL2_MACARG(e + 6));
    } else {
      GNL2_ERR(st, "Failed to learn VM MAC mapping from controller. ");
    }
  }
  GNL2_NetworkUnlockNonexcl(n);
}

void ARPUpdate(GNL2_Network* n, const uint8_t* tlv, uint16_t len) {
  gnl2wire::EntryCounts c;
  if (!gnl2wire::UpdateEntryCounts(GNL2_TLV_ARP, tlv, len, &c)) return;
  const uint8_t* e = tlv + c.head;
  for (uint32_t i = 0; i < c.numAdd; ++i, e += c.entryLen) {
    // An entry holds the VM's address at 0, the VTEP's address at 4, the VM's MAC at 8 and the
    // VTEP's MAC at 14.
    uint32_t vmIP = gnl2wire::AddrAt(e), ip = gnl2wire::AddrAt(e + 4);
    const uint8_t* vmMac = e + 8;
    const uint8_t* vtepMac = e + 14;
    HXK_ReturnStatus st = kBadValue;
    if (GNL2_IsUnicastMAC(vmMac) && UsableVTEP(ip, vtepMac, true))
      st = GNL2_SwLearn(n, nullptr, vmMac, vtepMac, ip, true, ip == 0, nullptr);
    if (st == HXK_OK) GNL2_LOG(5, "Succeeded to learn ARP Update entry from controller.");
    else GNL2_ERR(st, "Failed to learn ARP Update entry from controller.");
    GNL2_LOG(5, "VM IP: " GNL2_IPFMT ", VM MAC: " GNL2_MACFMT ", VTEP IP: " GNL2_IPFMT ", VTEP MAC: " GNL2_MACFMT,
             GNL2_IPARG(vmIP), GNL2_MACARG(vmMac), GNL2_IPARG(ip), GNL2_MACARG(vtepMac));
    // The ARP entry is updated whether or not the MAC was learned; the last argument tells the two
    // cases apart, 0 for learned and 1 for not.
    GNL2_CPUpdateARPEntry(n, vmIP, vmMac, st == HXK_OK ? 0 : 1);
  }
}

void NDUpdate(GNL2_Network* n, const uint8_t* tlv, uint16_t len) {
  gnl2wire::EntryCounts c;
  if (!gnl2wire::UpdateEntryCounts(GNL2_TLV_ND, tlv, len, &c)) return;
  const uint8_t* e = tlv + c.head;
  for (uint32_t i = 0; i < c.numAdd; ++i, e += c.entryLen) {
    const uint8_t* vmIP = e;
    uint32_t ip = gnl2wire::AddrAt(e + 16);
    const uint8_t* vmMac = e + 20;
    const uint8_t* vtepMac = e + 26;
    const uint8_t* b = GNL2_IPBytes(ip);
    HXK_ReturnStatus st = kBadValue;
    // Unlike UsableVTEP, this asks for a unicast next-hop MAC even when the VTEP address is 0.
    if (GNL2_IsUnicastMAC(vmMac) && GNL2_IsUnicastMAC(vtepMac) &&
        (ip == 0 || (b[0] != 255 && !(b[0] == 169 && b[1] == 254))))
      st = GNL2_SwLearn(n, nullptr, vmMac, vtepMac, ip, true, ip == 0, nullptr);
    if (st == HXK_OK) GNL2_LOG(5, "Succeeded to learn ARP Update entry from controller.");
    else GNL2_ERR(st, "Failed to learn ND Update entry from controller.");
    GNL2_LOG(5, "VM IP: %hx:%hx:%hx:%hx:%hx:%hx:%hx:%hx, VM MAC: " GNL2_MACFMT ", VTEP IP: " GNL2_IPFMT
             ", VTEP MAC: " GNL2_MACFMT,
             Be16(vmIP), Be16(vmIP + 2), Be16(vmIP + 4), Be16(vmIP + 6), Be16(vmIP + 8), Be16(vmIP + 10),
             Be16(vmIP + 12), Be16(vmIP + 14), GNL2_MACARG(vmMac), GNL2_IPARG(ip), GNL2_MACARG(vtepMac));
    // The outcome picks the function as well as the flag: a learned neighbour goes through the DP
    // update with 0, a refused one through the CP update with 1.
    if (st == HXK_OK) GNL2_DPUpdateNDEntry(n, vmIP, vmMac, 0);
    else GNL2_CPUpdateNDEntry(n, vmIP, vmMac, 1);
  }
}

void UpdateTlvOnNetwork(GNL2_Network* n, uint16_t type, const uint8_t* tlv, uint16_t len) {
  switch (type) {
    case GNL2_TLV_VM_IPV4: GNL2CPProcessVMIPv4Update(n, tlv, len); break;
    case GNL2_TLV_VM_MAC: VMMACUpdate(n, tlv, len); break;
    case GNL2_TLV_VTEP_MEMBERS: VTEPMembership(n, tlv, len); break;
    case GNL2_TLV_ARP: ARPUpdate(n, tlv, len); break;
    case GNL2_TLV_ND: NDUpdate(n, tlv, len); break;
    case GNL2_TLV_VTEP_GROUP_REFS: GNL2CPProcessVTEPGroupRefUpdate(n, tlv, len); break;
    default:
      GNL2_ERR(kUnsupported, "Unsupported update data type: %u", unsigned(type));
  }
}

// Which TLVs act on the instance itself rather than on its networks.
bool InstanceLevel(uint16_t type) {
  // This list decides two things: UpdateInstanceLocked sends these types to
  // GNL2CPUpdateInstanceTlv without looking at the VNI, and ProcessUpdate lets one instance stand
  // for all of them except BFD sessions.
  return type == GNL2_TLV_RD_VTEP_MEMBERS || type == GNL2_TLV_RD_LIST || type == GNL2_TLV_BFD_SESSIONS ||
         type == GNL2_TLV_VTEP_GROUPS || type == GNL2_TLV_VTEP_GROUP_SYNC;
}

// One TLV on an instance whose lock (or portset) the caller holds: on the
// instance itself, on every network or on one.
void UpdateInstanceLocked(GNL2_Instance* in, uint32_t vni, uint16_t type, const uint8_t* tlv, uint16_t len) {
  if (InstanceLevel(type)) {
    GNL2CPUpdateInstanceTlv(in, type, tlv, len);
  } else if (vni == GNL2_VNI_ALL) {
    // The list is circular with its head inside the instance, so the walk ends on coming back to
    // the head, and an empty list is not entered.
    for (ozn_ListLink* l = in->networks.next; l != &in->networks; l = l->next)
      UpdateTlvOnNetwork(GNL2_NetworkOfLink(l), type, tlv, len);
  } else if (GNL2_Network* n = NetworkOf(in, vni, "a received update message")) {
    UpdateTlvOnNetwork(n, type, tlv, len);
  }
}

// The TLV type picks what is held during the update: the portset for address mappings, the
// exclusive instance lock for VTEP and group lists, the shared one for the rest. If the portset
// cannot be had, the TLV is logged and dropped.
void UpdateOneInstance(GNL2_Instance* in, uint32_t vni, uint16_t type, const uint8_t* tlv, uint16_t len) {
  switch (type) {
    case GNL2_TLV_VM_IPV4:
    case GNL2_TLV_ARP:
    case GNL2_TLV_ND: {
      // The switch tables keep their own locks; the portset keeps the
      // instance and its networks in place.
      hxk_Portset* ps = nullptr;
      HXK_ReturnStatus st = hxk_PortsetAcquireByName(in->psName, 1, &ps);
      if (st != HXK_OK) {
        GNL2_ERR(st, "[switch:%s] Failed to find portset %s", in->psName, in->psName);
        return;
      }
      UpdateInstanceLocked(in, vni, type, tlv, len);
      hxk_PortsetRelease(ps);
      return;
    }
    case GNL2_TLV_VTEP_MEMBERS:
    case GNL2_TLV_RD_VTEP_MEMBERS:
    case GNL2_TLV_RD_LIST:
    case GNL2_TLV_VTEP_GROUPS:       // the group table changes only under
    case GNL2_TLV_VTEP_GROUP_SYNC:   // the instance's exclusive lock
      GNL2_InstanceLockExcl(in);
      UpdateInstanceLocked(in, vni, type, tlv, len);
      GNL2_InstanceUnlockExcl(in);
      return;
    default:
      GNL2_InstanceLockNonexcl(in);
      UpdateInstanceLocked(in, vni, type, tlv, len);
      GNL2_InstanceUnlockNonexcl(in);
  }
}

void ProcessUpdate(const uint8_t* msg, uint32_t len) {
  gnl2wire::TlvWalk w = gnl2wire::TlvsOf(msg, len);
  const uint8_t* tlv;
  uint16_t type, tlen;
  while (gnl2wire::NextTlv(&w, &tlv, &type, &tlen)) {
    // The instance ID normally follows the TLV header. Only the per-network types carry a VNI
    // after it; for the others vni stays 0 and is not used.
    uint32_t id, vni = 0;
    switch (type) {
      case GNL2_TLV_VM_IPV4:
      case GNL2_TLV_VM_MAC:
      case GNL2_TLV_VTEP_MEMBERS:
      case GNL2_TLV_ARP:
      case GNL2_TLV_ND:
      case GNL2_TLV_VTEP_GROUP_REFS:
        id = Be32(tlv + 4);
        vni = Be32(tlv + 8);
        break;
      // In this type 16 bytes come between the TLV header and the instance ID, hence offset 20.
      case GNL2_TLV_RD_VTEP_MEMBERS: id = Be32(tlv + 20); break;
      case GNL2_TLV_RD_LIST:
      case GNL2_TLV_BFD_SESSIONS:
      case GNL2_TLV_VTEP_GROUPS:
      case GNL2_TLV_VTEP_GROUP_SYNC: id = Be32(tlv + 4); break;
      default:
        GNL2_ERR(kUnsupported, "Unsupported update data type: %u", unsigned(type));
        continue;
    }
    if (id == GNL2_INSTANCE_ANY && InstanceLevel(type) && type != GNL2_TLV_BFD_SESSIONS) {
      // Sent for whichever instance there is: the first one stands for all.
      GNL2_Instance* any = GNL2_GetInstanceByID(static_cast<int32_t>(GNL2_INSTANCE_ANY));
      if (any == nullptr) {
        const char* what = type == GNL2_TLV_RD_VTEP_MEMBERS ? "routing domain VTEP mbr"
                           : type == GNL2_TLV_RD_LIST       ? "routing domain list sync"
                                                            : "VTEP Group sync";
        GNL2_ERR(static_cast<HXK_ReturnStatus>(0xbad0002), "Ignoring %s msg, no instances configured.", what);
        continue;
      }
      // Only the ID is kept. The lookup further down takes a fresh reference and copes with the
      // instance having gone in the meantime.
      id = any->instanceID;
      GNL2_UnrefInstance(any);
    }
    if (id == GNL2_INSTANCE_ANY) {
      GNL2_Instance* all[GNL2_MAX_INSTANCES];
      // The instances come with a reference each, which is dropped after its turn. BFD sessions
      // and the per-network types reach this loop.
      uint16_t count = GNL2_GetAllInstancesRefd(all);
      for (uint16_t i = 0; i < count; ++i) {
        GNL2_InstanceLockNonexcl(all[i]);
        UpdateInstanceLocked(all[i], vni, type, tlv, tlen);
        GNL2_InstanceUnlockNonexcl(all[i]);
        GNL2_UnrefInstance(all[i]);
      }
      continue;
    }
    GNL2_Instance* in = GNL2_GetInstanceByID(static_cast<int32_t>(id));
    if (in == nullptr) {
      GNL2_ERR(kNotFound, "Failed to find VXLAN instance %u when processing a received update message", id);
      continue;
    }
    UpdateOneInstance(in, vni, type, tlv, tlen);
    GNL2_UnrefInstance(in);
  }
}

// ---- state query and session ----
void ProcessStateQuery(const uint8_t* msg, uint32_t len) {
  gnl2wire::TlvWalk w = gnl2wire::TlvsOf(msg, len);
  const uint8_t* tlv;
  uint16_t type, tlen;
  while (gnl2wire::NextTlv(&w, &tlv, &type, &tlen)) {
    if (type != GNL2_STATE_OUT_OF_SYNC) {
      GNL2_ERR(kUnsupported, "Unsupported update data type: %u", unsigned(type));
      continue;
    }
    // The 9 bytes are the 4-byte message header and one TLV of 5: two bytes of type, two of length
    // and the flag. The TLV length counts its own header.
    ozn_CPMsgNode* r = NewMsg(GNL2_MSG_STATE_REPORT, 9);
    if (r == nullptr) continue;
    Put16(Bytes(r) + 4, GNL2_STATE_OUT_OF_SYNC);
    Put16(Bytes(r) + 6, 5);
    Bytes(r)[8] = cpOutOfSync;
    // This posts directly rather than through PostReport, so a failure here does not change the
    // very flag being reported.
    HXK_ReturnStatus st = GNL2_CPWorldPostTask(r);
    if (st != HXK_OK) GNL2_ERR(st, "Failed to post message (OutOfSync report)");
    else GNL2_LOG(5, "Succeeded to post message (OutOfSync report): %s", TrueFalse(cpOutOfSync));
  }
}

void ProcessSessionCtrl(const uint8_t* msg) {
  uint16_t tlvType = Be16(msg + 4);
  if (tlvType != GNL2_SESSION_TLV) {
    GNL2_ERR(kUnsupported, "Unsupported session control message %u", unsigned(tlvType));
    return;
  }
  // Other operations are ignored without a log. For an open, the session ID starts at offset 9 and
  // is sent back in the acknowledgement and in the message that ends the sync.
  if (msg[8] != GNL2_SESSION_OPEN) return;
  GNL2_ALWAYS("Init the control plane after receiving a session control open message");
  GNL2_CPFullSync(msg + 9);
}

}  // namespace

// Added VTEP entries of a network's or routing domain's list; `lock` is the
// list's. An entry whose label is known refreshes or replaces that VTEP.
void GNL2CPProcessVTEPMbrUpdateInt(GNL2_VTEPInfo* info, GNL2_Lock lock, const uint8_t* entries, uint32_t count,
                                   bool global) {
  GNL2_Instance* in = GNL2_GetInstanceWithVTEPInfo(info);
  if (in == nullptr) return;
  const uint8_t* e = entries;
  for (uint32_t i = 0; i < count; ++i, e += GNL2_VTEP_ENTRY_LEN) {
    // An entry holds the address at 0, the label at 4, the segment ID at 8, the MAC at 12 and the
    // encapsulation type at 18.
    GNL2VTEPDesc d{};
    d.ip = gnl2wire::AddrAt(e);
    d.label = Be32(e + 4);
    d.segmentID = gnl2wire::AddrAt(e + 8);
    std::memcpy(d.mac, e + 12, 6);
    d.encapType = e[18];
    GNL2_LOG(5, "GNL2CPProcessVTEPMbrUpdateInt VTEP IP: " GNL2_IPFMT ", VTEP MAC: " GNL2_MACFMT
             ", VTEP Label: %X, Segment ID: " GNL2_IPFMT ", Encap Type: %d", GNL2_IPARG(d.ip), GNL2_MACARG(d.mac),
             d.label, GNL2_IPARG(d.segmentID), d.encapType);
    // The lock is taken anew for each entry, so a long update does not keep others out from start
    // to end. Every way out of the loop body has to release it.
    hxk_SpinlockWriteLock(GNL2_L(lock));
    GNL2VTEP* prev = nullptr;
    GNL2VTEP* same = nullptr;
    // The list is singly linked, so the predecessor is remembered for the unlinking below; it is
    // null when the match is the head.
    for (GNL2VTEP* v = info->vtepHead; v; prev = v, v = v->next)
      if (v->label == d.label) {
        same = v;
        break;
      }
    if (same && same->ip == d.ip && same->segmentID == d.segmentID) {
      // A refresh: the endpoint stays, never to expire again.
      std::memcpy(same->mac, d.mac, 6);
      same->expireTime = GNL2_NEVER;
      // The MAC is kept in the instance-wide record of this address as well, so both are changed
      // together, still under the list's lock.
      if (GNL2GlobalVTEP* g = GNL2_GetVTEPByIPNonPreempt(in, d.ip)) {
        std::memcpy(g->mac, d.mac, 6);
        g->encapType = d.encapType;
      }
      hxk_SpinlockWriteUnlock(GNL2_L(lock));
      continue;
    }
    if (same) {
      // Same label, but another address or segment: removal and re-adding happen under one hold of
      // the lock, so no other holder finds the list without the label.
      GNL2_DelVTEPInt(info, same, prev);
      HXK_ReturnStatus st = GNL2_AddVTEPInt(info, &d, global);
      hxk_SpinlockWriteUnlock(GNL2_L(lock));
      if (st != HXK_OK) {
        GNL2_ERR(st, "Failed to re-add VTEP " GNL2_IPFMT, GNL2_IPARG(d.ip));
        // The old VTEP is already gone and the new one did not get in, so the rest of the update
        // is abandoned and the flag calls for a new session.
        cpOutOfSync = 1;
        return;
      }
      continue;
    }
    // The lock is dropped before GNL2_AddVTEP, whereas GNL2_AddVTEPInt above is called with it
    // held.
    hxk_SpinlockWriteUnlock(GNL2_L(lock));
    GNL2_AddVTEP(info, &d, global);
  }
}

// ---- start and stop ----
HXK_ReturnStatus GNL2_CPActivate() {
  if (cpIsActivated) return HXK_OK;
  ozn_CPChannelInfo info{GNL2_CHANNEL_NAME, &gnl2CpTxOps, &gnl2CpRxOps, kQueueLimit, gnl2HeapID};
  HXK_ReturnStatus st = ozn_CPCreateChannel(&info, &gnl2CPChannel);
  // With a null channel GNL2_CPWorldPostTask frees each node and returns kNotReady, and
  // GNL2_CPDeactivate skips the destruction.
  if (st != HXK_OK) gnl2CPChannel = nullptr;
  cpIsActivated = 1;
  GNL2_ALWAYS("GNL2 control plane is activated");
  return st;
}

void GNL2_CPDeactivate() {
  if (!cpIsActivated) return;
  // The flag goes down first, so that posts from here on are refused before the channel is
  // destroyed.
  cpIsActivated = 0;
  if (gnl2CPChannel) ozn_CPDestroyChannel(gnl2CPChannel);
  gnl2CPChannel = nullptr;
  cpOutOfSync = cpFullSyncDone = 0;
}

uint8_t GNL2_CPIsActivated() { return cpIsActivated; }
ozn_CPMsgNode* GNL2_CPTaskAlloc(uint32_t length) { return ozn_CPMsgAlloc(gnl2HeapID, length); }
void GNL2_CPTaskFree(ozn_CPMsgNode* node) { ozn_CPMsgFree(gnl2HeapID, node); }

HXK_ReturnStatus GNL2_CPWorldPostTask(ozn_CPMsgNode* node) {
  // A refused node is freed here, so a caller never has to clean up after a failed post.
  if (!cpIsActivated || gnl2CPChannel == nullptr) {
    GNL2_CPTaskFree(node);
    return kNotReady;
  }
  return ozn_CPPostMsg(gnl2CPChannel, node);
}

uint8_t GNL2_CPIsOutOfSync() { return cpOutOfSync; }
void GNL2_CPSetOutOfSync(uint8_t flag) { cpOutOfSync = flag; }
// This is false during a full sync as well, since cpFullSyncDone is set only at its end. The sync
// therefore uses the report functions that do not ask for it.
bool GNL2_CPIsReady() { return cpFullSyncDone && !cpOutOfSync; }
uint8_t GNL2_CPIsMcastProxyEnabled(GNL2_Network* network) { return (network->cp.flags & GNL2_CP_MCAST_PROXY) != 0; }
bool GNL2_CPIsARPProxyEnabled(GNL2_Network* network) { return (network->cp.flags & GNL2_CP_ARP_PROXY) != 0; }
uint8_t GNL2_CPIsConnUp(GNL2_Network* network) { return network->cp.linkUp && !cpOutOfSync; }

void GNL2_CPEnableMcastProxy(GNL2_Network* network) { network->cp.flags |= GNL2_CP_MCAST_PROXY; }

void GNL2CPDisableMcastProxy(GNL2_Network* network) {
  // The early return matters: without it, switching off a proxy that is already off would clear
  // the VTEP list again.
  if (!(network->cp.flags & GNL2_CP_MCAST_PROXY)) return;
  network->cp.flags &= static_cast<uint8_t>(~GNL2_CP_MCAST_PROXY);
  // No longer vouched for by the controller: the endpoints age out.
  GNL2_ClrVTEPs(&network->vteps, network->lock, true);
}

// Instance lock held.
void GNL2CPDisableARPProxy(GNL2_Network* network) {
  if (!(network->cp.flags & GNL2_CP_ARP_PROXY)) return;
  network->cp.flags &= static_cast<uint8_t>(~GNL2_CP_ARP_PROXY);
  // The learned tables are emptied even for a network without an instance; only the ports'
  // bindings need the instance, whose cache lock covers their removal.
  GNL2_SwResetARPTable(network);
  GNL2_SwResetNDTable(network);
  GNL2_Instance* in = network->instance;
  if (in == nullptr) return;
  hxk_SpinlockWriteLock(GNL2_L(in->ipCacheLock));
  for (ozn_ListLink* l = network->ports.next; l != &network->ports; l = l->next) {
    GNL2_Port* p = GNL2_PortOfNetworkLink(l);
    GNL2_RemovePortIPList(p);
    GNL2_RemovePortIPv6List(p);
  }
  hxk_SpinlockWriteUnlock(GNL2_L(in->ipCacheLock));
}

// Instance lock held exclusively.
void GNL2CPEnableARPProxy(GNL2_Network* network) {
  // A repeated enable does nothing, so the ports' addresses are not added twice and the mappings
  // are not sent again.
  if (network->cp.flags & GNL2_CP_ARP_PROXY) return;
  network->cp.flags |= GNL2_CP_ARP_PROXY;
  GNL2_Instance* in = network->instance;
  if (in == nullptr) return;
  for (ozn_ListLink* l = network->ports.next; l != &network->ports; l = l->next) {
    GNL2_Port* p = GNL2_PortOfNetworkLink(l);
    // Excluded ports keep their addresses out of the instance tables. For the others the port's
    // lock is taken before the cache lock, and they are released in reverse.
    if (p->cpExcluded) continue;
    GNL2_PortLockNonexcl(p);
    hxk_SpinlockWriteLock(GNL2_L(in->ipCacheLock));
    GNL2_AddPortIPList(p);
    GNL2_AddPortIPv6List(p);
    hxk_SpinlockWriteUnlock(GNL2_L(in->ipCacheLock));
    GNL2_PortUnlockNonexcl(p);
  }
  // The local bindings are in place by now; only the reports to the controller are skipped.
  if (!GNL2_CPIsReady()) {
    GNL2_LOG(5, "Control plane is not ready");
    return;
  }
  // A failure with IPv4 does not stop the IPv6 mappings from being sent. Either one leaves the
  // control plane out of sync.
  HXK_ReturnStatus st = GNL2CPVNISyncVMIPv4(network);
  if (st != HXK_OK) {
    GNL2_ERR(st, "Failed to sync IPv4 mappings to controller");
    cpOutOfSync = 1;
  }
  st = GNL2CPVNISyncVMIPv6(network);
  if (st != HXK_OK) {
    GNL2_ERR(st, "Failed to sync IPv6 mappings to controller");
    cpOutOfSync = 1;
  }
}

void GNL2_CPSocketCheck() {
  // The probe runs only while the flag is clear, and success never clears it: leaving that state
  // takes a full sync or GNL2_CPSetOutOfSync.
  if (!cpOutOfSync && gnl2CPChannel && ozn_CPProbe(gnl2CPChannel) != HXK_OK) cpOutOfSync = 1;
}

HXK_ReturnStatus GNL2_CPSendSessionCtrlMsg(uint16_t dataType, uint8_t op, const uint8_t* sessionID) {
  ozn_CPMsgNode* n = NewMsg(GNL2_MSG_SESSION_CTRL, 13);
  if (n) {
    Put16(Bytes(n) + 4, dataType);
    // The TLV has 9 bytes: its 4-byte header, the operation and the 4-byte session ID. With the
    // message header that makes 13.
    Put16(Bytes(n) + 6, 9);
    Bytes(n)[8] = op;
    std::memcpy(Bytes(n) + 9, sessionID, 4);
  }
  return PostReport(n, "session control");
}

// ---- membership reports ----
HXK_ReturnStatus GNL2CPUpdateInstance(GNL2_Instance* instance, uint8_t op) {
  ozn_CPMsgNode* n = NewMsg(GNL2_MSG_INSTANCE_CHANGE, 9);
  if (n) {
    Put32(Bytes(n) + 4, instance->instanceID);
    Bytes(n)[8] = op;
  }
  return PostReport(n, "instance Change");
}

HXK_ReturnStatus GNL2_CPUpdateInstance(GNL2_Instance* instance, uint8_t op) {
  // This is the gate for changes in normal running. GNL2CPUpdateInstance posts without it and is
  // what the full sync and GNL2_CPInitInstance call.
  if (!GNL2_CPIsReady()) return kNotReady;
  return GNL2CPUpdateInstance(instance, op);
}

HXK_ReturnStatus GNL2_CPInitInstance(GNL2_Instance* instance) {
  HXK_ReturnStatus st = GNL2CPUpdateInstance(instance, 1);
  if (st != HXK_OK)
    GNL2_ERR(st, "During init, failed to notify the agent that the host joins instance %u", instance->instanceID);
  return st;
}

HXK_ReturnStatus GNL2CPUpdateVNI(GNL2_Network* network, uint8_t op) {
  ozn_CPMsgNode* n = NewMsg(GNL2_MSG_VNI_MEMBERSHIP, 13);
  if (n) {
    // A network not tied to an instance is reported under GNL2_INSTANCE_ANY.
    Put32(Bytes(n) + 4, network->instance ? network->instance->instanceID : GNL2_INSTANCE_ANY);
    Put32(Bytes(n) + 8, network->networkID);
    Bytes(n)[12] = op;
  }
  return PostReport(n, "VNI Change");
}

HXK_ReturnStatus GNL2_CPUpdateVNI(GNL2_Network* network, uint8_t op) {
  // Internal networks are never announced to the agent, and leaving them out counts as success.
  if (GNL2_IsInternalNetworkID(network->networkID)) return HXK_OK;
  if (!GNL2_CPIsReady()) return kNotReady;
  return GNL2CPUpdateVNI(network, op);
}

namespace {
void InitNetwork(GNL2_Network* network, bool forced) {
  if (GNL2_IsInternalNetworkID(network->networkID)) return;
  hxk_SpinlockWriteLock(GNL2_L(network->stateLock));
  network->cp.linkUp = 0;
  network->cp.downCount = 0;
  hxk_SpinlockWriteUnlock(GNL2_L(network->stateLock));
  // The full sync forces the report because GNL2_CPIsReady is false while it runs. Outside of it a
  // control plane that is not ready ends the setup here, before any mappings are sent, and a later
  // full sync visits the network again.
  HXK_ReturnStatus st = forced ? GNL2CPUpdateVNI(network, 1) : GNL2_CPUpdateVNI(network, 1);
  if (st != HXK_OK) {
    GNL2_ALWAYS_ERR(st, "During init, failed to notify the agent that the host joins VNI %u", network->networkID);
    return;
  }
  GNL2CPSyncNetworkMappings(network);
}
}  // namespace

HXK_ReturnStatus GNL2_CPInitNetwork(GNL2_Network* network) {
  // The network starts with both proxies off. The result is HXK_OK even if the agent could not be
  // told, since InitNetwork only logs that.
  network->cp.flags = 0;
  InitNetwork(network, false);
  return HXK_OK;
}

void GNL2_CPFullSync(const uint8_t* sessionID) {
  hxk_SpinlockLock(GNL2_L(gnl2ModuleLock));
  // Both flags are reset before the first message, so that a post failing anywhere in the walk
  // below raises cpOutOfSync afresh and is seen at the end.
  cpOutOfSync = 0;
  cpFullSyncDone = 0;
  GNL2_CPSendSessionCtrlMsg(GNL2_SESSION_TLV, GNL2_SESSION_OPEN_ACK, sessionID);
  for (ozn_ListLink* l = gnl2InstanceList.next; l != &gnl2InstanceList; l = l->next) {
    GNL2_Instance* in = GNL2_InstanceOfLink(l);
    GNL2CPUpdateInstance(in, 1);
    // The module lock is held around the whole walk and each instance's lock is taken inside it,
    // so code holding an instance lock must not go on to take the module lock.
    GNL2_InstanceLockExcl(in);
    for (ozn_ListLink* nl = in->networks.next; nl != &in->networks; nl = nl->next)
      InitNetwork(GNL2_NetworkOfLink(nl), true);
    GNL2CPSyncRoutingDomainVteps(in);
    GNL2_InstanceUnlockExcl(in);
  }
  // The end message goes out only if no step failed. Should posting that message itself fail,
  // cpFullSyncDone is set all the same, but the raised cpOutOfSync keeps GNL2_CPIsReady false.
  if (!cpOutOfSync) {
    GNL2_CPSendSessionCtrlMsg(GNL2_SESSION_TLV, GNL2_SESSION_FULL_SYNC_END, sessionID);
    cpFullSyncDone = 1;
  }
  hxk_SpinlockUnlock(GNL2_L(gnl2ModuleLock));
}

// ---- receive ----
void GNL2CPMsgProcess(const ozn_CPMsgHdr* hdr) {
  const auto* msg = reinterpret_cast<const uint8_t*>(hdr);
  // The length is the one the message states about itself. The handlers trust it for their loops,
  // which is why ValidateMessage comes before the dispatch.
  uint32_t len = Be16(msg + 2);
  GNL2_LOG(5, "Received a message");
  if (const char* why = gnl2wire::ValidateMessage(msg, len)) {
    // What the agent sent did not reach the tables: it learns so from the
    // next state query and repairs it with a new session.
    GNL2_ALWAYS_ERR(kBadValue, "Dropped a malformed message of type %u, length %u: %s", unsigned(Be16(msg)), len, why);
    cpOutOfSync = 1;
    return;
  }
  switch (Be16(msg)) {
    case GNL2_MSG_CONFIGURE: ProcessConfigure(msg, len); break;
    case GNL2_MSG_VNI_MEMBERSHIP: ProcessVNIChange(msg); break;
    case GNL2_MSG_LINK_CHANGE: ProcessLinkChange(msg, len); break;
    case GNL2_MSG_UPDATE: ProcessUpdate(msg, len); break;
    case GNL2_MSG_STATE_QUERY: ProcessStateQuery(msg, len); break;
    case GNL2_MSG_SESSION_CTRL: ProcessSessionCtrl(msg); break;
    case GNL2_MSG_RD_MEMBERSHIP: GNL2CPProcessRoutingDomainChangeMsg(msg); break;
    case GNL2_MSG_GLOBAL_REPLICATION: GNL2CPProcessGlobalReplicationChangeMsg(msg); break;
    case GNL2_MSG_CONTROLLER_IP: ProcessControllerIP(msg); break;
    default:
      GNL2_ERR(kUnsupported, "Unsupported message type: %d", int(Be16(msg)));
  }
}
