// The portset's registry of applied sessions: equal sessions are shared and
// counted, every entity maps to the sessions naming it, and an add that
// fails anywhere leaves the registry exactly as it found it.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "hxk/pkt.h"
#include "hxk/util.h"
#include "vs_mirror_session.h"

namespace ozn::vswitch::mirror {

namespace {

// Lines longer than 511 characters are cut off, and the format attribute lets the compiler check
// the arguments.
__attribute__((format(printf, 3, 4))) void Say(CheckEnv& env, int urgency, const char* fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  env.Log(urgency, line);
}

// The bytes before portNumber are an entity's identity for hashing and comparing. The assertion
// stops a layout change from silently altering what counts as the same entity.
constexpr size_t kKeyLen = 52;
static_assert(offsetof(MirrorEntity, portNumber) == kKeyLen);

bool Reserving(const MirrorSession& s) {
  constexpr uint32_t both = kFlagDeliverAlways | kFlagNoNormalTraffic;
  return s.type == kRMirrorSrc && (s.cfg.flags & both) == both;
}

uint16_t VlanOf(const MirrorEntity& e) {
  uint16_t v;
  std::memcpy(&v, e.value, 2);
  return v;
}

// False means the list is full and the alias was dropped; an alias already present counts as
// success. At most 80 characters are copied, leaving room for the terminator.
bool AppendAlias(char (*list)[kNameLen81], uint32_t* n, const char* alias) {
  for (uint32_t i = 0; i < *n; ++i)
    if (!strncmp(list[i], alias, kNameLen81)) return true;
  if (*n == kMaxAliases) return false;
  std::snprintf(list[(*n)++], kNameLen81, "%.80s", alias);
  return true;
}

}  // namespace

// The bucket count must be a power of two because Bucket() picks the chain with a mask: 16 & 15 is
// 0 and accepted, 12 & 11 is 8 and refused. On refusal `out` is left null.
HXK_ReturnStatus EntityHashTable::Create(uint32_t buckets, std::unique_ptr<EntityHashTable>* out) {
  out->reset();
  if (buckets == 0 || (buckets & (buckets - 1))) return HXK_BAD_PARAM;
  out->reset(new EntityHashTable(buckets));
  return HXK_OK;
}

EntityHashTable::~EntityHashTable() {
  for (EHTElem*& h : heads_)
    while (h) {
      EHTElem* n = h->next;
      delete h;
      h = n;
    }
}

// Hashes the same raw bytes that Find compares. Unused bytes inside the key therefore count, and
// two entities meant to be equal must have them filled alike.
uint32_t EntityHashTable::Bucket(const MirrorEntity& e) const {
  return static_cast<uint32_t>(hxk_HashBytes(&e, kKeyLen)) & mask_;
}

EHTElem* EntityHashTable::Find(const MirrorEntity& e) const {
  for (EHTElem* el = heads_[Bucket(e)]; el; el = el->next)
    if (!std::memcmp(&el->ent, &e, kKeyLen)) return el;
  return nullptr;
}

// `created` lets the caller take back an element it caused, while one that was already there stays
// for the sessions using it.
EHTElem* EntityHashTable::FindOrCreate(SessionEnv& env, const MirrorEntity& e, bool* created) {
  *created = false;
  if (EHTElem* el = Find(e)) return el;
  if (!env.AllocOk()) return nullptr;
  auto* el = new EHTElem;
  el->ent = e;
  uint32_t b = Bucket(e);
  el->next = heads_[b];
  heads_[b] = el;
  __atomic_add_fetch(&count_, 1, __ATOMIC_SEQ_CST);
  *created = true;
  return el;
}

// Walks the links rather than the elements, so the head and a middle element are unlinked the same
// way. `el` is freed and must not be used afterwards.
void EntityHashTable::Unhash(EHTElem* el) {
  for (EHTElem** p = &heads_[Bucket(el->ent)]; *p; p = &(*p)->next)
    if (*p == el) {
      *p = el->next;
      __atomic_sub_fetch(&count_, 1, __ATOMIC_SEQ_CST);
      delete el;
      return;
    }
}

Registry::~Registry() {
  // Sessions still registered are deleted whatever their reference count.
  for (MirrorSession* s : sessions) delete s;
}

// An unknown entity or a session not in the list is no error, which lets HashOutAll clean up after
// an add that stopped halfway. The element itself goes once all three role lists are empty.
void EHTHashOut(EntityHashTable& t, const MirrorEntity& e, const MirrorSession* s, Role role) {
  EHTElem* el = t.Find(e);
  if (!el) return;
  auto& l = el->roles[role];
  auto it = std::find(l.begin(), l.end(), s);
  if (it != l.end()) l.erase(it);
  if (el->roles[0].empty() && el->roles[1].empty() && el->roles[2].empty()) t.Unhash(el);
}

namespace {

void HashOutAll(Registry& r, const MirrorSession& s) {
  for (int role = 0; role < 3; ++role)
    for (const auto& e : s.roles[role]) EHTHashOut(*r.eht, *e, &s, static_cast<Role>(role));
}

uint32_t VlanSources(const MirrorSession& s) {
  return static_cast<uint32_t>(std::count_if(s.roles[kSourceIn].begin(), s.roles[kSourceIn].end(),
                                             [](const auto& e) { return e->type == kEntVlan; }));
}

// Keeps the list sorted by VLAN, as the binary search in RspanDstSessionsFind requires. New
// entries go before existing ones of the same VLAN: adding VLAN 20 with active destinations A and
// B to 10, 20 gives 10, 20A, 20B, 20. A failure leaves the entries made so far for SessionAdd to
// remove.
HXK_ReturnStatus RspanDstAdd(SessionEnv& env, Registry& r, const MirrorSession& s) {
  auto& list = r.rspanDstList;
  for (const auto& src : s.roles[kSourceIn]) {
    uint16_t vlan = VlanOf(*src);
    auto at = std::find_if(list.begin(), list.end(), [&](const RspanDstSession& d) { return d.vlan >= vlan; });
    for (MirrorEntity* dst : s.active) {
      if (!env.AllocOk()) {
        Say(env, 1, "Failed to alloc memory for RspanDstSession");
        return HXK_NO_MEMORY;
      }
      RspanDstSession d;
      d.vlan = vlan;
      std::memcpy(d.sid, s.sid, sizeof d.sid);
      std::memcpy(d.dname, s.dname, sizeof d.dname);
      d.cfg = s.cfg;
      d.type = s.type;
      d.rules = s.rules;
      d.dst = *dst;
      d.owner = &s;
      // insert may move the vector's storage, so the position is taken anew from its result; the +
      // 1 keeps the destinations in their order.
      at = list.insert(at, std::move(d)) + 1;
    }
  }
  return HXK_OK;
}

// Entries of this session: same sid, one of its VLANs, a destination now active.
bool RspanOf(const RspanDstSession& d, const MirrorSession& s) {
  if (std::memcmp(d.sid, s.sid, 32)) return false;
  bool vlan = std::any_of(s.roles[kSourceIn].begin(), s.roles[kSourceIn].end(),
                          [&](const auto& e) { return VlanOf(*e) == d.vlan; });
  bool dst = std::any_of(s.active.begin(), s.active.end(), [&](const MirrorEntity* e) { return !EntityCompare(e, &d.dst); });
  return vlan && dst;
}

}  // namespace

// On success with a new session the registry takes ownership and `s` becomes empty. If an equal
// session already runs, its count goes up, `existing` points to it, and `s` stays with the caller,
// as it also does on failure.
HXK_ReturnStatus SessionAdd(SessionEnv& env, Registry& r, SessionPtr& s, MirrorSession** existing) {
  *existing = nullptr;
  const char* ps = env.PortsetName();
  for (MirrorSession* run : r.sessions)
    if (!SessionCompare(run, s.get())) {
      ++run->refCount;
      *existing = run;
      return HXK_OK;
    }
  HXK_ReturnStatus st = HXK_OK;
  for (int role = 0; role < 3 && st == HXK_OK; ++role)
    for (const auto& e : s->roles[role]) {
      bool created;
      EHTElem* el = r.eht->FindOrCreate(env, *e, &created);
      if (el && env.AllocOk()) {
        el->roles[role].push_back(s.get());
        continue;
      }
      // An element made a moment ago for this entity names no session yet, so it's removed at
      // once; an older one is left alone.
      if (el && created) r.eht->Unhash(el);
      st = HXK_NO_MEMORY;
      break;
    }
  if (st == HXK_OK) {
    Say(env, 1, "AD: Calling hxk_PortsetForAllActiveZVPorts :2");
    // Ports are enabled when the entity table already names the new session but before it joins
    // r.sessions, so a failure here has only the table to undo.
    st = env.EnableActivePorts();
    if (st != HXK_OK)
      Say(env, 2, "ps :%s Error re-enabling port after adding new session :%s : %s", ps, s->dname,
          hxk_StatusToString(st));
  }
  if (st == HXK_OK) {
    r.sessions.push_back(s.get());
    r.vlanSrcCount += VlanSources(*s);
    if (s->type == kRMirrorDst) {
      st = RspanDstAdd(env, r, *s);
      if (st != HXK_OK) {
        Say(env, 2, "ps %s, session %s: failed to add rspan_dst session: %s", ps, s->dname, hxk_StatusToString(st));
        // Entries already made go too: the session stays with the caller.
        auto& l = r.rspanDstList;
        // Matching by owner removes exactly the entries this call made. RspanOf would compare by
        // session id and could also take those of another session with the same id.
        l.erase(std::remove_if(l.begin(), l.end(), [&](const RspanDstSession& d) { return d.owner == s.get(); }),
                l.end());
        r.vlanSrcCount -= VlanSources(*s);
        // The session was pushed last, so popping the back removes it and nothing else.
        r.sessions.pop_back();
      } else {
        Say(env, 1, "ps %s, session %s: succeeded to add rspan_dst session", ps, s->dname);
      }
    }
  }
  if (st != HXK_OK) {
    // Works for a partial add as well, since entities never reached don't list this session.
    HashOutAll(r, *s);
    Say(env, 2, "ps %s, session %s: failed to add session: %s", ps, s->dname, hxk_StatusToString(st));
    return st;
  }
  s->refCount = 1;
  Say(env, 1, "ps %s, session %s: succeeded to add session", ps, s->dname);
  // Comes last because the log line above still reads through `s`; from here the raw pointer in
  // r.sessions is the owner.
  s.release();
  return HXK_OK;
}

// The session is found by comparison, so `want` may be a separate but equal object. An unknown
// session is ignored, and only the last reference tears anything down.
void SessionRemove(SessionEnv& env, Registry& r, const MirrorSession& want) {
  const char* ps = env.PortsetName();
  auto it = std::find_if(r.sessions.begin(), r.sessions.end(),
                         [&](const MirrorSession* x) { return !SessionCompare(x, &want); });
  if (it == r.sessions.end()) return;
  MirrorSession* s = *it;
  if (--s->refCount) return;
  // The entity table holds raw pointers to the session, so they have to go before the delete at
  // the end.
  HashOutAll(r, *s);
  r.sessions.erase(it);
  r.vlanSrcCount -= VlanSources(*s);

  bool giveBackFailed = false;
  if (Reserving(*s)) {
    char aliases[kMaxAliases][kNameLen81] = {};
    uint32_t n = 0;
    for (const auto& d : s->roles[kDestination]) {
      // A destination stays reserved while a reserving session with another id names it; a session
      // with the same id doesn't count. Only unshared destinations are handed back to the default
      // teaming policy.
      bool shared = std::any_of(r.sessions.begin(), r.sessions.end(), [&](const MirrorSession* o) {
        return Reserving(*o) && std::memcmp(o->sid, s->sid, 32) &&
               std::any_of(o->roles[kDestination].begin(), o->roles[kDestination].end(),
                           [&](const auto& od) { return !std::memcmp(od->value, d->value, 48); });
      });
      char alias[kNameLen81] = {};
      if (shared || env.ZVPortAlias(d->value, alias) != HXK_OK) continue;
      alias[kNameLen81 - 1] = 0;
      // Destinations behind the same uplink collapse into one alias, so each is handed back once.
      AppendAlias(aliases, &n, alias);
    }
    if (n && env.AddUplinkToNonLSPDefPolicy(aliases, n) != HXK_OK) {
      Say(env, 1, "ps %s, session %s: Failed to add uplink back to default teaming policy", ps, s->dname);
      giveBackFailed = true;
    }
  }
  if (!giveBackFailed && s->type == kRMirrorDst) {
    auto& l = r.rspanDstList;
    l.erase(std::remove_if(l.begin(), l.end(), [&](const RspanDstSession& d) { return RspanOf(d, *s); }), l.end());
  }
  Say(env, 1, "ps %s, session %s: succeeded to remove session", ps, s->dname);
  // Deleted last, as the list cleanup and the log line still read the session.
  delete s;
}

// `list` must have room for kMaxAliases names. Duplicates and names past that limit are left out,
// as are destinations whose alias lookup fails, and entries beyond the returned count aren't
// written.
uint8_t GetDisallowedIO(SessionEnv& env, const Registry& r, char (*list)[kNameLen81]) {
  uint32_t n = 0;
  for (const MirrorSession* s : r.sessions) {
    if (!Reserving(*s)) continue;
    for (const auto& d : s->roles[kDestination]) {
      char alias[kNameLen81] = {};
      if (env.ZVPortAlias(d->value, alias) != HXK_OK) continue;
      alias[kNameLen81 - 1] = 0;
      AppendAlias(list, &n, alias);
    }
  }
  return static_cast<uint8_t>(n);
}

}  // namespace ozn::vswitch::mirror

