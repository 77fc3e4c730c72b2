// What the slow-path modules record on a packet, the registered clients,
// the prepared Geneve header and the per-port fast-path counters.
#include <cstdio>
#include <optional>

#include "fc_int.h"
#include "ozn_geneve_opts.h"
#include "ozn_wire_tunnel.h"

namespace ozn::fc {
namespace {

// The kind is a bit position in a 32-bit map, so it has to be below 32. AddAction refuses larger
// kinds before any shift is made with them.
bool Has(hxk_uint32 map, hxk_uint32 kind) { return (map & (1u << kind)) != 0; }

// Counts only for packets whose record carries FC_FE_ATTR_FLAGS_IMPL_FC; for the rest the call
// does nothing.
void CountAttr(const FC_FlowEntryAttr* attr, int index) {
  if (attr->flags & FC_FE_ATTR_FLAGS_IMPL_FC) CountHere(index);
}

// Logs a wrong length and hands the status back, so a case can refuse in one return statement. The
// format must hold exactly one %d, which receives the length.
HXK_ReturnStatus Bad(hxk_uint32 kind, hxk_uint32 len, HXK_ReturnStatus st, const char* fmt) {
  FC_ERR(st, fmt, len);
  (void)kind;
  return st;
}

}  // namespace

// The low 32 bits of a handle are the slot index and the high bits are ignored: 0x100000002 finds
// slot 2. Indexes above 4 give null. A non-null entryInit is what marks a slot as taken, so a slot
// that was never filled, or was cleared on unregistering, also gives null and callers skip the
// callback.
const FC_ClientActions* FC_Client(hxk_uint64 handle) {
  if ((handle & 0xffffffffu) > 4) return nullptr;
  const FC_ClientActions* c = &fcMod.clients[handle & 0xffffffffu];
  return c->entryInit ? c : nullptr;
}

// Walks the action bits and passes the client context of each matching action to its client, by
// address, so the client can change the context in place. Route and encap data hang off pointers
// and are tested for null, while decap and lookup data are embedded and need only their bit. An
// action whose client is not registered is passed over.
void FC_CallEntryInit(FC_ActionEntity* a) {
  hxk_uint32 k = a->actionsBitMap;
  if (Has(k, FC_ACTION_GNR_ROUTE) && a->clientData.gnrData) {
    FC_GNRActionData* g = a->clientData.gnrData;
    // A route action holds one context per instance, possibly of different clients, so each looks
    // up its own. The second bound keeps the loop inside the array whatever curInst says.
    for (int i = 0; i < g->curInst && i < FC_GNR_MAX_ACTION_INSTANCES; ++i)
      if (const FC_ClientActions* c = FC_Client(g->gnrActions[i].actCtx.clientHdl))
        c->entryInit(&g->gnrActions[i].actCtx);
  }
  if (Has(k, FC_ACTION_GNL2_ENCAP_GENEVE) && a->clientData.gnl2EncapData)
    if (const FC_ClientActions* c = FC_Client(a->clientData.gnl2EncapData->actCtx.clientHdl))
      c->entryInit(&a->clientData.gnl2EncapData->actCtx);
  if (Has(k, FC_ACTION_GNL2_DECAP_GENEVE))
    if (const FC_ClientActions* c = FC_Client(a->clientData.gnl2DecapData.actCtx.clientHdl))
      c->entryInit(&a->clientData.gnl2DecapData.actCtx);
  if (Has(k, FC_ACTION_VSWITCH_LOOKUP_ENTRY_UPDATE))
    if (const FC_ClientActions* c = FC_Client(a->clientData.vsLookupData.actCtx.clientHdl))
      c->entryInit(&a->clientData.vsLookupData.actCtx);
}

// Mirrors FC_CallEntryInit condition for condition, so each context that was initialised is also
// cleaned up, provided the bitmap and curInst have not changed in between and the client is still
// registered. A new action with a client context has to be added to both functions.
void FC_CallEntryCleanup(FC_ActionEntity* a) {
  hxk_uint32 k = a->actionsBitMap;
  if (Has(k, FC_ACTION_GNR_ROUTE) && a->clientData.gnrData) {
    FC_GNRActionData* g = a->clientData.gnrData;
    for (int i = 0; i < g->curInst && i < FC_GNR_MAX_ACTION_INSTANCES; ++i)
      if (const FC_ClientActions* c = FC_Client(g->gnrActions[i].actCtx.clientHdl))
        c->entryCleanup(&g->gnrActions[i].actCtx);
  }
  if (Has(k, FC_ACTION_GNL2_ENCAP_GENEVE) && a->clientData.gnl2EncapData)
    if (const FC_ClientActions* c = FC_Client(a->clientData.gnl2EncapData->actCtx.clientHdl))
      c->entryCleanup(&a->clientData.gnl2EncapData->actCtx);
  if (Has(k, FC_ACTION_GNL2_DECAP_GENEVE))
    if (const FC_ClientActions* c = FC_Client(a->clientData.gnl2DecapData.actCtx.clientHdl))
      c->entryCleanup(&a->clientData.gnl2DecapData.actCtx);
  if (Has(k, FC_ACTION_VSWITCH_LOOKUP_ENTRY_UPDATE))
    if (const FC_ClientActions* c = FC_Client(a->clientData.vsLookupData.actCtx.clientHdl))
      c->entryCleanup(&a->clientData.vsLookupData.actCtx);
}

// Obtains the packet attribute in which the actions are recorded. Until this succeeds
// fcPktAttrHandle is 0 and FC_AttrOf finds no record on a packet, which makes the functions that
// add actions refuse.
HXK_ReturnStatus FC_PktAttrRegister() {
  HXK_ReturnStatus st = hxk_PktAttrRegister("com.talvor.net.fc", 1, sizeof(FC_FlowEntryAttr), &fcPktAttrHandle);
  if (st != HXK_OK) {
    FC_ERR(st, "fcPktAttr acquire failed :%s\n", hxk_StatusToString(st));
    return st;
  }
  hxk_uint32 version = 0;
  st = hxk_PktAttrGetVersion(fcPktAttrHandle, &version);
  // The record is read and written as an FC_FlowEntryAttr, so an attribute registered under
  // another version can't be used. The registration is undone and the handle zeroed.
  if (st != HXK_OK || version != 1) {
    hxk_PktAttrDeregister(fcPktAttrHandle);
    fcPktAttrHandle = 0;
    // The version query itself may have succeeded and merely returned another number. Without this
    // the function would report HXK_OK while leaving no handle behind.
    if (st == HXK_OK) st = HXK_VERSION_MISMATCH_MAJOR;
    FC_ERR(st, "fcPktAttr acquire failed :%s\n", hxk_StatusToString(st));
    return st;
  }
  FC_LOG(2, "Acquired fcPktattr :%p\n", reinterpret_cast<void*>(fcPktAttrHandle));
  return HXK_OK;
}

// Does nothing when no attribute is held, and clears the handle so that a second call is harmless
// and FC_AttrOf stops finding records.
void FC_PktAttrDeregister() {
  if (fcPktAttrHandle) hxk_PktAttrDeregister(fcPktAttrHandle);
  fcPktAttrHandle = 0;
}

// Gives null for a null packet, before registration and for a packet without the attribute, so
// each caller has to test the result. The pointer leads to the packet's own record: what is
// written through it stays with the packet.
FC_FlowEntryAttr* FC_AttrOf(hxk_Pkt* pkt) {
  void* addr = nullptr;
  if (pkt == nullptr || fcPktAttrHandle == 0 || hxk_PktAttrAddressGet(pkt, fcPktAttrHandle, &addr) != HXK_OK)
    return nullptr;
  return static_cast<FC_FlowEntryAttr*>(addr);
}

}  // namespace ozn::fc

