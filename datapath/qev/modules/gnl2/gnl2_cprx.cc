// What the agent's tables do to the instance and the distributed router:
// VM IPv4 bindings, routing domains and their VTEPs, BFD sessions, VTEP
// groups, and the messages that switch routing domains and replication.
// Every message reaching here has passed the framing check of gnl2_wire.
#include <cstring>

#include "gnl2_int.h"
#include "gnl2_wire.h"
#include "ozn_bfd.h"

using gnl2wire::AddrAt;
using gnl2wire::Be16;
using gnl2wire::Be32;

namespace {

constexpr HXK_ReturnStatus kFailure = static_cast<HXK_ReturnStatus>(0xbad0001);
constexpr HXK_ReturnStatus kNotFound = static_cast<HXK_ReturnStatus>(0xbad0003);
constexpr HXK_ReturnStatus kExists = static_cast<HXK_ReturnStatus>(0xbad0005);
constexpr HXK_ReturnStatus kBadValue = static_cast<HXK_ReturnStatus>(0xbad0007);
constexpr HXK_ReturnStatus kNoMemory = static_cast<HXK_ReturnStatus>(0xbad0014);
constexpr HXK_ReturnStatus kCreateFailed = static_cast<HXK_ReturnStatus>(0xbad0017);
constexpr HXK_ReturnStatus kUnsupported = static_cast<HXK_ReturnStatus>(0xbad0020);

bool IsZeroID(const uint8_t* id) {
  for (int i = 0; i < 16; ++i)
    if (id[i] != 0) return false;
  return true;
}

// An address a VM may own: not 0, not 255.x.x.x, not link-local.
bool UsableVMIP(uint32_t ip) {
  const uint8_t* b = GNL2_IPBytes(ip);
  return ip != 0 && b[0] != 255 && !(b[0] == 169 && b[1] == 254);
}

// ---- routing domains ----
void RoutingDomainVTEPMbrUpdate(GNL2_Instance* in, const uint8_t* tlv, uint16_t len) {
  gnl2wire::EntryCounts c;
  if (!gnl2wire::UpdateEntryCounts(GNL2_TLV_RD_VTEP_MEMBERS, tlv, len, &c)) return;
  const uint8_t* id = tlv + 4;
  GNL2_RoutingDomain* rd = nullptr;
  bool global = false;
  if (in->globalRD != nullptr && std::memcmp(in->globalRD->uuid, id, 16) == 0) {
    rd = in->globalRD;
    global = true;
  } else {
    rd = GNL2_GetRoutingDomainByIDLocked(in, id);
  }
  if (rd == nullptr) {
    GNL2_ERR(kNotFound, "Failed to find routing domain for instance %u RD " GNL2_UUIDFMT
             " when processing Routing Domain VTEPMbrUpdate message", in->instanceID, GNL2_UUIDARG(id));
    return;
  }
  const uint8_t* e = tlv + c.head;
  const uint8_t* deleted = e;
  for (uint32_t i = 0; i < c.numDel; ++i, e += c.entryLen) {
    uint32_t ip = AddrAt(e);
    GNL2_LOG(5, "Delete VTEP for multicast proxy. VTEP IP: " GNL2_IPFMT, GNL2_IPARG(ip));
    GNL2_DelRoutingDomainVTEP(rd, ip);
  }
  GNL2CPProcessVTEPMbrUpdateInt(&rd->vteps, rd->lock, e, c.numAdd, global);

  // Receivers learnt behind the VTEPs that left go too, later, in the
  // helper world under the portset.
  OZN_MRoutingDomain* mr = OZN_GetMRoutingDomainByID(id);
  if (mr == nullptr) return;
  auto* rec = static_cast<GNL2_MRoutingDelRecord*>(
      GNL2_Alloc(sizeof(GNL2_MRoutingDelRecord) + c.numDel * sizeof(uint32_t)));
  if (rec == nullptr) {
    GNL2_ERR(kNoMemory, "RD " GNL2_UUIDFMT " : Failed to allocate memory for MRouting VTEP delete", GNL2_UUIDARG(id));
    OZN_UnrefMRoutingDomain(mr);
    return;
  }
  rec->instance = GNL2_RefInstance(in);
  rec->domain = mr;
  rec->count = c.numDel;
  rec->ips = reinterpret_cast<uint32_t*>(rec + 1);
  for (uint32_t i = 0; i < c.numDel; ++i) rec->ips[i] = AddrAt(deleted + i * c.entryLen);
  ozn_HelperTask task{};
  task.fn = GNL2_MRoutingDomainDelRemoteRcvrs;
  task.arg = reinterpret_cast<uint64_t>(rec);
  HXK_ReturnStatus st = ozn_HelperPostTask(0, &task);
  if (st != HXK_OK) {
    GNL2_ERR(st, "RD " GNL2_UUIDFMT " : Failed to post task for MRouting VTEP delete", GNL2_UUIDARG(id));
    GNL2_UnrefInstance(rec->instance);
    OZN_UnrefMRoutingDomain(mr);
    GNL2_Free(rec);
  }
}

void RoutingDomainListUpdate(GNL2_Instance* in, const uint8_t* tlv, uint16_t len) {
  const uint32_t count = (len - 9u) / 16u;
  for (ozn_ListLink* l = in->routingDomains.next; l != &in->routingDomains; l = l->next) GNL2_RDOfLink(l)->stale = 1;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* id = tlv + 9 + 16 * i;
    GNL2_RoutingDomain* rd = GNL2_GetRoutingDomainByIDLocked(in, id);
    if (rd == nullptr && GNL2_CreateRoutingDomain(in, id, &rd, false) != HXK_OK) {
      GNL2_ERR(kCreateFailed, "Routing domain creation failed for instance %u RD " GNL2_UUIDFMT
               " when processing Routing Domain List updatemessage", in->instanceID, GNL2_UUIDARG(id));
      // An incomplete list destroys nothing.
      for (ozn_ListLink* l = in->routingDomains.next; l != &in->routingDomains; l = l->next)
        GNL2_RDOfLink(l)->stale = 0;
      return;
    }
    rd->stale = 0;
  }
  for (ozn_ListLink* l = in->routingDomains.next; l != &in->routingDomains;) {
    GNL2_RoutingDomain* rd = GNL2_RDOfLink(l);
    l = l->next;
    if (rd->stale) GNL2_DestroyRoutingDomain(in, rd, false);
  }
}

