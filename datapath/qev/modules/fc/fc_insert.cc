// A slow-path packet's flow attribute becomes a cached flow at output;
// flows are freed with their statistics flushed to the clients.
#include <cstdio>

#include "fc_int.h"

namespace ozn::fc {
namespace {

// An action kind is a bit number, not a mask: kind 3 tests 0x8. Kinds therefore have to lie
// between 0 and 31.
bool Has(hxk_uint32 map, int kind) { return (map & (1u << kind)) != 0; }

// Takes an action entity's encapsulation and router objects; false (with
// the failure counted) when a slab is exhausted.
bool TakeObjects(FC_FlowCache* t, FC_ActionEntity* a, hxk_uint32 kinds) {
  // The entity must be zeroed beforehand. If the router object fails after the encapsulation
  // object was taken, the latter stays on the entity and the caller returns it through GiveObjects
  // or Discard.
  if (Has(kinds, FC_ACTION_GNL2_ENCAP_GENEVE)) {
    auto* enc = static_cast<FC_GNL2EncapActionData*>(hxk_SlabAlloc(fcCtx.slabEncap));
    if (enc == nullptr) {
      Count(t, FC_STAT_ALLOC_GNL2_ENCAP_DATA_FAIL);
      return false;
    }
    Count(t, FC_STAT_ALLOC_GNL2_ENCAP_DATA);
    std::memset(enc, 0, sizeof *enc);
    a->clientData.gnl2EncapData = enc;
  }
  if (Has(kinds, FC_ACTION_GNR_ROUTE)) {
    auto* g = static_cast<FC_GNRActionData*>(hxk_SlabAlloc(fcCtx.slabGnr));
    if (g == nullptr) {
      Count(t, FC_STAT_ALLOC_GNR_DATA_FAIL);
      return false;
    }
    Count(t, FC_STAT_ALLOC_GNR_DATA);
    std::memset(g, 0, sizeof *g);
    a->clientData.gnrData = g;
  }
  return true;
}

// Works on an entity that holds both objects, one or none, and clears what it frees, so a repeated
// call frees nothing twice.
void GiveObjects(FC_FlowCache* t, FC_ActionEntity* a) {
  if (a->clientData.gnl2EncapData) {
    hxk_SlabFree(fcCtx.slabEncap, a->clientData.gnl2EncapData);
    a->clientData.gnl2EncapData = nullptr;
    Count(t, FC_STAT_FREE_GNL2_ENCAP_DATA);
  }
  if (a->clientData.gnrData) {
    hxk_SlabFree(fcCtx.slabGnr, a->clientData.gnrData);
    a->clientData.gnrData = nullptr;
    Count(t, FC_STAT_FREE_GNR_DATA);
  }
}

FC_DportBV* TakeBV(FC_FlowCache* t) {
  auto* bv = static_cast<FC_DportBV*>(hxk_SlabAlloc(fcCtx.slabBV));
  if (bv == nullptr) return nullptr;
  // Uses the run-time size in fcCtx.bvSize, as the number of words depends on the configured ports
  // and not on the type.
  std::memset(bv, 0, fcCtx.bvSize);
  bv->numPorts = fcCtx.maxPorts;
  bv->numWords = fcCtx.portWords;
  (void)t;
  return bv;
}

// An index past the vector reads as not set, and BVSet ignores it. Index 37 is bit 5 of word 1,
// mask 0x20.
bool BVTest(const FC_DportBV* bv, hxk_uint32 i) {
  return i < bv->numWords * 32 && (bv->words[i / 32] & (1u << (i % 32))) != 0;
}
void BVSet(FC_DportBV* bv, hxk_uint32 i) {
  if (i < bv->numWords * 32) bv->words[i / 32] |= 1u << (i % 32);
}

// Copies just the data whose action bit is set; the rest stays as the caller zeroed it.
// TakeObjects has to come first, because encapsulation and router data are written into the
// objects it attached.
void CopyActionData(FC_ActionEntity* a, const FC_FlowEntryAttr* attr) {
  const FC_ActionEntityAttr& s = attr->actionEntity;
  const FC_ClientDataAttr& c = s.clientData;
  a->actionsBitMap = s.actionsBitMap;
  hxk_uint32 k = s.actionsBitMap;
  if (Has(k, FC_ACTION_VSWITCH_LOOKUP_ENTRY_UPDATE)) a->clientData.vsLookupData = c.vsLookupData;
  if (Has(k, FC_ACTION_VSWITCH_VLAN_INSERT) || Has(k, FC_ACTION_VSWITCH_PRIO_INSERT)) a->clientData.vlanData = c.vlanData;
  if (Has(k, FC_ACTION_GNL2_DECAP_GENEVE)) a->clientData.gnl2DecapData = c.encapDecap.decap;
  if (Has(k, FC_ACTION_OVERLAY_VNI_SET)) a->clientData.vniData = c.vniData;
  if (Has(k, FC_ACTION_GNL2_TRAFFICMARK_COS) || Has(k, FC_ACTION_GNL2_TRAFFICMARK_DSCP))
    a->clientData.gnl2TmData = c.gnl2TmData;
  if (Has(k, FC_ACTION_GNL2_ENCAP_GENEVE) && a->clientData.gnl2EncapData) {
    FC_GNL2EncapActionData* enc = a->clientData.gnl2EncapData;
    // The header is built once here from the encapsulation data and the VNI, so the cached flow
    // holds it ready made.
    FC_PopulateGeneveHdrCache(enc, &c.encapDecap.encap, c.vniData.vni);
    enc->mtu = c.encapDecap.encap.mtu;
    enc->vtepVlanID = c.encapDecap.encap.vtepVlanID;
    enc->udpPortsInHash = c.encapDecap.encap.udpPortsInHash;
    enc->actCtx = c.encapDecap.encap.actCtx;
  }
  if (Has(k, FC_ACTION_GNR_ROUTE) && a->clientData.gnrData) *a->clientData.gnrData = c.gnrData;
  a->replData = s.replData;
}

// Whether an existing entity carries the same actions as the attribute.
bool SameActions(const FC_ActionEntity* a, const FC_FlowEntryAttr* attr) {
  // Used by Update to decide whether a new destination can join an existing entity. The bitmaps
  // must be equal first; after that one map tells which data both sides carry, and data of absent
  // actions is not looked at.
  const FC_ActionEntityAttr& s = attr->actionEntity;
  const FC_ClientDataAttr& c = s.clientData;
  FC_LOG(3, "Compare ActionsBitMap [%d, %d]\n", a->actionsBitMap, s.actionsBitMap);
  if (a->actionsBitMap != s.actionsBitMap) return false;
  if (a->replData.replReq != s.replData.replReq || a->replData.frameBytes != s.replData.frameBytes ||
      a->replData.headroomLen != s.replData.headroomLen) {
    FC_LOG(3, "Repl Data does not match: [(%d, %u, %u), (%d, %u, %u)]\n", a->replData.replReq, a->replData.frameBytes,
           a->replData.headroomLen, s.replData.replReq, s.replData.frameBytes, s.replData.headroomLen);
    return false;
  }
  hxk_uint32 k = s.actionsBitMap;
  if (Has(k, FC_ACTION_VSWITCH_LOOKUP_ENTRY_UPDATE) &&
      std::memcmp(&a->clientData.vsLookupData, &c.vsLookupData, sizeof c.vsLookupData) != 0) {
    FC_LOG(3, "VSLookupData does not match\n");
    return false;
  }
  if ((Has(k, FC_ACTION_VSWITCH_VLAN_INSERT) || Has(k, FC_ACTION_VSWITCH_PRIO_INSERT)) &&
      std::memcmp(&a->clientData.vlanData, &c.vlanData, sizeof c.vlanData) != 0) {
    FC_LOG(3, "VLAN data does not match: [(%u, %u), (%u, %u)]\n", a->clientData.vlanData.priority,
           a->clientData.vlanData.vlanID, c.vlanData.priority, c.vlanData.vlanID);
    return false;
  }
  if (Has(k, FC_ACTION_OVERLAY_VNI_SET) && a->clientData.vniData.vni != c.vniData.vni) {
    FC_LOG(3, "VNI Data does not match: [%u, %u]\n", a->clientData.vniData.vni, c.vniData.vni);
    return false;
  }
  if (Has(k, FC_ACTION_GNL2_DECAP_GENEVE) &&
      std::memcmp(&a->clientData.gnl2DecapData, &c.encapDecap.decap, sizeof c.encapDecap.decap) != 0) {
    FC_LOG(3, "Decap Data does not match\n");
    return false;
  }
  if ((Has(k, FC_ACTION_GNL2_TRAFFICMARK_COS) || Has(k, FC_ACTION_GNL2_TRAFFICMARK_DSCP)) &&
      std::memcmp(&a->clientData.gnl2TmData, &c.gnl2TmData, sizeof c.gnl2TmData) != 0) {
    FC_LOG(3, "TM Data does not match\n");
    return false;
  }
  if (Has(k, FC_ACTION_GNL2_ENCAP_GENEVE)) {
    // The attribute holds the inputs and the entity the finished header, so the header is built
    // again the same way and the bytes are compared.
    FC_GNL2EncapActionData would{};
    FC_PopulateGeneveHdrCache(&would, &c.encapDecap.encap, c.vniData.vni);
    if (a->clientData.gnl2EncapData == nullptr ||
        std::memcmp(a->clientData.gnl2EncapData->hdr, would.hdr, sizeof would.hdr) != 0) {
      FC_LOG(3, "Encap Data does not match\n");
      return false;
    }
  }
  // Only multi-destination flows are compared: their router records keep the
  // instance ids as recorded.
  if (Has(k, FC_ACTION_GNR_ROUTE) &&
      (a->clientData.gnrData == nullptr || std::memcmp(a->clientData.gnrData, &c.gnrData, sizeof c.gnrData) != 0)) {
    FC_LOG(3, "GNR Data does not match\n");
    return false;
  }
  return true;
}

void LogFlow(const FC_FlowEntry* e, hxk_uint32 actions) {
  // Leaves before any text is formatted, so the strings cost nothing at lower log levels.
  if (fcLogLevel <= 2) return;
  char key[256], flags[64];
  FC_GetFlowKeyStr(&e->key, key, sizeof key);
  FC_GetFlowActionsStr(actions, flags, sizeof flags);
  FC_LOG(3, "%s-%s\n", key, flags);
}

// Returns an entry that never made it into a table, with what it owns. Its
// clients never had their entryInit for it, so none of their callbacks run.
void Discard(FC_FlowCache* t, FC_FlowEntry* e) {
  // A single-destination entity is part of the flow entry and goes with it; multi-destination
  // entities and their vectors come from slabs of their own and are freed one by one. The callback
  // frees the entity it is given, so ForEachEntity must not read it afterwards.
  bool multi = (e->flags & FC_FLOW_ENTRY_FLAG_MULTI_PORTS) != 0;
  ForEachEntity(e, [&](FC_ActionEntity* a) {
    GiveObjects(t, a);
    if (multi) {
      a->prev->next = a->next;
      a->next->prev = a->prev;
      // The vector may still be missing, since Insert links the entity before it takes one.
      if (a->dest.bv) hxk_SlabFree(fcCtx.slabBV, a->dest.bv);
      hxk_SlabFree(fcCtx.slabAE, a);
      Count(t, FC_STAT_FREE_ACTION_ENTITY);
    }
  });
  hxk_SlabFree(fcCtx.slabFE, e);
  Count(t, FC_STAT_FREE_FE);
}

// Builds a flow from the attribute and puts it into the table. Each step that fails hands the
// half-built entry to Discard, which works because unset pointers are null. Until the table
// accepts the entry the packet keeps its attribute and no client has heard of the flow.
HXK_ReturnStatus Insert(FC_FlowCache* t, hxk_Pkt* pkt, FC_FlowEntryAttr* attr, FC_FlowEntry** out, hxk_uint32 dport,
                        hxk_uint32 keyHash) {
  auto* e = static_cast<FC_FlowEntry*>(hxk_SlabAlloc(fcCtx.slabFE));
  if (e == nullptr) {
    Count(t, FC_STAT_ALLOC_FE_FAIL);
    return HXK_NO_MEMORY;
  }
  Count(t, FC_STAT_ALLOC_FE);
  std::memset(e, 0, sizeof *e);
  hxk_uint32 kinds = attr->actionEntity.actionsBitMap;
  bool multi = (attr->flags & FC_FE_ATTR_FLAGS_MULTI_PORT) != 0;
  FC_ActionEntity* a = &e->actionEntity;
  if (multi) {
    e->flags |= FC_FLOW_ENTRY_FLAG_MULTI_PORTS;
    // The head is linked to itself before the entity is allocated, so if that allocation fails
    // Discard walks an empty ring.
    e->actionEntity.next = e->actionEntity.prev = &e->actionEntity;
    a = static_cast<FC_ActionEntity*>(hxk_SlabAlloc(fcCtx.slabAE));
    if (a == nullptr) {
      Count(t, FC_STAT_ALLOC_ACTION_ENTITY_FAIL);
      Discard(t, e);
      return HXK_NO_MEMORY;
    }
    Count(t, FC_STAT_ALLOC_ACTION_ENTITY);
    std::memset(a, 0, sizeof *a);
    // Linked at once, so a failure below frees it with the entry.
    a->prev = e->actionEntity.prev;
    a->next = &e->actionEntity;
    e->actionEntity.prev->next = a;
    e->actionEntity.prev = a;
  }
  if (!TakeObjects(t, a, kinds)) {
    Discard(t, e);
    return HXK_NO_MEMORY;
  }
  e->numActionEntities = 1;
  std::memcpy(&e->key, &attr->key, sizeof e->key);
  e->created = attr->created;
  // The generation was read when the attribute was set, not now. If the configuration changed
  // while the packet was on the slow path, the flow carries the older number.
  e->confGen = attr->confGen;
  e->stats.ipVersion = (e->key.flags & FC_FLOWKEY_IPV6) ? 6 : 4;
  if (multi) {
    // No destination vector: the flow cannot be recorded.
    FC_DportBV* bv = TakeBV(t);
    if (bv == nullptr) {
      Count(t, FC_STAT_ALLOC_ACTION_ENTITY_FAIL);
      Discard(t, e);
      return HXK_NO_MEMORY;
    }
    a->dest.bv = bv;
    a->destCount = 0;
    e->numConfDports = attr->numConfDports;
    hxk_uint32 index = 0;
    HXK_ReturnStatus st = hxk_PortsetPortIndex(dport, &index);
    // Vectors are indexed by the port's index in the portset, while single-destination flows store
    // the port ID itself.
    if (st != HXK_OK) {
      FC_TERR(st, "Unable to obtain port index for 0x%x\n", dport);
      Discard(t, e);
      return st;
    }
    a->destCount++;
    BVSet(bv, index);
    FC_LOG(3, "Inserting Multi-port flow [%x, %x, %u]\n", e->key.portID, dport, index);
    // The flow is still entered in the table, marked as slow path; Update sees the mark and adds
    // no further destinations.
    if (Has(kinds, FC_ACTION_DO_NOT_CACHE)) e->flags |= FC_FLOW_ENTRY_FLAG_SLOWPATH;
  } else {
    FC_LOG(3, "Inserting a single destination port flow [%x, %x]\n", e->key.portID, dport);
    a->dest.dport = dport;
    a->destCount = 1;
  }
  if (Has(kinds, FC_ACTION_DROP)) e->flags |= FC_FLOW_ENTRY_FLAG_DROP;
  if (Has(kinds, FC_ACTION_SLOWPATH)) e->flags |= FC_FLOW_ENTRY_FLAG_SLOWPATH;
  CopyActionData(a, attr);
  bool uplink = false, disabled = false;
  HXK_ReturnStatus st = FC_HandleDestPortFCDisabled(e, a, dport, &uplink, &disabled);
  if (st != HXK_OK) {
    FC_TERR(st, "Unable to find FC dport disabled status [0x%x]\n", dport);
    Discard(t, e);
    Count(t, FC_STAT_LOOKUP_DPORT_DISABLED_CHECK_FAIL);
    return st;
  }
  // numDports leaves out a destination on which the flow cache is disabled, whereas destCount
  // above includes it.
  if (!disabled) e->numDports = 1;
  if (uplink) e->flags |= FC_FLOW_ENTRY_DEST_UPLINK;
  // Done before the entry enters the table. If the table then refuses it, FC_FlowEntryInvalCleanup
  // has to undo this before Discard frees the memory.
  st = FC_FlowEntryInvalInit(e, &e->actionEntity);
  if (st != HXK_OK) {
    char key[256];
    FC_GetFlowKeyStr(&e->key, key, sizeof key);
    FC_ERR(st, "Failed to init inval entity for the FlowKey:%s\n", key);
    Discard(t, e);
    Count(t, FC_STAT_LOOKUP_FE_INVAL_INIT_FAIL);
    return st;
  }
  st = FC_PCPUFlowEntryAddHashed(t, e, keyHash);
  if (st != HXK_OK) {
    char key[256];
    FC_GetFlowKeyStr(&e->key, key, sizeof key);
    FC_ERR(st, "Failed to insert entry into FlowCache for FlowKey:%s\n", key);
    FC_FlowEntryInvalCleanup(e, &e->actionEntity);
    Discard(t, e);
    Count(t, FC_STAT_LOOKUP_FE_HASH_INSERT_FAIL);
    return st;
  }
  *out = e;
  // The flow is recorded, so a later output hook finds no attribute and passes the packet by. attr
  // points into that attribute and is not read after this.
  if (hxk_PktAttrClear(pkt, fcPktAttrHandle) != HXK_OK) FC_TERR(HXK_FAILURE, "Unable to clear packet attribute\n");
  else FC_LOG(4, "Cleared PktAttr attrHandle: %p\n", reinterpret_cast<void*>(fcPktAttrHandle));
  // All steps that can fail are behind, so a client that gets its entryInit here can count on the
  // cleanup call in FC_PCPUFreeFlowEntry.
  FC_CallEntryInit(a);
  e->flags |= FC_FLOW_ENTRY_FLAG_INUSE;
  if (multi) Count(t, FC_STAT_LOOKUP_MULTI_DEST);
  LogFlow(e, a->actionsBitMap);
  return HXK_OK;
}

// Adds one more destination to a multi-destination flow, either to an entity with the same actions
// or as a new entity. Until the destination has been recorded, the returns leave the attribute on
// the packet.
HXK_ReturnStatus Update(FC_FlowCache* t, hxk_Pkt* pkt, FC_FlowEntryAttr* attr, FC_FlowEntry* e, hxk_uint32 dport) {
  // Both marks are final for this function: once set, no later destination changes the flow.
  if (e->flags & (FC_FLOW_ENTRY_FLAG_SLOWPATH | FC_FLOW_ENTRY_FLAG_DROP)) {
    FC_LOG(3, "Not updating anything for Multi-port flow [0x%x, 0x%x, Reason: 0x%x]\n", e->key.portID, dport, e->flags);
    return HXK_OK;
  }
  hxk_uint32 index = 0;
  HXK_ReturnStatus st = hxk_PortsetPortIndex(dport, &index);
  if (st != HXK_OK) {
    FC_TERR(st, "Unable to obtain port index for 0x%x\n", dport);
    return st;
  }
  bool already = false;
  // A vector bit in whichever entity means the destination is known, as for a second packet that
  // took the slow path before the flow was complete. Adding it again would count it twice.
  ForEachEntity(e, [&](FC_ActionEntity* a) { already = already || (a->dest.bv && BVTest(a->dest.bv, index)); });
  if (already) {
    FC_LOG(3, "Dport already set for flow [0x%x, 0x%x, %u]\n", e->key.portID, dport, index);
    return HXK_OK;
  }
  hxk_uint32 kinds = attr->actionEntity.actionsBitMap;
  if (Has(kinds, FC_ACTION_DROP)) {
    // One destination's verdict marks the whole flow, and so does the slow-path case below; the
    // flags belong to the entry, not to an entity.
    e->flags |= FC_FLOW_ENTRY_FLAG_DROP;
    FC_LOG(3, "Updating Drop Action For Multi-port flow [0x%x, 0x%x]\n", e->key.portID, dport);
    return HXK_OK;
  }
  if (Has(kinds, FC_ACTION_DO_NOT_CACHE) || Has(kinds, FC_ACTION_SLOWPATH)) {
    e->flags |= FC_FLOW_ENTRY_FLAG_SLOWPATH;
    FC_LOG(3, "Updating Slowpath Flag For Multi-port flow [0x%x, 0x%x]\n", e->key.portID, dport);
    return HXK_OK;
  }
  bool uplink = false, disabled = false;
  st = FC_HandleDestPortFCDisabled(e, nullptr, dport, &uplink, &disabled);
  if (st != HXK_OK) {
    FC_TERR(st, "Unable to find FC dport disabled status [0x%x]\n", dport);
    return st;
  }
  FC_ActionEntity* match = nullptr;
  ForEachEntity(e, [&](FC_ActionEntity* a) {
    if (match == nullptr && SameActions(a, attr)) match = a;
  });
  if (match != nullptr) {
    // The count and the vector have to change together, because FC_ForwardFastpathPktList uses
    // destCount to stop and to recognise its last send. Bits 3 and 9 with count 2 become 3, 9 and
    // 37 with count 3.
    match->destCount++;
    BVSet(match->dest.bv, index);
    FC_LOG(3, "Updating Multi-port flow [0x%x, 0x%x, %u]\n", e->key.portID, dport, index);
    LogFlow(e, match->actionsBitMap);
  } else if (e->numActionEntities > 4) {
    FC_LOG(4, "Maximum no.of output action entities supported reached. Taking slowpath\n");
    e->flags |= FC_FLOW_ENTRY_FLAG_SLOWPATH;
    return HXK_OK;
  } else {
    auto* a = static_cast<FC_ActionEntity*>(hxk_SlabAlloc(fcCtx.slabAE));
    // Reported as HXK_OK because the flow itself is still intact; just this destination is not
    // recorded.
    if (a == nullptr) {
      Count(t, FC_STAT_ALLOC_ACTION_ENTITY_FAIL);
      return HXK_OK;
    }
    Count(t, FC_STAT_ALLOC_ACTION_ENTITY);
    std::memset(a, 0, sizeof *a);
    // TakeObjects may have attached one object before failing, so the clean-up below runs
    // whichever of the two calls failed.
    FC_DportBV* bv = TakeObjects(t, a, kinds) ? TakeBV(t) : nullptr;
    if (bv == nullptr) {
      // The flow stays as it was: this destination goes the slow path.
      GiveObjects(t, a);
      hxk_SlabFree(fcCtx.slabAE, a);
      Count(t, FC_STAT_FREE_ACTION_ENTITY);
      return HXK_OK;
    }
    a->dest.bv = bv;
    a->destCount = 1;
    BVSet(bv, index);
    CopyActionData(a, attr);
    // The entity is complete and its clients are initialised before it is linked. It goes to the
    // tail, which makes it the last entity, the one that gets the received packet when forwarding.
    FC_CallEntryInit(a);
    a->prev = e->actionEntity.prev;
    a->next = &e->actionEntity;
    e->actionEntity.prev->next = a;
    e->actionEntity.prev = a;
    FC_LOG(3, "Updating Multi-port flow [0x%x, 0x%x, %u] for a new action entity\n", e->key.portID, dport, index);
    LogFlow(e, a->actionsBitMap);
    e->numActionEntities++;
  }
  if (!disabled) e->numDports++;
  hxk_PktAttrClear(pkt, fcPktAttrHandle);
  return HXK_OK;
}

}  // namespace

// Marks a packet so that the output hook can cache its flow later. An attribute that already
// exists is accepted and wiped, so nothing from an earlier pass gets into the new flow.
HXK_ReturnStatus FC_FlowAttrSet(FC_FlowCache* t, hxk_Pkt* pkt, const FC_FlowKey* key) {
  void* addr = nullptr;
  HXK_ReturnStatus st = hxk_PktAttrCreateAndSet(pkt, fcPktAttrHandle, &addr);
  if (st != HXK_OK && st != HXK_EXISTS) {
    FC_ERR(st, " PktAttrSet failed :\n");
    Count(t, FC_STAT_LOOKUP_ATTR_SET_FAILED);
    return st;
  }
  auto* attr = static_cast<FC_FlowEntryAttr*>(addr);
  std::memset(attr, 0, sizeof *attr);
  attr->flags = FC_FE_ATTR_FLAGS_IMPL_FC;
  attr->created = NowMs();
  // Read now, before the slow path makes its decisions, so a change made meanwhile can be told
  // from the flow's older generation.
  attr->confGen = globalConfGen.load(std::memory_order_acquire);
  std::memcpy(&attr->key, key, sizeof attr->key);
  FC_LOG(4, "Set PktAttr attrHandle :%p, of src port:%d\n", reinterpret_cast<void*>(fcPktAttrHandle), key->portID);
  return HXK_OK;
}

// *out is the flow found or inserted, and null when neither worked. It can be set even though the
// status is an error, since Update may fail on a flow that exists.
HXK_ReturnStatus FC_FlowCheckAndInsert(FC_FlowCache* t, hxk_Pkt* pkt, FC_FlowEntryAttr* attr, FC_FlowEntry** out,
                                       hxk_uint32 dport) {
  *out = nullptr;
  if (t == nullptr) {
    FC_ERR(HXK_NO_MEMORY, " KeyFind failed key etype:0x%x\n", attr->key.l2Key.etype);
    return HXK_NO_MEMORY;
  }
  // Hashed once for the look-up and the insertion.
  const hxk_uint32 keyHash = FC_CustomHashCB(&attr->key);
  FC_FlowEntry* e = FC_TableFind(t, &attr->key, keyHash);
  if (e == nullptr) return Insert(t, pkt, attr, out, dport, keyHash);
  *out = e;
  // Only multi-destination flows grow. A single-destination flow that is already cached is
  // returned unchanged, and the packet keeps its attribute.
  if (e->flags & FC_FLOW_ENTRY_FLAG_MULTI_PORTS) return Update(t, pkt, attr, e, dport);
  return HXK_OK;
}

// Reports the packets and bytes since the last flush to the clients of this entity's router,
// encapsulation and decapsulation actions, then adds the packets to the total. With no traffic
// since then no client is called.
void FC_FlushEntityStats(FC_FlowEntry* e, FC_ActionEntity* a) {
  if (e->stats.pktsSinceFlush != 0) {
    hxk_uint64 pkts = e->stats.pktsSinceFlush, bytes = e->stats.bytesSinceFlush;
    hxk_uint8 ver = e->stats.ipVersion;
    if (FC_GNRActionData* g = a->clientData.gnrData) {
      bool multi = (e->flags & FC_FLOW_ENTRY_FLAG_MULTI_PORTS) != 0;
      // Bounded by the array size as well as curInst, so a larger count cannot run past the
      // records.
      for (int i = 0; i < g->curInst && i < FC_GNR_MAX_ACTION_INSTANCES; ++i) {
        const FC_ClientActions* c = FC_Client(g->gnrActions[i].actCtx.clientHdl);
        // A cached single-destination flow keeps the instance's entity in
        // the record's first word; its flag byte stands for the instance's.
        FC_InvalEntity* ent = multi ? nullptr : FC_GnrEntityOf(g, i);
        hxk_uint8 flag = ent ? ent->flags : g->gnrActions[i].info.gnrFlType;
        hxk_uint8 mask = static_cast<hxk_uint8>(ver & (flag << 4));
        if (c && c->statsUpdate) c->statsUpdate(mask, pkts, bytes, &g->gnrActions[i].actCtx);
      }
    }
    if (FC_GNL2EncapActionData* enc = a->clientData.gnl2EncapData) {
      const FC_ClientActions* c = FC_Client(enc->actCtx.clientHdl);
      if (c && c->statsUpdate) c->statsUpdate(ver, pkts, bytes, &enc->actCtx);
    }
    if (a->actionsBitMap & (1u << FC_ACTION_GNL2_DECAP_GENEVE)) {
      const FC_ClientActions* c = FC_Client(a->clientData.gnl2DecapData.actCtx.clientHdl);
      if (c && c->statsUpdate) c->statsUpdate(ver, pkts, bytes, &a->clientData.gnl2DecapData.actCtx);
    }
  }
  // With pktCount 100 and 7 packets since the last flush, the total becomes 107 and the running
  // counters start again at 0.
  e->stats.pktCount += e->stats.pktsSinceFlush;
  e->stats.pktsSinceFlush = 0;
  e->stats.bytesSinceFlush = 0;
}

// Frees an entry that clients already know of, unlike Discard. The entry must be out of the table
// and its invalidation state cleaned up, as FC_PCPUFlowEntryDeleteAndFree sees to.
void FC_PCPUFreeFlowEntry(FC_FlowCache* t, FC_FlowEntry* e) {
  bool multi = (e->flags & FC_FLOW_ENTRY_FLAG_MULTI_PORTS) != 0;
  ForEachEntity(e, [&](FC_ActionEntity* a) {
    // The order matters: the statistics callbacks receive pointers into the encapsulation and
    // router objects, so GiveObjects has to come after the flush.
    FC_FlushEntityStats(e, a);
    FC_CallEntryCleanup(a);
    GiveObjects(t, a);
    if (multi) {
      a->prev->next = a->next;
      a->next->prev = a->prev;
      if (a->dest.bv) hxk_SlabFree(fcCtx.slabBV, a->dest.bv);
      hxk_SlabFree(fcCtx.slabAE, a);
      Count(t, FC_STAT_FREE_ACTION_ENTITY);
    }
  });
  e->flags &= static_cast<hxk_uint8>(~FC_FLOW_ENTRY_FLAG_INUSE);
  hxk_SlabFree(fcCtx.slabFE, e);
  Count(t, FC_STAT_FREE_FE);
}

// First the entry is detached from invalidation, then from the table, and only then freed, so
// neither can still lead to freed memory. invalLockHeld must match what the caller really holds,
// as it selects the variant for a lock already taken.
void FC_PCPUFlowEntryDeleteAndFree(FC_FlowCache* t, FC_FlowEntry* e, bool invalLockHeld) {
  if (invalLockHeld) FC_FlowEntryInvalCleanupLocked(e, &e->actionEntity);
  else FC_FlowEntryInvalCleanup(e, &e->actionEntity);
  FC_PCPUFlowEntryDelete(t, e);
  FC_PCPUFreeFlowEntry(t, e);
}

void FC_GetFlowKeyStr(const FC_FlowKey* k, char* buf, size_t len) {
  // The address is printed as the four bytes of ipv4Key.dip in memory order, whatever the key's
  // flags say. A short buffer cuts the text off but still ends it properly.
  const hxk_uint8* d = k->l2Key.daddr;
  const hxk_uint8* ip = reinterpret_cast<const hxk_uint8*>(&k->ipKey.ipv4Key.dip);
  const hxk_uint8* id = k->inner.daddr;
  std::snprintf(buf, len,
                "Outer[%02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx|%hu|%u][%u.%u.%u.%u|%u][%u|%u]Inner[%02hhx:%02hhx:%02hhx:"
                "%02hhx:%02hhx:%02hhx|%hu|%u]",
                d[0], d[1], d[2], d[3], d[4], d[5], k->l2Key.etype, k->l2Key.vlanid, ip[0], ip[1], ip[2], ip[3],
                k->proto, k->portID, k->vni, id[0], id[1], id[2], id[3], id[4], id[5], k->inner.etype, k->inner.vlanid);
}

// Writes one letter for each set bit that has one in the table, lowest bit first; bits without a
// letter are left out. For 0x101, bits 0 and 8, the result is "xS".
void FC_GetFlowActionsStr(hxk_uint32 actions, char* buf, size_t len) {
  static const char kLetters[32] = {'x', 0,   0,   0,   0,   0,   0,   'O', 'S', 0,   'L', 'V', 'P', 'I', 'C', 'M',
                                    'G', 'Q', 'R', 0,   'N', 'E', 'D', 'g', 0,   0,   0,   0,   0,   0,   0,   0};
  size_t n = 0;
  // n + 1 < len keeps room for the terminator, and at most 63 letters fit LogFlow's 64-byte
  // buffer. With len 0 the loop does not run and nothing is written.
  for (int b = 0; b < 32 && n + 1 < len && n < 63; ++b)
    if ((actions & (1u << b)) && kLetters[b]) buf[n++] = kLetters[b];
  if (len) buf[n] = '\0';
}

}  // namespace ozn::fc
