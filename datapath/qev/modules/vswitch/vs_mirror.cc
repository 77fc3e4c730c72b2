// The switch side of mirroring: session tables from the port and uplink
// properties pass the table check against this portset before anything
// else sees them.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "hxk/gns.h"
#include "hxk/netstack.h"
#include "vs_mirror_port.h"
#include "vswitch_int.h"

namespace mirror = ozn::vswitch::mirror;

namespace {

constexpr uint32_t kZVPortIDLen = 48;

struct PortIDSearch {
  const uint8_t* id;
  hxk_PortID found;
};

// A walk over the ports ends at the port with the searched ZVPort ID.
HXK_ReturnStatus MirrorGetPortIDCB(hxk_Portset*, hxk_PortID port, void* data) {
  auto* s = static_cast<PortIDSearch*>(data);
  if (port == 0) return HXK_OK;
  char id[kZVPortIDLen + 1] = {};
  if (hxk_PortLookupGNSPortID(port, id, sizeof id) != HXK_OK) return HXK_OK;  // not a distributed-switch port
  if (std::strncmp(id, reinterpret_cast<const char*>(s->id), kZVPortIDLen) != 0) return HXK_OK;
  s->found = port;
  return HXK_EXISTS;
}

HXK_ReturnStatus VSwitchMirrorPortEnableWithoutLock(hxk_Portset* ps, hxk_PortID port, void*);

class PortsetEnv : public mirror::SessionEnv {
 public:
  explicit PortsetEnv(hxk_Portset* ps) : ps_(ps) {}
  const char* PortsetName() override { return hxk_PortsetName(ps_); }
  bool QuillanEnabled() override { return hxk_QuillanIsEnabled(ps_) != HXK_FALSE; }
  HXK_ReturnStatus MirrorStackLookup() override {
    hxk_TcpipInstance inst = nullptr;
    HXK_ReturnStatus st = hxk_TcpipInstanceLookupByName("mirror", &inst);
    if (st == HXK_OK) hxk_TcpipInstanceRelease(inst);
    return st;
  }
  HXK_ReturnStatus GNSVersion(uint32_t* v) override { return hxk_PortsetLookupGNSVersion(ps_, v); }
  HXK_ReturnStatus ZVPortAlias(const uint8_t* id, char* alias) override {
    PortIDSearch s{id, 0};
    HXK_ReturnStatus st = hxk_PortsetForAllPorts(ps_, MirrorGetPortIDCB, &s);
    if (st == HXK_OK) return HXK_NOT_FOUND;
    if (st != HXK_EXISTS || s.found == 0) return st;
    return hxk_PortLookupGNSPortAlias(s.found, alias, mirror::kNameLen81);
  }
  HXK_ReturnStatus UplinkDeviceAlias(const char* device, char* alias) override {
    hxk_Uplink up = nullptr;
    HXK_ReturnStatus st = hxk_UplinkGetByName(device, &up);
    if (st != HXK_OK) return st;
    hxk_PortID port = 0;
    st = hxk_UplinkGetPortID(up, &port);
    if (st != HXK_OK) {
      VS_LOG_AS("ZVMirrorEntityIsUplink", 1, "Failed to get portID, uplink: %s:%s", device, hxk_StatusToString(st));
    } else if ((st = hxk_PortLookupGNSPortAlias(port, alias, mirror::kNameLen81)) != HXK_OK) {
      VS_LOG_AS("ZVMirrorEntityIsUplink", 1, "Failed to query port alias for %s:%s", device, hxk_StatusToString(st));
    }
    hxk_UplinkRelease(up);
    return st;
  }
  HXK_ReturnStatus UplinkPorts(char (*names)[mirror::kNameLen81], uint32_t max, uint32_t* n) override {
    const void* v = nullptr;
    uint32_t len = 0;
    HXK_ReturnStatus st = hxk_GNSPortsetDataGet(ps_, "com.talvor.common.uplinkPorts", &v, &len, 0);
    if (st != HXK_OK) return st;
    if (v == nullptr || len < 4) return HXK_NOT_FOUND;
    const auto* b = static_cast<const uint8_t*>(v);
    uint32_t count = 0;
    std::memcpy(&count, b, 4);
    // Only the names the value really holds.
    uint32_t have = (len - 4) / mirror::kNameLen81;
    *n = count < have ? count : have;
    if (*n > max) *n = max;
    for (uint32_t i = 0; i < *n; ++i) std::memcpy(names[i], b + 4 + i * mirror::kNameLen81, mirror::kNameLen81);
    return HXK_OK;
  }
  void Log(int urgency, const char* line) override { VS_LOG_AS(fn_, urgency, "%s", line); }
  HXK_ReturnStatus TeamUplinkByAlias(const char* alias, char* device) override {
    auto* vs = static_cast<VSwitch*>(hxk_PortsetPrivDataGet(ps_));
    VSUplink* u = vs ? TeamVS_FindUplinkByPortName(vs, alias) : nullptr;
    if (u == nullptr) return HXK_NOT_FOUND;
    std::memcpy(device, u->name, sizeof u->name);
    return HXK_OK;
  }
  HXK_ReturnStatus PnicToPortId(const char* device, uint32_t* port) override {
    hxk_Uplink up = nullptr;
    HXK_ReturnStatus st = hxk_UplinkGetByName(device, &up);
    if (st != HXK_OK) return st;
    hxk_PortID id = 0;
    st = hxk_UplinkGetPortID(up, &id);
    hxk_UplinkRelease(up);
    *port = id;
    return st;
  }
  HXK_ReturnStatus PortZVPortID(uint32_t port, uint8_t* id) override {
    char buf[kZVPortIDLen + 1] = {};
    HXK_ReturnStatus st = hxk_PortLookupGNSPortID(port, buf, sizeof buf);
    if (st == HXK_OK) std::memcpy(id, buf, kZVPortIDLen);
    return st;
  }
  bool ZVPortEnabled(const uint8_t* id) override {
    PortIDSearch s{id, 0};
    if (hxk_PortsetForAllPorts(ps_, MirrorGetPortIDCB, &s) != HXK_EXISTS) return false;
    VSwitchPortData* p = VSPort(s.found);
    return p != nullptr && (p->flags.load() & VSP_ENABLED);
  }
  bool UplinkUsedInLSPolicies(const char (*aliases)[mirror::kNameLen81], uint32_t n, char* policy,
                              bool* lspDefault) override {
    auto* vs = static_cast<VSwitch*>(hxk_PortsetPrivDataGet(ps_));
    if (vs == nullptr) return false;
    for (TeamPolicy* p = vs->team.policyList.next; p != &vs->team.policyList; p = p->next) {
      if (p->kind != TEAM_POLICY_LS) continue;
      const uint32_t names = std::min<uint32_t>(p->numActive + p->numStandby, HXK_TEAM_MAX_UPLINKS);
      for (uint32_t i = 0; i < names; ++i)
        for (uint32_t j = 0; j < n; ++j)
          if (!std::strncmp(p->uplinkPortName[i], aliases[j], kNameLen)) {
            std::snprintf(policy, 137, "%s", p->frp.name);
            *lspDefault = !std::strncmp(p->frp.name, vs->team.defaultLSPPolicyName, kPolicyNameLen);
            return true;
          }
    }
    return false;
  }
  HXK_ReturnStatus RemoveUplinkFromNonLSPDefPolicy(const char (*aliases)[mirror::kNameLen81], uint32_t n) override {
    return TeamVS_RemoveUplinkFromNonLSPDefPolicy(ps_, aliases, n);
  }
  HXK_ReturnStatus AddUplinkToNonLSPDefPolicy(const char (*aliases)[mirror::kNameLen81], uint32_t n) override {
    return TeamVS_AddUplinkToNonLSPDefPolicy(ps_, aliases, n);
  }
  void PostTeamingConflict(const char* dname, const char* policy, uint32_t failCode) override {
    VS_LOG_AS("MirrorSessionTeamingCheck", 1, "session %s conflicts with teaming policy %s (%u)", dname, policy,
              failCode);
  }
  HXK_ReturnStatus EnableActivePorts() override {
    return hxk_PortsetForAllPorts(ps_, VSwitchMirrorPortEnableWithoutLock, nullptr);
  }
  void As(const char* fn) { fn_ = fn; }
 protected:
  hxk_Portset* ps_;
  const char* fn_ = "MirrorSessionTableSanityCheck";
};

// The queue's and the sends' lines come once per batch under load: they go
// to the throttled log.
void AgentLog(int urgency, const char* line) {
  if (std::strncmp(line, "mirror agent: ", 14) == 0 && std::strcmp(line + 14, "agent world exited") != 0)
    VS_TLOG(urgency, HXK_OK, "MirrorAgentSendEncapedPkt", "%s", line);
  else
    VS_LOG_AS("MirrorAgentWorldFunc", urgency, "%s", line);
}

HXK_ReturnStatus CheckTable(hxk_Portset* ps, const void* table, uint32_t len, const char* fn) {
  if (len < sizeof(mirror::TableHeader)) {
    VS_LOG_AS(fn, 1, "ps %s: error, bad session table size %u", hxk_PortsetName(ps), len);
    return HXK_BAD_PARAM;
  }
  PortsetEnv env(ps);
  return mirror::SessionTableSanityCheck(env, static_cast<const uint8_t*>(table), len);
}

uint16_t gDeferCall = OZN_RCU_CALL_NONE;

struct DeferNode {
  hxk_uint64 rcu;  // first: the core hands back its address
  void (*fn)(void*);
  void* p;
};

void DeferredRun(hxk_uint64* rcu) {
  auto* n = reinterpret_cast<DeferNode*>(rcu);
  n->fn(n->p);
  delete n;
}

}  // namespace