void GlobalRoutingDomainListUpdate(GNL2_Instance* in, const uint8_t* tlv, uint16_t len) {
  const uint32_t count = (len - 9u) / 16u;
  if (in->globalRD != nullptr) in->globalRD->stale = 1;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* id = tlv + 9 + 16 * i;
    if (in->globalRD == nullptr) {
      GNL2_RoutingDomain* rd = nullptr;
      if (GNL2_CreateRoutingDomain(in, id, &rd, true) != HXK_OK) {
        GNL2_ERR(kCreateFailed, "Global routing domain creation failed for instance %u RD " GNL2_UUIDFMT
                 " when processing Routing Domain List updatemessage", in->instanceID, GNL2_UUIDARG(id));
        if (in->globalRD != nullptr) in->globalRD->stale = 0;
        return;
      }
    }
    in->globalRD->stale = 0;
  }
  if (in->globalRD != nullptr && in->globalRD->stale) GNL2_DestroyRoutingDomain(in, in->globalRD, true);
}

// ---- BFD sessions ----
// The 16-byte span of a session: a network's VNI (host order, 12 zero
// bytes behind it) or a routing domain's ID.
void SpanOf(uint32_t vni, const uint8_t* rdID, uint8_t* span) {
  std::memset(span, 0, 16);
  if (vni != 0) std::memcpy(span, &vni, 4);
  else std::memcpy(span, rdID, 16);
}

