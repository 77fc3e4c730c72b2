// Address translation: the translation rule walk, the choice of the new
// address from a rule's pool and of a free port, and the rewrites with
// incremental checksum updates.
//
// Runs on the packet path under the instance's rules lock held shared;
// pool cursors (current, counter, table index) are shared by the packets
// of all threads, as round robin wants a single cursor per rule.
#include <netinet/in.h>

#include <cstring>

#include "pf_lb.h"
#include "pf_table.h"

namespace lumo {

namespace {

// opts also carries the sticky-address and kept-counter bits, so the type must be masked out
// before it is compared.
uint8_t PoolType(const pf_pool* p) { return p->opts & PF_POOL_TYPEMASK; }

// For IPv4 the first word alone counts, so leftovers in the other twelve bytes cannot make equal
// addresses differ.
bool SameAddr(const pf_addr* a, const pf_addr* b, uint8_t af) {
  if (af == PF_AF_INET) return a->addr32[0] == b->addr32[0];
  return memcmp(a, b, 16) == 0;
}

// Fix a checksum for every 16-bit word of an address that changed.
uint16_t FixupWords(uint16_t sum, const pf_addr* o, const pf_addr* n, int words, uint8_t udp, uint8_t partial) {
  for (int i = 0; i < words; ++i) sum = pf_cksum_fixup(sum, o->addr16[i], n->addr16[i], udp, partial);
  return sum;
}

// What replacing the first `words` 16-bit words of an address adds to a
// one's complement sum: ~m + m' for each word (RFC 1624).  Either address
// may lie unaligned in a packet.
uint32_t WordsDelta(const pf_addr* o, const pf_addr* n, int words) {
  uint16_t ow[8], nw[8];
  memcpy(ow, o, size_t(words) * 2);
  memcpy(nw, n, size_t(words) * 2);
  uint32_t d = 0;
  // The cast matters: ~ works on a promoted int and would otherwise set the upper 16 bits. Eight
  // words add at most 16 * 0xffff, so the sum cannot overflow and folding can wait.
  for (int i = 0; i < words; ++i) d += uint32_t(uint16_t(~ow[i])) + nw[i];
  return d;
}

// A whole rewrite's fix folded once.  One's complement addition does not
// depend on grouping, so this gives the bits the word-by-word fix gives,
// the UDP rules included: no checksum stays none, a computed zero is sent
// as 0xffff.
uint16_t FixupDelta(uint16_t cksum, uint32_t delta, uint8_t udp, uint8_t partial) {
  if (udp && !cksum) return 0;
  // With delta at most 16 * 0xffff, two folds are enough to bring s back to 16 bits. Example: a
  // word going from 0x0a00 to 0x0a01 gives delta 0xf5ff + 0x0a01 = 0x10000; checksum 0x1234
  // becomes 0xedcb + 0x10000 = 0x1edcb, folds to 0xedcc and is stored as 0x1233.
  uint32_t s = (partial ? uint32_t(cksum) : uint32_t(uint16_t(~cksum))) + delta;
  s = (s & 0xffff) + (s >> 16);
  s = (s & 0xffff) + (s >> 16);
  if (partial) return uint16_t(s);  // the pseudo-header sum, not complemented
  uint16_t out = uint16_t(~s);
  return udp && !out ? 0xffff : out;
}

// Mixes three 32-bit words in place. The arguments are evaluated many times and assigned to, so
// they must be plain unsigned variables, whose subtractions wrap around.
#define PF_MIX(a, b, c) \
  do {                  \
    a -= b;             \
    a -= c;             \
    a ^= (c >> 13);     \
    b -= c;             \
    b -= a;             \
    b ^= (a << 8);      \
    c -= a;             \
    c -= b;             \
    c ^= (b >> 13);     \
    a -= b;             \
    a -= c;             \
    a ^= (c >> 12);     \
    b -= c;             \
    b -= a;             \
    b ^= (a << 16);     \
    c -= a;             \
    c -= b;             \
    c ^= (b >> 5);      \
    a -= b;             \
    a -= c;             \
    a ^= (c >> 3);      \
    b -= c;             \
    b -= a;             \
    b ^= (a << 10);     \
    c -= a;             \
    c -= b;             \
    c ^= (b >> 15);     \
  } while (0)

bool EndpointPortMatch(const pf_rule_addr* ep, uint16_t port) {
  return !ep->port_op || pf_match_port(ep->port_op, ep->port, ep->port_range_mask, port);
}

// Kept counters of table pools live on for hold_minutes after the rule's
// last state went away.
bool CounterExpired(pfi_kif* kif, pf_rule* r) {
  uint32_t now = uint32_t(pf_time_second());
  // Other threads may change both fields while the rules lock is held shared. Relaxed loads give
  // whole values but no order between the two.
  uint32_t idle = __atomic_load_n(&r->idle_since, __ATOMIC_RELAXED);
  bool expired = false;
  // A rule that still has states keeps its counter however old idle_since is.
  if (__atomic_load_n(&r->states, __ATOMIC_RELAXED) == 0) {
    // The clock stands before the stamp: the idle period is restarted from now, or the counter
    // would be held until the clock had caught up with the old stamp as well.
    if (now < idle) {
      __atomic_store_n(&r->idle_since, now, __ATOMIC_RELAXED);
    } else if (now >= idle + 60u * r->rpool.hold_minutes) {
      // With hold_minutes 5 and idle_since 1000, the counter expires once the time reaches 1300.
      expired = true;
    }
  }
  if (pf_dbg(kif, PF_DBG_TABLE, 4)) {
    printf("%s: states = %d, time = %ld (%d), opts = 0x%x\n", "pf_map_addr", int(r->states), long(now), int(idle),
           unsigned(r->rpool.opts));
  }
  return expired;
}

// Marks the address in the pool's counter as one to be given again. The counter must hold that
// address already; the V6 bit records which family it belongs to, so it is cleared for IPv4.
void KeepCounter(pf_pool* rp, uint8_t af) {
  rp->opts |= PF_POOL_COUNTER_VALID;
  if (af == PF_AF_INET6) {
    rp->opts |= PF_POOL_COUNTER_V6;
  } else {
    rp->opts &= uint8_t(~PF_POOL_COUNTER_V6);
  }
}

// The valid bit is tested first, so the validation sees a counter that KeepCounter has marked.
bool CounterUsable(pf_pool* rp, uint8_t af) {
  return (rp->opts & PF_POOL_COUNTER_VALID) && pfr_validate_counter(rp, af) == 0;
}

}  // namespace

// Takes the bits under the mask from raddr and the rest from saddr: pool byte 0x40, mask byte 0xf0
// and source byte 0x17 give 0x47. Words are handled independently, so n may be the same address as
// raddr, which pf_get_translation relies on. A family other than IPv4 or IPv6 leaves n as it was.
void pf_poolmask(pf_addr* n, const pf_addr* raddr, const pf_addr* rmask, const pf_addr* saddr, uint8_t af) {
  int words = af == PF_AF_INET ? 1 : af == PF_AF_INET6 ? 4 : 0;
  for (int i = 0; i < words; ++i) {
    n->addr32[i] = (raddr->addr32[i] & rmask->addr32[i]) | (saddr->addr32[i] & ~rmask->addr32[i]);
  }
}

void pf_addr_inc(pf_addr* a, uint8_t af) {
  if (af == PF_AF_INET) {
    a->addr32[0] = pf_htonl(pf_ntohl(a->addr32[0]) + 1);
    return;
  }
  // Goes from the least significant word up, carrying on only when a word wrapped to zero. Zero
  // reads the same in both byte orders, so the test needs no conversion.
  for (int i = 3; i >= 0; --i) {
    a->addr32[i] = pf_htonl(pf_ntohl(a->addr32[i]) + 1);
    if (a->addr32[i] != 0) break;
  }
}

// Keyed hash of an address, used to pick a pool address by source. IPv4 writes the first word of
// hash and leaves the others alone; IPv6 writes all four.
void pf_hash(const pf_addr* in, pf_addr* hash, const uint8_t key16[16], uint8_t af) {
  uint32_t key[4];
  memcpy(key, key16, 16);
  uint32_t a = 0x9e3779b9, b = 0x9e3779b9, c = key[0];
  if (af == PF_AF_INET) {
    a += in->addr32[0];
    b += key[1];
    PF_MIX(a, b, c);
    hash->addr32[0] = c + key[2];
    return;
  }
  // a, b and c run on through the four rounds, so each output word also depends on the rounds
  // before it.
  a += in->addr32[0];
  b += in->addr32[2];
  PF_MIX(a, b, c);
  hash->addr32[0] = c;
  a += in->addr32[1];
  b += in->addr32[3];
  c += key[1];
  PF_MIX(a, b, c);
  hash->addr32[1] = c;
  a += in->addr32[2];
  b += in->addr32[1];
  c += key[2];
  PF_MIX(a, b, c);
  hash->addr32[2] = c;
  a += in->addr32[3];
  b += in->addr32[0];
  c += key[3];
  PF_MIX(a, b, c);
  hash->addr32[3] = c;
}

void pf_change_ap(pf_addr* a, uint16_t* p, uint16_t* ic, uint16_t* pc, const pf_addr* an, uint16_t pn, uint8_t u,
                  uint8_t af, uint32_t mflags) {
  // For other families just the port is replaced, with neither address nor checksums touched.
  if (af != PF_AF_INET && af != PF_AF_INET6) {
    *p = pn;
    return;
  }
  const bool v4 = af == PF_AF_INET;
  const uint8_t partial = (mflags & M_MUSTCSUM) ? 1 : 0;
  // Must be taken before the copy below, while a still holds the old address. The one sum then
  // serves both the IP header checksum and the transport checksum.
  const uint32_t addr = WordsDelta(a, an, v4 ? 2 : 8);
  const uint16_t po = *p;
  if (v4) {
    memcpy(a, an, 4);
  } else {
    memcpy(a, an, 16);
  }
  *p = pn;
  // The IPv4 header checksum covers the address but not the port. IPv6 has no header checksum, so
  // ic is ignored there.
  if (v4 && ic) *ic = FixupDelta(*ic, addr, 0, 0);
  // A partial sum covers the pseudo-header only: the port is not in it.
  if (pc) *pc = FixupDelta(*pc, partial ? addr : addr + uint16_t(~po) + pn, u, partial);
}

void pf_change_a6(pf_addr* a, uint16_t* c, const pf_addr* an, uint8_t u, uint32_t mflags) {
  uint8_t partial = (mflags & M_MUSTCSUM) ? 1 : 0;
  pf_addr ao;
  // The old address has to be saved before it is overwritten, since the fix needs both. All 16
  // bytes are copied, so this is for IPv6 addresses alone.
  memcpy(&ao, a, 16);
  memcpy(a, an, 16);
  *c = FixupWords(*c, &ao, an, 8, u, partial);
}

// Rewrites an ICMP error: the inner address ia and port ip of the packet it quotes, and the outer
// address oa. The ICMP checksum ic covers the quoted packet, so every change made in there, to its
// checksums included, must be carried into ic as well.
void pf_change_icmp(pf_addr* ia, uint16_t* ip, pf_addr* oa, const pf_addr* na, uint16_t np, uint16_t* pc, uint16_t* h2c,
                    uint16_t* ic, uint16_t* hc, uint8_t u, uint8_t af) {
  if (ip) {
    uint16_t oip = *ip;
    *ip = np;
    if (pc) {
      // The quoted transport checksum is itself data under the ICMP checksum, so its old value is
      // kept to account for its change.
      uint16_t opc = *pc;
      *pc = pf_cksum_fixup(*pc, oip, np, u, 0);
      *ic = pf_cksum_fixup(*ic, opc, *pc, 0, 0);
    }
    *ic = pf_cksum_fixup(*ic, oip, np, 0, 0);
  }
  // For IPv4 just 4 bytes belong to the address; what follows in the packet is other data.
  size_t n = af == PF_AF_INET ? 4 : 16;
  pf_addr oia;
  memcpy(&oia, ia, n);
  pf_addrcpy(ia, na, af);
  if (af == PF_AF_INET) {
    // As with the port: the quoted IP header's checksum changes with the address, and ic must
    // follow both changes.
    uint16_t oh2c = *h2c;
    *h2c = FixupWords(*h2c, &oia, na, 2, 0, 0);
    *ic = FixupWords(*ic, &oia, na, 2, 0, 0);
    *ic = pf_cksum_fixup(*ic, oh2c, *h2c, 0, 0);
  } else {
    *ic = FixupWords(*ic, &oia, na, 8, u, 0);
  }
  pf_addr ooa;
  memcpy(&ooa, oa, n);
  pf_addrcpy(oa, na, af);
  // The outer IPv4 address is covered by the outer header checksum hc. IPv6 has none, but the
  // ICMPv6 checksum includes the addresses through its pseudo-header, so there ic takes the fix.
  if (af == PF_AF_INET) {
    *hc = FixupWords(*hc, &ooa, na, 2, 0, 0);
  } else {
    *ic = FixupWords(*ic, &ooa, na, 8, u, 0);
  }
}

// Chooses a new address from the rule's pool: 0 with naddr set, 1 when the pool has nothing to
// give. A caller that may ask repeatedly passes a zeroed init_addr; for round robin and for random
// choice from an address range, the first address given is recorded there so that the caller can
// tell when the pool has come round. Null means no such record is wanted.
int pf_map_addr(pfi_kif* kif, uint8_t af, pf_rule* r, const pf_addr* saddr, pf_addr* naddr, pf_addr* init_addr,
                pf_src_node** sn) {
  pf_pool* rpool = &r->rpool;
  uint8_t type = PoolType(rpool);
  // Tried when the caller brings a place for a source node but no node yet. A hit returns the
  // remembered address without touching the pool's cursors.
  if (sn && !*sn && (rpool->opts & PF_POOL_STICKYADDR) && type != PF_POOL_NONE) {
    if (pf_src_node_sticky_addr(kif, r, saddr, af, naddr)) {
      if (pf_dbg(kif, PF_DBG_TABLE, 4)) {
        printf("%s: src tracking maps ", "pf_map_addr");
        pf_print_host(saddr, 0, af);
        printf(" to ");
        pf_print_host(naddr, 0, af);
        printf("\n");
      }
      return 0;
    }
  }
  pf_pooladdr* cur = rpool->cur;
  if (!cur) return 1;
  const pf_addr* raddr = &cur->addr.v.a.addr;
  const pf_addr* rmask = &cur->addr.v.a.mask;
  bool hold = false;
  bool expired = false;
  switch (cur->addr.type) {
    case PF_ADDR_NOROUTE:
      return 1;
    case PF_ADDR_DYNIFTL:
      // Interface addresses are not loaded by this engine: a pool naming
      // one has nothing to give.
      return 1;
    case PF_ADDR_TABLE:
      // The other types combine a base address with a mask, which a table does not supply.
      if (type != PF_POOL_RANDOM && type != PF_POOL_ROUNDROBIN && type != PF_POOL_LEASTCONN) return 1;
      if (!cur->addr.p.tbl) return 1;
      hold = rpool->hold_minutes != 0;
      if (hold) expired = CounterExpired(kif, r);
      break;
    default:
      break;
  }

  switch (type) {
    case PF_POOL_NONE:
      pf_addrcpy(naddr, raddr, af);
      break;
    case PF_POOL_BITMASK:
      pf_poolmask(naddr, raddr, rmask, saddr, af);
      break;
    case PF_POOL_RANDOM:
      if (cur->addr.type == PF_ADDR_TABLE) {
        // While the hold lasts the kept address is given again, so the choice stays put across
        // connections.
        if (hold && !expired && CounterUsable(rpool, af)) {
          pf_addrcpy(naddr, &rpool->counter, af);
          break;
        }
        if (pfr_pool_get_random(cur->addr.p.tbl, naddr, nullptr, af) != 0) return 1;
        if (hold) {
          pf_addrcpy(&rpool->counter, naddr, af);
          KeepCounter(rpool, af);
        }
      } else if (init_addr && pf_addr_isnull(init_addr, af)) {
        // First request: start at a random place. Later ones take the branch below and step on
        // from there, so a retry walks the range instead of drawing again.
        if (af == PF_AF_INET) {
          rpool->counter.addr32[0] = arc4random();
        } else {
          for (int i = 3; i >= 0; --i) {
            // Words wholly fixed by the mask need no random bits. With a 64-bit prefix, words 3
            // and 2 are drawn and word 1 ends the loop.
            if (rmask->addr32[i] == 0xffffffffu) break;
            rpool->counter.addr32[i] = arc4random();
          }
        }
        pf_poolmask(naddr, raddr, rmask, &rpool->counter, af);
        pf_addrcpy(init_addr, naddr, af);
      } else {
        // Callers without init_addr, such as redirection, come here too and advance the shared
        // counter by one each time.
        pf_addr_inc(&rpool->counter, af);
        pf_poolmask(naddr, raddr, rmask, &rpool->counter, af);
      }
      break;
    case PF_POOL_SRCHASH: {
      pf_addr hash;
      memset(&hash, 0, sizeof hash);
      // The same source and key give the same hash, so a source keeps its address while the pool
      // entry stays the same.
      pf_hash(saddr, &hash, rpool->key, af);
      pf_poolmask(naddr, raddr, rmask, &hash, af);
      break;
    }
    case PF_POOL_ROUNDROBIN: {
      pf_pooladdr* start = cur;
      for (;;) {
        bool got;
        if (cur->addr.type == PF_ADDR_TABLE) {
          if (hold && CounterUsable(rpool, af)) {
            if (!expired) {
              got = true;
              goto have;
            }
            // The hold has run out: step past the kept address so that the table is asked for a
            // following one.
            pf_addr_inc(&rpool->counter, af);
          }
          got = cur->addr.p.tbl && pfr_pool_get(cur->addr.p.tbl, &rpool->tblidx, &rpool->counter, af) == 0;
        } else if (cur->addr.type == PF_ADDR_ADDRMASK) {
          // The counter was advanced after the last use and may have left this entry's range; then
          // the walk moves on.
          got = pf_match_addr(0, &cur->addr.v.a.addr, &cur->addr.v.a.mask, &rpool->counter, af) != 0;
        } else {
          got = false;
        }
        if (got) break;
        // This entry has nothing further: the next one, from its start.
        pf_pooladdr* next = pf_palist::next(cur);
        if (!next) next = rpool->list.first;
        // The shared cursor moves too, so later packets start at this entry rather than at the
        // exhausted one.
        rpool->cur = cur = next;
        if (cur->addr.type == PF_ADDR_TABLE || cur->addr.type == PF_ADDR_DYNIFTL) {
          // Starts the table from its beginning; for an address entry the counter is set to its
          // first address instead.
          rpool->tblidx = -1;
        } else {
          pf_addrcpy(&rpool->counter, &cur->addr.v.a.addr, af);
        }
        hold = cur->addr.type == PF_ADDR_TABLE && rpool->hold_minutes != 0;
        expired = true;  // a new entry starts afresh
        // Also the normal wrap of a pool with a single entry: after the fourth address of a
        // four-address range the counter no longer matches, next leads back to the same entry, the
        // counter is reset, and the first address is given again.
        if (cur == start) {
          // Once round: a table entry may still give its first address.
          if (cur->addr.type == PF_ADDR_TABLE && cur->addr.p.tbl &&
              pfr_pool_get(cur->addr.p.tbl, &rpool->tblidx, &rpool->counter, af) == 0) {
            break;
          }
          if (cur->addr.type == PF_ADDR_ADDRMASK) break;
          return 1;
        }
      }
    have:
      pf_addrcpy(naddr, &rpool->counter, af);
      if (init_addr && pf_addr_isnull(init_addr, af)) pf_addrcpy(init_addr, naddr, af);
      // A held address stays in the counter for the next packet; otherwise the counter moves on,
      // so that the next packet gets another address.
      if (hold) {
        KeepCounter(rpool, af);
      } else {
        pf_addr_inc(&rpool->counter, af);
      }
      break;
    }
    case PF_POOL_LEASTCONN:
      if (cur->addr.type != PF_ADDR_TABLE) return 1;
      if (hold && !expired && CounterUsable(rpool, af)) {
        pf_addrcpy(naddr, &rpool->counter, af);
        break;
      }
      if (pfr_pool_get_tcpconnbalance(cur->addr.p.tbl, naddr, nullptr, af) != 0) return 1;
      if (hold) {
        pf_addrcpy(&rpool->counter, naddr, af);
        KeepCounter(rpool, af);
      }
      break;
    default:
      return 1;
  }
  // A source node the caller already has follows the choice, including each new address
  // pf_get_sport tries.
  if (sn && *sn) pf_addrcpy(&(*sn)->raddr, naddr, af);
  if (type != PF_POOL_NONE && pf_dbg(kif, PF_DBG_TABLE, 4)) {
    printf("%s: selected address ", "pf_map_addr");
    pf_print_host(naddr, 0, af);
    printf("\n");
  }
  return 0;
}

// Looks for an address and port whose flow towards the same peer is not in use by a state. Answers
// 0 with naddr and nport set, or 1 when none was found. low and high are in host order, nport and
// dport in network order.
int pf_get_sport(pfi_kif* kif, uint8_t af, uint8_t proto, pf_rule* r, const pf_addr* saddr, const pf_addr* daddr,
                 uint16_t dport, pf_addr* naddr, uint16_t* nport, uint16_t low, uint16_t high, pf_src_node** sn) {
  pf_addr init_addr;
  // All zero tells pf_map_addr that no first address has been recorded yet.
  memset(&init_addr, 0, sizeof init_addr);
  if (pf_map_addr(kif, af, r, saddr, naddr, &init_addr, sn)) return 1;
  // The rule's port range is not applied to ICMP: every value but 0 may be tried.
  if (proto == IPPROTO_ICMP || proto == IPPROTO_ICMPV6) {
    low = 1;
    high = 65535;
  }
  for (;;) {
    pf_state_key key;
    // The key is built anew for each address tried: ext is the peer, gwy the translated side. A
    // state found under it means that the mapping is taken.
    memset(&key, 0, sizeof key);
    key.af = af;
    key.proto = proto;
    pf_addrcpy(&key.ext.addr, daddr, af);
    pf_addrcpy(&key.gwy.addr, naddr, af);
    key.ext.port = dport;
    auto free_port = [&](uint16_t port_net) {
      key.gwy.port = port_net;
      return pf_find_state_all(kif, &key, 1) == nullptr;
    };
    // Protocols without ports leave nothing to vary but the address, and nport is not touched.
    if (proto != IPPROTO_TCP && proto != IPPROTO_UDP && proto != IPPROTO_ICMP && proto != IPPROTO_ICMPV6) {
      key.gwy.port = dport;
      if (pf_find_state_all(kif, &key, 1) == nullptr) return 0;
    } else if (low == 0 && high == 0) {
      // A range of 0 to 0 keeps the port: nport must hold it on entry, and it is accepted only if
      // free on the new address.
      if (free_port(*nport)) return 0;
    } else if (low == high) {
      if (free_port(pf_htons(low))) {
        *nport = pf_htons(low);
        return 0;
      }
    } else {
      if (low > high) {
        uint16_t t = low;
        low = high;
        high = t;
      }
      // Starts at a random port, goes up to high, then down from the start to low, so each port is
      // tried once. With low 10, high 14 and cut 12 the order is 12, 13, 14, 11, 10.
      uint32_t cut = low + arc4random() % (uint32_t(high) - low + 1);
      // tmp is wider than a port on purpose: with high 65535 a 16-bit counter would wrap and the
      // loop would not end.
      for (uint32_t tmp = cut; tmp <= high; ++tmp) {
        if (free_port(pf_htons(uint16_t(tmp)))) {
          *nport = pf_htons(uint16_t(tmp));
          return 0;
        }
      }
      // The test comes before the decrement, so tmp cannot drop below low, even when low is 0.
      for (uint32_t tmp = cut; tmp > low;) {
        --tmp;
        if (free_port(pf_htons(uint16_t(tmp)))) {
          *nport = pf_htons(uint16_t(tmp));
          return 0;
        }
      }
    }
    uint8_t type = PoolType(&r->rpool);
    // For the other pool types no second address is asked for: one without a free port is a
    // failure.
    if (type != PF_POOL_RANDOM && type != PF_POOL_ROUNDROBIN) return 1;
    if (pf_map_addr(kif, af, r, saddr, naddr, &init_addr, sn)) return 1;
    // Back at the first address recorded: the pool is taken to have been gone round without
    // finding a free port.
    if (SameAddr(naddr, &init_addr, af)) return 1;
  }
}

// Walks one kind of translation rules in order; the first matching rule that is not an anchor
// decides. A failed test follows the skip pointer of the very field that failed, past the rules
// that share its value, so test and pointer must stay paired.
pf_rule* pf_match_translation(pf_pdesc* pd, mbuf* m, int off, int direction, pfi_kif* kif, const pf_addr* saddr,
                              uint16_t sport, const pf_addr* daddr, uint16_t dport, int rs_num, pf_rule** anchor,
                              pf_ruleset** rsm) {
  pf_walk walk;
  walk.depth = 0;
  pf_ruleset* ruleset = &kif->main_ruleset;
  pf_rule* a = nullptr;
  pf_rule* rm = nullptr;
  int tag = -1, rtable = -1;
  int match = 0;
  pf_rule* r = ruleset->rules[rs_num].active.ptr->first;
  while (r) {
    pf_counter_inc(r->evaluations);
    // A BINAT rule is written for the outgoing direction. Inbound, the packet's source is compared
    // with the rule's destination, and its own destination with the pool address.
    bool binat_in = r->action == PF_BINAT && direction == PF_IN;
    const pf_rule_addr* src = binat_in ? &r->dst : &r->src;
    // True when the interface fails a plain rule or matches a negated one; both mean that the rule
    // does not apply.
    if (pfi_kif_match(r->kif, kif) == (r->kif_not != 0)) {
      r = r->skip[PF_SKIP_IFP];
    } else if (r->direction && r->direction != direction) {
      r = r->skip[PF_SKIP_DIR];
    } else if (r->af && r->af != pd->af) {
      r = r->skip[PF_SKIP_AF];
    } else if ((r->rule_flag & PFRULE_PROTO_VALID) && r->proto != pd->proto) {
      r = r->skip[PF_SKIP_PROTO];
    } else if (!pf_endpoint_match(kif, src, saddr, pd->af)) {
      r = r->skip[binat_in ? PF_SKIP_DST_ADDR : PF_SKIP_SRC_ADDR];
    } else if (!EndpointPortMatch(src, sport)) {
      r = r->skip[binat_in ? PF_SKIP_DST_PORTS : PF_SKIP_SRC_PORTS];
    } else if (binat_in &&
               (!r->rpool.cur || r->rpool.cur->addr.type != PF_ADDR_ADDRMASK ||
                !pf_match_addr(0, &r->rpool.cur->addr.v.a.addr, &r->rpool.cur->addr.v.a.mask, daddr, pd->af))) {
      // No skip pointer covers the pool address, so just this rule is passed over.
      r = pf_rulequeue::next(r);
    } else if (!binat_in && !pf_endpoint_match(kif, &r->dst, daddr, pd->af)) {
      r = r->skip[PF_SKIP_DST_ADDR];
    } else if (!binat_in && !EndpointPortMatch(&r->dst, dport)) {
      r = r->skip[PF_SKIP_DST_PORTS];
    } else if (r->match_tag && [&] {
                 // The packet's tag is fetched once, when a rule first asks for it. A tag set by a
                 // rule matched earlier in this walk takes its place.
                 if (tag < 0) tag = pf_get_mtag(m)->tag;
                 return (r->match_tag == tag) == (r->match_tag_not != 0);
               }()) {
      r = pf_rulequeue::next(r);
    } else {
      // Collected from anchor rules on the way as well as from the deciding rule; a later match
      // overrides an earlier one.
      if (r->tag) tag = r->tag;
      if (r->rtable_id >= 0) rtable = r->rtable_id;
      if (!r->anchor) {
        rm = r;
        *anchor = a;
        *rsm = ruleset;
        break;
      }
      pf_step_into_anchor(kif, &walk, &ruleset, rs_num, &r, &a, &match);
    }
    // At the end of an anchor's rules the walk goes back to the ruleset that led there; a nonzero
    // answer ends it.
    if (!r && pf_step_out_of_anchor(kif, &walk, &ruleset, rs_num, &r, &a, &match)) break;
  }
  (void)off;
  // Applies what matching rules collected even when no rule decided. If the packet cannot be
  // tagged it gets no translation.
  if (rtable >= 0 || tag > 0) {
    if (pf_tag_packet(m, pd->mtag, tag, rtable)) return nullptr;
  }
  // An exemption rule has already stopped the walk, so later rules cannot translate the packet;
  // the caller sees it as no match.
  if (rm && (rm->action == PF_NONAT || rm->action == PF_NOBINAT || rm->action == PF_NORDR)) {
    *anchor = nullptr;
    *rsm = nullptr;
    return nullptr;
  }
  return rm;
}

namespace {

void TraceDecision(pfi_kif* kif, const pf_pdesc* pd, const l4lb_lbs* lbs, const l4lb_vs* vs, const l4lb_pm* pm) {
  if (pflb_trace_decisions(lbs, vs)) pflb_trace(PFLB_TRACE_DECISION, kif->pfik_name, PF_OUT, pd, vs, pm);
}

}  // namespace

// Finds the translation for a packet and works out its new address and port. Null with *port_fail
// 0 means no rule's translation applies or the balancer has answered through naddr, nport and
// lb_member; null with *port_fail 1 means that a translation was due but could not be made. A
// nonzero validator asks about an existing state, so no server is chosen.
pf_rule* pf_get_translation(pf_pdesc* pd, mbuf* m, int off, int direction, pfi_kif* kif, pf_src_node** sn,
                            const pf_addr* saddr, uint16_t sport, const pf_addr* daddr, uint16_t dport, pf_addr* naddr,
                            uint16_t* nport, uint32_t* port_fail, pf_rule** anchor, pf_ruleset** rsm,
                            l4lb_lbs* lb_lbs, void** lb_vs, void** lb_member, void* lb_arg, int validator) {
  *port_fail = 0;
  pf_rule* r = nullptr;
  if (direction == PF_OUT) {
    if (kif->flags & PF_KIF_FLAG_DNAT_OUT_RULES_PRESENT) {
      r = pf_match_translation(pd, m, off, direction, kif, saddr, sport, daddr, dport, PF_RULESET_RDR, anchor, rsm);
    }
    // Outbound, a destination rule wins: source rules are walked when none was found.
    if (!r && (kif->flags & PF_KIF_FLAG_SNAT_RULES_PRESENT)) {
      r = pf_match_translation(pd, m, off, direction, kif, saddr, sport, daddr, dport, PF_RULESET_NAT, anchor, rsm);
    }
  } else if (kif->flags & PF_KIF_FLAG_DNAT_RULES_PRESENT) {
    r = pf_match_translation(pd, m, off, direction, kif, saddr, sport, daddr, dport, PF_RULESET_RDR, anchor, rsm);
  }
  if (direction == PF_OUT && (kif->flags & PF_KIF_FLAG_LB_RULES_PRESENT) && lb_vs) {
    // The balancer answers for its virtual addresses before any rule.
    if (!lb_lbs) {
      lb_inc(lb_global.counters[LBG_NO_KIF_LBS]);
    } else if (l4lb_vs* vs = pflb_vs_lookup(lb_lbs, daddr, dport, pd->af, pd->proto)) {
      *lb_vs = vs;
      if (!validator) {
        // A server is chosen for a TCP connection at its opening SYN. With any other flags, SYN
        // with ACK included, the packet is refused instead of being given a fresh server.
        if (pd->proto == IPPROTO_TCP && (pd->hdr.tcp->th_flags & (TH_SYN | TH_ACK)) != TH_SYN) {
          TraceDecision(kif, pd, lb_lbs, vs, nullptr);
          pflb_syn_expected(vs);
          *port_fail = 1;
          return nullptr;
        }
        l4lb_pm* member = nullptr;
        // lb_arg: where the selection leaves the persistence entry.
        pflb_select_server(lb_lbs, vs, naddr, nport, &member, kif, static_cast<pflb_sip_entry**>(lb_arg));
        TraceDecision(kif, pd, lb_lbs, vs, member);
        if (lb_member) *lb_member = member;
        // Null even if a rule matched above: the balancer's choice replaces it.
        return nullptr;
      }
      TraceDecision(kif, pd, lb_lbs, vs, nullptr);
    } else {
      TraceDecision(kif, pd, lb_lbs, nullptr, nullptr);
    }
  }
  if (!r) return nullptr;
  switch (r->action) {
    case PF_NAT:
      if (validator && pd->held_xlate) {
        // Its own port is taken by the very state being validated.
        pf_addrcpy(naddr, &pd->held_xlate->addr, pd->af);
        *nport = pd->held_xlate->port;
        break;
      }
      if (pf_get_sport(kif, pd->af, pd->proto, r, saddr, daddr, dport, naddr, nport, r->rpool.proxy_port[0],
                       r->rpool.proxy_port[1], sn)) {
        if (pf_dbg(kif, PF_DBG_GENERAL, 4)) {
          printf("%s: NAT proxy port allocation (%u-%u) failed\n", "pf_get_translation",
                 unsigned(r->rpool.proxy_port[0]), unsigned(r->rpool.proxy_port[1]));
        }
        *port_fail = 1;
        return nullptr;
      }
      break;
    case PF_BINAT: {
      if (pd->af != PF_AF_INET && pd->af != PF_AF_INET6) break;
      if (direction == PF_OUT) {
        pf_pooladdr* cur = r->rpool.cur;
        if (!cur || cur->addr.type != PF_ADDR_ADDRMASK) return nullptr;
        // Swaps the network bits and keeps the host bits. The inbound branch does the reverse with
        // the rule's source network, so each inside address pairs with one outside address.
        pf_poolmask(naddr, &cur->addr.v.a.addr, &cur->addr.v.a.mask, saddr, pd->af);
      } else {
        if (r->src.addr.type != PF_ADDR_ADDRMASK) return nullptr;
        pf_poolmask(naddr, &r->src.addr.v.a.addr, &r->src.addr.v.a.mask, daddr, pd->af);
      }
      break;
    }
    case PF_RDR: {
      // Redirection asks once and does not search for a free port, so it passes no init_addr.
      if (pf_map_addr(kif, pd->af, r, saddr, naddr, nullptr, sn)) return nullptr;
      pf_pooladdr* cur = r->rpool.cur;
      if (PoolType(&r->rpool) == PF_POOL_BITMASK && cur) {
        // pf_map_addr filled the host bits from the source, but a redirection keeps those of the
        // original destination. naddr is input and output here: its network bits stay and the rest
        // is replaced.
        pf_poolmask(naddr, naddr, &cur->addr.v.a.mask, daddr, pd->af);
      }
      uint16_t low = r->rpool.proxy_port[0], high = r->rpool.proxy_port[1];
      if (high) {
        int32_t span = int32_t(high) - int32_t(low) + 1;
        // Maps the port by its distance from the rule's first destination port, wrapping within
        // the proxy range. With first port 8000, proxy range 9000 to 9009 and dport 8013, span is
        // 10 and n is 13 % 10 + 9000 = 9003.
        int32_t n = (int32_t(pf_ntohs(dport)) - int32_t(pf_ntohs(r->dst.port[0]))) % span + int32_t(low);
        if (n > 65535) n -= 65535;
        *nport = pf_htons(uint16_t(n));
      } else if (low) {
        *nport = pf_htons(low);
      } else {
        *nport = dport;
      }
      break;
    }
    case PF_LB:
      break;
    default:
      return nullptr;
  }
  return r;
}

}  // namespace lumo
