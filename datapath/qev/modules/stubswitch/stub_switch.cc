// The stub switch: a portset class that is a hub for host network
// interfaces. Frames from a host interface go to every other one and to the
// first active uplink, frames from an uplink to every host interface; each
// host interface gets the access VLAN of its port VLAN property. Slots are
// module-wide and fixed: no allocation on the frame path, no locks.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "hxk/gns.h"
#include "hxk/log.h"
#include "hxk/heap.h"
#include "hxk/module.h"
#include "hxk/pkt.h"
#include "hxk/port.h"
#include "hxk/port_services.h"
#include "hxk/portset_class.h"
#include "hxk/uplink.h"
#include "hxk/util.h"
#include "ozn_rarp.h"
#include "ozn_uplink_services.h"

// Loading builds a heap, two logs and empty tables, then registers a portset class whose
// activation installs the port operations. Connecting a served host interface claims a slot, ties
// it to the port as private data and inserts two VLAN chain elements, which find the slot again
// through that data. Uplinks are kept apart, as a table of port IDs plus the index of the one in
// use; link events and disconnects move that index, and a newly chosen uplink has the hosts
// announced by RARP. Dispatch reads both tables through atomics to copy frames out.
HXK_MODULE_INFO("Version 1.0.0-0 RELEASEbuild-15945993", "release", "Proprietary", "", HXK_API_NAMESPACE);
HXK_PARAM(className, charp, "oznt-stubswitch", "Portset class to register as");