using namespace ozn::fc;

namespace {

// The action's data in the packet's record: a status to return at once (a
// refusal, or an action that leaves the flow uncached), or none to go on.
std::optional<HXK_ReturnStatus> StoreActionData(FC_FlowEntryAttr* attr, hxk_uint32 kind, const void* data,
                                                hxk_uint32 len) {
  // Each case checks the length before it writes, so a refused action leaves the record's data as
  // it was.
  FC_ActionEntityAttr& ae = attr->actionEntity;
  FC_ClientDataAttr& c = ae.clientData;
  const hxk_uint32 mask = 1u << kind;
  // The length must match exactly, and a null pointer is accepted only where no data is wanted.
  auto need = [&](hxk_uint32 want) { return len == want && (want == 0 || data != nullptr); };
  switch (kind) {
    // The data is an optional C string that is only logged and not kept. Its length is not
    // checked, which is why FC_FastpathActionDoNotCache can pass 0.
    case FC_ACTION_DO_NOT_CACHE:
      FC_LOG(3, "DoNotCache Reason(%s)\n", data ? static_cast<const char*>(data) : "");
      CountAttr(attr, FC_STAT_ACT_DO_NOT_CACHE);
      break;
    case FC_ACTION_KCP_INPUT:
    case FC_ACTION_KCP_OUTPUT: {
      if (!need(sizeof(FC_KCPActionData))) return Bad(kind, len, HXK_BAD_PARAM, "FC_KCPActionData Invalid length %d\n");
      FC_KCPActionData d;
      // The copy goes through a local because only one field is wanted. Input and output share
      // kcpData, and writing the whole structure would wipe what the other action stored on the
      // same packet.
      std::memcpy(&d, data, sizeof d);
      if (kind == FC_ACTION_KCP_INPUT) {
        c.kcpData.childPortID = d.childPortID;
      } else {
        c.kcpData.vlanID = d.vlanID;
        FC_LOG(4, "Added KCP action on master port: %d\n", kind);
      }
      break;
    }
    case FC_ACTION_IPFIX_INGRESS:
    case FC_ACTION_IPFIX_EGRESS:
      if (!need(sizeof(FC_IPFIXActionData))) {
        FC_ERR(HXK_BAD_PARAM, "Invalid length for IPFIX Action\n");
        return HXK_BAD_PARAM;
      }
      // Both directions use the same structure, and the check above has already tied len to its
      // size, so the copy can't run past either field.
      std::memcpy(kind == FC_ACTION_IPFIX_INGRESS ? &c.ipfixIngressData : &c.ipfixEgressData, data, len);
      break;
    // These actions are fully described by their bit; data and length are ignored.
    case FC_ACTION_DROP:
    case FC_ACTION_SLOWPATH:
    case FC_ACTION_FLOW_EXPR_TIME:
      break;
    case FC_ACTION_DFW_TO_SWITCH:
    case FC_ACTION_DFW_FROM_SWITCH: {
      if (!need(sizeof(FC_LUMOActionData))) return Bad(kind, len, HXK_BAD_PARAM, "FC_LUMOActionData Invalid length %d\n");
      FC_LUMOActionData d;
      std::memcpy(&d, data, sizeof d);
      // Each direction writes only its own filter pointer, so a packet that passes both keeps
      // both. The LUMOQuillanProcessPackets value below is shared, and the later action decides
      // it.
      if (kind == FC_ACTION_DFW_TO_SWITCH) c.lumoData.ingressFilterImpl = d.ingressFilterImpl;
      else c.lumoData.egressFilterImpl = d.egressFilterImpl;
      c.lumoData.LUMOQuillanProcessPackets = d.LUMOQuillanProcessPackets;
      FC_LOG(4, "Added DFW action for filter, action: %d\n", kind);
      break;
    }
    case FC_ACTION_DST_PORT:
      if (len != 0) return Bad(kind, len, HXK_NOT_FOUND, "Invalid length for Dst Port data %d\n");
      break;
    case FC_ACTION_VSWITCH_VLAN_INSERT:
    case FC_ACTION_VSWITCH_PRIO_INSERT: {
      if (!need(sizeof(FC_VSwitchVlanActionData)))
        return Bad(kind, len, HXK_BAD_PARAM,
                   kind == FC_ACTION_VSWITCH_VLAN_INSERT ? "Invalid length for VLAN Insert data %d\n"
                                                         : "Invalid length for PRIO Insert data %d\n");
      FC_VSwitchVlanActionData d;
      std::memcpy(&d, data, sizeof d);
      // VLAN id and priority live in one structure but are set by separate actions, so each fills
      // only its field. VLAN insert may be repeated, and then the last id stays.
      if (kind == FC_ACTION_VSWITCH_VLAN_INSERT) {
        c.vlanData.vlanID = d.vlanID;
        FC_LOG(3, "Added Vlan action with vid %u\n", d.vlanID);
      } else {
        c.vlanData.priority = d.priority;
        FC_LOG(3, "Added prio insert action with prio %u\n", d.priority);
      }
      break;
    }
    case FC_ACTION_VSWITCH_VLAN_REMOVE:
      if (len != 0) return Bad(kind, len, HXK_NOT_FOUND, "Invalid length for VLAN Remove data %d\n");
      break;
    case FC_ACTION_VSWITCH_PRIO_REMOVE:
      if (len != 0) return Bad(kind, len, HXK_NOT_FOUND, "Invalid length for Prio remove data %d\n");
      break;
    case FC_ACTION_GNL2_TRAFFICMARK_COS:
    case FC_ACTION_GNL2_TRAFFICMARK_DSCP: {
      if (!need(sizeof(FC_GNL2TrafficMarkActionData)))
        return Bad(kind, len, HXK_NOT_FOUND, "FC_GNL2TrafficMarkActionData Invalid length %d\n");
      FC_GNL2TrafficMarkActionData d;
      std::memcpy(&d, data, sizeof d);
      // Class of service and DSCP share gnl2TmData in the same way: each action sets one and
      // leaves the other alone.
      if (kind == FC_ACTION_GNL2_TRAFFICMARK_COS) c.gnl2TmData.cos = d.cos;
      else c.gnl2TmData.dscp = d.dscp;
      break;
    }
    case FC_ACTION_GNL2_GUEST_VLAN_INSERT:
    case FC_ACTION_GNL2_GUEST_VLAN_REMOVE:
      // A wrong length is counted here instead of logged, and only for packets that CountAttr
      // accepts.
      if (len != 0) {
        CountAttr(attr, kind == FC_ACTION_GNL2_GUEST_VLAN_INSERT ? FC_STAT_GUEST_VLAN_INSERT_ERROR_ADD_ACTION
                                                                 : FC_STAT_GUEST_VLAN_REMOVE_ERROR_ADD_ACTION);
        return HXK_BAD_PARAM;
      }
      break;
    case FC_ACTION_VSWITCH_LOOKUP_ENTRY_UPDATE:
      if (!need(sizeof(FC_VSwitchLookupEntryActionData)))
        return Bad(kind, len, HXK_BAD_PARAM, "Invalid length for VS Lookup data %d\n");
      std::memcpy(&c.vsLookupData, data, len);
      break;
    // One call brings one routing instance, in gnrActions[0], and successive calls append to the
    // packet's list. The MAC addresses are overwritten each time, so the frame ends up with those
    // of the last hop.
    case FC_ACTION_GNR_ROUTE: {
      if (!need(sizeof(FC_GNRActionData))) return Bad(kind, len, HXK_BAD_PARAM, "GNR Action Invalid length %d\n");
      FC_GNRActionData d;
      std::memcpy(&d, data, sizeof d);
      std::memcpy(c.gnrData.daddr, d.daddr, 6);
      std::memcpy(c.gnrData.saddr, d.saddr, 6);
      // With the list full the hop can't be recorded, and a cached flow would lack it. The flow is
      // therefore marked uncached and HXK_OK returned, so the caller carries on as usual.
      // AddAction then ignores whatever else is added to this packet.
      if (c.gnrData.curInst >= FC_GNR_MAX_ACTION_INSTANCES) {
        ae.actionsBitMap |= mask | (1u << FC_ACTION_DO_NOT_CACHE);
        return HXK_OK;
      }
      c.gnrData.gnrActions[c.gnrData.curInst] = d.gnrActions[0];
      c.gnrData.curInst++;
      // The hop count covers only instances that lower the TTL. Two routes, the first with decrTTL
      // set and the second without, leave curInst at 2 and hops at 1.
      if (d.gnrActions[0].info.decrTTL) c.gnrData.hops++;
      FC_LOG(4, "Added GNR action for GNR instance :%u(cur: %u)\n", d.gnrActions[0].info.gnrId, c.gnrData.curInst);
      break;
    }
    case FC_ACTION_SRC_MAC_CHANGE:
      if (!need(6)) {
        CountAttr(attr, FC_STAT_ADD_ERR_SRC_MAC_CHANGE);
        return HXK_BAD_PARAM;
      }
      // The new source address is kept in the route data, so a route must already be on the
      // packet. Otherwise the action is refused and its bit stays clear. A route added afterwards
      // overwrites the address again.
      if (!Has(ae.actionsBitMap, FC_ACTION_GNR_ROUTE)) return HXK_NOT_SUPPORTED;
      std::memcpy(c.gnrData.saddr, data, 6);
      break;
    case FC_ACTION_OVERLAY_VNI_SET:
      if (!need(sizeof(FC_OverlayVNIActionData)))
        return Bad(kind, len, HXK_NOT_FOUND, "FC_OverlayVNIActionData Invalid length %d\n");
      // This action may be repeated, and the whole structure is replaced, so the last VNI counts.
      std::memcpy(&c.vniData, data, len);
      FC_LOG(4, "Added VNI action with vni %u\n", c.vniData.vni);
      break;
    case FC_ACTION_GNL2_ENCAP_GENEVE:
      if (!need(sizeof(FC_GNL2EncapActionDataAttr)))
        return Bad(kind, len, HXK_NOT_FOUND, "Invalid length for Geneve Encap data %d\n");
      // A flow may encapsulate or decapsulate, not both. Whichever comes second is not copied,
      // which leaves the first one's data intact; both its own bit and the uncached bit are set,
      // and the caller gets HXK_OK.
      if (Has(ae.actionsBitMap, FC_ACTION_GNL2_DECAP_GENEVE)) {
        FC_LOG(4, "Not adding geneve encap action as decap action present\n");
        ae.actionsBitMap |= mask | (1u << FC_ACTION_DO_NOT_CACHE);
        return HXK_OK;
      }
      std::memcpy(&c.encapDecap.encap, data, len);
      FC_LOG(4, "Added Geneve Encap action\n");
      break;
    case FC_ACTION_GNL2_DECAP_GENEVE:
      if (!need(sizeof(FC_GNL2DecapActionData)))
        return Bad(kind, len, HXK_BAD_PARAM, "Invalid length for GENEVE Decap data %d\n");
      // The same exclusion as for encap, seen from the other side, so the order in which the two
      // actions arrive makes no difference.
      if (Has(ae.actionsBitMap, FC_ACTION_GNL2_ENCAP_GENEVE)) {
        FC_LOG(4, "Not adding geneve decap action as encap action present\n");
        ae.actionsBitMap |= mask | (1u << FC_ACTION_DO_NOT_CACHE);
        return HXK_OK;
      }
      std::memcpy(&c.encapDecap.decap, data, len);
      FC_LOG(4, "Added Geneve Decap action\n");
      break;
    case FC_ACTION_OVERLAY_VNI_CLEAR:
      if (len != 0) {
        FC_ERR(HXK_NOT_FOUND, "Invalid length for VNI clear\n");
        return HXK_NOT_FOUND;
      }
      break;
    default:  // 1, 3, 25 and from 29 up
      FC_TERR(HXK_NOT_SUPPORTED, "Invalid Action : %d\n", kind);
      return HXK_NOT_SUPPORTED;
  }
  // An empty result tells AddAction to set the action's bit and merge its replication needs. The
  // cases that returned a status earlier have set whatever bits they need themselves.
  return std::nullopt;
}

// The replication the action needs joins what the flow's other actions need.
void MergeReplication(FC_ActionEntityAttr& ae, const FC_ReplData* repl) {
  // A requirement of FC_REPL_REQ_NONE skips everything, including any frame bytes or headroom
  // given with it.
  if (repl != nullptr && repl->replReq != FC_REPL_REQ_NONE) {
    // An out-of-range requirement is logged and dropped as a whole, but the action itself stays
    // recorded, since its bit was set before this call.
    if (repl->replReq > FC_REPL_REQ_DUPLICATE || repl->replReq < 0) {
      FC_TERR(HXK_NOT_SUPPORTED, "Unsupported replication requirement %d\n", repl->replReq);
    } else {
      // Once a duplicate is required, no later action can weaken that. Any lower requirement is
      // simply replaced by the latest one.
      if (ae.replData.replReq != FC_REPL_REQ_DUPLICATE) {
        ae.replData.replReq = repl->replReq;
        FC_LOG(3, "Updating replication requirement to %d\n", repl->replReq);
      }
      // Frame bytes are a maximum, because actions can look at the same bytes, whereas headroom
      // adds up, because each action needs its own. Actions asking for 64 and 128 frame bytes with
      // headroom of 8 and 50 leave 128 and 58.
      if (repl->frameBytes > ae.replData.frameBytes) {
        ae.replData.frameBytes = repl->frameBytes;
        FC_LOG(3, "Updating frame bytes to %u\n", repl->frameBytes);
      }
      if (repl->headroomLen != 0) {
        ae.replData.headroomLen = static_cast<hxk_uint16>(ae.replData.headroomLen + repl->headroomLen);
        FC_LOG(3, "Updating headroom length to %u\n", ae.replData.headroomLen);
      }
    }
}
}

// The action on the packet whose attribute is `attr`.
HXK_ReturnStatus AddAction(FC_FlowEntryAttr* attr, hxk_uint32 kind, const void* data, hxk_uint32 len,
                           const FC_ReplData* repl) {
  FC_ActionEntityAttr& ae = attr->actionEntity;
  // This has to come before the shift below, since shifting a 32-bit value by 32 or more is
  // undefined.
  if (kind >= 32) {
    FC_TERR(HXK_NOT_SUPPORTED, "Invalid Action : %d\n", kind);
    return HXK_NOT_SUPPORTED;
  }
  hxk_uint32 mask = 1u << kind;
  // Kinds that may occur more than once on a packet. Routes append, VLAN and VNI replace the
  // earlier value, and a further destination port changes only the replication needs. For the
  // other kinds the first action wins and a repeat returns HXK_OK with nothing changed.
  bool repeatable = kind == FC_ACTION_DST_PORT || kind == FC_ACTION_VSWITCH_VLAN_INSERT ||
                    kind == FC_ACTION_GNR_ROUTE || kind == FC_ACTION_OVERLAY_VNI_SET;
  if ((ae.actionsBitMap & mask) && !repeatable) {
    FC_LOG(4, "Action %d already set for pkt\n", kind);
    return HXK_OK;
  }
  // An uncached flow needs no description, so later actions are dropped. HXK_OK keeps this
  // invisible to the module that adds them.
  if (Has(ae.actionsBitMap, FC_ACTION_DO_NOT_CACHE)) {
    FC_LOG(4, "Flow is already marked DoNotCache\n");
    return HXK_OK;
  }
  // Leaving here keeps the bit clear for a refused action, so a set bit with data behind it means
  // the data passed its check.
  if (std::optional<HXK_ReturnStatus> st = StoreActionData(attr, kind, data, len)) return *st;
  ae.actionsBitMap |= mask;
  MergeReplication(ae, repl);
  // Formatting the key and the actions is costly for each packet, so it is done only when the log
  // level will print them.
  if (fcLogLevel > 2) {
    char key[256], flags[64];
    FC_GetFlowKeyStr(&attr->key, key, sizeof key);
    FC_GetFlowActionsStr(ae.actionsBitMap, flags, sizeof flags);
    FC_LOG(3, "%s-%s\n", key, flags);
  }
  return HXK_OK;
}

}  // namespace

