// The load balancer's event history: small fixed records, newest first,
// within a byte budget that drops the oldest.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "pf_lb.h"

namespace lumo {

// Keeps balancer events in a doubly linked list in lb_global.ebuf and renders them as text on
// request. The add functions allocate a zeroed data record where their kind needs one and pass it
// to AddNode, which owns it from then on, links the node and drops old ones when over budget.
// Reading starts at the newest node, keeps what Matches accepts and formats it with EventText. The
// list changes under one lock, so pflb_ebuf_init has to run first. The command handler at the end
// turns request flags into these calls.
struct pflb_event {
  uint8_t kind;
  uint8_t source;
  hxk_TimeVal tv;
  void* data;
  pflb_event* older;
  pflb_event* newer;
};

namespace {

// What v1 and v2 mean depends on obj: ports configured and applied for LBS, feature bits in v1 for
// VS, service and member counts for POOL. A zero uuid stands for one not given.
struct __attribute__((packed)) ConfigData {
  l4lb_uuid lbs, vs, pool;
  uint8_t type, obj, recv_sub;
  uint16_t error;
  uint32_t v1, v2;
};
struct __attribute__((packed)) LspData {
  l4lb_uuid lbs, old_lbs;
  char lsp[kLspIdLen];
  uint8_t type;
  uint32_t kif_flags;
  uint16_t error;
};

struct __attribute__((packed)) UpgradeData {
  uint8_t type;
  int32_t entries, buf_len, version;  // each left out of the text when negative
  char ifname[16];
  uint16_t error;
};

// From entry 1 on, the table below holds 42 plus the packed size of the kind's data: 42 + 61 = 103
// for config, 42 + 87 = 129 for lsp, 42 + 31 = 73 for upgrade. A changed data struct needs its
// entry changed by hand.
constexpr uint32_t kNodeSize = 42;
// Accounted size of a node by kind: the node and its data as recorded.
const uint32_t kKindSize[5] = {0, kNodeSize, 103, 129, 73};
constexpr uint32_t kDefaultMax = 1000000;
// Indexed by source, so a source handed to the add functions has to lie in 0 to 9.
const char* const kSourceNames[] = {"None",        "Module Load", "Config Update", "Full Sync", "In Place Upgrade",
                                    "Migrate",     "LBS Create",  "LBS Update",    "LBS Delete", "Filter Event"};
const char* const kKindNames[] = {"all", "dlb-init", "config", "lsp", "upgrade"};

pflb_ebuf_state& B() { return lb_global.ebuf; }

// Under the lock.
void DropOldest() {
  pflb_event* e = B().oldest;
  if (!e) return;
  B().oldest = e->newer;
  if (B().oldest) B().oldest->older = nullptr;
  else B().newest = nullptr;
  // AddNode added the same table entry, so used_size is back at 0 when the list is empty. Slot 0
  // of counts is the total over the kinds.
  B().used_size -= kKindSize[e->kind];
  B().counts[0]--;
  B().counts[e->kind]--;
  free(e->data, M_TEMP);
  free(e, M_TEMP);
}

// Takes ownership of data even on failure, so callers return its result without freeing anything.
// With M_NOWAIT an event is lost, not waited for, when memory is short.
int AddNode(uint8_t kind, uint8_t source, void* data) {
  uint32_t size = kKindSize[kind];
  bool trim = B().used_size + size > B().max_size;
  if (trim) {
    LB_LOG(LB_COMP_IOCTL, LB_LVL_VERBOSE, "%s: truncate needed, current size %d, max size %d, node %d\n",
           "pflb_ebuf_add_node", int(B().used_size), int(B().max_size), int(size));
  }
  auto* e = static_cast<pflb_event*>(malloc(sizeof(pflb_event), M_TEMP, M_NOWAIT | M_ZERO));
  if (!e) {
    LB_LOG(LB_COMP_IOCTL, LB_LVL_ERR, "failed to create lb event node\n");
    free(data, M_TEMP);
    return LBERR_NOMEM;
  }
  e->kind = kind;
  e->source = source;
  e->data = data;
  hxk_GetTimeOfDay(&e->tv);
  rw_wlock(&B().lock);
  e->older = B().newest;
  if (B().newest) B().newest->newer = e;
  else B().oldest = e;
  B().newest = e;
  B().counts[0]++;
  B().counts[kind]++;
  // With a budget of 1000000 and 999950 used, an lsp event of 129 makes 1000079, and two oldest
  // nodes of 42 have to go to reach 999995. The new node is already linked and can be trimmed too,
  // so e must not be used after the loop.
  B().used_size += size;
  while (trim && B().used_size > B().max_size && B().oldest) DropOldest();
  uint32_t total = B().counts[0], of_kind = B().counts[kind], used = B().used_size;
  rw_wunlock(&B().lock);
  LB_LOG(LB_COMP_IOCTL, LB_LVL_VERBOSE,
         "%s: %s event added, total count %d, type count %d, node size %d, current size %d\n", "pflb_ebuf_add_node",
         kKindNames[kind], int(total), int(of_kind), int(size), int(used));
  return LBERR_OK;
}

template <class T>
T* NewData(const char* what) {
  auto* d = static_cast<T*>(malloc(sizeof(T), M_TEMP, M_NOWAIT | M_ZERO));
  if (!d) LB_LOG(LB_COMP_IOCTL, LB_LVL_ERR, "failed to create %s event data\n", what);
  return d;
}

// Kind 0 accepts every kind, and the filters given must all hold. Only config and lsp events carry
// a service uuid, so a uuid filter rejects the other kinds; an lsp event is compared by lbs, not
// by old_lbs.
bool Matches(const pflb_event* e, uint8_t kind, const l4lb_uuid* lbs, const char* lsp) {
  if (kind && e->kind != kind) return false;
  if (lbs) {
    if (e->kind == LB_EV_CONFIG && !uuid_same(static_cast<ConfigData*>(e->data)->lbs, *lbs)) return false;
    if (e->kind == LB_EV_LSP && !uuid_same(static_cast<LspData*>(e->data)->lbs, *lbs)) return false;
    if (e->kind != LB_EV_CONFIG && e->kind != LB_EV_LSP) return false;
  }
  if (lsp) return e->kind == LB_EV_LSP && strncmp(static_cast<LspData*>(e->data)->lsp, lsp, kLspIdLen) == 0;
  return true;
}

}  // namespace

int pflb_ebuf_init() {
  B().max_size = kDefaultMax;
  if (int err = rw_init_flags(&B().lock, "lb event buffer lock", 0)) {
    LB_LOG(LB_COMP_IOCTL, LB_LVL_ERR, "failed to initialize event buffer lock %d\n", err);
    return err;
  }
  return 0;
}

void pflb_ebuf_cleanup() {
  // Truncation takes the lock, so it has to come before the lock is destroyed.
  pflb_ebuf_truncate_buffer(0);
  rw_destroy(&B().lock);
}

int pflb_ebuf_add_dlb_init_event(uint8_t source) {
  LB_LOG(LB_COMP_IOCTL, LB_LVL_VERBOSE, "%s: adding dlb-init event, source '%s'\n", __func__, kSourceNames[source]);
  return AddNode(LB_EV_DLB_INIT, source, nullptr);
}

int pflb_ebuf_add_config_event(uint8_t type, uint8_t obj, uint8_t recv_sub, uint8_t source, const l4lb_uuid* lbs,
                               const l4lb_uuid* vs, const l4lb_uuid* pool, uint32_t v1, uint32_t v2, uint16_t error) {
  auto* d = NewData<ConfigData>("config");
  if (!d) return LBERR_NOMEM;
  if (lbs) d->lbs = *lbs;
  if (vs) d->vs = *vs;
  if (pool) d->pool = *pool;
  d->type = type;
  d->obj = obj;
  d->recv_sub = recv_sub;
  d->error = error;
  d->v1 = v1;
  d->v2 = v2;
  return AddNode(LB_EV_CONFIG, source, d);
}

int pflb_ebuf_add_lsp_event(uint8_t type, uint8_t source, const l4lb_uuid* lbs, const l4lb_uuid* old_lbs,
                            const char* lsp, uint32_t kif_flags, uint16_t error) {
  auto* d = NewData<LspData>("lsp");
  if (!d) return LBERR_NOMEM;
  if (lbs) d->lbs = *lbs;
  if (old_lbs) d->old_lbs = *old_lbs;
  if (lsp) strncpy(d->lsp, lsp, kLspIdLen - 1);
  d->type = type;
  d->kif_flags = kif_flags;
  d->error = error;
  return AddNode(LB_EV_LSP, source, d);
}

int pflb_ebuf_add_upgrade_event(uint8_t type, uint8_t source, int32_t entries, int32_t buf_len, int32_t version,
                                const char* ifname, uint16_t error) {
  // Connections and persistence tables also move on hosts without a
  // balancer, whose history does not exist.
  if (!lb_global.ready) return LBERR_OK;
  auto* d = NewData<UpgradeData>("upgrade");
  if (!d) return LBERR_NOMEM;
  d->type = type;
  d->entries = entries;
  d->buf_len = buf_len;
  d->version = version;
  if (ifname) strncpy(d->ifname, ifname, sizeof d->ifname - 1);
  d->error = error;
  return AddNode(LB_EV_UPGRADE, source, d);
}

// A megabyte is 1000000 bytes here, and the product is taken in 64 bits, since 5000 of them would
// overflow 32. Events are freed but max_size stays as it was. Callers must not hold the lock,
// which is taken here.
void pflb_ebuf_truncate_buffer(uint32_t megabytes) {
  rw_wlock(&B().lock);
  while (B().oldest && B().used_size > uint64_t(megabytes) * kDefaultMax) DropOldest();
  if (megabytes == 0) {
    while (B().oldest) DropOldest();
  }
  rw_wunlock(&B().lock);
}

uint32_t pflb_ebuf_count(uint8_t kind, const l4lb_uuid* lbs, const char* lsp) {
  uint32_t n = 0;
  rw_wlock(&B().lock);
  for (pflb_event* e = B().newest; e; e = e->older) n += Matches(e, kind, lbs, lsp);
  rw_wunlock(&B().lock);
  return n;
}

}  // namespace lumo

