// The port life cycle (connect, enable, disable, update, block, disconnect),
// the passthrough-disable element, the port-state event, and the ports'
// receive filters turned into address-table entries.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ozn_uplink_services.h"
#include "vswitch_int.h"

namespace {

// Backs out a connect that fails part way. The private data is cleared before the record is freed,
// so the port never refers to freed memory. It frees the record alone and nothing hanging from it,
// so it suits only the early steps of a connect.
void UndoConnect(hxk_PortID portID, VSwitchPortData* port) {
  hxk_PortPrivDataSet(portID, nullptr, 0);
  VSFree(port);
}

// Accepts the four bytes "true", either as the whole value or followed by a NUL: length 4 passes,
// "true\0" with length 5 passes, "trueish" and length 3 do not. A failed lookup or a null value
// counts as false.
bool PropIsTrue(hxk_PortID port, const char* key) {
  const void* v = nullptr;
  uint32_t len = 0;
  if (hxk_GNSPortDataGet(port, key, &v, &len) != HXK_OK || v == nullptr || len < 4) return false;
  return std::memcmp(v, "true", 4) == 0 && (len == 4 || static_cast<const char*>(v)[4] == '\0');
}

HXK_ReturnStatus VSwitchDisablePT(hxk_IOChainHandle, hxk_PortID, hxk_PktList*, void*) { return HXK_OK; }

// Resets the count whoever removed the element, since a count without an element would mislead
// later calls. When VSwitch_EnablePassthrough does the removal it has already nulled the handle,
// so the comparison fails and nothing is logged.
void VSwitchDisablePTIOChainRemoveCB(hxk_IOChainHandle self, hxk_PortID portID, void*) {
  VSwitchPortData* port = VSPort(portID);
  if (port == nullptr) return;
  port->ptDisableCount = 0;
  if (port->ptDisableIoc.load() == self) {
    port->ptDisableIoc = nullptr;
    VS_LOG(1, "Remove ptDisable IOChain Handle for port 0x%x\n", portID);
  }
}

// Reports through *st. On success the caller holds a reference on *pf and must give it back with
// hxk_UplinkRelease; the callers here return without a release when *st is an error.
void GetPortVFPFInfo(hxk_PortID portID, uint32_t* vf, hxk_Uplink* pf, HXK_ReturnStatus* st) {
  if ((*st = hxk_NetPTGetVirtualFunctionIndex(portID, vf)) != HXK_OK) {
    VS_LOG_AS("VSwitch_GetPortVFPFInfo", 1, "Failed to get virtual function index of port %#x, err: %#x\n", portID,
              *st);
    return;
  }
  if ((*st = hxk_NetPTGetPhysicalFunctionUplink(portID, pf)) != HXK_OK)
    VS_LOG_AS("VSwitch_GetPortVFPFInfo", 1, "Failed to get physical fucntion of port %#x, err: %#x\n", portID, *st);
}

// A failed read of the flags counts as "not a virtual function", so such a port takes the ordinary
// software path.
bool IsVF(hxk_PortID portID) {
  uint32_t f = 0;
  return hxk_PortFlagsGet(portID, &f) == HXK_OK && (f & HXK_PORT_FLAG_SRIOV_VF);
}

// A virtual function filters in its NIC: the port's filter is programmed
// into the physical function, then the function's MAC goes into the
// switch's table of them.
HXK_ReturnStatus VSwitchPortPTEthFRPUpdate(VSwitch* vs, VSwitchPortData* port) {
  const hxk_EthFRP& frp = port->ethFRP;
  const uint32_t f = frp.flags;
  uint32_t vf = 0;
  hxk_Uplink pf = nullptr;
  HXK_ReturnStatus st;
  // Once this succeeds, the steps below chain through st instead of returning early, so the one
  // release at the end is reached on both success and failure.
  GetPortVFPFInfo(port->portID, &vf, &pf, &st);
  if (st != HXK_OK) return st;
  if (f & HXK_ETH_FILTER_UNICAST) {
    // The operation receives a bare pointer, so the byte layout is the contract. Packed, the index
    // takes bytes 0 to 3 and the address bytes 4 to 9; padding would grow the struct from 10 to 12
    // bytes.
    struct __attribute__((packed)) {
      uint32_t vf;
      uint8_t mac[6];
    } a{vf, {}};
    std::memcpy(a.mac, frp.unicastAddr, 6);
    st = hxk_UplinkPTOp(pf, 12, port->portID, &a);
  }
  // With all-multicast on, an exact list adds nothing, so it is not sent. The count is capped at
  // 32, the size of addrs, which bounds the copy to 192 bytes; packing keeps count at offset 4
  // instead of 8.
  if (st == HXK_OK && (f & HXK_ETH_FILTER_MULTICAST) && !(f & HXK_ETH_FILTER_ALLMULTI)) {
    struct __attribute__((packed)) {
      uint32_t vf;
      uint64_t count;
      uint8_t addrs[32][6];
    } a{vf, std::min<uint64_t>(frp.multicastCount, 32), {}};
    std::memcpy(a.addrs, frp.multicastAddrs, size_t(a.count) * 6);
    st = hxk_UplinkPTOp(pf, 13, port->portID, &a);
  }
  if (st == HXK_OK) {
    // The function has no hash filter: a wish for one takes every group.
    const bool allMulti = f & (HXK_ETH_FILTER_ALLMULTI | HXK_ETH_FILTER_USE_LADRF);
    // Each flag is turned into 0 or 1 by a comparison before it is narrowed. Casting the masked
    // value straight to uint8_t would lose a flag that sits above bit 7.
    struct __attribute__((packed)) {
      uint32_t vf;
      uint8_t unicast, multicast, broadcast, allMulti, promisc;
    } a{vf, uint8_t((f & HXK_ETH_FILTER_UNICAST) != 0), uint8_t((f & HXK_ETH_FILTER_MULTICAST) != 0),
        uint8_t((f & HXK_ETH_FILTER_BROADCAST) != 0), uint8_t(allMulti), uint8_t((f & HXK_ETH_FILTER_PROMISC) != 0)};
    st = hxk_UplinkPTOp(pf, 14, port->portID, &a);
  }
  if (st == HXK_OK && (st = VSwitch_SriovMacTableUpdate(vs, port->portID, frp.unicastAddr)) != HXK_OK)
    VS_LOGST(2, st, "Failed to update VSwitch SRIOV MAC table.\n");
  hxk_UplinkRelease(pf);
  return st;
}

// Best effort: each path returns HXK_OK, so the caller cannot learn that the function was not
// reached. A failed lookup has been logged by GetPortVFPFInfo; the result of the uplink operation
// itself is dropped.
HXK_ReturnStatus BlockOrUnblockVF(hxk_PortID portID, uint32_t op) {
  if (!IsVF(portID)) return HXK_OK;
  uint32_t vf = 0;
  hxk_Uplink pf = nullptr;
  HXK_ReturnStatus st;
  GetPortVFPFInfo(portID, &vf, &pf, &st);
  if (st != HXK_OK) return HXK_OK;
  hxk_UplinkPTOp(pf, op, portID, &vf);
  hxk_UplinkRelease(pf);
  return HXK_OK;
}

}  // namespace

