// What the module tells the agent on its own between full synchronisations:
// the local VTEPs of each network and routing domain and the MACs of the VM
// ports behind them, their moves when a VTEP's address changes, VM IP
// bindings, and the queries for addresses the datapath could not resolve,
// limited per port so that one VM cannot flood the agent, as are a port's
// MAC changes.
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>

#include "gnl2_cpbatch.h"
#include "gnl2_int.h"
#include "gnl2_wire.h"

using gnl2cp::Bytes;
using gnl2cp::InstanceIDOf;
using gnl2cp::NewTlvMsg;
using gnl2cp::UpdateBatch;
using gnl2wire::Put16;
using gnl2wire::Put32;

namespace {

// Also the result when an hxknic has no usable address or the control plane is out of sync, so a
// caller cannot tell these from a control plane that is not ready.
constexpr HXK_ReturnStatus kNotReady = static_cast<HXK_ReturnStatus>(0xbad0039);
constexpr HXK_ReturnStatus kExcluded = static_cast<HXK_ReturnStatus>(0xbad0006);
constexpr HXK_ReturnStatus kNoMemory = static_cast<HXK_ReturnStatus>(0xbad0014);

// Both windows move on each call, so a port over its limit stays refused
// until the long window has passed.
bool FreqAllowed(GNL2FrequencyCtl* ctl, uint32_t limit) {
  // One lock serves the query and update counters of all ports; it is held just for the arithmetic
  // below.
  static std::mutex lock;
  const uint64_t now = static_cast<uint64_t>(GNL2_NowMs());
  const uint64_t period = gnl2CPCfgParams.freqCtlPeriodMs;
  std::lock_guard<std::mutex> hold(lock);
  // A new window opens with the current call already counted, hence 1 and not 0. Windows start at
  // the first call after the old one ended, not at fixed times.
  if (now >= ctl->shortEnd) {
    ctl->shortEnd = now + period;
    ctl->shortCount = 1;
  } else if (ctl->shortCount < 0xffff) {
    // The count stops at 0xffff, so a long burst cannot carry it round to a low value that would
    // pass again.
    ++ctl->shortCount;
  }
  if (now >= ctl->longEnd) {
    // The long window spans ten short ones but allows less than three times the short limit, so
    // steady traffic just under the short limit is refused too.
    ctl->longEnd = now + 10 * period;
    ctl->longCount = 1;
  } else if (ctl->longCount < 0xffff) {
    ++ctl->longCount;
  }
  // The comparison is strict and the current call is counted, so limit - 1 calls pass. With a
  // limit of 5, calls 1 to 4 of a short window pass and the fifth is refused; the fifteenth call
  // of a long window is refused even if its short window has just begun. Refused calls count as
  // well. A limit of 0 or 1 refuses every call.
  return ctl->shortCount < limit && ctl->longCount < 3 * limit;
}

// One Query of one address; a failure leaves the sync state alone: the
// datapath asks again on the next miss.
HXK_ReturnStatus PostQuery(GNL2_Network* network, uint16_t tlvType, const void* addr, uint16_t addrLen,
                           const char* what) {
  if (GNL2_CPIsOutOfSync()) {
    GNL2_LOG(5, "Control plane is out of sync");
    return kNotReady;
  }
  // The 12 bytes are the TLV's type and length, the instance ID and the network ID; the address
  // follows. A MAC query thus has a TLV of 18 bytes, an ARP query 16 and an ND query 28.
  ozn_CPMsgNode* n = NewTlvMsg(GNL2_MSG_QUERY, tlvType, static_cast<uint16_t>(12 + addrLen));
  // Starting from the no-memory status lets a failed allocation take the same path as a failed
  // post.
  HXK_ReturnStatus st = kNoMemory;
  if (n != nullptr) {
    Put32(Bytes(n) + 8, InstanceIDOf(network));
    Put32(Bytes(n) + 12, network->networkID);
    std::memcpy(Bytes(n) + 16, addr, addrLen);
    st = GNL2_CPWorldPostTask(n);
  }
  if (st != HXK_OK) GNL2_ERR(st, "Failed to post message (%s)", what);
  else GNL2_LOG(5, "Succeeded to post message (%s)", what);
  return st;
}

// One VTEP membership entry for a network (kind 0) or the routing domains
// (1 the router's, 2 the global one). Instance lock held.
HXK_ReturnStatus GNL2CPVTEPUpdate(GNL2_Instance* instance, uint32_t ip, uint32_t label, uint32_t seg,
                                  const uint8_t* mac, uint8_t op, uint32_t networkID, int kind) {
  // Without a usable address there is nothing to announce. The caller gets HXK_OK and the sync
  // state stays as it was, so this does not count as a lost update.
  if (!GNL2_IsUsableIP(ip)) {
    GNL2_ERR(kNotReady, "[switch:%s] GNL2CPVTEPUpdate not valid IP", instance->psName);
    return HXK_OK;
  }
  const bool network = kind == 0;
  // The two kinds share the entry layout and differ in the TLV's head, so the entry's place is
  // worked out from `head` and not from a fixed offset.
  const uint16_t head = network ? GNL2_UPDATE_HEAD_LEN : GNL2_RD_VTEP_HEAD_LEN;
  ozn_CPMsgNode* n = NewTlvMsg(GNL2_MSG_UPDATE, network ? GNL2_TLV_VTEP_MEMBERS : GNL2_TLV_RD_VTEP_MEMBERS,
                               static_cast<uint16_t>(head + GNL2_VTEP_ENTRY_LEN));
  HXK_ReturnStatus st = kNoMemory;
  if (n != nullptr) {
    uint8_t* t = Bytes(n) + GNL2_MSG_HDR_LEN;
    if (network) {
      Put32(t + 4, instance->instanceID);
      Put32(t + 8, networkID);
      // This field holds the number of deleted entries. The message has a single entry, so a join
      // (op 1) writes 0 and a leave (op 0) writes 1.
      Put16(t + 12, op ? 0 : 1);
    } else {
      // The routing-domain ID stays all zero.
      Put32(t + 20, instance->instanceID);
      // Marks the global routing domain; the router's own VTEP leaves it 0. The 16-bit count of
      // deleted entries comes right after this byte, at the odd offset 25.
      t[24] = kind == 2 ? 1 : 0;
      Put16(t + 25, op ? 0 : 1);
    }
    // The entry is the address at 0, label at 4, segment at 8 and MAC at 12. Address and segment
    // are copied as they lie in memory, while the label goes through Put32; PutVtep must keep to
    // the same layout.
    uint8_t* e = t + head;
    std::memcpy(e, &ip, 4);
    Put32(e + 4, label);
    std::memcpy(e + 8, &seg, 4);
    std::memcpy(e + 12, mac, 6);
    st = GNL2_CPWorldPostTask(n);
  }
  if (st != HXK_OK) {
    GNL2_ERR(st, "Failed to post message (VTEP Membership Change)");
    // A lost membership change is not sent again from here. Marking the control plane out of sync
    // is what records that the agent's table may differ from the module's.
    GNL2_CPSetOutOfSync(1);
  } else {
    GNL2_LOG(5, "Succeeded to post message (VTEP Membership Change)");
  }
  return st;
}

// An ordinary port stands for its VTEP just by being there, while a trunk reference port does so
// once cpVtepReported is set. The associate and dissociate paths both decide by this rule.
bool ReportsVTEP(const GNL2_Port* p) { return !p->isTrunkRef || p->cpVtepReported; }

// Another port of the port's network on the same hxknic that already
// stands for the VTEP there.
bool OtherPortHoldsVTEP(GNL2_Port* port) {
  // The hxknic's list mixes ports of several networks, and membership is reported per network, so
  // the network has to match too. The port must have an hxknic.
  GNL2_Hxknic* h = port->hxknic;
  for (ozn_ListLink* l = h->ports.next; l != &h->ports; l = l->next) {
    GNL2_Port* q = GNL2_PortOfHxknicLink(l);
    if (q != port && q->network == port->network && ReportsVTEP(q)) return true;
  }
  return false;
}

// Wider than OtherPortHoldsVTEP: a trunk reference port of the same network counts here whether or
// not it has reported the VTEP.
bool OtherPortUsesHxknic(GNL2_Port* port) {
  GNL2_Hxknic* h = port->hxknic;
  for (ozn_ListLink* l = h->ports.next; l != &h->ports; l = l->next) {
    GNL2_Port* q = GNL2_PortOfHxknicLink(l);
    if (q != port && q->network == port->network) return true;
  }
  return false;
}

// Ports of one network on one hxknic may share a MAC, and the agent's entry for them would be the
// same. Skipping the update while another port has the MAC means the first port adds the entry and
// the last one removes it.
bool MacHeldByOtherPort(GNL2_Port* port) {
  GNL2_Hxknic* h = port->hxknic;
  for (ozn_ListLink* l = h->ports.next; l != &h->ports; l = l->next) {
    GNL2_Port* q = GNL2_PortOfHxknicLink(l);
    if (q != port && q->network == port->network && std::memcmp(q->mac, port->mac, 6) == 0) return true;
  }
  return false;
}

}  // namespace