namespace {

// Sizes both the host slot table and the uplink table. Uplink indexes are stored in a uint8_t, so
// they must stay below 255, which stands for no uplink; with 64 entries they run from 0 to 63.
constexpr uint32_t kSlots = 64;
constexpr uint8_t kNoUplink = 255;
constexpr uint32_t kConnected = 0x20;
constexpr uint32_t kClientNameMax = 1040;
constexpr uint16_t kFilterOnVids = 0x4, kOverwriteVid = 0x10, kOverwritePriority = 0x2;
constexpr uint32_t kPortFlagNotServed = HXK_PORT_FLAG_BLOCKED;
constexpr uint64_t kCapVlanDrop = 9;

struct VlanPolicy {
  uint16_t flags;
  uint16_t defaultVID;
  uint16_t primaryVID;
  uint8_t pvlanType;
  uint8_t priority;
};

struct StubVSPort {
  // Written last on connect and cleared first on disconnect: the frame path
  // takes a slot as in use by its port ID alone.
  std::atomic<uint32_t> portID;
  uint32_t flags;
  uint32_t clientType;
  hxk_Portset* ps;
  VlanPolicy vlan;
  hxk_IOChainHandle vlanInIoc;
  hxk_IOChainHandle vlanOutIoc;
  char clientName[kClientNameMax];
};

StubVSPort stubVSPorts[kSlots];
// Holds port IDs, with 0 marking a free entry. An election goes by index, not by age: an uplink
// that reuses entry 0 is found before an older one in entry 1.
std::atomic<uint32_t> stubVSActiveUplinks[kSlots];
std::atomic<uint8_t> stubVSFirstActiveUplinkIdx{kNoUplink};
const uint8_t stubVSBcastAddr[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

hxk_ModuleID stubModID;
hxk_HeapID stubHeap;
hxk_LogHandle stubLog;
hxk_LogHandle vlanLog;
// Set once registration has succeeded, so that Teardown can also run after a load that failed
// halfway.
bool classRegistered;

void Log(hxk_LogHandle log, const char* fmt, ...) HXK_PRINTF(2, 3);
void Log(hxk_LogHandle log, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // Without a registered log the message goes out unlevelled as a warning, so STUB_LOG works even
  // while stubLog is null.
  if (log) hxk_vLogLevel(log, hxk_LogGetCurrentLogLevel(log), fmt, ap);
  else hxk_vLogNoLevel(HXK_LOG_URGENCY_WARNING, fmt, ap);
  va_end(ap);
}
#define STUB_LOG(...) Log(stubLog, __VA_ARGS__)

void Plain(const char* fmt, ...) HXK_PRINTF(1, 2);
void Plain(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  hxk_vLogNoLevel(HXK_LOG_URGENCY_WARNING, fmt, ap);
  va_end(ap);
}

// Null for port ID 0 or when the port's data can't be read. Callers take null to mean that the
// port has no slot, as with uplinks and ports that connect without being served.
StubVSPort* SlotOf(hxk_PortID portID) {
  void* p = nullptr;
  if (portID == 0 || hxk_PortPrivDataGet(portID, &p) != HXK_OK) return nullptr;
  return static_cast<StubVSPort*>(p);
}

bool IsUplink(hxk_PortID portID) {
  int up = 0;
  // A failed query counts as not being an uplink.
  return hxk_PortIsUplink(portID, &up) == HXK_OK && up;
}

// ---- address announcements ----

void SendOneRARP(hxk_PortID portID, const uint8_t mac[6]) {
  hxk_Pkt* pkt = nullptr;
  HXK_ReturnStatus st = hxk_PktAlloc(OZN_RARP_FRAME_LEN, &pkt);
  if (st != HXK_OK) {
    STUB_LOG("Unable to allocate RARP packet\n");
    STUB_LOG("Unable to allocate RARP packet on portID 0x%x\n", portID);
    return;
  }
  OZNARP_FillRARPPkt(hxk_PktFrameMappedPointerGet(pkt), mac);
  hxk_PktFrameLenSet(pkt, OZN_RARP_FRAME_LEN);
  // The frame enters on the host interface's own port, as if that host had sent it. Dispatch then
  // takes that port as the source, leaves it out and passes the frame to the uplink in use.
  hxk_PktSrcPortIDSet(pkt, portID);
  if (hxk_PktSrcPortIDGet(pkt) != portID) {
    STUB_LOG("Unable to set portID 0x%x on RARP packet\n", portID);
    // The packet is on no list yet, so it has to be released here.
    hxk_PktRelease(pkt);
    return;
  }
  hxk_PktList list;
  hxk_PktListInit(&list);
  hxk_PktListAppendPkt(&list, pkt);
  // Sent from inside the portset's port operations: deferred input.
  if ((st = hxk_PortInputDeferred(portID, &list)) != HXK_OK)
    STUB_LOG("Unable to add pktlist to port Input Chainfor port :0x%x, status :%s\n", portID,
             hxk_StatusToString(st));
}

}  // namespace

extern "C" hxk_LogHandle UplinkServices_Log(void) { return stubLog; }

// Run when an uplink comes into use, so that the network beyond it can learn behind which link the
// hosts' addresses now are. A port whose address can't be read is logged and skipped, and the rest
// are still announced.
void StubVSwitchSendRARP(void) {
  for (StubVSPort& s : stubVSPorts) {
    hxk_PortID id = s.portID.load(std::memory_order_acquire);
    if (id == 0) continue;
    hxk_EthFRP frp{};
    if (hxk_PortGetFRP(id, &frp) != HXK_OK) {
      STUB_LOG("Failed to get FRP for portID:%d \n", static_cast<int>(id));
      continue;
    }
    SendOneRARP(id, frp.unicastAddr);
  }
}

namespace {

// The lowest listed uplink becomes the one in use; none: 255.
void ElectFirstUplink() {
  uint8_t first = kNoUplink;
  for (uint32_t i = 0; i < kSlots && first == kNoUplink; ++i)
    if (stubVSActiveUplinks[i].load() != 0) first = static_cast<uint8_t>(i);
  // The index is stored before the announcements go out, since they leave through whichever uplink
  // it names. With entry 0 cleared and entry 1 listed, first becomes 1; with the table empty it
  // stays 255 and nothing is announced.
  stubVSFirstActiveUplinkIdx = first;
  if (first != kNoUplink) StubVSwitchSendRARP();
}

int UplinkSlot(hxk_PortID portID) {
  for (uint32_t i = 0; i < kSlots; ++i)
    if (stubVSActiveUplinks[i].load() == portID) return static_cast<int>(i);
  return -1;
}

// Lists an uplink whose link came up; the first one listed carries traffic.
void UplinkUp(hxk_PortID portID) {
  if (UplinkSlot(portID) >= 0) return;
  // Looking up port ID 0 finds the first free entry. With the table full the uplink is left
  // unlisted.
  int free = UplinkSlot(0);
  if (free < 0) return;
  // The ID goes in before the index that points to it, so a frame that sees the new index finds
  // the port there.
  stubVSActiveUplinks[free] = portID;
  if (stubVSFirstActiveUplinkIdx.load() == kNoUplink) {
    stubVSFirstActiveUplinkIdx = static_cast<uint8_t>(free);
    StubVSwitchSendRARP();
  }
}

void UplinkGone(hxk_PortID portID) {
  int at = UplinkSlot(portID);
  if (at < 0) return;
  // Cleared before the election, which would otherwise pick the departing uplink again. Losing an
  // uplink that is not in use leaves the index alone and announces nothing.
  stubVSActiveUplinks[at] = 0;
  if (stubVSFirstActiveUplinkIdx.load() == at) ElectFirstUplink();
}

}  // namespace

// ---- VLAN processors ----

void VLAN_VSIOChainRemoveCB(hxk_IOChainHandle self, hxk_PortID portID, void*) {
  StubVSPort* s = SlotOf(portID);
  if (s == nullptr) return;
  if (s->vlanInIoc == self) s->vlanInIoc = nullptr;
  else if (s->vlanOutIoc == self) s->vlanOutIoc = nullptr;
}

// Puts the port's access VLAN on frames coming from the host. With VLAN 10, an untagged frame
// leaves with ID 10 and a frame the guest tagged with 7 is dropped; a guest tag with ID 0 passes
// and is overwritten. Drops are taken off the list, so the status stays HXK_OK and the remaining
// frames go on.
HXK_ReturnStatus VLAN_InputProcessor(hxk_IOChainHandle self, hxk_PortID portID, hxk_PktList* list,
                                                void*) {
  StubVSPort* s = SlotOf(portID);
  if (s == nullptr) return HXK_OK;
  const VlanPolicy& tp = s->vlan;
  hxk_PktList drops;
  hxk_PktListInit(&drops);
  hxk_PktListIter it;
  hxk_PktListIterStart(list, &it);
  while (!hxk_PktListIterIsAtEnd(&it)) {
    hxk_Pkt* pkt = hxk_PktListIterGetPkt(&it);
    if (tp.flags & kOverwriteVid) {
      // Nested tags are never allowed here: a guest's own VLAN is refused.
      if (hxk_PktMustVlanTag(pkt) && hxk_PktVlanIDGet(pkt) != 0) {
        if (hxk_PktCapIsEnabled()) hxk_PktCapPkt(pkt, HXK_PKTCAP_POINT_DROP, "VLAN_InputProcessor", kCapVlanDrop);
        hxk_Pkt* p = nullptr;
        // The loop counts on the removal leaving the iterator at the following packet; moving it
        // as well would skip one.
        hxk_PktListIterRemovePkt(&it, &p);
        hxk_PktListAppendPkt(&drops, p);
        continue;
      }
      hxk_PktVlanIDSet(pkt, tp.defaultVID);
    }
    if (tp.flags & kOverwritePriority) hxk_PktPrioritySet(pkt, tp.priority);
    hxk_PktListIterMove(&it);
  }
  if (!hxk_PktListIsEmpty(&drops)) {
    // Counted before the release, which empties the list.
    hxk_IOChainStatInc(self, HXK_IOCHAIN_STAT_DROPPED, hxk_PktListGetCount(&drops));
    hxk_PktListReleaseAllPkts(&drops);
  }
  return HXK_OK;
}

// Takes off the tag that the input side or the outside network put on, so the host interface sees
// untagged frames. The priority is cleared whether or not the VLAN flag is set.
HXK_ReturnStatus VLAN_OutputProcessor(hxk_IOChainHandle, hxk_PortID portID, hxk_PktList* list, void*) {
  StubVSPort* s = SlotOf(portID);
  if (s == nullptr) return HXK_OK;
  const bool untag = (s->vlan.flags & kOverwriteVid) != 0;
  hxk_PktListIter it;
  for (hxk_PktListIterStart(list, &it); !hxk_PktListIterIsAtEnd(&it); hxk_PktListIterMove(&it)) {
    hxk_Pkt* pkt = hxk_PktListIterGetPkt(&it);
    if (untag) hxk_PktVlanIDClear(pkt);
    hxk_PktPriorityClear(pkt);
  }
  return HXK_OK;
}

// ---- port operations ----

namespace {

// Reads the port ID from the slot, so it must run after connect has stored it. A handle already
// present prevents a second insert, and a failed insert leaves it null, which disconnect takes as
// nothing to remove.
void InsertVlanElement(StubVSPort* s, uint32_t chain) {
  hxk_IOChainHandle* slot = chain == HXK_IOCHAIN_INPUT ? &s->vlanInIoc : &s->vlanOutIoc;
  if (*slot != nullptr) return;
  hxk_IOChainInsertProps p{};
  p.moduleID = stubModID;
  p.portID = s->portID.load();
  p.name = chain == HXK_IOCHAIN_INPUT ? "oznt-stubswitch-vlan-in" : "oznt-stubswitch-vlan-out";
  p.chain = chain;
  p.flags = 3;
  p.rank = "PRE_FILTER";
  p.fn = chain == HXK_IOCHAIN_INPUT ? VLAN_InputProcessor : VLAN_OutputProcessor;
  p.preRemove = VLAN_VSIOChainRemoveCB;
  hxk_IOChainHandle h = nullptr;
  if (hxk_IOChainInsert(&p, &h) == HXK_OK) *slot = h;
}

// Gives up the port ID first, so that the frame path stops picking the slot before its other
// fields are wiped. Only memory is reset: the chain elements must be gone by now, because their
// handles are lost here.
void ClearSlot(StubVSPort* s) {
  s->portID.store(0, std::memory_order_release);
  s->flags = s->clientType = 0;
  s->ps = nullptr;
  s->vlan = VlanPolicy{};
  s->vlanInIoc = s->vlanOutIoc = nullptr;
  std::memset(s->clientName, 0, sizeof s->clientName);
}

}  // namespace

// Uplinks only enter the uplink table; host interfaces may get a slot. Ports of another client
// type, ports that are blocked, and hosts arriving when all 64 slots are taken still connect with
// HXK_OK, but without a slot. An error is returned when a query about a host port fails or its
// VLAN property is unusable.
HXK_ReturnStatus StubVSwitchPortConnect(hxk_Portset* ps, hxk_PortID portID) {
  uint32_t type = 0;
  hxk_PortGetClientType(portID, &type);
  if (IsUplink(portID)) {
    hxk_Uplink uplink = nullptr;
    HXK_ReturnStatus st = hxk_PortGetUplink(portID, &uplink);
    if (st != HXK_OK) {
      STUB_LOG("Failed to get uplink: %d\n", static_cast<int>(st));
      return HXK_OK;
    }
    uint32_t up = hxk_UplinkLinkStatusGet(uplink);
    // The link state is read before the reference is given back. An uplink that is down now is
    // listed later, when StubVSwitchPortUpdate gets its link-up event.
    hxk_UplinkRelease(uplink);
    if (up) UplinkUp(portID);
    return HXK_OK;
  }
  char name[kClientNameMax] = {};
  HXK_ReturnStatus st = hxk_PortClientNameGet(portID, name, sizeof name);
  if (st != HXK_OK) {
    STUB_LOG("Failed to get client name for port: %d\n", static_cast<int>(portID));
    return st;
  }
  hxk_Bool notServed = HXK_FALSE;
  if ((st = hxk_PortFlagIsSet(portID, kPortFlagNotServed, &notServed)) != HXK_OK) {
    STUB_LOG("Failed to get port flag: %d\n", static_cast<int>(portID));
    return st;
  }
  // Every port of a class portset is connected under the platform's own
  // block; only a block someone else holds keeps a host interface out.
  if (notServed && !hxk_PortIsBlocked(portID)) notServed = HXK_FALSE;
  if (type != HXK_PORT_CLIENT_TCPIP || notServed) return HXK_OK;
  StubVSPort* s = nullptr;
  for (StubVSPort& c : stubVSPorts)
    if (c.portID.load() == 0) {
      s = &c;
      break;
    }
  if (s == nullptr) return HXK_OK;
  if ((st = hxk_PortPrivDataSet(portID, s, 0)) != HXK_OK) {
    STUB_LOG("Failed to set private port data for port: %d\n", static_cast<int>(portID));
    return st;
  }
  ClearSlot(s);
  s->flags = kConnected;
  s->clientType = type;
  s->ps = ps;
  // Both buffers are kClientNameMax bytes long, and the local one was zeroed, so the whole array
  // can be copied whatever the name's length.
  std::memcpy(s->clientName, name, sizeof name);
  const void* data = nullptr;
  uint32_t len = 0;
  st = hxk_GNSPortDataGet(portID, "com.talvor.vswitch.port.vlan", &data, &len);
  uint16_t vlanID = 0;
  // The VLAN ID is the two bytes at offset 2, in host byte order, so at least four bytes are
  // needed. On a little-endian machine 00 00 0a 00 gives VLAN 10. Missing or short data is turned
  // into a failure and refuses the connect, while a property that isn't there leaves VLAN 0.
  if (st == HXK_OK && (data == nullptr || len < 4)) st = HXK_FAILURE;
  if (st == HXK_OK) std::memcpy(&vlanID, static_cast<const uint8_t*>(data) + 2, 2);
  else if (st != HXK_NOT_FOUND) {
    STUB_LOG("Failed to get vlan config for port: %d\n", static_cast<int>(portID));
    // Undoes the claim in reverse: the port lets go of the slot before the slot is wiped for the
    // next host.
    hxk_PortPrivDataSet(portID, nullptr, 0);
    ClearSlot(s);
    return st;
  }
  s->vlan.defaultVID = vlanID;
  // ClearSlot left the flags at 0, so they become 0x14. The overwrite bit is set for VLAN 0 too,
  // so a guest's own tag is refused even on a port without a VLAN property.
  s->vlan.flags |= kFilterOnVids | kOverwriteVid;
  s->vlan.primaryVID = 0;
  s->vlan.pvlanType = 0;
  // The elements find the slot through the port's data; its ID goes in last.
  s->portID.store(portID, std::memory_order_release);
  InsertVlanElement(s, HXK_IOCHAIN_INPUT);
  InsertVlanElement(s, HXK_IOCHAIN_OUTPUT);
  return HXK_OK;
}

// An uplink leaves the uplink table first, which may elect another. For a host, the chain elements
// go while the private data is still set, because their removal callback finds the slot through
// it. If a removal fails, the slot and the remaining handle are kept and the error is returned.
HXK_ReturnStatus StubVSwitchPortDisconnect(hxk_Portset*, hxk_PortID portID) {
  if (IsUplink(portID)) UplinkGone(portID);
  StubVSPort* s = SlotOf(portID);
  if (s == nullptr) return HXK_OK;
  HXK_ReturnStatus st;
  if (s->vlanInIoc && (st = hxk_IOChainRemove(s->vlanInIoc)) != HXK_OK) {
    STUB_LOG("Failed to remove vlanInIoc on port: %d\n", static_cast<int>(portID));
    return st;
  }
  s->vlanInIoc = nullptr;
  if (s->vlanOutIoc && (st = hxk_IOChainRemove(s->vlanOutIoc)) != HXK_OK) {
    STUB_LOG("Failed to remove vlanOutIoc on port: %d\n", static_cast<int>(portID));
    return st;
  }
  s->vlanOutIoc = nullptr;
  if (hxk_PortPrivDataSet(portID, nullptr, 0) != HXK_OK)
    STUB_LOG("Failed to set private port data for port: %d\n", static_cast<int>(portID));
  ClearSlot(s);
  return HXK_OK;
}

// The platform starts a class's ports blocked; the hub has nothing to make
// ready, so an enabled port is unblocked.
HXK_ReturnStatus StubVSwitchPortEnable(hxk_Portset* ps, hxk_PortID portID) {
  // Services are requested before the port is unblocked, so they have been asked for by the time
  // frames can flow.
  if (IsUplink(portID)) UplinkServicesVS_RequestServices(ps, portID);
  hxk_PortUnblock(portID);
  return HXK_OK;
}

HXK_ReturnStatus StubVSwitchPortDisable(hxk_Portset* ps, hxk_PortID portID) {
  if (IsUplink(portID)) UplinkServicesVS_ReleaseServices(ps, portID);
  return HXK_OK;
}

HXK_ReturnStatus StubVSwitchPortUpdate(hxk_Portset*, hxk_PortID portID, uint32_t type, void* data) {
  if (type != HXK_PORT_UPDATE_LINK || data == nullptr || !IsUplink(portID)) return HXK_OK;
  uint32_t event = 0;
  // The event is the first four bytes of the data, copied out so that no alignment is assumed.
  // Repeated events change nothing: UplinkUp returns for a port already listed, and UplinkGone for
  // one that isn't.
  std::memcpy(&event, data, 4);
  if (event == HXK_PORT_LINK_STATE_DOWN) UplinkGone(portID);
  else if (event == HXK_PORT_LINK_STATE_UP) UplinkUp(portID);
  return HXK_OK;
}

HXK_ReturnStatus StubVSwitchPortBlock(hxk_Portset*, hxk_PortID) { return HXK_OK; }
HXK_ReturnStatus StubVSwitchPortUnblock(hxk_Portset*, hxk_PortID) { return HXK_OK; }

// With hosts A and B, uplink U1 in use and U2 idle, a frame from A goes to B and U1, and a frame
// from U2 goes to A and B. The same list is handed to one port after another and released once at
// the end, which is also how frames from a port without a slot are discarded.
HXK_ReturnStatus StubVSwitchPortDispatch(hxk_Portset* ps, hxk_PktList* list, hxk_PortID src) {
  StubVSPort* from = SlotOf(src);
  if (from != nullptr || IsUplink(src)) {
    // Slots are shared by every portset of the class: a frame stays in its own.
    for (StubVSPort& s : stubVSPorts) {
      // Pairs with the release store in connect: once the ID is seen, the slot's portset is
      // visible too.
      hxk_PortID id = s.portID.load(std::memory_order_acquire);
      if (id != 0 && id != src && s.ps == ps) hxk_PortOutput(id, list, 0);
    }
    uint8_t first = stubVSFirstActiveUplinkIdx.load();
    // Only frames from a host go on to an uplink; one that came in on an uplink is not sent out
    // through another.
    if (first != kNoUplink && from != nullptr) {
      hxk_PortID up = stubVSActiveUplinks[first].load();
      hxk_Portset* ups = nullptr;
      // The uplink table serves the whole module, so the one in use may belong to another portset.
      // The entry may also have been cleared since the index was read, hence the test for 0.
      if (up != 0 && hxk_PortsetFindByPortID(up, &ups) == HXK_OK && ups == ps) hxk_PortOutput(up, list, 1);
    }
  }
  hxk_PktListReleaseAllPkts(list);
  return HXK_OK;
}

HXK_ReturnStatus StubVSwitchDeactivate(hxk_Portset*) {
  hxk_ModuleDecUseCount(stubModID);
  return HXK_OK;
}

namespace {

// Filled by position, so the order must match the members of hxk_PortsetOps; the null entries are
// operations this class doesn't provide.
const hxk_PortsetOps kOps = {nullptr, StubVSwitchDeactivate, StubVSwitchPortDispatch, StubVSwitchPortConnect,
                             StubVSwitchPortDisconnect, StubVSwitchPortEnable, StubVSwitchPortDisable,
                             StubVSwitchPortUpdate, nullptr, nullptr, nullptr, nullptr, StubVSwitchPortBlock,
                             StubVSwitchPortUnblock};

// Needs stubModID and stubHeap to be set already.
HXK_ReturnStatus RegisterLog(const char* name, hxk_LogHandle* out) {
  hxk_LogProps lp{};
  hxk_NameInitialize(&lp.name, name);
  lp.moduleID = stubModID;
  lp.heapID = stubHeap;
  lp.defaultLevel = 0;
  return hxk_LogRegister(&lp, out);
}

// Undoes init_module in reverse, skipping what was not set up, so it serves both a failed load and
// an unload. The class goes first so that no new portset can be activated, and the logs go before
// the heap they were registered with.
void Teardown() {
  if (classRegistered) hxk_PortsetClassUnregister(className);
  classRegistered = false;
  if (vlanLog) hxk_LogUnregister(vlanLog);
  if (stubLog) hxk_LogUnregister(stubLog);
  vlanLog = stubLog = nullptr;
  if (stubHeap) {
    hxk_ModuleSetHeapID(stubModID, HXK_INVALID_HEAP_ID);
    hxk_HeapDestroy(stubHeap);
  }
  stubHeap = nullptr;
}

}  // namespace

// Holds a use count on the module for as long as the portset is active; StubVSwitchDeactivate
// gives it back. If the operations can't be installed, the count is returned at once.
HXK_ReturnStatus StubVSwitchActivate(hxk_Portset* ps) {
  HXK_ReturnStatus st = hxk_ModuleIncUseCount(stubModID);
  if (st == HXK_OK && (st = hxk_PortsetOpsSet(ps, &kOps)) != HXK_OK) hxk_ModuleDecUseCount(stubModID);
  if (st == HXK_OK) STUB_LOG("%s %s activated\n", className, hxk_PortsetName(ps));
  else STUB_LOG("%s %s couldnt be activated: %s\n", className, hxk_PortsetName(ps), hxk_StatusToString(st));
  return st;
}

// The class is registered last, because a portset may be activated as soon as it is known, and by
// then the logs must exist and the tables must be empty. A failing step clears its own handle
// before Teardown, so that only finished steps are undone.
HXK_EXPORT int init_module(void) {
  stubModID = hxk_ModuleStackTop();
  hxk_HeapCreateProps hp{};
  hxk_NameInitialize(&hp.name, className);
  hp.moduleID = stubModID;
  hp.initial = 4096;
  hp.max = 2u * 1024 * 1024;
  HXK_ReturnStatus st = hxk_HeapCreate(&hp, &stubHeap);
  if (st != HXK_OK) {
    Plain("Failed to create vswitch module heap (%s)\n", hxk_StatusToString(st));
    stubHeap = nullptr;
    return -1;
  }
  hxk_ModuleSetHeapID(stubModID, stubHeap);
  if ((st = RegisterLog(className, &stubLog)) != HXK_OK) {
    Plain("hxk_LogRegister failed for oznt-stubswitch: %s\n", hxk_StatusToString(st));
    stubLog = nullptr;
    Teardown();
    return -1;
  }
  hxk_Name vlanName;
  hxk_NameFormat(&vlanName, "VLAN.%s", className);
  if ((st = RegisterLog(vlanName.string, &vlanLog)) != HXK_OK) {
    Plain("hxk_LogRegister failed for VLAN.%s %s\n", className, hxk_StatusToString(st));
    vlanLog = nullptr;
    Teardown();
    return -1;
  }
  for (StubVSPort& s : stubVSPorts) ClearSlot(&s);
  for (auto& u : stubVSActiveUplinks) u = 0;
  stubVSFirstActiveUplinkIdx = kNoUplink;
  if ((st = hxk_PortsetClassRegister(className, StubVSwitchActivate)) != HXK_OK) {
    Plain("Failed to register portset ops: %s\n", hxk_StatusToString(st));
    Teardown();
    return -1;
  }
  classRegistered = true;
  return 0;
}

HXK_EXPORT void cleanup_module(void) { Teardown(); }
