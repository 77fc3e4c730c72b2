// The device's multicast routing commands (124 to 135): a LIF's multicast
// routing, the instance's domain on and off, its record, receivers and
// groups, receivers added and deleted by hand, a group's replication group.
// Each finds the instance by the name at offset 0; all but 124 to 126 its
// domain too, referenced while it is used outside the list lock.
#include "gnr_dev.h"
#include "gnr_mcast.h"
#include "hxk/portset_class.h"

namespace {

constexpr uint32_t kReqLifName = 192, kReqGroup = 64, kReqMask = 68, kReqQueryInterval = 72, kReqEnable = 74;
// Offset 80 has two readings: the LIF name in the local receiver commands, the segment id in the
// remote ones, where the VTEP fields follow it. Which one holds depends on the command alone.
constexpr uint32_t kReqRcvrLif = 80, kReqVni = 80, kReqVtepIp = 84, kReqVtepMac = 88, kReqVtepLabel = 96;
constexpr uint16_t kDefaultRespTime = 10, kDefaultRobustness = 2;
// 45056 is 512 records of 88 bytes.
constexpr uint32_t kLocalRcvrRecLen = 88, kLocalRcvrMinRoom = 45056;
constexpr int32_t kVtepEncap = 2;

//  0          64     68   72            80
//  | LIF name | type | id | expires (s) | age (s) |
struct __attribute__((packed)) LocalRcvrRecord {
  char lif[64];
  uint32_t type, id;
  uint64_t expiresIn, age;
};
//  0      64   68              76              84       88     92  94  96   98
//  | name | id | expiry (ms)   | outer base    | querier | port | qi | rv | qri | enabled |
struct __attribute__((packed)) DomainRecord {
  char name[64];
  uint32_t id;
  uint64_t expiryMs;
  uint32_t outerBase, outerMask;
  uint32_t querierVni;
  uint32_t routerPort;
  uint16_t queryInterval, robustness, respInterval;
  uint8_t enabled;
};
// 64 + 4 + 4 + 8 + 8 = 88 for a receiver; 64 + 4 + 8 + 8 + 4 + 4 + 6 + 1 = 99 for a domain. Both
// records are copied out as raw bytes, so a changed field changes what the reader of the device
// sees.
static_assert(sizeof(LocalRcvrRecord) == kLocalRcvrRecLen && sizeof(DomainRecord) == 99);

// A remote receiver as the overlay module takes it.
struct RemoteRcvr {
  void* instance;
  uint64_t holdMs;
  struct {
    uint32_t ip;
    uint8_t mac[6];
    uint32_t label, segment;
    int32_t encap;
    const void* bfd;
  } vtep;
  uint64_t port;
  uint8_t allGroups;
};

const char* St(HXK_ReturnStatus st) { return hxk_StatusToString(st); }

// The instance's id and its domain, referenced; HXK_NOT_FOUND without either.
HXK_ReturnStatus RefDomain(const GnrDevCall& c, uint32_t* instId, OZN_MRoutingDomain** d) {
  const char* name = GnrDevText(c, GNR_REQ_INSTANCE_NAME, GNR_NAME_LEN);
  if (name == nullptr) return HXK_BAD_PARAM;
  // The reference is taken under the list lock, before the instance can leave the list, and it is
  // what keeps the domain usable after the unlock. On HXK_OK the caller owes one
  // OZN_UnrefMRoutingDomain; on any other status it owes nothing.
  GnrReadLock(gnrListLock);
  GnrInstance* inst = GNRGetInstanceByName(name);
  *d = inst != nullptr && inst->mcastDomain != nullptr ? OZN_RefMRoutingDomain(inst->mcastDomain) : nullptr;
  if (inst != nullptr) *instId = inst->id;
  GnrReadUnlock(gnrListLock);
  return *d != nullptr ? HXK_OK : HXK_NOT_FOUND;
}

GnrMcastWalk WalkOf(GnrDevCall* c, OZN_MRoutingDomain* d) {
  GnrMcastWalk w{};
  w.cursor = c->out;
  // Without an output buffer the room is 0 whatever length was given, so the local receiver
  // callback stops at its room check and does not write through a null cursor.
  w.room = static_cast<hxk_int32>(c->out != nullptr ? c->outLen : 0);
  w.domain = d;
  return w;
}

HXK_ReturnStatus SetLifMcast(GnrDevCall* c, uint8_t enable) {
  uint32_t id = 0;
  HXK_ReturnStatus st = GnrDevInstanceId(*c, &id);
  if (st != HXK_OK) return st;
  const char* lif = GnrDevText(*c, kReqLifName, GNR_NAME_LEN);
  if (lif == nullptr) return HXK_BAD_PARAM;
  return GnrLifConfigMcastRouting(id, lif, enable);
}

HXK_ReturnStatus SetDomain(GnrDevCall* c) {
  const char* name = GnrDevText(*c, GNR_REQ_INSTANCE_NAME, GNR_NAME_LEN);
  uint8_t domainId[16];
  // The instance name doubles as the domain id: it must parse as a UUID, or the command ends here
  // before a lock is taken.
  if (name == nullptr || !GnrParseUuid(name, domainId)) return HXK_BAD_PARAM;
  uint16_t qi = 0;
  // Copied as two bytes in host order; the agent's message carries its interval big-endian
  // instead.
  std::memcpy(&qi, c->in + kReqQueryInterval, 2);
  const uint8_t enable = c->in[kReqEnable];
  // This status stands when there is no instance of that name and also when no connection exists
  // to run the change.
  HXK_ReturnStatus st = HXK_NOT_FOUND;
  GnrReadLock(gnrListLock);
  GnrInstance* inst = GNRGetInstanceByName(name);
  if (inst != nullptr) {
    // The same order as in the agent's path: list, connection, instance. Here the list lock is
    // kept to the end.
    GnrWriteLock(gnrConnectionLock);
    GnrWriteLock(inst->lock);
    if (!ozn_ListEmpty(&gnrConnectionList)) {
      auto* conn = reinterpret_cast<GnrConnection*>(reinterpret_cast<char*>(gnrConnectionList.next) -
                                                    offsetof(GnrConnection, link));
      const GnrIgmpParams p{qi, kDefaultRespTime, 0, kDefaultRobustness};
      // Switching off passes zeros and no parameters, so the group, mask and query interval in the
      // request count only when enable is set.
      st = enable ? GnrDeferMcastStatusSet(conn, inst->id, domainId, 1, GnrDevU32(*c, kReqGroup),
                                           GnrDevU32(*c, kReqMask), &p)
                  : GnrDeferMcastStatusSet(conn, inst->id, domainId, 0, 0, 0, nullptr);
    }
    GnrWriteUnlock(inst->lock);
    GnrWriteUnlock(gnrConnectionLock);
  }
  GnrReadUnlock(gnrListLock);
  return st;
}

HXK_ReturnStatus GetRcvrs(GnrDevCall* c, bool local) {
  uint32_t id = 0;
  OZN_MRoutingDomain* d = nullptr;
  HXK_ReturnStatus st = RefDomain(*c, &id, &d);
  if (st != HXK_OK) return st;
  GnrMcastWalk w = WalkOf(c, d);
  const uint32_t group = GnrDevU32(*c, kReqGroup);
  st = local ? OZN_MRoutingDomainGetLocalRcvrs(d, group, &w) : OZN_MRoutingDomainGetRemoteRcvrs(d, group, &w);
  // Set whatever the status, so a walk that ran out of room still reports the bytes it did write.
  c->produced = w.written;
  OZN_UnrefMRoutingDomain(d);
  return st;
}

HXK_ReturnStatus GetDomain(GnrDevCall* c) {
  // Checked before the domain is referenced, so this return has nothing to give back.
  if (c->out == nullptr || c->outLen < sizeof(DomainRecord)) return HXK_BAD_PARAM;
  uint32_t id = 0;
  OZN_MRoutingDomain* d = nullptr;
  HXK_ReturnStatus st = RefDomain(*c, &id, &d);
  if (st != HXK_OK) return st;
  DomainRecord r{};
  // The name is echoed from the start of the request; the forced terminator cuts it to 63
  // characters at most.
  std::memcpy(r.name, c->in, sizeof r.name);
  r.name[sizeof r.name - 1] = '\0';
  r.id = id;
  r.expiryMs = OZN_MRoutingDomainGetRcvrExpireTimeMS(d);
  // The getter writes through plain uint32_t pointers, while the members of a packed record have
  // no guaranteed alignment, hence the two locals.
  uint32_t base = 0, mask = 0;
  OZN_MRoutingDomainGetOuterMcastGrpCfg(d, &base, &mask);
  r.outerBase = base;
  r.outerMask = mask;
  r.querierVni = OZN_GetMRoutingDomainQuerierVni(d);
  r.routerPort = OZN_MRoutingDomainGetGNRPort(d);
  r.queryInterval = OZN_GetMRoutingDomainIgmpQueryInterval(d);
  r.robustness = OZN_GetMRoutingDomainIgmpRobustnessVar(d);
  r.respInterval = OZN_GetMRoutingDomainIgmpQueryRespInterval(d);
  r.enabled = OZN_IsMRoutingDomainEnabled(d) ? 1 : 0;
  OZN_UnrefMRoutingDomain(d);
  std::memcpy(c->out, &r, sizeof r);
  c->produced = sizeof r;
  return HXK_OK;
}

// The port of the LIF named at kReqRcvrLif (local) or the domain's router
// port (remote).
HXK_ReturnStatus PortFor(GnrDevCall* c, OZN_MRoutingDomain* d, bool local, hxk_PortID* port) {
  if (!local) {
    *port = OZN_MRoutingDomainGetGNRPort(d);
    // Port 0 means that the domain has no router port, which is reported as not ready rather than
    // as a missing object.
    return *port != 0 ? HXK_OK : HXK_NOT_READY;
  }
  const char* lifName = GnrDevText(*c, kReqRcvrLif, GNR_NAME_LEN);
  if (lifName == nullptr) return HXK_BAD_PARAM;
  return GnrDevUnderInstance([c] { return GNRGetInstanceByName(GnrDevText(*c, 0, GNR_NAME_LEN)); },
                             [lifName, port](GnrInstance* inst) -> HXK_ReturnStatus {
                               GnrLif* lif = GnrGetLifByName(lifName, inst);
                               // A LIF without a connection has no port to lock, so it is treated
                               // like an unknown LIF.
                               if (lif == nullptr || lif->conn == nullptr) return HXK_NOT_FOUND;
                               *port = lif->conn->portId;
                               return HXK_OK;
                             });
}

HXK_ReturnStatus AcquirePortset(hxk_PortID port, hxk_Portset** ps) {
  // On HXK_OK the portset is held and the caller must pass it to hxk_PortsetRelease.
  HXK_ReturnStatus st = hxk_PortsetAcquireByPortID(port, 2, ps);
  if (st != HXK_OK)
    GNR_LOGST(2, st, "SYS:Failed to acquire portset lock for portId[%d] status: %s", static_cast<int>(port), St(st));
  return st;
}

HXK_ReturnStatus UpdateLocal(GnrDevCall* c, OZN_MRoutingDomain* d, uint32_t group) {
  const char* lifName = GnrDevText(*c, kReqRcvrLif, GNR_NAME_LEN);
  return GnrDevUnderInstance([c] { return GNRGetInstanceByName(GnrDevText(*c, 0, GNR_NAME_LEN)); },
                             [d, group, lifName](GnrInstance* inst) -> HXK_ReturnStatus {
                               // The name needs no null check, since PortFor has refused a missing
                               // one before this runs. The LIF is looked up afresh because PortFor
                               // hands back only a port, not the LIF it found.
                               GnrLif* lif = GnrGetLifByName(lifName, inst);
                               if (lif == nullptr) return HXK_NOT_FOUND;
                               // The LIF's address is the receiver's key; the receive path builds
                               // the same key, so a receiver added by hand and one learned from a
                               // report name the LIF alike. The hold time is the domain's own.
                               GnrMcastRcvrUpdate u{reinterpret_cast<uint64_t>(lif),
                                                    OZN_MRoutingDomainGetRcvrExpireTimeMS(d)};
                               return OZN_MRoutingDomainUpdateLocalRcvrs(d, group, &u);
                             });
}

HXK_ReturnStatus UpdateRemote(GnrDevCall* c, OZN_MRoutingDomain* d, uint32_t group, hxk_PortID port) {
  RemoteRcvr r{};
  r.holdMs = OZN_MRoutingDomainGetRcvrExpireTimeMS(d);
  r.vtep.ip = GnrDevU32(*c, kReqVtepIp);
  std::memcpy(r.vtep.mac, c->in + kReqVtepMac, 6);
  r.vtep.label = GnrDevU32(*c, kReqVtepLabel);
  // Address, MAC, label and segment are copied as they stand in the request, with no byte swapping
  // here.
  r.vtep.segment = GnrDevU32(*c, kReqVni);
  r.vtep.encap = kVtepEncap;
  r.port = port;
  // Group 0 stands for every group and is flagged as such.
  r.allGroups = group == 0 ? 1 : 0;
  return OZN_MRoutingDomainUpdateRemoteRcvrs(d, group, &r);
}

HXK_ReturnStatus AddRcvrs(GnrDevCall* c, bool local) {
  uint32_t id = 0;
  OZN_MRoutingDomain* d = nullptr;
  HXK_ReturnStatus st = RefDomain(*c, &id, &d);
  if (st != HXK_OK) return st;
  hxk_PortID port = 0;
  hxk_Portset* ps = nullptr;
  const uint32_t group = GnrDevU32(*c, kReqGroup);
  // Each step runs only if the one before it succeeded, so the release below is reached only with
  // the portset held. The domain reference is returned on both paths.
  if ((st = PortFor(c, d, local, &port)) == HXK_OK && (st = AcquirePortset(port, &ps)) == HXK_OK) {
    st = local ? UpdateLocal(c, d, group) : UpdateRemote(c, d, group, port);
    hxk_PortsetRelease(ps);
  }
  OZN_UnrefMRoutingDomain(d);
  return st;
}

HXK_ReturnStatus DelRcvrs(GnrDevCall* c, bool local) {
  uint32_t id = 0;
  OZN_MRoutingDomain* d = nullptr;
  HXK_ReturnStatus st = RefDomain(*c, &id, &d);
  if (st != HXK_OK) return st;
  const uint32_t group = GnrDevU32(*c, kReqGroup);
  if (!local) {
    uint32_t vtep = GnrDevU32(*c, kReqVtepIp);
    // A VTEP address of 0 in the request is passed on as a null pointer, not as the address
    // 0.0.0.0.
    st = OZN_MRoutingDomainDeleteRemoteRcvrs(d, group, vtep != 0 ? &vtep : nullptr);
    OZN_UnrefMRoutingDomain(d);
    return st;
  }
  hxk_Portset* ps = nullptr;
  // The router's port is used rather than the LIF's, because the LIF name is optional in a
  // deletion and there may be no LIF to take a port from.
  const hxk_PortID port = OZN_MRoutingDomainGetGNRPort(d);
  if (port == 0) {
    st = HXK_NOT_READY;
  } else if ((st = AcquirePortset(port, &ps)) == HXK_OK) {
    const char* lifName = GnrDevText(*c, kReqRcvrLif, GNR_NAME_LEN);
    st = GnrDevUnderInstance([c] { return GNRGetInstanceByName(GnrDevText(*c, 0, GNR_NAME_LEN)); },
                             [d, group, lifName](GnrInstance* inst) -> HXK_ReturnStatus {
                               GnrLif* lif = nullptr;
                               // An empty or absent name leaves lif null, and the deletion is then
                               // not tied to one LIF. A name that is given but unknown must fail
                               // here; otherwise a misspelt LIF would turn into that wider
                               // deletion.
                               if (lifName != nullptr && lifName[0] != '\0' &&
                                   (lif = GnrGetLifByName(lifName, inst)) == nullptr)
                                 return HXK_NOT_FOUND;
                               return OZN_MRoutingDomainDeleteLocalRcvrs(d, group, lif);
                             });
    hxk_PortsetRelease(ps);
  }
  OZN_UnrefMRoutingDomain(d);
  return st;
}

HXK_ReturnStatus GetGroups(GnrDevCall* c) {
  uint32_t id = 0;
  OZN_MRoutingDomain* d = nullptr;
  HXK_ReturnStatus st = RefDomain(*c, &id, &d);
  if (st != HXK_OK) return st;
  GnrMcastWalk w = WalkOf(c, d);
  st = OZN_MRoutingDomainGetAllMcastGroups(d, &w);
  // As with receivers, the bytes written are reported even when the walk fails.
  c->produced = w.written;
  OZN_UnrefMRoutingDomain(d);
  return st;
}

HXK_ReturnStatus GetOuterGroup(GnrDevCall* c) {
  uint32_t id = 0;
  OZN_MRoutingDomain* d = nullptr;
  HXK_ReturnStatus st = RefDomain(*c, &id, &d);
  if (st != HXK_OK) return st;
  const uint32_t group = GnrDevU32(*c, kReqGroup);
  const uint8_t first = reinterpret_cast<const uint8_t*>(&group)[0];
  if (first < 224 || first > 239 || c->out == nullptr || c->outLen < 4)
    st = HXK_BAD_PARAM;
  else
    st = GnrDevPutU32(c, OZN_GetMRoutingDomainOuterMcastGroup(d, group));
  OZN_UnrefMRoutingDomain(d);
  return st;
}

// Rounds down: an expiry at 12900 ms seen at 10000 ms gives 2. The comparison keeps a time already
// past from wrapping round in the unsigned subtraction.
uint64_t SecondsUntil(uint64_t ms, uint64_t now) { return ms > now ? (ms - now) / 1000 : 0; }

}  // namespace

