// Interface management of tunnel endpoints: endpoint IDs, the VLAN and
// IPv4 address of each hxknic as the netstack has them, the control-plane
// state of its VTEP, the ports associated with it, and the switch events
// an endpoint without (or with a changed) address raises.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "gnl2_int.h"
#include "hxk/event.h"
#include "hxk/netstack.h"
#include "hxk/port.h"
#include "hxk/port_overlay_filter.h"
#include "hxk/port_services.h"
#include "hxk/portset_class.h"

namespace {

constexpr HXK_ReturnStatus kNoIfIndex = static_cast<HXK_ReturnStatus>(0xbad000e);
constexpr HXK_ReturnStatus kNotPosted = static_cast<HXK_ReturnStatus>(0xbad0017);
constexpr HXK_ReturnStatus kGeneric = static_cast<HXK_ReturnStatus>(0xbad0001);
constexpr HXK_ReturnStatus kNotReady = static_cast<HXK_ReturnStatus>(0xbad0039);
// Both are counted in runs of CheckHxknicStatus, not in seconds: 15 runs without an address end
// the grace state, and 90 raise the noip event.
constexpr uint16_t kGraceChecks = 15, kNoIPChecks = 90;

const char* SwitchOf(GNL2_Hxknic* h) { return h->instance ? h->instance->psName : ""; }

void IpText(uint32_t ip, char* buf, size_t len) {
  const uint8_t* b = GNL2_IPBytes(ip);
  std::snprintf(buf, len, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

void InvalidateUplinkFlows(GNL2_Instance* in) {
  FC_InvalidateFlows(FC_INVAL_OVERLAY_KERNEL_IF, reinterpret_cast<hxk_uint64>(in ? in->psName : ""));
}

// ---- events ----
void PostHxknicEvent(GNL2_Hxknic* h, const char* name, const char* mcast) {
  // The event carries two arguments, or three when a multicast address is given. A failed post is
  // only logged: the caller has already cleared its pending flag, so that event is not tried
  // again.
  hxk_GNSEventEx ev{};
  hxk_Strlcpy(ev.name, name, sizeof ev.name);
  hxk_Strlcpy(ev.args[0].name, "hxknic", sizeof ev.args[0].name);
  hxk_Strlcpy(ev.args[0].value, h->name, sizeof ev.args[0].value);
  hxk_Strlcpy(ev.args[1].name, "vlanID", sizeof ev.args[1].name);
  std::snprintf(ev.args[1].value, sizeof ev.args[1].value, "%u", unsigned(h->vlanID));
  ev.numArgs = 2;
  if (mcast != nullptr) {
    hxk_Strlcpy(ev.args[2].name, "mcastIP", sizeof ev.args[2].name);
    hxk_Strlcpy(ev.args[2].value, mcast, sizeof ev.args[2].value);
    ev.numArgs = 3;
  }
  HXK_ReturnStatus st = hxk_GNSPortEventExPost(h->portID, &ev);
  if (st == HXK_OK) return;
  if (mcast != nullptr)
    GNL2_ALWAYS_ERR(st, "Failed to report event: %s with arguments: portID[0x%x], hxknic[%s], vlanID[%u], mcastIP[%s]",
                    name, h->portID, h->name, unsigned(h->vlanID), mcast);
  else
    GNL2_ALWAYS_ERR(st, "Failed to report event: %s with arguments: portID[0x%x], hxknic[%s], vlanID[%u]", name,
                    h->portID, h->name, unsigned(h->vlanID));
}

// The portset is held by the caller; never under the instance lock.
void CheckAndPostHxknicEventInt(GNL2_Hxknic* h) {
  // Lock order is hxknic, then miscLock, and the caller's portset comes before both. A detached
  // hxknic keeps its flags and posts nothing.
  GNL2_HxknicLockExcl(h);
  hxk_SpinlockWriteLock(GNL2_L(h->miscLock));
  if (h->instance == nullptr) {
    GNL2_LOG(3, "[hxknic:%s ID:%u] hxknic has been detached", h->name, unsigned(h->endpointID));
  } else {
    // Flags are taken and cleared in one step under miscLock, the lock SetPending uses, so a flag
    // raised later stays for the next call.
    uint8_t flags = h->pendingFlags;
    h->pendingFlags = 0;
    if (flags & GNL2_PENDING_NOIP) PostHxknicEvent(h, "com.talvor.vxlan.hxknic.noip", nullptr);
    if (flags & GNL2_PENDING_IPCHANGE) PostHxknicEvent(h, "com.talvor.vxlan.hxknic.ipchange", nullptr);
    if (flags & GNL2_PENDING_JOINFAIL) GNL2_PostMcastGroupFailures(h);
    if (flags & GNL2_PENDING_GROUP_MISSING) {
      // One event goes out for each port whose network has a multicast address but which holds no
      // group entry, so two ports on the same network report the same group twice.
      for (ozn_ListLink* l = h->ports.next; l != &h->ports; l = l->next) {
        GNL2_Port* p = GNL2_PortOfHxknicLink(l);
        if (p->mcastEntry != nullptr || p->network == nullptr || !GNL2_IsMulticastIP(p->network->mcastIP)) continue;
        char ip[16];
        IpText(p->network->mcastIP, ip, sizeof ip);
        PostHxknicEvent(h, "com.talvor.vxlan.mcastgroup.joinfail", ip);
      }
    }
  }
  hxk_SpinlockWriteUnlock(GNL2_L(h->miscLock));
  GNL2_HxknicUnlockExcl(h);
}

void CheckAndPostHxknicEvent(GNL2_Hxknic* h) {
  // A cheap test without a lock avoids taking the portset when nothing is pending. If the portset
  // cannot be had, the flags stay set and a later check can still post them.
  if (h->pendingFlags == 0) return;
  hxk_Portset* ps = nullptr;
  if (hxk_PortsetAcquireByPortID(h->portID, 0, &ps) != HXK_OK) {
    GNL2_ERR(kGeneric, "[hxknic:%s ID:%u] Failed to acquire portset lock", h->name, unsigned(h->endpointID));
    return;
  }
  if (h->instance != nullptr) CheckAndPostHxknicEventInt(h);
  else GNL2_LOG(3, "[hxknic:%s ID:%u] hxknic has been detached", h->name, unsigned(h->endpointID));
  hxk_PortsetRelease(ps);
}

// Records an event instead of posting it, because the callers hold the instance lock and posting
// needs the portset, which has to be taken first. The caller must not hold miscLock.
void SetPending(GNL2_Hxknic* h, uint8_t flag) {
  hxk_SpinlockWriteLock(GNL2_L(h->miscLock));
  h->pendingFlags |= flag;
  hxk_SpinlockWriteUnlock(GNL2_L(h->miscLock));
}

// ---- the VTEP's control-plane state (instance and hxknic locks held) ----
struct CPEvent {
  uint32_t id;  // 0 address update, 1 grace timeout
  // The segment is the address masked with the netmask. A grace timeout carries zeros in all
  // three.
  uint32_t ip, netmask, segment;
};

// The change argument is a set of bits: 1 for a new address, 2 for the old one going, 4 for a new
// segment at the same address. An address change is therefore 3, a first address 1 and a
// withdrawal 2. The old address and segment are read from the hxknic itself, so a caller that
// replaces them has to report before it records the new ones.
void ReportVTEP(GNL2_Hxknic* h, uint32_t ip, uint32_t seg, uint32_t change) {
  // The global routing domain follows the address as the networks do: a
  // VTEP that gets its address after the session's full sync is otherwise
  // missing from every other host's domain until the next session.
  GNL2_Instance* in = h->instance;
  if (in != nullptr && GNL2_IsCDOModeEnabled(in) && GNL2_CPIsReady()) {
    const uint32_t old = GNL2_IFMGetHxknicStateIP(h);
    // Mask 6 selects the changes that retire the old entry and mask 5 those that bring a new one.
    // A segment change, 4, matches both, so the entry is taken out under its old segment and put
    // back under the new one.
    if ((change & 6) && GNL2_IsValidVTEPIP(old))
      GNL2_CPVTEPUpdateRoutingDomain(in, old, h->label, h->segmentID, h->mac, 0, 2);
    if (change & 5) GNL2_CPVTEPUpdateRoutingDomain(in, ip, h->label, seg, h->mac, 1, 2);
  }
  HXK_ReturnStatus st = GNL2_CPUpdateVTEP(h, ip, seg, change);
  if (st != HXK_OK) GNL2_ERR(st, "[hxknic:%s ID:%u switch:%s] Failed to update VTEP", h->name,
                             unsigned(h->endpointID), SwitchOf(h));
}

// Three states: 0 has no address, 1 has a reported address, and 2 has lost its address but the
// control plane has not been told yet. An address that comes back unchanged within the grace time
// thus causes no report at all. Flows are invalidated first for each event, even one that changes
// no state.
void ChangeCPState(GNL2_Hxknic* h, const CPEvent& ev) {
  InvalidateUplinkFlows(h->instance);
  bool valid = ev.id == 0 && GNL2_IsValidVTEPIP(ev.ip);
  auto record = [&] {
    h->ip = ev.ip;
    h->netmask = ev.netmask;
    h->segmentID = ev.segment;
  };
  switch (h->cpState) {
    case 0:
      if (ev.id != 0) break;
      if (!valid) {
        const uint8_t* b = GNL2_IPBytes(ev.ip);
        GNL2_LOG(4, "Invalid new IP %u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        break;
      }
      // Recording before the report is harmless only here, since a first address, change 1, does
      // not look at the old values.
      record();
      ReportVTEP(h, ev.ip, ev.segment, 1);
      h->cpState = 1;
      break;
    case 1:
      if (ev.id != 0) break;
      if (!valid) {
        // The lost address moves to oldIP while the segment stays as it was, so that the later
        // withdrawal or replacement can still name the old entry. The count restarts for each
        // loss.
        h->oldIP = h->ip;
        h->ip = 0;
        h->graceCount = 0;
        h->cpState = 2;
      } else if (ev.ip == h->ip && ev.segment == h->segmentID) {
        h->netmask = ev.netmask;
      } else {
        // The report comes before record() because ReportVTEP takes the old address and segment
        // from the hxknic.
        ReportVTEP(h, ev.ip, ev.segment, ev.ip != h->ip ? 3 : 4);
        record();
      }
      break;
    case 2:
      if (ev.id == 1) {
        // The withdrawal needs oldIP, so it is sent before the addresses are zeroed.
        ReportVTEP(h, 0, 0, 2);
        h->ip = h->oldIP = h->netmask = 0;
        h->cpState = 0;
      } else if (valid) {
        // The same address and segment coming back need no report, as the control plane still has
        // them. Anything else is sent as 3, a replacement of the old entry.
        if (ev.ip != h->oldIP || ev.segment != h->segmentID) ReportVTEP(h, ev.ip, ev.segment, 3);
        h->oldIP = 0;
        record();
        h->cpState = 1;
      }
      break;
  }
}

// ---- port association ----
void AdvertiseMappingChange(void* arg);

bool AdvertisePortMACInt(GNL2_Port* p, void*) {
  // False means that the hxknic has no usable address, which is equally so for the other ports on
  // it. A port without a unicast MAC is merely passed over and gives true.
  GNL2_Hxknic* h = p->hxknic;
  if (h == nullptr || !GNL2_IsUsableIP(h->ip)) {
    GNL2_ERR(kNotReady, "[port:0x%x] hxknic has no valid IP address", p->portID);
    return false;
  }
  if (!GNL2_IsUnicastMAC(p->mac)) {
    GNL2_LOG(4, "[port:0x%x] No unicast address", p->portID);
    return true;
  }
  HXK_ReturnStatus st = hxk_PortAdvertiseUnicastAddr(p->portID);
  if (st != HXK_OK) GNL2_ERR(st, "[port:0x%x] Failed to advertise port MAC address", p->portID);
  else GNL2_LOG(4, "[port:0x%x] MAC address advertisement triggered", p->portID);
  return true;
}

// hxknic and port locks held.
void AssociatePortWithHxknicInt(GNL2_Port* port, GNL2_Hxknic* h) {
  GNL2_Instance* in = h->instance;
  port->hxknic = h;
  if (port->isDrPort) {
    // The mark on the hxknic and the pointer in the instance are set together and undone together
    // in DissociatePortInt. With the mark set, an address update is also passed to the instance's
    // event callback.
    h->drFlag = 1;
    if (in) in->drHxknic = h;
  }
  if (port->network != nullptr) {
    // Descending network IDs: reports walk the list a network at a time.
    ozn_ListLink* at = &h->ports;
    // The new port goes in front of the first one whose network ID is not larger. With 9, 7, 5 on
    // the list, a port on 7 lands between 9 and the present 7, and one on 4 finds no such place
    // and goes to the end. A port without a network is not linked at all.
    for (ozn_ListLink* l = h->ports.next; l != &h->ports; l = l->next) {
      GNL2_Port* q = GNL2_PortOfHxknicLink(l);
      if (q->network == nullptr || q->network->networkID <= port->network->networkID) {
        at = l;
        break;
      }
    }
    ozn_ListAppend(at, &port->hxknicLink);
  }
  // A null result leaves mcastEntry empty; that is the state the group-missing event looks for.
  // Joins and leaves are made under miscLock.
  if (port->mcastEntry == nullptr && port->network != nullptr && GNL2_IsMulticastIP(port->network->mcastIP)) {
    hxk_SpinlockWriteLock(GNL2_L(h->miscLock));
    port->mcastEntry = GNL2_JoinMcastGroup(h, port->network->mcastIP);
    hxk_SpinlockWriteUnlock(GNL2_L(h->miscLock));
  }
  InvalidateUplinkFlows(in);
  if (!port->isTrunkRef) GNL2_RenewRxFilter(port->portID, true);
  // A port on a network is both reported and advertised, so that its MAC is announced behind this
  // endpoint. A DR port without a network is only reported.
  if (port->network != nullptr) {
    GNL2_CPAssociatePortWithHxknic(port);
    AdvertisePortMACInt(port, nullptr);
  } else if (port->isDrPort) {
    GNL2_CPAssociatePortWithHxknic(port);
  }
}

// hxknic and port locks held.
void DissociatePortInt(GNL2_Port* port) {
  // The order matters: leaving the group comes before mcastEntry is cleared, and port->hxknic is
  // cleared last because the steps before it work from it. The port keeps its endpointID, by which
  // a later hxknic with that ID can pick it up again.
  GNL2_Hxknic* h = port->hxknic;
  if (h != nullptr) {
    hxk_SpinlockWriteLock(GNL2_L(h->miscLock));
    GNL2LeaveMcastGroup(port);
    hxk_SpinlockWriteUnlock(GNL2_L(h->miscLock));
  }
  port->mcastEntry = nullptr;
  if (port->network != nullptr || port->isDrPort) GNL2_CPDissociatePortFromHxknic(port);
  InvalidateUplinkFlows(h ? h->instance : nullptr);
  // Ports without a network were not put on the list, hence the test.
  if (ozn_ListLinked(&port->hxknicLink)) ozn_ListUnlink(&port->hxknicLink);
  if (port->isDrPort && h != nullptr) {
    h->drFlag = 0;
    // Another hxknic may have become the instance's DR endpoint since, and its pointer must stay.
    if (h->instance && h->instance->drHxknic == h) h->instance->drHxknic = nullptr;
  }
  port->hxknic = nullptr;
}

// Instance lock held exclusively.
void EndpointUpdateLocked(GNL2_Instance* in, GNL2_Port* port, uint16_t id) {
  // A port can be told its endpoint before that endpoint exists. The three cases are a port
  // already attached, which is detached first unless the ID is the same, a port hearing its first
  // ID, and one that was still waiting for another ID.
  if (port->hxknic != nullptr) {
    if (port->endpointID == id) {
      GNL2_LOG(4, "Duplicated endpoint ID[%u] update", unsigned(id));
      return;
    }
    GNL2_LOG(3, "Endpoint change: old[%u] -> new[%u]", unsigned(port->endpointID), unsigned(id));
    GNL2_IFMDissociatePortFromHxknic(port);
  } else if (port->endpointID == GNL2_ENDPOINT_NONE) {
    GNL2_LOG(4, "Initial endpoint set [%u]", unsigned(id));
  } else if (port->endpointID != id) {
    GNL2_ERR(kGeneric, "Old endpoint not exists: old[%u] -> new[%u]", unsigned(port->endpointID), unsigned(id));
  }
  GNL2_Hxknic* h = GNL2_GetHxknicByEndpointIDLocked(in, id);
  if (h != nullptr) {
    GNL2_IFMAssociatePortWithHxknic(port, h);
  } else {
    // Only the ID is kept. When an hxknic with this nonzero ID is initialized,
    // AssociateIfEndpointMatches finds the port by it.
    port->endpointID = id;
    GNL2_LOG(3, "hxknic[%u] does not exist", unsigned(id));
  }
}

// Instance lock held exclusively. The port is associated when the teaming
// reports its endpoint.
void SetPortTunnelClient(GNL2_Instance* in, GNL2_Port* port, GNL2_Hxknic* master) {
  // Ports on internal networks and trunk references do not become clients of the tunnel group.
  if (port->network != nullptr && GNL2_IsInternalNetworkID(port->network->networkID)) return;
  if (port->isTrunkRef) return;
  GNL2_TeamingSetTunnelClient(port->portID, master->portID);
}

bool AssociateIfEndpointMatches(GNL2_Port* port, void* arg) {
  auto* h = static_cast<GNL2_Hxknic*>(arg);
  // Takes only ports that wait for this ID and have no hxknic yet; a trunk reference also needs
  // rxBUM. The result is true in either case, so one port that does not match does not end the
  // walk.
  if (port->hxknic == nullptr && port->endpointID == h->endpointID && (!port->isTrunkRef || port->rxBUM))
    GNL2_IFMAssociatePortWithHxknic(port, h);
  return true;
}

// ---- address tracking ----
// Instance lock held exclusively.
void UpdateHxknicIPAndNetmask(GNL2_Hxknic* h) {
  // Reads the address and netmask afresh from the netstack, moves the control-plane state, then
  // tells whoever depends on the address. The caller must not hold the hxknic lock, which is taken
  // here. Events are only marked as pending, and the caller posts them after releasing the
  // instance lock.
  GNL2_Instance* in = h->instance;
  // Nothing is recorded until the VLAN is known. Whoever sets the flag calls this again, so an
  // address that came earlier is picked up then.
  if (!(h->ifmFlags & GNL2_HXKNIC_VLAN_KNOWN)) {
    GNL2_LOG(4, "[hxknic:%s ID:%u] VLAN ID not retrieved yet", h->name, unsigned(h->endpointID));
    return;
  }
  GNL2_HxknicLockExcl(h);
  uint32_t ip = 0, mask = 0;
  HXK_ReturnStatus st = GNL2_IFGetIP(h->name, &ip);
  // Having no address is a valid answer and goes on as 0, which starts the grace time. Other
  // failures say nothing about the address, so the record is left alone.
  if (st == HXK_EADDRNOTAVAIL) {
    ip = 0;
  } else if (st != HXK_OK) {
    GNL2_ERR(st, "[hxknic:%s ID:%u] Failed to retrieve IP address", h->name, unsigned(h->endpointID));
    GNL2_HxknicUnlockExcl(h);
    return;
  }
  uint32_t recorded = h->ip;
  const uint8_t* b = GNL2_IPBytes(ip);
  // The event is raised for a usable address that was replaced or lost; a first address raises
  // none.
  if (ip != recorded && GNL2_IsUsableIP(recorded)) {
    SetPending(h, GNL2_PENDING_IPCHANGE);
    GNL2_ALWAYS("VXLAN IP[%u.%u.%u.%u] of hxknic[%s] on GNS[%s] updated", b[0], b[1], b[2], b[3], h->name,
                in ? in->psName : "");
  }
  bool end = false;
  // A nonzero but unusable address, or one whose netmask is missing or zero, ends the update with
  // the recorded values unchanged. Address 0 skips the netmask query and goes on to the state
  // change.
  if (ip != 0 && !GNL2_IsUsableIP(ip)) {
    end = true;
  } else if (ip != 0) {
    if ((st = GNL2_IFGetNetmask(h->name, &mask)) != HXK_OK) {
      GNL2_ERR(st, "[hxknic:%s ID:%u] Failed to retrieve netmask", h->name, unsigned(h->endpointID));
      if (ip == recorded) end = true;
      mask = 0;
    }
    if (!end && mask != h->netmask)
      GNL2_ALWAYS("NETMASK[%08x] of VXLAN hxknic[%s] on GNS[%s] updated", ntohl(mask), h->name, in ? in->psName : "");
    if (mask == 0) end = true;
  }
  if (end) {
    GNL2_HxknicUnlockExcl(h);
    return;
  }
  uint32_t seg = ip & mask;
  ChangeCPState(h, CPEvent{0, ip, mask, seg});
  if (GNL2_IsUsableIP(ip)) {
    // With an address back, the count towards the noip event starts over, and groups can be joined
    // again from the new address.
    h->noIPCount = 0;
    hxk_SpinlockWriteLock(GNL2_L(h->miscLock));
    GNL2_RetryJoinMcastGroups(h);
    hxk_SpinlockWriteUnlock(GNL2_L(h->miscLock));
    if (!ozn_ListEmpty(&h->ports)) {
      // The advertisement needs the portset, which comes before the instance lock held here, so a
      // helper task does it. The task owns this reference and drops it when it ends; if the post
      // fails, it is dropped here.
      GNL2_RefHxknic(h);
      ozn_HelperTask t{AdvertiseMappingChange, reinterpret_cast<uint64_t>(h), 0, 0, 0};
      if (ozn_HelperPostTask(0, &t) != HXK_OK) {
        GNL2_ALWAYS("Failed to advertise VXLAN-IP change[hxknic %s, GNS %s] to remote hosts", h->name,
                    in ? in->psName : "");
        GNL2_UnrefHxknic(h);
      }
    }
    if (h->drFlag && in && in->eventCB) {
      OZNL2_EventRecord r{};
      r.kind = OZNL2_EVENT_VTEP;
      // Copies the smaller of the two sizes, so neither array is overrun if they differ.
      std::memcpy(r.switchID, in->gnsID, sizeof r.switchID < sizeof in->gnsID ? sizeof r.switchID : sizeof in->gnsID);
      r.vtep.vtepIP = ip;
      in->eventCB(&r);
    }
  } else {
    GNL2_ERR(kNotReady, "[hxknic:%s ID:%u] Not valid IP allocated", h->name, unsigned(h->endpointID));
  }
  GNL2_HxknicUnlockExcl(h);
  // The instance lock is still held, while the hxknic lock is released before the instance-wide
  // readiness and segment are brought up to date.
  if (in != nullptr) {
    GNL2_SetGnl2MarrowStatus(in, GNL2_CheckMarrowStatus(in) ? 1 : 2);
    GNL2_UpdateInstanceSegID(in, seg);
  }
}

void RetrieveHxknicVlanID(void* arg) {
  // Runs as a helper task on the reference taken by GNL2_IFMInitializeHxknic and drops it on each
  // path at the end. The hxknic may have been detached in the meantime, in which case no locked
  // instance is returned.
  auto* h = static_cast<GNL2_Hxknic*>(arg);
  uint16_t vlan = GNL2_VLAN_UNKNOWN;
  if (GNL2_GetZVPortVlanID(h->portID, &vlan) != HXK_OK) {
    GNL2_LOG(3, "[hxknic:%s ID:%u] hxknic has been destroyed", h->name, unsigned(h->endpointID));
  } else if (vlan > 4094) {
    GNL2_ALWAYS("hxknic[%s] port does not have a valid VLAN ID set", h->name);
  } else if (GNL2_Instance* in = GNL2_GetExclLockedInstanceFromHxknic(h)) {
    in->vlanID = vlan;
    GNL2_HxknicLockExcl(h);
    if (h->ifmFlags & GNL2_HXKNIC_VLAN_KNOWN) {
      GNL2_LOG(3, "hxknic vlanID already set %u", unsigned(h->vlanID));
      GNL2_HxknicUnlockExcl(h);
    } else {
      h->vlanID = vlan;
      // Set before the update, which returns at once without this flag. The hxknic lock is
      // released first because the update takes it itself.
      h->ifmFlags |= GNL2_HXKNIC_VLAN_KNOWN;
      GNL2_HxknicUnlockExcl(h);
      UpdateHxknicIPAndNetmask(h);
    }
    GNL2_InstanceUnlockExcl(in);
    // Called after the instance lock is released, as it acquires the portset.
    CheckAndPostHxknicEvent(h);
  } else {
    GNL2_ERR(kGeneric, "[hxknic:%s ID:%u] hxknic has been detached", h->name, unsigned(h->endpointID));
  }
  GNL2_UnrefHxknic(h);
}

void AdvertiseMappingChange(void* arg) {
  auto* h = static_cast<GNL2_Hxknic*>(arg);
  hxk_Portset* ps = nullptr;
  if (hxk_PortsetAcquireByPortID(h->portID, 0, &ps) != HXK_OK) {
    GNL2_ERR(kGeneric, "[hxknic:%s] Failed to get portset handle", h->name);
  } else {
    // The order is portset, instance, hxknic, with the last two shared. The address is tested
    // again because it may have gone between the post and this run.
    if (GNL2_Instance* in = GNL2_GetNonexclLockedInstanceFromHxknic(h)) {
      GNL2_HxknicLockNonexcl(h);
      if (GNL2_IsUsableIP(h->ip)) GNL2_PortForEachHxknicLocked(h, AdvertisePortMACInt, nullptr);
      GNL2_HxknicUnlockNonexcl(h);
      GNL2_InstanceUnlockNonexcl(in);
    }
    hxk_PortsetRelease(ps);
  }
  GNL2_UnrefHxknic(h);
}

// Instance lock held exclusively; a referenced hxknic with pending events
// goes on the list.
void CheckHxknicStatus(GNL2_Hxknic* h, GNL2_Hxknic** pending) {
  // Compares the netstack with the record, so a change that came without a callback is still
  // found. The update is called before the hxknic lock is taken below, since it takes that lock
  // itself.
  uint32_t ip = 0;
  HXK_ReturnStatus st = GNL2_IFGetIP(h->name, &ip);
  if (st == HXK_EADDRNOTAVAIL) {
    ip = 0;
    st = HXK_OK;
  } else if (st != HXK_OK) {
    GNL2_ERR(st, "[hxknic:%s ID:%u] Failed to retrieve IP address", h->name, unsigned(h->endpointID));
  }
  if (st == HXK_OK) {
    uint32_t mask = 0;
    if (ip != h->ip) {
      UpdateHxknicIPAndNetmask(h);
    } else if (ip != 0) {
      if (GNL2_IFGetNetmask(h->name, &mask) != HXK_OK)
        GNL2_ERR(kGeneric, "[hxknic:%s ID:%u] Failed to retrieve netmask", h->name, unsigned(h->endpointID));
      else if (mask != h->netmask)
        UpdateHxknicIPAndNetmask(h);
    }
  }
  GNL2_HxknicLockExcl(h);
  // The check that finds the loss already counts as the first: the update above sets the count to
  // 0 and this line makes it 1. The fifteenth check without an address withdraws the VTEP.
  if (h->cpState == 2 && ++h->graceCount >= kGraceChecks) ChangeCPState(h, CPEvent{1, 0, 0, 0});
  if (!GNL2_IsUsableIP(h->ip)) {
    GNL2_LOG(4, "[hxknic:%s ID:%u] GNL2 IP not allocated yet", h->name, unsigned(h->endpointID));
    h->noIPCount = static_cast<uint16_t>(h->noIPCount + 1);
    // Equality raises the event once, when the count reaches 90, and not at each later check. An
    // address coming back resets the count.
    if (h->noIPCount == kNoIPChecks) {
      GNL2_ALWAYS("No valid VXLAN-IP for a long time of hxknic[%s] on GNS[%s]", h->name, SwitchOf(h));
      SetPending(h, GNL2_PENDING_NOIP);
    }
  }
  GNL2_HxknicUnlockExcl(h);
  // Flags left from an earlier failed attempt also bring the hxknic onto the list. The reference
  // keeps the record alive after the caller releases the instance lock.
  if (h->pendingFlags != 0) {
    GNL2_RefHxknic(h);
    h->pendingNext = *pending;
    *pending = h;
  }
}

// The platform's event world; the port lives until its subscription is
// gone. Only the port lock is taken: the cleanup that unsubscribes holds the
// instance lock and waits for a running callback.
void GNL2PortVXLANFilterCB(hxk_SwitchPortID portID, void*, void* cbData) {
  auto* port = static_cast<GNL2_Port*>(cbData);
  hxk_PortRxOverlayFilter data{};
  bool ready = false, associated = false;
  // What the filter needs is copied under the port lock, and the calls into the platform are made
  // after it is released.
  GNL2_PortLockExcl(port);
  if (port->hxknic != nullptr) {
    associated = true;
    if (port->network != nullptr) {
      std::memcpy(data.endpointMac, port->hxknic->mac, 6);
      data.networkID = port->network->networkID;
      ready = true;
    }
  }
  GNL2_PortUnlockExcl(port);
  // Associated but without a network is a normal state, for instance for a DR port, and returns
  // quietly; only a missing hxknic is logged.
  if (!associated) {
    GNL2_LOG(3, "[port:0x%x] Not associated with a VXLAN-IP hxknic yet", portID);
    return;
  }
  if (!ready) return;
  if (HXK_ReturnStatus st = hxk_PortGetUnicastAddr(portID, data.portMac); st != HXK_OK) {
    GNL2_ERR(st, "[port:0x%x] Failed to get the port's unicast address", portID);
    return;
  }
  // The enhanced datapath's passthrough record: key, data length, then the
  // filter class, the filter data's length and its address.
  uint8_t rec[152] = {};
  std::snprintf(reinterpret_cast<char*>(rec), 128, "%s", "ozn.quillan.overlay.port.filter.conf");
  const uint32_t words[4] = {16, 1, HXK_PORT_RX_FILTER_OVERLAY, sizeof data};
  std::memcpy(rec + 128, words, sizeof words);
  // The record carries the address of a local variable, so it is meaningful only during the call
  // below.
  const uint64_t addr = reinterpret_cast<uintptr_t>(&data);
  std::memcpy(rec + 144, &addr, 8);
  // Portsets without the enhanced datapath answer HXK_NOT_SUPPORTED.
  (void)hxk_QuillanPortCommand(portID, 0xFFFu, 0, rec, sizeof rec, nullptr, nullptr);
  // Set whatever the command above answered, so that a portset without the enhanced datapath gets
  // its filter too.
  if (HXK_ReturnStatus st = hxk_PortSetOverlayRxFilter(portID, &data); st != HXK_OK)
    GNL2_ERR(st, "[port:0x%x] Failed to set the overlay receive filter", portID);
}

}  // namespace

void GNL2_PostHxknicEvent(GNL2_Hxknic* h, const char* name, const char* mcast) { PostHxknicEvent(h, name, mcast); }
void GNL2_CheckAndPostHxknicEventInt(GNL2_Hxknic* h) { CheckAndPostHxknicEventInt(h); }

// ---- hxknics ----
HXK_ReturnStatus GNL2_IFMInitializeHxknic(GNL2_Hxknic* h) {
  // Chooses the endpoint's ID and sets up its tunnel group. On failure the caller destroys the
  // hxknic; GNL2_HXKNIC_UP is set only at the end, which tells GNL2_IFMCleanupHxknic whether there
  // is a group to undo.
  GNL2_Instance* in = h->instance;
  // GNL2_IFMIPOrNetmaskUpdateCB finds the hxknic by this index when the netstack reports a change.
  HXK_ReturnStatus st = GNL2_IFGetIndex(h->name, &h->ifIndex);
  if (st != HXK_OK) {
    GNL2_ERR(st, "[hxknic:%s ID:%u] Failed to query hxknic if index", h->name, unsigned(h->endpointID));
    return kNoIfIndex;
  }
  if ((st = GNL2_IFIGMPRejoin(h->name, true)) != HXK_OK) {
    GNL2_ERR(st, "[hxknic:%s ID:%u] Failed to set IGMP rejoin", h->name, unsigned(h->endpointID));
    return st;
  }
  // The reference is taken before the post because the task may run, and drop it, before the post
  // returns.
  GNL2_RefHxknic(h);
  ozn_HelperTask task{RetrieveHxknicVlanID, reinterpret_cast<uint64_t>(h), 0, 0, 0};
  if (ozn_HelperPostTask(0, &task) != HXK_OK) {
    GNL2_ERR(kNotPosted, "[hxknic:%s ID:%u] Failed to post VLAN retrieving task", h->name, unsigned(h->endpointID));
    GNL2_UnrefHxknic(h);
    return kNotPosted;
  }
  GNL2_InstanceLockExcl(in);
  // Smallest free ID; the list stays sorted by ID. Readers walk it without
  // a lock, so each pointer is published after the record it points to.
  GNL2_Hxknic* prev = nullptr;
  // Creation left the record at the head without an ID, so it is taken out before the search for a
  // free one.
  for (GNL2_Hxknic* x = in->hxknicHead; x; prev = x, x = x->next) {
    if (x != h) continue;
    __atomic_store_n(prev ? &prev->next : &in->hxknicHead, h->next, __ATOMIC_RELEASE);
    if (in->hxknicTail == h) in->hxknicTail = prev;
    break;
  }
  h->next = nullptr;
  GNL2_Hxknic* head = in->hxknicHead;
  // ID 0 is free if the list is empty or starts with another ID. Otherwise the walk stops before
  // the first gap: with 0, 1, 3 it stops at 1, and the new endpoint becomes 2 and is linked ahead
  // of 3.
  if (head == nullptr || head->endpointID != 0) {
    h->endpointID = 0;
    h->next = head;
    if (head == nullptr) in->hxknicTail = h;
    __atomic_store_n(&in->hxknicHead, h, __ATOMIC_RELEASE);
  } else {
    GNL2_Hxknic* last = head;
    while (last->next && last->next->endpointID == last->endpointID + 1) last = last->next;
    h->endpointID = static_cast<uint16_t>(last->endpointID + 1);
    h->next = last->next;
    if (last->next == nullptr) in->hxknicTail = h;
    __atomic_store_n(&last->next, h, __ATOMIC_RELEASE);
  }
  // Endpoint 0 is the master, whose port stands for the tunnel group; the other endpoints and the
  // client ports are set up against it.
  GNL2_Hxknic* master = in->hxknicHead->endpointID == 0 ? in->hxknicHead : nullptr;
  if (h->endpointID != 0) {
    // IDs from 32 on have no slot in the tunnel group.
    if (master != nullptr && master != h && h->endpointID < GNL2_TEAM_SLOTS)
      GNL2_TeamingSetTunnelEndpoint(h->portID, master->portID, static_cast<uint8_t>(h->endpointID));
    // Picks up the ports that were told this ID before the endpoint existed.
    GNL2_PortForEachInstanceLocked(in, AssociateIfEndpointMatches, h);
    GNL2_InstanceUnlockExcl(in);
    h->ifmFlags |= GNL2_HXKNIC_UP;
    // Posts events directly, so the portset must already be held by the caller and the instance
    // lock released.
    CheckAndPostHxknicEventInt(h);
    return HXK_OK;
  }
  HXK_ReturnStatus team = HXK_OK;
  team = GNL2_TeamingSetTunnelEndpoint(h->portID, h->portID, 0);
  // Endpoints that were there before the master are put into its group now. The master is first in
  // ID order, so starting after it covers the rest.
  for (GNL2_Hxknic* x = h->next; x && team == HXK_OK; x = x->next)
    if (x->endpointID < GNL2_TEAM_SLOTS)
      GNL2_TeamingSetTunnelEndpoint(x->portID, h->portID, static_cast<uint8_t>(x->endpointID));
  if (team != HXK_OK) {
    GNL2_InstanceUnlockExcl(in);
    GNL2_ERR(kGeneric, "[hxknic:%s ID:%u] Failed to create tunnel group", h->name, unsigned(h->endpointID));
    return kGeneric;
  }
  // Ports initialized while there was no master were not made clients, so it is done for them
  // here.
  for (ozn_ListLink* nl = in->networks.next; nl != &in->networks; nl = nl->next) {
    GNL2_Network* n = GNL2_NetworkOfLink(nl);
    for (ozn_ListLink *l = n->ports.next, *next; l != &n->ports; l = next) {
      next = l->next;
      SetPortTunnelClient(in, GNL2_PortOfNetworkLink(l), h);
    }
  }
  // Trunks are ports of the instance too, on no network: one enabled
  // before this hxknic came (a module's port plumbed as its host starts)
  // becomes a client here, or it never reaches the tunnel.
  for (ozn_ListLink* l = in->trunks.next; l != &in->trunks; l = l->next)
    SetPortTunnelClient(in, GNL2_PortOfNetworkLink(l), h);
  h->ifmFlags |= GNL2_HXKNIC_UP;
  GNL2_InstanceUnlockExcl(in);
  return HXK_OK;
}

void GNL2_IFMCleanupHxknic(GNL2_Hxknic* h) {
  // Turned off even for an hxknic that did not come up, because initialization can fail after
  // turning it on. What follows is only for one that did.
  GNL2_IFIGMPRejoin(h->name, false);
  if (!(h->ifmFlags & GNL2_HXKNIC_UP)) return;
  GNL2_Instance* in = h->instance;
  if (in == nullptr) return;
  GNL2_InstanceLockExcl(in);
  GNL2_HxknicLockExcl(h);
  // Each dissociation unlinks the port, so taking the first entry until the list is empty visits
  // them all. The locks are taken in the order instance, hxknic, port.
  while (!ozn_ListEmpty(&h->ports)) {
    GNL2_Port* p = GNL2_PortOfHxknicLink(h->ports.next);
    GNL2_PortLockExcl(p);
    DissociatePortInt(p);
    GNL2_PortUnlockExcl(p);
  }
  GNL2_CPDissociateGlobalRdVtep(h);
  GNL2_HxknicUnlockExcl(h);
  // Ports not linked (no network) may still point here.
  for (ozn_ListLink* l = in->ports.next; l != &in->ports; l = l->next) {
    GNL2_Port* p = GNL2_PortOfInstanceLink(l);
    if (p->hxknic == h) p->hxknic = nullptr;
  }
  // The hxknic is still on the instance's list here; GNL2DestroyHxknicInt unlinks it afterwards.
  // For endpoint 0 this lookup can therefore return h itself.
  GNL2_Hxknic* master = GNL2_GetHxknicByEndpointIDLocked(in, 0);
  if (h->endpointID != 0) {
    if (master != nullptr && h->endpointID < GNL2_TEAM_SLOTS) GNL2_TeamingClearTunnelSettings(h->portID, 0);
  } else {
    // Without its master the group cannot stand, so the settings of the other endpoints and of the
    // client ports are cleared too.
    GNL2_TeamingClearTunnelSettings(h->portID, 0);
    for (GNL2_Hxknic* x = in->hxknicHead; x; x = x->next)
      if (x != h && x->endpointID < GNL2_TEAM_SLOTS) GNL2_TeamingClearTunnelSettings(x->portID, 0);
    for (ozn_ListLink* l = in->ports.next; l != &in->ports; l = l->next) {
      GNL2_Port* p = GNL2_PortOfInstanceLink(l);
      if (!p->isTrunkRef) GNL2_TeamingClearTunnelSettings(p->portID, 1);
    }
  }
  GNL2_InstanceUnlockExcl(in);
  h->ifmFlags &= static_cast<uint8_t>(~(GNL2_HXKNIC_UP | GNL2_HXKNIC_VLAN_KNOWN));
}

// Works in two passes: hxknics with pending events are collected under the instance lock, then
// posted under the portset, which may not be acquired while the instance lock is held.
void GNL2_IFMCheckHxknicsStatus(GNL2_Instance* in) {
  GNL2_Hxknic* pending = nullptr;
  GNL2_InstanceLockExcl(in);
  for (GNL2_Hxknic* h = in->hxknicHead; h; h = h->next) CheckHxknicStatus(h, &pending);
  GNL2_InstanceUnlockExcl(in);
  if (pending == nullptr) return;
  hxk_Portset* ps = nullptr;
  bool held = hxk_PortsetAcquireByName(in->psName, 0, &ps) == HXK_OK;
  if (!held) GNL2_ALWAYS("Failed to acquire portset lock");
  // The list is emptied even without the portset, since each entry holds a reference. The flags
  // then stay set, and the next check lists the hxknic again.
  while (pending != nullptr) {
    GNL2_Hxknic* h = pending;
    // The next pointer is read and cleared before the reference is dropped, after which the record
    // may be gone.
    pending = h->pendingNext;
    h->pendingNext = nullptr;
    if (held) CheckAndPostHxknicEventInt(h);
    GNL2_UnrefHxknic(h);
  }
  if (held) hxk_PortsetRelease(ps);
}

void GNL2_IFMIPOrNetmaskUpdateCB(uint32_t ifIndex) {
  GNL2_Hxknic* h = GNL2_GetHxknicByIfIndex(ifIndex);
  if (h == nullptr) return;
  // A detached hxknic gives no instance and is left as it is. The instance lock is released before
  // events are posted, as posting acquires the portset.
  if (GNL2_Instance* in = GNL2_GetExclLockedInstanceFromHxknic(h)) {
    UpdateHxknicIPAndNetmask(h);
    GNL2_InstanceUnlockExcl(in);
  }
  CheckAndPostHxknicEvent(h);
  GNL2_UnrefHxknic(h);
}

int GNL2_SetHxknicIPAndVLAN(GNL2_Hxknic* h, uint16_t vlan) {
  // The first VLAN wins; later calls change nothing. The instance lock must be held exclusively
  // and the hxknic lock must be free, as the address update requires.
  if (!(h->ifmFlags & GNL2_HXKNIC_VLAN_KNOWN)) {
    h->vlanID = vlan;
    h->ifmFlags |= GNL2_HXKNIC_VLAN_KNOWN;
    UpdateHxknicIPAndNetmask(h);
  } else {
    GNL2_LOG(3, "hxknic vlanID already set %u", unsigned(h->vlanID));
  }
  return 1;
}

// During the grace state the hxknic's own address is 0 while the control plane still knows the old
// one, so the old one is given.
uint32_t GNL2_IFMGetHxknicStateIP(GNL2_Hxknic* h) { return h->cpState == 2 ? h->oldIP : h->ip; }

void GNL2_UpdateInstanceSegID(GNL2_Instance* in, uint32_t seg) {
  if (in->segmentID == seg) return;
  const uint32_t previous = in->segmentID;
  // The new segment is in place before the routing side is told, and the previous one is passed
  // along because it can no longer be read from the instance.
  in->segmentID = seg;
  GNL2_MRoutingInstanceSegChanged(in, previous);
}

// ---- ports ----
void GNL2_IFMAssociatePortWithHxknic(GNL2_Port* port, GNL2_Hxknic* h) {
  GNL2_HxknicLockExcl(h);
  GNL2_PortLockExcl(port);
  // The port remembers the ID beyond the association, for duplicate checks and for finding its
  // endpoint again.
  port->endpointID = h->endpointID;
  AssociatePortWithHxknicInt(port, h);
  GNL2_PortUnlockExcl(port);
  GNL2_HxknicUnlockExcl(h);
}

void GNL2_IFMDissociatePortFromHxknic(GNL2_Port* port) {
  // The hxknic lock comes before the port lock, so the pointer is read before either is taken.
  GNL2_Hxknic* h = port->hxknic;
  if (h == nullptr) return;
  GNL2_HxknicLockExcl(h);
  GNL2_PortLockExcl(port);
  DissociatePortInt(port);
  GNL2_PortUnlockExcl(port);
  GNL2_HxknicUnlockExcl(h);
}

HXK_ReturnStatus GNL2_IFMPortEndpointUpdateCB(GNL2_Port* port, uint16_t id) {
  GNL2_Instance* in = port->instance;
  if (in == nullptr) return HXK_OK;
  // A repeat of the current endpoint is answered without the instance lock; EndpointUpdateLocked
  // makes the same test again once the lock is held.
  if (port->hxknic != nullptr && port->endpointID == id) {
    GNL2_LOG(4, "Duplicated endpoint ID[%u] update", unsigned(id));
    return HXK_OK;
  }
  GNL2_InstanceLockExcl(in);
  EndpointUpdateLocked(in, port, id);
  GNL2_InstanceUnlockExcl(in);
  return HXK_OK;
}

HXK_ReturnStatus GNL2_IFMAdvertisePortMAC(GNL2_Port* port) {
  if (port->hxknic == nullptr) {
    GNL2_ERR(kNotReady, "[port:0x%x] No hxknic associated", port->portID);
    return kNotReady;
  }
  // The result is dropped: an hxknic without a usable address is logged there, yet the caller gets
  // HXK_OK.
  AdvertisePortMACInt(port, nullptr);
  return HXK_OK;
}

// Instance lock held exclusively.
HXK_ReturnStatus GNL2_IFMInitializePort(GNL2_Port* port) {
  GNL2_Instance* in = port->instance;
  if (in == nullptr) return HXK_OK;
  // A port that already has a subscription keeps it, so a second call does not subscribe twice.
  if (port->vxlanFilterEvent == nullptr &&
      hxk_NetEventPortEventSubscribe(port->portID, HXK_PORT_EVENT_FILL_VXLAN_FILTER, GNL2PortVXLANFilterCB, port,
                                     &port->vxlanFilterEvent) != HXK_OK) {
    port->vxlanFilterEvent = nullptr;
    GNL2_ERR(HXK_FAILURE, "[port:0x%x] Failed to subscribe VXLAN filter event", port->portID);
    return HXK_FAILURE;
  }
  // If endpoint 0 does not exist yet, its own initialization makes the ports of the instance's
  // networks and its trunks clients later.
  if (GNL2_Hxknic* master = GNL2_GetHxknicByEndpointIDLocked(in, 0)) SetPortTunnelClient(in, port, master);
  port->ifmFlags |= GNL2_IFM_PORT_UP;
  return HXK_OK;
}

// Instance lock held exclusively.
void GNL2_IFMCleanupPortEarly(GNL2_Port* port) {
  if (!(port->ifmFlags & GNL2_IFM_PORT_UP)) return;
  // The callback works on the port record itself, so the subscription has to end before the port
  // can go.
  if (port->vxlanFilterEvent != nullptr) {
    if (HXK_ReturnStatus st = hxk_NetEventPortEventUnsubscribe(port->vxlanFilterEvent); st != HXK_OK)
      GNL2_ERR(st, "[port:0x%x] Failed to unsubscribe VXLAN filter event", port->portID);
    port->vxlanFilterEvent = nullptr;
  }
  GNL2_Instance* in = port->instance;
  if (in != nullptr && GNL2_GetHxknicByEndpointIDLocked(in, 0) != nullptr && !port->isTrunkRef)
    GNL2_TeamingClearTunnelSettings(port->portID, 1);
  GNL2_RenewRxFilter(port->portID, false);
}

void GNL2_IFMCleanupPortLate(GNL2_Port* port) {
  // Belongs after GNL2_IFMCleanupPortEarly, which does nothing once the flag cleared below is
  // gone. The instance lock is not taken here, only those of the hxknic and the port.
  if (port->hxknic != nullptr) GNL2_IFMDissociatePortFromHxknic(port);
  port->ifmFlags &= ~GNL2_IFM_PORT_UP;
}