namespace ozn::vswitch::mirror {

void Defer(void (*fn)(void*), void* p) {
  auto* n = gDeferCall == OZN_RCU_CALL_NONE ? nullptr : new (std::nothrow) DeferNode{0, fn, p};
  if (n == nullptr) {
    // No deferred calls (or no memory for the node): wait the readers out here.
    OZN_RCUDomainBarrier();
    fn(p);
    return;
  }
  OZN_RCUCallAfterGracePeriod(gDeferCall, &n->rcu);
}

MirrorPsState* PsState(VSwitch* vs) { return vs ? vs->mirror.load(std::memory_order_acquire) : nullptr; }

MirrorPortState* PortState(VSwitchPortData* port) {
  MirrorPortState* m = port->mirror.load(std::memory_order_acquire);
  if (m == nullptr && (m = new (std::nothrow) MirrorPortState) != nullptr)
    port->mirror.store(m, std::memory_order_release);
  return m;
}

bool StatsOn() { return VSRuntimeOption(nullptr, VS_RT_OPT_ALLOW_MIRROR_STATS) == 1; }

}  // namespace ozn::vswitch::mirror

using mirror::LightList;
using mirror::LightSession;
using mirror::MirrorEntity;
using mirror::MirrorSession;

namespace {

// ---- light sessions ----

LightSession* LightCreate(const MirrorSession& s) {
  auto* l = new (std::nothrow) LightSession;
  auto* d = new (std::nothrow) mirror::LightDsts;
  if (l == nullptr || d == nullptr) {
    delete l;
    delete d;
    return nullptr;
  }
  std::memcpy(l->sid, s.sid, sizeof l->sid);
  std::memcpy(l->dname, s.dname, sizeof l->dname);
  l->type = s.type;
  l->cfg = s.cfg;
  for (const MirrorEntity* e : s.active) d->e.push_back(*e);
  if (d->e.empty()) {
    delete d;
    d = nullptr;
  }
  l->dsts.store(d, std::memory_order_relaxed);
  l->rules = s.rules;
  if (!l->rules.empty()) l->rulesKey = mirror::SharedRulesKey(l->rules);
  return l;
}

void LightPut(LightSession* l) {
  if (--l->refCount == 0) mirror::DeferDelete(l);
}

LightSession* ListFind(MirrorPortState* mp, int dir, const char* sid) {
  if (const LightList* l = mp->lists[dir].load(std::memory_order_acquire))
    for (LightSession* s : *l)
      if (!std::strncmp(s->sid, sid, 32)) return s;
  return nullptr;
}

// Publishes the list with `add` appended, or without `drop`.
bool ListReplace(MirrorPortState* mp, int dir, LightSession* add, LightSession* drop) {
  const LightList* old = mp->lists[dir].load(std::memory_order_acquire);
  auto* n = old ? new (std::nothrow) LightList(*old) : new (std::nothrow) LightList;
  if (n == nullptr) return false;
  if (add) n->push_back(add);
  if (drop) n->erase(std::remove(n->begin(), n->end(), drop), n->end());
  if (n->empty()) {
    delete n;
    n = nullptr;
  }
  mp->lists[dir].store(n, std::memory_order_release);
  mirror::DeferDelete(old);
  return true;
}

// direction 1 sourceIn, 2 sourceOut.
void LightSessionListRemove(const MirrorSession& s, int direction, MirrorPortState* mp) {
  if (s.roles[direction].empty()) return;
  LightSession* l = ListFind(mp, direction - 1, s.sid);
  if (l == nullptr || !ListReplace(mp, direction - 1, nullptr, l)) return;
  LightPut(l);
  VS_LOG_AS("Mirror_LightSessionListRemove", 1, "session %s: succeeded to remove light session, direction is %d",
            s.sid, direction);
}

bool LightSessionAdd(MirrorPortState* mp, const MirrorSession& s) {
  if (s.type == mirror::kRMirrorDst) return true;
  const bool in = !s.roles[mirror::kSourceIn].empty(), out = !s.roles[mirror::kSourceOut].empty();
  if (!in && !out) return true;
  LightSession* l = LightCreate(s);
  if (l == nullptr) {
    VS_LOG_AS("Mirror_LightMirrorSessionAdd", 1, "Failed to alloc memory for LightMirrorSession");
    return false;
  }
  if (in && !ListReplace(mp, 0, l, nullptr)) {
    VS_LOG_AS("Mirror_LightMirrorSessionAdd", 1, "Failed to alloc memory for LightMirrorSessionLink");
    delete l;
    return false;
  }
  if (out) {
    if (in) ++l->refCount;
    if (!ListReplace(mp, 1, l, nullptr)) {
      VS_LOG_AS("Mirror_LightMirrorSessionAdd", 1, "Failed to alloc memory for LightMirrorSessionLink");
      if (in) --l->refCount;
      else delete l;
      return false;
    }
  }
  return true;
}

// direction 1 sourceIn, 2 sourceOut.
HXK_ReturnStatus UplinkSessionAdd(const MirrorSession& s, VSwitchPortData* port, int direction) {
  MirrorPortState* mp = mirror::PortState(port);
  const char* dir = direction == 1 ? "srcIn" : "srcOut";
  if (mp && ListFind(mp, direction - 1, s.sid)) {
    VS_LOG_AS("VSwitchPortUplinkSessionAdd", 1, "Skip existed uplink light session diretion %s", dir);
    return HXK_OK;
  }
  LightSession* l = mp ? LightCreate(s) : nullptr;
  if (l == nullptr) {
    VS_LOG_AS("VSwitchPortUplinkSessionAdd", 1, "Failed to alloc memory for LightMirrorSession");
    return HXK_NO_MEMORY;
  }
  if (!ListReplace(mp, direction - 1, l, nullptr)) {
    VS_LOG_AS("VSwitchPortUplinkSessionAdd", 1, "Failed to alloc memory for LightMirrorSessionLink");
    delete l;
    return HXK_NO_MEMORY;
  }
  VS_LOG_AS("VSwitchPortUplinkSessionAdd", 1, "Add uplink light %s session: %s for port: 0x%x", dir, s.dname,
            port->portID);
  return HXK_OK;
}

void UplinkSessionRemove(const MirrorSession& s, VSwitchPortData* port, int direction) {
  MirrorPortState* mp = port->mirror.load();
  VS_LOG_AS("VSwitchPortUplinkSessionRemove", 1, "Remove uplink light %s session: %s for port: 0x%x",
            direction == 1 ? "srcIn" : "srcOut", s.dname, port->portID);
  if (mp) LightSessionListRemove(s, direction, mp);
}

hxk_PortID ZVPortToPort(hxk_Portset* ps, const uint8_t* id) {
  PortIDSearch s{id, 0};
  return hxk_PortsetForAllPorts(ps, MirrorGetPortIDCB, &s) == HXK_EXISTS ? s.found : 0;
}

// The destination copies of the session's light sessions follow `e`.
void UpdateLightSessionActiveDst(MirrorPsState* m, const MirrorSession& s, const MirrorEntity& e, bool add) {
  for (int role : {mirror::kSourceIn, mirror::kSourceOut}) {
    for (const auto& src : s.roles[role]) {
      hxk_PortID port = 0;
      if (s.cfg.flags & mirror::kFlagUplinkSession) {
        char alias[kNameLen] = {};
        std::memcpy(alias, src->value, sizeof src->value);
        VSUplink* u = TeamVS_FindUplinkByPortName(m->vs, alias);
        if (u == nullptr) {
          VS_LOG_AS("Mirror_UpdateLightSessionActiveDst", 1,
                    "Can't update uplink session, unable to find portid for uplink alias %s: %s", alias,
                    hxk_StatusToString(HXK_NOT_FOUND));
          continue;
        }
        port = u->portID;
      } else if (src->type == mirror::kEntZVPort) {
        port = ZVPortToPort(m->ps, src->value);
      }
      VSwitchPortData* pd = port ? VSPort(port) : nullptr;
      MirrorPortState* mp = pd ? pd->mirror.load() : nullptr;
      LightSession* l = mp ? ListFind(mp, role - 1, s.sid) : nullptr;
      if (l == nullptr) continue;
      const mirror::LightDsts* old = l->dsts.load(std::memory_order_acquire);
      auto has = [&](const MirrorEntity& x) { return !mirror::EntityCompare(&x, &e); };
      auto it = old ? std::find_if(old->e.begin(), old->e.end(), has) : std::vector<MirrorEntity>::const_iterator{};
      const bool there = old && it != old->e.end();
      // A copy made before the port was attached lacks its port number.
      if (add && there && it->portNumber == e.portNumber) continue;
      if (!add && !there) continue;
      auto* n = new (std::nothrow) mirror::LightDsts;
      if (n == nullptr) continue;
      if (old) n->e = old->e;
      if (add && there) {
        n->e[it - old->e.begin()].portNumber = e.portNumber;
      } else if (add) {
        n->e.push_back(e);
      } else {
        n->e.erase(std::remove_if(n->e.begin(), n->e.end(), has), n->e.end());
      }
      if (n->e.empty()) {
        delete n;
        n = nullptr;
      }
      l->dsts.store(n, std::memory_order_release);
      mirror::DeferDelete(old);
    }
  }
}

// ---- the promiscuous session's destinations ----

void PromiscPublish(MirrorPsState* m, uint32_t port, bool add) {
  const std::vector<uint32_t>* old = m->promiscDsts.load(std::memory_order_acquire);
  const bool there = old && std::find(old->begin(), old->end(), port) != old->end();
  if (add == there) return;
  auto* n = old ? new (std::nothrow) std::vector<uint32_t>(*old) : new (std::nothrow) std::vector<uint32_t>;
  if (n == nullptr) return;
  if (add) n->push_back(port);
  else n->erase(std::remove(n->begin(), n->end(), port), n->end());
  if (n->empty()) {
    delete n;
    n = nullptr;
  }
  m->promiscDsts.store(n, std::memory_order_release);
  mirror::DeferDelete(old);
}

// The datapath's copy of the RSPAN entries, statistics carried over.
void RspanPublish(MirrorPsState* m) {
  std::vector<mirror::RspanDstSession>* old = m->rspan.load(std::memory_order_acquire);
  std::vector<mirror::RspanDstSession>* n = nullptr;
  if (!m->reg.rspanDstList.empty()) {
    if (old)
      for (auto& d : m->reg.rspanDstList)
        for (const auto& o : *old)
          if (!std::memcmp(o.sid, d.sid, 32) && o.vlan == d.vlan && !mirror::EntityCompare(&o.dst, &d.dst))
            std::memcpy(d.stats, o.stats, sizeof d.stats);
    n = new (std::nothrow) std::vector<mirror::RspanDstSession>(m->reg.rspanDstList);
  }
  if (n == nullptr && old && !m->reg.rspanDstList.empty()) return;  // keep the old view
  m->rspan.store(n, std::memory_order_release);
  mirror::DeferDelete(old);
}

// ---- port attachment ----

HXK_ReturnStatus InsertElement(VSwitchPortData* port, int which, std::atomic<hxk_IOChainHandle>* slot);
void RemoveElements(VSwitchPortData* port, const char* fn, bool all);

HXK_ReturnStatus PortEnable(hxk_Portset* ps, VSwitchPortData* port) {
  const hxk_PortID id = port->portID;
  if (id == 0) return HXK_OK;
  MirrorPsState* m = mirror::PsState(port->vswitch);
  if (m == nullptr) return HXK_OK;
  if (VSwitch_IsMARROW(ps)) {
    hxk_Bool up = HXK_FALSE;
    if (hxk_GNSPortFlagIsSet(id, HXK_GNS_PORT_FLAG_LINK_UP, &up) != HXK_OK) {
      VS_LOG_AS("Mirror_PortEnable", 1, "Failed to get port %x linkup flag", id);
      return HXK_OK;
    }
    if (!up) {
      VS_LOG_AS("Mirror_PortEnable", 1, "port %x is not linkup, skip this port", id);
      return HXK_OK;
    }
  }
  MirrorPortState* mp = mirror::PortState(port);
  if (mp == nullptr) return HXK_NO_MEMORY;
  if (port->ethFRP.flags & HXK_ETH_FILTER_PROMISC) {
    PromiscPublish(m, id, true);
    mp->promiscDst = true;
  }
  if (!(port->flags.load() & VSP_MARROW)) return HXK_OK;
  mirror::EHTElem* el = mp->entity.load();
  if (el == nullptr) {
    char gns[128] = {};
    HXK_ReturnStatus st = hxk_PortsetLookupGNSID(ps, gns, sizeof gns);
    if (st != HXK_OK) {
      VS_LOG_AS("Mirror_PortEnable", 2, "Unable to find gnsID for portset %s : %s", hxk_PortsetName(ps),
                hxk_StatusToString(st));
      return st;
    }
    char zv[kZVPortIDLen + 1] = {};
    if ((st = hxk_PortLookupGNSPortID(id, zv, sizeof zv)) != HXK_OK) {
      VS_LOG_AS("Mirror_PortEnable", 2, "Unable to find zvportId for port %x : %s", id, hxk_StatusToString(st));
      return st;
    }
    MirrorEntity key;
    key.type = mirror::kEntZVPort;
    std::memcpy(key.value, zv, kZVPortIDLen);
    el = m->reg.eht->Find(key);
    if (el == nullptr) {
      if (!(port->flags.load() & VSP_UPLINK)) return HXK_OK;
      char alias[kNameLen] = {};
      if ((st = hxk_PortLookupGNSPortAlias(id, alias, sizeof alias)) != HXK_OK) {
        VS_LOG_AS("Mirror_PortEnable", 1, "ps %s: can't find port alias for port 0x%x: %s", hxk_PortsetName(ps), id,
                  hxk_StatusToString(st));
        return st;
      }
      std::memset(key.value, 0, sizeof key.value);
      std::memcpy(key.value, alias, std::min<size_t>(std::strlen(alias), sizeof key.value));
      if ((el = m->reg.eht->Find(key)) == nullptr) return HXK_OK;
    }
    if (auto* other = static_cast<VSwitchPortData*>(el->attachedPort); other && other != port)
      if (MirrorPortState* omp = other->mirror.load()) omp->entity.store(nullptr);
    el->attachedPort = port;
    mp->entity.store(el, std::memory_order_release);
  }
  for (int role : {mirror::kSourceIn, mirror::kSourceOut})
    for (MirrorSession* s : el->roles[role])
      if (s->cfg.flags & mirror::kFlagUplinkSession) UplinkSessionAdd(*s, port, role);
  bool noNormal = false;
  for (MirrorSession* s : el->roles[mirror::kDestination]) {
    noNormal |= (s->cfg.flags & mirror::kFlagNoNormalTraffic) != 0;
    for (const auto& d : s->roles[mirror::kDestination]) {
      if (mirror::EntityCompare(d.get(), &el->ent)) continue;
      d->portNumber = id;
      if (std::find(s->active.begin(), s->active.end(), d.get()) == s->active.end()) s->active.push_back(d.get());
      UpdateLightSessionActiveDst(m, *s, *d, true);
    }
  }
  mp->noNormalDst.store(noNormal, std::memory_order_release);
  HXK_ReturnStatus st;
  if (!el->roles[mirror::kSourceOut].empty() && (st = InsertElement(port, 0, &mp->outIoc)) != HXK_OK) return st;
  if (!el->roles[mirror::kSourceIn].empty() && (port->flags.load() & VSP_UPLINK) &&
      (st = InsertElement(port, 1, &mp->inIoc)) != HXK_OK) {
    RemoveElements(port, "Mirror_PortEnable", false);
    return st;
  }
  if (noNormal && (st = InsertElement(port, 2, &mp->noNormalIoc)) != HXK_OK) {
    RemoveElements(port, "Mirror_PortEnable", false);
    return st;
  }
  return HXK_OK;
}

HXK_ReturnStatus VSwitchMirrorPortEnableWithoutLock(hxk_Portset* ps, hxk_PortID port, void*) {
  if (port == VS_PORT_ID_NONE) return HXK_OK;
  VSwitchPortData* pd = VSPort(port);
  if (pd == nullptr || !(pd->flags.load() & (VSP_ENABLED | VSP_ENABLING))) return HXK_OK;
  return PortEnable(ps, pd);
}

// ---- the three elements ----
// A status other than HXK_OK would end the chain and drop the frames: a
// copy that failed must not cost the traffic it was made of.

HXK_ReturnStatus FromIOC(hxk_IOChainHandle, hxk_PortID port, hxk_PktList* list, void*) {
  if (VSwitchPortData* pd = VSPort(port)) Mirror_DispatchFromPort(nullptr, pd->vswitch, pd, list, 1);
  return HXK_OK;
}

HXK_ReturnStatus FromIOCIngress(hxk_IOChainHandle, hxk_PortID port, hxk_PktList* list, void*) {
  VSwitchPortData* pd = VSPort(port);
  if (MirrorPsState* m = pd ? mirror::PsState(pd->vswitch) : nullptr) mirror::MirrorDoDispatch(m, pd, list, 0);
  return HXK_OK;
}

HXK_ReturnStatus NoInputFilter(hxk_IOChainHandle, hxk_PortID, hxk_PktList* list, void*) {
  hxk_PktListReleaseAllPkts(list);
  return HXK_OK;
}

void IOChainRemoveCB(hxk_IOChainHandle self, hxk_PortID port, void*) {
  VSwitchPortData* pd = VSPort(port);
  MirrorPortState* mp = pd ? pd->mirror.load() : nullptr;
  if (mp == nullptr) return;
  for (auto* slot : {&mp->outIoc, &mp->inIoc, &mp->noNormalIoc}) {
    hxk_IOChainHandle h = self;
    slot->compare_exchange_strong(h, nullptr);
  }
}

std::string InputRank() {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s.%u", "VSWITCH_MIRROR_INPUT", OZN_BUILD_NUMBER);
  return buf;
}

// which: 0 mirror-out, 1 mirror-in-uplink, 2 no-normal-IO.
HXK_ReturnStatus InsertElement(VSwitchPortData* port, int which, std::atomic<hxk_IOChainHandle>* slot) {
  if (slot->load() != nullptr) return HXK_OK;
  static const char* const names[] = {"vswitch-mirror-out", "vswitch-mirror-in-uplink", "vswitch-mirror-no-normalIO"};
  static const hxk_IOChainFn fns[] = {FromIOC, FromIOCIngress, NoInputFilter};
  const std::string rank = which == 0 ? "PRE_TERMINAL" : which == 1 ? InputRank() : "FILTER";
  hxk_IOChainInsertProps p{};
  p.moduleID = vswitchModID;
  p.portID = port->portID;
  p.name = names[which];
  p.chain = which == 0 ? HXK_IOCHAIN_OUTPUT : HXK_IOCHAIN_INPUT;
  p.flags = which == 2 ? 1 : 0;  // order
  p.rank = rank.c_str();
  p.fn = fns[which];
  p.preRemove = IOChainRemoveCB;
  hxk_IOChainHandle h = nullptr;
  HXK_ReturnStatus st = hxk_IOChainInsert(&p, &h);
  if (st == HXK_OK) slot->store(h);
  return st;
}

// The enable's undo takes the first two; disable all three.
void RemoveElements(VSwitchPortData* port, const char* fn, bool all) {
  MirrorPortState* mp = port->mirror.load();
  if (mp == nullptr) return;
  const struct {
    std::atomic<hxk_IOChainHandle>* slot;
    const char* name;
  } els[] = {{&mp->outIoc, "mirrorOutIoc"}, {&mp->inIoc, "mirrorInIoc"}, {&mp->noNormalIoc, "mirrorNoNormalIOIoc"}};
  for (int i = 0; i < (all ? 3 : 2); ++i) {
    hxk_IOChainHandle h = els[i].slot->load();
    if (h == nullptr) continue;
    HXK_ReturnStatus st = hxk_IOChainRemove(h);
    if (st != HXK_OK) {
      VS_LOGST_AS(fn, 1, st, "Failed to remove vswitch IOChain link %s on port %d : %s", els[i].name, port->portID,
                  hxk_StatusToString(st));
      continue;
    }
    els[i].slot->store(nullptr);
  }
}

void PortDetach(MirrorPsState* m, VSwitchPortData* port, MirrorPortState* mp) {
  mirror::EHTElem* el = mp->entity.load();
  if (el == nullptr) return;
  for (int role : {mirror::kSourceIn, mirror::kSourceOut})
    for (MirrorSession* s : el->roles[role])
      if (s->cfg.flags & mirror::kFlagUplinkSession) UplinkSessionRemove(*s, port, role);
  for (MirrorSession* s : el->roles[mirror::kDestination])
    for (const auto& d : s->roles[mirror::kDestination]) {
      if (mirror::EntityCompare(d.get(), &el->ent)) continue;
      auto it = std::find(s->active.begin(), s->active.end(), d.get());
      if (it == s->active.end()) continue;
      UpdateLightSessionActiveDst(m, *s, *d, false);
      d->portNumber = 0;
      s->active.erase(it);
    }
  el->attachedPort = nullptr;
  mp->entity.store(nullptr);
  mp->noNormalDst.store(false, std::memory_order_release);
}

// ---- applying a port's or the uplinks' table ----

// Light sessions and attachments that point into a session the registry
// drops: the element may go with it.
void ForgetElements(MirrorPsState* m, const MirrorSession& s) {
  hxk_PortsetForAllPorts(
      m->ps,
      [](hxk_Portset*, hxk_PortID port, void* data) -> HXK_ReturnStatus {
        VSwitchPortData* pd = VSPort(port);
        MirrorPortState* mp = pd ? pd->mirror.load() : nullptr;
        auto* s = static_cast<const MirrorSession*>(data);
        if (mp == nullptr) return HXK_OK;
        if (s->cfg.flags & mirror::kFlagUplinkSession) {
          LightSessionListRemove(*s, 1, mp);
          LightSessionListRemove(*s, 2, mp);
        }
        return HXK_OK;
      },
      const_cast<MirrorSession*>(&s));
}

void SessionRemove(PortsetEnv& env, MirrorPsState* m, MirrorSession* s) {
  // The last reference takes the session's entities out of the table:
  // detach the ports first, re-attach what still has a session afterwards.
  const bool last = s->refCount == 1;
  if (last) {
    ForgetElements(m, *s);
    hxk_PortsetForAllPorts(
        m->ps,
        [](hxk_Portset*, hxk_PortID port, void* data) -> HXK_ReturnStatus {
          VSwitchPortData* pd = VSPort(port);
          MirrorPortState* mp = pd ? pd->mirror.load() : nullptr;
          if (mp && mp->entity.load()) {
            PortDetach(static_cast<MirrorPsState*>(data), pd, mp);
            RemoveElements(pd, "VSwitchMirrorPortDisable", true);
          }
          return HXK_OK;
        },
        m);
  }
  mirror::SessionRemove(env, m->reg, *s);
  if (last) {
    env.EnableActivePorts();
    RspanPublish(m);
  }
}

HXK_ReturnStatus SocketsFor(const MirrorSession& s) {
  bool v4 = false, v6 = false;
  for (const MirrorEntity* d : s.active)
    if (d->type == mirror::kEntIP) (d->value[0] ? v6 : v4) = true;
  return mirror::AgentSocketInit(mirror::AgentSockets(), s.cfg.stack != 0, v4, v6);
}

}  // namespace