HXK_ReturnStatus AddBFDSession(GNL2_Instance* in, uint32_t lip, uint32_t rip, uint32_t vni, const uint8_t* rdID,
                               const uint8_t* span) {
  GNL2_Lock objLock;
  GNL2VTEP* (*vtepOf)(void*, uint32_t);
  void* obj;
  if (vni != 0) {
    GNL2_Network* n = GNL2_GetNetworkByGNL2IDLocked(in, vni);
    if (n == nullptr) {
      GNL2_ERR(kNotFound, "[switch:%s] Failed to find network for instance %d VNI %d! ", in->psName,
               int(in->instanceID), int(vni));
      return kFailure;
    }
    objLock = n->lock;
    obj = n;
    vtepOf = [](void* o, uint32_t ip) { return GNL2_GetNetworkVTEPByIPLocked(static_cast<GNL2_Network*>(o), ip); };
  } else {
    GNL2_RoutingDomain* rd = GNL2_GetRoutingDomainByIDLocked(in, rdID);
    if (rd == nullptr) {
      GNL2_ERR(kNotFound, "[switch:%s] Failed to find routing domain for instance %d RD " GNL2_UUIDFMT "! ",
               in->psName, int(in->instanceID), GNL2_UUIDARG(rdID));
      return kFailure;
    }
    objLock = rd->lock;
    obj = rd;
    vtepOf = [](void* o, uint32_t ip) {
      return GNL2_GetRoutingDomainVTEPByIPLocked(static_cast<GNL2_RoutingDomain*>(o), ip);
    };
  }
  hxk_SpinlockReadLock(GNL2_L(objLock));
  GNL2_Hxknic* h = GNL2_GetHxknicByIPLocked(in, lip);
  if (h == nullptr) {
    GNL2_ERR(kNotFound, "[switch:%s] Failed to get the hxknic for IP " GNL2_IPFMT, in->psName, GNL2_IPARG(lip));
  } else {
    GNL2_HxknicLockNonexcl(h);
    if (vni != 0)
      GNL2_LOG(3, "Process BFD Session Add/Delete for VTEP list: network: %d, hxknic: %s", int(vni), h->name);
    else
      GNL2_LOG(3, "Process BFD Session Add/Delete for VTEP list:routing domain: " GNL2_UUIDFMT ", hxknic: %s",
               GNL2_UUIDARG(rdID), h->name);
    GNL2VTEP* v = vtepOf(obj, rip);
    if (v == nullptr) {
      GNL2_ERR(kNotFound, "[switch:%s] Failed to get the %s vtep for IP %d", in->psName,
               vni != 0 ? "network" : "routing domain", int(rip));
    } else {
      HXK_ReturnStatus st = GNL2_BFDCreateSession(in, h, v, span);
      if (st != HXK_OK)
        GNL2_ERR(st, "Error creating BFD session ( " GNL2_IPFMT " -> " GNL2_IPFMT " ) ", GNL2_IPARG(lip),
                 GNL2_IPARG(rip));
    }
    GNL2_HxknicUnlockNonexcl(h);
  }
  hxk_SpinlockReadUnlock(GNL2_L(objLock));
  return HXK_OK;
}

// ---- VTEP groups ----
// One group record into `out`; members past the kept count are stepped over.
void ReadVgRecord(const uint8_t* rec, uint32_t members, GNL2_VgData* out) {
  uint32_t kept = GNL2_FillVgData(out, Be32(rec), rec[4], rec[5], members);
  (void)kept;
  const uint8_t* m = rec + GNL2_VG_HEAD_LEN;
  for (uint32_t i = 0; i < members; ++i, m += GNL2_VG_MEMBER_LEN)
    GNL2_FillVgMbrData(out, i, AddrAt(m + 4), m + 8, Be32(m), m[14], m[15]);
}

void AddVgRecords(GNL2_Instance* in, gnl2wire::VgRecordWalk* w) {
  const uint8_t* rec;
  uint32_t members;
  while (gnl2wire::NextVgRecord(w, &rec, &members)) {
    GNL2_VgData d;
    ReadVgRecord(rec, members, &d);
    GNL2_LOG(5, "Add VTEP Group (%X)", d.label);
    HXK_ReturnStatus st = GNL2_VgAdd(in, &d);
    if (st != HXK_OK) GNL2_ERR(st, "Failed to add VTEP Group (%X)", d.label);
  }
}