// Builds the port's record and hangs it on the port as private data. The flags set here, such as
// VSP_UPLINK and VSP_MARROW, steer the later enable, disable and disconnect. After the record is
// attached, each failure goes through UndoConnect.
HXK_ReturnStatus VSwitchPortConnect(hxk_Portset* ps, hxk_PortID portID) {
  auto* vs = static_cast<VSwitch*>(hxk_PortsetPrivDataGet(ps));
  auto* port = static_cast<VSwitchPortData*>(VS_ALLOC(sizeof(VSwitchPortData)));
  if (port == nullptr) return HXK_NO_MEMORY;
  hxk_PortsetPortIndex(portID, &port->portIndex);
  if (HXK_ReturnStatus st = hxk_PortPrivDataSet(portID, port, 0); st != HXK_OK) {
    UndoConnect(portID, port);
    return st;
  }
  port->portID = portID;
  port->vswitch = vs;
  port->teamPolicyName = port->frp.name;
  // An unreadable name becomes the empty string, so the comparison below and the uplink creation
  // still get a terminated string.
  if (hxk_PortClientNameGet(portID, port->clientName, sizeof port->clientName) != HXK_OK) port->clientName[0] = '\0';
  hxk_PortGetClientType(portID, &port->clientType);
  if (port->clientType == VS_PORT_CLIENT_UNKNOWN && std::strcmp(port->clientName, "spf-spfPort") == 0)
    port->flags |= VSP_SPF;
  int zv = 0, uplink = 0;
  if (hxk_PortIsZVPort(portID, &zv) == HXK_OK && zv) {
    port->flags |= VSP_MARROW;
    if (HXK_ReturnStatus st = hxk_PortLookupGNSPortID(portID, port->zvPortID, sizeof port->zvPortID); st != HXK_OK) {
      UndoConnect(portID, port);
      return st;
    }
  }
  hxk_PortIsUplink(portID, &uplink);
  if (uplink) {
    port->flags |= VSP_UPLINK;
    if (HXK_ReturnStatus st = TeamVS_CreateVSUplink(ps, vs, portID, false, port->clientName); st != HXK_OK) {
      UndoConnect(portID, port);
      return st;
    }
  }
  // Zero means the management port is not yet known, so connects keep asking until one finds it.
  // VSwitchPortDisconnect puts the zero back when that port leaves, and a later connect fills it
  // again.
  if (vs->mgmtPortID.load() == 0) {
    hxk_PortID mgmt = 0;
    if (hxk_PortsetGetMgmtPort(ps, &mgmt) == HXK_OK) vs->mgmtPortID = mgmt;
  }
  uint32_t version = 0;
  // An uplink keeps version 0 and so cannot get the overlay flag. Other ports need both VSP_MARROW
  // and a version of at least 100: 99 leaves the flag off, 100 sets it.
  if (!uplink) {
    hxk_PortsetLookupGNSVersion(ps, &version);
    if ((port->flags & VSP_MARROW) && version >= 100) port->flags |= VSP_OVERLAY_CB;
  }
  // Defaults go in before the replay; in the other order they would overwrite what the replay had
  // just applied.
  MARROWPropVS_SetDefault(ps, vs, port, portID, uplink ? 0 : version);
  port->macLearnStats.numMACsLearned = 0;
  MARROWPropVS_ReplayPort(ps, portID);
  return HXK_OK;
}