HXK_ReturnStatus GNR_MRoutingDomainGetLocalRcvr(OZNL2_VTEPInfo* set, hxk_uint32, void* ctx) {
  auto* w = static_cast<GnrMcastWalk*>(ctx);
  // Asks for room for 512 records up front, far more than one record needs; with less, nothing is
  // written for this set.
  if (w->room < static_cast<hxk_int32>(kLocalRcvrMinRoom)) {
    w->status = HXK_LIMIT_EXCEEDED;
    return HXK_LIMIT_EXCEEDED;
  }
  const uint64_t now = GnrNowMs();
  for (auto* r = static_cast<const GnrMcastRcvr*>(set->first); r != nullptr; r = r->next) {
    const auto* lif = reinterpret_cast<const GnrLif*>(r->key);
    if (lif == nullptr) {
      w->status = HXK_FAILURE;
      continue;
    }
    // The room does not grow again during the walk, so once fewer than 88 bytes are left no later
    // record is written either.
    if (w->room < static_cast<hxk_int32>(kLocalRcvrRecLen)) {
      w->status = HXK_LIMIT_EXCEEDED;
      continue;
    }
    LocalRcvrRecord rec{};
    // Copies all 64 bytes and then overwrites the last one, so a name without a terminator is cut
    // to 63 characters.
    std::memcpy(rec.lif, lif->name, sizeof rec.lif);
    rec.lif[sizeof rec.lif - 1] = '\0';
    rec.type = lif->type;
    rec.id = lif->lifId;
    rec.expiresIn = SecondsUntil(r->expiry, now);
    rec.age = now > r->created ? (now - r->created) / 1000 : 0;
    std::memcpy(w->cursor, &rec, sizeof rec);
    // Cursor, room and written move together by 88; written is what GetRcvrs later reports as the
    // length produced.
    w->cursor += sizeof rec;
    w->room -= static_cast<hxk_int32>(sizeof rec);
    w->written += sizeof rec;
    w->status = HXK_OK;
  }
  return static_cast<HXK_ReturnStatus>(w->status);
}