void VTEPGroupUpdate(GNL2_Instance* in, const uint8_t* tlv, uint16_t len) {
  gnl2wire::VgRecordWalk w;
  if (!gnl2wire::VgRecords(GNL2_TLV_VTEP_GROUPS, tlv, len, &w)) return;
  const uint32_t numDel = Be16(tlv + 8);
  for (uint32_t i = 0; i < numDel; ++i) {
    uint32_t id = Be32(tlv + 12 + 4 * i);
    GNL2_LOG(5, "Delete VTEP Group (%X)", id);
    GNL2_VgDel(in, id);
  }
  AddVgRecords(in, &w);
}

void VTEPGroupFullSync(GNL2_Instance* in, const uint8_t* tlv, uint16_t len) {
  gnl2wire::VgRecordWalk w;
  if (!gnl2wire::VgRecords(GNL2_TLV_VTEP_GROUP_SYNC, tlv, len, &w)) return;
  GNL2_VgFullSyncStart(in);
  AddVgRecords(in, &w);
  GNL2_VgFullSyncEnd(in);
}

}  // namespace

// ---- network TLVs ----
void GNL2CPProcessVMIPv4Update(GNL2_Network* n, const uint8_t* tlv, uint16_t len) {
  gnl2wire::EntryCounts c;
  if (!gnl2wire::UpdateEntryCounts(GNL2_TLV_VM_IPV4, tlv, len, &c)) return;
  const uint8_t* e = tlv + c.head;
  GNL2_NetworkLockNonexcl(n);
  for (uint32_t i = 0; i < c.numDel; ++i, e += c.entryLen) GNL2_SwDelARPEntry(n, AddrAt(e), e + 4);
  for (uint32_t i = 0; i < c.numAdd; ++i, e += c.entryLen) {
    const uint32_t ip = AddrAt(e);
    const uint8_t* mac = e + 4;
    HXK_ReturnStatus st = kBadValue;
    if (UsableVMIP(ip) && GNL2_IsUnicastMAC(mac)) st = GNL2_CPUpdateARPEntry(n, ip, mac, 0);
    if (st == HXK_OK) {
      GNL2_LOG(5, "Succeeded to learn VM IP mapping from controller. ");
      GNL2_LOG(5, "VM IP: " GNL2_IPFMT ", VM MAC: " GNL2_MACFMT, GNL2_IPARG(ip), GNL2_MACARG(mac));
    } else {
      GNL2_ERR(st, "Failed to learn VM IP mapping from controller. ");
      GNL2_ERR(st, "VM IP: " GNL2_IPFMT ", VM MAC: " GNL2_MACFMT, GNL2_IPARG(ip), GNL2_MACARG(mac));
    }
  }
  GNL2_NetworkUnlockNonexcl(n);
}

void GNL2CPProcessVTEPGroupRefUpdate(GNL2_Network* n, const uint8_t* tlv, uint16_t len) {
  const uint32_t unref = Be16(tlv + 12);
  const uint32_t ref = (len - 14u - 4u * unref) / 4u;
  GNL2_NetworkLockExcl(n);
  const uint8_t* p = tlv + 14;
  for (uint32_t i = 0; i < unref; ++i, p += 4) {
    uint32_t id = Be32(p);
    GNL2_LOG(5, "Unref VTEP Group (%X)", id);
    GNL2_NetworkDisconnectVg(n, id, false);
    if (n->instance != nullptr) GNL2_VgDel(n->instance, id);
  }
  for (uint32_t i = 0; i < ref; ++i, p += 4) {
    uint32_t id = Be32(p);
    GNL2_LOG(5, "Ref VTEP Group (%X)", id);
    HXK_ReturnStatus st = GNL2_NetworkConnectVg(n, id);
    if (st != HXK_OK) GNL2_ERR(st, "Failed to ref VTEP Group (%X)", id);
  }
  GNL2_NetworkUnlockExcl(n);
}