// Brings a connected port into service. VSP_ENABLING marks the port while this runs and is cleared
// on both the success and the failure path; VSP_ENABLED is set near the end, once teaming,
// security and the receive filter have been dealt with.
HXK_ReturnStatus VSwitchPortEnable(hxk_Portset* ps, hxk_PortID portID) {
  auto* vs = static_cast<VSwitch*>(hxk_PortsetPrivDataGet(ps));
  bool unblocked = PropIsTrue(portID, "com.talvor.port.unblocked.vlan");
  VSwitchPortData* port = VSPort(portID);
  if (port == nullptr) return HXK_NOT_FOUND;
  port->flags |= VSP_ENABLING;
  hxk_PortGetClientType(portID, &port->clientType);
  HXK_ReturnStatus st = HXK_OK;
  // Takes back the mode flags that this function may have set by the time a step fails.
  // VSP_ENABLED is not among them, so a failure after that flag is set must clear it separately,
  // as the mirror step does.
  auto fail = [&](HXK_ReturnStatus s) {
    port->flags &= ~(VSP_SNOOPING | VSP_LEARNING | VSP_MIRROR_RX_DISPATCHER | VSP_ENABLING);
    return s;
  };
  if (vs->fwdDisabled && !unblocked &&
      (port->clientType == VS_PORT_CLIENT_UNKNOWN || port->clientType == VS_PORT_CLIENT_VNIC)) {
    // The flag records that the custom block is in place, so enabling again does not apply it
    // twice. VSwitchPortDisable leaves the flag set, and the block is remembered across a disable
    // and enable.
    if (!(port->flags & VSP_FWD_BLOCKED)) {
      if ((st = hxk_PortCustomBlock(portID, 4, 1)) != HXK_OK) {
        VS_LOG(1, "Unable to block port :0x%x on Fwd Disable\n", portID);
        return fail(st);
      }
      port->flags |= VSP_FWD_BLOCKED;
    }
    VS_LOG(2, "Port :0x%x blocked on Fwd Disable\n", portID);
  }
  if (port->clientType == VS_PORT_CLIENT_UPLINK) {
    if ((st = TeamVS_AddUplink(ps, vs, portID)) != HXK_OK) return fail(st);
  } else if (port->clientType == VS_PORT_CLIENT_LAG) {
    if ((st = TeamVS_AddLagPort(ps, vs, portID)) != HXK_OK) return fail(st);
    port->flags |= VSP_LAG_ADDED;
  } else {
    TeamVS_PolicyEnablePort(vs, port);
  }
  hxk_Bool service = HXK_FALSE;
  if (hxk_PortFlagIsSet(portID, HXK_PORT_FLAG_SERVICE, &service) == HXK_OK && service) port->security = 1;
  // The filter must be read before the snooping test below, which looks at its flags, and before
  // the compliance check, which is handed the same record.
  hxk_PortGetFRP(portID, &port->ethFRP);
  if (vs->flags & VS_SNOOPING) {
    port->flags |= VSP_SNOOPING;
    if (port->ethFRP.flags & HXK_ETH_FILTER_ALLMULTI) McastFilterAllMultiPost(portID, port->vni, 0);
  }
  if (VSLearningOn(vs)) port->flags |= VSP_LEARNING;
  if (vs->flags & VS_MIRROR_RX_DISPATCHER) port->flags |= VSP_MIRROR_RX_DISPATCHER;
  // The first marrow port to be enabled fetches the switch's ID and alias. Failure is logged but
  // not fatal, because st is overwritten by the compliance check; while the ID stays empty, the
  // next marrow port tries again.
  if ((port->flags & VSP_MARROW) && vs->marrowID[0] == '\0') {
    if ((st = hxk_PortsetLookupGNSID(ps, vs->marrowID, sizeof vs->marrowID)) != HXK_OK)
      VS_LOG(2, "psname %s: cant get GNSID with status %s\n\n", vs->name, hxk_StatusToString(st));
    if ((st = hxk_PortsetLookupGNSName(ps, vs->marrowAlias, sizeof vs->marrowAlias)) != HXK_OK)
      VS_LOG(2, "psname %s: cant get GNSname with status %s\n\n", vs->name, hxk_StatusToString(st));
  }
  st = L2Sec_EnforcePortCompliance(port, &port->ethFRP, nullptr);
  if (st != HXK_OK) return fail(st);
  if (IsVF(portID) && (st = VSwitch_SriovMacTableUpdate(vs, portID, port->ethFRP.unicastAddr)) != HXK_OK) {
    VS_LOGST(2, st, "Failed to update VSwitch SRIOV MAC table.\n");
    return fail(st);
  }
  (void)Quillan_PortUpdateFRP(port);
  if (port->clientType == VS_PORT_CLIENT_UPLINK) UplinkServicesVS_RequestServices(ps, portID);
  if (port->clientType == VS_PORT_CLIENT_UPLINK || port->clientType == VS_PORT_CLIENT_LAG) {
    // The LAG details are copied from the uplink record into the port, where VSwitchPortDisable
    // zeroes them again. lagInfo is loaded once into a local, so the null test and both reads use
    // the same pointer.
    VSUplink* rec = TeamVS_FindUplinkByPortID(vs, portID);
    if (rec == nullptr) return fail(HXK_NOT_FOUND);
    port->lagFlags = rec->flags.load() & (VSUPLINK_LAG | VSUPLINK_LAG_MEMBER);
    port->lagMemberIndex = rec->index;
    if (TeamLagInfo* lag = rec->lagInfo.load()) {
      port->lagId = lag->lagId;
      port->lagMemberMap = lag->memberMap;
    }
    // Uplinks and LAG ports are unblocked here because their filter updates are ignored by
    // VSwitch_PortEthFRPUpdate. An ordinary port is unblocked by VSwitchPortEthFRPUpdateInt, once
    // its address entries are in place.
    if ((st = hxk_PortUnblock(portID)) != HXK_OK) return fail(st);
    port->flags |= VSP_ENABLED;
  } else {
    if ((port->flags & VSP_MARROW) && port->clientType == VS_PORT_CLIENT_VNIC) {
      if ((st = hxk_GNSPortDataSet(portID, "com.talvor.vswitch.port.macLearningStats", &port->macLearnStats,
                                   sizeof port->macLearnStats, HXK_GNS_PROP_RUNTIME)) != HXK_OK)
        VS_LOG(2, "Unable to set MAC Learning stats prop:%s on port:0x%x\n", hxk_StatusToString(st), portID);
    }
    // PortStateChange sets this flag. The flows are invalidated for the switch, identified by its
    // name pointer, and the flag is then used up so that the next enable does not repeat it.
    if (port->flags & VSP_MIGRATION_RARP) {
      FC_InvalidateFlows(FC_INVAL_SWITCH_PORT_ENABLED, reinterpret_cast<uint64_t>(vs->name));
      port->flags &= ~VSP_MIGRATION_RARP;
    }
    port->flags |= VSP_ENABLED;
    // after the flag: the enhanced datapath takes transmit uplinks of enabled ports only
    (void)TeamVS_PortUpdateQuillan(ps, port);
  }
  // Mirroring starts with VSP_ENABLED already set, so a failure must withdraw that flag here
  // before fail clears the others.
  if ((st = Mirror_PortEnable(ps, port)) != HXK_OK) {
    port->flags &= ~VSP_ENABLED;
    return fail(st);
  }
  port->flags &= ~VSP_ENABLING;
  return HXK_OK;
}

