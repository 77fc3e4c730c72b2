// Filter glue: platform packets in, engine verdicts out.
#include "pf_glue.h"

#include <netinet/in.h>

#include <cstring>

#include "ozn_wire_eth.h"
#include "ozn_wire_ip.h"
#include "pf_alg.h"
#include "pf_lb.h"
#include "pf_norm.h"

namespace lumo {

namespace {

// Registered filters, changed under the task lock held for writing and
// walked by the purge with it held for reading.
List<pf_filter_glue, &pf_filter_glue::link> gFilters = {nullptr, nullptr};
// Supplies each filter's decimal name. Unregistering does not give a number back; only
// LumoGlueReset starts again from 0.
uint32_t gFilterSeq = 0;

// Room kept mapped and writable past the layer-3 offset: the IP and TCP
// headers at their longest, since tracking may rewrite the TCP header.
constexpr uint32_t kHeaderRoom = 120;

// Sets up m over the packet's IP part, with the headers mapped and writable. *pkt may be replaced
// by a copy, so the caller must use the pointer as it stands afterwards; on failure it still names
// the original, which the caller has to release.
HXK_ReturnStatus PFPktToMbuf(hxk_Pkt** pkt, uint32_t l3off, mbuf* m, pf_filter_glue* glue) {
  uint32_t frame = hxk_PktFrameLenGet(*pkt);
  uint32_t needed = l3off + kHeaderRoom;
  // A short frame asks for no more than it has: at offset 14 the aim is 134 bytes, but a 60-byte
  // frame needs only 60.
  if (needed > frame) needed = frame;
  if (!hxk_PktIsBufDescWritable(*pkt) || hxk_PktFrameMappedLenGet(*pkt) < needed) {
    hxk_Pkt* copy = nullptr;
    HXK_ReturnStatus st = hxk_PktPartialCopy(*pkt, needed, &copy);
    if (st != HXK_OK) {
      log(3, "hxk_PktPartialCopy failed: %d, %s\n", int(st), hxk_StatusToString(st));
      return st;
    }
    // Released only once the copy exists, so the caller holds exactly one packet either way.
    hxk_PktRelease(*pkt);
    *pkt = copy;
  }
  pf_mbuf_init_pkt(m, *pkt, l3off);
  m->m_context = glue;
  return HXK_OK;
}

// Folds engine verdicts into the dispositions a caller acts on; an unlisted verdict keeps the one
// already set. Reject and ack-on-SYN share a disposition, and the extra result fields filled by
// PFFilterPacket tell them apart.
uint32_t Disposition(int verdict, uint32_t current) {
  switch (verdict) {
    case PF_PASS:
    case PF_ENCRYPT:
    case PF_CLEAR:
      return PF_DISP_PASS;
    case PF_DROP:
      return PF_DISP_DROP;
    case PF_PUNT:
      return PF_DISP_PUNT;
    case PF_REDIRECT:
      return PF_DISP_REDIRECT;
    case PF_COPY:
      return PF_DISP_COPY;
    case PF_REJECT:
    case PF_ACKONSYN:
      return PF_DISP_REJECT;
    case PF_PBR:
      return PF_DISP_PBR;
    default:
      return current;
  }
}

// The n bytes at off of the frame, where its mapped part holds them, else
// copied into buf; null past the frame's end.
const uint8_t* FrameAt(hxk_Pkt* pkt, uint32_t off, uint32_t n, uint8_t* buf) {
  uint32_t mapped = hxk_PktFrameMappedLenGet(pkt);
  // Compared by subtraction so that off + n cannot wrap. With 64 bytes mapped, 20 bytes at offset
  // 60 exceed the 4 left and are copied out instead.
  if (off <= mapped && n <= mapped - off) [[likely]]
    return hxk_PktFrameMappedPointerGet(pkt) + off;
  return hxk_PktCopyBytesOut(buf, n, off, pkt) == HXK_OK ? buf : nullptr;
}

}  // namespace

// Forgets the list without freeing its filters and takes no lock, so it belongs where no filter is
// registered or being walked.
void LumoGlueReset() {
  gFilters.init();
  gFilterSeq = 0;
}

// Gives the offset of the layer-3 header and the EtherType in network byte order, which is why
// callers compare it with pf_htons values. At most two VLAN tags are stepped over; a third is
// returned as the type itself.
bool LUMOParseEthHdrs(hxk_Pkt* pkt, uint32_t* l2_len, uint16_t* ethertype) {
  constexpr int kMaxTags = 2;
  uint8_t room[OZN_ETH_HLEN + kMaxTags * OZN_VLAN_HLEN];
  uint32_t frame = hxk_PktFrameLenGet(pkt);
  if (frame < OZN_ETH_HLEN) return false;
  // Reads as much of the longest header as the frame has; a tag that points past this is caught in
  // the loop.
  uint32_t n = frame < sizeof room ? frame : uint32_t(sizeof room);
  const uint8_t* hdr = FrameAt(pkt, 0, n, room);
  if (!hdr) return false;
  // The EtherType closes the header; each tag pushes it 4 bytes on.
  uint32_t type_at = offsetof(OZN_EthHdr, type);
  uint16_t type = OZN_HdrAt<OZN_EthHdr>(hdr)->type.Get();
  for (int tags = 0; tags < kMaxTags && OZN_EthTypeIsTag(type); ++tags) {
    // With one tag the type moves from offset 12 to 16, making l2_len 18 instead of 14.
    type_at += OZN_VLAN_HLEN;
    if (type_at + sizeof(OZN_Be16) > n) return false;
    type = OZN_HdrAt<OZN_Be16>(hdr, type_at)->Get();
  }
  *l2_len = type_at + sizeof(OZN_Be16);
  *ethertype = pf_htons(type);
  return true;
}

void* LUMOmemset(void* p, int v, size_t n) { return memset(p, v, n); }
void* LUMOmemcpy(void* to, const void* from, size_t n) { return memcpy(to, from, n); }
int LUMOmemcmp(const void* a, const void* b, size_t n) { return memcmp(a, b, n); }

// Builds the filter fully before it is listed. *out is set only on success, and the filter is then
// held until PFUnregisterFilter.
HXK_ReturnStatus PFRegisterFilter(pf_filter_glue** out, const char* vif_id, const uint8_t* vm_uuid, uint8_t kind) {
  auto* g = static_cast<pf_filter_glue*>(malloc(sizeof(pf_filter_glue), M_TEMP, M_NOWAIT | M_ZERO));
  if (!g) return HXK_NO_MEMORY;
  snprintf(g->name, sizeof g->name, "%u", gFilterSeq++);
  g->ref = 1;
  g->kind = kind;
  memcpy(g->ifp.if_xname, g->name, sizeof g->name);
  g->ifp.if_flags = 1;
  hxk_LogLevel(gLumo.log, 4, "attaching filter %s\n", g->name);
  if (pfi_attach_ifnet_event(nullptr, &g->ifp, vm_uuid) != 0) {
    // The filter is not yet in the list, so freeing the glue is all there is to undo.
    free(g, M_TEMP);
    return HXK_NO_MEMORY;
  }
  pfi_kif* kif = PFKif(g);
  // The hash below covers all 100 bytes, so the rest must be zero for equal names to hash equally.
  char name[100] = {};
  hxk_Strlcpy(name, vif_id ? vif_id : "", sizeof name);
  g->hash = uint16_t(~pf_hash_bytes(name, sizeof name));
  kif->filter_hash = g->hash;
  hxk_LogLevel(gLumo.log, 4, "registered filter %s with hash %d\n", g->name, int(g->hash));
  // Kinds 0 and 2 go without these flags; PFFilterPacket also spares kind 2 the layer-2 rules.
  if (kind != 0 && kind != 2) {
    kif->flags |= PF_KIF_FLAG_L7_FAIL_ACTION_PASS | PF_KIF_FLAG_L7_DFW_FILTER;
    hxk_LogLevel(gLumo.log, 4, "Setting kif dfw filter flag\n");
  }
  size_t len = strlen(name);
  if (len >= 8) {
    // Takes the last eight characters and the terminator: a 12-character name is copied from
    // offset 4. Shorter names get the filler, so the tag is always eight characters long.
    memcpy(kif->log_tag, name + len - 8, 9);
  } else {
    memcpy(kif->log_tag, "XXXXXXXX", 9);
  }
  // The report callbacks at the end cast their context to this same glue type.
  kif->drop_report_ctx = g;
  pf_alg_add_defaults(kif);
  rw_wlock(&pf_task_lock);
  // Listed last, so a purge walking the list does not meet a half-prepared filter.
  gFilters.insert_tail(g);
  rw_wunlock(&pf_task_lock);
  *out = g;
  return HXK_OK;
}

// The order matters: unlink, wait for pins, detach, free. Once the filter is off the list no purge
// can pin it anew, so the pin count can only fall.
HXK_ReturnStatus PFUnregisterFilter(pf_filter_glue* g) {
  if (!g) return HXK_BAD_PARAM;
  if (pfi_kif* kif = PFKif(g)) {
    hxk_LogLevel(gLumo.log, 4, "pf_status.fcounters[FCNT_STATE_SEARCH]: %lu\n",
                 (unsigned long)kif->fcounters[FCNT_STATE_SEARCH]);
    hxk_LogLevel(gLumo.log, 4, "pf_status.fcounters[FCNT_STATE_INSERT]: %lu\n",
                 (unsigned long)kif->fcounters[FCNT_STATE_INSERT]);
    hxk_LogLevel(gLumo.log, 4, "pf_status.fcounters[FCNT_STATE_REMOVALS]: %lu\n",
                 (unsigned long)kif->fcounters[FCNT_STATE_REMOVALS]);
  }
  rw_wlock(&pf_task_lock);
  gFilters.remove(g);
  rw_wunlock(&pf_task_lock);
  // A purge may still be entering the filter's overloads.
  while (__atomic_load_n(&g->purge_pins, __ATOMIC_ACQUIRE) != 0) hxk_WorldYield();
  // Only after the wait, because a purge that holds a pin still uses the filter's interface.
  pfi_detach_ifnet_event(nullptr, &g->ifp);
  if (g->pelix) LumoPelixSlotsRelease(g->pelix);
  free(g, M_TEMP);
  return HXK_OK;
}

namespace {

// A platform packet of len bytes with the original's layer-2 header and
// metadata; its IP part is left for the caller to write.
hxk_Pkt* NewLike(hxk_Pkt* orig, uint32_t l2_len, uint32_t len) {
  hxk_Pkt* p = nullptr;
  if (hxk_PktAllocWithHeadroom(hxk_PktGetHeadroomLen(orig), l2_len + len, &p) != HXK_OK) return nullptr;
  // The caller writes through a plain pointer over the whole length, so all of it must be mapped.
  if (hxk_PktFrameMappedLenGet(p) < l2_len + len ||
      hxk_PktCopyBytesOut(hxk_PktFrameMappedPointerGet(p), l2_len, 0, orig) != HXK_OK) {
    hxk_PktRelease(p);
    return nullptr;
  }
  hxk_PktSrcPortIDSet(p, hxk_PktSrcPortIDGet(orig));
  hxk_PktCompletionPortIDSet(p, hxk_PktCompletionPortIDGet(orig));
  if (hxk_PktMustVlanTag(orig)) hxk_PktVlanIDSet(p, hxk_PktVlanIDGet(orig));
  hxk_PktPrioritySet(p, hxk_PktPriorityGet(orig));
  return p;
}

// A reassembled datagram leaves cut again into pieces no larger than the
// largest fragment it came in (the fragment tag says how), so that links
// sized for the fragments still carry it; one that fits leaves whole.
bool PutDatagram(hxk_Pkt* orig, uint32_t l2_len, mbuf* d, hxk_PktList* out) {
  const uint8_t* ip = d->m_data;
  uint32_t total = uint32_t(d->m_pkthdr_len);
  bool v6 = OZN_HdrAt<OZN_IPv6Hdr>(ip)->Version() == 6;
  const pf_ftag& tag = d->m_ftag;
  uint32_t unfrag = tag.hdrlen;  // bytes repeated in every piece
  // Offsets count 8-byte units, so the step is rounded down to a multiple of 8. For IPv4 maxlen
  // includes the header: 1500 with a 20-byte header gives 1480. For IPv6 it is the fragment's data
  // alone.
  uint32_t step = v6 ? (tag.maxlen & ~7u) : (tag.maxlen > unfrag ? (tag.maxlen - unfrag) & ~7u : 0);
  uint32_t fits = v6 ? unfrag + sizeof(OZN_IPv6FragHdr) + tag.maxlen : tag.maxlen;
  // Also sends the datagram whole when the tag gives no usable step, which would otherwise keep
  // the loop below from advancing.
  if (step == 0 || unfrag > total || total <= fits) {
    hxk_Pkt* p = NewLike(orig, l2_len, total);
    if (!p) return false;
    memcpy(hxk_PktFrameMappedPointerGet(p) + l2_len, ip, total);
    hxk_PktListAppendPkt(out, p);
    return true;
  }
  uint32_t data = total - unfrag;
  // The next-header field that names the fragment header: the last
  // unfragmentable extension header's, else the IPv6 header's.
  const uint32_t nxt_at = tag.extoff ? tag.extoff : offsetof(OZN_IPv6Hdr, nextHeader);
  uint8_t nxt = v6 ? ip[nxt_at] : 0;
  // A 4020-byte IPv4 datagram with a step of 1480 has 4000 data bytes and leaves as 1480, 1480 and
  // 1040, at offsets 0, 185 and 370 in 8-byte units.
  for (uint32_t off = 0; off < data; off += step) {
    uint32_t n = data - off < step ? data - off : step;
    bool more = off + n < data;
    uint32_t len = unfrag + (v6 ? sizeof(OZN_IPv6FragHdr) : 0) + n;
    hxk_Pkt* p = NewLike(orig, l2_len, len);
    if (!p) {
      // Pieces already made go too, so the caller never sends part of a datagram.
      hxk_PktListReleaseAllPkts(out);
      return false;
    }
    uint8_t* w = hxk_PktFrameMappedPointerGet(p) + l2_len;
    memcpy(w, ip, unfrag);
    if (v6) {
      // The IPv6 length leaves out the fixed 40-byte header but counts extension headers and the
      // fragment header.
      OZN_HdrAt<OZN_IPv6Hdr>(w)->payloadLen.Set(uint16_t(len - OZN_IPV6_HLEN));
      w[nxt_at] = OZN_IPPROTO_FRAGMENT;
      auto* fh = OZN_HdrAt<OZN_IPv6FragHdr>(w, unfrag);
      fh->nextHeader = nxt;
      fh->reserved = 0;
      // off is a multiple of 8, so its low three bits are free for the flag and no shift is
      // needed, unlike in the IPv4 branch.
      fh->offsetFlags.Set(uint16_t(off | (more ? OZN_IPV6_FRAG_MORE : 0)));
      fh->id.SetRaw(tag.ident);  // kept as it travelled
      memcpy(w + unfrag + sizeof *fh, ip + unfrag + off, n);
    } else {
      auto* h = OZN_HdrAt<OZN_IPv4Hdr>(w);
      // Don't-fragment is carried over from the datagram's header; the other flag and the offset
      // are set afresh for each piece.
      uint16_t df = OZN_HdrAt<OZN_IPv4Hdr>(ip)->fragOff.Get() & OZN_IPV4_DF;
      h->totalLen.Set(uint16_t(len));
      h->fragOff.Set(uint16_t(df | (more ? OZN_IPV4_MF : 0) | (off >> 3)));
      // The sum covers the checksum field itself, so it must be zero while the sum is taken.
      h->checksum.SetRaw(0);
      h->checksum.SetRaw(pf_ip_header_sum(w, int(unfrag)));
      memcpy(w + unfrag, ip + unfrag + off, n);
    }
    hxk_PktListAppendPkt(out, p);
  }
  return true;
}

constexpr uint16_t kIp4FragMask = 0x3fff;  // more-fragments and the offset

// The connection of an unfragmented IPv4 TCP or UDP packet.
bool Ip4Ports(hxk_Pkt* pkt, pf_addr* src, uint16_t* sport, pf_addr* dst, uint16_t* dport, uint8_t* proto) {
  uint32_t l2_len;
  uint16_t ethertype;
  if (!LUMOParseEthHdrs(pkt, &l2_len, &ethertype) || ethertype != pf_htons(OZN_ETHERTYPE_IPV4)) return false;
  uint8_t ip_room[sizeof(OZN_IPv4Hdr)];
  const uint8_t* ip = FrameAt(pkt, l2_len, sizeof ip_room, ip_room);
  if (!ip) return false;
  const OZN_IPv4Hdr* h = OZN_HdrAt<OZN_IPv4Hdr>(ip);
  // Fragments are refused because later ones carry no ports. The don't-fragment bit, 0x4000, lies
  // outside the mask and does not matter.
  if (h->Version() != 4 || h->HeaderLen() < sizeof ip_room || (h->fragOff.Get() & kIp4FragMask) != 0) return false;
  if (h->protocol != IPPROTO_TCP && h->protocol != IPPROTO_UDP) return false;
  uint8_t ports_room[2 * sizeof(uint16_t)];
  // Uses the header's own length, so IP options are stepped over.
  const uint8_t* ports = FrameAt(pkt, l2_len + h->HeaderLen(), sizeof ports_room, ports_room);
  if (!ports) return false;
  // IPv4 fills only the first word of each address; the rest must not hold stack leftovers.
  memset(src, 0, sizeof *src);
  memset(dst, 0, sizeof *dst);
  memcpy(&src->addr32[0], &h->src, sizeof(uint32_t));
  memcpy(&dst->addr32[0], &h->dst, sizeof(uint32_t));
  memcpy(sport, ports, sizeof *sport);
  memcpy(dport, ports + sizeof *sport, sizeof *dport);
  *proto = h->protocol;
  return true;
}

}  // namespace

// Looks ahead over a list about to be filtered and prefetches state heads in batches. It takes
// nothing off the list and gives no verdict.
void PFPrefetchStates(pf_filter_glue* glue, hxk_PktList* list, int dir) {
  pfi_kif* kif = glue->ifp.if_pf_kif;
  if (!kif || (dir != PF_IN && dir != PF_OUT)) return;
  constexpr uint32_t kAhead = PF_STATE_AHEAD_MAX;
  pf_state_ahead ahead[kAhead];
  // Held for reading across both the computation and the prefetch of a batch, so ahead is never
  // used after the lock is let go.
  rw_rlock(&kif->lock);
  if (kif->running) {
    uint32_t n = 0;
    hxk_PktListIter it;
    for (hxk_PktListIterStart(list, &it); !hxk_PktListIterIsAtEnd(&it); hxk_PktListIterMove(&it)) {
      pf_addr src, dst;
      uint16_t sport, dport;
      uint8_t proto;
      // n moves on only when both calls succeed, so a packet that does not qualify leaves its slot
      // to the next one.
      if (Ip4Ports(hxk_PktListIterGetPkt(&it), &src, &sport, &dst, &dport, &proto) &&
          pf_state_ahead4(kif, &src, sport, &dst, dport, proto, dir, &ahead[n]) && ++n == kAhead) {
        pf_state_prefetch_heads(kif, ahead, n);
        n = 0;
      }
    }
    // Serves the last, partly filled batch. With kAhead + 2 usable packets, kAhead go out in the
    // loop and 2 here.
    pf_state_prefetch_heads(kif, ahead, n);
  }
  rw_runlock(&kif->lock);
}

// Takes the first packet off the list and, on HXK_OK, appends it or the pieces of its datagram to
// the same list's end. HXK_OK says nothing of the verdict: a dropped packet comes back too, and
// result tells the caller what to do with it. On the other returns after the pop the packet has
// been released.
HXK_ReturnStatus PFFilterPacket(pf_filter_glue* glue, hxk_PktList* list, int dir, int from_slow_path,
                                lumo_pkt_result* result, int lookup_only, lumo_flow_record* flow) {
  hxk_Pkt* pkt = hxk_PktListPopFirstPkt(list);
  if (!pkt) return HXK_BAD_PARAM;
  pf_state_prefetch_next();
  if (dir != PF_IN && dir != PF_OUT) {
    // The packet is ours once popped: release it rather than lose it.
    hxk_PktRelease(pkt);
    return HXK_FAILURE;
  }
  uint32_t l2_len;
  uint16_t ethertype;
  if (!LUMOParseEthHdrs(pkt, &l2_len, &ethertype)) {
    hxk_PktRelease(pkt);
    return HXK_FAILURE;
  }
  mbuf m;
  if (HXK_ReturnStatus st = PFPktToMbuf(&pkt, l2_len, &m, glue)) {
    // pkt still names a packet held here, whichever one PFPktToMbuf left in place.
    hxk_PktRelease(pkt);
    return st;
  }
  if (from_slow_path == 1) m.m_flags |= M_SLOWPATH;
  uint8_t eh[26] = {};
  uint32_t eh_len = l2_len < sizeof eh ? l2_len : uint32_t(sizeof eh);
  // FrameAt may already have copied into eh, and copying it onto itself is then skipped. Parsing
  // allows at most 22 bytes of layer-2 header, so it fits whole.
  if (const uint8_t* at = FrameAt(pkt, 0, eh_len, eh); at && at != eh) memcpy(eh, at, eh_len);
  pf_flow_action_params params;
  OZN_ZeroRecord(&params);
  params.no_state = flow ? flow->no_state : 0;
  struct {
    uint32_t rule_id;
    uint32_t pad;
    uint64_t pbr_param;
    uint64_t pbr_param2;
  } flow_info = {};
  // Negative means no verdict yet. A frame that is neither IPv4 nor IPv6 and gets no layer-2
  // verdict stays so, and is reported as a pass.
  int verdict = -1;
  // The engine gets the address of mp so that it can take the buffer away or put a reassembled
  // datagram in its place.
  mbuf* mp = &m;
  // A layer-2 verdict other than pass is final.  A commit stores the flag
  // word while packets run, so it is read as one atomic word.
  uint32_t kif_flags = __atomic_load_n(&glue->ifp.if_pf_kif->flags, __ATOMIC_RELAXED);
  // Lookups skip the layer-2 rules, as do filters of kind 2.
  if (!lookup_only && glue->kind != 2 && (kif_flags & PF_KIF_FLAG_L2_RULES_PRESENT)) {
    int v = pf_test_l2(dir, &glue->ifp, &m, eh, ethertype, &flow_info, &params);
    if (v != PF_PASS) verdict = v;
  }
  if (verdict < 0 && ethertype == pf_htons(OZN_ETHERTYPE_IPV4)) {
    verdict = pf_test(dir, &glue->ifp, &mp, eh, l2_len, ethertype, 0, &flow_info, lookup_only, &params);
  } else if (verdict < 0 && ethertype == pf_htons(OZN_ETHERTYPE_IPV6)) {
    verdict = pf_test6(dir, &glue->ifp, &mp, eh, l2_len, ethertype, 0, &flow_info, lookup_only, &params);
  }
  hxk_PktList pieces;
  hxk_PktListInit(&pieces);
  if (mp != &m) {
    // Reassembly: a waiting fragment is dropped (no buffer comes back); a
    // completed datagram goes on in the last fragment's place, cut again.
    if (mp) {
      // A refused datagram is not cut up; the last fragment's packet goes back to carry the
      // verdict.
      if (verdict != PF_DROP && verdict != PF_REJECT) {
        if (PutDatagram(pkt, l2_len, mp, &pieces)) {
          hxk_PktRelease(pkt);
          // Null marks that the pieces now stand for the packet; the end of the function chooses
          // what to append by it.
          pkt = nullptr;
        } else {
          // Without memory for the pieces the original stays in hand and returns as a drop.
          verdict = PF_DROP;
        }
      }
      // PutDatagram has copied what it needs by now, so the reassembled buffer can go.
      pf_free_copy_mbuf(mp);
    }
  }
  if (result) {
    result->disposition = verdict < 0 ? PF_DISP_PASS : Disposition(verdict, result->disposition);
    result->rule_id = flow_info.rule_id;
    // Copied only when a reply is asked for, so the caller's earlier contents otherwise stay.
    if (params.syncache.reply_flags) result->syncache = params.syncache;
    if (verdict == PF_REJECT) {
      result->send_rst = params.send_rst;
      memcpy(result->rst_seq, params.rst_seq, sizeof params.rst_seq);
    } else if (verdict == PF_ACKONSYN) {
      result->ack_on_syn = 1;
      result->challenge_seq = params.challenge_seq;
      result->challenge_ack = params.challenge_ack;
      result->challenge_win = params.challenge_win;
    } else if (verdict == PF_PBR) {
      memcpy(result->svc_path, params.svc_path, sizeof params.svc_path);
    }
  }
  if (flow) {
    flow->reason = params.reason;
    flow->rule_id = params.rule_id;
    flow->encryption_mode = params.action == PF_ENCRYPT ? 1 : params.action == PF_CLEAR ? 2 : 0;
    // The policy id is written for encrypted flows only; for the others the record keeps what it
    // held.
    if (flow->encryption_mode == 1) {
      flow->policy_id[0] = params.pbr_param;
      flow->policy_id[1] = params.pbr_param2;
    }
    if (lookup_only) {
      memcpy(flow->mac, params.mac, sizeof flow->mac);
      flow->mac_word = params.reversed;
    }
  }
  if (pkt) {
    hxk_PktListAppendPkt(list, pkt);
  } else {
    hxk_PktListAppend(list, &pieces);
  }
  return HXK_OK;
}

// Serves waiting overloads first, outside the task lock, then expires entries under it.
void LumoPurgeAllFilters() {
  // Overloads need the instance lock, which ranks below the task lock that
  // keeps the filter list: the filters with overloads waiting are pinned
  // under the task lock and served after it is let go.
  rw_rlock(&pf_task_lock);
  size_t count = 0;
  // Counted under the same hold of the lock as the pinning below, so n cannot outgrow the array.
  for (pf_filter_glue* g = gFilters.first; g; g = gFilters.next(g)) ++count;
  auto** pinned = count ? static_cast<pf_filter_glue**>(malloc(count * sizeof(pf_filter_glue*), M_TEMP, M_NOWAIT))
                        : nullptr;
  size_t n = 0;
  // Without room the overloads wait for the next run or the next command.
  for (pf_filter_glue* g = pinned ? gFilters.first : nullptr; g; g = gFilters.next(g)) {
    pfi_kif* kif = PFKif(g);
    if (!kif || !pf_overloads_pending(kif)) continue;
    // Taken before the lock is let go. PFUnregisterFilter needs that lock for writing to unlink,
    // so it either removes the filter before this walk or sees the pin and waits.
    __atomic_add_fetch(&g->purge_pins, 1, __ATOMIC_ACQ_REL);
    pinned[n++] = g;
  }
  rw_runlock(&pf_task_lock);
  for (size_t i = 0; i < n; ++i) {
    LumoPurgeOverloads(PFKif(pinned[i]));
    // The filter may be freed as soon as its pin drops, so it is not touched after this.
    __atomic_sub_fetch(&pinned[i]->purge_pins, 1, __ATOMIC_ACQ_REL);
  }
  if (pinned) free(pinned, M_TEMP);
  rw_rlock(&pf_task_lock);
  // Walks the list afresh, since filters may have come or gone while the lock was not held.
  for (pf_filter_glue* g = gFilters.first; g; g = gFilters.next(g)) {
    if (pfi_kif* kif = PFKif(g)) LumoPurgeExpired(kif);
  }
  rw_runlock(&pf_task_lock);
  pflb_purge_rcu_queue();
}

namespace {
// Null means that no one receives reports; the callbacks then only count.
const LumoFlowReportOps* gFlowReports;

// Pairs with the release store in LumoSetFlowReportOps, so a table seen here is seen filled in.
const LumoFlowReportOps* Reports() { return __atomic_load_n(&gFlowReports, __ATOMIC_ACQUIRE); }
}  // namespace

// Fill the table before passing it. A callback may have loaded the old pointer just before the
// change, so the old table must outlast such calls.
void LumoSetFlowReportOps(const LumoFlowReportOps* ops) { __atomic_store_n(&gFlowReports, ops, __ATOMIC_RELEASE); }

// Counts a dropped packet and passes it on if there is a reporter and the filter has a host.
// Returns 1 in every case, so the result does not show whether a report went out.
int LumoDropPktCallback(void* ctx, int suppress, pf_pdesc* pd, size_t pd_size, void* connection, uint32_t attr_len,
                        uint16_t ethertype, uint32_t rule_id, int dir) {
  auto* g = static_cast<pf_filter_glue*>(ctx);
  if (suppress || !g) return 1;
  // Relaxed is enough for a plain tally that orders no other data.
  __atomic_fetch_add(&g->drops_reported, 1, __ATOMIC_RELAXED);
  const LumoFlowReportOps* ops = Reports();
  if (ops && g->host) ops->l3Drop(g->host, pd, connection, attr_len, ethertype, rule_id, dir);
  return 1;
}

// The layer-2 counterpart of LumoDropPktCallback, with its own counter; a suppressed event is
// neither counted nor reported.
int LumoL2PktCallback(void* ctx, int suppress, const uint8_t* dst_mac, uint16_t ethertype, uint32_t length,
                      uint8_t action, uint32_t rule_id, int dir) {
  auto* g = static_cast<pf_filter_glue*>(ctx);
  if (suppress || !g) return 1;
  __atomic_fetch_add(&g->l2_reported, 1, __ATOMIC_RELAXED);
  const LumoFlowReportOps* ops = Reports();
  if (ops && g->host) ops->l2(g->host, dst_mac, ethertype, length, action, rule_id, dir);
  return 1;
}

// Reports a state's end while passing the filter's interface along with the state; skip leaves out
// the count as well as the report.
int LumoDestroyStateCallback(void* ctx, int skip, pf_state* s, uint32_t state_len, uint32_t attr_len) {
  auto* g = static_cast<pf_filter_glue*>(ctx);
  if (skip || !g) return 1;
  __atomic_fetch_add(&g->states_ended, 1, __ATOMIC_RELAXED);
  const LumoFlowReportOps* ops = Reports();
  if (ops && g->host) ops->stateEnd(g->host, PFKif(g), s, attr_len);
  return 1;
}

}  // namespace lumo