HXK_ReturnStatus Mirror_UpdateSessionsFromZVPortData(hxk_Portset* ps, hxk_PortID portID, const void* table,
                                                     uint32_t len) {
  static const char* const fn = "Mirror_UpdateSessionsFromZVPortData";
  HXK_ReturnStatus st;
  if (table != nullptr && (st = CheckTable(ps, table, len, fn)) != HXK_OK) return st;
  VSwitchPortData* port = portID == VS_PORT_ID_NONE ? nullptr : VSPort(portID);
  MirrorPsState* m = mirror::PsState(static_cast<VSwitch*>(hxk_PortsetPrivDataGet(ps)));
  MirrorPortState* mp = port && m ? mirror::PortState(port) : nullptr;
  if (mp == nullptr) {
    VS_LOG_AS(fn, 2, "Can't find port %d while configuring mirror sessions on it.", static_cast<int>(portID));
    return HXK_OK;
  }
  PortsetEnv env(ps);
  env.As(fn);
  if (table == nullptr) {
    std::vector<MirrorSession*> all;
    all.swap(mp->sessions);
    for (MirrorSession* s : all) {
      LightSessionListRemove(*s, 1, mp);
      LightSessionListRemove(*s, 2, mp);
      SessionRemove(env, m, s);
    }
    return HXK_OK;
  }
  std::vector<mirror::SessionPtr> add;
  std::vector<MirrorSession*> remove;
  if ((st = mirror::SessionTableDiffGet(env, mp->sessions, static_cast<const uint8_t*>(table), &add, &remove)) !=
      HXK_OK)
    return st;
  for (MirrorSession* s : remove) {
    auto it = std::find(mp->sessions.begin(), mp->sessions.end(), s);
    if (it == mp->sessions.end()) continue;
    mp->sessions.erase(it);
    LightSessionListRemove(*s, 1, mp);
    LightSessionListRemove(*s, 2, mp);
    SessionRemove(env, m, s);
  }
  const char* name = hxk_PortsetName(ps);
  for (auto& s : add) {
    if (s->type == mirror::kERMirrorSrc && (st = SocketsFor(*s)) != HXK_OK) return st;
    MirrorSession* existing = nullptr;
    MirrorSession* raw = s.get();
    if ((st = mirror::SessionAdd(env, m->reg, s, &existing)) != HXK_OK) return st;
    MirrorSession* running = existing ? existing : raw;
    s.reset();  // an equal running session took its place
    RspanPublish(m);
    mp->sessions.push_back(running);
    if (!LightSessionAdd(mp, *running)) {
      VS_LOG_AS(fn, 2, "ps %s, session %s: failed to add light session: %s", name, running->dname,
                hxk_StatusToString(HXK_NO_MEMORY));
      return HXK_NO_MEMORY;
    }
    if (running->type != mirror::kRMirrorDst)
      VS_LOG_AS(fn, 1, "ps %s, session %s: succeeded to add light session", name, running->dname);
  }
  return HXK_OK;
}