// Takes the port out of service but keeps its record, its address entries and its extra filter,
// which last until VSwitchPortDisconnect.
HXK_ReturnStatus VSwitchPortDisable(hxk_Portset* ps, hxk_PortID portID) {
  auto* vs = static_cast<VSwitch*>(hxk_PortsetPrivDataGet(ps));
  // A null address asks for the function's entry to be dropped. This comes before the lookup of
  // the record, so it happens even for a port that has none.
  if (IsVF(portID)) VSwitch_SriovMacTableUpdate(vs, portID, nullptr);
  VSwitchPortData* port = VSPort(portID);
  if (port == nullptr) return HXK_NOT_FOUND;
  Mirror_PortDisable(port);
  port->flags &= ~(VSP_ENABLED | VSP_SNOOPING | VSP_LEARNING | VSP_MIRROR_RX_DISPATCHER);
  port->lagFlags = port->lagMemberIndex = port->lagId = 0;
  port->lagMemberMap = 0;
  if (port->clientType == VS_PORT_CLIENT_LAG) {
    // A LAG port is told by its client type, an uplink by the flag from connect. For an uplink the
    // services go before the teaming record, the reverse of the order in VSwitchPortEnable.
    TeamVS_RemoveLagPort(ps, vs, portID);
  } else if (port->flags & VSP_UPLINK) {
    UplinkServicesVS_ReleaseServices(ps, portID);
    TeamVS_RemoveUplink(ps, vs, portID);
  } else {
    TeamVS_PolicyDisablePort(port);
  }
  return HXK_OK;
}

// Releases what hangs from the port record, then the record itself. A port without a record is
// reported as success, since there is nothing left to undo.
HXK_ReturnStatus VSwitchPortDisconnect(hxk_Portset* ps, hxk_PortID portID) {
  auto* vs = static_cast<VSwitch*>(hxk_PortsetPrivDataGet(ps));
  VSwitchPortData* port = VSPort(portID);
  if (port == nullptr) return HXK_OK;
  if (port->flags & VSP_UPLINK) {
    TeamVS_UplinkDisconnected(ps, vs, portID);
    TeamVS_RemoveVSUplink(ps, vs, portID);
  }
  // The lookup tables hold entries that belong to this port, so they must be unlinked while the
  // record still exists. Passing true takes the snooped groups as well.
  VSwitchPortFRPClear(vs, port, true);
  if (port->clientType == VS_PORT_CLIENT_VNIC) VSwitch_PortMACManagementPolicyClear(ps, portID);
  MARROWPropVS_ClearDefault(ps, port);
  VSFree(port->guestVlanBlocks[0]);
  if (port->guestVlanBlocks[1]) {
    VS_LOG(2, "Guest VLANs were not cleared properly on port %x\n", portID);
    VSFree(port->guestVlanBlocks[1]);
  }
  VSFree(port->extraFrp);
  VLAN_CleanupTP(&port->vlanPolicy);
  Mirror_PortFree(port);
  // The pointer is cleared before the record is freed below, the same order as in UndoConnect.
  hxk_PortPrivDataSet(portID, nullptr, 0);
  if (vs->mgmtPortID.load() == portID) vs->mgmtPortID = 0;
  VSwitchFreePortData(port);
  return HXK_OK;
}

HXK_ReturnStatus VSwitchPortUpdate(hxk_Portset* ps, hxk_PortID portID, uint32_t type, void* data) {
  auto* vs = static_cast<VSwitch*>(hxk_PortsetPrivDataGet(ps));
  // Link changes come first because they work on the uplink record and not on the port's private
  // data, which the other update types need.
  if (type == HXK_PORT_UPDATE_LINK) {
    uint32_t state = data ? *static_cast<uint32_t*>(data) : 0;
    if (state != HXK_PORT_LINK_STATE_UP && state != HXK_PORT_LINK_STATE_DOWN) return HXK_OK;
    VSUplink* rec = TeamVS_FindUplinkByPortID(vs, portID);
    if (rec == nullptr) return HXK_NOT_FOUND;
    // The first link event on a new uplink checks the teaming policy at once, whether the link is
    // up or down, and skips the delay used for later link-up events.
    if (rec->flags.load() & VSUPLINK_NEW) {
      rec->flags &= ~VSUPLINK_NEW;
      TeamVS_CheckUplinkPoliciesWithLock(ps, vs, rec);
      return HXK_OK;
    }
    if (state == HXK_PORT_LINK_STATE_UP) {
      // Link-up is acted on after a delay, so a flapping link does not move traffic back too
      // early. The pending flag keeps repeated up events from queuing a second check, and it is
      // set only if the request was really queued.
      if (!(rec->flags.load() & VSUPLINK_UP_CHECK_PENDING)) {
        hxk_PortFlagsSet(portID, HXK_PORT_FLAG_UPLINK_CHECK);
        uint32_t delay = VSRuntimeOption(vs, VS_RT_OPT_TEAM_POLICY_UP_DELAY);
        if (VSwitch_InvokeHelperDelayed(TeamVS_CheckUplinkPolicies, delay, portID,
                                        reinterpret_cast<void*>(uintptr_t(portID))) == HXK_OK)
          rec->flags |= VSUPLINK_UP_CHECK_PENDING;
      }
      return HXK_OK;
    }
    // The link fell again before the delayed check ran, so teaming has not yet acted on the
    // link-up. Cancelling that check is enough and no new one is run.
    if (rec->flags.load() & VSUPLINK_UP_CHECK_PENDING) {
      rec->flags &= ~VSUPLINK_UP_CHECK_PENDING;
      uint32_t count = 0;
      // The port ID is the tag under which the delayed check was queued. Each cancelled request
      // gives back one module use count in the loop below; if the cancel fails, count is not used.
      HXK_ReturnStatus st = hxk_HelperCancelRequest(vswitchHelper, portID, &count);
      if (st != HXK_OK) return st;
      while (count--) hxk_ModuleDecUseCount(vswitchModID);
    } else {
      TeamVS_CheckUplinkPoliciesWithLock(ps, vs, rec);
    }
    return HXK_OK;
  }
  VSwitchPortData* port = VSPort(portID);
  if (port == nullptr) return HXK_NOT_FOUND;
  switch (type) {
    case HXK_PORT_UPDATE_ETH_FRP:
      return VSwitch_PortEthFRPUpdate(ps, vs, port, data);
    case HXK_PORT_UPDATE_VLAN:
      if (port->flags & VSP_UPLINK) return HXK_OK;
      // Here data points to a pointer, so it is followed once; a null data is passed on as a null
      // VLAN argument.
      return VLAN_PortUpdate(port, data ? *static_cast<const uint8_t* const*>(data) : nullptr);
    case 4:
    case 5:
      return HXK_OK;
    case HXK_PORT_UPDATE_OUTPUT_UPLINK:
      return TeamVS_PortUpdateOutputUplink(vs, port, static_cast<const uint32_t*>(data));
    case 0x8002:
      return TeamVS_AdvertiseUnicastAddr(vs, port, 1);
    default:
      return HXK_NOT_SUPPORTED;
  }
}