// The device's entry points add only the choice between on and off or between local and remote;
// the checks and locking are in the shared functions above.
HXK_ReturnStatus GNRDevSetLifMcastRouting(GnrDevCall* c) { return SetLifMcast(c, 1); }
HXK_ReturnStatus GNRDevDelLifMcastRouting(GnrDevCall* c) { return SetLifMcast(c, 0); }
HXK_ReturnStatus GNRDevSetMRoutingDomain(GnrDevCall* c) { return SetDomain(c); }
HXK_ReturnStatus GNRDevGetMRoutingDomainLocalRcvrs(GnrDevCall* c) { return GetRcvrs(c, true); }
HXK_ReturnStatus GNRDevGetMRoutingDomainRemoteRcvrs(GnrDevCall* c) { return GetRcvrs(c, false); }
HXK_ReturnStatus GNRDevGetMRoutingDomain(GnrDevCall* c) { return GetDomain(c); }
HXK_ReturnStatus GNRDevAddMRoutingDomainRemoteRcvrs(GnrDevCall* c) { return AddRcvrs(c, false); }
HXK_ReturnStatus GNRDevDelMRoutingDomainRemoteRcvrs(GnrDevCall* c) { return DelRcvrs(c, false); }
HXK_ReturnStatus GNRDevAddMRoutingDomainLocalRcvrs(GnrDevCall* c) { return AddRcvrs(c, true); }
HXK_ReturnStatus GNRDevDelMRoutingDomainLocalRcvrs(GnrDevCall* c) { return DelRcvrs(c, true); }
HXK_ReturnStatus GNRDevGetMRoutingDomainGroups(GnrDevCall* c) { return GetGroups(c); }
HXK_ReturnStatus GNRDevGetMRoutingDomainOuterGroup(GnrDevCall* c) { return GetOuterGroup(c); }