HXK_ReturnStatus Mirror_UpdateUplinkSessions(hxk_Portset* ps, const void* table, uint32_t len) {
  static const char* const fn = "Mirror_UpdateUplinkSessions";
  MirrorPsState* m = mirror::PsState(static_cast<VSwitch*>(hxk_PortsetPrivDataGet(ps)));
  HXK_ReturnStatus st;
  if (table != nullptr && (st = CheckTable(ps, table, len, fn)) != HXK_OK) return st;
  if (m == nullptr) return HXK_OK;
  PortsetEnv env(ps);
  env.As(fn);
  auto drop = [&](MirrorSession* s) {
    if (!(s->cfg.flags & mirror::kFlagUplinkSession)) {
      VS_LOG_AS(fn, 1, "skip non-uplink mirror session %s", s->sid);
      return;
    }
    VS_LOG_AS(fn, 1, "remove original uplink mirror session %s", s->sid);
    SessionRemove(env, m, s);
  };
  if (table == nullptr) {
    std::vector<MirrorSession*> all = m->reg.sessions;
    for (MirrorSession* s : all) drop(s);
    return HXK_OK;
  }
  std::vector<mirror::SessionPtr> add;
  std::vector<MirrorSession*> remove;
  if ((st = mirror::SessionTableDiffGet(env, m->reg.sessions, static_cast<const uint8_t*>(table), &add, &remove)) !=
      HXK_OK)
    return st;
  for (MirrorSession* s : remove) drop(s);
  for (auto& s : add) {
    s->cfg.flags |= mirror::kFlagUplinkSession;
    if (s->type == mirror::kERMirrorSrc && (st = SocketsFor(*s)) != HXK_OK) return st;
    MirrorSession* existing = nullptr;
    if ((st = mirror::SessionAdd(env, m->reg, s, &existing)) != HXK_OK) return st;
    s.reset();
    RspanPublish(m);
  }
  return HXK_OK;
}

