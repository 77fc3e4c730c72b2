// The persistence-table query (load-balancer command 9): a size pass counts
// each selected filter's persistence entries, a fill pass copies them, one
// filter after another, into the room the size pass made.
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "pf_kern.h"
#include "pf_lb.h"

namespace lumo {

namespace {

constexpr size_t kText = 64, kName = 100, kHost = 50, kPortText = 100, kPorts = 1000;
enum : uint8_t { kFill = 0x01, kLbsGiven = 0x02, kLspGiven = 0x04, kVsGiven = 0x08, kLbsMatched = 0x20 };

// Query record: 0 not used | 4 u32 ports | 8 filter name [100] | 108 flags
//   | 109 service uuid text [64] | 173 port id text [64] | 237 virtual
//   server address [16] | 253 u16 its port (network order) | 255 protocol
//   | 256 family | 257 u32 current port | 261 u32 current entry |
//   265 u32 entries per port [1000] | 4265 entries of 425 bytes
struct __attribute__((packed)) PersistRec {
  uint32_t unused;
  uint32_t ports;
  char filter[kName];
  uint8_t flags;
  char lbs[kText];
  char lsp[kText];
  pf_addr vs_addr;
  uint16_t vs_port;
  uint8_t proto;
  uint8_t af;
  uint32_t port_idx;
  uint32_t entry_idx;
  uint32_t counts[kPorts];
};
static_assert(sizeof(PersistRec) == 4265);

// Entry: service uuid | filter name | virtual-server address and port as
//   text | protocol | member address and port as text | seconds left | refs
struct __attribute__((packed)) PersistEntry {
  l4lb_uuid lbs;
  char filter[kName];
  char vs_ip[kHost];
  char vs_port[kPortText];
  uint8_t proto;
  char pm_ip[kHost];
  char pm_port[kPortText];
  uint32_t remaining;
  uint32_t refs;
};
static_assert(sizeof(PersistEntry) == 425);

pflb_persist_filters_fn g_filters = nullptr;

// A text field of the caller's record, read within its width.
void Field(const char* field, size_t width, char* out) {
  size_t n = strnlen(field, width - 1);
  memcpy(out, field, n);
  out[n] = 0;
}

struct Walk {
  l4lb_lbs* lbs;
  const l4lb_vs* vs;  // the one asked about, or null for every one
  PersistRec* rec;
  PersistEntry* out;  // null: count only
  const char* filter;
  uint32_t room;      // entries the fill may still write
  uint32_t limit;     // the size pass's count for this port
  uint32_t n;
  bool over;
};

bool Visit(const pflb_sip_view& e, void* arg) {
  auto* w = static_cast<Walk*>(arg);
  if (w->vs && !uuid_same(*e.vs_uuid, w->vs->uuid)) return true;
  if (!w->out) {
    ++w->n;
    return true;
  }
  l4lb_vs* vs = l4lb_vs_find(w->lbs, *e.vs_uuid);
  if (!vs) return true;
  if (w->n >= w->limit || w->n >= w->room) {
    w->over = true;
    return false;
  }
  PersistEntry& p = w->out[w->n++];
  memset(&p, 0, sizeof p);
  p.lbs = w->lbs->uuid;
  Field(w->filter, sizeof p.filter, p.filter);
  pf_snprintf_host(p.vs_ip, sizeof p.vs_ip, e.vs_addr, 0, e.vs_af);
  snprintf(p.vs_port, sizeof p.vs_port, "%u", unsigned(pf_ntohs(e.vs_port)));
  p.proto = e.vs_proto;
  pf_snprintf_host(p.pm_ip, sizeof p.pm_ip, e.pm_addr, 0, e.pm_af);
  snprintf(p.pm_port, sizeof p.pm_port, "%u", unsigned(pf_ntohs(e.pm_port)));
  p.remaining = e.remaining < 0 ? vs->persist_timeout : uint32_t(e.remaining);
  p.refs = e.ref_cnt;
  return true;
}

// The virtual server the record asks about, or the service's first one
// with source-IP persistence.
const l4lb_vs* AskedVs(l4lb_lbs* lbs, const PersistRec* r) {
  if (r->flags & kVsGiven) {
    pf_addr addr;
    memcpy(&addr, reinterpret_cast<const uint8_t*>(r) + offsetof(PersistRec, vs_addr), sizeof addr);
    return pflb_vs_lookup(lbs, &addr, r->vs_port, r->af, r->proto);
  }
  for (hmap_node* n = lbs->vs_by_uuid ? hmap_first(lbs->vs_by_uuid) : nullptr; n;
       n = hmap_next(lbs->vs_by_uuid, n)) {
    const l4lb_vs* vs = HMAP_OBJ(n, l4lb_vs, uuid_node);
    if (vs->flags & VS_F_SIP) return vs;
  }
  return nullptr;
}

uint32_t Fill(pfi_kif* kif, const char* filter, PersistRec* r, size_t len) {
  static const char* const fn = "pflb_persist_table_fill";
  l4lb_lbs* lbs = kif->lb_lbs;
  if (!lbs) {
    LB_LOG(LB_COMP_IOCTL, LB_LVL_DEBUG, "%s: no lbs found on kif %s\n", fn, kif->pfik_name);
    return 0;
  }
  if (r->flags & kLbsGiven) {
    char text[kText];
    Field(r->lbs, sizeof text, text);
    l4lb_uuid want{};
    if (l4lb_uuid_str2val(text, &want) != 0 || !uuid_same(want, lbs->uuid)) {
      LB_LOG(LB_COMP_IOCTL, LB_LVL_DEBUG, "%s: lbs " LB_UUID_FMT " mismatch " LB_UUID_FMT "\n", fn,
             LB_UUID_ARGS(want), LB_UUID_ARGS(lbs->uuid));
      return 0;
    }
    r->flags |= kLbsMatched;
  }
  const l4lb_vs* vs = AskedVs(lbs, r);
  if (!vs) {
    LB_LOG(LB_COMP_IOCTL, LB_LVL_DEBUG, "%s: none vs with source ip persistence on lbs '%s' " LB_UUID_FMT "\n", fn,
           lbs->name, LB_UUID_ARGS(lbs->uuid));
    return 0;
  }
  Walk w{lbs, (r->flags & kVsGiven) ? vs : nullptr, r, nullptr, filter, 0, 0, 0, false};
  if (!(r->flags & kFill)) {
    if (r->ports >= kPorts) return kLbFailure;
    pflb_sip_each(kif, Visit, &w);
    r->counts[r->ports++] = w.n;
    return 0;
  }
  if (r->port_idx >= r->ports || r->port_idx >= kPorts) {
    LB_LOG(LB_COMP_IOCTL, LB_LVL_ERR, "%s: exceeded prealloc number of lsp = %d\n", fn, int(r->ports));
    return kLbFailure;
  }
  // Entries past the copied message are never written, whatever the
  // record's indexes say.
  size_t room = (len - sizeof *r) / sizeof(PersistEntry);
  w.out = reinterpret_cast<PersistEntry*>(r + 1) + (r->entry_idx < room ? r->entry_idx : room);
  w.room = r->entry_idx < room ? uint32_t(room - r->entry_idx) : 0;
  w.limit = r->counts[r->port_idx];
  pflb_sip_each(kif, Visit, &w);
  if (w.over) LB_LOG(LB_COMP_IOCTL, LB_LVL_ERR, "%s: exceeded prealloc number of entries = %d\n", fn, int(w.limit));
  r->counts[r->port_idx++] = w.n;
  r->entry_idx += w.n;
  return 0;
}

}  // namespace

void pflb_set_persistence_filters(pflb_persist_filters_fn fn) { g_filters = fn; }

uint32_t pflb_persist_table_fill(pfi_kif* kif, const char* filter, void* rec, size_t len) {
  if (!kif || !rec || len < sizeof(PersistRec)) return kLbFailure;
  rw_wlock(&lb_global.lbs_lock);
  uint32_t st = Fill(kif, filter ? filter : "", static_cast<PersistRec*>(rec), len);
  rw_wunlock(&lb_global.lbs_lock);
  return st;
}

int pflb_lb_get_persistence(void* data, size_t len) {
  if (!data || len < sizeof(PersistRec)) return EINVAL;
  auto* r = static_cast<PersistRec*>(data);
  char name[kName], lsp[kText] = "";
  Field(r->filter, sizeof name, name);
  if (r->flags & kLspGiven) Field(r->lsp, sizeof lsp, lsp);
  if (!g_filters) return ENXIO;
  uint32_t st = g_filters(name, lsp, !name[0] && !lsp[0], pflb_persist_table_fill, data, len);
  return st ? EIO : 0;
}

}  // namespace lumo
