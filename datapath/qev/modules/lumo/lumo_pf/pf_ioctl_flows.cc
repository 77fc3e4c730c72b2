// Connections read out whole: a filter's list of them as exported records
// (DIOCGETFLOWS) and single ones named by id or by their hosts
// (DIOCGETSTATE).  Both run under the filter's rules lock; the list walk
// also holds the state list's lock, so no state it copies is freed under it.
#include <cerrno>
#include <cstring>

#include "pf_ioctl.h"
#include "pf_kern.h"

namespace lumo {

namespace {

// Ids are ordered by their byte-swapped value. For example 0x0100000000000000 swaps to 1 and so
// comes before 2, which swaps to 0x0200000000000000.
uint64_t IdOrder(uint64_t id) { return __builtin_bswap64(id); }

// A missing rule gets a marker as its number but plain 0 as its id.
uint32_t RuleNumber(const pf_rule* r) { return r ? r->nr : PF_EXPORT_NO_RULE; }
uint32_t RuleId(const pf_rule* r) { return r ? r->rule_id : 0; }

void ExportPeer(const pf_state_peer& p, pf_state_peer_export* e) {
  e->seqlo = p.seqlo;
  e->seqhi = p.seqhi;
  e->seqdiff = p.seqdiff;
  e->max_win = p.max_win;
  e->state = p.state;
  e->wscale = p.wscale;
  e->tcp_est = p.tcp_est;
  e->zero_window = p.zero_window;
  e->scrub = p.scrub != nullptr;
}

// The final flag wins over the mode; a mode other than punt or copy is reported as none.
uint8_t Inspection(const pf_state* s) {
  if (s->l7_state[PF_L7_FINAL]) return PF_DPI_DONE;
  uint8_t mode = s->l7_state[PF_L7_MODE];
  return mode == PF_DPI_PUNT || mode == PF_DPI_COPY ? mode : uint8_t(PF_DPI_NONE);
}

bool Linked(const pf_state* s) { return !(s->state_flags & PFSTATE_UNLINKED); }

// The record of a connection as readers outside the engine see it, times
// already since the epoch.
void ExportState(pfi_kif* kif, pf_state* s, pf_state_export* e) {
  // Clears fields not set below, such as the round trip, so no old buffer bytes reach the reader.
  // It also wipes an id or key the caller passed in the same record, so those must be read first.
  memset(e, 0, sizeof *e);
  e->id = s->id;
  e->creatorid = s->creatorid;
  e->lan = s->lan;
  e->gwy = s->gwy;
  e->ext = s->ext;
  e->af = s->af;
  e->proto = s->proto;
  e->direction = s->direction;
  // The names cross over: state_flags goes out as xlate_flags, and state_flags2 as the record's
  // state_flags.
  e->xlate_flags = s->state_flags;
  e->log = s->log;
  e->state_flags = s->state_flags2;
  e->invalid = s->invalid;
  memcpy(e->ifname, kif->pfik_name, sizeof e->ifname);
  e->ethertype = s->ethertype;
  memcpy(e->mac, s->mac, sizeof e->mac);
  e->icmp_type = s->icmp_type_seen;
  e->icmp_code = s->icmp_code_seen;
  e->retrans[0] = s->retrans[0];
  e->retrans[1] = s->retrans[1];
  e->rule_ids[0] = RuleId(s->nat_rule);
  e->rule_ids[1] = RuleId(s->anchor_rule);
  // Read once, so the exported timeout and the purging flag below agree.
  uint32_t timeout = pf_state_timeout(s);
  e->timeout = timeout;
  ExportPeer(s->src, &e->src);
  ExportPeer(s->dst, &e->dst);
  e->rule_nr = RuleNumber(s->rule);
  e->nat_nr = RuleNumber(s->nat_rule);
  e->anchor_nr = RuleNumber(s->anchor_rule);
  for (int i = 0; i < 2; ++i) {
    // Each counter is loaded whole, but the four are not one snapshot and may be slightly apart.
    e->packets[i] = __atomic_load_n(&s->packets[i], __ATOMIC_RELAXED);
    e->bytes[i] = __atomic_load_n(&s->bytes[i], __ATOMIC_RELAXED);
  }
  e->creation = pf_uptime_to_epoch(s->creation);
  e->expire = pf_uptime_to_epoch(pf_state_expires(kif, s));
  if (timeout == PFTM_PURGE || timeout == PFTM_UNLINKED) e->purge_flags |= PF_EXPORT_PURGING;
  e->rule_id = RuleId(s->rule);
  // The acquire load keeps the read of the action after that of its flags; swapping the two lines
  // would lose that order.
  e->action_flags = __atomic_load_n(&s->set_action_flags, __ATOMIC_ACQUIRE);
  e->action = __atomic_load_n(&s->set_action, __ATOMIC_RELAXED);
  e->inspection = Inspection(s);
  memcpy(e->svc_path, s->svc_path, sizeof e->svc_path);
}

// The measured round trip goes with the flow; asked to, the record starts
// over once read.
void ExportRtt(pf_state* s, pf_state_export* e, bool clear) {
  // Must run after ExportState, whose clearing would erase these fields. Without a measurement
  // they stay 0.
  if (!s->rtt) return;
  e->rtt_us = uint32_t(getRTTus(s, nullptr, nullptr));
  e->rtt_samples = s->rtt->out_count + s->rtt->in_count;
  if (clear) memset(s->rtt, 0, sizeof *s->rtt);
}

// Leaves out unlinked and no-match states, those ordered before start_id, and on request those
// whose rule is marked quiet. The state at start_id itself is included, and a state without a rule
// never counts as quiet.
bool Wanted(const pfioc_flows* io, const pf_state* s) {
  if (!Linked(s) || (s->state_flags & PFSTATE_NOMATCH)) return false;
  if (IdOrder(s->id) < IdOrder(io->start_id)) return false;
  return !(io->skip_quiet && s->rule && (s->rule->report_flags & PF_REPORT_QUIET));
}

// The connections to export, and the values they hold with their bytes.
uint32_t CountLinked(pfi_kif* kif, uint32_t counts[2]) {
  // Adds to counts without resetting it, so the caller passes zeros. Only unlinked states are
  // skipped here; the other tests of Wanted are not applied, so the size may exceed what a read
  // returns.
  uint32_t n = 0;
  mtx_lock(&kif->state_list_lock);
  for (pf_state* s = kif->state_list.first; s; s = kif->state_list.next(s)) {
    if (!Linked(s)) continue;
    ++n;
    if (auto* ac = static_cast<const pfa_attrconn*>(s->attrconn)) {
      counts[0] += pfa_get_attrcount(ac);
      counts[1] += pfa_get_attrlen(ac);
    }
  }
  mtx_unlock(&kif->state_list_lock);
  return n;
}

}  // namespace

uint32_t pf_uptime_to_epoch(uint32_t uptime) {
  uint32_t now = uint32_t(pf_time_uptime());
  // A time ahead of now is clamped to now, otherwise the subtraction below would wrap. With now at
  // 1000 and the clock at 1700000000, an uptime of 400 gives 1699999400, and 1500 gives
  // 1700000000.
  if (uptime > now) uptime = now;
  hxk_TimeVal tv;
  hxk_GetTimeOfDay(&tv);
  return uint32_t(tv.sec) - (now - uptime);
}

// Same record as the list walk gives, but the round trip measurement is never reset.
void pf_state_export_live(pfi_kif* kif, pf_state* s, pf_state_export* e) {
  ExportState(kif, s, e);
  ExportRtt(s, e, false);
}

// Length is both input and output. Zero asks for the size needed and copies no records; otherwise
// it is the room behind the header and comes back as the bytes filled.
int pf_ioctl_get_flows(pfi_kif* kif, pfioc_flows* io) {
  io->zeroed = 0;
  io->counts[0] = io->counts[1] = 0;
  if (io->len == 0) {
    uint32_t counts[2] = {0, 0};
    // Computed in 64 bits and capped at the largest 32-bit value, so a huge list can't wrap to a
    // small size.
    uint64_t need = uint64_t(CountLinked(kif, counts)) * PF_EXPORTED_STATE_SIZE;
    io->len = need > UINT32_MAX ? UINT32_MAX : uint32_t(need);
    if (io->with_counts) memcpy(io->counts, counts, sizeof counts);
    return 0;
  }
  auto* out = reinterpret_cast<pf_state_export*>(io + 1);
  // Rounds down, so a trailing partial record is left unused.
  uint32_t room = io->len / PF_EXPORTED_STATE_SIZE, used = 0;
  mtx_lock(&kif->state_list_lock);
  for (pf_state* s = kif->state_list.first; s && used < room; s = kif->state_list.next(s)) {
    if (!Wanted(io, s)) continue;
    ExportState(kif, s, &out[used]);
    // Only records that are really exported have their measurement cleared; skipped states keep
    // theirs.
    ExportRtt(s, &out[used], io->clear_rtt);
    ++used;
  }
  mtx_unlock(&kif->state_list_lock);
  io->len = used * PF_EXPORTED_STATE_SIZE;
  return 0;
}

int pf_attrconn_copy(const pfa_attrconn* ac, uint8_t* buf, uint32_t room, uint32_t* count, uint32_t* len) {
  *count = *len = 0;
  if (!ac) return 0;
  // Too little room copies nothing: len tells the bytes needed, count stays 0.
  if (pfa_get_attrlen(ac) > room) {
    *len = pfa_get_attrlen(ac);
    return ENOSPC;
  }
  return pfa_get_attrs(ac, buf, room, count, len) == 0 ? 0 : ENOSPC;
}

int pf_state_get_attrs(pfi_kif* kif, uint64_t id, uint32_t creatorid, uint8_t* buf, uint32_t room, uint32_t* count,
                       uint32_t* len) {
  *count = *len = 0;
  // Values change only under the rules lock; the reference keeps the state.
  rw_rlock(&kif->lock);
  pf_state* s = pf_find_state_byid(kif, id, creatorid);
  // A state that isn't found gives 0 with both totals at 0, the same answer as a state without
  // attributes.
  int rc = s ? pf_attrconn_copy(static_cast<const pfa_attrconn*>(s->attrconn), buf, room, count, len) : 0;
  // The lookup's reference is dropped only after the copy, and while the lock is still held.
  if (s) pf_release_state(kif, s, false);
  rw_runlock(&kif->lock);
  return rc;
}

// Each record is both request and answer: its id or key names the connection, then the export
// overwrites it in place.
int pf_ioctl_get_state(pfi_kif* kif, pfioc_states_get* io) {
  auto* rec = reinterpret_cast<pf_state_export*>(io + 1);
  for (uint32_t i = 0; i < io->count; ++i) {
    pf_state_cmp_key key;
    // The key is taken as one block starting at lan, and copied out because ExportState clears the
    // record.
    memcpy(&key, &rec[i].lan, sizeof key);
    pf_state* s = pf_find_state_named(kif, io->lookup, rec[i].id, key);
    if (!s) {
      if (pf_dbg(kif, PF_DBG_CONFIG, 4)) {
        printf(io->lookup == PF_STATE_BY_KEY ? "%s: failed looking up key\n" : "%s: failed looking up the state\n",
               "pf_ioctl_get_state");
      }
      // An id of 0 marks the record as not found; the remaining ones are still looked up and the
      // call returns 0.
      rec[i].id = 0;
      continue;
    }
    ExportState(kif, s, &rec[i]);
    pf_release_state(kif, s, false);
  }
  return 0;
}

}  // namespace lumo