namespace {
HXK_ReturnStatus RxDispatchPerPortCB(hxk_Portset*, hxk_PortID port, void* data) {
  VSwitchPortData* pd = port == VS_PORT_ID_NONE ? nullptr : VSPort(port);
  if (pd == nullptr) return HXK_OK;
  if (data) pd->flags |= VSP_MIRROR_RX_DISPATCHER;
  else pd->flags &= ~VSP_MIRROR_RX_DISPATCHER;
  return HXK_OK;
}
}  // namespace

HXK_ReturnStatus Mirror_DispatcherFlagSet(hxk_Portset* ps, const void* value, uint32_t) {
  auto* vs = static_cast<VSwitch*>(hxk_PortsetPrivDataGet(ps));
  if (vs == nullptr) return HXK_OK;
  if (value) vs->flags |= VS_MIRROR_RX_DISPATCHER;
  else vs->flags &= ~VS_MIRROR_RX_DISPATCHER;
  hxk_PortsetForAllPorts(ps, RxDispatchPerPortCB, value ? vs : nullptr);
  return HXK_OK;
}

// The agent world and the deferred frees live from the module's start to
// its end.
HXK_ReturnStatus Mirror_Init(const char*) {
  HXK_ReturnStatus st = OZN_RCUDeferredCallRegister(vswitchModID, DeferredRun, &gDeferCall);
  if (st != HXK_OK) {
    VS_LOG(2, "Failed to register MirrorEntity RCU: %s", hxk_StatusToString(st));
    gDeferCall = OZN_RCU_CALL_NONE;
    return st;
  }
  if ((st = mirror::AgentWorldInit(vswitchModID, AgentLog)) != HXK_OK) {
    VS_LOG(2, "Mirror agent init failed: %s", hxk_StatusToString(st));
    OZN_RCUDeferredCallUnregister(gDeferCall);
    gDeferCall = OZN_RCU_CALL_NONE;
  }
  return st;
}