// The hxknic's current address, label and segment are read here, so a leave has to be sent before
// they are changed. The network must have an instance, since GNL2CPVTEPUpdate reads its ID.
HXK_ReturnStatus GNL2_CPVTEPUpdateVNI(GNL2_Network* network, GNL2_Hxknic* hxknic, uint8_t op) {
  if (!GNL2_CPIsReady()) {
    GNL2_ERR(kNotReady, "Control plane is not ready");
    return kNotReady;
  }
  return GNL2CPVTEPUpdate(network->instance, GNL2_IFMGetHxknicStateIP(hxknic), hxknic->label, hxknic->segmentID,
                          hxknic->mac, op, network->networkID, 0);
}

// The caller passes the address and segment itself. The network ID is given as 0 because the
// routing-domain kinds do not write it.
HXK_ReturnStatus GNL2_CPVTEPUpdateRoutingDomain(GNL2_Instance* instance, uint32_t ip, uint32_t label, uint32_t seg,
                                                const uint8_t* mac, uint8_t op, int kind) {
  if (!GNL2_CPIsReady()) return kNotReady;
  return GNL2CPVTEPUpdate(instance, ip, label, seg, mac, op, 0, kind);
}

// Sends one MAC entry that ties the port's MAC to its hxknic's MAC and address. Ports without a
// network or hxknic, duplicate MACs and non-unicast MACs end with HXK_OK and no message; just a
// failed allocation or post marks the control plane out of sync.
HXK_ReturnStatus GNL2_CPUpdateVMMAC(GNL2_Port* port, bool del) {
  GNL2_Hxknic* h = port->hxknic;
  if (h == nullptr || port->network == nullptr) return HXK_OK;
  if (!GNL2_CPIsReady()) {
    GNL2_LOG(5, "Control plane is not ready");
    return kNotReady;
  }
  // This test also stops deletes, so a port's MAC has to be withdrawn before cpExcluded is set, as
  // GNL2_CPPortUpdateFreqControl does.
  if (port->cpExcluded) {
    GNL2_LOG(5, "Port excluded from control plane");
    return kExcluded;
  }
  const uint32_t ip = GNL2_IFMGetHxknicStateIP(h);
  if (!GNL2_IsUsableIP(ip)) return kNotReady;
  if (MacHeldByOtherPort(port)) {
    GNL2_LOG(3, "Don't need to add/del duplicate MAC " GNL2_MACFMT " to/from controller", GNL2_MACARG(port->mac));
    return HXK_OK;
  }
  if (!GNL2_IsUnicastMAC(port->mac)) {
    GNL2_LOG(3, "Don't need to add/del non-unicast MAC " GNL2_MACFMT " to/from controller", GNL2_MACARG(port->mac));
    return HXK_OK;
  }
  ozn_CPMsgNode* n =
      NewTlvMsg(GNL2_MSG_UPDATE, GNL2_TLV_VM_MAC, static_cast<uint16_t>(GNL2_UPDATE_HEAD_LEN + GNL2_VM_MAC_ENTRY_LEN));
  HXK_ReturnStatus st = kNoMemory;
  if (n != nullptr) {
    uint8_t* t = Bytes(n) + GNL2_MSG_HDR_LEN;
    Put32(t + 4, InstanceIDOf(port->network));
    Put32(t + 8, port->network->networkID);
    Put16(t + 12, del ? 1 : 0);
    // The entry is the VM's MAC at 0, the hxknic's MAC at 6 and the VTEP address at 12, the layout
    // PutVMMac writes too.
    uint8_t* e = t + GNL2_UPDATE_HEAD_LEN;
    std::memcpy(e, port->mac, 6);
    std::memcpy(e + 6, h->mac, 6);
    std::memcpy(e + 12, &ip, 4);
    st = GNL2_CPWorldPostTask(n);
  }
  if (st != HXK_OK) {
    GNL2_ERR(st, "Failed to post task (VM MAC Update)");
    GNL2_CPSetOutOfSync(1);
  } else {
    GNL2_LOG(5, "Succeeded to post task (VM MAC Update)");
  }
  return st;
}