HXK_ReturnStatus VSwitchPortBlock(hxk_Portset*, hxk_PortID portID) { return BlockOrUnblockVF(portID, 5); }
HXK_ReturnStatus VSwitchPortUnblock(hxk_Portset*, hxk_PortID portID) { return BlockOrUnblockVF(portID, 4); }

// Calls are counted and the element is inserted on the step from 0 to 1. After two calls the count
// is 2, one VSwitch_EnablePassthrough brings it to 1 and the element stays, and the second brings
// it to 0 and removes it.
HXK_ReturnStatus VSwitch_DisablePassthrough(VSwitchPortData* port) {
  if (++port->ptDisableCount != 1 || port->ptDisableIoc.load() != nullptr) return HXK_OK;
  hxk_IOChainInsertProps p{};
  p.moduleID = vswitchModID;
  p.portID = port->portID;
  p.name = "vswith-disablePT";
  p.chain = HXK_IOCHAIN_INPUT;
  p.flags = 1;
  p.rank = "FILTER";
  p.fn = VSwitchDisablePT;
  p.preRemove = VSwitchDisablePTIOChainRemoveCB;
  hxk_IOChainHandle h = nullptr;
  HXK_ReturnStatus st = hxk_IOChainInsert(&p, &h);
  if (st == HXK_OK) port->ptDisableIoc = h;
  return st;
}

HXK_ReturnStatus VSwitch_EnablePassthrough(VSwitchPortData* port) {
  hxk_IOChainHandle h = port->ptDisableIoc.load();
  if (h == nullptr) return HXK_OK;
  // The guard keeps the count from going below zero. It also lets a call made after a failed
  // removal, when the count is already 0, go on to try the removal again.
  if (port->ptDisableCount > 0) port->ptDisableCount--;
  if (port->ptDisableCount > 0) return HXK_OK;
  // Cleared first: the removal callback runs inside the removal.
  port->ptDisableIoc = nullptr;
  HXK_ReturnStatus st = hxk_IOChainRemove(h);
  if (st != HXK_OK) {
    // The element is still in the chain, so its handle is restored; without it a later call would
    // return early and the element could not be removed.
    port->ptDisableIoc = h;
    VS_LOG(1, "Failed to remove vswitch IOChain link %s on port %d : %s\n", "ptDisableIoc", port->portID,
           hxk_StatusToString(st));
  }
  return st;
}

namespace {

// Handles a 16-byte event of four words: the first is the port ID and the second must be 2. A last
// word of 1 with bit 0x2 in the third sets the migration flag, and a last word of 2 clears it.
// VSwitchPortEnable uses the flag.
void PortStateChange(hxk_Portset*, VSwitch*, const void* event) {
  uint32_t ev[4];
  std::memcpy(ev, event, sizeof ev);
  if (ev[1] != 2) return;
  VSwitchPortData* port = VSPort(ev[0]);
  if (port == nullptr) {
    VS_LOGST_AS("VSwitchPortStateChangeCB", 2, HXK_NOT_FOUND, "Unable to find portData for 0x%x\n", ev[0]);
    return;
  }
  if (ev[3] == 1 && (ev[2] & 0x2)) port->flags |= VSP_MIGRATION_RARP;
  else if (ev[3] == 2) port->flags &= ~VSP_MIGRATION_RARP;
}

}  // namespace

void VSwitchPortStateChangeCB(hxk_Portset* ps, void* event, void* data) {
  (void)data;
  // The size given here must match the four words that PortStateChange copies out. A null event is
  // dropped.
  if (event) VSDeferEvent(ps, PortStateChange, event, 16);
}

// ---- receive filters ----