void Mirror_Cleanup() {
  mirror::AgentWorldDestroy();
  if (gDeferCall != OZN_RCU_CALL_NONE) OZN_RCUDeferredCallUnregister(gDeferCall);
  gDeferCall = OZN_RCU_CALL_NONE;
}

// ---- what the rest of the switch asks ----

HXK_ReturnStatus Mirror_PromiscSessionCreate(hxk_Portset* ps, VSwitch* vs) {
  auto* m = new (std::nothrow) MirrorPsState;
  auto* l = new (std::nothrow) LightSession;
  if (m == nullptr || l == nullptr || mirror::EntityHashTable::Create(mirror::kEHTBuckets, &m->reg.eht) != HXK_OK) {
    delete m;
    delete l;
    VS_LOG(1, "Failed to alloc memory for promiscSession");
    return HXK_NO_MEMORY;
  }
  std::snprintf(l->sid, sizeof l->sid, "legacy_promiscuous");
  std::snprintf(l->dname, sizeof l->dname, "legacy_promiscuous");
  l->type = mirror::kZVPort;
  l->cfg.snapLen = 0xFFFFFFFFu;
  l->cfg.samplingRate = 1;
  m->promisc = l;
  m->ps = ps;
  m->vs = vs;
  vs->mirror.store(m, std::memory_order_release);
  return HXK_OK;
}