namespace {
// The port's hxknic when the port's own network is what changes; a port of
// the distributed router reports its routing domain's VTEP (op 1 join, 0
// leave) and is done, as is a port with no address to report.
GNL2_Hxknic* NetworkHxknic(GNL2_Port* port, uint8_t op) {
  GNL2_Hxknic* h = port->hxknic;
  if (h == nullptr) return nullptr;
  const uint32_t ip = GNL2_IFMGetHxknicStateIP(h);
  if (!GNL2_IsUsableIP(ip)) {
    GNL2_ERR(kNotReady, "No hxknic IP allocated");
    return nullptr;
  }
  if (port->isDrPort) {
    // The null returned afterwards ends the caller's work, so a router port sends no per-network
    // VTEP or MAC entry.
    if (GNL2_Instance* in = h->instance) GNL2_CPVTEPUpdateRoutingDomain(in, ip, h->label, h->segmentID, h->mac, op, 1);
    return nullptr;
  }
  return port->network != nullptr ? h : nullptr;
}
}  // namespace

// The VTEP join goes out before the MAC that lies behind it. Port and hxknic must already be
// linked, as both are found through port->hxknic.
void GNL2_CPAssociatePortWithHxknic(GNL2_Port* port) {
  GNL2_Hxknic* h = NetworkHxknic(port, 1);
  if (h == nullptr) return;
  const bool another = OtherPortHoldsVTEP(port);
  if (port->isTrunkRef && !port->cpParticipates) {
    // A reference port outside the control plane stands for nothing.
  } else {
    // The first port of a network on this hxknic announces the VTEP and later ones add just their
    // MACs. A trunk reference port is flagged even when another port made the announcement, so
    // that it goes on standing for the VTEP after that port has left.
    if (!another) GNL2_CPVTEPUpdateVNI(port->network, h, 1);
    if (port->isTrunkRef) port->cpVtepReported = 1;
  }
  if (GNL2_IsUnicastMAC(port->mac)) GNL2_CPUpdateVMMAC(port, false);
}

