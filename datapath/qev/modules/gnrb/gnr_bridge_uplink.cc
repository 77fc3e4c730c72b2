// Uplink events: the router hears of every uplink that comes, goes or
// changes its link, and a switch instance puts its elements on an uplink
// that comes and takes them off one that goes.
#include "gnr_bridge.h"
#include "gnr_bridge_filter.h"
#include "hxk/uplink.h"

namespace {

constexpr uint32_t kPlatformUplinkEvents =
    HXK_UPLINK_EVENT_LINK_UP | HXK_UPLINK_EVENT_LINK_DOWN | HXK_UPLINK_EVENT_CONNECT | HXK_UPLINK_EVENT_DISCONNECT;
constexpr uint64_t kUplinkEventRemoved = 0x20;
constexpr uint64_t kBridgeUplinkEvents = kUplinkEventLinkUp | kUplinkEventLinkDown | kUplinkEventAdded |
                                         kUplinkEventRemoved;

hxk_UplinkEventHandle bridgeUplinkEventCBHandle = nullptr;

const char* St(HXK_ReturnStatus st) { return hxk_StatusToString(st); }

// The platform's event in the router's and the bridge's terms.
uint64_t EventOf(uint32_t platformEvent) {
  switch (platformEvent) {
    case HXK_UPLINK_EVENT_CONNECT: return kUplinkEventAdded;
    case HXK_UPLINK_EVENT_DISCONNECT: return kUplinkEventRemoved;
    case HXK_UPLINK_EVENT_LINK_UP: return kUplinkEventLinkUp;
    case HXK_UPLINK_EVENT_LINK_DOWN: return kUplinkEventLinkDown;
    default: return 0;
  }
}

void SwitchInstanceEvent(hxk_Portset* ps, hxk_PortID port, uint64_t event) {
  const char* psName = hxk_PortsetName(ps);
  BridgeInstance* inst = BridgeGetInstanceByName(psName, kBridgeBySwitchName);
  if (inst == nullptr) {
    bridgeModuleStats++;
    return;
  }
  GnrReadLock(inst->lock);
  const BridgeUplink* ul = BridgeGetUplink(inst, port);
  const bool listed = ul != nullptr, whole = listed && ul->in != nullptr && ul->out != nullptr;
  GnrReadUnlock(inst->lock);
  HXK_ReturnStatus st = HXK_OK;
  if (event == kUplinkEventRemoved && listed) {
    if ((st = BridgeIOChainUplinkRemove(inst, port)) != HXK_OK)
      GNR_LOGST(1, st, "Failed to remove IOChain on uplink port 0x%0x for portset %s: %s", port, psName, St(st));
  } else if (event == kUplinkEventAdded && !whole) {
    // A record that lost an element with its port is made again.
    if (listed) BridgeIOChainUplinkRemove(inst, port);
    if ((st = BridgeIOChainUplinkInsert(inst, psName, port)) != HXK_OK)
      GNR_LOGST(1, st, "Failed to insert IOChain on uplink port 0x%0x for portset %s: %s", port, psName, St(st));
  }
  BridgeUnrefInstance(inst);
}

}  // namespace

void BridgeUplinkEventCB(const char* uplinkName, uint32_t platformEvent, void*) {
  const uint64_t event = EventOf(platformEvent);
  if (!(event & kBridgeUplinkEvents)) return;
  hxk_Uplink uplink = nullptr;
  if (hxk_UplinkGetByName(uplinkName, &uplink) != HXK_OK) return;
  hxk_PortID port = 0;
  const HXK_ReturnStatus st = hxk_UplinkGetPortID(uplink, &port);
  const int32_t link = static_cast<int32_t>(hxk_UplinkLinkStatusGet(uplink));
  hxk_UplinkRelease(uplink);
  hxk_Portset* ps = nullptr;
  if (st != HXK_OK || hxk_PortsetAcquireByPortID(port, 1, &ps) != HXK_OK) return;
  GnrHandleUplinkEvent(ps, port, event, link);
  if (event == kUplinkEventAdded || event == kUplinkEventRemoved) SwitchInstanceEvent(ps, port, event);
  hxk_PortsetRelease(ps);
}

HXK_ReturnStatus BridgeUplinkEventRegister() {
  HXK_ReturnStatus st =
      hxk_UplinkEventCBRegister(kPlatformUplinkEvents, BridgeUplinkEventCB, nullptr, &bridgeUplinkEventCBHandle);
  if (st != HXK_OK) {
    GNR_LOGST(1, st, "Failed to register uplink event callback: %s", St(st));
    bridgeUplinkEventCBHandle = nullptr;
  }
  return st;
}

void BridgeUplinkEventUnregister() {
  if (bridgeUplinkEventCBHandle == nullptr) return;
  hxk_UplinkEventCBUnregister(bridgeUplinkEventCBHandle);
  bridgeUplinkEventCBHandle = nullptr;
}