void Mirror_PromiscSessionDestroy(hxk_Portset*, VSwitch* vs) {
  MirrorPsState* m = vs->mirror.exchange(nullptr);
  if (m == nullptr) return;
  mirror::DeferDelete(m->promiscDsts.exchange(nullptr));
  mirror::DeferDelete(m->rspan.exchange(nullptr));
  LightPut(m->promisc);
  mirror::DeferDelete(m);
}

HXK_ReturnStatus Mirror_PortEnable(hxk_Portset* ps, VSwitchPortData* port) { return PortEnable(ps, port); }

void Mirror_PortDisable(VSwitchPortData* port) {
  MirrorPsState* m = mirror::PsState(port->vswitch);
  MirrorPortState* mp = port->mirror.load();
  if (m == nullptr || mp == nullptr) return;
  if (mp->promiscDst) {
    PromiscPublish(m, port->portID, false);
    mp->promiscDst = false;
  }
  if (!(port->flags.load() & VSP_MARROW)) return;
  PortDetach(m, port, mp);
  RemoveElements(port, "VSwitchMirrorPortDisable", true);
}

void Mirror_PortFree(VSwitchPortData* port) {
  MirrorPortState* mp = port->mirror.exchange(nullptr);
  if (mp == nullptr) return;
  if (MirrorPsState* m = mirror::PsState(port->vswitch)) {
    PortDetach(m, port, mp);
    PortsetEnv env(m->ps);
    for (MirrorSession* s : mp->sessions) SessionRemove(env, m, s);
  }
  for (int dir = 0; dir < 2; ++dir)
    if (const LightList* l = mp->lists[dir].exchange(nullptr)) {
      for (LightSession* s : *l) LightPut(s);
      mirror::DeferDelete(l);
    }
  mirror::DeferDelete(mp);
}