// Call this while port->hxknic and port->network are still set; once they are cleared
// NetworkHxknic gives null and nothing is withdrawn.
void GNL2_CPDissociatePortFromHxknic(GNL2_Port* port) {
  GNL2_Hxknic* h = NetworkHxknic(port, 0);
  if (h == nullptr) return;
  // The leave is sent when the last port of the network goes. ReportsVTEP reads cpVtepReported, so
  // the flag may be cleared only after this line.
  if (!OtherPortUsesHxknic(port) && ReportsVTEP(port)) GNL2_CPVTEPUpdateVNI(port->network, h, 0);
  port->cpVtepReported = 0;
  if (GNL2_IsUnicastMAC(port->mac)) GNL2_CPUpdateVMMAC(port, true);
}

// The query functions below do not count anything themselves; the caller asks here first and sends
// the query on 1. The counters are separate from those for MAC changes.
int GNL2_CPPortQueryFreqControl(GNL2_Port* port) {
  return FreqAllowed(&port->queryFreq, gnl2CPCfgParams.queryLimit) ? 1 : 0;
}

HXK_ReturnStatus GNL2_CPQueryVMMAC(GNL2_Network* network, const uint8_t* mac) {
  return PostQuery(network, GNL2_QUERY_VM_MAC, mac, 6, "VM MAC Query");
}

HXK_ReturnStatus GNL2_CPQueryARPv4(GNL2_Network* network, uint32_t ip) {
  return PostQuery(network, GNL2_QUERY_ARP, &ip, 4, "ARP v4 Query");
}

HXK_ReturnStatus GNL2_CPQueryNDv6(GNL2_Network* network, const uint8_t* ip) {
  return PostQuery(network, GNL2_QUERY_ND, ip, 16, "ND v6 Query");
}