extern "C" {

// Where slow-path modules report what they did to a packet. Structured data is copied into the
// packet's record, so the caller may reuse its buffer after the call. HXK_NOT_SUPPORTED also
// covers a packet without a record.
HXK_ReturnStatus FC_AddFastPathAction(hxk_Pkt* pkt, hxk_uint32 kind, const void* data, hxk_uint32 len,
                                      const FC_ReplData* repl) {
  FC_FlowEntryAttr* attr = FC_AttrOf(pkt);
  if (attr == nullptr) return HXK_NOT_SUPPORTED;
  return AddAction(attr, kind, data, len, repl);
}

// Asked of every frame of a batch that mirroring or filtering sees: a frame
// without the attribute, or one marked already, is answered here, without
// the general path's frame.
HXK_ReturnStatus FC_FastpathActionDoNotCache(hxk_Pkt* pkt, const char* reason) {
  FC_FlowEntryAttr* attr = FC_AttrOf(pkt);
  if (attr == nullptr) return HXK_NOT_SUPPORTED;
  if (Has(attr->actionEntity.actionsBitMap, FC_ACTION_DO_NOT_CACHE)) {
    FC_LOG(4, "Action %d already set for pkt\n", FC_ACTION_DO_NOT_CACHE);
    return HXK_OK;
  }
  return AddAction(attr, FC_ACTION_DO_NOT_CACHE, reason, 0, nullptr);
}

// Callers can tell the failures apart: HXK_NOT_FOUND means the packet has no record,
// HXK_NOT_SUPPORTED that multiple destinations are switched off.
HXK_ReturnStatus FC_MarkFlowForMultipleDests(hxk_Pkt* pkt, hxk_uint16 numConfDports) {
  FC_FlowEntryAttr* attr = FC_AttrOf(pkt);
  if (attr == nullptr) return HXK_NOT_FOUND;
  if (multipleDestsEnabled.load()) {
    attr->flags |= FC_FE_ATTR_FLAGS_MULTI_PORT;
    attr->numConfDports = numConfDports;
    return HXK_OK;
  }
  // With the feature off, the flow is marked with the slow-path action instead. The result of that
  // call is ignored, as the caller is told HXK_NOT_SUPPORTED either way.
  FC_AddFastPathAction(pkt, FC_ACTION_SLOWPATH, nullptr, 0, nullptr);
  return HXK_NOT_SUPPORTED;
}

// Takes the first free slot and returns its index as the handle. The callbacks are copied, so the
// caller's structure need not outlive the call. Both callbacks are mandatory: they are later
// called without a test, and a null entryInit would make the slot look free. HXK_NO_MEMORY means
// that all slots are taken.
HXK_ReturnStatus FC_RegisterClientActions(const FC_ClientActions* actions, FC_ClientHandle* handle) {
  if (actions == nullptr || handle == nullptr || actions->entryInit == nullptr || actions->entryCleanup == nullptr)
    return HXK_BAD_PARAM;
  for (hxk_uint32 i = 0; i < FC_MAX_CLIENTS; ++i) {
    if (fcMod.clients[i].entryInit != nullptr) continue;
    fcMod.clients[i] = *actions;
    *handle = i;
    FC_LOG(1, "Registered Client Actions at slot (%lu)\n", static_cast<unsigned long>(i));
    return HXK_OK;
  }
  return HXK_NO_MEMORY;
}

HXK_ReturnStatus FC_UnregisterClientActions(hxk_uint32 handle) {
  // No cached flow may refer to the client any more.
  hxk_MutexLock(fcGlobalMutex);
  // The flush must come before the slot is cleared. FC_CallEntryCleanup finds its client through
  // FC_Client, which returns null for an empty slot, so the client would never hear of contexts
  // cleaned up later.
  FC_HashFree();
  hxk_MutexUnlock(fcGlobalMutex);
  // Zeroing removes entryInit and thereby frees the slot for the next registration. A handle out
  // of range changes no slot, although the flows have been flushed by then.
  if (handle < FC_MAX_CLIENTS) std::memset(&fcMod.clients[handle], 0, sizeof fcMod.clients[handle]);
  return HXK_OK;
}

// Lays out the outer Ethernet, IPv4, UDP and Geneve headers and one option in enc->hdr. CopyEntity
// in the character device reads addresses and VNI back from this buffer at fixed offsets, so the
// layout can't change here alone.
HXK_ReturnStatus FC_PopulateGeneveHdrCache(FC_GNL2EncapActionData* enc, const FC_GNL2EncapActionDataAttr* attr,
                                           hxk_uint32 vni) {
  if (enc == nullptr || attr == nullptr) return HXK_BAD_PARAM;
  const hxk_uint32 labelType = OZN_GENEVE_OPT_VTEP_LABEL;
  // The same one-entry option list is used to compute the length here and to write the options
  // below, so the length in the Geneve header agrees with what follows it.
  enc->optLen = static_cast<hxk_uint16>(OZN_GeneveGetTlrOptionsLength(&labelType, 1));
  hxk_uint8* h = enc->hdr;
  // Fields that are not set below, such as the UDP length, rely on being zero.
  std::memset(h, 0, sizeof enc->hdr);
  static_assert(sizeof enc->hdr >= sizeof(OZN_GeneveOuterHdrs));
  auto* o = OZN_HdrAt<OZN_GeneveOuterHdrs>(h);
  std::memcpy(o->eth.dst, attr->daddr, OZN_ETH_ALEN);
  std::memcpy(o->eth.src, attr->saddr, OZN_ETH_ALEN);
  o->eth.type.Set(OZN_ETHERTYPE_IPV4);
  OZN_IPv4Fill(&o->ip, 0, 0, OZN_IPV4_DF, OZN_IPV4_DEFAULT_TTL, OZN_IPPROTO_UDP, attr->sip, attr->dip);
  o->udp.srcPort.SetRaw(attr->sPort);  // the overlay hands it over in network order
  o->udp.dstPort.Set(hxk_GenevePortGet());
  // Addresses and protocol must be those given to the IP header above. The operator ~ works on an
  // int, so for a pseudo sum of 0x1234 it yields 0xffffedcb, and the cast keeps 0xedcb.
  uint16_t pseudo = hxk_NetCsumIPv4Pseudo(attr->sip, attr->dip, OZN_IPPROTO_UDP, 0);
  o->udp.checksum.Set(static_cast<uint16_t>(~pseudo));
  // Points at the same header as o->geneve, but as bytes, because the options extend past the end
  // of the structure.
  uint8_t* g = h + offsetof(OZN_GeneveOuterHdrs, geneve);
  o->geneve.SetVersionOptBytes(enc->optLen);
  o->geneve.flags = OZN_GENEVE_FLAG_CRITICAL;
  // Transparent Ethernet bridging: what follows the options is a whole Ethernet frame.
  o->geneve.protocol.Set(OZN_ETHERTYPE_TEB);
  o->geneve.vni.Set(vni);
  OZN_GeneveEncapData d{};
  d.presence = OZN_GENEVE_HAS_VTEP_LABEL | OZN_GENEVE_HAS_TF_FLAG | OZN_GENEVE_HAS_GW_FLAG;
  // The label has 19 bits, lowest byte first, with only three bits taken from the third byte; bit
  // 0x08 of that byte is the gateway flag. Bytes 0x34, 0x12, 0x0d give label 0x51234 with the flag
  // set.
  hxk_uint32 label = attr->labelBytes[0] | hxk_uint32{attr->labelBytes[1]} << 8 |
                     (hxk_uint32{attr->labelBytes[2]} & 0x07) << 16;
  bool gateway = (attr->labelBytes[2] & 0x08) != 0;
  d.label = label | (gateway ? OZN_GENEVE_LABEL_GW : 0);
  // On failure the fixed headers are already filled in but the options are not, so the buffer is
  // unusable and the error has to be passed on.
  HXK_ReturnStatus st = OZN_GeneveEncapOptions(g, 1, &labelType, &d);
  if (st != HXK_OK) {
    FC_ERR(st, "Unable to set geneve options header\n");
    return st;
  }
  return HXK_OK;
}

// Each call returns the counts gathered since the previous one, because the counters are zeroed
// after the copy. On an error the caller's structure is not written.
HXK_ReturnStatus FC_GetAndClearPortStats(hxk_uint32 portID, FC_PortStats* out) {
  if (out == nullptr) return HXK_BAD_PARAM;
  hxk_Portset* ps = nullptr;
  FC_PortsetData* pd = nullptr;
  // The order matters: the portset is looked at only once the lookup has succeeded, and its data
  // only once it is known to exist.
  if (hxk_PortsetFindByPortID(portID, &ps) != HXK_OK || (pd = FC_GetPortsetData(ps)) == nullptr || !pd->cacheEnabled)
    return 0xbad014b;
  // The entity is found, copied and cleared within one RCU section, and the pointer is not used
  // after it ends.
  hxk_RCUCookie c = RCUEnter();
  FC_InvalEntity* e = nullptr;
  HXK_ReturnStatus st = FC_PortInvalEntityGet(portID, &e);
  if (st == HXK_OK) {
    *out = e->sPortStats;
    std::memset(&e->sPortStats, 0, sizeof e->sPortStats);
  }
  RCUExit(c);
  return st;
}

}  // extern "C"