namespace {

// crctab: the nibble table of the reflected CRC-32 polynomial 0xEDB88320.
const uint32_t crctab[16] = {0x00000000, 0x1db71064, 0x3b6e20c8, 0x26d930ac, 0x76dc4190, 0x6b6b51f4,
                             0x4db26158, 0x5005713c, 0xedb88320, 0xf00f9344, 0xd6d6a3e8, 0xcb61b38c,
                             0x9b64c2b0, 0x86d3d2d4, 0xa00ae278, 0xbdbdf21c};

// The count is capped at the table size, so an oversized count in the filter cannot take the
// search past the end of the array.
bool InExactList(const hxk_EthFRP* f, const uint8_t* mac) {
  uint16_t n = f->multicastCount > HXK_ETH_MAX_EXACT_MULTICAST_ADDRS ? HXK_ETH_MAX_EXACT_MULTICAST_ADDRS
                                                                     : f->multicastCount;
  for (uint16_t i = 0; i < n; ++i)
    if (std::memcmp(f->multicastAddrs[i], mac, 6) == 0) return true;
  return false;
}

// Adds a static entry. The lists that are not keyed by address (all-multicast, hash and flood)
// pass a null mac.
HXK_ReturnStatus AddEntry(VSwitchBucket* b, VSwitchPortData* port, const uint8_t* mac, uint32_t kind) {
  return VSwitch_ListAddEntryWithRA(b, port, mac, kind, VS_MAC_ADDR_TYPE_STATIC, false, 0, 0, nullptr,
                                    __builtin_return_address(0));
}

}  // namespace

// Takes each byte as two nibbles, low one first, and leaves out the usual final inversion. The
// single byte 0x00 goes from 0xffffffff to 0xb2420de3 and then to 0x2dfd1072; the standard CRC-32
// would invert that to 0xd202ef8d. Zero length returns 0xffffffff.
uint32_t VSwitch_CRC32LittleEndian(const uint8_t* data, uint32_t len) {
  uint32_t crc = 0xffffffff;
  for (uint32_t i = 0; i < len; ++i) {
    crc ^= data[i];
    crc = (crc >> 4) ^ crctab[crc & 0xf];
    crc = (crc >> 4) ^ crctab[crc & 0xf];
  }
  return crc;
}

bool VSwitch_MulticastHashFilter(const hxk_EthFRP* frp, const uint8_t* mac) {
  if (!(frp->flags & HXK_ETH_FILTER_USE_LADRF)) return false;
  // The top six bits of the CRC pick one of the 64 filter bits: a CRC of 0x2dfd1072 shifted right
  // by 26 gives 11, so bit 11 decides. Several addresses share a bit, so unwanted groups can pass,
  // but a group whose bit was set is not missed.
  uint32_t bit = VSwitch_CRC32LittleEndian(mac, 6) >> 26;
  return (frp->ladrf >> bit) & 1;
}

bool VSwitch_RunFilterNoPromisc(const hxk_EthFRP* frp, const uint8_t* dst) {
  if (VSIsUnicast(dst)) return (frp->flags & HXK_ETH_FILTER_UNICAST) && std::memcmp(dst, frp->unicastAddr, 6) == 0;
  // Broadcast must be settled before the multicast tests. Its address has the group bit set too,
  // so an all-multicast port would otherwise accept broadcasts without having the broadcast flag.
  if (VSIsBroadcast(dst)) return (frp->flags & HXK_ETH_FILTER_BROADCAST) != 0;
  if ((frp->flags & HXK_ETH_FILTER_MULTICAST) && InExactList(frp, dst)) return true;
  if (frp->flags & HXK_ETH_FILTER_ALLMULTI) return true;
  return VSwitch_MulticastHashFilter(frp, dst);
}

// Merges the port's own filter with the extra one. The result is built in a local and copied at
// the end, so *out is untouched on failure. The unicast address and the hash come from frp alone,
// which is why VSwitch_PortExtraEthFRPUpdate refuses those flags in an extra filter.
HXK_ReturnStatus VSwitchPortAggregateEthFRPFilter(const hxk_EthFRP* frp, const VSExtraEthFilter* extra,
                                                   hxk_EthFRP* out) {
  if (extra == nullptr) {
    *out = *frp;
    return HXK_OK;
  }
  hxk_EthFRP m{};
  m.flags = frp->flags | extra->flags;
  std::memcpy(m.unicastAddr, frp->unicastAddr, 6);
  m.ladrf = frp->ladrf;
  // If either side wants all multicast, the exact lists are pointless and the count stays 0, so
  // the size limit cannot be hit.
  if (!(m.flags & HXK_ETH_FILTER_ALLMULTI)) {
    if (frp->flags & HXK_ETH_FILTER_MULTICAST) {
      m.multicastCount = frp->multicastCount > 32 ? 32 : frp->multicastCount;
      std::memcpy(m.multicastAddrs, frp->multicastAddrs, sizeof m.multicastAddrs);
    }
    if ((extra->flags & HXK_ETH_FILTER_MULTICAST) && extra->numMulticastAddrs) {
      uint16_t n = extra->numMulticastAddrs > 32 ? 32 : extra->numMulticastAddrs;
      for (uint16_t i = 0; i < n; ++i) {
        // Duplicates are skipped before the room check, so they use no slot. With 30 own
        // addresses, three extra ones fit if one is a duplicate (32 in total), while three new
        // ones fail on the third.
        if (InExactList(&m, extra->multicastAddrs[i])) continue;
        if (m.multicastCount == 32) return HXK_LIMIT_EXCEEDED;
        std::memcpy(m.multicastAddrs[m.multicastCount++], extra->multicastAddrs[i], 6);
      }
    }
  }
  *out = m;
  return HXK_OK;
}