// The network's own VTEPs, the MACs behind them and its VM IPv4 bindings,
// for a new session.
// Instance lock held.
HXK_ReturnStatus GNL2CPSyncNetworkMappings(GNL2_Network* network) {
  // The batch allocates nothing until its first entry, so a network without local VTEPs sends no
  // message and its Flush returns HXK_OK.
  UpdateBatch vteps(network, GNL2_TLV_VTEP_MEMBERS, GNL2_VTEP_ENTRY_LEN);
  GNL2_Instance* in = network->instance;
  for (GNL2_Hxknic* h = in ? in->hxknicHead : nullptr; h != nullptr && vteps.status() == HXK_OK; h = h->next) {
    const uint32_t ip = GNL2_IFMGetHxknicStateIP(h);
    if (!GNL2_IsUsableIP(ip)) continue;
    bool used = false;
    // An hxknic is listed if at least one port of this network uses it; trunk reference ports
    // count only when they take part in the control plane. The outer loop runs over hxknics, so
    // each gives one entry however many ports share it.
    for (ozn_ListLink* l = network->ports.next; l != &network->ports && !used; l = l->next) {
      GNL2_Port* p = GNL2_PortOfNetworkLink(l);
      used = p->hxknic == h && (!p->isTrunkRef || p->cpParticipates);
    }
    if (!used) continue;
    uint8_t* e = vteps.Next();
    // The failure is not lost by leaving the loop: the batch remembers it, and the Flush below
    // returns it because no message is left to send.
    if (e == nullptr) break;
    std::memcpy(e, &ip, 4);
    Put32(e + 4, h->label);
    std::memcpy(e + 8, &h->segmentID, 4);
    std::memcpy(e + 12, h->mac, 6);
  }
  HXK_ReturnStatus st = vteps.Flush();
  // The MACs refer to VTEPs by address, so they are gathered only once the VTEP messages have been
  // posted.
  if (st == HXK_OK) {
    UpdateBatch macs(network, GNL2_TLV_VM_MAC, GNL2_VM_MAC_ENTRY_LEN);
    for (ozn_ListLink* l = network->ports.next; l != &network->ports; l = l->next) {
      GNL2_Port* p = GNL2_PortOfNetworkLink(l);
      GNL2_Hxknic* h = p->hxknic;
      if (h == nullptr || p->cpExcluded || !GNL2_IsUnicastMAC(p->mac)) continue;
      const uint32_t ip = GNL2_IFMGetHxknicStateIP(h);
      uint8_t* e = macs.Next();
      if (e == nullptr) break;
      std::memcpy(e, p->mac, 6);
      std::memcpy(e + 6, h->mac, 6);
      std::memcpy(e + 12, &ip, 4);
    }
    st = macs.Flush();
  }
  // The bindings come last, and a failure in any of the three steps ends up in the one place below
  // that marks the control plane out of sync.
  if (st == HXK_OK) st = GNL2CPVNISyncVMIPv4(network);
  if (st != HXK_OK) {
    GNL2_ERR(st, "Failed to sync mappings to controller");
    GNL2_CPSetOutOfSync(1);
  }
  return st;
}

namespace {
// The address is a parameter and not read from the hxknic, because a move needs the same entry
// once with the old address and once with the new.
void PutVMMac(uint8_t* e, const GNL2_Port* p, const GNL2_Hxknic* h, uint32_t ip) {
  std::memcpy(e, p->mac, 6);
  std::memcpy(e + 6, h->mac, 6);
  std::memcpy(e + 12, &ip, 4);
}
// Address and segment are passed in for the same reason; label and MAC are taken from the hxknic
// for the old and the new entry alike.
void PutVtep(uint8_t* e, const GNL2_Hxknic* h, uint32_t ip, uint32_t seg) {
  std::memcpy(e, &ip, 4);
  Put32(e + 4, h->label);
  std::memcpy(e + 8, &seg, 4);
  std::memcpy(e + 12, h->mac, 6);
}

// What one network of the hxknic's ports sends when the hxknic moves.
struct MoveOfNetwork {
  explicit MoveOfNetwork(GNL2_Network* n)
      : network(n),
        macDel(n, GNL2_TLV_VM_MAC, GNL2_VM_MAC_ENTRY_LEN, true),
        macAdd(n, GNL2_TLV_VM_MAC, GNL2_VM_MAC_ENTRY_LEN),
        vtepDel(n, GNL2_TLV_VTEP_MEMBERS, GNL2_VTEP_ENTRY_LEN, true),
        vtepAdd(n, GNL2_TLV_VTEP_MEMBERS, GNL2_VTEP_ENTRY_LEN) {}
  GNL2_Network* network;
  // Deletes and adds need separate batches because a batch built with `del` counts all its entries
  // as deleted.
  UpdateBatch macDel, macAdd, vtepDel, vtepAdd;
  // Set by the first port seen of the network, so that its other ports on the hxknic do not repeat
  // the VTEP entries.
  bool vtepDone = false;
};
}  // namespace

