// Connections as elements, over the record the state commands export (its
// references already turned into rule numbers and epoch seconds).
#include <cerrno>
#include <cstring>
#include <iterator>

#include "pf_export.h"
#include "pf_lb.h"

namespace lumo {

namespace {

// Each row must match the record's layout exactly: export copies `width` raw bytes from `off`, and
// import puts them back there. Row {2, 8, 4} carries bytes 8 to 11 as type 2.
struct Field {
  uint8_t type;
  uint16_t off;  // in pf_state_export
  uint8_t width;
};

// Written in this order, the round trip between 47 and 49.
constexpr Field kHead[] = {
    {1, 0, 8},     {2, 8, 4},     {3, 12, 20},   {4, 32, 20},   {5, 52, 20},   {6, 72, 1},    {7, 73, 1},
    {8, 74, 1},    {9, 75, 1},    {10, 76, 1},   {11, 77, 1},   {12, 252, 4},  {13, 78, 1},   {14, 256, 40},
    {15, 296, 40}, {16, 336, 8},  {17, 344, 8},  {18, 352, 8},  {19, 376, 16}, {20, 400, 8},  {21, 408, 8},
    {22, 416, 8},  {23, 424, 8},  {24, 432, 8},  {25, 440, 8},  {26, 448, 8},  {27, 456, 8},  {28, 464, 4},
    {29, 468, 4},  {30, 472, 4},  {31, 476, 4},  {32, 480, 1},  {33, 481, 1},  {34, 482, 1},  {35, 483, 1},
    {36, 492, 2},  {37, 494, 2},  {38, 496, 6},  {39, 502, 6},  {40, 508, 4},  {41, 512, 1},  {42, 513, 1},
    {43, 514, 2},  {44, 516, 2},  {45, 518, 2},  {46, 520, 8},  {47, 528, 8},
};
constexpr Field kTail[] = {
    {49, 548, 1}, {50, 549, 1}, {51, 550, 1}, {57, 552, 40}, {58, 544, 1}, {59, 545, 1}, {60, 546, 1},
    {62, 547, 1}, {63, 592, 8},
};
constexpr Field kRttSplit[] = {{64, 536, 4}, {65, 540, 4}};
constexpr uint8_t kRttOld = 48;
constexpr uint8_t kIgnored = 61;

enum : uint8_t {
  kLbs = 66, kVs = 67, kPmAddr0 = 68, kPmAddr1 = 69, kPmPort = 70, kPmAf = 71, kSip = 72,
  kFtpFlags = 73, kAlgId = 74, kPasv = 75, kEpsv = 76,
};

using Writer = pf_tlv_writer;

// The fixed fields as elements, all of the short form.
template <size_t N>
constexpr uint32_t ElementBytes(const Field (&fields)[N]) {
  uint32_t n = 0;
  for (const Field& f : fields) n += uint32_t(sizeof(pf_tlv_short_hdr)) + f.width;
  return n;
}
template <size_t N>
constexpr bool AllShort(const Field (&fields)[N]) {
  for (const Field& f : fields) {
    if (f.width < 1 || f.width > 255) return false;
  }
  return true;
}
// WriteShort emits a two-byte header without testing the width, and a length byte of 0 would
// announce the long form, so a zero-width row has to fail the build.
static_assert(AllShort(kHead) && AllShort(kTail) && AllShort(kRttSplit));
constexpr uint32_t kRttOldBytes = uint32_t(sizeof(pf_tlv_short_hdr)) + 8;

// Must equal what WriteFixed writes, since the exporter checks room and moves its cursor by this
// sum alone: 425 + 12 + 73 = 510 bytes with the split round trip, 425 + 10 + 73 = 508 before it.
uint32_t FixedBytes(uint32_t version) {
  return ElementBytes(kHead) + (version >= PF_EXPORT_RTT_SPLIT ? ElementBytes(kRttSplit) : kRttOldBytes) +
         ElementBytes(kTail);
}
uint32_t FixedElements(uint32_t version) {
  return uint32_t(std::size(kHead) + (version >= PF_EXPORT_RTT_SPLIT ? std::size(kRttSplit) : 1) + std::size(kTail));
}

template <size_t N>
uint8_t* WriteShort(uint8_t* p, const Field (&fields)[N], const uint8_t* base) {
  for (const Field& f : fields) {
    p[0] = f.type;
    p[1] = f.width;
    memcpy(p + sizeof(pf_tlv_short_hdr), base + f.off, f.width);
    p += sizeof(pf_tlv_short_hdr) + f.width;
  }
  return p;
}

// The fixed fields in one go, the room for all of them checked once: the
// same elements the writer would put one by one.
void WriteFixed(uint8_t* p, const pf_state_export* st, uint32_t version) {
  auto* base = reinterpret_cast<const uint8_t*>(st);
  p = WriteShort(p, kHead, base);
  if (version >= PF_EXPORT_RTT_SPLIT) {
    p = WriteShort(p, kRttSplit, base);
  } else {
    // The scaled round trip is cut to 32 bits so that it cannot spill into the high half, which
    // holds 1; ReadExtra uses the low half only. PutRtt builds the same value, and the two must
    // stay alike.
    uint64_t v = uint32_t(uint64_t(st->rtt_us) * PF_RTT_TIME_SCALE) | (uint64_t(1) << 32);
    p[0] = kRttOld;
    p[1] = sizeof v;
    memcpy(p + sizeof(pf_tlv_short_hdr), &v, sizeof v);
    p += kRttOldBytes;
  }
  WriteShort(p, kTail, base);
}

void PutRtt(Writer& w, const pf_state_export* st, uint32_t version) {
  auto* base = reinterpret_cast<const uint8_t*>(st);
  if (version >= PF_EXPORT_RTT_SPLIT) {
    w.PutAll(kRttSplit, base);
    return;
  }
  uint64_t v = uint32_t(uint64_t(st->rtt_us) * PF_RTT_TIME_SCALE) | (uint64_t(1) << 32);
  w.Put(kRttOld, &v, sizeof v);
}

// The importer sets its flags by which elements arrive (kLbs sets lb and lbs_exported, kPmAf sets
// has_pm), so an absent part is left out, not sent as zeros.
void PutLb(Writer& w, const pf_tlv_state_extra* x) {
  if (x->lbs_exported) w.Put(kLbs, x->lbs, 16);
  if (x->has_vs) w.Put(kVs, x->vs, 16);
  if (x->has_pm) {
    w.Put(kPmAddr0, x->pm_addr[0], 16);
    w.Put(kPmAddr1, x->pm_addr[1], 16);
    w.Put(kPmPort, &x->pm_port, 2);
    w.Put(kPmAf, &x->pm_af, 1);
  }
  if (x->has_sip) w.Put(kSip, x->sip, 16);
}

// On import kFtpFlags alone turns `ftp` on again, so it has to be sent even when its value is 0.
void PutFtp(Writer& w, const pf_tlv_state_extra* x) {
  w.Put(kFtpFlags, &x->ftp_flags, 1);
  w.Put(kAlgId, &x->alg_id, 4);
  w.Put(kPasv, &x->pasv, 1);
  w.Put(kEpsv, &x->epsv, 1);
}

struct FieldIndex {
  // One slot for each value a one-byte tag can take, so the lookup needs no range check; a null
  // slot sends the tag to ReadExtra.
  const Field* by_type[256] = {};
  FieldIndex() {
    for (const Field& f : kHead) by_type[f.type] = &f;
    for (const Field& f : kTail) by_type[f.type] = &f;
    for (const Field& f : kRttSplit) by_type[f.type] = &f;
  }
};
const FieldIndex& Index() {
  static const FieldIndex index;
  return index;
}

l4lb_uuid Uuid(const uint8_t* v) {
  l4lb_uuid u;
  memcpy(&u, v, sizeof u);
  return u;
}

enum class LbsHere { kUnknown, kConfigured, kRestored };

// A balanced connection moves only to a host that knows its service, and
// only while that service, restored from an upgrade's saved configuration,
// waits for its connections; a service configured here refuses them.
LbsHere LbsStanding(const uint8_t* uuid) {
  if (!lb_global.ready) return LbsHere::kUnknown;
  rw_rlock(&lb_global.lbs_lock);
  const l4lb_lbs* lbs = l4lb_lbs_find(Uuid(uuid));
  LbsHere here = LbsHere::kUnknown;
  if (lbs) {
    // Read while the lock is still held; only the enum leaves this function, not the pointer the
    // lock protects.
    const bool restored = __atomic_load_n(&lbs->flags, __ATOMIC_RELAXED) & LBS_F_RESTORED;
    here = restored ? LbsHere::kRestored : LbsHere::kConfigured;
  }
  rw_runlock(&lb_global.lbs_lock);
  return here;
}

// The elements only this family's importer knows beyond the record's
// fields.
void ReadExtra(uint8_t tag, const uint8_t* v, uint32_t len, pf_state_export* out, pf_tlv_state_extra* x) {
  switch (tag) {
    case kRttOld: {
      uint64_t rtt = 0;
      pf_tlv_copy(&rtt, sizeof rtt, v, len);
      out->rtt_us = uint32_t(rtt) / PF_RTT_TIME_SCALE;
      out->rtt_samples = 0;
      return;
    }
    case kLbs:
      x->lb = x->lbs_exported = true;
      pf_tlv_copy(x->lbs, 16, v, len);
      return;
    case kVs:
      x->has_vs = true;
      pf_tlv_copy(x->vs, 16, v, len);
      return;
    case kPmAddr0:
    case kPmAddr1:
      pf_tlv_copy(x->pm_addr[tag - kPmAddr0], 16, v, len);
      return;
    case kPmPort:
      pf_tlv_copy(&x->pm_port, 2, v, len);
      return;
    case kPmAf:
      // Only the family element marks the group present: addresses and a port without it are
      // stored, but has_pm stays false and PutLb would not send them on.
      x->has_pm = true;
      pf_tlv_copy(&x->pm_af, 1, v, len);
      return;
    case kSip:
      x->has_sip = true;
      pf_tlv_copy(x->sip, 16, v, len);
      return;
    case kFtpFlags:
      x->ftp = true;
      pf_tlv_copy(&x->ftp_flags, 1, v, len);
      return;
    case kAlgId:
      pf_tlv_copy(&x->alg_id, 4, v, len);
      return;
    case kPasv:
      pf_tlv_copy(&x->pasv, 1, v, len);
      return;
    case kEpsv:
      pf_tlv_copy(&x->epsv, 1, v, len);
      return;
    default:
      // Not an error: the caller's cursor already stands past the element, so a record with types
      // unknown here still imports without them.
      if (tag != kIgnored) printf("%s: unknown tag %u\n", "pf_convert_tlv_to_pf_state", unsigned(tag));
      return;
  }
}

// References the importer cannot keep are dropped with a line each; an
// unknown service or one that takes no moved connections refuses the
// connection.
int CheckLb(pf_tlv_state_extra* x) {
  const char* fn = "pf_convert_tlv_to_pf_state";
  if (x->lbs_exported) {
    // Both refusals return EINVAL; lb_ignored tells them apart, as it is set for a configured
    // service only.
    const LbsHere here = LbsStanding(x->lbs);
    if (here == LbsHere::kUnknown) {
      l4lb_uuid u = Uuid(x->lbs);
      LB_LOG(LB_COMP_MIGRATE, LB_LVL_ERR, "state import error - lbs " LB_UUID_FMT " is not found\n",
             LB_UUID_ARGS(u));
      lb_inc(lb_global.counters[LBG_RESTORE_UNKNOWN]);
      return EINVAL;
    }
    if (here == LbsHere::kConfigured) {
      LB_LOG(LB_COMP_MIGRATE, LB_LVL_INFO, "%s: DLB flows ignored because Valtry is not supported\n", fn);
      x->lb_ignored = true;
      return EINVAL;
    }
  }
  if (!x->lbs_exported) {
    if (x->has_vs) LB_LOG(LB_COMP_MIGRATE, LB_LVL_DEBUG, "%s: received vs uuid tlv but flow has no lbs\n", fn);
    if (x->has_pm) LB_LOG(LB_COMP_MIGRATE, LB_LVL_DEBUG, "%s: received pm af tlv but flow has no lbs\n", fn);
    x->has_vs = x->has_pm = false;
  }
  // Runs after has_vs may have been cleared above, so a kSip element is kept only when both kLbs
  // and kVs came; otherwise it is dropped and the connection is still imported.
  if (x->has_sip && !(x->lbs_exported && x->has_vs)) {
    const char* missing = !x->lbs_exported && !x->has_vs ? "lbs or vs" : !x->lbs_exported ? "lbs" : "vs";
    LB_LOG(LB_COMP_MIGRATE, LB_LVL_DEBUG, "%s: received sip persistence tlv but flow has no %s\n", fn, missing);
    x->has_sip = false;
  }
  return 0;
}

// Version-500 records: old range, length, place in the current record.
struct Span {
  uint16_t old, len, cur;
};
// Current offset 400 lies in the run {304, 108, 376}, so its old place is 304 + (400 - 376) = 328.
// The one-byte timeout at 78, the name from 80 on and the round trip words at 456 and 460 are in
// no run, so the converters below treat them separately.
constexpr Span kV500[] = {{0, 78, 0}, {79, 1, 78}, {200, 104, 256}, {304, 108, 376}, {412, 44, 492}, {464, 3, 548}};
constexpr size_t kV500Timeout = 78, kV500Ifname = 80, kV500Rtt = 456, kV500RttCount = 460;
// Samples an older reader takes a carried round trip for.
constexpr uint32_t kV500RttSamples = 32;

}  // namespace

// The caller must supply a whole record, as reads reach byte 466 of `old`. The name from byte 80
// and the sample count at 460 are not taken over.
void pf_convert_v500_to_pf_state(const uint8_t* old, pf_state_export* out) {
  memset(out, 0, sizeof *out);
  auto* to = reinterpret_cast<uint8_t*>(out);
  for (const Span& s : kV500) memcpy(to + s.cur, old + s.old, s.len);
  out->timeout = old[kV500Timeout];
  uint32_t rtt;
  memcpy(&rtt, old + kV500Rtt, sizeof rtt);
  if (rtt) out->rtt_us = rtt / PF_RTT_TIME_SCALE;
}

void pf_convert_pf_state_to_v500(const pf_state_export* st, uint8_t* old) {
  memset(old, 0, PF_STATE_V500_SIZE);
  const auto* from = reinterpret_cast<const uint8_t*>(st);
  for (const Span& s : kV500) memcpy(old + s.old, from + s.cur, s.len);
  old[kV500Timeout] = uint8_t(st->timeout);
  memcpy(old + kV500Ifname, st->ifname, sizeof st->ifname);
  if (st->rtt_us) {
    // The scale the reader above divides by, so a round trip survives.
    uint32_t rtt = st->rtt_us * PF_RTT_TIME_SCALE;
    memcpy(old + kV500Rtt, &rtt, sizeof rtt);
    memcpy(old + kV500RttCount, &kV500RttSamples, sizeof kV500RttSamples);
  }
}

namespace {

// The older fields of the exported record a version 5 or 6 reader keeps:
// u16 at 494, u32 at 496, u16 at 500, u32 at 502, u16 at 506 (unaligned).
constexpr size_t kOldFields = 492, kOldBytes = 480;

template <typename T>
T At(const pf_state_export* st, size_t off) {
  T v;
  memcpy(&v, reinterpret_cast<const uint8_t*>(st) + off, sizeof v);
  return v;
}

void PeerV6(const pf_state_peer_export& p, pf_state_peer_v6* o) {
  o->seqlo = p.seqlo;
  o->seqhi = p.seqhi;
  o->seqdiff = p.seqdiff;
  o->max_win = p.max_win;
  o->est_zero[0] = p.tcp_est;
  o->est_zero[1] = p.zero_window;
  o->state = p.state;
  o->wscale = p.wscale;
}

}  // namespace

void pf_convert_pf_state_to_v6(const pf_state_export* st, pf_state_v6* out) {
  memset(out, 0, sizeof *out);
  out->id = st->id;
  memcpy(out->all, "all", 4);
  // The exported record holds one ext and gwy pair, so each end gets the same addresses and ports.
  for (pf_state_ends_v6& e : out->ends) {
    e.ext = st->ext.addr;
    e.gwy = st->gwy.addr;
    e.ext_port = st->ext.port;
    e.gwy_port = st->gwy.port;
  }
  PeerV6(st->src, &out->src);
  PeerV6(st->dst, &out->dst);
  memcpy(out->ifname, "eth0", 5);
  out->creation = st->creation;
  out->expire = st->expire;
  out->creatorid = st->creatorid;
  memcpy(out->packets, st->packets, sizeof out->packets);
  memcpy(out->bytes, st->bytes, sizeof out->bytes);
  // These are the bytes elements 37 to 39 carry, split up: the six bytes of element 38 at 496
  // become old_a and old_b.
  out->old_a = At<uint32_t>(st, kOldFields + 4);
  out->old_b = At<uint16_t>(st, kOldFields + 8);
  out->old_c = At<uint32_t>(st, kOldFields + 10);
  out->old_d = At<uint16_t>(st, kOldFields + 14);
  out->old_e = At<uint16_t>(st, kOldFields + 2);
  out->af = st->af;
  out->proto = st->proto;
  out->direction = st->direction;
  out->log = st->log;
  out->state_flags = st->state_flags;
  out->timeout = uint8_t(st->timeout);
  out->action_flags = st->action_flags;
  out->action = st->action;
  out->old_bytes[0] = At<uint8_t>(st, kOldBytes);
  out->old_bytes[1] = At<uint8_t>(st, kOldBytes + 1);
  out->old_bytes[2] = At<uint8_t>(st, kOldBytes + 2) & 1;
}

// Appends one record at dst + *used: room for the header is set aside, the elements follow, and
// the header is filled in last, when length and count are known. A sizing pass takes the same
// steps without writing, so with the same version and extra it gives the size the real pass needs.
// When the header does not fit, *used is unchanged; on a later refusal it has moved past the
// elements that fit, so a caller discarding the record has to restore it.
int pf_export_tlv_state(pfi_kif* kif, const pf_state_export* st, const pf_tlv_state_extra* extra, uint8_t* dst,
                        uint32_t capacity, uint32_t* used, int size_only, uint32_t version, uint32_t* lb_states) {
  (void)kif;
  uint32_t start = *used;
  if (!size_only && uint64_t(*used) + sizeof(pf_tlv_state_hdr) > capacity) {
    printf("No space in buffer for tlv_state header\n");
    return ENOSPC;
  }
  *used += sizeof(pf_tlv_state_hdr);
  uint8_t* cursor = dst + *used;
  uint32_t nelems = 0, bytes = sizeof(pf_tlv_state_hdr);
  Writer w{&cursor, capacity, used, &nelems, &bytes, size_only};
  const uint32_t fixed = FixedBytes(version);
  if (size_only || uint64_t(*used) + fixed <= capacity) {
    if (!size_only) WriteFixed(cursor, st, version);
    // WriteFixed got the cursor by value, so cursor, *used, bytes and nelems are moved here by
    // hand; w points at all four, and the optional elements continue from them.
    cursor += fixed;
    *used += fixed;
    bytes += fixed;
    nelems += FixedElements(version);
  } else {
    // Short of room: as many elements as fit, one by one, then the refusal.
    auto* base = reinterpret_cast<const uint8_t*>(st);
    // This branch ends in ENOSPC: the elements add up to `fixed`, which did not fit, so one Put
    // fails and w.ok turns false.
    w.PutAll(kHead, base);
    PutRtt(w, st, version);
    w.PutAll(kTail, base);
  }
  if (extra && extra->lb) {
    PutLb(w, extra);
    if (w.ok && lb_states) ++*lb_states;
  }
  if (extra && extra->ftp) PutFtp(w, extra);
  if (!size_only) {
    // Written even after a refusal, with the length and count of the elements that did fit.
    pf_tlv_state_hdr h{bytes, nelems};
    memcpy(dst + start, &h, sizeof h);
  }
  if (!w.ok) {
    printf("%s: Failed to export state\n", "pf_export_tlv_state");
    return ENOSPC;
  }
  return 0;
}

// Returns 0 with the outputs filled, or EINVAL. A framing error leaves both zeroed, while a
// refusal by CheckLb leaves them as read, so lb_ignored can still be seen. A record with no
// elements is accepted and yields zeros.
int pf_convert_tlv_to_pf_state(pfi_kif* kif, const uint8_t* rec, const uint8_t* end, pf_state_export* out,
                               pf_tlv_state_extra* extra) {
  memset(out, 0, sizeof *out);
  memset(extra, 0, sizeof *extra);
  pf_tlv_state_hdr h;
  if (end < rec || size_t(end - rec) < sizeof h) return EINVAL;
  memcpy(&h, rec, sizeof h);
  if (h.len < sizeof h || h.len > size_t(end - rec)) return EINVAL;
  const uint8_t* c = rec + sizeof h;
  // Elements are bounded by this record's own length, not by `end`, so a damaged one cannot read
  // into the record that follows.
  const uint8_t* rend = rec + h.len;
  auto* base = reinterpret_cast<uint8_t*>(out);
  const FieldIndex& index = Index();
  // The count drives the loop, and bytes left over before rend are ignored. Each element takes at
  // least two bytes, so an inflated count runs into rend and fails.
  for (uint32_t i = 0; i < h.nelems; ++i) {
    uint8_t tag;
    uint32_t len;
    const uint8_t* v;
    if (pf_export_tlv_get_bounded(&c, rend, &tag, &len, &v)) {
      memset(out, 0, sizeof *out);
      memset(extra, 0, sizeof *extra);
      return EINVAL;
    }
    if (const Field* f = index.by_type[tag]) {
      // The width comes from the table, not the sender: for type 2, a 2-byte value fills bytes 8
      // and 9 and leaves 10 and 11 zero, and an 8-byte one is cut to 4.
      pf_tlv_copy(base + f->off, f->width, v, len);
    } else {
      ReadExtra(tag, v, len, out, extra);
    }
  }
  (void)kif;
  return CheckLb(extra);
}

}  // namespace lumo