// ---- instance TLVs (VNI 0), instance lock held ----
void GNL2CPUpdateInstanceTlv(GNL2_Instance* in, uint16_t type, const uint8_t* tlv, uint16_t len) {
  switch (type) {
    case GNL2_TLV_BFD_SESSIONS: {
      gnl2wire::EntryCounts c;
      if (!gnl2wire::UpdateEntryCounts(type, tlv, len, &c)) return;
      const uint8_t* e = tlv + c.head;
      GNL2ProcessBFDSessionUpdate(in, e, c.numDel, in->instanceID, true);
      HXK_ReturnStatus st = GNL2ProcessBFDSessionUpdate(in, e + c.numDel * c.entryLen, c.numAdd, in->instanceID, false);
      if (st != HXK_OK) GNL2_ERR(st, "Failed to process the BFD Session Update. ");
      return;
    }
    case GNL2_TLV_VTEP_GROUPS: VTEPGroupUpdate(in, tlv, len); return;
    case GNL2_TLV_VTEP_GROUP_SYNC: VTEPGroupFullSync(in, tlv, len); return;
    case GNL2_TLV_RD_VTEP_MEMBERS:
      if (gnl2DrArpEnabled) RoutingDomainVTEPMbrUpdate(in, tlv, len);
      return;
    case GNL2_TLV_RD_LIST:
      if (!gnl2DrArpEnabled) return;
      if (tlv[8]) GlobalRoutingDomainListUpdate(in, tlv, len);
      else RoutingDomainListUpdate(in, tlv, len);
      return;
    default:
      GNL2_ERR(kUnsupported, "Unsupported update data type: %u", unsigned(type));
  }
}

HXK_ReturnStatus GNL2ProcessBFDSessionUpdate(GNL2_Instance* in, const uint8_t* entries, uint32_t count,
                                             uint32_t instanceID, bool del) {
  (void)instanceID;
  HXK_ReturnStatus result = HXK_OK;
  BFD_GlobalWriteLock();
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = entries + i * GNL2_BFD_ENTRY_LEN;
    const uint32_t lip = AddrAt(e), rip = AddrAt(e + 4), vni = Be32(e + 8);
    uint8_t span[16];
    SpanOf(vni, e + 12, span);
    if (del) {
      HXK_ReturnStatus st = GNL2_BFDDeleteSession(in, lip, rip, span, vni == 0 ? 1 : 0);
      if (st != HXK_OK)
        GNL2_ERR(st, "Error deleting BFD session ( " GNL2_IPFMT " -> " GNL2_IPFMT " ) ", GNL2_IPARG(lip),
                 GNL2_IPARG(rip));
      continue;
    }
    result = AddBFDSession(in, lip, rip, vni, e + 12, span);
    if (result != HXK_OK) break;
  }
  BFD_GlobalWriteUnlock();
  return result;
}