// flags: 1 the new address joins, 2 the old one leaves, 4 the segment
// changed. Instance and hxknic locked.
HXK_ReturnStatus GNL2_CPUpdateVTEP(GNL2_Hxknic* hxknic, uint32_t newIP, uint32_t newSeg, uint32_t flags) {
  if (!GNL2_CPIsReady()) return kNotReady;
  // The old values come from the hxknic itself, so this has to run before the new address and
  // segment are stored there.
  const uint32_t oldIP = GNL2_IFMGetHxknicStateIP(hxknic), oldSeg = hxknic->segmentID;
  // A list, because UpdateBatch cannot be copied: emplace_back builds the element in place, and
  // elements stay where they are as more are added.
  std::list<MoveOfNetwork> nets;
  bool noMemory = false;
  for (ozn_ListLink* l = hxknic->ports.next; l != &hxknic->ports && !noMemory; l = l->next) {
    GNL2_Port* p = GNL2_PortOfHxknicLink(l);
    if ((p->isTrunkRef && !p->cpParticipates) || p->network == nullptr) continue;
    MoveOfNetwork* m = nullptr;
    for (MoveOfNetwork& x : nets)
      if (x.network == p->network) m = &x;
    if (m == nullptr) m = &nets.emplace_back(p->network);
    auto put = [&](UpdateBatch& b) {
      uint8_t* e = b.Next();
      // Next also gives null when a full message could not be posted, so the flag covers that case
      // as well as a failed allocation. It ends the walk over the ports.
      if (e == nullptr) noMemory = true;
      return e;
    };
    if (GNL2_IsUnicastMAC(p->mac) && !p->cpExcluded) {
      // MAC entries carry the address but no segment, so a change of segment alone (flags 4) sends
      // none of them.
      if (flags & 2)
        if (uint8_t* e = put(m->macDel)) PutVMMac(e, p, hxknic, oldIP);
      if (flags & 1)
        if (uint8_t* e = put(m->macAdd)) PutVMMac(e, p, hxknic, newIP);
    }
    if (p->isTrunkRef) {
      // The order matters when both apply. With flags 3 the old address leaves and the new one
      // joins, so the flag is cleared and set again and ends as 1; with flags 2 alone it ends as
      // 0.
      if (flags & 2) p->cpVtepReported = 0;
      if (flags & 5) p->cpVtepReported = 1;
    }
    if (!m->vtepDone) {
      m->vtepDone = true;
      // A segment change replaces the entry even if the address stays. Flags 4 thus sends a delete
      // with oldSeg and an add with newSeg; flags 1 sends just the add, flags 2 just the delete,
      // and flags 3 both.
      if (flags & 6)
        if (uint8_t* e = put(m->vtepDel)) PutVtep(e, hxknic, oldIP, oldSeg);
      if (flags & 5)
        if (uint8_t* e = put(m->vtepAdd)) PutVtep(e, hxknic, newIP, newSeg);
    }
  }
  if (noMemory) {
    // Nothing half sent: the agent learns of the miss from the next state
    // query.
    GNL2_CPSetOutOfSync(1);
    // Messages still held by the batches are freed by their destructors when `nets` goes. The
    // caller sees HXK_OK, and the out-of-sync mark alone carries the failure.
    return HXK_OK;
  }
  HXK_ReturnStatus st = HXK_OK;
  // What is left in the batches goes out in two rounds, the MACs of all networks and then the
  // VTEPs, with each delete ahead of its add. An empty batch returns HXK_OK, so no test is needed
  // for flags that produced no entries. After the first failure nothing more is flushed.
  for (MoveOfNetwork& m : nets) {
    if ((st = m.macDel.Flush()) != HXK_OK) {
      GNL2_ERR(st, "Failed to send MAC Del change");
      break;
    }
    if ((st = m.macAdd.Flush()) != HXK_OK) {
      GNL2_ERR(st, "Failed to send MAC Add change");
      break;
    }
  }
  for (MoveOfNetwork& m : nets) {
    if (st != HXK_OK) break;
    if ((st = m.vtepDel.Flush()) == HXK_OK) st = m.vtepAdd.Flush();
    if (st != HXK_OK) GNL2_ERR(st, "Failed to send VTEP change");
  }
  if (st != HXK_OK) GNL2_CPSetOutOfSync(1);
  return st;
}

// ---- the distributed router's and the global routing domain's VTEPs ----
void GNL2ReportDrVtep(GNL2_Port* port, uint8_t op) {
  GNL2_Hxknic* h = port->hxknic;
  if (!port->isDrPort || h == nullptr || h->instance == nullptr) return;
  GNL2CPVTEPUpdate(h->instance, GNL2_IFMGetHxknicStateIP(h), h->label, h->segmentID, h->mac, op, 0, 1);
}

void GNL2ReportGlobalRdVtep(GNL2_Hxknic* hxknic, uint8_t op) {
  if (hxknic->instance == nullptr) return;
  GNL2CPVTEPUpdate(hxknic->instance, GNL2_IFMGetHxknicStateIP(hxknic), hxknic->label, hxknic->segmentID, hxknic->mac,
                   op, 0, 2);
}

// The leave is tied to CDO mode just as the join in GNL2CPSyncRoutingDomainVteps is, and it reads
// the address from the hxknic, which must still hold it.
void GNL2_CPDissociateGlobalRdVtep(GNL2_Hxknic* hxknic) {
  GNL2_Instance* in = hxknic->instance;
  if (in == nullptr || !GNL2_IsCDOModeEnabled(in)) return;
  GNL2_CPVTEPUpdateRoutingDomain(in, GNL2_IFMGetHxknicStateIP(hxknic), hxknic->label, hxknic->segmentID, hxknic->mac,
                                 0, 2);
}