namespace ozn::vswitch::mirror {

// Gathers the entries of one VLAN by session id: (A, d1), (A, d2), (B, d3) become A with two
// destinations and B with one. Each `image` points into `list`, so the list must not change while
// the result is in use.
std::vector<RspanTempSession> RspanDstSessionsFind(const std::vector<RspanDstSession>& list, uint16_t vlan) {
  std::vector<RspanTempSession> temps;
  auto it = std::lower_bound(list.begin(), list.end(), vlan,
                             [](const RspanDstSession& d, uint16_t v) { return d.vlan < v; });
  for (; it != list.end() && it->vlan == vlan; ++it) {
    auto t = std::find_if(temps.begin(), temps.end(),
                          [&](const RspanTempSession& x) { return !std::memcmp(x.image->sid, it->sid, 32); });
    if (t == temps.end()) t = temps.insert(temps.end(), RspanTempSession{&*it, {}, {}});
    t->dsts.push_back(it->dst);
  }
  return temps;
}

namespace {
void FinishRun(std::vector<RspanDstSession>& list, uint16_t vlan, std::vector<RspanTempSession>& temps,
               hxk_PktList* clones, RspanServe serve, void* ctx) {
  if (!temps.empty()) {
    serve(ctx, vlan, temps, clones);
    for (const auto& t : temps) {
      // The search covers the whole list, not only this VLAN, so a session's counts gather in its
      // first entry even when it has several VLANs or destinations.
      auto first = std::find_if(list.begin(), list.end(),
                                [&](const RspanDstSession& d) { return !std::memcmp(d.sid, t.image->sid, 32); });
      if (first != list.end())
        for (int i = 0; i < 5; ++i) first->stats[i] += t.stats[i];
    }
  }
  // Whatever clones `serve` left on the list are released here, and the emptied list is reused for
  // the next run.
  hxk_PktListReleaseAllPkts(clones);
  temps.clear();
}
}  // namespace

// Consecutive frames of one VLAN form a run, looked up and served together. VLANs 10, 10, 0, 10,
// 20 make two runs, as the untagged frame is skipped without ending the first; 10, 20, 10 makes
// three. Only clones are handed on, and the batch keeps its own packets.
void RspanDstDispatch(std::vector<RspanDstSession>& list, hxk_PktList* batch, RspanServe serve, void* ctx,
                      void (*log)(const char* line)) {
  hxk_PktList clones;
  hxk_PktListInit(&clones);
  hxk_PktListFlagSet(&clones, 1);
  std::vector<RspanTempSession> temps;
  uint16_t runVlan = 0;
  hxk_PktListIter it;
  for (hxk_PktListIterStart(batch, &it); !hxk_PktListIterIsAtEnd(&it); hxk_PktListIterMove(&it)) {
    hxk_Pkt* pkt = hxk_PktListIterGetPkt(&it);
    const uint16_t vlan = hxk_PktVlanIDGet(pkt);
    if (vlan == 0) continue;
    if (vlan != runVlan) {
      // The clones so far belong to the old VLAN and must be served with its sessions before
      // `temps` is replaced. On the first tagged frame there is nothing to serve yet.
      FinishRun(list, runVlan, temps, &clones, serve, ctx);
      runVlan = vlan;
      temps = RspanDstSessionsFind(list, vlan);
    }
    if (temps.empty()) continue;
    hxk_Pkt* clone = nullptr;
    if (hxk_PktClone(pkt, &clone) != HXK_OK) {
      if (log) {
        char line[96];
        std::snprintf(line, sizeof line, "discard, clone failed during mirroring from vlan source %u", vlan);
        log(line);
      }
      // A failed clone costs only this frame's copy; the rest of the run goes on.
      continue;
    }
    hxk_PktListAppendPkt(&clones, clone);
  }
  // No VLAN change follows the last run, so without this call its clones would be neither served
  // nor released.
  FinishRun(list, runVlan, temps, &clones, serve, ctx);
}

}  // namespace ozn::vswitch::mirror
