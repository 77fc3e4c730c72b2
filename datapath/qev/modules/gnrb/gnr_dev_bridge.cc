// The device's bridge commands: bridging instances, their LIFs, networks,
// ports and forwarding tables, and the tables' settings. A bridge is named
// by the 64-byte text at the request's start.
#include "gnr_bridge.h"
#include "gnr_bridge_bfd.h"
#include "gnr_bridge_sync.h"
#include "gnr_dev.h"

namespace {

// Request fields.
constexpr uint32_t kReqBridgeName = 0, kReqBridgeId = 64, kReqAlsoHa = 64;
constexpr uint32_t kReqLifSwitchId = 64, kReqLifName = 192, kReqLifRepMode = 328, kReqLifType = 352,
                   kReqLifId = 356;
constexpr uint32_t kReqVlan = 68, kReqVni = 72, kReqPortFilter = 80, kReqMac = 84, kReqFdbFlags = 102,
                   kReqValue = 104;
constexpr uint32_t kMacTextLen = 18, kMaxVlan = 4094, kMaxVni = 0xffffff;
// The endpoint commands.
constexpr uint32_t kReqBeBridge = 128, kReqBeLif = 192, kReqBeEndpoint = 256, kReqBeVni = 356, kReqBeVlan = 528,
                   kReqBeCluster = 530, kReqBeGuestVlan = 594, kReqBeHa = 595, kClusterIdLen = 64;
constexpr uint32_t kReqRepMode = 108, kReqAdminHa = 64;

//  0      8     12          76     80      84             212        293     297
//  | refs | nets | name      | id   | admin | switch name  | switch id | upl. | 0 |
//  305     309    313: the instance table's counters, u64 each
//  | ageing | hold | hits added uncounted allocFail 0 aged moved byMac ucast flood |
struct __attribute__((packed)) InstanceRecord {
  uint64_t refCount;
  uint32_t networks;
  char name[kBridgeNameLen];
  uint32_t bridgeId;
  uint32_t adminHa;
  char switchName[kBridgeSwitchNameLen];
  char switchId[kBridgeSwitchIdLen];
  uint32_t uplinks;
  uint64_t zero;
  uint32_t ageingSec, holdSec;
  uint64_t hits, added, uncounted, allocFail, zero2, aged, moved, byMacHits, unicastFwd, unknownFlood;
};
static_assert(sizeof(InstanceRecord) == 393);

//  0      8        12     14    18  20       24     28   29: the table's 13 counters
//  | refs | origin | vlan | vni | 0 | ageing | hold | frp | ... |
struct __attribute__((packed)) NetworkRecord {
  uint64_t refCount;
  uint32_t origin;
  uint16_t vlan;
  uint32_t vni;
  uint16_t zero;
  uint32_t ageingSec, holdSec;
  uint8_t frpEnabled;
  uint64_t stat[kFdbStats];
};
static_assert(sizeof(NetworkRecord) == 133);

//  0      8    12     14  18: the port's 16 counters
//  | refs | id | vlan | 0 | ... |
struct __attribute__((packed)) PortRecord {
  uint64_t refCount;
  uint32_t portId;
  uint16_t vlan;
  uint32_t zero;
  uint64_t counter[kPortCounters];
};
static_assert(sizeof(PortRecord) == 146);

//  0     6      8             11     12         16
//  | mac | vlan | vni (LSB 1st) | flags | idle s | port |
struct __attribute__((packed)) FdbRecord {
  uint8_t mac[6];
  uint16_t vlan;
  uint8_t vni[3];
  uint8_t flags;
  uint32_t idleSec;
  uint32_t portId;
};
static_assert(sizeof(FdbRecord) == 20);

uint16_t U16(const GnrDevCall& c, uint32_t off) {
  uint16_t v = 0;
  if (c.in != nullptr && off + 2 <= c.inLen) std::memcpy(&v, c.in + off, 2);
  return v;
}

uint32_t Sec(uint64_t cycles) { return static_cast<uint32_t>(cycles / BridgeCyclesPerSec()); }

template <typename R>
HXK_ReturnStatus Put(GnrDevCall* c, const R& r) {
  if (c->out == nullptr || c->produced + sizeof r > c->outLen) return HXK_LIMIT_EXCEEDED;
  std::memcpy(c->out + c->produced, &r, sizeof r);
  c->produced += sizeof r;
  return HXK_OK;
}

InstanceRecord InstanceOf(BridgeInstance* inst) {
  InstanceRecord r{};
  r.refCount = inst->refCount.load();
  r.networks = inst->networkCount;
  std::memcpy(r.name, inst->name, sizeof r.name);
  r.bridgeId = inst->bridgeId;
  r.adminHa = inst->adminHaState;
  std::memcpy(r.switchName, inst->switchName, sizeof r.switchName);
  std::memcpy(r.switchId, inst->switchId, sizeof r.switchId);
  r.uplinks = inst->uplinkCount;
  r.ageingSec = Sec(inst->fdb.ageing);
  const GnrCounter* s = inst->fdb.stat;
  r.hits = s[kFdbLookupHits];
  r.added = s[kFdbAdded];
  r.allocFail = s[kFdbAllocFail];
  r.aged = s[kFdbAged];
  r.moved = s[kFdbMoved];
  r.byMacHits = s[kFdbByMacHits];
  r.unicastFwd = s[kFdbUnicastFwd];
  r.unknownFlood = s[kFdbUnknownFlood];
  return r;
}

NetworkRecord NetworkOf(const BridgeNetwork* net) {
  NetworkRecord r{};
  r.origin = net->origin;
  r.vlan = net->vlan;
  r.vni = net->vni;
  r.ageingSec = Sec(net->fdb.ageing);
  r.holdSec = Sec(net->holdTime);
  r.frpEnabled = net->holdEnabled;
  for (uint32_t i = 0; i < kFdbStats; ++i) r.stat[i] = net->fdb.stat[i];
  return r;
}

PortRecord PortOf(const BridgePort* port) {
  PortRecord r{};
  r.portId = port->portId;
  r.vlan = port->vlan;
  for (uint32_t i = 0; i < kPortCounters; ++i) r.counter[i] = port->counter[i];
  return r;
}

// Runs fn on the bridge the request names, referenced; HXK_NOT_FOUND
// without one.
template <typename Fn>
HXK_ReturnStatus UnderBridge(GnrDevCall* c, Fn fn) {
  const char* name = GnrDevText(*c, kReqBridgeName, kBridgeNameLen);
  if (name == nullptr) return HXK_BAD_PARAM;
  BridgeInstance* inst = BridgeGetInstanceByName(name, kBridgeByName);
  if (inst == nullptr) return HXK_NOT_FOUND;
  HXK_ReturnStatus st = fn(inst);
  BridgeUnrefInstance(inst);
  return st;
}

// The network of the request's VLAN and VNI, referenced.
template <typename Fn>
HXK_ReturnStatus UnderNetwork(GnrDevCall* c, BridgeInstance* inst, Fn fn) {
  BridgeNetwork* net = BridgeGetNetwork(inst, U16(*c, kReqVlan), GnrDevU32(*c, kReqVni));
  if (net == nullptr) return HXK_FAILURE;
  HXK_ReturnStatus st = fn(net);
  BridgeUnrefNetwork(net);
  return st;
}

HXK_ReturnStatus Enable(GnrDevCall* c, uint8_t on) {
  return UnderBridge(c, [&](BridgeInstance* inst) -> HXK_ReturnStatus {
    BridgeSetInstanceState(inst, on);
    // Enabled, the bridge announces its MACs; disabled, it asks the peer
    // for its table. The HA state follows the request.
    if (c->in[kReqAlsoHa] != 0) {
      if (on)
        BridgeSyncRequestSendRARP(inst);
      else
        BridgeSyncSendFdbRequest(inst);
      GnrWriteLock(gnrConnectionLock);
      BridgeSetInstanceHAState(inst, on ? kHaActive : kHaStandby);
      GnrWriteUnlock(gnrConnectionLock);
    }
    return HXK_OK;
  });
}

// The switch connection the request's identity names must exist.
bool ConnectionExists(const char* idText) {
  GnrReadLock(gnrConnectionLock);
  const bool found = GnrFindConnectionInfoByMarrowId(idText) != nullptr;
  GnrReadUnlock(gnrConnectionLock);
  return found;
}

int HexDigit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// "aa:bb:cc:dd:ee:ff" and nothing after it.
bool ParseMac(const char* text, uint8_t mac[6]) {
  if (text == nullptr || std::strlen(text) != kMacTextLen - 1) return false;
  for (int i = 0; i < 6; ++i) {
    const char* p = text + 3 * i;
    const int hi = HexDigit(p[0]), lo = HexDigit(p[1]);
    if (hi < 0 || lo < 0 || (i < 5 && p[2] != ':')) return false;
    mac[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

template <typename Set>
HXK_ReturnStatus EveryNetwork(BridgeInstance* inst, Set set) {
  GnrWriteLock(inst->scope);
  GnrReadLock(inst->lock);
  for (ozn_ListLink* l = inst->networks.next; l != &inst->networks; l = l->next) set(BridgeNetworkOf(l));
  GnrReadUnlock(inst->lock);
  GnrWriteUnlock(inst->scope);
  return HXK_OK;
}

}  // namespace

namespace {

struct BeRequest {
  const char *bridge, *lif, *endpoint, *cluster;
  uint32_t vni;
  uint16_t vlan;
};

bool ReadBe(const GnrDevCall& c, BeRequest* r) {
  r->bridge = GnrDevText(c, kReqBeBridge, kBridgeNameLen);
  r->lif = GnrDevText(c, kReqBeLif, GNR_NAME_LEN);
  r->endpoint = GnrDevText(c, kReqBeEndpoint, GNR_NAME_LEN);
  r->cluster = GnrDevText(c, kReqBeCluster, kClusterIdLen);
  r->vni = GnrDevU32(c, kReqBeVni);
  r->vlan = U16(c, kReqBeVlan);
  return r->bridge != nullptr && r->lif != nullptr && r->endpoint != nullptr && r->cluster != nullptr;
}

void LogBe(const GnrDevCall& c, const BeRequest& r, const char* what) {
  GNR_LOG(1,
          "CP:Received Bridge BE Set(%s): %s %s, overlayNetwork=%d, vlanID=%d, guestVlan=%d, haEnable=%d, bridge "
          "cluster=%s, bridg endpoint=%s",
          what, r.bridge, r.lif, static_cast<int>(r.vni), static_cast<int>(r.vlan), c.in[kReqBeGuestVlan],
          c.in[kReqBeHa], r.cluster, r.endpoint);
}

// The endpoint's VLAN LIF joins its cluster, or leaves it.
template <typename Fn>
HXK_ReturnStatus UnderEndpointLif(const BeRequest& r, Fn fn) {
  BridgeNetwork* net = nullptr;
  GnrLif* lif = BridgeFindLifByName(r.lif, &net);
  if (lif == nullptr) return HXK_NOT_FOUND;
  // A LIF of that name in another bridge is not this endpoint's.
  if (std::strncmp(net->inst->name, r.bridge, kBridgeNameLen) != 0) {
    BridgeUnrefNetwork(net);
    return HXK_NOT_FOUND;
  }
  char inst[kBridgeNameLen];
  std::memcpy(inst, net->inst->name, sizeof inst);
  BFD_GlobalWriteLock();
  GnrWriteLock(gnrConnectionLock);
  GnrWriteLock(gnrVniLifHashLock);
  const HXK_ReturnStatus st = fn(lif, inst);
  GnrWriteUnlock(gnrVniLifHashLock);
  GnrWriteUnlock(gnrConnectionLock);
  BFD_GlobalWriteUnlock();
  BridgeUnrefNetwork(net);
  return st;
}

HXK_ReturnStatus JoinCluster(const BeRequest& r, uint8_t bfd) {
  return UnderEndpointLif(r, [&](GnrLif* lif, const char* inst) {
    return BridgeHAAddEndpoint(lif, inst, r.endpoint, r.vlan, r.cluster, bfd, 0, false);
  });
}

void LeaveCluster(const BeRequest& r) {
  UnderEndpointLif(r, [](GnrLif* lif, const char*) {
    BridgeHADeleteEndpoint(lif);
    return HXK_OK;
  });
}

}  // namespace

HXK_ReturnStatus GNRDevBeBridgeSet(GnrDevCall* c) {
  BeRequest r{};
  if (!ReadBe(*c, &r)) return HXK_BAD_PARAM;
  LogBe(*c, r, "Add");
  // The endpoint's LIFs go on the first switch connection.
  char idText[kSwitchIdTextLen] = {};
  GnrReadLock(gnrConnectionLock);
  const bool any = !ozn_ListEmpty(&gnrConnectionList);
  if (any) {
    const GnrConnection* conn = reinterpret_cast<const GnrConnection*>(
        reinterpret_cast<const char*>(gnrConnectionList.next) - offsetof(GnrConnection, link));
    GnrSwitchIdText(conn->desc.switchId, idText);
  }
  GnrReadUnlock(gnrConnectionLock);
  if (!any) {
    GNR_LOG(2, "CP:Bridge BE Set: Not able to find Active connection");
    return HXK_FAILURE;
  }
  HXK_ReturnStatus st = BridgeBeAdd(r.bridge, r.vni, r.lif, r.vni, r.vlan, idText);
  // An endpoint sent again keeps its LIF; its HA part follows what was sent.
  if ((st == HXK_OK || st == HXK_EXISTS) && r.cluster[0] != '\0') {
    const HXK_ReturnStatus joined = JoinCluster(r, c->in[kReqBeHa]);
    if (st == HXK_OK) st = joined;
  }
  return st;
}

HXK_ReturnStatus GNRDevBeBridgeDel(GnrDevCall* c) {
  BeRequest r{};
  if (!ReadBe(*c, &r)) return HXK_BAD_PARAM;
  LogBe(*c, r, "Del");
  LeaveCluster(r);
  return BridgeBeDelete(r.lif, r.bridge);
}

HXK_ReturnStatus GNRDevBeFlushAllStart(GnrDevCall*) {
  GNR_LOG(1, "CP:Received Bridge BE Flush %s", "Start");
  BridgeBeFlushAllStart();
  return HXK_OK;
}

HXK_ReturnStatus GNRDevBeFlushAllComplete(GnrDevCall*) {
  GNR_LOG(1, "CP:Received Bridge BE Flush %s", "Complete");
  BridgeBeFlushAllComplete();
  return HXK_OK;
}

HXK_ReturnStatus GNRDevBridgeRepModeSet(GnrDevCall* c) {
  const char* name = GnrDevText(*c, kReqBridgeName, kBridgeNameLen);
  if (name == nullptr) return HXK_BAD_PARAM;
  const uint32_t mode = GnrDevU32(*c, kReqRepMode);
  GNR_LOG(1, "CP:Received Bridge rep mode Set(%s): %x", name, mode);
  return BridgeRepModeSet(name, mode);
}

HXK_ReturnStatus GNRDevBridgeSetHAAdminState(GnrDevCall* c) {
  return UnderBridge(c, [&](BridgeInstance* inst) -> HXK_ReturnStatus {
    const uint32_t v = GnrDevU32(*c, kReqAdminHa);
    if (v < 1 || v > 3) return HXK_BAD_PARAM;
    return BridgeSetInstanceAdminHAState(inst, v);
  });
}

HXK_ReturnStatus GNRDevBridgeSet(GnrDevCall* c) {
  const char* name = GnrDevText(*c, kReqBridgeName, kBridgeNameLen);
  if (name == nullptr || *name == '\0') return HXK_BAD_PARAM;
  if (BridgeInstance* inst = BridgeGetInstanceByName(name, kBridgeByName)) {
    BridgeUnrefInstance(inst);
    return HXK_EXISTS;
  }
  return BridgeCreateBridgingInstance(name, GnrDevU32(*c, kReqBridgeId), 0);
}

HXK_ReturnStatus GNRDevBridgeDel(GnrDevCall* c) {
  const char* name = GnrDevText(*c, kReqBridgeName, kBridgeNameLen);
  if (name == nullptr) return HXK_BAD_PARAM;
  BridgeLifDelete(name, name);
  GnrWriteLock(gnrListLock);
  BridgeInstance* inst = BridgeGetInstanceByName(name, kBridgeByName);
  HXK_ReturnStatus st = inst != nullptr ? BridgeDestroyBridgingInstance(inst) : HXK_ReturnStatus{HXK_NOT_FOUND};
  GnrWriteUnlock(gnrListLock);
  if (inst != nullptr) BridgeUnrefInstance(inst);
  return st;
}

HXK_ReturnStatus GNRDevBridgeEnable(GnrDevCall* c) { return Enable(c, 1); }
HXK_ReturnStatus GNRDevBridgeDisable(GnrDevCall* c) { return Enable(c, 0); }

HXK_ReturnStatus GNRDevLifBridgeSet(GnrDevCall* c) {
  const char* bridge = GnrDevText(*c, kReqBridgeName, kBridgeNameLen);
  const char* sw = GnrDevText(*c, kReqLifSwitchId, GNR_CONN_SWITCH_ID_LEN);
  const char* lif = GnrDevText(*c, kReqLifName, GNR_NAME_LEN);
  if (bridge == nullptr || sw == nullptr || lif == nullptr || *lif == '\0') return HXK_BAD_PARAM;
  if (!ConnectionExists(sw)) return HXK_FAILURE;
  return BridgeLifAdd(bridge, sw, lif, nullptr, GnrDevU32(*c, kReqLifType), GnrDevU32(*c, kReqLifId), 0,
                      GnrDevU32(*c, kReqLifRepMode), kLifStateEnabled, 0);
}

HXK_ReturnStatus GNRDevLifBridgeDel(GnrDevCall* c) {
  const char* bridge = GnrDevText(*c, kReqBridgeName, kBridgeNameLen);
  const char* sw = GnrDevText(*c, kReqLifSwitchId, GNR_CONN_SWITCH_ID_LEN);
  const char* lif = GnrDevText(*c, kReqLifName, GNR_NAME_LEN);
  if (bridge == nullptr || sw == nullptr || lif == nullptr) return HXK_BAD_PARAM;
  if (!ConnectionExists(sw)) return HXK_FAILURE;
  HXK_ReturnStatus st = BridgeLifDelete(lif, bridge);
  return st == HXK_BUSY ? HXK_ReturnStatus{HXK_OK} : st;
}

// The LIF table holds the LIF, and the LIF its network, while the port is
// read.
HXK_ReturnStatus GNRDevBePortGet(GnrDevCall* c) {
  const char* name = GnrDevText(*c, kReqLifName, GNR_NAME_LEN);
  if (name == nullptr) return HXK_BAD_PARAM;
  return BridgeGetInfoByLifName(
      name,
      [](GnrLif* lif, void* arg) {
        BridgePort* port = BridgeGetNetworkBridgingPort(lif->bridgeNet);
        if (port == nullptr) return HXK_ReturnStatus{HXK_NOT_FOUND};
        const HXK_ReturnStatus st = Put(static_cast<GnrDevCall*>(arg), PortOf(port));
        BridgeUnrefPort(port);
        return st;
      },
      c);
}

namespace {

// One record for each object a walk gives, by put; a failure ends the walk
// and nothing is copied out.
template <typename T>
struct PutWalk {
  GnrDevCall* c;
  HXK_ReturnStatus (*put)(GnrDevCall*, T*);
  HXK_ReturnStatus st;
};

template <typename T>
bool PutOne(T* obj, void* arg) {
  auto* w = static_cast<PutWalk<T>*>(arg);
  return (w->st = w->put(w->c, obj)) == HXK_OK;
}

template <typename T, typename ForEach>
HXK_ReturnStatus PutAll(GnrDevCall* c, ForEach forEach, HXK_ReturnStatus (*put)(GnrDevCall*, T*)) {
  PutWalk<T> w{c, put, HXK_OK};
  forEach(PutOne<T>, &w);
  if (w.st != HXK_OK) c->produced = 0;
  return w.st;
}

HXK_ReturnStatus PutInstance(GnrDevCall* c, BridgeInstance* inst) { return Put(c, InstanceOf(inst)); }
HXK_ReturnStatus PutNetwork(GnrDevCall* c, BridgeNetwork* net) { return Put(c, NetworkOf(net)); }
HXK_ReturnStatus PutPort(GnrDevCall* c, BridgePort* port) { return Put(c, PortOf(port)); }
HXK_ReturnStatus PutLif(GnrDevCall* c, BridgeNetwork* net) {
  return net->lif != nullptr ? GnrDevPutLifRecord(c, net->lif) : HXK_ReturnStatus{HXK_OK};
}

}  // namespace

HXK_ReturnStatus GNRDevBridgeGetInstances(GnrDevCall* c) {
  return PutAll<BridgeInstance>(c, [](BridgeInstanceCB cb, void* arg) { BridgeInstanceForEach(cb, arg); },
                                PutInstance);
}

HXK_ReturnStatus GNRDevGetBridgeLifs(GnrDevCall* c) {
  return UnderBridge(c, [&](BridgeInstance* inst) -> HXK_ReturnStatus {
    return PutAll<BridgeNetwork>(c, [inst](BridgeNetworkCB cb, void* arg) { BridgeNetworkForEach(inst, cb, arg); },
                                 PutLif);
  });
}

HXK_ReturnStatus GNRDevBridgeGetInstance(GnrDevCall* c) {
  return UnderBridge(c, [&](BridgeInstance* inst) -> HXK_ReturnStatus { return Put(c, InstanceOf(inst)); });
}

HXK_ReturnStatus GNRDevBridgeGetNetworks(GnrDevCall* c) {
  return UnderBridge(c, [&](BridgeInstance* inst) -> HXK_ReturnStatus {
    return PutAll<BridgeNetwork>(c, [inst](BridgeNetworkCB cb, void* arg) { BridgeNetworkForEach(inst, cb, arg); },
                                 PutNetwork);
  });
}

HXK_ReturnStatus GNRDevBridgeGetPorts(GnrDevCall* c) {
  return UnderBridge(c, [&](BridgeInstance* inst) -> HXK_ReturnStatus {
    return UnderNetwork(c, inst, [&](BridgeNetwork* net) -> HXK_ReturnStatus {
      return PutAll<BridgePort>(c, [net](BridgePortCB cb, void* arg) { BridgePortForEach(net, cb, arg); }, PutPort);
    });
  });
}

namespace {

HXK_ReturnStatus PutFdb(GnrDevCall* c, BridgeFdbTable* t) {
  auto* buf = static_cast<BridgeFdbEntry*>(GNR_Alloc(kFdbMaxEntries * sizeof(BridgeFdbEntry)));
  if (buf == nullptr) return HXK_NO_MEMORY;
  const uint32_t n = BridgeDumpFdb(t, buf, kFdbMaxEntries);
  const uint32_t portFilter = GnrDevU32(*c, kReqPortFilter);
  static const uint8_t kAny[6] = {};
  const uint8_t* macFilter = c->in + kReqMac;
  const bool anyMac = std::memcmp(macFilter, kAny, 6) == 0;
  const uint64_t now = BridgeNow();
  HXK_ReturnStatus st = HXK_OK;
  for (uint32_t i = 0; i < n && st == HXK_OK; ++i) {
    const BridgeFdbEntry& e = buf[i];
    if ((portFilter != 0 && e.portId != portFilter) || (!anyMac && std::memcmp(e.mac, macFilter, 6) != 0)) continue;
    FdbRecord r{};
    std::memcpy(r.mac, e.mac, 6);
    r.vlan = e.vlan;
    const uint32_t vni = FdbVni(&e);
    r.vni[0] = static_cast<uint8_t>(vni);
    r.vni[1] = static_cast<uint8_t>(vni >> 8);
    r.vni[2] = static_cast<uint8_t>(vni >> 16);
    r.flags = FdbFlags(&e);
    r.idleSec = now > e.lastSeen ? Sec(now - e.lastSeen) : 0;
    r.portId = e.portId;
    st = Put(c, r);
  }
  GNR_Free(buf);
  if (st != HXK_OK) c->produced = 0;
  return st;
}

}  // namespace

HXK_ReturnStatus GNRDevBridgeGetMacTable(GnrDevCall* c) {
  return UnderBridge(c, [&](BridgeInstance* inst) -> HXK_ReturnStatus {
    if (U16(*c, kReqVlan) == 0 && GnrDevU32(*c, kReqVni) == 0) return PutFdb(c, &inst->fdb);
    return UnderNetwork(c, inst, [&](BridgeNetwork* net) -> HXK_ReturnStatus { return PutFdb(c, &net->fdb); });
  });
}

HXK_ReturnStatus GNRDevBridgeSetFdbEntry(GnrDevCall* c) {
  const uint32_t vlan = GnrDevU32(*c, kReqVlan), vni = GnrDevU32(*c, kReqVni);
  if (vlan > kMaxVlan || vni > kMaxVni) return HXK_BAD_PARAM;
  return UnderBridge(c, [&](BridgeInstance* inst) -> HXK_ReturnStatus {
    BridgeNetwork* net = BridgeGetNetwork(inst, static_cast<uint16_t>(vlan), vni);
    if (net == nullptr) return HXK_FAILURE;
    uint8_t mac[6];
    HXK_ReturnStatus st = HXK_BAD_PARAM;
    if (ParseMac(GnrDevText(*c, kReqMac, kMacTextLen), mac)) {
      if (GnrDevU32(*c, kReqValue) != 0)
        st = BridgeLearnFdbEntryByMac(inst, &inst->fdb, mac, static_cast<uint16_t>(vlan), GnrDevU32(*c, kReqPortFilter),
                                      vni, c->in[kReqFdbFlags], net);
      else
        st = BridgeDeleteFdbEntry(inst, &inst->fdb, mac, static_cast<uint16_t>(vlan), vni, 0, 1);
    }
    BridgeUnrefNetwork(net);
    return st;
  });
}

HXK_ReturnStatus GNRDevBridgeClearMacTable(GnrDevCall* c) {
  return UnderBridge(c, [&](BridgeInstance* inst) -> HXK_ReturnStatus {
    if (U16(*c, kReqVlan) == 0 && GnrDevU32(*c, kReqVni) == 0) {
      BridgeResetInstanceMacHashTable(inst);
      return HXK_OK;
    }
    return UnderNetwork(c, inst, [&](BridgeNetwork* net) -> HXK_ReturnStatus {
      BridgeResetInstanceMacHashTableOnNetwork(inst, net);
      return HXK_OK;
    });
  });
}

HXK_ReturnStatus GNRDevBridgeSetAgeingTime(GnrDevCall* c) {
  const uint64_t v = static_cast<uint64_t>(GnrDevU32(*c, kReqValue)) * BridgeCyclesPerSec();
  return UnderBridge(c, [&](BridgeInstance* inst) -> HXK_ReturnStatus {
    GnrWriteLock(inst->fdb.lock);
    inst->fdb.ageing = v;
    GnrWriteUnlock(inst->fdb.lock);
    return EveryNetwork(inst, [v](BridgeNetwork* net) { net->fdb.ageing = v; });
  });
}

HXK_ReturnStatus GNRDevBridgeSetfdbHoldTime(GnrDevCall* c) {
  const uint64_t v = static_cast<uint64_t>(GnrDevU32(*c, kReqValue)) * BridgeCyclesPerSec();
  return UnderBridge(c, [&](BridgeInstance* inst) -> HXK_ReturnStatus {
    return EveryNetwork(inst, [v](BridgeNetwork* net) { net->holdTime = v; });
  });
}

HXK_ReturnStatus GNRDevBridgeSetFRPFilterEnable(GnrDevCall* c) {
  const uint8_t v = static_cast<uint8_t>(GnrDevU32(*c, kReqValue) != 0);
  return UnderBridge(c, [&](BridgeInstance* inst) -> HXK_ReturnStatus {
    return EveryNetwork(inst, [v](BridgeNetwork* net) { net->holdEnabled = v; });
  });
}

HXK_ReturnStatus GNRDevBridgeSetUplinkFilterEnable(GnrDevCall* c) {
  BridgeSetUplinkFilterEnable(static_cast<int8_t>(c->in[kReqValue]) != 0);
  return HXK_OK;
}