// ---- reading the history (command 10) ----------------------------------------------

namespace lumo {

namespace {

constexpr size_t kWork = 1024;
const char* const kCfgTypes[] = {"None", "Receive", "Create", "Update", "Delete"};
const char* const kCfgObjs[] = {"LBS", "VS", "POOL", "Full Sync"};
const char* const kLspTypes[] = {"Lsp Link", "Lsp Unlink", "Lsp Replace"};

// Appends to a work line, never past its end.
struct Text {
  char buf[kWork];
  size_t n = 0;
  void Add(const char* fmt, ...) HXK_PRINTF(2, 3) {
    if (n >= sizeof buf) return;
    va_list ap;
    va_start(ap, fmt);
    int w = vsnprintf(buf + n, sizeof buf - n, fmt, ap);
    va_end(ap);
    // The return value is the length wanted, not what fit. At n 1000 a piece of 40 characters
    // finds 24 bytes, stores 23 and a terminator, and n stops at 1023.
    if (w > 0) n = n + size_t(w) < sizeof buf ? n + size_t(w) : sizeof buf - 1;
  }
};

// The event's time of day in UTC, by the civil calendar.
void TimeText(Text& t, const hxk_TimeVal& tv) {
  int64_t secs = tv.sec, days = secs / 86400, rem = secs % 86400;
  // The shift makes the count start at 1 March of year 0, so a leap day ends its year; eras are
  // 400 years or 146097 days. The correction for a negative z makes the division round down.
  int64_t z = days + 719468, era = (z >= 0 ? z : z - 146096) / 146097;
  uint32_t doe = uint32_t(z - era * 146097), yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  // Here mp counts months from March, so 10 and 11 are January and February and belong to the next
  // calendar year, hence the 1 added below. Day 0 gives era 4, doe 135080, yoe 369, doy 306 and mp
  // 10: 1 January 1970.
  uint32_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  uint32_t d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
  uint32_t y = uint32_t(int64_t(yoe) + era * 400 + (m <= 2));
  t.Add(" %04u-%02u-%02uT%02u:%02u:%02u.%03uZ", y, m, d, uint32_t(rem / 3600), uint32_t(rem % 3600 / 60),
        uint32_t(rem % 60), uint32_t(tv.usec / 1000));
}

void ConfigText(Text& t, const pflb_event* e) {
  const auto* d = static_cast<const ConfigData*>(e->data);
  t.n = 0;
  // These three checks keep type, recv_sub and obj inside the name tables indexed below. A bad
  // value still produces a line, so the event shows up in the listing.
  if (d->type < LB_CFG_RECEIVE || d->type > LB_CFG_DELETE) {
    LB_LOG(LB_COMP_IOCTL, LB_LVL_ERR, "invalid config event type %d\n", d->type);
    return t.Add(" Invalid config event type %d\n", d->type);
  }
  if (d->type == LB_CFG_RECEIVE && d->recv_sub != 0 && d->recv_sub != LB_CFG_UPDATE && d->recv_sub != LB_CFG_DELETE) {
    LB_LOG(LB_COMP_IOCTL, LB_LVL_ERR, "invalid config event sub-type for receive event %d\n", d->recv_sub);
    return t.Add(" Invalid config event sub-type for receive event %d\n", d->recv_sub);
  }
  if (d->obj > LB_OBJ_FULL_SYNC) {
    LB_LOG(LB_COMP_IOCTL, LB_LVL_ERR, "invalid config event object %d\n", d->obj);
    return t.Add(" Invalid config event object %d\n", d->obj);
  }
  TimeText(t, e->tv);
  t.Add(" [CONFIG UPDATE]");
  bool recv = d->type == LB_CFG_RECEIVE;
  // Only a receive event has a sub-type to show; 0 passes the check above and prints as None.
  if (recv && d->obj != LB_OBJ_FULL_SYNC) t.Add(" [%s %s %s]", kCfgTypes[d->type], kCfgObjs[d->obj], kCfgTypes[d->recv_sub]);
  else t.Add(" [%s %s]", kCfgTypes[d->type], kCfgObjs[d->obj]);
  t.Add(" [%s]  ", kSourceNames[e->source]);
  if (!uuid_is_zero(d->lbs)) t.Add("lbs " LB_UUID_FMT, LB_UUID_ARGS(d->lbs));
  else if (!(recv && d->obj == LB_OBJ_FULL_SYNC)) t.Add("lbs -");
  if (!uuid_is_zero(d->vs)) t.Add(", vs " LB_UUID_FMT, LB_UUID_ARGS(d->vs));
  if (!uuid_is_zero(d->pool)) t.Add(", pool " LB_UUID_FMT, LB_UUID_ARGS(d->pool));
  if (d->obj == LB_OBJ_LBS && d->type != LB_CFG_DELETE) {
    t.Add(", lsp configured %d, lsp applied %d", int(d->v1), int(d->v2));
  } else if (d->obj == LB_OBJ_VS && (d->type == LB_CFG_CREATE || d->type == LB_CFG_UPDATE) && d->v1) {
    t.Add(", features");
    if (d->v1 & 1) t.Add(" SIP");
  } else if (d->obj == LB_OBJ_POOL && recv) {
    t.Add(", lbs cnt %d", int(d->v1));
    if (d->recv_sub != LB_CFG_DELETE) t.Add(", pm cnt %d", int(d->v2));
  } else if (d->obj == LB_OBJ_POOL && (d->type == LB_CFG_CREATE || d->type == LB_CFG_UPDATE)) {
    t.Add(", pm cnt %d", int(d->v2));
  }
  if (d->error) t.Add(", error '%s'", pflb_err_str(d->error));
  t.Add("\n");
}

void LspText(Text& t, const pflb_event* e) {
  const auto* d = static_cast<const LspData*>(e->data);
  t.n = 0;
  if (d->type > LB_LSP_REPLACE) {
    LB_LOG(LB_COMP_IOCTL, LB_LVL_ERR, "invalid lsp event type %d\n", d->type);
    return t.Add(" Invalid lsp event type %d\n", d->type);
  }
  TimeText(t, e->tv);
  t.Add(" [FILTER / LSPs]");
  char lsp[kLspIdLen];
  memcpy(lsp, d->lsp, sizeof lsp);
  lsp[kLspIdLen - 1] = 0;
  t.Add(" [%s] [%s]  lsp id %s, lbs " LB_UUID_FMT, kLspTypes[d->type], kSourceNames[e->source], lsp,
        LB_UUID_ARGS(d->lbs));
  if (!uuid_is_zero(d->old_lbs)) t.Add(", old lbs " LB_UUID_FMT, LB_UUID_ARGS(d->old_lbs));
  t.Add(", kif flags %x", d->kif_flags);
  if (d->error) t.Add(", error '%s'", pflb_err_str(d->error));
  t.Add("\n");
}

// Indexed by the event's type, with LB_UP_SIP_IMPORT as the highest value UpgradeText lets
// through; a type added at the end needs a name here and a new limit there.
const char* const kUpgradeTypes[] = {"Global Config Save Recv", "Global Config Save", "Global Config Restore Recv",
                                     "Global Config Restore",   "State Info Export",  "State Info Import",
                                     "SIP Export",              "SIP Import"};

void UpgradeText(Text& t, const pflb_event* e) {
  const auto* d = static_cast<const UpgradeData*>(e->data);
  t.n = 0;
  if (d->type > LB_UP_SIP_IMPORT) {
    LB_LOG(LB_COMP_IOCTL, LB_LVL_ERR, "invalid upgrade event type %d\n", d->type);
    return t.Add(" Invalid upgrade event type %d\n", d->type);
  }
  TimeText(t, e->tv);
  t.Add(" [IN PL UPGRADE]");
  t.Add(" [%s] [%s]  ", kUpgradeTypes[d->type], kSourceNames[e->source]);
  if (d->entries >= 0) t.Add("entries %d", int(d->entries));
  if (d->buf_len >= 0) t.Add(", buffer length %d", int(d->buf_len));
  if (d->version >= 0) t.Add(", version %d", int(d->version));
  char ifname[sizeof d->ifname + 1] = {};
  memcpy(ifname, d->ifname, sizeof d->ifname);
  if (ifname[0]) t.Add(", kif '%s'", ifname);
  if (d->error) t.Add(", error '%s'", pflb_err_str(d->error));
  t.Add("\n");
}

// One event's line; false for a kind that has none.
bool EventText(Text& t, const pflb_event* e) {
  t.n = 0;
  switch (e->kind) {
    case LB_EV_DLB_INIT:
      TimeText(t, e->tv);
      t.Add(" [   DLB INIT  ]");
      t.Add(" [DLB Init] [%s]\n", kSourceNames[e->source]);
      return true;
    case LB_EV_CONFIG:
      ConfigText(t, e);
      return true;
    case LB_EV_LSP:
      LspText(t, e);
      return true;
    case LB_EV_UPGRADE:
      UpgradeText(t, e);
      return true;
  }
  LB_LOG(LB_COMP_IOCTL, LB_LVL_ERR, "write event failed, invalid event type %d\n", e->kind);
  return false;
}

}  // namespace

void pflb_ebuf_get_events(char* buf, uint32_t size, uint8_t kind, const l4lb_uuid* lbs, const char* lsp,
                          uint32_t skip, uint32_t* written, uint8_t* finished) {
  *written = 0;
  *finished = 1;
  if (!buf || size == 0) {
    LB_LOG(LB_COMP_IOCTL, LB_LVL_ERR, "get events buffer is NULL, size %d\n", int(size));
    return;
  }
  uint32_t used = 0;
  Text t;
  rw_wlock(&B().lock);
  pflb_event* e = B().newest;
  for (; e && skip; --skip) e = e->older;
  for (; e; e = e->older) {
    // A node that is filtered out or has no line is passed over and not counted. The lock stays
    // held while formatting, as a truncation could otherwise free the node.
    if (!Matches(e, kind, lbs, lsp) || !EventText(t, e)) continue;
    // Only whole lines go in. A line has at most 1023 bytes, so the 50000 bytes of a command
    // record take at least 48 of them, and finished 0 tells the caller that the walk stopped
    // early.
    if (t.n > size - used) {
      LB_LOG(LB_COMP_IOCTL, LB_LVL_VERBOSE, "%s: buffer size exceeded. event size %zu, avail bytes %d\n", __func__,
             t.n, int(size - used));
      *finished = 0;
      break;
    }
    memcpy(buf + used, t.buf, t.n);
    used += uint32_t(t.n);
    ++*written;
  }
  rw_wunlock(&B().lock);
  LB_LOG(LB_COMP_IOCTL, LB_LVL_DEBUG, "%s: wrote %d events, finished = %d\n", __func__, int(*written), int(*finished));
}

namespace {

// When events are read, the events field comes in as the number of nodes to skip and goes back as
// the number of lines written to text.
struct __attribute__((packed)) EventRec {
  uint32_t counts[5];
  uint32_t events;
  int32_t size_mb;
  uint32_t used;
  char lbs[64];
  char lsp[kLspIdLen];
  uint8_t kind;
  uint8_t flags;
  char text[50000];
};
static_assert(sizeof(EventRec) == 50146);

enum : uint8_t { kEvUuid = 0x01, kEvLsp = 0x02, kEvResize = 0x04, kEvCount = 0x08, kEvSize = 0x10, kEvClean = 0x20,
                 kEvFinished = 0x40 };
constexpr int32_t kMaxMb = 1000;

void Resize(EventRec* r) {
  int32_t mb = r->size_mb;
  // Taken before the change and returned in size_mb on either path, so the caller gets the size in
  // force before the call. A rejected size produces a log line, not an error code.
  int32_t cur = int32_t(B().max_size / kDefaultMax);
  if (mb > kMaxMb || mb <= 0) {
    if (mb > kMaxMb) LB_LOG(LB_COMP_IOCTL, LB_LVL_ERR, "lb even buffer can't be larger than 1 gigabytes\n");
    else LB_LOG(LB_COMP_IOCTL, LB_LVL_ERR, "size %d is too small. minimum value is 1 MB\n", mb);
    r->size_mb = cur;
    return;
  }
  // Going down to 3 MB with 5000000 bytes used drops the oldest events until at most 3000000
  // remain. It runs before the lock is taken below, because truncation takes it itself.
  if (uint64_t(mb) * kDefaultMax < B().used_size) pflb_ebuf_truncate_buffer(uint32_t(mb));
  rw_wlock(&B().lock);
  B().max_size = uint32_t(mb) * kDefaultMax;
  rw_wunlock(&B().lock);
  LB_LOG(LB_COMP_IOCTL, LB_LVL_DEBUG, "%s: lb event buffer is resized from %d to %d mb\n", "pflb_lb_get_event_buf", cur,
         mb);
  r->size_mb = cur;
}

}  // namespace

int pflb_lb_get_event_buf(void* data, size_t len) {
  if (len < sizeof(EventRec)) return EINVAL;
  auto* r = static_cast<EventRec*>(data);
  l4lb_uuid u{};
  if (r->flags & kEvUuid) {
    r->lbs[sizeof r->lbs - 1] = 0;
    if (l4lb_uuid_str2val(r->lbs, &u)) {
      LB_LOG(LB_COMP_IOCTL, LB_LVL_ERR, "lbs uuid '%s' invalid\n", r->lbs);
      return EINVAL;
    }
  }
  r->lsp[kLspIdLen - 1] = 0;
  // An unknown kind is treated as 0, meaning all kinds, and not refused.
  uint8_t kind = r->kind <= LB_EV_UPGRADE ? r->kind : 0;
  const l4lb_uuid* lbs = (r->flags & kEvUuid) ? &u : nullptr;
  const char* lsp = (r->flags & kEvLsp) ? r->lsp : nullptr;
  // The first flag set in this order decides: size, count, resize, clean. With none of them the
  // call reads events.
  if (r->flags & kEvSize) {
    rw_wlock(&B().lock);
    r->size_mb = int32_t(B().max_size / kDefaultMax);
    r->used = B().used_size;
    rw_wunlock(&B().lock);
  } else if (r->flags & kEvCount) {
    // Without filters the kept totals answer for all five slots at once. With one, the list has to
    // be walked and only counts[0] is filled.
    if (!lbs && !lsp && kind == 0) {
      rw_wlock(&B().lock);
      memcpy(r->counts, B().counts, sizeof r->counts);
      rw_wunlock(&B().lock);
    } else {
      r->counts[0] = pflb_ebuf_count(kind, lbs, lsp);
    }
  } else if (r->flags & kEvResize) {
    Resize(r);
  } else if (r->flags & kEvClean) {
    pflb_ebuf_truncate_buffer(0);
  } else {
    uint8_t finished = 0;
    uint32_t written = 0;
    pflb_ebuf_get_events(r->text, sizeof r->text, kind, lbs, lsp, r->events, &written, &finished);
    r->events = written;
    r->flags = uint8_t(finished ? (r->flags | kEvFinished) : (r->flags & ~kEvFinished));
  }
  return 0;
}

}  // namespace lumo