// Removes the port's filter entries from the switch. Snooped groups go only if the switch is
// snooping and withGroups is set; an ordinary filter update keeps them, so that the port does not
// lose joined groups each time.
void VSwitchPortFRPClear(VSwitch* vs, VSwitchPortData* port, bool withGroups) {
  VSwitch_ListRemovePort(vs, port, VS_ENTRY_MAC | VS_ENTRY_MCAST | VS_ENTRY_BCAST | VS_ENTRY_LADRF |
                                       VS_ENTRY_ALLMULTI | VS_ENTRY_FLOOD,
                         true);
  if (vs->flags & VS_SNOOPING) {
    port->flags &= ~VSP_ALLMULTI;
    if (withGroups) {
      LearnGuard g(vs);
      VSwitchLookupEntry* e = port->entryList.head;
      while (e) {
        // The link is read first because the entry may be freed below.
        VSwitchLookupEntry* next = e->portLink;
        if (e->kind == VS_ENTRY_IGMP || e->kind == VS_ENTRY_MLD) {
          auto* ge = reinterpret_cast<VSwitchGroupEntry*>(e);
          VSwitchTable* t = e->kind == VS_ENTRY_IGMP ? &vs->igmpTable : &vs->mldTable;
          // A group entry hangs on both the port's list and a table bucket, and has to leave them
          // before it is freed.
          VSwitchPortListUnlink(port, e);
          if (VSwitchBucket* b = McastGroupBucket(t, ge->group, e->kind == VS_ENTRY_MLD)) VSwitchUnlink(b, e);
          VSwitch_FreeLookupEntry(e);
        }
        e = next;
      }
      port->mcastGroupCount = 0;
    }
  }
}

// Rebuilds the port's entries from port->ethFRP, which must hold the new filter before the call;
// flags and firstAddrByte only steer the clearing and the address check. Old entries go first, and
// if an addition fails the partial set is cleared too, so the port ends with a full set or none.
HXK_ReturnStatus VSwitchPortEthFRPUpdateInt(VSwitch* vs, VSwitchPortData* port, bool unicastChanged, uint32_t flags,
                                            uint8_t firstAddrByte) {
  const bool vf = IsVF(port->portID);
  const hxk_EthFRP& f = port->ethFRP;
  HXK_ReturnStatus result = HXK_OK;
  VSwitchPortFRPClear(vs, port, (flags & HXK_ETH_FILTER_ALLMULTI) != 0);
  // The lowest bit of the first byte marks a group address: 0x01 is refused, 0x02 passes.
  if (firstAddrByte & 1) {
    // A multicast address as the port's own: refused, no entries at all.
    VSwitchPortFRPClear(vs, port, false);
    result = HXK_BAD_PARAM;
  } else if (vf) {
    result = VSwitchPortPTEthFRPUpdate(vs, port);
    // The NIC does the filtering for a virtual function, so no entries are kept in the software
    // tables, whether or not the programming succeeded.
    VSwitchPortFRPClear(vs, port, false);
  } else {
    if (f.flags & HXK_ETH_FILTER_UNICAST) {
      VSwitchBucket* b = VSwitchBucketOf(&vs->macTable, f.unicastAddr);
      // Cached flows may still lead to the present holder of this address, so they are invalidated
      // before the entry changes hands. Learned holders count only when learnStatic is off, the
      // same condition under which they are removed below.
      for (VSwitchLookupEntry* e = b->head.load(); e; e = e->next.load()) {
        if (e->kind != VS_ENTRY_MAC || std::memcmp(e->mac, f.unicastAddr, 6) != 0) continue;
        uint8_t src = e->source.load();
        uint32_t owner = e->portID.load();
        if (src == VS_MAC_ADDR_TYPE_STATIC)
          FC_InvalidateFlows(FC_INVAL_PORT_ETH_FILTER, owner);
        else if (!vs->learnStatic)
          owner == VS_PORT_ID_NONE ? FC_InvalidateFlows(FC_INVAL_OVERLAY_NETWORK, reinterpret_cast<uint64_t>(vs->name))
                                   : FC_InvalidateFlows(FC_INVAL_PORT_MAC_TABLE, owner);
      }
      // Held to the end of this block, so removing the learned entries and adding the static one
      // happen under one guard.
      LearnGuard g(vs);
      if (!vs->learnStatic) {
        VSwitchLookupEntry* e = b->head.load();
        while (e) {
          // Read before the removal, after which e must not be used.
          VSwitchLookupEntry* next = e->next.load();
          uint8_t src = e->source.load();
          if (e->kind == VS_ENTRY_MAC && std::memcmp(e->mac, f.unicastAddr, 6) == 0 &&
              (src == VS_MAC_ADDR_TYPE_LEARNED || src == VS_MAC_ADDR_TYPE_USER))
            VSwitchRemoveLearnedEntry(vs, e, false);
          e = next;
        }
      }
      result = VSwitch_ListAddEntryWithRA(b, port, f.unicastAddr, VS_ENTRY_MAC, VS_MAC_ADDR_TYPE_STATIC, false, 0, 0,
                                          nullptr, __builtin_return_address(0));
      if (result == HXK_OK) VSwitchMacLinked(vs, b);
    }
    if (result == HXK_OK) {
      LearnGuard g(vs);
      // One all-multicast entry replaces the entries per group. The hash list is reached only with
      // the multicast flag set and all-multicast off.
      if (f.flags & HXK_ETH_FILTER_ALLMULTI) {
        if ((result = AddEntry(&vs->allMultiList, port, nullptr, VS_ENTRY_ALLMULTI)) == HXK_OK)
          FC_InvalidateFlows(FC_INVAL_MULTIPORT_ETH_FILTER, port->portID);
      } else if (f.flags & HXK_ETH_FILTER_MULTICAST) {
        uint16_t n = f.multicastCount > 32 ? 32 : f.multicastCount;
        for (uint16_t i = 0; i < n && result == HXK_OK; ++i)
          result = AddEntry(VSwitchBucketOf(&vs->mcastMacTable, f.multicastAddrs[i]), port, f.multicastAddrs[i],
                            VS_ENTRY_MCAST);
        if (result == HXK_OK && (f.flags & HXK_ETH_FILTER_USE_LADRF))
          result = AddEntry(&vs->ladrfList, port, nullptr, VS_ENTRY_LADRF);
        if (result == HXK_OK && !(vs->flags & VS_SNOOPING)) FC_InvalidateFlows(FC_INVAL_MULTIPORT_ETH_FILTER, port->portID);
      }
      if (result == HXK_OK && (f.flags & HXK_ETH_FILTER_BROADCAST)) {
        VSwitchBucket* b = VSwitchBucketOf(&vs->macTable, kBroadcastMac);
        if ((result = AddEntry(b, port, kBroadcastMac, VS_ENTRY_BCAST)) == HXK_OK) VSwitchMacLinked(vs, b);
      }
      // The port joins the flood list if its filter asks for it, or if its MAC learning policy has
      // both learning and flooding on; learning alone is not enough.
      if (result == HXK_OK && ((f.flags & HXK_ETH_FILTER_SINK) ||
                               (port->macLearnPolicy.learning && port->macLearnPolicy.flooding)))
        result = AddEntry(&vs->floodList, port, nullptr, VS_ENTRY_FLOOD);
    }
    if (result != HXK_OK) {
      VSwitchPortFRPClear(vs, port, false);
    } else {
      // Unblocking comes last, so frames do not start to flow while the port's entries are
      // incomplete.
      hxk_PortUnblock(port->portID);
    }
  }
  if (port->flags & VSP_ENABLED) Mirror_PortPromiscChanged(port, (f.flags & HXK_ETH_FILTER_PROMISC) != 0);
  if (unicastChanged) TeamVS_AdvertiseUnicastAddr(vs, port, 0);
  uint32_t pf = 0;
  if (hxk_PortFlagsGet(port->portID, &pf) == HXK_OK && (pf & HXK_PORT_FLAG_GUEST) && !vf) {
    // Reverse-path filtering does not suit a promiscuous guest, so its filter is removed unless
    // the runtime option keeps the check. With the option on, the filter is left as it is.
    if (f.flags & HXK_ETH_FILTER_PROMISC) {
      if (!VSRuntimeOption(vs, VS_RT_OPT_REVERSE_PATH_FWD_CHECK_PROMISC)) TeamVS_RemoveReverseFilter(port);
    } else {
      TeamVS_UpdateReverseFilter(port);
    }
  }
  return result;
}