void Mirror_PortPromiscChanged(VSwitchPortData* port, bool promisc) {
  MirrorPsState* m = mirror::PsState(port->vswitch);
  MirrorPortState* mp = m ? mirror::PortState(port) : nullptr;
  if (mp == nullptr || mp->promiscDst == promisc) return;
  PromiscPublish(m, port->portID, promisc);
  mp->promiscDst = promisc;
}

bool Mirror_PromiscSessionHasDst(VSwitch* vs) {
  MirrorPsState* m = mirror::PsState(vs);
  return m && m->promiscDsts.load(std::memory_order_acquire) != nullptr;
}

bool Mirror_WantsInput(VSwitch* vs, VSwitchPortData* port) {
  MirrorPsState* m = mirror::PsState(vs);
  if (m == nullptr) return false;
  MirrorPortState* mp = port->mirror.load(std::memory_order_acquire);
  return (mp && mp->lists[0].load(std::memory_order_relaxed)) || m->rspan.load(std::memory_order_relaxed) ||
         m->promiscDsts.load(std::memory_order_relaxed);
}

namespace {
bool NoNormalIO(VSwitchPortData* port) {
  MirrorPortState* mp = port ? port->mirror.load(std::memory_order_acquire) : nullptr;
  return mp && mp->noNormalIoc.load(std::memory_order_relaxed) != nullptr;
}
}  // namespace

bool Mirror_PortInputOK(VSwitchPortData* port) {
  MirrorPortState* mp = port->mirror.load(std::memory_order_acquire);
  return mp == nullptr || !mp->noNormalDst.load(std::memory_order_acquire);
}
bool Mirror_PortInputOutputOK(VSwitchPortData* port) { return !NoNormalIO(port); }
bool Mirror_PortInputOutputAllow(uint32_t portID) {
  if (portID == VS_PORT_ID_NONE) return false;
  VSwitchPortData* port = VSPort(portID);
  return port != nullptr && !NoNormalIO(port);
}

uint32_t Mirror_GetDisallowedIO(hxk_Portset* ps, char (*list)[kNameLen], uint32_t max) {
  MirrorPsState* m = mirror::PsState(static_cast<VSwitch*>(hxk_PortsetPrivDataGet(ps)));
  if (m == nullptr) return 0;
  PortsetEnv env(ps);
  char all[mirror::kMaxAliases][mirror::kNameLen81] = {};
  const uint32_t n = std::min<uint32_t>(mirror::GetDisallowedIO(env, m->reg, all), max);
  for (uint32_t i = 0; i < n; ++i) std::memcpy(list[i], all[i], kNameLen);
  return n;
}

extern "C" HXK_ReturnStatus Mirror_PktSetMirrorAttr(hxk_Pkt* pkt, const hxk_uint8* mac) {
  return mirror::PktSetMirrorAttr(pkt, mac);
}

extern "C" HXK_EXPORT hxk_Bool Mirror_PktIsMirrored(hxk_Pkt* pkt) {
  return mirror::PktIsMirrored(pkt) ? HXK_TRUE : HXK_FALSE;
}
