// Connections moving to another host: DIOCEXPORTTLVSTATES writes them as
// element records, DIOCADDSTATES rebuilds them from what a source of any
// supported export version sent.  An imported connection hangs off the
// filter's default rule: the rules it matched on the source are not the
// destination's objects.
#include <cerrno>
#include <cstring>

#include "pf_alg.h"
#include "pf_export.h"
#include "pf_ioctl.h"
#include "pf_kern.h"
#include "pf_lb.h"
#include "pf_lb_persist.h"

namespace lumo {

namespace {

constexpr uint32_t kExportV5 = 5, kExportV6 = 6, kExportV500 = 500, kExportV1000 = 1000, kExportV1100 = 1100;
// The head of a version 5 or 6 add: u32 byte length, records from byte 32.
constexpr size_t kV6Records = 32;
// The head of a version-500 add: u32 count, records from byte 48.
constexpr size_t kV500Records = sizeof(pfioc_flows);
// Flag bits of state byte 77 that describe this host's handling only.
constexpr uint8_t kLocalFlags = PFSTATE2_HALF_OPEN | PFSTATE2_SYNCACHE;
constexpr uint8_t kTcp = 6, kUdp = 17, kIcmp = 1, kIcmp6 = 58;
// TCP peer states up to this one are still being set up.
constexpr uint8_t kTcpSetupLast = 3;
// A round-trip batch closes at 256 samples.
constexpr uint32_t kRttSamplesMax = 255;

bool Linked(const pf_state* s) { return !(s->state_flags & PFSTATE_UNLINKED); }

// What moves with a connection beside its record: an FTP control
// connection's gateway session, so that a reply to a command sent before
// the move is still read.
void LbExtraOf(const pf_state* s, pf_tlv_state_extra* x) {
  auto* lbs = static_cast<const l4lb_lbs*>(s->lb_lbs);
  if (!lbs) return;
  x->lb = true;
  x->lbs_exported = (lbs->flags & LBS_F_VALID) != 0;
  memcpy(x->lbs, &lbs->uuid, sizeof x->lbs);
  if (auto* vs = static_cast<const l4lb_vs*>(s->lb_vs)) {
    x->has_vs = true;
    memcpy(x->vs, &vs->uuid, sizeof x->vs);
  }
  if (auto* pm = static_cast<const l4lb_pm*>(s->lb_pool_member)) {
    x->has_pm = true;
    memcpy(x->pm_addr[0], &pm->pool_uuid, sizeof x->pm_addr[0]);
    memcpy(x->pm_addr[1], &pm->addr, sizeof x->pm_addr[1]);
    x->pm_port = pm->port;
    x->pm_af = pm->af;
  }
  if (auto* e = static_cast<const pflb_sip_entry*>(s->lb_persist)) {
    x->has_sip = true;
    memcpy(x->sip, &e->vs_uuid, sizeof x->sip);
  }
}

void ExtraOf(const pf_state* s, pf_tlv_state_extra* x) {
  memset(x, 0, sizeof *x);
  LbExtraOf(s, x);
  auto* as = static_cast<pf_alg_state*>(s->alg_state);
  if (!as || as->decoder->alg != PF_ALG_FTP) return;
  x->ftp = true;
  x->ftp_flags = as->flags;
  x->alg_id = PF_ALG_FTP;
  pf_ftp_valtry_state_retrieve(as, &x->pasv, &x->epsv);
}

// The gateway session a moved FTP control connection carried; none for
// any other gateway or transport.
pf_alg_state* CarriedAlg(pfi_kif* kif, const pf_state_export& e, const pf_tlv_state_extra* x) {
  if (!x || !x->ftp || x->alg_id != PF_ALG_FTP || e.proto != kTcp) return nullptr;
  const pf_alg_decoder* d = pf_find_alg_decoder(kif, PF_ALG_FTP, PF_ALG_PROTO_TCP);
  if (!d) return nullptr;
  pf_alg_state* as = pf_alg_state_create(kif, d);
  if (!as) return nullptr;
  as->flags = x->ftp_flags & (PF_ALG_IGNORE_REQUEST | PF_ALG_IGNORE_RESPONSE);
  pf_ftp_valtry_state_install(as, x->pasv ? 1 : 0, x->epsv ? 1 : 0);
  return as;
}

// ---- export ------------------------------------------------------------------------------

int ExportTlv(pfi_kif* kif, pf_tlv_section_hdr* sec) {
  int size_only = sec->len == 0;
  uint32_t capacity = sec->len, used = sizeof *sec, count = 0, lb_states = 0;
  if (!size_only && capacity < used) {
    printf("No space in buffer for tlv_state header\n");
    return ENOSPC;
  }
  auto* e = static_cast<pf_state_export*>(malloc(sizeof(pf_state_export), M_TEMP, M_NOWAIT | M_ZERO));
  if (!e) return ENOMEM;
  auto* base = reinterpret_cast<uint8_t*>(sec);
  uint32_t version = kif->export_version;
  pf_tlv_state_extra x;
  int rc = 0;
  mtx_lock(&kif->state_list_lock);
  for (pf_state* s = kif->state_list.first; s; s = kif->state_list.next(s)) {
    if (!Linked(s) || (s->state_flags & PFSTATE_NOMATCH)) continue;
    pf_state_export_live(kif, s, e);
    if (e->not_exported) continue;
    e->state_flags &= uint8_t(~kLocalFlags);
    pf_state_apply_default_action(kif, e);
    ExtraOf(s, &x);
    rc = pf_export_tlv_state(kif, e, &x, base, capacity, &used, size_only, version, &lb_states);
    if (rc) {
      printf("Failed to export states\n");
      break;
    }
    ++count;
  }
  mtx_unlock(&kif->state_list_lock);
  free(e, M_TEMP);
  sec->count = count;
  sec->len = used;
  pflb_ebuf_add_upgrade_event(LB_UP_STATE_EXPORT, LB_SRC_MIGRATE, int32_t(lb_states), -1, int32_t(version),
                              kif->pfik_name, 0);
  return rc;
}

// ---- import ------------------------------------------------------------------------------

// A version 5 or 6 record as the current exported one; the gateway end
// also stands for the inside end, which those records do not carry.
void FromV6(const pf_state_v6& o, pf_state_export* e) {
  memset(e, 0, sizeof *e);
  e->id = o.id;
  e->creatorid = o.creatorid;
  e->ext.addr = o.ends[0].ext;
  e->ext.port = o.ends[0].ext_port;
  e->gwy.addr = o.ends[0].gwy;
  e->gwy.port = o.ends[0].gwy_port;
  e->lan = e->gwy;
  auto peer = [](const pf_state_peer_v6& p, pf_state_peer_export* out) {
    out->seqlo = p.seqlo;
    out->seqhi = p.seqhi;
    out->seqdiff = p.seqdiff;
    out->max_win = p.max_win;
    out->tcp_est = p.est_zero[0];
    out->zero_window = p.est_zero[1];
    out->state = p.state;
    out->wscale = p.wscale;
  };
  peer(o.src, &e->src);
  peer(o.dst, &e->dst);
  e->creation = o.creation;
  e->expire = o.expire;
  memcpy(e->packets, o.packets, sizeof e->packets);
  memcpy(e->bytes, o.bytes, sizeof e->bytes);
  e->af = o.af;
  e->proto = o.proto;
  e->direction = o.direction;
  e->log = o.log;
  e->state_flags = o.state_flags;
  e->timeout = o.timeout;
  e->action_flags = o.action_flags;
  e->action = o.action;
}

uint32_t EpochToUptime(uint32_t epoch) {
  hxk_TimeVal tv;
  hxk_GetTimeOfDay(&tv);
  uint32_t now = uint32_t(pf_time_uptime());
  uint32_t wall = uint32_t(tv.sec);
  uint32_t ago = wall > epoch ? wall - epoch : 0;
  return now > ago ? now - ago : 0;
}

// The last-activity time that gives the carried expiry under this
// filter's timeout of the connection's class.
uint32_t ExpireBase(pfi_kif* kif, uint32_t timeout, uint32_t expiry_uptime) {
  if (timeout >= PFTM_MAX) return expiry_uptime;
  uint32_t t = kif->default_rule.timeout[timeout];
  return expiry_uptime > t ? expiry_uptime - t : 0;
}

pf_rtt* CarriedRtt(const pf_state_export& e) {
  if (e.rtt_us == 0) return nullptr;
  pf_rtt* r = pf_allocRtt();
  if (!r) return nullptr;
  memset(r, 0, sizeof *r);
  r->out_avg = uint64_t(e.rtt_us) * pf_timer_cycles_per_second() / 1000000;
  r->in_count = e.rtt_samples > kRttSamplesMax ? kRttSamplesMax : e.rtt_samples;
  return r;
}

void CountFlood(pfi_kif* kif, const pf_state* s) {
  int gauge;
  if (s->proto == kTcp) {
    if (!(s->state_flags2 & PFSTATE2_HALF_OPEN)) return;
    gauge = PF_FLOOD_TCP;
  } else if (s->proto == kIcmp || s->proto == kIcmp6) {
    gauge = PF_FLOOD_ICMP;
  } else if (s->proto == kUdp) {
    gauge = PF_FLOOD_UDP;
  } else {
    gauge = PF_FLOOD_OTHER;
  }
  __atomic_fetch_add(&kif->flood_count[gauge], 1, __ATOMIC_SEQ_CST);
}

void PeerFrom(const pf_state_peer_export& p, pf_state_peer* out) {
  out->seqlo = p.seqlo;
  out->seqhi = p.seqhi;
  out->seqdiff = p.seqdiff;
  out->max_win = p.max_win;
  out->state = p.state;
  out->wscale = p.wscale;
  out->tcp_est = p.tcp_est;
  out->zero_window = p.zero_window;
}

l4lb_uuid UuidAt(const uint8_t* v) {
  l4lb_uuid u;
  memcpy(&u, v, sizeof u);
  return u;
}

// The client's persistence entry, which the table section brought before
// the connections: held by the moved connection as by one the packet path
// made, so that the client's next connection finds the same member.
void AttachPersist(pfi_kif* kif, pf_state* s, l4lb_lbs* lbs, const pf_tlv_state_extra* x) {
  const char* fn = "pf_convert_tlv_to_pf_state";
  l4lb_uuid u = UuidAt(x->sip);
  s->lb_persist = pflb_sip_hold_imported(kif, u);
  if (s->lb_persist) {
    LB_LOG(LB_COMP_MIGRATE, LB_LVL_DEBUG,
           "%s: state import: sip persistence " LB_UUID_FMT " is set to lbs " LB_UUID_FMT "\n", fn, LB_UUID_ARGS(u),
           LB_UUID_ARGS(lbs->uuid));
    return;
  }
  LB_LOG(LB_COMP_MIGRATE, LB_LVL_DEBUG, "%s: state import: sip persistence " LB_UUID_FMT " is not found\n", fn,
         LB_UUID_ARGS(u));
  lb_inc(lbs->counters[LBS_C_IMP_SIP_MISS]);
}

// A moved balanced connection keeps the virtual server and member it was
// given, found again by their uuids among this host's services, with the
// references and session counts the packet path would have taken.  What
// is not found here is logged and the connection moves without it.
bool AttachLb(pfi_kif* kif, pf_state* s, const pf_tlv_state_extra* x) {
  if (!x || !x->lbs_exported || !x->has_vs || !lb_global.ready) return false;
  const char* fn = "pf_convert_tlv_to_pf_state";
  rw_rlock(&lb_global.lbs_lock);
  l4lb_lbs* lbs = l4lb_lbs_find(UuidAt(x->lbs));
  l4lb_vs* vs = lbs ? l4lb_vs_find(lbs, UuidAt(x->vs)) : nullptr;
  if (lbs && !vs) {
    l4lb_uuid u = UuidAt(x->vs);
    LB_LOG(LB_COMP_MIGRATE, LB_LVL_DEBUG, "%s: state import: vs " LB_UUID_FMT " is not found\n", fn, LB_UUID_ARGS(u));
  }
  l4lb_pm* pm = nullptr;
  if (vs && x->has_pm) {
    pf_addr addr;
    memcpy(&addr, x->pm_addr[1], sizeof addr);
    pm = l4lb_pm_find(lbs->pms, UuidAt(x->pm_addr[0]), &addr, x->pm_port, x->pm_af);
    char text[50] = {};
    if (pm) {
      l4lb_pm_str(pm, text, sizeof text);
      LB_LOG(LB_COMP_MIGRATE, LB_LVL_DEBUG, "%s: restored pm %s\n", fn, text);
    } else {
      LB_LOG(LB_COMP_MIGRATE, LB_LVL_DEBUG, "%s: state import: pm is not found\n", fn);
    }
  }
  if (vs) {
    s->lb_lbs = lbs;
    s->lb_vs = vs;
    s->lb_pool_member = pm;
    s->lb_gen = lbs->config_gen;
    pflb_inc_ref_cnt(s);
    pflb_inc_counters(s);
    s->lb_counted = 1;
    if (x->has_sip) AttachPersist(kif, s, lbs, x);
  }
  rw_runlock(&lb_global.lbs_lock);
  return vs != nullptr;
}

// One connection into the filter: 0, or ENOMEM when it could not be made
// or inserted (its key or id taken).  *linked counts those that came back
// to their virtual server.
int AddOne(pfi_kif* kif, const pf_state_export& e, const pf_tlv_state_extra* x = nullptr,
           uint32_t* linked = nullptr) {
  auto* s = static_cast<pf_state*>(uma_zalloc(pf_state_pl, M_NOWAIT));
  if (!s) return ENOMEM;
  memset(s, 0, sizeof *s);
  s->refcount = 1;
  s->lookup_refs = 1;
  s->id = e.id;
  s->creatorid = e.creatorid;
  s->lan = e.lan;
  s->gwy = e.gwy;
  s->ext = e.ext;
  s->af = e.af;
  s->proto = e.proto;
  s->direction = e.direction;
  s->state_flags = e.xlate_flags & uint8_t(~PFSTATE_UNLINKED);
  s->log = e.log;
  s->state_flags2 = e.state_flags & uint8_t(~kLocalFlags);
  if (s->proto == kTcp) {
    s->state_flags2 |= PFSTATE2_SLOPPY;
    if (e.src.state <= kTcpSetupLast && e.dst.state <= kTcpSetupLast) s->state_flags2 |= PFSTATE2_HALF_OPEN;
  }
  s->invalid = e.invalid;
  s->ethertype = e.ethertype;
  memcpy(s->mac, e.mac, sizeof s->mac);
  s->icmp_type_seen = e.icmp_type;
  s->icmp_code_seen = e.icmp_code;
  s->retrans[0] = e.retrans[0];
  s->retrans[1] = e.retrans[1];
  PeerFrom(e.src, &s->src);
  PeerFrom(e.dst, &s->dst);
  memcpy(s->packets, e.packets, sizeof s->packets);
  memcpy(s->bytes, e.bytes, sizeof s->bytes);
  s->set_action_flags = e.action_flags;
  s->set_action = e.action;
  // A redirected connection goes on along the path it had.
  memcpy(s->svc_path, e.svc_path, sizeof s->svc_path);
  memset(s->svc_path, 0, PF_SVC_PATH_HOST_LOCAL);
  uint32_t timeout = e.timeout < PFTM_MAX ? e.timeout : uint32_t(PFTM_TCP_FIRST_PACKET);
  pf_set_timeout(s, timeout);
  s->creation = EpochToUptime(e.creation);
  pf_set_expire(s, ExpireBase(kif, timeout, EpochToUptime(e.expire)));
  // A moved connection stays on the default rule, except a redirected one:
  // never validated here, its next packet finds its redirect rule again.
  s->ruleset_gen = s->svc_path[PF_SVC_PATH_STATUS] ? 0 : kif->ruleset_gen;
  s->rule = &kif->default_rule;
  __atomic_add_fetch(&kif->default_rule.states, 1u, __ATOMIC_SEQ_CST);
  s->rtt = CarriedRtt(e);
  s->alg_state = CarriedAlg(kif, e, x);
  bool balanced = AttachLb(kif, s, x);
  if (pf_insert_state(kif, s, 0) != 0) {
    __atomic_sub_fetch(&kif->default_rule.states, 1u, __ATOMIC_SEQ_CST);
    pflb_state_abandon(kif, s);
    pf_freeRtt(s->rtt);
    if (s->alg_state) pf_alg_state_free(kif, static_cast<pf_alg_state*>(s->alg_state));
    uma_zfree(pf_state_pl, s);
    return ENOMEM;
  }
  CountFlood(kif, s);
  pf_release_state(kif, s, false);
  if (balanced && linked) ++*linked;
  return 0;
}

int AddV6(pfi_kif* kif, const uint8_t* req, size_t buflen) {
  uint32_t bytes;
  memcpy(&bytes, req, 4);
  if (bytes % sizeof(pf_state_v6) != 0 || buflen < kV6Records || bytes > buflen - kV6Records) {
    printf("%s: invalid length, %d not multiple of state struct (%ld)\n", kif->pfik_name, int(bytes),
           long(sizeof(pf_state_v6)));
    return EINVAL;
  }
  uint32_t n = bytes / uint32_t(sizeof(pf_state_v6));
  printf("Num States Imported %d \n", int(n));
  int rc = 0;
  pf_state_export e;
  for (uint32_t i = 0; i < n; ++i) {
    pf_state_v6 o;
    memcpy(&o, req + kV6Records + size_t(i) * sizeof o, sizeof o);
    FromV6(o, &e);
    if (AddOne(kif, e)) rc = ENOMEM;
  }
  return rc;
}

int AddV500(pfi_kif* kif, const uint8_t* req, size_t buflen) {
  uint32_t n;
  memcpy(&n, req, 4);
  if (buflen < kV500Records || uint64_t(n) * PF_STATE_V500_SIZE > buflen - kV500Records) {
    printf("%s: invalid length, %d not multiple of state struct (%ld)\n", kif->pfik_name, int(n),
           long(PF_STATE_V500_SIZE));
    return EINVAL;
  }
  if (kif->debug > 4) printf("import state count (v%d): %u\n", int(kExportV500), n);
  int rc = 0;
  pf_state_export e;
  for (uint32_t i = 0; i < n; ++i) {
    pf_convert_v500_to_pf_state(req + kV500Records + size_t(i) * PF_STATE_V500_SIZE, &e);
    if (AddOne(kif, e)) rc = ENOMEM;
  }
  return rc;
}

// The record at c: its length, or 0 when its head or its length passes
// end or it is shorter than its head.
uint32_t RecordLen(const uint8_t* c, const uint8_t* end) {
  pf_tlv_state_hdr rh;
  if (size_t(end - c) < sizeof rh) return 0;
  memcpy(&rh, c, sizeof rh);
  return rh.len < sizeof rh || rh.len > size_t(end - c) ? 0 : rh.len;
}

// Every record of the chain inside the section and every element inside
// its record, checked before the first connection is made, so that a
// section that runs short changes nothing.
bool ChainFramed(const uint8_t* c, const uint8_t* end, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t len = RecordLen(c, end);
    if (len == 0) return false;
    pf_tlv_state_hdr rh;
    memcpy(&rh, c, sizeof rh);
    const uint8_t* v = c + sizeof rh;
    for (uint32_t n = 0; n < rh.nelems; ++n) {
      uint8_t tag;
      uint32_t vlen;
      const uint8_t* value;
      if (pf_export_tlv_get_bounded(&v, c + len, &tag, &vlen, &value)) return false;
    }
    c += len;
  }
  return true;
}

// Element records bounded by the section's length, which the caller's
// buffer holds.
int AddTlv(pfi_kif* kif, const uint8_t* req, size_t buflen, uint32_t* linked) {
  pf_tlv_section_hdr h;
  if (buflen < sizeof h) return EINVAL;
  memcpy(&h, req, sizeof h);
  if (h.len < sizeof h || h.len > buflen) return EINVAL;
  if (kif->debug > 4) printf("import state count (v%d): %u\n", int(kif->export_version), h.count);
  const uint8_t* c = req + sizeof h;
  const uint8_t* end = req + h.len;
  if (!ChainFramed(c, end, h.count)) {
    printf("%s: state records run past their section\n", kif->pfik_name);
    return EINVAL;
  }
  int rc = 0;
  pf_state_export e;
  pf_tlv_state_extra x;
  for (uint32_t i = 0; i < h.count; ++i) {
    pf_tlv_state_hdr rh;
    memcpy(&rh, c, sizeof rh);
    // A service this host does not know refuses the rest of the section;
    // one that takes no moved connections leaves only this one behind.
    int err = pf_convert_tlv_to_pf_state(kif, c, c + rh.len, &e, &x);
    c += rh.len;
    if (err && !x.lb_ignored) return err;
    if (!err && AddOne(kif, e, &x, linked)) rc = ENOMEM;
  }
  return rc;
}

}  // namespace