// The record is a pair: rec[0] is the filter asked for, and rec[1] is passed to the compliance
// check as its last argument. The stored extra filter is merged in first, so a new filter from the
// port does not wipe it out.
HXK_ReturnStatus VSwitch_PortEthFRPUpdate(hxk_Portset* ps, VSwitch* vs, VSwitchPortData* port, void* record) {
  (void)ps;
  if (port->clientType == VS_PORT_CLIENT_UPLINK || port->clientType == VS_PORT_CLIENT_LAG) return HXK_OK;
  auto* rec = static_cast<hxk_EthFRP*>(record);
  hxk_EthFRP merged{};
  HXK_ReturnStatus st = VSwitchPortAggregateEthFRPFilter(&rec[0], port->extraFrp, &merged);
  if (st != HXK_OK) return st;
  uint8_t before[6];
  // Saved because the compliance check may rewrite rec[1]. Comparing the address before and after
  // it shows whether the port's address really changed, which decides the advertisement and the
  // events below.
  std::memcpy(before, rec[1].unicastAddr, 6);
  if ((st = L2Sec_EnforcePortCompliance(port, &merged, &rec[1])) != HXK_OK) return st;
  bool unicastChanged =
      (merged.flags & HXK_ETH_FILTER_UNICAST) && std::memcmp(rec[1].unicastAddr, before, 6) != 0;
  if ((st = VSwitchPortEthFRPUpdateInt(vs, port, unicastChanged, rec[1].flags, rec[1].unicastAddr[0])) != HXK_OK)
    return st;
  if (unicastChanged && (port->flags & VSP_ENABLED)) {
    hxk_NetEventPortEventPost(port->portID, "port.mac.change", rec[1].unicastAddr);
    hxk_NetEventPortEventPost(port->portID, "port.quarmd.mac.change", nullptr);
  }
  return HXK_OK;
}

// Applies an additional filter on top of the port's own. The port's unicast address is not
// affected, so the rebuild is told that it did not change.
HXK_ReturnStatus VSwitch_PortExtraEthFRPUpdate(hxk_Portset* ps, uint32_t portID, const VSExtraEthFilter* extra) {
  if (extra->flags & (HXK_ETH_FILTER_UNICAST | HXK_ETH_FILTER_USE_LADRF)) return HXK_BAD_PARAM;
  VSwitchPortData* port = VSPort(portID);
  if (port == nullptr) return HXK_NOT_FOUND;
  VSwitch* vs = port->vswitch;
  hxk_EthFRP merged{};
  HXK_ReturnStatus st = VSwitchPortAggregateEthFRPFilter(&port->ethFRP, extra, &merged);
  if (st != HXK_OK) return st;
  if ((st = L2Sec_EnforcePortCompliance(port, &merged, nullptr)) != HXK_OK) return st;
  if ((st = VSwitchPortEthFRPUpdateInt(vs, port, false, merged.flags, merged.unicastAddr[0])) != HXK_OK) return st;
  if ((st = hxk_PortsetPostMessage(ps, portID, 16, nullptr)) != HXK_OK) return st;
  // The extra filter is stored only after it has been accepted and applied, so a refused one is
  // not merged into later updates. The block is allocated on first use, overwritten afterwards and
  // freed by VSwitchPortDisconnect.
  if (port->extraFrp == nullptr) {
    port->extraFrp = static_cast<VSExtraEthFilter*>(VS_ALLOC(sizeof(VSExtraEthFilter)));
    if (port->extraFrp == nullptr) return HXK_NO_MEMORY;
  }
  *port->extraFrp = *extra;
  return HXK_OK;
}
