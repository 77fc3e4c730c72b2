// TCP connection tracking: sequence windows with window scaling, peer
// states, TCP options (window scale, timestamps, SACK rewriting for
// modulated connections), round-trip measurement and initial sequence
// numbers.  Called with the state locked by its state-id stripe.
#include <cstring>

#include "ozn_wire_ip.h"
#include "pf_norm.h"
#include "pfvar.h"

namespace lumo {

namespace {

// Slack of 65535 + 1500 = 67035 bytes around the recorded edges. It is 64 bits wide so that it can
// be shifted left by a window scale and compared with a signed skew without wrapping.
constexpr int64_t MAXACKWINDOW = 65535 + 1500;

// Sequence numbers wrap at 2^32, so the order is the sign of the 32-bit difference: 0xFFFFFFF0 is
// below 0x10 because a - b is 0xFFFFFFE0, which is -32. This holds while the two are less than
// 2^31 apart.
inline bool SEQ_LT(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }
inline bool SEQ_GT(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }
inline bool SEQ_GEQ(uint32_t a, uint32_t b) { return int32_t(a - b) >= 0; }

void Count(pfi_kif* kif, uint16_t reason) { pf_counter_inc(kif->counters[reason]); }

// Times one data segment per direction at a time. A data segment notes its number and the clock,
// and the first acknowledgement from the other side beyond that number ends the measurement. A 0
// in out_seq or in_seq means nothing is being timed, so data sent during a measurement starts no
// second one.
void Sample(pf_state* s, int dir, uint8_t flags, uint32_t seq, uint32_t ack, uint32_t p_len) {
  // The record is allocated with the first sample and cleared, since zeros stand for nothing
  // pending and no average yet. When the allocation fails this sample is lost and the next segment
  // tries again.
  if (!s->rtt) {
    s->rtt = pf_allocRtt();
    if (!s->rtt) return;
    memset(s->rtt, 0, sizeof *s->rtt);
  }
  pf_rtt* r = s->rtt;
  uint64_t now = pf_timer_cycles();
  // After 32 samples the batch's mean enters the running average with a weight of 1/8. An average
  // of 800 and a sum of 32000 give (1000 + 7 * 800) / 8 = 825. The first batch becomes the average
  // as it is, because an average of 0 means there is none.
  auto close_batch = [](uint32_t* count, uint64_t* sum, uint64_t* avg) {
    if (*count > 31) {
      uint64_t a = *sum / 32;
      *avg = *avg ? (a + 7 * *avg) / 8 : a;
      *count = 0;
      *sum = 0;
    }
  };
  // An outbound segment can start an out measurement and finish an in one; the inbound branch
  // mirrors this.
  if (dir == PF_OUT) {
    if (!r->out_seq && p_len > 0) {
      r->out_seq = seq;
      r->out_time = now;
    }
    // The acknowledgement has to lie beyond the timed segment's first number. One that merely
    // repeats that number leaves the clock running.
    if ((flags & TH_ACK) && r->in_seq && SEQ_GT(ack, r->in_seq)) {
      r->in_sum += now - r->in_time;
      r->in_seq = 0;
      r->in_count++;
      close_batch(&r->in_count, &r->in_sum, &r->in_avg);
    }
  } else {
    if (!r->in_seq && p_len > 0) {
      r->in_seq = seq;
      r->in_time = now;
    }
    if ((flags & TH_ACK) && r->out_seq && SEQ_GT(ack, r->out_seq)) {
      r->out_sum += now - r->out_time;
      r->out_seq = 0;
      r->out_count++;
      close_batch(&r->out_count, &r->out_sum, &r->out_avg);
    }
  }
}

void PrintSeqLine(pf_state* s, const char* fmt_prefix, uint32_t seq, uint32_t orig_seq, uint32_t ack, uint32_t len,
                  int ackskew, const char* tail) {
  printf(" seq=%u (%u) ack=%u len=%u ackskew=%d pkts=%llu:%llu%s\n", seq, orig_seq, ack, len, ackskew,
         (unsigned long long)s->packets[0], (unsigned long long)s->packets[1], tail);
}

// Rewrites a 32-bit field of the header copy and fixes its checksum.
void ChangeSeq(uint32_t* field, uint16_t* sum, uint32_t host_value) {
  uint32_t v;
  memcpy(&v, field, 4);
  // The checksum is adjusted by the difference between the old value in v and the new one, so v
  // has to be loaded before the field is overwritten.
  pf_change_a(&v, sum, pf_htonl(host_value), 0);
  uint32_t nv = pf_htonl(host_value);
  memcpy(field, &nv, 4);
}

}  // namespace

// Picks the timeout from both sides' states, relying on the TCPS_ constants rising as a connection
// ages. The order of the tests matters: one side at TCPS_CLOSING and the other still at
// TCPS_SYN_SENT gives PFTM_TCP_OPENING, because that test comes before the closing one. A reset
// puts both sides at TCPS_TIME_WAIT and so gives PFTM_TCP_CLOSED.
uint8_t pf_tcp_timeout_class(const pf_state_peer* s, const pf_state_peer* d) {
  if (s->state >= TCPS_FIN_WAIT_2 && d->state >= TCPS_FIN_WAIT_2) return PFTM_TCP_CLOSED;
  if (s->state >= TCPS_CLOSING && d->state >= TCPS_CLOSING) return PFTM_TCP_FIN_WAIT;
  if (s->state < TCPS_ESTABLISHED || d->state < TCPS_ESTABLISHED) return PFTM_TCP_OPENING;
  if (s->state >= TCPS_CLOSING || d->state >= TCPS_CLOSING) return PFTM_TCP_CLOSING;
  return PFTM_TCP_ESTABLISHED;
}

namespace {

constexpr uint32_t kMaxWin = 65535;  // what a window field holds

// Limits a window before it goes into the 16-bit max_win. A bare cast would keep the low bits, and
// 65536 would turn into 0.
uint16_t ClampWin(uint32_t w) { return uint16_t(w > kMaxWin ? kMaxWin : w); }

// A reset ends both sides; one that finds a side ended already lets the
// state be reused.
void EndBoth(pf_state_peer* src, pf_state_peer* dst, int* reuse) {
  // Tested before the states are overwritten, since afterwards a first reset would look like a
  // repeated one.
  if (src->state == TCPS_TIME_WAIT || dst->state == TCPS_TIME_WAIT) *reuse = 1;
  src->state = dst->state = TCPS_TIME_WAIT;
}

// A segment taken keeps the state alive for the sides' stage and, when the
// state measures round trips, samples them.
void Refresh(pf_state* s, const pf_state_peer* src, const pf_state_peer* dst, const pf_pdesc* pd, uint8_t flags) {
  pf_set_expire(s, uint32_t(pf_time_second()));
  // Callers move the peers' states first, so the segment that completes the handshake already gets
  // the established timeout.
  pf_set_timeout(s, pf_tcp_timeout_class(src, dst));
  const pf_tcphdr* th = pd->hdr.tcp;
  if (!(flags & TH_SYN) && (s->state_flags2 & PFSTATE2_RTT)) {
    Sample(s, pd->dir, flags, pf_ntohl(th->th_seq), pf_ntohl(th->th_ack), pd->p_len);
  }
}

// A segment as the tracking sees it: the header's values in host order
// (the acknowledgement as the receiver numbers it), the sequence space it
// takes and the peers' window scales.
struct Seg {
  uint8_t flags;
  // The seq and end fields may be replaced for a segment that takes no sequence space; orig_seq
  // keeps the arriving number for the reports.
  uint32_t win, seq, orig_seq, ack, end;
  uint8_t sws, dws;
};

// The first segment the tracking sees of a peer starts its sequence
// space, window scale and window; false when the normalization state could
// not be had.
bool StartPeer(pf_state_peer* src, pf_state_peer* dst, pf_state* s, mbuf* m, int off, pf_pdesc* pd, int* copyback,
               Seg* g) {
  pf_tcphdr* th = pd->hdr.tcp;
  // When this fails, src->seqlo is still 0, so the peer's next segment comes through here again.
  if (((pd->flags & PFDESC_TCP_NORM) || dst->scrub) && !src->scrub && pf_normalize_tcp_init(m, off, pd, th, src, dst)) {
    return false;
  }
  if (dst->seqdiff && !src->seqdiff) {
    // A seqdiff of 0 means the side is not modulated, so an offset that happens to be 0 is drawn
    // again.
    do {
      // The offset is a difference modulo 2^32. With g->seq at 1000 and a new number of 5000 it is
      // 4000, and the header leaves with 1000 + 4000 = 5000.
      src->seqdiff = pf_new_isn(s) - g->seq;
    } while (src->seqdiff == 0);
    g->ack = pf_ntohl(th->th_ack) - dst->seqdiff;
    ChangeSeq(&th->th_seq, &th->th_sum, g->seq + src->seqdiff);
    ChangeSeq(&th->th_ack, &th->th_sum, g->ack);
    *copyback = 1;
  } else {
    g->ack = pf_ntohl(th->th_ack);
  }
  g->end = g->seq + pd->p_len;
  if (g->flags & TH_SYN) {
    // SYN and FIN take one sequence number each, so a bare SYN at 1000 ends at 1001.
    g->end++;
    // Scaling takes effect when both sides offer it. Here the other side's offer is already
    // recorded, and this SYN accepts it or leaves it out.
    if (dst->wscale & PF_WSCALE_FLAG) {
      src->wscale = pf_get_wscale(m, off, uint16_t(th->off()), pd->af);
      if (src->wscale & PF_WSCALE_FLAG) {
        g->sws = src->wscale & PF_WSCALE_MASK;
        // A SYN carries its window in bytes while max_win is kept in scaled units, so the value is
        // rounded up. A window of 1000 at scale 7 gives (1000 + 127) >> 7 = 8, and 8 << 7 = 1024
        // still covers it.
        g->win = (g->win + (1u << g->sws) - 1) >> g->sws;
        g->dws = dst->wscale & PF_WSCALE_MASK;
      } else {
        // No scaling on this connection: the receiver's window goes back
        // to bytes (capped: the rounded-up value may not fit).
        dst->max_win = ClampWin(uint32_t(dst->max_win) << (dst->wscale & PF_WSCALE_MASK));
        // With this cleared, pf_tcp_track_full, which needs both scales, applies none to later
        // segments.
        dst->wscale = 0;
      }
    }
  }
  if (g->flags & TH_FIN) g->end++;
  // The lower edge starts at the segment's beginning; Advance or AdvanceLoose moves it to the end
  // once the segment has been accepted.
  src->seqlo = g->seq;
  if (src->state < TCPS_SYN_SENT) src->state = TCPS_SYN_SENT;
  // The sender may go as far as the receiver's largest window beyond this segment. With end at
  // 1001, max_win 100 and scale 7 the upper edge is 1001 + 12800 = 13801. A window of 0 still
  // counts as 1.
  uint32_t w = uint32_t(dst->max_win) << g->dws;
  if (w < 1) w = 1;
  // An upper edge of 1 is the mark for not yet set, which Refuse also writes, and is replaced
  // whatever the comparison says.
  if (src->seqhi == 1 || SEQ_GEQ(g->end + w, src->seqhi)) src->seqhi = g->end + w;
  if (g->win > src->max_win) src->max_win = ClampWin(g->win);
  return true;
}

// A later segment of a known peer: its numbers as the peers number them,
// the header rewritten for a modulated connection.
void FollowPeer(const pf_state_peer* src, const pf_state_peer* dst, pf_pdesc* pd, int* copyback, Seg* g) {
  pf_tcphdr* th = pd->hdr.tcp;
  // The sender acknowledges dst's numbers as rewritten on their way to it, so dst's offset is
  // taken off again. Without modulation the offset is 0 and the value stays.
  g->ack = pf_ntohl(th->th_ack) - dst->seqdiff;
  // The sequence number gains the sender's own offset and the acknowledgement loses the other
  // side's. With offsets 4000 for src and 500 for dst, seq 1200 and ack 9500 leave as 5200 and
  // 9000.
  if (src->seqdiff) {
    ChangeSeq(&th->th_seq, &th->th_sum, g->seq + src->seqdiff);
    ChangeSeq(&th->th_ack, &th->th_sum, g->ack);
    *copyback = 1;
  }
  g->end = g->seq + pd->p_len;
  if (g->flags & TH_SYN) g->end++;
  if (g->flags & TH_FIN) g->end++;
}

// A segment within the windows moves them on, and the peers' states with
// its flags; PF_DROP when the established connection is over its source's
// limit.
int Advance(pf_state_peer* src, pf_state_peer* dst, pf_state* s, pfi_kif* kif, pf_pdesc* pd, const Seg& g,
            uint16_t* reason, int* reuse) {
  uint8_t flags = g.flags;
  // Data starting below the edge already reached counts as a retransmission. This has to come
  // before seqlo moves, because afterwards even new data would start below it.
  if (SEQ_LT(g.seq, src->seqlo) && pd->p_len > 0 && g.win > 0) {
    if (kif->debug_levels[PF_DBG_TCP] >= 6) {
      printf("Retrans %s, len = %d, seq = %u ( < %u), ack = %u\n", pd->dir == PF_IN ? "IN" : "OUT", int(pd->p_len),
             g.seq, src->seqlo, g.ack);
    }
    s->retrans[pd->dir == PF_IN ? 0 : 1]++;
  }
  if (src->max_win < g.win) src->max_win = ClampWin(g.win);
  // Moves forward only, so a late or repeated segment does not pull the edge back.
  if (SEQ_GT(g.end, src->seqlo)) src->seqlo = g.end;
  // A SYN without ACK acknowledges nothing and so gives the other side no new room.
  if ((flags & (TH_SYN | TH_ACK)) != TH_SYN) {
    uint32_t w = g.win << g.sws;
    // The receiver of this segment may send up to the acknowledged number plus the window offered.
    // An ack of 9000 with window 502 at scale 7 allows up to 9000 + 64256 = 73256. A zero window
    // still leaves room for one number.
    if (SEQ_GEQ(g.ack + w, dst->seqhi)) dst->seqhi = g.ack + (w > 1 ? w : 1);
  }
  if ((flags & TH_SYN) && src->state < TCPS_SYN_SENT) src->state = TCPS_SYN_SENT;
  if ((flags & TH_FIN) && src->state < TCPS_CLOSING) src->state = TCPS_CLOSING;
  if (flags & TH_ACK) {
    if (dst->state == TCPS_SYN_SENT) {
      dst->state = TCPS_ESTABLISHED;
      // In a normal handshake the SYN|ACK establishes the first side while its sender is still at
      // TCPS_SYN_SENT, so the limit is not asked then. The final ACK comes from an established
      // side and brings the check. Over the limit, the return skips Refresh.
      if (src->state == TCPS_ESTABLISHED && pf_src_connlimit(kif, s)) {
        *reason = PFRES_SRCLIMIT;
        pf_counter_inc(kif->counters[PFRES_SRCLIMIT]);
        return PF_DROP;
      }
    } else if (dst->state == TCPS_CLOSING) {
      dst->state = TCPS_FIN_WAIT_2;
    }
  }
  // Comes after the other state changes so that the reset overrides them, and before Refresh so
  // that the timeout follows from it.
  if (flags & TH_RST) EndBoth(src, dst, reuse);
  Refresh(s, src, dst, pd, flags);
  return PF_PASS;
}

// A segment of a connection being opened or closed, near its windows,
// moves them on without the state's timeout.
void AdvanceLoose(pf_state_peer* src, pf_state_peer* dst, const Seg& g, int* reuse) {
  // Windows and edges move as in Advance, but an acknowledgement does not change dst's state, and
  // retransmissions and round trips are not counted.
  if (src->max_win < g.win) src->max_win = ClampWin(g.win);
  if (SEQ_GT(g.end, src->seqlo)) src->seqlo = g.end;
  uint32_t w = g.win << g.sws;
  if (SEQ_GEQ(g.ack + w, dst->seqhi)) dst->seqhi = g.ack + (w > 1 ? w : 1);
  if ((g.flags & TH_FIN) && src->state < TCPS_CLOSING) src->state = TCPS_CLOSING;
  if (g.flags & TH_RST) EndBoth(src, dst, reuse);
}

// The window checks a segment may fail, in the order the failure report
// numbers them, with the reason each counts.
enum { kSeqOutside, kSeqOldRetrans, kSeqOldAck, kSeqBadAck, kSeqGtMaxAck, kSeqLtMinAck, kSeqChecks };
// Indexed by the enum above, so both have to keep the same order; Refuse walks them with one
// index.
constexpr uint16_t kSeqCheckReasons[kSeqChecks] = {PFRES_SEQ_OUTSIDE, PFRES_SEQ_OLD_RETRANS, PFRES_SEQ_OLD_ACK,
                                                   PFRES_SEQ_BAD_ACK, PFRES_SEQ_GT_MAXACK,   PFRES_SEQ_LT_MINACK};

// A segment outside the windows: reported with the checks it failed and
// counted; during the handshake the sender's tracking starts over and the
// segment is refused.
int Refuse(pf_state_peer* src, pf_state_peer* dst, pf_state* s, pfi_kif* kif, pf_pdesc* pd, const Seg& g,
           int32_t ackskew, const bool (&fails)[kSeqChecks], uint16_t* reason) {
  char mk[kSeqChecks];
  // A failed check shows as its digit and a passed one as a blank, so failures of the first and
  // fourth show as 1 and 4.
  for (int i = 0; i < kSeqChecks; ++i) mk[i] = fails[i] ? char('1' + i) : ' ';
  if (src->state == TCPS_SYN_SENT && dst->state == TCPS_SYN_SENT) {
    if (pf_dbg(kif, PF_DBG_TCP, 4)) {
      printf("pf_test_fragment: BAD state during 3WH ");
      pf_print_state(s);
      pf_print_flags(g.flags);
      PrintSeqLine(s, "", g.seq, g.orig_seq, g.ack, pd->p_len, ackskew, "");
      printf("pf: State failure on: %c %c %c %c | %c %c\n", mk[0], mk[1], mk[2], mk[3], mk[4], mk[5]);
    }
    // A seqlo of 0 sends the peer's next segment through StartPeer, and a seqhi of 1 lets it set a
    // fresh upper edge.
    src->seqlo = 0;
    src->seqhi = 1;
    src->max_win = 1;
    // A reset is not answered with PF_REJECT; it goes on to the counters below and is dropped.
    if (!(g.flags & TH_RST)) {
      *reason = PFRES_3WH;
      Count(kif, PFRES_3WH);
      return PF_REJECT;
    }
  } else if (pf_dbg(kif, PF_DBG_TCP, 4)) {
    printf("%s: BAD state: ", "pf_tcp_track_full");
    pf_print_state(s);
    pf_print_flags(g.flags);
    PrintSeqLine(s, "", g.seq, g.orig_seq, g.ack, pd->p_len, ackskew, "");
    printf("%s: State failure on: %c %c %c %c | %c %c\n", "pf_tcp_track_full", mk[0], mk[1], mk[2], mk[3], mk[4],
           mk[5]);
  }
  for (int i = 0; i < kSeqChecks; ++i) {
    if (fails[i]) Count(kif, kSeqCheckReasons[i]);
  }
  *reason = PFRES_BADSTATE;
  Count(kif, PFRES_BADSTATE);
  return PF_DROP;
}

}  // namespace

// Judges a segment sent by src. StartPeer or FollowPeer first brings its numbers into the peers'
// own numbering; then one within the windows goes to Advance, one near them on a half-open or
// ending connection to AdvanceLoose, and the rest to Refuse. *copyback is set to 1 when the header
// copy was changed and the caller has to write it back; it is not cleared here.
int pf_tcp_track_full(pf_state_peer* src, pf_state_peer* dst, pf_state** state, pfi_kif* kif, mbuf* m, int off,
                      pf_pdesc* pd, uint16_t* reason, int* copyback, int* reuse) {
  pf_state* s = *state;
  pf_tcphdr* th = pd->hdr.tcp;
  Seg g{};
  g.flags = th->th_flags;
  g.win = pf_ntohs(th->th_win);
  g.seq = g.orig_seq = pf_ntohl(th->th_seq);
  // Scales apply once both sides have announced one, and not to the window of a SYN, which TCP
  // defines as unscaled.
  if (src->wscale && dst->wscale && !(g.flags & TH_SYN)) {
    g.sws = src->wscale & PF_WSCALE_MASK;
    g.dws = dst->wscale & PF_WSCALE_MASK;
  }
  if (g.win == 0 && !(g.flags & TH_RST)) src->zero_window = 1;
  // A lower edge of 0 marks a peer whose sequence space has not been recorded.
  if (src->seqlo == 0) {
    if (!StartPeer(src, dst, s, m, off, pd, copyback, &g)) {
      *reason = PFRES_MEMORY;
      Count(kif, PFRES_MEMORY);
      return PF_DROP;
    }
  } else {
    FollowPeer(src, dst, pd, copyback, &g);
  }
  // A segment without an acknowledgement to check is taken as acking what
  // the receiver sent.
  if (!(g.flags & TH_ACK) || ((g.flags & (TH_ACK | TH_RST)) == (TH_ACK | TH_RST) && g.ack == 0) ||
      dst->state < TCPS_SYN_SENT) {
    // The skew below then comes out as 0, and both acknowledgement checks pass.
    g.ack = dst->seqlo;
  }
  // Positive when the acknowledgement lags behind what dst was seen sending, negative when it runs
  // ahead of it.
  int32_t ackskew = int32_t(dst->seqlo - g.ack);
  // A segment that takes no sequence space, such as a bare ACK, is placed at the lower edge, so
  // its own number does not count in the checks.
  if (g.seq == g.end) {
    g.seq = src->seqlo;
    g.end = g.seq;
  }
  // SACK blocks name dst's data in rewritten numbers. Options exist when the header is longer than
  // its fixed part.
  if (dst->seqdiff && th->off() > int(OZN_TCP_HLEN / 4)) {
    if (pf_modulate_sack(m, off, pd, th, dst)) *copyback = 1;
  }

  int64_t dwin = int64_t(dst->max_win) << g.dws;
  bool fails[kSeqChecks] = {};
  fails[kSeqOutside] = !SEQ_GEQ(src->seqhi, g.end);
  // The segment may start at most one of dst's largest windows below the lower edge. With seqlo
  // 50000 and a window of 100 << 7 = 12800, the lowest start accepted is 37200.
  fails[kSeqOldRetrans] = !SEQ_GEQ(g.seq, src->seqlo - uint32_t(dwin));
  // An acknowledgement may run ahead of dst's recorded data by at most 67035.
  fails[kSeqOldAck] = !(ackskew >= -MAXACKWINDOW);
  // It may lag behind by that slack times the sender's scale: at scale 2, 67035 * 4 = 268140.
  fails[kSeqBadAck] = !(int64_t(ackskew) <= (MAXACKWINDOW << g.sws));
  bool rst_ok = true;
  if ((g.flags & TH_RST) && (pd->flags & PFDESC_IP_REAS)) {
    uint32_t edge = src->seqhi - (uint32_t(dst->max_win) << (dst->wscale & PF_WSCALE_MASK));
    rst_ok = g.seq == src->seqlo || g.seq == src->seqlo + 1 || g.seq == src->seqlo - 1 || g.seq == edge;
  }
  // Called on the two accepting paths, before Advance or AdvanceLoose records the segment, so one
  // that normalization refuses does not move the windows.
  auto scrubbed = [&] {
    return (src->scrub || dst->scrub) &&
           pf_normalize_tcp_stateful(kif, m, off, pd, reason, th, s, src, dst, copyback) != PF_PASS;
  };
  if (!fails[kSeqOutside] && !fails[kSeqOldRetrans] && !fails[kSeqOldAck] && !fails[kSeqBadAck] && rst_ok) {
    if (scrubbed()) return PF_DROP;
    return Advance(src, dst, s, kif, pd, g, reason, reuse);
  }

  // The second chance is for connections where dst has not been seen sending a SYN or where a side
  // has finished. It checks the sequence numbers alone, with the fixed slack in place of dst's
  // window.
  bool loose_sides = dst->state < TCPS_SYN_SENT || dst->state >= TCPS_FIN_WAIT_2 || src->state >= TCPS_FIN_WAIT_2;
  fails[kSeqGtMaxAck] = !SEQ_GEQ(src->seqhi + uint32_t(MAXACKWINDOW), g.end);
  fails[kSeqLtMinAck] = !SEQ_GEQ(g.seq, src->seqlo - uint32_t(MAXACKWINDOW));
  if (loose_sides && !fails[kSeqGtMaxAck] && !fails[kSeqLtMinAck]) {
    if (pf_dbg(kif, PF_DBG_TCP, 4)) {
      printf("%s: loose state match: ", "pf_tcp_track_full");
      pf_print_state(s);
      pf_print_flags(g.flags);
      PrintSeqLine(s, "", g.seq, g.orig_seq, g.ack, pd->p_len, ackskew, "");
    }
    if (scrubbed()) return PF_DROP;
    AdvanceLoose(src, dst, g, reuse);
    return PF_PASS;
  }
  return Refuse(src, dst, s, kif, pd, g, ackskew, fails, reason);
}

// Follows the peers' states from the flags alone and returns PF_PASS whatever they are. No windows
// are checked, which lets it cope with a connection of which one direction is seen.
int pf_tcp_track_sloppy(pf_state_peer* src, pf_state_peer* dst, pf_state** state, pfi_kif* kif, pf_pdesc* pd,
                        uint16_t* reason, int* reuse) {
  pf_state* s = *state;
  pf_tcphdr* th = pd->hdr.tcp;
  uint8_t flags = th->th_flags;
  if (th->th_win == 0 && !(flags & TH_RST)) src->zero_window = 1;
  if ((flags & TH_SYN) && src->state <= TCPS_LISTEN) src->state = TCPS_SYN_SENT;
  if ((flags & TH_FIN) && src->state <= TCPS_FIN_WAIT_1) src->state = TCPS_CLOSING;
  if (flags & TH_ACK) {
    if (dst->state == TCPS_SYN_SENT) {
      dst->state = TCPS_ESTABLISHED;
      if (src->state == TCPS_CLOSED) src->state = TCPS_ESTABLISHED;
    } else if (dst->state == TCPS_CLOSING) {
      dst->state = TCPS_FIN_WAIT_2;
    } else if (src->state == TCPS_SYN_SENT && dst->state <= TCPS_LISTEN) {
      // A second segment from the side that sent the SYN, with nothing seen of the other,
      // establishes both.
      src->state = dst->state = TCPS_ESTABLISHED;
    } else if (src->state == TCPS_CLOSING && dst->state == TCPS_ESTABLISHED && dst->seqlo == 0) {
      // With the other direction unseen, the closing side's ACK stands in for the other side's
      // FIN, and a further one takes dst to TCPS_FIN_WAIT_2.
      dst->state = TCPS_CLOSING;
    }
  }
  if (flags & TH_RST) EndBoth(src, dst, reuse);
  Refresh(s, src, dst, pd, flags);
  return PF_PASS;
}

namespace {

// Options of the TCP header at off, copied out; their length (0 without).
int ReadOptions(mbuf* m, int off, uint16_t th_off, uint8_t af, uint8_t* opts) {
  // The offset counts 32-bit words: 8 means 32 bytes, 12 of them options. The 4-bit field ends at
  // 15 words, which is the 60 bytes of hdr.
  int hlen = th_off << 2;
  if (hlen <= int(sizeof(pf_tcphdr))) return 0;
  uint8_t hdr[60];
  if (!pf_pull_hdr(m, off, hdr, hlen, nullptr, nullptr, af)) return 0;
  memcpy(opts, hdr + sizeof(pf_tcphdr), size_t(hlen) - sizeof(pf_tcphdr));
  return hlen - int(sizeof(pf_tcphdr));
}

}  // namespace

// Returns the shift with PF_WSCALE_FLAG set, or 0 when there is no such option or the header
// cannot be read. The flag tells an announced scale of 0 from none. If the option is repeated, the
// last one counts.
uint8_t pf_get_wscale(mbuf* m, int off, uint16_t th_off, uint8_t af) {
  uint8_t opts[OZN_TCP_MAX_OPTLEN];
  int hlen = ReadOptions(m, off, th_off, af, opts);
  uint8_t wscale = 0;
  const uint8_t* opt = opts;
  // Three bytes have to remain, because opt[2] is read below.
  while (hlen > 2) {
    if (opt[0] == OZN_TCP_OPT_EOL || opt[0] == OZN_TCP_OPT_NOP) {
      ++opt;
      --hlen;
      continue;
    }
    if (opt[0] == OZN_TCP_OPT_WSCALE && opt[1] >= OZN_TCP_OPTLEN_WSCALE) {
      wscale = opt[2] > OZN_TCP_MAX_WSCALE ? OZN_TCP_MAX_WSCALE : opt[2];
      wscale |= PF_WSCALE_FLAG;
    }
    // A length of 0 would keep the walk on the same byte for good, so short lengths are raised to
    // the minimum. One that is too long makes hlen negative and ends the loop.
    int olen = opt[1] < OZN_TCP_OPT_MIN_LEN ? OZN_TCP_OPT_MIN_LEN : opt[1];
    hlen -= olen;
    opt += olen;
  }
  return wscale;
}

void pf_get_timestamps(mbuf* m, int off, uint16_t th_off, uint8_t af, uint32_t* tsval, uint32_t* tsecr) {
  *tsval = *tsecr = 0;
  uint8_t opts[OZN_TCP_MAX_OPTLEN];
  int hlen = ReadOptions(m, off, th_off, af, opts);
  const uint8_t* opt = opts;
  while (hlen >= 3) {
    if (opt[0] == OZN_TCP_OPT_EOL || opt[0] == OZN_TCP_OPT_NOP) {
      ++opt;
      --hlen;
      continue;
    }
    // The loop guarantees 3 bytes, but the two values reach to opt + 10, so the remaining length
    // is checked as well.
    if (opt[0] == OZN_TCP_OPT_TIMESTAMP && opt[1] >= OZN_TCP_OPTLEN_TIMESTAMP && hlen >= OZN_TCP_OPTLEN_TIMESTAMP) {
      uint32_t v, e;
      memcpy(&v, opt + 2, 4);
      memcpy(&e, opt + 6, 4);
      *tsval = pf_ntohl(v);
      *tsecr = pf_ntohl(e);
    }
    int olen = opt[1] < OZN_TCP_OPT_MIN_LEN ? OZN_TCP_OPT_MIN_LEN : opt[1];
    hlen -= olen;
    opt += olen;
  }
}

// A SACK option holds one or more blocks of a left and a right edge.
constexpr int kSackBlockLen = 8;
// Kind, length and one whole block; nothing shorter can hold an edge to rewrite.
constexpr int kSackMinLen = OZN_TCP_OPT_MIN_LEN + kSackBlockLen;

// Takes dst's offset off the SACK edges, which name dst's data. The options are written to the
// mbuf here, but the checksum is adjusted in the header copy, so a return of 1 obliges the caller
// to copy that back too.
int pf_modulate_sack(mbuf* m, int off, pf_pdesc* pd, pf_tcphdr* th, pf_state_peer* dst) {
  int total = (th->off() << 2) - int(sizeof(pf_tcphdr));
  if (total < kSackMinLen) return 0;
  uint8_t opts[OZN_TCP_MAX_OPTLEN];
  if (!pf_pull_hdr(m, off + int(sizeof(pf_tcphdr)), opts, total, nullptr, nullptr, pd->af)) return 0;
  bool changed = false;
  int hlen = total;
  uint8_t* opt = opts;
  while (hlen >= kSackMinLen) {
    if (opt[0] == OZN_TCP_OPT_EOL || opt[0] == OZN_TCP_OPT_NOP) {
      ++opt;
      --hlen;
      continue;
    }
    int olen = opt[1];
    if (opt[0] == OZN_TCP_OPT_SACK) {
      // A length that runs past the options is cut to what was read, so the block loop stays
      // inside opts.
      if (olen > hlen) olen = hlen;
      if (olen >= kSackMinLen) {
        // Whole blocks alone are rewritten: a length of 20 covers those at 2 and 10 and leaves the
        // last two bytes as they are.
        for (int i = OZN_TCP_OPT_MIN_LEN; i + kSackBlockLen <= olen; i += kSackBlockLen) {
          for (int edge = 0; edge < 2; ++edge) {
            uint32_t v;
            memcpy(&v, opt + i + 4 * edge, 4);
            pf_change_a(&v, &th->th_sum, pf_htonl(pf_ntohl(v) - dst->seqdiff), 0);
            memcpy(opt + i + 4 * edge, &v, 4);
          }
          changed = true;
        }
      }
    }
    if (olen < OZN_TCP_OPT_MIN_LEN) olen = OZN_TCP_OPT_MIN_LEN;
    hlen -= olen;
    opt += olen;
  }
  if (changed) m_copyback(m, off + int(sizeof(pf_tcphdr)), total, opts);
  return changed ? 1 : 0;
}

// Returns null when no memory is at hand, as M_NOWAIT does not wait. The record is not cleared
// here; Sample does that.
pf_rtt* pf_allocRtt() { return static_cast<pf_rtt*>(uma_zalloc(pf_statertt_pl, M_NOWAIT)); }

void pf_freeRtt(pf_rtt* r) {
  if (r) uma_zfree(pf_statertt_pl, r);
}

// Either side's figure may be left unasked (a null pointer).
uint64_t getRTTus(pf_state* s, uint64_t* out_us, uint64_t* in_us) {
  uint64_t unasked[2];
  if (!out_us) out_us = &unasked[0];
  if (!in_us) in_us = &unasked[1];
  *out_us = *in_us = 0;
  if (!s->rtt) return 0;
  // Mixes the open batch into the average, 1/256 per sample: average 1000 with 16 samples summing
  // to 32000 gives (240 * 1000 + 32000) / 256 = 1062. Sample closes a batch at 32, so 256 - count
  // stays positive. Before the first full batch the plain mean is used, or 0 without samples.
  auto est = [](uint64_t avg, uint32_t count, uint64_t sum) -> uint64_t {
    if (avg) return ((256 - count) * avg + sum) / 256;
    return count ? sum / count : 0;
  };
  uint64_t out = est(s->rtt->out_avg, s->rtt->out_count, s->rtt->out_sum);
  uint64_t in = est(s->rtt->in_avg, s->rtt->in_count, s->rtt->in_sum);
  *out_us = uint64_t(hxk_TimerTCToUS(int64_t(out)));
  *in_us = uint64_t(hxk_TimerTCToUS(int64_t(in)));
  // The tracking sits between the peers, so each figure covers one leg and the sum the whole round
  // trip.
  return uint64_t(hxk_TimerTCToUS(int64_t(out + in)));
}

}  // namespace lumo