// The routing-domain VTEPs of one instance for a new session. Instance
// lock held exclusively.
void GNL2CPSyncRoutingDomainVteps(GNL2_Instance* instance) {
  // Done before the early return, so the timer is set even for an instance that has no hxknic.
  GNL2_BFDSetSessionTimer(instance);
  if (instance->hxknicCount == 0) return;
  // The trunks are ports chained by the same link that a network's port list uses, hence
  // GNL2_PortOfNetworkLink here.
  for (ozn_ListLink* l = instance->trunks.next; l != &instance->trunks; l = l->next)
    GNL2ReportDrVtep(GNL2_PortOfNetworkLink(l), 1);
  if (!GNL2_IsCDOModeEnabled(instance)) return;
  for (GNL2_Hxknic* h = instance->hxknicHead; h != nullptr; h = h->next) GNL2ReportGlobalRdVtep(h, 1);
}

// ---- VM IP bindings, one at a time ----
namespace {
// Sends one binding, the IP followed by the MAC: 10 bytes for IPv4, 22 for IPv6. Any ipLen other
// than 4 is sent as IPv6. Failures are logged and returned, but unlike the MAC and VTEP updates
// they do not mark the control plane out of sync.
HXK_ReturnStatus PostBinding(bool add, GNL2_Port* port, const uint8_t* ip, uint32_t ipLen, const uint8_t* mac) {
  if (!GNL2_CPIsReady()) {
    GNL2_LOG(5, "Control plane is not ready");
    return kNotReady;
  }
  GNL2_Network* n = port->network;
  if (n == nullptr) return HXK_OK;
  const uint16_t entryLen = static_cast<uint16_t>(ipLen + 6);
  // A removal is a batch of deleted entries, so Flush writes a deleted count of 1. Flush also cuts
  // the message, allocated for a full batch, down to this one entry.
  UpdateBatch b(n, ipLen == 4 ? GNL2_TLV_VM_IPV4 : GNL2_TLV_VM_IPV6, entryLen, !add);
  uint8_t* e = b.Next();
  if (e == nullptr) {
    GNL2_LOG(5, "Unable to add/del entries to context");
    return b.status();
  }
  std::memcpy(e, ip, ipLen);
  std::memcpy(e + ipLen, mac, 6);
  HXK_ReturnStatus st = b.Flush();
  if (st != HXK_OK) GNL2_LOG(5, "Unable complete context");
  return st;
}
}  // namespace

HXK_ReturnStatus GNL2_CPUpdateBindingToController(bool add, GNL2_Port* port, uint32_t ip, const uint8_t* mac) {
  return PostBinding(add, port, reinterpret_cast<const uint8_t*>(&ip), 4, mac);
}

HXK_ReturnStatus GNL2_CPUpdateIPv6BindingToController(bool add, GNL2_Port* port, const uint8_t* ip,
                                                      const uint8_t* mac) {
  return PostBinding(add, port, ip, 16, mac);
}

// ---- update frequency control ----
// Port locked exclusively; called when the port's MAC changes.
int GNL2_CPPortUpdateFreqControl(GNL2_Port* port) {
  // An excluded port is turned away before its counters are touched. A result of 1 means the
  // change may be reported, 0 that it must not be.
  if (port->cpExcluded) return 0;
  if (FreqAllowed(&port->updateFreq, gnl2CPCfgParams.updateLimit)) return 1;
  GNL2_ALWAYS("Port[%u] state update too fast. Excluded from control plane", port->portID);
  GNL2_CPUpdatePortVMIPv4(port, true);
  // This has to come before cpExcluded is set, or GNL2_CPUpdateVMMAC would refuse the delete. It
  // withdraws whatever port->mac holds at this moment.
  if (port->hxknic != nullptr) GNL2_CPUpdateVMMAC(port, true);
  port->cpExcluded = 1;
  const uint32_t vni = port->network ? port->network->networkID : 0;
  hxk_GNSEventEx ev{};
  hxk_Strlcpy(ev.name, "com.talvor.vxlan.port.cpexclude", sizeof ev.name);
  hxk_Strlcpy(ev.args[0].name, "vxlanID", sizeof ev.args[0].name);
  std::snprintf(ev.args[0].value, sizeof ev.args[0].value, "%u", vni);
  ev.numArgs = 1;
  HXK_ReturnStatus st = hxk_GNSPortEventExPost(port->portID, &ev);
  if (st != HXK_OK)
    GNL2_ERR(st, "Failed to report event: %s with arguments: portID[%u], vxlanID[%u]", ev.name, port->portID, vni);
  GNL2_ERR(static_cast<HXK_ReturnStatus>(0xbad0001), "Excluded from control plane");
  return 0;
}

