// Normalization before filtering: the scrub rule walk, IPv4 and IPv6
// header checks, fragment reassembly with its limits and expiry, and the
// TCP flag check.
//
// Fragments are kept as private copies: a fragment that waits clears the
// caller's packet pointer (the caller still owns and releases the packet it
// passed in); a completed datagram comes back as a new private buffer that
// the caller frees with pf_free_copy_mbuf.  Queues and trees of an instance
// change only under its frag_lock held for writing.
#include "pf_norm.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "ozn_wire_ip.h"
#include "pfvar.h"

namespace lumo {

uma_zone_t pf_frent_pl, pf_frag_pl, pf_frent6_pl, pf_frag6_pl, pf_state_scrub_pl;
pf_rule pf_default_scrub_rule;

namespace {

constexpr uint32_t kMaxFrents = 5000;

void Count(pfi_kif* kif, uint16_t reason) { pf_counter_inc(kif->counters[reason]); }

bool Verbose(pfi_kif* kif) { return pf_dbg(kif, PF_DBG_NORM, 4); }

template <class T>
int Cmp(T a, T b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

}  // namespace

uint16_t pf_ip_header_sum(const uint8_t* h, int len) {
  uint32_t sum = 0;
  for (int i = 0; i + 1 < len; i += 2) sum += uint32_t(h[i] << 8 | h[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return pf_htons(uint16_t(~sum));
}

namespace {

mbuf* NewBuffer(int len) {
  // Only the head is cleared: the data is written whole by the caller.
  auto* n = static_cast<mbuf*>(malloc_uncleared(sizeof(mbuf) + size_t(len), M_TEMP));
  if (!n) return nullptr;
  memset(n, 0, sizeof *n);
  n->m_kind = MBUF_KIND_COPY;
  n->m_type = 1;
  n->m_data = reinterpret_cast<uint8_t*>(n + 1);
  n->m_len = n->m_pkthdr_len = len;
  n->m_framelen = uint32_t(len);
  n->m_flags = M_EXT | M_PKTHDR;
  return n;
}

// Bytes [off, off + len) of m as a private buffer of their own.
mbuf* CopyRange(mbuf* m, int off, int len) {
  mbuf* n = NewBuffer(len);
  if (n && m_copydata(m, off, len, n->m_data) != 0) {
    pf_free_copy_mbuf(n);
    return nullptr;
  }
  return n;
}

// ---- the scrub rule -------------------------------------------------------

enum Entry { kIp4, kIp6, kTcp };

pf_rule* ScrubRule(pfi_kif* kif, int dir, uint8_t af, uint8_t proto, const pf_addr* src, const pf_addr* dst,
                   uint16_t sport, uint16_t dport, Entry e, uint32_t len) {
  auto port_ok = [](const pf_rule_addr* ep, uint16_t port) {
    return !ep->port_op || pf_match_port(ep->port_op, ep->port, ep->port_range_mask, port);
  };
  pf_rule* r = kif->main_ruleset.rules[PF_RULESET_SCRUB].active.ptr->first;
  while (r) {
    pf_counter_inc(r->evaluations);
    bool af_ok = e == kTcp ? (!r->af || r->af == af) : (!r->af || r->af == (e == kIp4 ? PF_AF_INET : PF_AF_INET6));
    if (pfi_kif_match(r->kif, kif) == (r->kif_not != 0)) {
      r = r->skip[PF_SKIP_IFP];
    } else if (r->direction && r->direction != dir) {
      r = r->skip[PF_SKIP_DIR];
    } else if (!af_ok) {
      r = r->skip[PF_SKIP_AF];
    } else if (e != kIp6 && r->proto && r->proto != proto) {
      r = r->skip[PF_SKIP_PROTO];
    } else if (!pf_endpoint_match(kif, &r->src, src, af)) {
      r = r->skip[PF_SKIP_SRC_ADDR];
    } else if (e == kTcp && !port_ok(&r->src, sport)) {
      r = r->skip[PF_SKIP_SRC_PORTS];
    } else if (!pf_endpoint_match(kif, &r->dst, dst, af)) {
      r = r->skip[PF_SKIP_DST_ADDR];
    } else if (e == kTcp && !port_ok(&r->dst, dport)) {
      r = r->skip[PF_SKIP_DST_PORTS];
    } else {
      break;
    }
  }
  if (!r) r = &pf_default_scrub_rule;
  if (r->action == PF_NOSCRUB) return nullptr;
  int d = dir == PF_OUT ? 1 : 0;
  pf_counter_inc(r->packets[d]);
  __atomic_add_fetch(&r->bytes[d], uint64_t(len), __ATOMIC_RELAXED);
  return r;
}

int DropLog(pfi_kif* kif, mbuf* m, uint8_t af, int dir, uint16_t* reason, uint16_t why, pf_rule* r, pf_pdesc* pd) {
  if (reason) *reason = why;
  Count(kif, why);
  if (r && r->log && m) pflog_packet(kif, m, af, uint8_t(dir), why, r, nullptr, nullptr, pd, nullptr, nullptr);
  return PF_DROP;
}

int DropQuiet(pfi_kif* kif, uint16_t* reason, uint16_t why) {
  if (reason) *reason = why;
  Count(kif, why);
  return PF_DROP;
}

// ---- IPv4 fragments -------------------------------------------------------

// Where an entry starting at off goes in a queue kept in offset order: after
// the entry returned, or first when none.  Fragments mostly come in order,
// so one that starts at or after the last queued one goes behind it without
// a walk of the queue.
template <class Queue>
auto InsertPoint(const Queue& queue, uint16_t off) -> decltype(queue.first) {
  if (queue.last && queue.last->off <= off) return queue.last;
  decltype(queue.first) prev = nullptr;
  for (auto* f = queue.first; f && f->off <= off; f = Queue::next(f)) prev = f;
  return prev;
}

// Gives up the first n data bytes of an entry to a neighbour holding them.
template <class Entry>
void CutFront(Entry* e, uint32_t n) {
  e->off = uint16_t(e->off + n);
  e->len = uint16_t(e->len - n);
  e->cut = uint16_t(e->cut + n);
}

constexpr uint32_t kFrentSpares = 128;  // the entries of a 64 KB datagram of 576-byte fragments

// Both under the frag lock.
pf_frent* NewFrent(pfi_kif* kif) {
  pf_frent* f = kif->frent_spare.first;
  if (!f) return static_cast<pf_frent*>(uma_zalloc(pf_frent_pl, M_NOWAIT));
  if (!uma_zone_reserve(pf_frent_pl)) return nullptr;
  kif->frent_spare.remove(f);
  kif->frent_spare_cnt--;
  return f;
}

void FreeFrent(pfi_kif* kif, pf_frent* f) {
  if (f->m) pf_free_copy_mbuf(f->m);
  kif->frent_cnt--;
  if (kif->frent_spare_cnt < kFrentSpares) {
    uma_zone_unreserve(pf_frent_pl);
    kif->frent_spare.insert_head(f);
    kif->frent_spare_cnt++;
    return;
  }
  uma_zfree(pf_frent_pl, f);
}

void DropSpareFrents(pfi_kif* kif) {
  while (pf_frent* f = kif->frent_spare.first) {
    kif->frent_spare.remove(f);
    uma_zfree_uncounted(pf_frent_pl, f);
  }
  kif->frent_spare_cnt = 0;
}

void FreeFragment(pfi_kif* kif, pf_frag* frag) {
  if (frag->buf) pf_free_copy_mbuf(frag->buf);
  kif->frag_buf_bytes -= frag->cap;
  if (!frag->spilled && kif->frent_spare_cnt + frag->nfrent <= kFrentSpares) {
    // Entries without buffers of their own become spares whole.
    uma_zone_unreserve(pf_frent_pl, frag->nfrent);
    kif->frent_cnt -= frag->nfrent;
    kif->frent_spare_cnt += frag->nfrent;
    kif->frent_spare.splice_head(frag->queue);
  }
  while (pf_frent* f = frag->queue.first) {
    frag->queue.remove(f);
    FreeFrent(kif, f);
  }
  while (pf_frcache* c = frag->cache.first) {
    frag->cache.remove(c);
    free(c, M_TEMP);
    kif->fcache_cnt--;
  }
  if (frag->flags & PFFRAG_NOBUFFER) {
    kif->cache_tree.remove(frag);
    kif->cache_queue.remove(frag);
  } else {
    kif->frag_tree.remove(frag);
    kif->frag_queue.remove(frag);
  }
  uma_zfree(pf_frag_pl, frag);
}

pf_frag* FindFragment(pfi_kif* kif, const pf_ip* h, pf_frag_tree* tree, pf_frag_queue* queue) {
  // Only the fields the tree compares: a clear of the whole descriptor
  // cost more than the search, at every fragment.
  pf_frag key;
  key.src = h->ip_src;
  key.dst = h->ip_dst;
  key.p = h->ip_p;
  key.id = h->ip_id;
  pf_frag* frag = tree->find(&key);
  if (frag) {
    frag->last_use = uint32_t(pf_time_second());
    queue->remove(frag);
    queue->insert_head(frag);
  }
  return frag;
}

void FlushFragments(pfi_kif* kif) {
  uint32_t goal = kif->frent_cnt * 9 / 10;
  if (Verbose(kif)) printf("%s: trying to free > %d frents\n", "pf_flush_fragments", int(kif->frent_cnt - goal));
  while (kif->frent_cnt > goal && kif->frag_queue.last) FreeFragment(kif, kif->frag_queue.last);
  goal = kif->fcache_cnt * 9 / 10;
  if (Verbose(kif)) {
    printf("%s: trying to free > %d cache entries\n", "pf_flush_fragments", int(kif->fcache_cnt - goal));
  }
  while (kif->fcache_cnt > goal && kif->cache_queue.last) FreeFragment(kif, kif->cache_queue.last);
}

constexpr uint32_t kHeaderRoom = 60;
constexpr uint32_t kMaxPayload = 65535;  // what an IP length field holds

// A datagram buffer of cap payload bytes holding the first `keep` of old
// (whose payload room that is), grown where it lies when the heap can;
// null, with old kept, when memory ran out.
mbuf* GrowBuffer(mbuf* old, uint32_t keep, uint32_t cap) {
  if (!old) return NewBuffer(int(kHeaderRoom + cap));
  auto* n = static_cast<mbuf*>(
      realloc_uncleared(old, sizeof(mbuf) + kHeaderRoom + keep, sizeof(mbuf) + kHeaderRoom + cap, M_TEMP));
  if (!n) return nullptr;
  n->m_data = reinterpret_cast<uint8_t*>(n + 1);
  n->m_len = n->m_pkthdr_len = int(kHeaderRoom + cap);
  n->m_framelen = kHeaderRoom + cap;
  return n;
}

// Buffer bytes an instance may hold beyond the bound below, for datagrams
// whose first fragment says how long they are.
constexpr uint32_t kHintedBytes = 1u << 20;

// The UDP length a datagram's first fragment carries, as the payload bytes
// it announces; 0 when there is none or it cannot be the datagram's.
uint32_t AnnouncedPayload(const pf_frent* f, mbuf* src, int srcoff) {
  if (f->off != 0 || f->cut != 0 || f->ip.ip_p != IPPROTO_UDP || f->len < OZN_UDP_HLEN) return 0;
  OZN_Be16 ulen;
  if (m_copydata(src, srcoff + int(offsetof(OZN_UdpHdr, len)), sizeof ulen, &ulen) != 0) return 0;
  uint32_t n = ulen.Get();
  return n > f->len && n <= kMaxPayload - uint32_t(f->ip.hl() * 4) ? n : 0;
}

void SetBuffer(pfi_kif* kif, pf_frag* frag, mbuf* buf, uint32_t cap) {
  kif->frag_buf_bytes = kif->frag_buf_bytes - frag->cap + cap;
  frag->buf = buf;
  frag->cap = cap;
}

// Puts the bytes a queued fragment holds in place: into the datagram's
// buffer while that stays within four times the bytes queued (a lone
// fragment far out gets no buffer sized by its offset), else into a copy of
// their own.  A first fragment that announces its datagram's length gets
// the whole buffer at once, while the instance's buffers stay within
// kHintedBytes: a datagram of 1480-byte fragments is otherwise moved twice
// as its buffer grows.  False when memory ran out.
bool PlaceData(pfi_kif* kif, pf_frag* frag, pf_frent* f, mbuf* src, int srcoff) {
  uint32_t end = uint32_t(f->off) + f->len;
  uint32_t limit = std::min(kMaxPayload, std::max(4 * (frag->held + f->len), 2048u));
  uint32_t cap = 0;
  if (end > frag->cap && end <= limit) cap = std::min(limit, std::max({end, 4 * frag->cap, 4u * f->len}));
  if (!frag->buf) {
    uint32_t announced = AnnouncedPayload(f, src, srcoff);
    if (announced > limit && kif->frag_buf_bytes + announced <= kHintedBytes) {
      if (mbuf* n = GrowBuffer(nullptr, 0, announced)) {
        SetBuffer(kif, frag, n, announced);
        cap = 0;
      }
    }
  }
  if (cap) {
    mbuf* n = GrowBuffer(frag->buf, frag->cap, cap);
    if (!n) return false;
    SetBuffer(kif, frag, n, cap);
  }
  if (frag->buf && end <= frag->cap) {
    f->m = nullptr;
    if (m_copydata(src, srcoff, f->len, frag->buf->m_data + kHeaderRoom + f->off) != 0) return false;
  } else {
    f->m = CopyRange(src, srcoff, f->len);
    if (!f->m) return false;
    frag->spilled++;
  }
  f->cut = 0;
  frag->held += f->len;
  return true;
}

constexpr char kReass[] = "pf_reassemble";

// A new datagram for the entry's fragment, in the instance's tree and queue;
// null when memory ran out.
pf_frag* NewFragment(pfi_kif* kif, const pf_frent* frent) {
  auto* frag = static_cast<pf_frag*>(uma_zalloc(pf_frag_pl, M_NOWAIT));
  if (!frag) {
    FlushFragments(kif);
    frag = static_cast<pf_frag*>(uma_zalloc(pf_frag_pl, M_NOWAIT));
  }
  if (!frag) return nullptr;
  memset(frag, 0, sizeof *frag);
  frag->src = frent->ip.ip_src;
  frag->dst = frent->ip.ip_dst;
  frag->p = frent->ip.ip_p;
  frag->id = frent->ip.ip_id;
  frag->last_use = uint32_t(pf_time_second());
  frag->queue.init();
  frag->cache.init();
  kif->frag_tree.insert(frag);
  kif->frag_queue.insert_head(frag);
  return frag;
}

// The queued entries after prev that the bytes up to end overlap lose
// those bytes, or go when that is all they hold.
void CutLater(pfi_kif* kif, pf_frag* frag, pf_frent* prev, uint32_t end) {
  for (pf_frent* n = prev ? pf_frent_list::next(prev) : frag->queue.first; n && n->off < end;) {
    uint32_t aftercut = end - n->off;
    if (Verbose(kif)) printf("%s: adjust overlap %d\n", kReass, int(aftercut));
    if (aftercut < n->len) {
      CutFront(n, aftercut);
      frag->held -= aftercut;
      break;
    }
    pf_frent* gone = n;
    n = pf_frent_list::next(n);
    frag->queue.remove(gone);
    frag->nfrent--;
    frag->held -= gone->len;
    if (gone->m) frag->spilled--;
    FreeFrent(kif, gone);
  }
}

// The datagram's payload bytes once the last fragment is in and its
// entries cover [0, max), else 0.
uint32_t Complete(pfi_kif* kif, const pf_frag* frag) {
  if (!(frag->flags & PFFRAG_SEENLAST)) return 0;
  // The queued entries never overlap and all end by max: they cover
  // [0, max) exactly when their bytes add up to it.  The walk only finds
  // the hole to name it.
  bool v = Verbose(kif);
  if (frag->held < frag->max && !v) return 0;
  uint32_t total = 0;
  if (frag->held == frag->max) {
    total = frag->held;
  } else {
    for (pf_frent* f = frag->queue.first; total < frag->max;) {
      pf_frent* next = f ? pf_frent_list::next(f) : nullptr;
      if (!f || f->off != total) {
        printf("%s: missing fragment at %d, next %d, max %d\n", kReass, int(total), f ? int(f->off) : -1,
               int(frag->max));
        return 0;
      }
      total += f->len;
      f = next;
    }
  }
  if (v) printf("%s: %d < %d?\n", kReass, int(total), int(frag->max));
  return total < frag->max ? 0 : total;
}

// The datagram of total payload bytes in one buffer behind the first
// fragment's header, the datagram let go; null when it would be too long
// or memory ran out (*nomem set).
mbuf* Join(pfi_kif* kif, pf_frag** fragp, uint32_t total, bool* nomem) {
  pf_frag* frag = *fragp;
  pf_frent* first = frag->queue.first;
  int hlen = first->ip.hl() * 4;
  if (total + uint32_t(hlen) > kMaxPayload) {
    if (Verbose(kif)) printf("%s: drop: too big: %d\n", kReass, int(total));
    FreeFragment(kif, frag);
    *fragp = nullptr;
    return nullptr;
  }
  if (!frag->buf || total > frag->cap) {
    mbuf* n = GrowBuffer(frag->buf, frag->cap, total);
    if (!n) {
      FreeFragment(kif, frag);
      *fragp = nullptr;
      *nomem = true;
      return nullptr;
    }
    SetBuffer(kif, frag, n, total);
  }
  mbuf* whole = frag->buf;
  SetBuffer(kif, frag, nullptr, 0);
  for (pf_frent* f = frag->spilled ? frag->queue.first : nullptr; f; f = pf_frent_list::next(f)) {
    if (f->m) memcpy(whole->m_data + kHeaderRoom + f->off, f->m->m_data + f->cut, f->len);
  }
  whole->m_data += kHeaderRoom - uint32_t(hlen);
  whole->m_len = whole->m_pkthdr_len = hlen + int(total);
  whole->m_framelen = uint32_t(hlen) + total;
  pf_ip ip = first->ip;
  ip.ip_len = pf_htons(uint16_t(hlen + int(total)));
  ip.ip_off = uint16_t(ip.ip_off & pf_htons(IP_DF));
  ip.ip_sum = 0;
  memcpy(whole->m_data, &ip, size_t(hlen));
  ip.ip_sum = pf_ip_header_sum(whole->m_data, hlen);
  memcpy(whole->m_data + offsetof(OZN_IPv4Hdr, checksum), &ip.ip_sum, sizeof ip.ip_sum);
  whole->m_ftag.hdrlen = uint16_t(hlen);
  whole->m_ftag.maxlen = frag->maxfrag;
  whole->m_ftag.ident = frag->id;
  FreeFragment(kif, frag);
  *fragp = nullptr;
  if (Verbose(kif)) printf("%s: complete %d\n", kReass, hlen + int(total));
  return whole;
}

// Queues the entry, whose bytes lie in src from srcoff; answers the whole
// datagram once every byte up to the last fragment's end is held, else
// none (with *nomem set when memory ran out).
mbuf* Reassemble(pfi_kif* kif, pf_frag** fragp, pf_frent* frent, bool mff, mbuf* src, int srcoff, bool* nomem) {
  if (!*fragp) {
    *fragp = NewFragment(kif, frent);
    if (!*fragp) {
      FreeFrent(kif, frent);
      return nullptr;
    }
  }
  pf_frag* frag = *fragp;
  // The largest fragment bounds the pieces the datagram is cut into again.
  uint16_t flen = pf_ntohs(frent->ip.ip_len);
  if (flen > frag->maxfrag) frag->maxfrag = flen;
  uint32_t end = uint32_t(frent->off) + frent->len;
  pf_frent* prev = InsertPoint(frag->queue, frent->off);
  if (prev && uint32_t(prev->off) + prev->len > frent->off) {
    uint32_t precut = uint32_t(prev->off) + prev->len - frent->off;
    if (precut >= frent->len) {
      FreeFrent(kif, frent);
      return nullptr;
    }
    if (Verbose(kif)) printf("%s: overlap -%d\n", kReass, int(precut));
    CutFront(frent, precut);
  }
  // Before the later fragments give way: the new bytes overwrite theirs.
  if (!PlaceData(kif, frag, frent, src, srcoff + frent->cut)) {
    FreeFrent(kif, frent);
    *nomem = true;
    return nullptr;
  }
  CutLater(kif, frag, prev, end);
  if (end > frag->max) frag->max = uint16_t(end);
  if (!mff) frag->flags |= PFFRAG_SEENLAST;
  if (prev) {
    frag->queue.insert_after(prev, frent);
  } else {
    frag->queue.insert_head(frent);
  }
  frag->nfrent++;
  uint32_t total = Complete(kif, frag);
  return total ? Join(kif, fragp, total, nomem) : nullptr;
}

// ---- IPv6 -----------------------------------------------------------------

void FreeFrent6(pfi_kif* kif, pf_frent6* f) {
  if (f->m) pf_free_copy_mbuf(f->m);
  uma_zfree(pf_frent6_pl, f);
  kif->frent6_cnt--;
}

void FreeFragment6(pfi_kif* kif, pf_frag6* frag) {
  while (pf_frent6* f = frag->queue.first) {
    frag->queue.remove(f);
    FreeFrent6(kif, f);
  }
  kif->frag6_tree.remove(frag);
  kif->frag6_queue.remove(frag);
  uma_zfree(pf_frag6_pl, frag);
}

void FlushFragments6(pfi_kif* kif) {
  uint32_t goal = kif->frent6_cnt * 9 / 10;
  if (Verbose(kif)) printf("%s: trying to free > %d frents\n", "pf_flush_fragments6", int(kif->frent6_cnt - goal));
  while (kif->frent6_cnt > goal && kif->frag6_queue.last) FreeFragment6(kif, kif->frag6_queue.last);
}

// Options of a hop-by-hop header: a type and a length (but for the one-byte
// pad), then the value; the jumbo payload's value is its 32-bit length.
constexpr uint8_t kIp6OptPad1 = 0;
constexpr uint8_t kIp6OptJumbo = 0xc2;

int WalkOption6(pfi_kif* kif, mbuf* m, int off, int end, uint32_t* jumbolen, uint16_t* reason) {
  const char* fn = "pf_walk_option6";
  bool v = Verbose(kif);
  while (off < end) {
    uint8_t opt[2];  // type, length
    if (m_copydata(m, off, 1, opt) != 0) {
      if (v) printf("%s: IPv6 short opt type\n", fn);
      return DropQuiet(kif, reason, PFRES_SHORT);
    }
    if (opt[0] == kIp6OptPad1) {
      off++;
      continue;
    }
    if (m_copydata(m, off, 2, opt) != 0) {
      if (v) printf("%s: IPv6 short opt\n", fn);
      return DropQuiet(kif, reason, PFRES_SHORT);
    }
    if (off + opt[1] + 2 > end) {
      if (v) printf("%s: IPv6 long opt\n", fn);
      return DropQuiet(kif, reason, PFRES_IPOPTIONS);
    }
    if (opt[0] == kIp6OptJumbo) {
      if (*jumbolen) {
        if (v) printf("%s: IPv6 multiple jumbo\n", fn);
        return DropQuiet(kif, reason, PFRES_IPOPTIONS);
      }
      OZN_Be16 plen;
      m_copydata(m, offsetof(OZN_IPv6Hdr, payloadLen), sizeof plen, &plen);
      if (plen.Get()) {
        if (v) printf("%s: IPv6 bad jumbo plen\n", fn);
        return DropQuiet(kif, reason, PFRES_IPOPTIONS);
      }
      OZN_Be32 j;
      if (m_copydata(m, off + 2, sizeof j, &j) != 0) {
        if (v) printf("%s: IPv6 short jumbo\n", fn);
        return DropQuiet(kif, reason, PFRES_SHORT);
      }
      *jumbolen = j.Get();
      if (*jumbolen < kMaxPayload) {
        if (v) printf("%s: IPv6 short jumbolen\n", fn);
        return DropQuiet(kif, reason, PFRES_IPOPTIONS);
      }
    }
    off += opt[1] + 2;
  }
  return PF_PASS;
}

}  // namespace

int pf_walk_header6(pfi_kif* kif, mbuf* m, const pf_ip6* h, int* offp, int* extoff, int* fragoff, uint8_t* protop,
                    uint32_t* jumbolen, uint16_t* reason) {
  const char* fn = "pf_walk_header6";
  bool v = Verbose(kif);
  int off = OZN_IPV6_HLEN;
  *extoff = *fragoff = 0;
  *jumbolen = 0;
  uint8_t proto = h->ip6_nxt;
  bool rthdr = false;
  uint32_t plen = pf_ntohs(h->ip6_plen);
  for (;;) {
    switch (proto) {
      case IPPROTO_TCP:
      case IPPROTO_UDP:
      case IPPROTO_ICMPV6: {
        // A fragment that cannot hold the transport header's first bytes
        // is handled as the fragment it is.
        uint32_t head = proto == IPPROTO_TCP ? OZN_TCP_HLEN : OZN_UDP_HLEN;
        if (*fragoff && plen < uint32_t(off) + head) {
          off = *fragoff;
          proto = IPPROTO_FRAGMENT;
        }
        *offp = off;
        *protop = proto;
        return PF_PASS;
      }
      case IPPROTO_ROUTING:
      case IPPROTO_HOPOPTS:
      case IPPROTO_AH:
      case IPPROTO_DSTOPTS: {
        if (proto == IPPROTO_ROUTING) {
          if (rthdr) {
            if (v) printf("%s: IPv6 multiple rthdr\n", fn);
            return DropQuiet(kif, reason, PFRES_IPOPTIONS);
          }
          rthdr = true;
          pf_rthdr rt;
          if (m_copydata(m, off, sizeof rt, &rt) != 0) {
            if (v) printf("%s: IPv6 short rthdr\n", fn);
            if (*fragoff) {
              *offp = *fragoff;
              *protop = IPPROTO_FRAGMENT;
              return PF_PASS;
            }
            return DropQuiet(kif, reason, PFRES_SHORT);
          }
          if (rt.type == 0) {
            if (v) printf("%s: IPv6 rthdr0\n", fn);
            return DropQuiet(kif, reason, PFRES_IPOPTIONS);
          }
        }
        OZN_IPv6ExtHdr ext;
        if (m_copydata(m, off, sizeof ext, &ext) != 0) {
          if (v) printf("%s: IPv6 short exthdr\n", fn);
          if (*fragoff) {
            *offp = *fragoff;
            *protop = IPPROTO_FRAGMENT;
            return PF_PASS;
          }
          return DropQuiet(kif, reason, PFRES_SHORT);
        }
        if (!*fragoff) *extoff = off;
        int len = pf_ext_hdr_len(proto, ext);
        if (proto == IPPROTO_HOPOPTS && !*fragoff) {
          if (WalkOption6(kif, m, off + int(sizeof ext), off + len, jumbolen, reason) != PF_PASS) return PF_DROP;
          if (plen == 0 && *jumbolen == 0) {
            if (v) printf("%s: IPv6 missing jumbo\n", fn);
            return DropQuiet(kif, reason, PFRES_IPOPTIONS);
          }
        }
        off += len;
        proto = ext.nextHeader;
        break;
      }
      case IPPROTO_FRAGMENT: {
        if (*fragoff) {
          if (v) printf("%s: IPv6 multiple fragment\n", fn);
          return DropQuiet(kif, reason, PFRES_FRAG);
        }
        if (*jumbolen) {
          if (v) printf("%s: IPv6 fragmented jumbo\n", fn);
          return DropQuiet(kif, reason, PFRES_FRAG);
        }
        OZN_IPv6FragHdr fh;
        if (m_copydata(m, off, sizeof fh, &fh) != 0) {
          if (v) printf("%s: IPv6 short fragment\n", fn);
          return DropQuiet(kif, reason, PFRES_SHORT);
        }
        *fragoff = off;
        if (fh.offsetFlags.Get() & (OZN_IPV6_FRAG_OFFSET_MASK | OZN_IPV6_FRAG_MORE)) {
          *offp = off;
          *protop = IPPROTO_FRAGMENT;
          return PF_PASS;
        }
        off += int(sizeof fh);
        proto = fh.nextHeader;
        break;
      }
      default:
        *offp = off;
        *protop = proto;
        return PF_PASS;
    }
  }
}

namespace {

constexpr int kFragHdrLen = sizeof(OZN_IPv6FragHdr);
constexpr char kReass6[] = "pf_reassemble6";

// The entry of the fragment in m, whose fragment header ends hdrlen bytes
// in; null when memory ran out.
pf_frent6* NewEntry6(pfi_kif* kif, mbuf* m, const OZN_IPv6FragHdr& fh, int hdrlen, int extoff) {
  auto* fe = static_cast<pf_frent6*>(uma_zalloc(pf_frent6_pl, M_NOWAIT));
  if (!fe) {
    FlushFragments6(kif);
    fe = static_cast<pf_frent6*>(uma_zalloc(pf_frent6_pl, M_NOWAIT));
  }
  if (!fe) return nullptr;
  kif->frent6_cnt++;
  memset(fe, 0, sizeof *fe);
  OZN_Be16 plen;
  m_copydata(m, offsetof(OZN_IPv6Hdr, payloadLen), sizeof plen, &plen);
  uint16_t offmf = fh.offsetFlags.Get();
  int len = plen.Get() + int(OZN_IPV6_HLEN) - hdrlen;
  fe->hdrlen = uint16_t(hdrlen);
  fe->extoff = uint16_t(extoff);
  fe->len = uint16_t(len < 0 ? 0 : len);
  fe->off = uint16_t(offmf & OZN_IPV6_FRAG_OFFSET_MASK);
  fe->mff = offmf & OZN_IPV6_FRAG_MORE;
  return fe;
}

pf_frag6_key Key6(mbuf* m, const OZN_IPv6FragHdr& fh) {
  pf_frag6_key key;
  memset(&key, 0, sizeof key);
  m_copydata(m, offsetof(OZN_IPv6Hdr, src), sizeof(OZN_IPv6Hdr::src), &key.src);
  m_copydata(m, offsetof(OZN_IPv6Hdr, dst), sizeof(OZN_IPv6Hdr::dst), &key.dst);
  key.id = fh.id.Raw();
  key.af = PF_AF_INET6;
  return key;
}

// False for a fragment without data, one that is not the last with a
// length that is no multiple of 8, or one ending past what a payload holds.
bool EntryFits6(pfi_kif* kif, const pf_frent6* fe) {
  bool v = Verbose(kif);
  uint32_t end = uint32_t(fe->off) + fe->len;
  if (fe->len == 0) {
    if (v) printf("%s: bad fragment: len 0\n", kReass6);
    return false;
  }
  if (fe->mff && (fe->len & 7)) {
    if (v) printf("%s: bad fragment: mff and len %d\n", kReass6, int(fe->len));
    return false;
  }
  if (end > kMaxPayload) {
    if (v) printf("%s: bad fragment: max packet %d\n", kReass6, int(end));
    return false;
  }
  return true;
}

pf_frag6* FindFragment6(pfi_kif* kif, const pf_frag6_key& key) {
  pf_frag6 probe;
  memset(&probe, 0, sizeof probe);
  probe.key = key;
  pf_frag6* frag = kif->frag6_tree.find(&probe);
  if (frag) {
    frag->last_use = uint32_t(pf_time_second());
    kif->frag6_queue.remove(frag);
    kif->frag6_queue.insert_head(frag);
  }
  return frag;
}

// A new datagram holding the entry alone; null when memory ran out.
pf_frag6* NewFragment6(pfi_kif* kif, const pf_frag6_key& key, pf_frent6* fe) {
  auto* frag = static_cast<pf_frag6*>(uma_zalloc(pf_frag6_pl, M_NOWAIT));
  if (!frag) {
    FlushFragments6(kif);
    frag = static_cast<pf_frag6*>(uma_zalloc(pf_frag6_pl, M_NOWAIT));
  }
  if (!frag) return nullptr;
  memset(frag, 0, sizeof *frag);
  frag->key = key;
  frag->last_use = uint32_t(pf_time_second());
  frag->maxlen = fe->len;
  frag->queue.init();
  kif->frag6_tree.insert(frag);
  kif->frag6_queue.insert_head(frag);
  frag->queue.insert_head(fe);
  return frag;
}

// Queues the entry in offset order, its front cut where an earlier one
// holds the bytes and the later ones cut or dropped where it does; false
// when it contradicts where the datagram ends or adds no byte.
bool QueueEntry6(pfi_kif* kif, pf_frag6* frag, pf_frent6* fe) {
  bool v = Verbose(kif);
  uint32_t end = uint32_t(fe->off) + fe->len;
  if (fe->len > frag->maxlen) frag->maxlen = fe->len;
  pf_frent6* last = frag->queue.last;
  uint32_t total = uint32_t(last->off) + last->len;
  // A last fragment must end where every other fragment ends or before.
  if (end < total && !fe->mff) return false;
  if (last->mff && end == total && !fe->mff) return false;
  if (!last->mff && (end > total || (end == total && fe->mff))) return false;
  pf_frent6* prev = InsertPoint(frag->queue, fe->off);
  if (prev && uint32_t(prev->off) + prev->len > fe->off) {
    uint32_t precut = uint32_t(prev->off) + prev->len - fe->off;
    if (precut >= fe->len) return false;
    if (v) printf("%s: overlap -%d\n", kReass6, int(precut));
    CutFront(fe, precut);
  }
  for (pf_frent6* n = prev ? pf_frent6_list::next(prev) : frag->queue.first; n && n->off < end;) {
    uint32_t aftercut = end - n->off;
    if (v) printf("%s: adjust overlap %d\n", kReass6, int(aftercut));
    if (aftercut < n->len) {
      CutFront(n, aftercut);
      break;
    }
    pf_frent6* gone = n;
    n = pf_frent6_list::next(n);
    frag->queue.remove(gone);
    FreeFrent6(kif, gone);
  }
  if (prev) {
    frag->queue.insert_after(prev, fe);
  } else {
    frag->queue.insert_head(fe);
  }
  return true;
}

// The datagram's payload bytes once the last fragment is in and no hole is
// left before it, else 0.
uint32_t Complete6(pfi_kif* kif, const pf_frag6* frag) {
  bool v = Verbose(kif);
  pf_frent6* last = frag->queue.last;
  if (last->mff) return 0;
  uint32_t total = uint32_t(last->off) + last->len, sum = 0;
  for (pf_frent6* f = frag->queue.first; sum < total; f = pf_frent6_list::next(f)) {
    if (!f || f->off != sum) {
      if (v) {
        printf("%s: missing fragment at %d, next %d, total %d\n", kReass6, int(sum), f ? int(f->off) : -1,
               int(total));
      }
      return 0;
    }
    sum += f->len;
  }
  if (v) printf("%s: %d < %d?\n", kReass6, int(sum), int(total));
  return total;
}

// Joins the datagram's fragments into *m0 and lets the datagram go: the
// first fragment's headers less the fragment header, then the payload.
int Join6(pfi_kif* kif, pf_frag6* frag, uint32_t total, mbuf** m0, uint16_t* reason) {
  bool v = Verbose(kif);
  pf_frent6* first = frag->queue.first;
  int ext = first->extoff;
  uint16_t maxlen = frag->maxlen;
  uint32_t ident = frag->key.id;
  const int unfrag = first->hdrlen - kFragHdrLen;
  mbuf* whole = NewBuffer(unfrag + int(total));
  if (!whole) {
    FreeFragment6(kif, frag);
    return DropQuiet(kif, reason, PFRES_MEMORY);
  }
  uint8_t nxt = OZN_HdrAt<OZN_IPv6FragHdr>(first->m->m_data, size_t(unfrag))->nextHeader;
  memcpy(whole->m_data, first->m->m_data, size_t(unfrag));
  for (pf_frent6* f = frag->queue.first; f; f = pf_frent6_list::next(f)) {
    memcpy(whole->m_data + unfrag + f->off, f->m->m_data + f->hdrlen + f->cut, f->len);
  }
  FreeFragment6(kif, frag);
  whole->m_ftag.hdrlen = uint16_t(unfrag);
  whole->m_ftag.extoff = uint16_t(ext);
  whole->m_ftag.maxlen = maxlen;
  memcpy(&whole->m_ftag.ident, &ident, sizeof ident);
  uint32_t payload = uint32_t(unfrag) + total - OZN_IPV6_HLEN;
  // The header that named the fragment header now names what it carried.
  whole->m_data[ext ? size_t(ext) : offsetof(OZN_IPv6Hdr, nextHeader)] = nxt;
  *m0 = whole;
  auto* h = OZN_HdrAt<OZN_IPv6Hdr>(whole->m_data);
  if (payload > kMaxPayload) {
    if (v) printf("%s: drop: too big: %d\n", kReass6, int(total));
    h->payloadLen.Set(0);
    return DropQuiet(kif, reason, PFRES_SHORT);
  }
  h->payloadLen.Set(uint16_t(payload));
  if (v) printf("%s: complete: %d\n", kReass6, int(payload));
  return PF_PASS;
}

// Takes the fragment in *m0 into its datagram: PF_PASS with *m0 cleared
// while the datagram waits, or set to the whole datagram; else the drop,
// *m0 still the caller's.
int Reassemble6(pfi_kif* kif, mbuf** m0, const OZN_IPv6FragHdr& fh, int hdrlen, int extoff, uint16_t* reason) {
  mbuf* m = *m0;
  pf_frent6* fe = NewEntry6(kif, m, fh, hdrlen, extoff);
  if (!fe) return DropQuiet(kif, reason, PFRES_MEMORY);
  pf_frag6_key key = Key6(m, fh);
  auto bad = [&] {
    FreeFrent6(kif, fe);
    return DropQuiet(kif, reason, PFRES_FRAG);
  };
  if (!EntryFits6(kif, fe)) return bad();
  if (Verbose(kif)) {
    printf("%s: reass frag %#08x @ %d-%d\n", kReass6, pf_ntohl(key.id), int(fe->off), int(fe->off + fe->len));
  }
  pf_frag6* frag = FindFragment6(kif, key);
  if (frag) {
    if (!QueueEntry6(kif, frag, fe)) return bad();
  } else {
    frag = NewFragment6(kif, key, fe);
    if (!frag) {
      FreeFrent6(kif, fe);
      return DropQuiet(kif, reason, PFRES_MEMORY);
    }
  }
  fe->m = m;
  *m0 = nullptr;
  uint32_t total = Complete6(kif, frag);
  return total ? Join6(kif, frag, total, m0, reason) : PF_PASS;
}

}  // namespace

int pf_frag_compare(const pf_frag* a, const pf_frag* b) {
  if (int c = Cmp(a->id, b->id)) return c;
  if (int c = Cmp(a->p, b->p)) return c;
  if (int c = Cmp(a->src, b->src)) return c;
  return Cmp(a->dst, b->dst);
}

int pf_frag_compare6(const pf_frag6* a, const pf_frag6* b) {
  if (int c = Cmp(a->key.id, b->key.id)) return c;
  if (int c = Cmp(a->key.proto, b->key.proto)) return c;
  if (int c = Cmp(a->key.af, b->key.af)) return c;
  if (int c = pf_addr_compare(&a->key.src, &b->key.src, a->key.af)) return c;
  return pf_addr_compare(&a->key.dst, &b->key.dst, a->key.af);
}

void pf_normalize_init() {
  uma_zone_set_max(pf_frent_pl, kMaxFrents);
  uma_zone_set_max(pf_frent6_pl, kMaxFrents);
  pf_default_scrub_rule.action = PF_SCRUB;
}

void pf_normalize_init_kif(pfi_kif* kif) {
  kif->frag_queue.init();
  kif->frag_tree.init();
  kif->cache_queue.init();
  kif->cache_tree.init();
  kif->frag6_queue.init();
  kif->frag6_tree.init();
  kif->frent_cnt = kif->fcache_cnt = kif->frent6_cnt = 0;
  kif->frent_spare.init();
  kif->frent_spare_cnt = 0;
  kif->frag_buf_bytes = 0;
}

namespace {

constexpr char kNormIp[] = "pf_normalize_ip";

// The IPv4 header under normalization and the scrub rule that applies;
// rewrite says the copy is to go back into the packet.
struct Ip4Scrub {
  pf_ip h;
  pf_rule* r;
  bool rewrite;

  void Fix16(uint16_t* field, uint16_t nv) {
    h.ip_sum = pf_cksum_fixup(h.ip_sum, *field, nv, 0);
    *field = nv;
    rewrite = true;
  }
  void RaiseTtl() {
    if (!r->min_ttl || h.ip_ttl >= r->min_ttl) return;
    uint16_t old = pf_htons(uint16_t(h.ip_ttl << 8 | h.ip_p));
    h.ip_ttl = r->min_ttl;
    h.ip_sum = pf_cksum_fixup(h.ip_sum, old, pf_htons(uint16_t(h.ip_ttl << 8 | h.ip_p)), 0);
    rewrite = true;
  }
};

// A fragment no datagram can hold: its datagram, if found, goes with it.
int BadFragment(pfi_kif* kif, mbuf* m, int dir, uint16_t* reason, pf_pdesc* pd, pf_rule* r, pf_frag* frag,
                bool locked) {
  if (Verbose(kif)) printf("%s: dropping bad fragment\n", kNormIp);
  if (frag) FreeFragment(kif, frag);
  if (locked) rw_wunlock(&kif->frag_lock);
  return DropLog(kif, m, PF_AF_INET, dir, reason, PFRES_FRAG, r, pd);
}

// A scrub that crops or drops fragments holds none: a fragment going out
// that the engine cut itself passes, one beyond the end its datagram's last
// fragment fixed condemns the datagram, and the others are dropped here
// (*m0 cleared, the caller still releases its packet).
int CropFragment(mbuf** m0, mbuf* m, int dir, pfi_kif* kif, uint16_t* reason, pf_pdesc* pd, Ip4Scrub* n,
                 uint32_t end) {
  if (dir == PF_OUT && (pf_find_mtag(m)->flags & PF_MTAG_FRAGCACHE)) {
    n->RaiseTtl();
    if (n->rewrite) m_copyback(m, 0, OZN_IPV4_HLEN, &n->h);
    return PF_PASS;
  }
  rw_wlock(&kif->frag_lock);
  pf_frag* frag = FindFragment(kif, &n->h, &kif->cache_tree, &kif->cache_queue);
  if (frag && (frag->flags & PFFRAG_SEENLAST) && end > frag->max) {
    if (n->r->rule_flag & PFRULE_FRAGDROP) frag->flags |= PFFRAG_DROP;
    return BadFragment(kif, m, dir, reason, pd, n->r, frag, true);
  }
  rw_wunlock(&kif->frag_lock);
  *m0 = nullptr;
  if (reason) *reason = PFRES_NORM;
  Count(kif, PFRES_NORM);
  return PF_DROP;
}

// Queues the fragment for reassembly: PF_PASS with *whole the datagram once
// complete, else the drop (*m0 cleared while the datagram waits).
int QueueFragment(mbuf** m0, mbuf* m, int dir, pfi_kif* kif, uint16_t* reason, pf_pdesc* pd, const Ip4Scrub& n,
                  int hlen, uint32_t fragoff, uint32_t dlen, bool mff, mbuf** whole) {
  rw_wlock(&kif->frag_lock);
  pf_frag* frag = FindFragment(kif, &n.h, &kif->frag_tree, &kif->frag_queue);
  if (frag && (frag->flags & PFFRAG_SEENLAST) && fragoff + dlen > frag->max) {
    return BadFragment(kif, m, dir, reason, pd, n.r, frag, true);
  }
  pf_frent* frent = NewFrent(kif);
  if (!frent) {
    rw_wunlock(&kif->frag_lock);
    return DropQuiet(kif, reason, PFRES_MEMORY);
  }
  frent->link = {};
  frent->ip = n.h;
  frent->m = nullptr;
  frent->off = uint16_t(fragoff);
  frent->len = uint16_t(dlen);
  frent->cut = 0;
  kif->frent_cnt++;
  if (Verbose(kif)) {
    printf("%s: reass frag %d @ %d-%d\n", kNormIp, int(pf_ntohs(n.h.ip_id)), int(fragoff), int(fragoff + dlen));
  }
  bool nomem = false;
  *whole = Reassemble(kif, &frag, frent, mff, m, hlen, &nomem);
  rw_wunlock(&kif->frag_lock);
  if (nomem) return DropQuiet(kif, reason, PFRES_MEMORY);
  *m0 = *whole;
  if (!*whole) {
    if (reason) *reason = PFRES_FRAGQ4;
    Count(kif, PFRES_FRAGQ4);
    return PF_DROP;
  }
  return PF_PASS;
}

}  // namespace

int pf_normalize_ip(mbuf** m0, int dir, pfi_kif* kif, uint16_t* reason, pf_pdesc* pd) {
  mbuf* m = *m0;
  Ip4Scrub n{};
  pf_ip& h = n.h;
  if (m_copydata(m, 0, OZN_IPV4_HLEN, &h) != 0) return DropQuiet(kif, reason, PFRES_SHORT);
  pf_addr src{}, dst{};
  memcpy(&src, &h.ip_src, 4);
  memcpy(&dst, &h.ip_dst, 4);
  int hlen = h.hl() * 4;
  uint16_t ip_len = pf_ntohs(h.ip_len);
  n.r = ScrubRule(kif, dir, PF_AF_INET, h.ip_p, &src, &dst, 0, 0, kIp4, ip_len);
  if (!n.r) return PF_PASS;
  // The header without options is read already.
  if (hlen < int(OZN_IPV4_HLEN) || ip_len < hlen || (hlen > int(OZN_IPV4_HLEN) && m_copydata(m, 0, hlen, &h) != 0)) {
    return DropLog(kif, m, PF_AF_INET, dir, reason, PFRES_NORM, n.r, pd);
  }
  uint16_t ipoff = pf_ntohs(h.ip_off);
  if ((n.r->rule_flag & PFRULE_NODF) && (ipoff & IP_DF)) {
    n.Fix16(&h.ip_off, pf_htons(uint16_t(ipoff & ~IP_DF)));
    ipoff = pf_ntohs(h.ip_off);
  }
  uint32_t fragoff = uint32_t(ipoff & IP_OFFMASK) << 3;
  bool mff = ipoff & IP_MF;
  bool crop = n.r->rule_flag & (PFRULE_FRAGCROP | PFRULE_FRAGDROP);
  if (fragoff || mff) {
    bool v = Verbose(kif);
    if (v && (ipoff & IP_DF)) printf("%s: IP_DF\n", kNormIp);
    uint32_t dlen = uint32_t(ip_len - hlen);
    if (mff && (dlen & 7)) {
      if (v) printf("%s: mff and %d\n", kNormIp, int(dlen));
      return BadFragment(kif, m, dir, reason, pd, n.r, nullptr, false);
    }
    if (fragoff + dlen > kMaxPayload) {
      if (v) printf("%s: max packet %d\n", kNormIp, int(fragoff + dlen));
      return BadFragment(kif, m, dir, reason, pd, n.r, nullptr, false);
    }
    if (crop) return CropFragment(m0, m, dir, kif, reason, pd, &n, fragoff + dlen);
    mbuf* whole = nullptr;
    int act = QueueFragment(m0, m, dir, kif, reason, pd, n, hlen, fragoff, dlen, mff, &whole);
    if (act != PF_PASS) return act;
    m = whole;
    memset(&h, 0, sizeof h);
    m_copydata(m, 0, hlen, &h);
    n.rewrite = false;
    ipoff = pf_ntohs(h.ip_off);
  }
  uint16_t kept = pf_htons(uint16_t(ipoff & IP_DF));
  if (h.ip_off != kept) n.Fix16(&h.ip_off, kept);
  n.RaiseTtl();
  if (n.rewrite) m_copyback(m, 0, OZN_IPV4_HLEN, &h);
  if (!crop && pd) pd->flags |= PFDESC_IP_REAS;
  return PF_PASS;
}

int pf_normalize_ip6(mbuf** m0, int dir, pfi_kif* kif, uint16_t* reason, pf_pdesc* pd) {
  mbuf* m = *m0;
  pf_ip6 h;
  memset(&h, 0, sizeof h);
  bool whole_header = m->m_pkthdr_len >= int(OZN_IPV6_HLEN) && m_copydata(m, 0, OZN_IPV6_HLEN, &h) == 0;
  pf_rule* r = ScrubRule(kif, dir, PF_AF_INET6, 0, &h.ip6_src, &h.ip6_dst, 0, 0, kIp6, uint32_t(m->m_pkthdr_len));
  if (!r) return PF_PASS;
  if (m->m_pkthdr_len > int32_t(kMaxPayload + OZN_IPV6_HLEN))
    return DropLog(kif, m, PF_AF_INET6, dir, reason, PFRES_NORM, r, pd);
  if (!whole_header || m->m_pkthdr_len < int32_t(pf_ntohs(h.ip6_plen) + OZN_IPV6_HLEN)) {
    return DropQuiet(kif, reason, PFRES_SHORT);
  }
  int off, extoff, fragoff;
  uint8_t proto;
  uint32_t jumbolen;
  if (pf_walk_header6(kif, m, &h, &off, &extoff, &fragoff, &proto, &jumbolen, reason) != PF_PASS) return PF_DROP;
  if (proto == IPPROTO_FRAGMENT) {
    OZN_IPv6FragHdr fh;
    if (m_copydata(m, off, sizeof fh, &fh) != 0) {
      *m0 = nullptr;
      return PF_DROP;
    }
    mbuf* copy = CopyRange(m, 0, int(pf_ntohs(h.ip6_plen) + OZN_IPV6_HLEN));
    if (!copy) return DropQuiet(kif, reason, PFRES_MEMORY);
    mbuf* mm = copy;
    rw_wlock(&kif->frag_lock);
    int act = Reassemble6(kif, &mm, fh, off + kFragHdrLen, extoff, reason);
    rw_wunlock(&kif->frag_lock);
    if (act != PF_PASS) {
      if (mm) pf_free_copy_mbuf(mm);
      *m0 = nullptr;
      return PF_DROP;
    }
    *m0 = mm;
    if (!mm) return DropQuiet(kif, reason, PFRES_FRAGQ6);
    m_copydata(mm, 0, OZN_IPV6_HLEN, &h);
    if (pf_walk_header6(kif, mm, &h, &off, &extoff, &fragoff, &proto, &jumbolen, reason) != PF_PASS) return PF_DROP;
  }
  if (jumbolen) return DropQuiet(kif, reason, PFRES_NORM);
  return PF_PASS;
}

int pf_normalize_tcp(int dir, pfi_kif* kif, mbuf* m, int ipoff, int off, uint16_t* reason, pf_pdesc* pd) {
  pf_tcphdr* th = pd->hdr.tcp;
  pf_rule* r = ScrubRule(kif, dir, pd->af, pd->proto, pd->src, pd->dst, th->th_sport, th->th_dport, kTcp, pd->tot_len);
  if (!r) return PF_PASS;
  if (r->rule_flag & PFRULE_REASSEMBLE_TCP) pd->flags |= PFDESC_TCP_NORM;
  uint8_t f = th->th_flags;
  bool ok = (f & TH_SYN) ? !(f & (TH_FIN | TH_RST)) : (f & (TH_ACK | TH_RST)) != 0;
  if (!(f & TH_ACK) && (f & (TH_FIN | TH_PUSH | TH_URG))) ok = false;
  if (th->off() < 5) ok = false;
  if (ok) return PF_PASS;
  return DropLog(kif, m, pd->af, dir, reason, PFRES_NORM, r, pd);
}

// ---- per-connection TCP normalization ------------------------------------------------

namespace {

// The TCP options of a segment, read whole; false when the header cannot
// be had.
bool ReadOptions(mbuf* m, int off, const pf_tcphdr* th, uint8_t* opts, int* len) {
  *len = th->off() * 4 - int(OZN_TCP_HLEN);
  if (*len <= 0) return false;
  return m_copydata(m, off + int(OZN_TCP_HLEN), *len, opts) == 0;
}

// Calls f(offset) for each timestamp option; stops when f answers false.
template <class F>
void ForTimestamps(const uint8_t* opts, int len, F&& f) {
  int i = 0;
  while (len - i >= OZN_TCP_OPTLEN_TIMESTAMP) {
    uint8_t kind = opts[i];
    if (kind == OZN_TCP_OPT_EOL || kind == OZN_TCP_OPT_NOP) {
      ++i;
      continue;
    }
    int olen = opts[i + 1] < OZN_TCP_OPT_MIN_LEN ? OZN_TCP_OPT_MIN_LEN : opts[i + 1];
    if (kind == OZN_TCP_OPT_TIMESTAMP && olen >= OZN_TCP_OPTLEN_TIMESTAMP && !f(i)) return;
    i += olen;
  }
}

uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// Uptime as the records keep it.
timeval64 Uptime() {
  timeval64 tv;
  getmicrouptime(&tv);
  return tv;
}

uint8_t PacketTtl(mbuf* m, const pf_pdesc* pd) {
  if (pd->ip_ttl) return *pd->ip_ttl;
  uint8_t ttl = 0;
  m_copydata(m, pd->af == PF_AF_INET ? 8 : 7, 1, &ttl);
  return ttl;
}

void PrintFlags(pf_state* s, uint8_t flags) {
  pf_print_state(s);
  pf_print_flags(flags);
  printf("\n");
}

}  // namespace

int pf_normalize_tcp_init(mbuf* m, int off, pf_pdesc* pd, pf_tcphdr* th, pf_state_peer* src, pf_state_peer* dst) {
  auto* ss = static_cast<pf_state_scrub*>(uma_zalloc(pf_state_scrub_pl, M_NOWAIT));
  if (!ss) return 1;
  memset(ss, 0, sizeof *ss);
  src->scrub = ss;
  ss->ttl = PacketTtl(m, pd);
  uint8_t opts[OZN_TCP_MAX_OPTLEN];
  int len;
  if ((th->th_flags & TH_SYN) && ReadOptions(m, off, th, opts, &len)) {
    ForTimestamps(opts, len, [&](int i) {
      ss->flags |= PFSS_TIMESTAMP;
      ss->ts_mod = arc4random();
      ss->tsval = ss->tsval0 = pf_ntohl(Get32(opts + i + 2));
      ss->tsecr = pf_ntohl(Get32(opts + i + 6));
      ss->last = Uptime();
      return true;
    });
  }
  return 0;
}

void pf_normalize_tcp_cleanup(pf_state* s) {
  for (pf_state_peer* p : {&s->src, &s->dst}) {
    if (p->scrub) uma_zfree(pf_state_scrub_pl, p->scrub);
    p->scrub = nullptr;
  }
}

namespace {

constexpr char kTcpStateful[] = "pf_normalize_tcp_stateful";

// A side cannot lower its TTL during a connection.
void KeepTtl(pf_state_scrub* ss, pf_pdesc* pd) {
  if (!ss || !pd->ip_ttl) return;
  uint8_t ttl = *pd->ip_ttl;
  if (ttl > ss->ttl) ss->ttl = ttl;
  if (ttl == ss->ttl) return;
  if (pd->af == PF_AF_INET && pd->ip_sum) {
    *pd->ip_sum = pf_cksum_fixup(*pd->ip_sum, pf_htons(uint16_t(ttl << 8)), pf_htons(uint16_t(ss->ttl << 8)), 0);
  }
  *pd->ip_ttl = ss->ttl;
  pd->ip_rewrite = 1;
}

// A segment's timestamps, as the receiving side numbers them.
struct Timestamps {
  bool got;
  uint32_t tsval, tsecr;
};

// Reads the segment's timestamp option and modulates TSval for a sender
// that modulates its own and TSecr back for a receiver that does; false
// for a segment with two of them.
bool ReadTimestamps(pfi_kif* kif, mbuf* m, int off, pf_tcphdr* th, pf_state* state, pf_state_scrub* ss,
                    pf_state_scrub* ds, int* writeback, Timestamps* ts) {
  uint8_t opts[OZN_TCP_MAX_OPTLEN];
  int len;
  bool stamped = (ss && (ss->flags & PFSS_TIMESTAMP)) || (ds && (ds->flags & PFSS_TIMESTAMP));
  if (th->off() <= int(OZN_TCP_HLEN / 4) || !stamped || !ReadOptions(m, off, th, opts, &len)) return true;
  bool twice = false, rewrote = false;
  ForTimestamps(opts, len, [&](int i) {
    if (ts->got) {
      twice = true;
      return false;
    }
    uint8_t* o = opts + i;
    ts->tsval = pf_ntohl(Get32(o + 2));
    if (ts->tsval && ss && (ss->flags & PFSS_TIMESTAMP)) {
      uint32_t v = pf_htonl(ts->tsval + ss->ts_mod);
      th->th_sum = pf_cksum_fixup(pf_cksum_fixup(th->th_sum, Get32(o + 2) >> 16, v >> 16, 0), uint16_t(Get32(o + 2)),
                                  uint16_t(v), 0);
      memcpy(o + 2, &v, 4);
      rewrote = true;
    }
    ts->tsecr = pf_ntohl(Get32(o + 6));
    if (ts->tsecr && ds && (ds->flags & PFSS_TIMESTAMP)) {
      ts->tsecr -= ds->ts_mod;
      uint32_t v = pf_htonl(ts->tsecr);
      th->th_sum = pf_cksum_fixup(pf_cksum_fixup(th->th_sum, Get32(o + 6) >> 16, v >> 16, 0), uint16_t(Get32(o + 6)),
                                  uint16_t(v), 0);
      memcpy(o + 6, &v, 4);
      rewrote = true;
    }
    ts->got = true;
    return true;
  });
  if (twice) {
    if (Verbose(kif)) {
      printf("multiple TS??");
      PrintFlags(state, th->th_flags);
    }
    return false;
  }
  if (rewrote) {
    m_copyback(m, off + int(OZN_TCP_HLEN), len, opts);
    *writeback = 1;
  }
  return true;
}

// A side silent for long, or a connection old enough for the timestamps
// to have wrapped, leaves PAWS.
void IdleOutOfPaws(pfi_kif* kif, pf_state* state, uint8_t flags, pf_state_scrub* ss, pf_state_scrub* ds,
                   const timeval64& now) {
  constexpr int64_t kPawsIdle = 2073600, kPawsAge = 1036800;
  if (ss && (ss->flags & PFSS_PAWS) &&
      (now.tv_sec - ss->last.tv_sec > kPawsIdle || int64_t(pf_time_second()) - int64_t(state->creation) > kPawsAge)) {
    ss->flags = uint16_t((ss->flags & ~PFSS_PAWS) | PFSS_PAWS_IDLED);
    if (Verbose(kif)) {
      printf("src idled out of PAWS\n");
      PrintFlags(state, flags);
    }
  }
  if (ds && (ds->flags & PFSS_PAWS) && now.tv_sec - ds->last.tv_sec > kPawsIdle) {
    ds->flags = uint16_t((ds->flags & ~PFSS_PAWS) | PFSS_PAWS_IDLED);
    if (Verbose(kif)) {
      printf("dst idled out of PAWS\n");
      PrintFlags(state, flags);
    }
  }
}

// PAWS: TSval neither below what the receiver echoed nor further ahead of
// the sender's last than its clock can have run, and TSecr within what the
// receiver sent.
bool TimestampsFit(pfi_kif* kif, pf_state* state, uint8_t flags, const pf_state_scrub* ss, const pf_state_scrub* ds,
                   const Timestamps& ts, const timeval64& now) {
  int64_t dsec = now.tv_sec - ss->last.tv_sec;
  int64_t dusec = now.tv_usec - ss->last.tv_usec;
  if (dusec < 0) {
    dsec -= 1;
    dusec += 1000000;
  }
  uint32_t from_last = uint32_t((int64_t(kif->default_rule.timeout[PFTM_TS_DIFF]) + dsec) * 1100 + dusec / 909);
  bool f0 = int32_t(ts.tsval - ds->tsecr) < 0;
  bool f1 = int32_t(ts.tsval - ss->tsval - from_last) > 0;
  bool f2 = ts.tsecr && int32_t(ts.tsecr - ds->tsval) > 0;
  bool f3 = ts.tsecr && int32_t(ts.tsecr - ds->tsval0) < 0;
  if (!(f0 || f1 || f2 || f3)) return true;
  if (Verbose(kif)) {
    const char* fn = kTcpStateful;
    printf("%s: Timestamp failed %c%c%c%c\n", fn, f0 ? '0' : ' ', f1 ? '1' : ' ', f2 ? '2' : ' ', f3 ? '3' : ' ');
    printf("%s:  tsval: %u  tsecr: %u  +ticks: %u  idle: %jus %lums\n", fn, ts.tsval, ts.tsecr, from_last,
           uintmax_t(dsec), (unsigned long)(dusec / 1000));
    printf("%s:  src->tsval: %u  tsecr: %u\n", fn, ss->tsval, ss->tsecr);
    printf("%s:  dst->tsval: %u  tsecr: %u  tsval0: %u\n", fn, ds->tsval, ds->tsecr, ds->tsval0);
    PrintFlags(state, flags);
  }
  return false;
}

// The sender's newest timestamps are kept; its first echoed one starts PAWS.
void KeepTimestamps(pf_state_scrub* ss, const Timestamps& ts, const timeval64& now) {
  ss->last = now;
  bool active = ss->flags & PFSS_PAWS;
  if (int32_t(ts.tsval - ss->tsval) >= 0 || !active) ss->tsval = ts.tsval;
  if (!ts.tsecr) return;
  if (int32_t(ts.tsecr - ss->tsecr) >= 0 || !active) ss->tsecr = ts.tsecr;
  if (!active) {
    if (int32_t(ts.tsval - ss->tsval0) < 0 || ss->tsval0 == 0) ss->tsval0 = ts.tsval;
    ss->flags |= PFSS_PAWS;
  }
}

}  // namespace

int pf_normalize_tcp_stateful(pfi_kif* kif, mbuf* m, int off, pf_pdesc* pd, uint16_t* reason, pf_tcphdr* th,
                              pf_state* state, pf_state_peer* src, pf_state_peer* dst, int* writeback) {
  pf_state_scrub* ss = src->scrub;
  pf_state_scrub* ds = dst->scrub;
  auto bad_ts = [&] {
    *reason = PFRES_TS;
    Count(kif, PFRES_TS);
    return PF_DROP;
  };
  KeepTtl(ss, pd);
  Timestamps ts{};
  if (!ReadTimestamps(kif, m, off, th, state, ss, ds, writeback, &ts)) return bad_ts();
  timeval64 now = Uptime();
  IdleOutOfPaws(kif, state, th->th_flags, ss, ds, now);

  bool paws = ss && ds && (ss->flags & PFSS_PAWS) && (ds->flags & PFSS_PAWS);
  uint8_t flags = th->th_flags;
  if (ts.got && paws && src->state >= TCPS_ESTABLISHED && dst->state >= TCPS_ESTABLISHED) {
    if (!TimestampsFit(kif, state, flags, ss, ds, ts, now)) return bad_ts();
  } else if (!ts.got && !(flags & TH_RST)) {
    bool both_est = src->state == TCPS_ESTABLISHED && dst->state == TCPS_ESTABLISHED;
    if (!both_est && pd->p_len == 0 && !(flags & TH_SYN)) return PF_PASS;
    if (paws) {
      if (pd->p_len == 0) return PF_PASS;
      if (ss->flags & PFSS_DATA_TS) {
        if (Verbose(kif)) {
          printf("Did not receive expected RFC1323 timestamp\n");
          PrintFlags(state, flags);
        }
        return bad_ts();
      }
      if ((ss->flags & (PFSS_TIMESTAMP | PFSS_DATA_TS | PFSS_DATA_NOTS)) == PFSS_TIMESTAMP) {
        ss->flags |= PFSS_DATA_NOTS;
      }
      return PF_PASS;
    }
  }
  // Whether the sender stamps its data is learnt from its first data.
  if (pd->p_len > 0 && ss && (ss->flags & (PFSS_TIMESTAMP | PFSS_DATA_TS | PFSS_DATA_NOTS)) == PFSS_TIMESTAMP) {
    if (ts.got) {
      ss->flags |= PFSS_DATA_TS;
    } else {
      ss->flags |= PFSS_DATA_NOTS;
      if (Verbose(kif) && ds && (ds->flags & PFSS_TIMESTAMP)) {
        printf("%s: Broken RFC1323 stack did not timestamp data packet. Disabled PAWS security.\n", kTcpStateful);
        PrintFlags(state, flags);
      }
      return PF_PASS;
    }
  }
  if (ts.got && ss && (ss->flags & PFSS_TIMESTAMP) && !(ss->flags & PFSS_PAWS_IDLED)) KeepTimestamps(ss, ts, now);
  return PF_PASS;
}

void pf_purge_expired_fragments(pfi_kif* kif, int force) {
  uint32_t limit = uint32_t(pf_time_second()) - kif->default_rule.timeout[PFTM_FRAG];
  rw_wlock(&kif->frag_lock);
  for (pf_frag_queue* q : {&kif->frag_queue, &kif->cache_queue}) {
    while (pf_frag* f = q->last) {
      if (!force && int32_t(f->last_use - limit) > 0) break;
      if (Verbose(kif)) printf("%s: expiring %d\n", "pf_purge_expired_fragments", int(pf_ntohs(f->id)));
      FreeFragment(kif, f);
    }
  }
  // A forced purge comes before the instance goes away.
  if (force) DropSpareFrents(kif);
  rw_wunlock(&kif->frag_lock);
}

void pf_purge_expired_fragments6(pfi_kif* kif, int force) {
  uint32_t limit = uint32_t(pf_time_second()) - kif->default_rule.timeout[PFTM_FRAG];
  rw_wlock(&kif->frag_lock);
  while (pf_frag6* f = kif->frag6_queue.last) {
    if (!force && int32_t(f->last_use - limit) > 0) break;
    if (Verbose(kif)) printf("%s: expiring %d\n", "pf_purge_expired_fragments6", int(pf_ntohl(f->key.id)));
    FreeFragment6(kif, f);
  }
  rw_wunlock(&kif->frag_lock);
}

}  // namespace lumo
