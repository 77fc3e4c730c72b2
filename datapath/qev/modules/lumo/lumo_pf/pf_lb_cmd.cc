// Load-balancer command channel: configuration size and configuration
// (commands 1 and 2), clearing counters (3), log levels (4) and trace
// levels (5).  Records are exchanged whole; every write is bounded by the
// length of the message the caller copied in.
#include <cerrno>
#include <cstring>

#include "pf_lb.h"

namespace lumo {

namespace {

// Answers load-balancer commands in place: the caller's message is cast to a packed record, read
// for its flags and filters, and overwritten with the result. The handlers compare the length with
// their record before touching it and return 0 or an errno value. Those that visit services walk
// lb_global.lbs_map with lbs_lock held for writing. For the configuration, PutService writes a
// header and then the service's virtual servers, pools, members and ports through one pflb_writer,
// so the order of the puts is the layout of the reply. With a kif given, CheckApplied first
// narrows the request to the service applied there.
constexpr size_t kUuidField = 64;

struct __attribute__((packed)) SizeEntry {
  uint32_t vs, pools, pms, lsp_configured, lsp_applied;
};
struct __attribute__((packed)) SizeRec {
  uint32_t count;
  uint32_t id;
  char uuid[kUuidField];
  uint8_t flags;
  SizeEntry entries[1000];
};
// The caller sees this exact layout, 4 + 4 + 64 + 1 + 1000 * 20 = 20073 bytes; the assertion stops
// a changed field from shifting it.
static_assert(sizeof(SizeRec) == 20073);

// Request and reply in one: count comes in as the number of services wanted and goes back as the
// number written. Service entries start right behind global, so that array takes up its room even
// when only services are asked for.
struct __attribute__((packed)) ConfigRec {
  uint32_t unused;
  uint32_t count;
  uint32_t id;
  char uuid[kUuidField];
  uint8_t flags;
  uint64_t global[LBG_COUNTERS - 1];
};
static_assert(sizeof(ConfigRec) == 485);

struct __attribute__((packed)) LbsEntry {
  uint64_t age;
  uint64_t mgr_ctime;
  l4lb_uuid uuid;
  char name[kLbNameLen];
  uint64_t counters[LBS_COUNTERS];
  uint32_t n[5];  // vs, pools, members, configured and applied ports
  uint32_t ref_cnt;
  uint32_t unused;
  uint32_t id;
  uint32_t kif_flags;
  uint8_t flags;
};
static_assert(sizeof(LbsEntry) == 441);

struct __attribute__((packed)) VsEntry {
  l4lb_uuid uuid, pool_uuid;
  uint32_t ref_cnt, persist, tcp_established, tcp_closed;
  uint8_t proto, access_log, access_log_sig;
  char host[50];
  char name[kLbNameLen];
};
static_assert(sizeof(VsEntry) == 201);
struct __attribute__((packed)) PoolEntry {
  l4lb_uuid uuid;
  uint32_t count, cursor, ref_cnt;
  char name[kLbNameLen];
};
static_assert(sizeof(PoolEntry) == 128);
struct __attribute__((packed)) PmEntry {
  l4lb_uuid pool_uuid;
  uint32_t ref_cnt;
  char host[50];
};
static_assert(sizeof(PmEntry) == 70);
struct __attribute__((packed)) LspEntry {
  char id[kLspIdLen];
  uint32_t kif_flags;
};
static_assert(sizeof(LspEntry) == 52);

struct __attribute__((packed)) SetRec {
  uint32_t id;
  char uuid[kUuidField];
  uint8_t flags;
};
static_assert(sizeof(SetRec) == 69);

struct __attribute__((packed)) VerboseRec {
  uint8_t control;
  uint8_t count;
  uint8_t levels[LB_COMP_MAX];
};
static_assert(sizeof(VerboseRec) == 9);

struct __attribute__((packed)) TraceEntry {
  uint8_t flags;
  char uuid[kUuidField];
};
struct __attribute__((packed)) TraceRec {
  uint8_t control;
  char lbs[kUuidField];
  char vs[kUuidField];
  uint8_t listed;
  TraceEntry entries[100];
};
static_assert(sizeof(TraceRec) == 6630);

// The bits start at 0x08 because the low three bits of the same byte hold the detail level. The
// next set is numbered differently: 0x08 means uuid here but global there.
enum : uint8_t { kCfgUuidSet = 0x08, kCfgIdSet = 0x10, kCfgGlobal = 0x20 };
enum : uint8_t { kSetClear = 0x01, kSetUuid = 0x02, kSetId = 0x04, kSetGlobal = 0x08 };
enum : uint8_t { kTrList = 0x04, kTrClear = 0x08, kTrLbs = 0x10, kTrVs = 0x20 };

// The uuid text of a record, NUL-terminated inside its field.
int ParseUuid(char* text, l4lb_uuid* out) {
  text[kUuidField - 1] = 0;
  if (l4lb_uuid_str2val(text, out) == 0) return 0;
  LB_LOG(LB_COMP_IOCTL, LB_LVL_ERR, "lbs uuid '%s' invalid\n", text);
  return EINVAL;
}

// A filter that is off lets every service through; with both on, a service has to match the uuid
// and the id.
bool Passes(const l4lb_lbs* lbs, bool by_uuid, const l4lb_uuid& uuid, bool by_id, uint32_t id) {
  return !(by_uuid && !uuid_same(lbs->uuid, uuid)) && !(by_id && lbs->id != id);
}

uint32_t Count(const hmap* m) { return m ? uint32_t(hmap_count(m)) : 0; }

// The applied service's check of commands 1 and 2 with a filter given: 1
// goes on with the uuid, 0 answers nothing, else the error.
int CheckApplied(pfi_kif* kif, char* text, uint8_t* flags, l4lb_uuid* uuid, const char* fn, bool need_uuid) {
  l4lb_lbs* applied = kif->lb_lbs;
  if (!applied) {
    LB_LOG(LB_COMP_IOCTL, LB_LVL_DEBUG, "%s: filter has no lbs applied\n", fn);
    return 0;
  }
  if (!(*flags & kCfgUuidSet)) {
    if (need_uuid) {
      LB_LOG(LB_COMP_IOCTL, LB_LVL_ERR, "CLI was called with filter specified but no lbs uuid is set\n");
      return -EINVAL;
    }
    // Writing the uuid and its flag into the record makes the handler's later Passes call select
    // this service, as if the caller had named it.
    l4lb_uuid_str(applied->uuid, text, kUuidField);
    *flags |= kCfgUuidSet;
    *uuid = applied->uuid;
    LB_LOG(LB_COMP_IOCTL, LB_LVL_DEBUG, "%s: kif lbs uuid '%s'\n", fn, text);
    return 1;
  }
  if (ParseUuid(text, uuid)) return -EINVAL;
  if (!uuid_same(*uuid, applied->uuid)) {
    LB_LOG(LB_COMP_IOCTL, LB_LVL_DEBUG, "%s: lbs uuid '%s' doesn't match what's applied on filter\n", fn, text);
    return 0;
  }
  return 1;
}

void Host(char* out, const pf_addr* addr, uint16_t port, uint8_t af) { pf_snprintf_host(out, 50, addr, port, af); }

// Writes make(object) for the objects of a map, in map order, at most cap
// of them; the number written.
template <class Obj, class Make>
uint32_t PutEach(pflb_writer& w, hmap* map, size_t node_offset, uint32_t cap, Make make) {
  uint32_t n = 0;
  // The cap is tested before each put, so a capacity of 0 writes nothing, and a null map gives 0.
  // When a put fails the list ends early, and n counts only the records that went in.
  for (hmap_node* p = map ? hmap_first(map) : nullptr; p && n < cap; p = hmap_next(map, p)) {
    if (!w.Put(make(hmap_obj<Obj>(p, node_offset)))) break;
    ++n;
  }
  return n;
}

// The zeroed start matters: pool_uuid stays zero without a pool, and copying one byte less than
// the name field leaves its last byte as the terminator.
VsEntry MakeVs(const l4lb_vs* vs) {
  VsEntry e{};
  e.uuid = vs->uuid;
  if (vs->pool) e.pool_uuid = vs->pool_uuid;
  e.ref_cnt = vs->ref_cnt;
  e.persist = vs->persist_timeout;
  e.tcp_established = vs->timeouts[2];
  e.tcp_closed = vs->timeouts[5];
  e.proto = vs->proto;
  e.access_log = (vs->flags & VS_F_ACCESS_LOG) != 0;
  e.access_log_sig = (vs->flags & VS_F_ACCESS_LOG_SIG) != 0;
  Host(e.host, &vs->addr, vs->port, vs->af);
  memcpy(e.name, vs->name, kLbNameLen - 1);
  return e;
}

// The node can exist without its pool; count, cursor and name then stay zero while the uuid and
// reference count are still reported.
PoolEntry MakePool(const l4lb_pool_uuid* pn) {
  PoolEntry e{};
  e.uuid = pn->uuid;
  e.ref_cnt = pn->ref_cnt;
  if (const l4lb_pool* pool = pn->pool) {
    e.count = pool->count;
    e.cursor = pool->cursor;
    memcpy(e.name, pool->name, kLbNameLen - 1);
  }
  return e;
}

PmEntry MakePm(const l4lb_pm* pm) {
  PmEntry e{};
  e.pool_uuid = pm->pool_uuid;
  e.ref_cnt = pm->ref_cnt;
  l4lb_pm_str(pm, e.host, sizeof e.host);
  return e;
}

LspEntry MakeLsp(const l4lb_lsp* l) {
  LspEntry e{};
  memcpy(e.id, l->id, kLspIdLen);
  if (l->kif) e.kif_flags = l->kif->flags;
  return e;
}

// One service entry; false when the message has no room for its header.
bool PutService(pflb_writer& w, l4lb_lbs* lbs, uint8_t detail, uint32_t kif_flags) {
  // This comes before the first read, because the capacities lie inside the space the header will
  // take.
  if (w.room() < sizeof(LbsEntry)) return false;
  LbsEntry e;
  memcpy(&e, w.at(), sizeof e);  // the capacities come with it
  uint32_t cap[5];
  // The capacities have to be saved now, since the reply header overwrites the very bytes they
  // came in.
  memcpy(cap, e.n, sizeof cap);
  memset(&e, 0, sizeof e);
  e.age = uint64_t(pf_time_second()) - lbs->local_ctime;
  e.mgr_ctime = lbs->mgr_ctime;
  e.uuid = lbs->uuid;
  memcpy(e.name, lbs->name, kLbNameLen - 1);
  // Below detail 3 the counters stay zero. Of the 34 slots, slot 0 is cur_sessions, slots 1 to 12
  // take counters 0 to 11 and slots 13 to 33 take counters 13 to 33, so counter 12 is left out.
  if (detail >= 3) {
    e.counters[0] = lbs->cur_sessions;
    memcpy(&e.counters[1], &lbs->counters[0], 12 * sizeof(uint64_t));
    memcpy(&e.counters[13], &lbs->counters[13], 21 * sizeof(uint64_t));
  }
  e.ref_cnt = lbs->ref_cnt;
  e.id = lbs->id;
  e.kif_flags = kif_flags;
  e.flags = uint8_t(((lbs->flags & LBS_F_VALID) ? 1 : 0) | ((lbs->flags & LBS_F_DEFAULT) ? 2 : 0) |
                    ((lbs->flags & LBS_F_RESTORED) ? 4 : 0));
  uint8_t* header = w.at();
  w.Put(e);
  // These five calls fix both the order of the records and the meaning of each n entry, so a
  // reader relies on the two staying in step.
  e.n[0] = PutEach<l4lb_vs>(w, lbs->vs_by_uuid, offsetof(l4lb_vs, uuid_node), cap[0], MakeVs);
  e.n[1] = PutEach<l4lb_pool_uuid>(w, lbs->pools, offsetof(l4lb_pool_uuid, node), cap[1], MakePool);
  e.n[2] = PutEach<l4lb_pm>(w, lbs->pms, offsetof(l4lb_pm, node), cap[2], MakePm);
  e.n[3] = PutEach<l4lb_lsp>(w, lbs->lsp_configured, offsetof(l4lb_lsp, node), cap[3], MakeLsp);
  e.n[4] = PutEach<l4lb_lsp>(w, lbs->lsp_applied, offsetof(l4lb_lsp, node), cap[4], MakeLsp);
  // The header went out with zero counts, as the numbers are known only now. With a capacity of 10
  // and 4 virtual servers that fit, n[0] becomes 4.
  memcpy(header + offsetof(LbsEntry, n), e.n, sizeof e.n);
  return true;
}

}  // namespace

int pflb_lb_get_config_size(void* data, size_t len, pfi_kif* kif) {
  if (len < sizeof(SizeRec)) return EINVAL;
  auto* r = static_cast<SizeRec*>(data);
  l4lb_uuid uuid{};
  if (kif) {
    int ok = CheckApplied(kif, r->uuid, &r->flags, &uuid, __func__, false);
    // The negation turns 0 into success without walking the services, and -EINVAL into the
    // positive EINVAL.
    if (ok <= 0) return -ok;
  } else if ((r->flags & kCfgUuidSet) && ParseUuid(r->uuid, &uuid)) {
    return EINVAL;
  }
  rw_wlock(&lb_global.lbs_lock);
  hmap* map = lb_global.lbs_map;
  // Entries are appended from the count found in the record, and stopping at 1000 keeps the index
  // inside the array even if that count came in larger.
  for (hmap_node* n = map ? hmap_first(map) : nullptr; n && r->count < 1000; n = hmap_next(map, n)) {
    l4lb_lbs* lbs = HMAP_OBJ(n, l4lb_lbs, node);
    if (!Passes(lbs, r->flags & kCfgUuidSet, uuid, r->flags & kCfgIdSet, r->id)) continue;
    SizeEntry e{Count(lbs->vs_by_uuid), Count(lbs->pools), Count(lbs->pms), Count(lbs->lsp_configured),
                Count(lbs->lsp_applied)};
    memcpy(&r->entries[r->count++], &e, sizeof e);
    LB_LOG(LB_COMP_IOCTL, LB_LVL_DEBUG,
           "%s: lbs '%s': vs %u pool %u pm %u lsps-configured %u lsps-applied %u uuid " LB_UUID_FMT "\n", __func__,
           lbs->name, e.vs, e.pools, e.pms, e.lsp_configured, e.lsp_applied, LB_UUID_ARGS(lbs->uuid));
  }
  rw_wunlock(&lb_global.lbs_lock);
  return 0;
}

int pflb_lb_get_config(void* data, size_t len, pfi_kif* kif) {
  if (len < sizeof(ConfigRec)) return EINVAL;
  auto* r = static_cast<ConfigRec*>(data);
  l4lb_uuid uuid{};
  if (kif) {
    // Passing true makes a missing uuid an error here, where the size command fills it in from the
    // filter.
    int ok = CheckApplied(kif, r->uuid, &r->flags, &uuid, __func__, true);
    if (ok <= 0) return -ok;
  } else if ((r->flags & kCfgUuidSet) && ParseUuid(r->uuid, &uuid)) {
    return EINVAL;
  }
  if (!lb_global.lbs_map) return EINVAL;
  if (r->flags & kCfgGlobal) {
    // Counter 24 is left out: counters 0 to 23 keep their places and counters 25 to 51 go to slots
    // 24 to 50, filling the 51 slots exactly. A global request returns no service entries.
    memcpy(r->global, lb_global.counters, 24 * sizeof(uint64_t));
    memcpy(&r->global[24], &lb_global.counters[25], (LBG_COUNTERS - 25) * sizeof(uint64_t));
    return 0;
  }
  uint8_t detail = r->flags & 7;
  uint32_t want = r->count, written = 0;
  pflb_writer w(static_cast<uint8_t*>(data) + sizeof *r, len - sizeof *r);
  rw_wlock(&lb_global.lbs_lock);
  hmap* map = lb_global.lbs_map;
  for (hmap_node* n = hmap_first(map); n; n = hmap_next(map, n)) {
    l4lb_lbs* lbs = HMAP_OBJ(n, l4lb_lbs, node);
    if (!Passes(lbs, r->flags & kCfgUuidSet, uuid, r->flags & kCfgIdSet, r->id)) continue;
    // The test stands after the filter, so the walk stops here only when one more matching service
    // exists than was asked for.
    if (written >= want) {
      LB_LOG(LB_COMP_IOCTL, LB_LVL_DEBUG, "%s: existing lbs count exceeds lbs_cnt %d from message\n", __func__,
             int(want));
      break;
    }
    uint32_t kif_flags = kif && (r->flags & kCfgUuidSet) ? kif->flags : 0;
    if (!PutService(w, lbs, detail, kif_flags)) break;
    ++written;
  }
  rw_wunlock(&lb_global.lbs_lock);
  r->count = written;
  return 0;
}

int pflb_lb_set_config(void* data, size_t len) {
  if (len < sizeof(SetRec)) return EINVAL;
  auto* r = static_cast<SetRec*>(data);
  l4lb_uuid uuid{};
  if ((r->flags & kSetUuid) && ParseUuid(r->uuid, &uuid)) return EINVAL;
  if (!lb_global.lbs_map) return EINVAL;
  if (!(r->flags & kSetClear)) return 0;
  // No selector at all means everything. Otherwise the choice is separate: kSetGlobal alone clears
  // no service, and a uuid alone leaves the global counters as they are.
  bool any = r->flags & (kSetUuid | kSetId | kSetGlobal);
  LB_LOG(LB_COMP_IOCTL, LB_LVL_VERBOSE, "%s: clear counters, global %d, uuid_set %d, id_set %d\n", __func__,
         (r->flags & kSetGlobal) != 0, (r->flags & kSetUuid) != 0, (r->flags & kSetId) != 0);
  if ((r->flags & kSetGlobal) || !any) memset(lb_global.counters, 0, sizeof lb_global.counters);
  rw_wlock(&lb_global.lbs_lock);
  hmap* map = lb_global.lbs_map;
  for (hmap_node* n = hmap_first(map); n; n = hmap_next(map, n)) {
    l4lb_lbs* lbs = HMAP_OBJ(n, l4lb_lbs, node);
    // Uuid and id are alternatives here, so a service matching either is cleared, whereas Passes
    // wants both. The separate cur_sessions field is kept.
    if (!any || ((r->flags & kSetUuid) && uuid_same(lbs->uuid, uuid)) || ((r->flags & kSetId) && lbs->id == r->id)) {
      memset(lbs->counters, 0, sizeof lbs->counters);
    }
  }
  rw_wunlock(&lb_global.lbs_lock);
  return 0;
}

int pflb_lb_set_verbose(void* data, size_t len) {
  if (len < sizeof(VerboseRec)) return EINVAL;
  auto* r = static_cast<VerboseRec*>(data);
  if (r->control & 0x40) {
    for (int i = 0; i < LB_COMP_MAX; ++i) r->levels[i] = uint8_t(g_pf_lb_log_severity[i]);
    r->count = LB_COMP_MAX;
    LB_LOG(LB_COMP_IOCTL, LB_LVL_VERBOSE, "%s: get current log levels for display, totally %d components\n", __func__,
           int(LB_COMP_MAX));
    return 0;
  }
  // Bits 3 to 5 hold the component and bits 0 to 2 the level: 0x13 selects component 2 at level 3.
  int comp = (r->control >> 3) & 7, level = r->control & 7;
  // The three bits can give 7 while the components run from 0 to 6, and this logs before the check
  // below, hence the guard on the name.
  LB_LOG(LB_COMP_IOCTL, LB_LVL_VERBOSE, "%s: set verbose level %d for component '%s'\n", __func__, level,
         comp < LB_COMP_MAX ? g_pf_lb_log_comp_names[comp] : "unknown");
  if (comp >= LB_COMP_MAX) {
    LB_LOG(LB_COMP_IOCTL, LB_LVL_ERR, "Invalid LB log module %d\n", comp);
    return EINVAL;
  }
  g_pf_lb_log_severity[comp] = int8_t(level);
  return 0;
}

namespace {

void ListTraced(TraceRec* r) {
  // The caller holds lbs_lock and has reset listed; objects beyond 100 are left out without an
  // error. In flags the low two bits are the level and a higher bit tells the kind, so a virtual
  // server at level 2 is listed as 0x12.
  auto add = [r](uint8_t flags, const l4lb_uuid* u) {
    if (r->listed >= 100) return;
    TraceEntry& e = r->entries[r->listed++];
    e.flags = flags;
    if (u) l4lb_uuid_str(*u, e.uuid, sizeof e.uuid);
  };
  hmap* map = lb_global.lbs_map;
  if (lb_global.trace) add(uint8_t(0x04 | lb_global.trace), nullptr);
  for (hmap_node* n = map ? hmap_first(map) : nullptr; n; n = hmap_next(map, n)) {
    l4lb_lbs* lbs = HMAP_OBJ(n, l4lb_lbs, node);
    if (lbs->trace) add(uint8_t(0x08 | lbs->trace), &lbs->uuid);
    for (hmap_node* v = hmap_first(lbs->vs_by_uuid); v; v = hmap_next(lbs->vs_by_uuid, v)) {
      l4lb_vs* vs = HMAP_OBJ(v, l4lb_vs, uuid_node);
      if (vs->trace) add(uint8_t(0x10 | vs->trace), &vs->uuid);
    }
  }
  LB_LOG(LB_COMP_IOCTL, LB_LVL_VERBOSE, "%s: found %d lb objects that have trace level set\n", "pflb_lb_set_trace",
         int(r->listed));
}

void ClearTraces() {
  LB_LOG(LB_COMP_IOCTL, LB_LVL_VERBOSE, "%s: clearing all lb trace levels\n", "pflb_lb_set_trace");
  lb_global.trace = 0;
  hmap* map = lb_global.lbs_map;
  for (hmap_node* n = map ? hmap_first(map) : nullptr; n; n = hmap_next(map, n)) {
    l4lb_lbs* lbs = HMAP_OBJ(n, l4lb_lbs, node);
    lbs->trace = 0;
    for (hmap_node* v = hmap_first(lbs->vs_by_uuid); v; v = hmap_next(lbs->vs_by_uuid, v)) {
      HMAP_OBJ(v, l4lb_vs, uuid_node)->trace = 0;
    }
  }
}

// A service's or one of its virtual servers' level; lock held.
int TraceObject(TraceRec* r, uint8_t level) {
  l4lb_uuid lu, vu;
  if (ParseUuid(r->lbs, &lu)) return EINVAL;
  l4lb_lbs* lbs = l4lb_lbs_find(lu);
  if (!lbs) {
    LB_LOG(LB_COMP_IOCTL, LB_LVL_ERR, "lbs %s is not found\n", r->lbs);
    return EINVAL;
  }
  // The service is looked up in both cases, since a virtual server is searched for within it.
  // Setting a service's level leaves those of its virtual servers alone.
  if (!(r->control & kTrVs)) {
    lbs->trace = level;
    LB_LOG(LB_COMP_IOCTL, LB_LVL_DEBUG, "lbs %s trace level is set to %d\n", r->lbs, level);
    return 0;
  }
  r->vs[kUuidField - 1] = 0;
  if (l4lb_uuid_str2val(r->vs, &vu)) {
    LB_LOG(LB_COMP_IOCTL, LB_LVL_ERR, "vs uuid '%s' invalid\n", r->vs);
    return EINVAL;
  }
  l4lb_vs* vs = l4lb_vs_find(lbs, vu);
  if (!vs) {
    LB_LOG(LB_COMP_IOCTL, LB_LVL_ERR, "vs %s is not found\n", r->vs);
    return EINVAL;
  }
  vs->trace = level;
  LB_LOG(LB_COMP_IOCTL, LB_LVL_DEBUG, "vs %s trace level is set to %d\n", r->vs, level);
  return 0;
}

}  // namespace

int pflb_lb_set_trace(void* data, size_t len) {
  if (len < sizeof(TraceRec)) return EINVAL;
  auto* r = static_cast<TraceRec*>(data);
  uint8_t level = r->control & 3;
  int err = 0;
  rw_wlock(&lb_global.lbs_lock);
  // The flags are ranked: listing wins over clearing, and clearing over setting. A virtual server
  // needs its service named as well, and with no flag the level becomes the global one. The
  // branches share one unlock, so an error is carried in err.
  if (r->control & kTrList) {
    r->listed = 0;
    ListTraced(r);
  } else if (r->control & kTrClear) {
    ClearTraces();
  } else if (r->control & kTrLbs) {
    err = TraceObject(r, level);
  } else if (r->control & kTrVs) {
    LB_LOG(LB_COMP_IOCTL, LB_LVL_ERR, "lbs uuid is needed\n");
    err = EINVAL;
  } else {
    lb_global.trace = level;
    LB_LOG(LB_COMP_IOCTL, LB_LVL_DEBUG, "lb global trace level is set to %d\n", level);
  }
  rw_wunlock(&lb_global.lbs_lock);
  return err;
}

}  // namespace lumo
