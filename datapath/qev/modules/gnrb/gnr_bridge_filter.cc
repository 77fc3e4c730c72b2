// The bridge's packet filter: a filter on a hxknic port names a VLAN and a
// VNI; making it makes (or joins) the switch's bridge instance, the
// network of that segment and the port, with the port's elements.
#include <cerrno>
#include <cstdlib>

#include "gnr_bridge_filter.h"
#include "gnr_hxklink.h"
#include "hxk/event.h"

namespace {

constexpr uint32_t kEndPointHxknic = 0;
constexpr uint32_t kParamTextLen = 256;

hxk_PktfilFastPathHandle bridgeFastPathHandle = nullptr;

HXK_ReturnStatus RegisterSlowPath(void*, hxk_PktfilSlowPathID, void**) {
  GNR_LOG(2, "Got slow path registration event, reject.");
  return HXK_NOT_SUPPORTED;
}
HXK_ReturnStatus UnregisterSlowPath(void*, uint32_t) {
  GNR_LOG(1, "Got slow path unregistration event, reject.");
  return HXK_NOT_SUPPORTED;
}
HXK_ReturnStatus PrefetchSavedState(void*, const void*, uint32_t) { return HXK_OK; }
// The elements do the work.
HXK_ReturnStatus ProcessPackets(void*, hxk_PktList*, uint32_t) { return HXK_OK; }
HXK_ReturnStatus FilterIoctl(void*, uint32_t, void*, uint32_t) {
  GNR_LOG(2, "Got filter ioctl, ignore.");
  return HXK_OK;
}
HXK_ReturnStatus SlowPathIoctl(void*, uint32_t, void*, uint32_t) {
  GNR_LOG(2, "Got slow path ioctl, ignore.");
  return HXK_OK;
}

const hxk_PktfilFastPathOps bridgeFilterFastPathOps = {
    RegisterSlowPath, UnregisterSlowPath, BridgeFilterCreateFilter, BridgeFilterDestroyFilter,
    PrefetchSavedState, BridgeFilterGetSavedStateLen, BridgeFilterSaveState, BridgeFilterRestoreState,
    ProcessPackets, nullptr, FilterIoctl, SlowPathIoctl, nullptr,
};

// A decimal parameter with nothing after it.
HXK_ReturnStatus ReadParam(hxk_PktfilHandle filter, uint32_t index, const char* what, uint32_t* out) {
  char name[kParamTextLen] = {}, value[kParamTextLen] = {};
  if (hxk_PktfilGetConfigParam(filter, index, name, sizeof name, value, sizeof value) != HXK_OK) {
    GNR_LOG(1, "Pktfil Parameter %d (%s) Not Found.", static_cast<int>(index), what);
    return HXK_BAD_PARAM;
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(value, &end, 10);
  if (value[0] == '\0' || value[0] == '-' || *end != '\0' || errno != 0 || v > UINT32_MAX) {
    GNR_LOG(1, "Pktfil Parameter %d (%s) Invalid.", static_cast<int>(index), what);
    return HXK_BAD_PARAM;
  }
  *out = static_cast<uint32_t>(v);
  return HXK_OK;
}

HXK_ReturnStatus ReadSegment(hxk_PktfilHandle filter, uint32_t* vlan, uint32_t* vni) {
  HXK_ReturnStatus st = ReadParam(filter, kBridgeFilterVlanParam, "VLAN ID", vlan);
  if (st == HXK_OK) st = ReadParam(filter, kBridgeFilterVniParam, "VXLAN ID", vni);
  if (st != HXK_OK) return st;
  if (*vlan >= kBridgeNoVlan && (*vni == 0 || *vni > kBridgeMaxVni)) {
    GNR_LOG(1, "Pktfil property values vlanID %d and/or vxlanID %d are invalid", static_cast<int>(*vlan),
            static_cast<int>(*vni));
    return HXK_FAILURE;
  }
  return HXK_OK;
}

void ReportPortFailure(hxk_Portset* ps, hxk_PortID portId, HXK_ReturnStatus why, uint32_t vlan, uint32_t vni) {
  const char* event = nullptr;
  HXK_ReturnStatus post = HXK_OK;
  if (why == HXK_WOULD_BLOCK) {
    event = "com.talvor.bridge.instance.notexist";
    post = hxk_NetEventPortsetEventPost(ps, event, nullptr);
  } else if (why != HXK_EXISTS) {
    event = "com.talvor.bridge.port.initfail";
    char args[64];
    snprintf(args, sizeof args, "vlanID=%u vxlanID=%u", vlan, vni);
    post = hxk_NetEventPortEventPost(portId, event, args);
  }
  if (post != HXK_OK)
    GNR_LOGST(2, post, "Failed to report event: %s on portset: %s : %s", event, hxk_PortsetName(ps), St(post));
}

// Steps after the portset is held: the instance, the port, its elements.
HXK_ReturnStatus MakeFilterPort(hxk_Portset* ps, hxk_PortID portId, uint32_t vlan, uint32_t vni, BridgePort** out) {
  const char* psName = hxk_PortsetName(ps);
  BridgeInstance* inst = BridgeGetInstanceByName(psName, kBridgeBySwitchName);
  bool made = false;
  if (inst == nullptr) {
    if (BridgeCreateInstance(ps, &inst) != HXK_OK) {
      GNR_LOG(2, "Failed to create bridge instance for port[0x%0x] on GNS[%s]", portId, psName);
      return HXK_WOULD_BLOCK;
    }
    made = true;
  }
  HXK_ReturnStatus st = HXK_OK;
  BridgePort* port = BridgeGetPortFromInstanceByPortID(inst, portId);
  if (port != nullptr) {
    BridgeUnrefPort(port);
    st = HXK_EXISTS;
  } else if ((st = BridgeCreatePort(psName, portId, static_cast<uint16_t>(vlan), vni, 0)) != HXK_OK) {
    GNR_LOGST(2, st, "Failed to create bridge port[0x%x] on GNS[%s] : %s", portId, psName, St(st));
    ReportPortFailure(ps, portId, st, vlan, vni);
  } else if ((port = BridgeGetPortFromInstanceByPortID(inst, portId)) == nullptr) {
    st = HXK_NOT_FOUND;
    GNR_LOGST(2, st, "Failed to get bridge port[0x%x] on GNS[%s] : %s", portId, psName, St(st));
  } else if ((st = BridgeIOChainSinkPortInsert(port, psName, portId)) != HXK_OK) {
    BridgeUnrefPort(port);
    port = nullptr;
    BridgeDestroyPort(psName, portId);
  }
  if (st == HXK_OK) {
    *out = port;  // the lookup's reference is the framework's
    BridgeUnrefInstance(inst);
    return HXK_OK;
  }
  if (made) BridgeDestroyInstance(inst);
  BridgeUnrefInstance(inst);
  return st;
}

}  // namespace

HXK_ReturnStatus BridgeFilter_Register() {
  HXK_ReturnStatus st = BridgeIOChainRanksCreate();
  if (st == HXK_OK)
    st = hxk_PktfilRegisterFastPath(kBridgeFilterName, kBridgeFilterVersion, kBridgeFilterVersion, gnrModuleID,
                                    &bridgeFilterFastPathOps, nullptr, &bridgeFastPathHandle);
  if (st != HXK_OK) {
    bridgeFastPathHandle = nullptr;
    GNR_LOGST(2, st, "Failed to register Pktfil %s : %s", kBridgeFilterName, St(st));
  }
  return st;
}

void BridgeFilter_Unregister() {
  if (bridgeFastPathHandle != nullptr) {
    HXK_ReturnStatus st = hxk_PktfilUnregisterFastPath(bridgeFastPathHandle);
    if (st != HXK_OK) hxk_LogNoLevel(HXK_LOG_URGENCY_WARNING, "Failed to unregister Pktfil : %s\n", St(st));
    bridgeFastPathHandle = nullptr;
  }
  BridgeIOChainRanksDestroy();
}

HXK_ReturnStatus BridgeFilterCreateFilter(void*, hxk_PktfilHandle filter, void** out, int) {
  uint32_t type = 0;
  HXK_ReturnStatus st = hxk_PktfilGetEndPointType(filter, &type);
  if (st != HXK_OK) {
    GNR_LOGST(1, st, "Unable to get Pktfil end-point type: %s", St(st));
    return st;
  }
  if (type != kEndPointHxknic) {
    GNR_LOG(1, "Unable to install Pktfil on non-hxknic port, end-point type: %d", static_cast<int>(type));
    return HXK_BAD_PARAM;
  }
  uint32_t vlan = 0, vni = 0;
  if ((st = ReadSegment(filter, &vlan, &vni)) != HXK_OK) return st;
  hxk_PortID portId = 0;
  if ((st = hxk_PktfilGetPortID(filter, &portId)) != HXK_OK) {
    GNR_LOGST(1, st, "Unable to get Pktfil vnic index: %s", St(st));
    return st;
  }
  hxk_Portset* ps = nullptr;
  if ((st = hxk_PortsetAcquireByPortID(portId, 1, &ps)) != HXK_OK) {
    GNR_LOGST(1, st, "Unable to acquire %s for port %d: %s", "Portset", static_cast<int>(portId), St(st));
    return st;
  }
  BridgePort* port = nullptr;
  st = MakeFilterPort(ps, portId, vlan, vni, &port);
  hxk_PortsetRelease(ps);
  if (st == HXK_OK) *out = port;
  return st;
}

HXK_ReturnStatus BridgeFilterDestroyFilter(void* data) {
  auto* port = static_cast<BridgePort*>(data);
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = hxk_PortsetAcquireByPortID(port->portId, 1, &ps);
  if (st != HXK_OK) {
    GNR_LOGST(1, st, "Unable to acquire %s for port %d: %s", "Portset", static_cast<int>(port->portId), St(st));
    return HXK_OK;
  }
  BridgeIOChainSinkPortRemove(port);
  BridgeRemoveFdbEntriesByPort(port);
  BridgeDestroyPort(hxk_PortsetName(ps), port->portId);
  hxk_PortsetRelease(ps);
  BridgeUnrefPort(port);
  return HXK_OK;
}

// ---- switch instances' ports ----
HXK_ReturnStatus BridgeCreatePort(const char* portset, uint32_t portId, uint16_t vlan, uint32_t vni,
                                  uint32_t origin) {
  BridgeInstance* inst = BridgeGetInstanceByName(portset, kBridgeBySwitchName);
  if (inst == nullptr) {
    GNR_LOG(2, "bridge instance does not exists on GNS[%s]", portset);
    return HXK_FAILURE;
  }
  HXK_ReturnStatus st = BridgeCreateBridgingPort(inst, portId, vlan, vni, origin);
  BridgeUnrefInstance(inst);
  return st;
}

BridgePort* BridgeGetPortFromInstanceByPortID(BridgeInstance* inst, uint32_t portId) {
  BridgePort* hit = nullptr;
  GnrReadLock(inst->lock);
  for (ozn_ListLink* l = inst->networks.next; l != &inst->networks && hit == nullptr; l = l->next)
    hit = BridgeGetPortFromNetworkByPortID(BridgeNetworkOf(l), portId);
  GnrReadUnlock(inst->lock);
  return hit;
}

HXK_ReturnStatus BridgeDestroyPort(const char* portset, uint32_t portId) {
  BridgeInstance* inst = BridgeGetInstanceByName(portset, kBridgeBySwitchName);
  if (inst == nullptr) {
    GNR_LOG(2, "No bridge instance for port[0x%0x]", portId);
    return HXK_NOT_FOUND;
  }
  BridgePort* port = BridgeGetPortFromInstanceByPortID(inst, portId);
  if (port == nullptr) {
    BridgeUnrefInstance(inst);
    return HXK_NOT_FOUND;
  }
  BridgeNetwork* net = port->network;
  BridgeRefNetwork(net);
  BridgeDestroyBridgingPort(port);
  BridgeUnrefPort(port);
  GnrWriteLock(inst->lock);
  GnrReadLock(net->lock);
  const bool emptied = net->portCount == 0 && net->lif == nullptr && net->link.next != nullptr;
  GnrReadUnlock(net->lock);
  if (emptied) BridgeDestroyNetworkLocked(net);
  GnrWriteUnlock(inst->lock);
  BridgeUnrefNetwork(net);
  if (emptied) BridgeDestroyInstance(inst);
  BridgeUnrefInstance(inst);
  return HXK_OK;
}