// ---- periodic checks ----
void GNL2_CPCheckOutOfSync(GNL2_Instance* instance) {
  GNL2_InstanceLockNonexcl(instance);
  // The instance's state is written as 2 for out of sync and 1 for in sync.
  GNL2_SetLCPSyncStatus(instance, GNL2_CPIsOutOfSync() ? 2 : 1);
  GNL2_InstanceUnlockNonexcl(instance);
}

// A network whose link to its controller stays down: on the fifth check in
// a row the switch's managers are told, once, until the link comes back.
void GNL2_CPCheckConnUp(GNL2_Instance* instance) {
  hxk_Portset* ps = nullptr;
  // The portset is taken before the instance lock and released after it, and stays held throughout
  // because the event is posted on it.
  HXK_ReturnStatus st = hxk_PortsetAcquireByName(instance->psName, 0, &ps);
  if (st != HXK_OK) {
    GNL2_ERR(st, "[switch:%s] Failed to acquire portset %s lock", instance->psName, instance->psName);
    return;
  }
  GNL2_InstanceLockNonexcl(instance);
  for (ozn_ListLink* l = instance->networks.next; l != &instance->networks; l = l->next) {
    GNL2_Network* n = GNL2_NetworkOfLink(l);
    bool report = false;
    hxk_SpinlockWriteLock(GNL2_L(n->stateLock));
    // Being out of sync counts as down for every network, even one whose own link is up.
    if (!n->cp.linkUp || GNL2_CPIsOutOfSync()) {
      // The count is tested before it is raised: four failed checks take it from 0 to 4, and the
      // fifth finds 4 and reports. Later checks find a higher value, and stopping at 0xffff keeps
      // it from coming round to 4 again.
      report = n->cp.downCount == 4;
      if (n->cp.downCount < 0xffff) ++n->cp.downCount;
    }
    // Copied under the lock so that the event can be built and posted after the spinlock is
    // released.
    const uint32_t controller = n->cp.controllerIP;
    hxk_SpinlockWriteUnlock(GNL2_L(n->stateLock));
    if (!report) continue;
    hxk_GNSEventEx ev{};
    hxk_Strlcpy(ev.name, "com.talvor.vxlan.network.cpdown", sizeof ev.name);
    hxk_Strlcpy(ev.args[0].name, "vxlanID", sizeof ev.args[0].name);
    std::snprintf(ev.args[0].value, sizeof ev.args[0].value, "%u", n->networkID);
    hxk_Strlcpy(ev.args[1].name, "controller", sizeof ev.args[1].name);
    std::snprintf(ev.args[1].value, sizeof ev.args[1].value, GNL2_IPFMT, GNL2_IPARG(controller));
    ev.numArgs = 2;
    if ((st = hxk_GNSEventExPost(ps, &ev)) != HXK_OK)
      GNL2_ERR(st, "Failed to report event: %s on portset %s with arguments: vxlanID[%u], controller[%s]", ev.name,
               instance->psName, n->networkID, ev.args[1].value);
    GNL2_ALWAYS("Control plane connection of VXLAN network[%u] is down", n->networkID);
  }
  GNL2_InstanceUnlockNonexcl(instance);
  hxk_PortsetRelease(ps);
}

HXK_ReturnStatus GNL2_CPNotifyErr(uint16_t code, uint16_t subCode, uint16_t length, const uint8_t* data) {
  // The total length must fit 16 bits. 65527 bytes of data give 65535, the largest that fits; one
  // more would make the length wrap to 0.
  if (length > 0xffff - 8u) return HXK_BAD_PARAM;
  const uint16_t len = static_cast<uint16_t>(8 + length);
  ozn_CPMsgNode* n = GNL2_CPTaskAlloc(len);
  if (n == nullptr) return kNoMemory;
  uint8_t* m = Bytes(n);
  // A notification has no TLV, so it is built by hand: type, length, code and subcode of 2 bytes
  // each, then the data. These writes cover the whole message, so it needs no zero fill.
  Put16(m, GNL2_MSG_NOTIFICATION);
  Put16(m + 2, len);
  Put16(m + 4, code);
  Put16(m + 6, subCode);
  // The test lets a caller without data pass a null pointer and a length of 0.
  if (length > 0) std::memcpy(m + 8, data, length);
  HXK_ReturnStatus st = GNL2_CPWorldPostTask(n);
  if (st != HXK_OK)
    GNL2_ERR(st, "Failed to post message (Notification: errcode %u, errSubCode %u)", unsigned(code), unsigned(subCode));
  else
    GNL2_LOG(5, "Succeeded to post message (Notification: errCode %u, errSubCode %u)", unsigned(code),
             unsigned(subCode));
  return st;
}