void pf_state_apply_default_action(const pfi_kif* kif, pf_state_export* e) {
  constexpr uint8_t kActionSet = 1u << 0, kActionRequested = 1u << 1;
  if (e->action_flags & kActionSet) return;
  if (e->action_flags & kActionRequested) {
    e->action_flags |= kActionSet;
  } else if (kif->default_state_action != 0xffffffff) {
    e->action_flags |= kActionSet;
    e->action = uint8_t(kif->default_state_action);
  }
}

int pf_ioctl_export_tlv_states(pfi_kif* kif, pf_tlv_section_hdr* sec) { return ExportTlv(kif, sec); }

namespace {

int AddAny(pfi_kif* kif, uint8_t* req, size_t buflen, uint32_t* linked) {
  switch (kif->export_version) {
    case kExportV5:
    case kExportV6:
      return AddV6(kif, req, buflen);
    case kExportV500:
      return AddV500(kif, req, buflen);
    case kExportV1000:
    case kExportV1100:
      return AddTlv(kif, req, buflen, linked);
    default:
      return EINVAL;
  }
}

}  // namespace

int pf_ioctl_add_states(pfi_kif* kif, uint8_t* req) {
  uint32_t linked = 0;
  int rc = AddAny(kif, req, pf_ioctl_buf_len(), &linked);
  pflb_ebuf_add_upgrade_event(LB_UP_STATE_IMPORT, LB_SRC_MIGRATE, int32_t(linked), -1, int32_t(kif->export_version),
                              kif->pfik_name, 0);
  // Entries the moved connections hold wait for none; the others wait
  // their server's timeout from now.
  pflb_import_states_sip_persist_post_op(kif);
  return rc;
}

}  // namespace lumo