// ---- configure item 259 ----
void GNL2CPProcessRoutingDomainCfg(const uint8_t* v) {
  if (!gnl2DrArpEnabled) return;
  GNL2_Instance* in = GNL2_GetInstanceByID(static_cast<int32_t>(Be32(v)));
  if (in == nullptr) {
    GNL2_ERR(kNotFound, "Can't find instance when processing routing domain config message, probably it has been "
             "destroyed");
    return;
  }
  const uint32_t vni = Be32(v + 4);
  const uint8_t* id = v + 8;
  GNL2_InstanceLockExcl(in);
  GNL2_Network* n = GNL2_GetNetworkByGNL2IDLocked(in, vni);
  if (n == nullptr) {
    GNL2_ALWAYS_ERR(kNotFound, "Failed to find network for VNI %d! Ignore RoutingDomain configuration for this VNI",
                    int(vni));
  } else {
    GNL2_RefNetwork(n);
    GNL2_LOG(3, "Routing Domain " GNL2_UUIDFMT " received for VNI %d", GNL2_UUIDARG(id), int(vni));
    if (IsZeroID(id)) {
      GNL2_DetachNetworkFromRoutingDomain(in, n);
    } else {
      GNL2_RoutingDomain* rd = GNL2_GetRoutingDomainByIDLocked(in, id);
      if (rd == nullptr) {
        GNL2_ERR(kNotFound, "[switch:%s] Failed to find routingDomain with ID  " GNL2_UUIDFMT "! ", in->psName,
                 GNL2_UUIDARG(id));
        if (GNL2_CreateRoutingDomain(in, id, &rd, false) != HXK_OK) {
          GNL2_ERR(kCreateFailed, "Routing domain creation failed for instance %u RD " GNL2_UUIDFMT
                   " when processing Routing Domain Cfg message", in->instanceID, GNL2_UUIDARG(id));
          rd = nullptr;
        }
      }
      if (rd != nullptr) GNL2_AttachNetworkToRoutingDomain(in, n, rd);
    }
    GNL2_UnrefNetwork(n);
  }
  GNL2_InstanceUnlockExcl(in);
  GNL2_UnrefInstance(in);
}

// ---- messages 14 and 16 ----
void GNL2CPProcessRoutingDomainChangeMsg(const uint8_t* msg) {
  if (!gnl2DrArpEnabled) return;
  const uint32_t id = Be32(msg + 4);
  GNL2_Instance* in = GNL2_GetInstanceByID(static_cast<int32_t>(id));
  if (in == nullptr) {
    GNL2_ERR(kNotFound, "Failed to find VXLAN instance %u when processing Routing Domain change message", id);
    return;
  }
  const uint8_t op = msg[8];
  GNL2_InstanceLockExcl(in);
  if (op == 0 || op == 1) GNL2_UpdateRoutingDomain(in, msg + 9, op == 1, msg[25] != 0);
  GNL2_InstanceUnlockExcl(in);
  GNL2_UnrefInstance(in);
}

void GNL2CPProcessGlobalReplicationChangeMsg(const uint8_t* msg) {
  const uint32_t id = Be32(msg + 4);
  GNL2_Instance* in = GNL2_GetInstanceByID(static_cast<int32_t>(id));
  if (in == nullptr) {
    GNL2_ERR(kNotFound, "Failed to find VXLAN instance %u when processing global replication change message", id);
    return;
  }
  const bool activate = msg[8] != 0;
  GNL2_InstanceLockExcl(in);
  HXK_ReturnStatus st = GNL2_SetCDOModeActivate(in, activate);
  GNL2_InstanceUnlockExcl(in);
  if (st != HXK_OK) GNL2_ALWAYS_ERR(st, "Failed to set CDO mode to %s", activate ? "activate" : "deactivate");
  GNL2_LOG(3, "Process global replication change %s for instance %u", activate ? "enable" : "disable", id);
  GNL2_UnrefInstance(in);
}

// ---- services of the routing domains and VTEP group records ----
HXK_ReturnStatus GNL2_UpdateRoutingDomain(GNL2_Instance* instance, const uint8_t* uuid, bool add, bool global) {
  GNL2_RoutingDomain* rd = global ? instance->globalRD : GNL2_GetRoutingDomainByIDLocked(instance, uuid);
  if (add) {
    if (rd != nullptr) {
      // A join for a domain already here starts its VTEP list afresh.
      GNL2_ClrRoutingDomainVTEPs(rd, false);
      GNL2_LOG(3, "Routing domain " GNL2_UUIDFMT " already exists, is global: %s; its VTEPs cleared",
               GNL2_UUIDARG(rd->uuid), global ? "True" : "False");
      return kExists;
    }
    return GNL2_CreateRoutingDomain(instance, uuid, nullptr, global);
  }
  if (rd == nullptr) {
    GNL2_LOG(3, "Routing domain " GNL2_UUIDFMT " not found, is global: %s", GNL2_UUIDARG(uuid),
             global ? "True" : "False");
    return kNotFound;
  }
  return GNL2_DestroyRoutingDomain(instance, rd, global);
}

