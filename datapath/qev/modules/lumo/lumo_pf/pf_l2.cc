// Layer-2 filtering: MAC spoof protection, the layer-2 rule walk behind a
// small per-instance result cache, and the ARP check against the
// spoofguard's addresses.
//
// The cache is 1024 slots of 64 bytes probed eight at a time; a slot
// carries the ruleset generation it was filled under, so a commit makes
// every slot stale at once.  It is read under the instance's L2 lock held
// shared and filled with it held exclusively; the rule walk between runs
// under neither, so two threads may fill slots for the same frame.
#include <cstring>

#include "ozn_wire_eth.h"
#include "pf_glue.h"
#include "pf_table.h"
#include "pfvar.h"

namespace lumo {

namespace {

// Upper bound only: an instance's l2cache_probes can lower the count but not raise it.
constexpr uint32_t kProbes = 8;
// ARP's other hardware type for Ethernet addresses: IEEE 802 networks.
constexpr uint16_t kArpHtypeIeee802 = 6;
constexpr uint8_t kArpIpv4Len = 4;
// The spoofguard rule an ARP check reports under: none, the MAC's, the IP's.
constexpr int kArpRule = 10, kArpRuleMac = 11, kArpRuleIp = 12;

// Hashed and compared as raw bytes, so each byte has to be set the same way for equal frames;
// MakeKey is the one place that builds it.
struct L2Key {
  uint8_t dst[6];
  uint8_t src[6];
  uint32_t gen;
  uint16_t ethertype;  // network order; PF_ETHERTYPE_LENGTH for an 802.3 length
  uint8_t dir;
  // Rules on the filter's own MAC read it: a new one makes the slot stale.
  uint8_t own[6];
  // Brings the fields to exactly 32 bytes (6+6+4+2+1+6+7), which leaves the compiler no padding
  // with unset contents to upset a hash or memcmp.
  uint8_t zero[7];
};
static_assert(sizeof(L2Key) == 32);

// The key has to stay the first member: pf_print_l2_cache_entry takes a pointer to either type and
// reads it as a key.
struct L2Entry {
  L2Key key;
  uint64_t last_used;  // timer cycles; 0 never used
  pf_rule* rule;
  pf_rule* anchor;
  pf_ruleset* ruleset;
};
static_assert(sizeof(L2Entry) == 64);

bool Dbg(const pfi_kif* kif, int above) { return pf_dbg(kif, PF_DBG_L2, above); }

L2Entry* Slots(pfi_kif* kif) { return static_cast<L2Entry*>(kif->l2cache); }

// The probe number is hashed along with the key, so the probes of one key scatter over the table
// instead of running through neighbours. With 1024 slots the mask is 1023; two probes may land on
// the same slot, which merely costs a repeated look.
uint32_t Index(const pfi_kif* kif, const L2Key& key, uint32_t probe) {
  uint8_t buf[sizeof key + 4];
  memcpy(buf, &key, sizeof key);
  memcpy(buf + sizeof key, &probe, 4);
  return pf_hash_bytes(buf, sizeof buf) & kif->l2cache_mask;
}

void MakeKey(const pfi_kif* kif, const uint8_t* frame, uint16_t ethertype, int dir, L2Key* key) {
  memset(key, 0, sizeof *key);
  const auto* eth = OZN_HdrAt<OZN_EthHdr>(frame);
  memcpy(key->dst, eth->dst, sizeof key->dst);
  memcpy(key->src, eth->src, sizeof key->src);
  // Taken before the rule walk, so a result is filed under the generation seen at the start and
  // not one that arrived meanwhile.
  key->gen = kif->ruleset_gen;
  key->ethertype = ethertype;
  key->dir = uint8_t(dir);
  memcpy(key->own, kif->spoofguard_mac, 6);
}

// Needs l2_lock held at least shared. On a miss the three results are left untouched, and the
// caller has to walk the rules.
bool CacheLookup(pfi_kif* kif, const L2Key& key, pf_rule** r, pf_rule** a, pf_ruleset** rs) {
  const char* fn = "pf_l2_cache_lookup";
  if (Dbg(kif, 6)) pf_print_l2_cache_entry(&key, "pf_l2_cache_lookup: find");
  L2Entry* slots = Slots(kif);
  uint32_t probes = kif->l2cache_probes < kProbes ? kif->l2cache_probes : kProbes;
  for (uint32_t i = 0; i < probes; ++i) {
    uint32_t idx = Index(kif, key, i);
    if (Dbg(kif, 6)) {
      uint32_t hash = idx;
      printf("%s: %d, hash: %x, mask: %d(%x), idx: %d\n", fn, int(i), hash, int(kif->l2cache_mask), kif->l2cache_mask,
             int(idx));
      pf_print_l2_cache_entry(&slots[idx], fn);
    }
    L2Entry& e = slots[idx];
    // The comparison takes in the generation and the filter's own MAC, so a change in either turns
    // an old slot into a miss without clearing the table.
    if (memcmp(&e.key, &key, sizeof key) == 0) {
      if (Dbg(kif, 5)) printf("%s: found l2 cache entry\n", "pf_test_l2");
      // Readers holding the lock shared may stamp one slot at the same time, hence the atomic
      // store. Relaxed order is enough because the stamp just ranks slots by age.
      __atomic_store_n(&e.last_used, pf_timer_cycles(), __ATOMIC_RELAXED);
      *r = e.rule;
      *a = e.anchor;
      *rs = e.ruleset;
      return true;
    }
  }
  if (Dbg(kif, 5)) printf("%s: no cache entry found\n", fn);
  return false;
}

// Needs l2_lock held exclusively. Takes the first unused or stale slot among the key's probes,
// otherwise the least recently used one. It doesn't look for a copy of the key already present; a
// duplicate costs a slot, and lookup answers from the first in probe order.
void CacheInsert(pfi_kif* kif, const L2Key& key, pf_rule* r, pf_rule* a, pf_ruleset* rs) {
  const char* fn = "pf_l2_cache_result";
  if (Dbg(kif, 6)) pf_print_l2_cache_entry(&key, "pf_l2_cache_result: key");
  L2Entry* slots = Slots(kif);
  uint32_t probes = kif->l2cache_probes < kProbes ? kif->l2cache_probes : kProbes;
  L2Entry* chosen = nullptr;
  L2Entry* oldest = nullptr;
  uint32_t oldest_idx = 0;
  for (uint32_t i = 0; i < probes && !chosen; ++i) {
    uint32_t idx = Index(kif, key, i);
    L2Entry& e = slots[idx];
    // Compared with the instance's present generation, not the key's, so a slot left by an earlier
    // ruleset is taken however recently it was hit.
    if (e.last_used == 0 || e.key.gen != kif->ruleset_gen) {
      if (Dbg(kif, 5)) printf("%s: found available entry at idx: %d\n", fn, int(idx));
      chosen = &e;
    } else if (!oldest || e.last_used < oldest->last_used) {
      // With stamps 900, 400 and 700 the second slot is kept: 400 replaces 900, and 700 is not
      // below 400.
      oldest = &e;
      oldest_idx = idx;
    }
  }
  if (!chosen) {
    if (Dbg(kif, 5)) printf("%s: no available entry found, using oldest at idx: %ld\n", fn, long(oldest_idx));
    chosen = oldest;
  }
  // Reached with nothing chosen only when the instance allows zero probes.
  if (!chosen) return;
  chosen->key = key;
  chosen->last_used = pf_timer_cycles();
  chosen->rule = r;
  chosen->anchor = a;
  chosen->ruleset = rs;
}

// A MAC endpoint of a layer-2 rule.
bool MacMatches(const pf_rule_addr* ep, const uint8_t* mac) {
  // Cleared first because a MAC fills just six bytes of the address.
  pf_addr a{};
  memcpy(&a, mac, 6);
  switch (ep->addr.type) {
    case PF_ADDR_TABLE:
      // A table endpoint without a table matches nothing. Negation is left to the caller.
      return ep->addr.p.tbl && pfr_match_addr(ep->addr.p.tbl, &a, PF_AF_LINK);
    case PF_ADDR_ADDRMASK: {
      static const uint8_t kZero[6] = {};
      // An all-zero mask means any MAC, so the address beside it isn't looked at.
      if (memcmp(&ep->addr.v.a.mask, kZero, 6) == 0) return true;
      return pf_match_addr(0, &ep->addr.v.a.addr, &ep->addr.v.a.mask, &a, PF_AF_LINK) != 0;
    }
    default:
      return true;
  }
}

// The walk over the layer-2 rules; the instance's default rule answers
// when none matches.
void Walk(pfi_kif* kif, const uint8_t* frame, uint16_t ethertype, int dir, pf_rule** rm, pf_rule** am,
          pf_ruleset** rsm) {
  pf_walk walk;
  walk.depth = 0;
  pf_ruleset* ruleset = &kif->main_ruleset;
  pf_rule* a = nullptr;
  int match = 0;
  *rm = &kif->default_rule;
  *am = nullptr;
  *rsm = ruleset;
  const auto* eth = OZN_HdrAt<OZN_EthHdr>(frame);
  pf_rule* r = ruleset->rules[PF_RULESET_FILTER].active.ptr->first;
  while (r) {
    pf_counter_inc(r->evaluations);
    // Equality means the rule does not apply: no match on a plain rule (0 == 0) or a match on a
    // negated one (1 == 1). The skip pointer then passes the following rules that share the same
    // interface test.
    if (pfi_kif_match(r->kif, kif) == (r->kif_not != 0)) {
      r = r->skip[PF_SKIP_IFP];
    } else if (r->direction && r->direction != dir) {
      r = r->skip[PF_SKIP_DIR];
    } else if (r->af != PF_AF_LINK) {
      r = pf_rulequeue::next(r);
    } else if (r->ethertype && (r->ethertype == ethertype) == (r->ethertype_not != 0)) {
      // A rule ethertype of 0 applies to all frames; otherwise the same equality test as for the
      // interface handles negation.
      r = pf_rulequeue::next(r);
    } else if (MacMatches(&r->src, eth->src) != !r->src.neg) {
      // A plain rule is passed over when the MAC doesn't match (false != true), a negated one when
      // it does (true != false).
      r = pf_rulequeue::next(r);
    } else if (MacMatches(&r->dst, (r->dst.addr.iflags & PFI_AFLAG_OWN_MAC) ? kif->spoofguard_mac : eth->dst) !=
               !r->dst.neg) {
      r = pf_rulequeue::next(r);
    } else if (pf_walk_take(kif, &walk, &ruleset, PF_RULESET_FILTER, &r, &a, &match, rm, am, rsm)) {
      break;
    }
    // Running out of rules inside an anchor isn't the end: stepping out may set r to a rule to go
    // on with. The walk stops when this returns true or r stays null.
    if (!r && pf_step_out_of_anchor(kif, &walk, &ruleset, PF_RULESET_FILTER, &r, &a, &match)) break;
  }
}

}  // namespace

void pf_print_l2_cache_entry(const void* key_or_entry, const char* prefix) {
  const auto* k = static_cast<const L2Key*>(key_or_entry);
  printf("%s: dst:%02x:%02x:%02x:%02x:%02x:%02x, src: %02x:%02x:%02x:%02x:%02x:%02x, ether_type: %04x, dir: %d, "
         "ruleset_gen: %d\n",
         prefix, k->dst[0], k->dst[1], k->dst[2], k->dst[3], k->dst[4], k->dst[5], k->src[0], k->src[1], k->src[2],
         k->src[3], k->src[4], k->src[5], pf_ntohs(k->ethertype), int(k->dir), int(k->gen));
}

// Returns 1 when the frame must be dropped and 0 when it may go on. The ARP header is expected at
// offset 0 of the packet. The counters tell outcomes apart: 0 unreadable or wrong lengths, 1 not a
// kind checked here, 2 wrong sender MAC, 3 wrong sender IP, 4 passed.
int pf_spoofcheck_arp(pfi_kif* kif, mbuf* m, uint16_t* action, uint16_t* reason, int* rule_no) {
  *rule_no = kArpRule;
  uint8_t h[OZN_ARP_LEN];
  const auto* arp = OZN_HdrAt<OZN_ArpHdr>(h);
  // The fixed part first: hardware and protocol types and lengths, operation.
  constexpr int kFixed = offsetof(OZN_ArpHdr, sha);
  if (!pf_pull_hdr(m, 0, h, kFixed, action, reason, PF_AF_LINK)) {
    pf_counter_inc(kif->arp_counters[0]);
    return 1;
  }
  uint16_t hrd = arp->htype.Get(), pro = arp->ptype.Get(), op = arp->op.Get();
  uint8_t hln = arp->hlen, pln = arp->plen;
  // Other protocols and operations leave here with 0, before any address is compared. A wrong
  // hardware length does so only for the IEEE 802 type; with the Ethernet type it goes on to the
  // length test below and returns 1.
  if (!((hrd == OZN_ARP_HTYPE_ETHERNET || hrd == kArpHtypeIeee802) && pro == OZN_ETHERTYPE_IPV4 &&
        (op == OZN_ARP_OP_REQUEST || op == OZN_ARP_OP_REPLY) && (hrd != kArpHtypeIeee802 || hln == OZN_ETH_ALEN))) {
    pf_counter_inc(kif->arp_counters[1]);
    return 0;
  }
  // The lengths are tested before the second pull because the sender fields sit at these offsets
  // only for 6-byte MACs and 4-byte IPv4 addresses.
  if (hln != OZN_ETH_ALEN || pln != kArpIpv4Len ||
      !pf_pull_hdr(m, kFixed, h + kFixed, int(OZN_ARP_LEN) - kFixed, action, reason, PF_AF_LINK)) {
    pf_counter_inc(kif->arp_counters[0]);
    return 1;
  }
  // This is the sender address inside the ARP body, which can differ from the Ethernet source that
  // pf_test_l2 compares.
  if (memcmp(arp->sha, kif->spoofguard_cfg.mac, OZN_ETH_ALEN) != 0) {
    *action = PF_DROP;
    *reason = PFRES_SPOOFGUARD;
    *rule_no = kArpRuleMac;
    pf_counter_inc(kif->arp_counters[2]);
    return 1;
  }
  pf_addr sender{};
  sender.addr32[0] = arp->spa.Raw();
  if (!pfr_match_spoofguard_addr(kif, &sender, PF_AF_INET)) {
    *action = PF_DROP;
    *reason = PFRES_SPOOFGUARD;
    *rule_no = kArpRuleIp;
    pf_counter_inc(kif->arp_counters[3]);
    return 1;
  }
  pf_counter_inc(kif->arp_counters[4]);
  return 0;
}

int pf_test_l2(int dir, ifnet* ifp, mbuf* m, const uint8_t* frame, uint16_t ethertype, void* flow_info,
               pf_flow_action_params* result) {
  pfi_kif* kif = ifp->if_pf_kif;
  // Folds 802.3 lengths into one value, so frames of length 60 and 100 between the same MACs share
  // a cache slot.
  if (pf_ntohs(ethertype) < PF_ETHERTYPE_MIN) ethertype = PF_ETHERTYPE_LENGTH;
  uint16_t action = PF_PASS, reason = PFRES_MATCH;
  pf_rule* r = nullptr;
  pf_rule* a = nullptr;
  pf_ruleset* rs = nullptr;
  m->m_kif = kif;
  // Held shared until the end, as the rule, anchor and ruleset pointers are still used for
  // counting, reporting and logging.
  rw_rlock(&kif->lock);
  const auto* eth = OZN_HdrAt<OZN_EthHdr>(frame);
  if (kif->spoofguard_on && dir == PF_OUT && memcmp(eth->src, kif->spoofguard_cfg.mac, OZN_ETH_ALEN) != 0) {
    if (Dbg(kif, 5)) printf("%s: L2 packet is dropped by spoofguard\n", "pf_test_l2");
    action = PF_DROP;
    reason = PFRES_SPOOFGUARD;
    pf_counter_inc(kif->counters[PFRES_SPOOFGUARD]);
    pf_counter_inc(kif->l2_spoofguard_drops);
    // A built-in rule stands in for a walked one, so the counting and logging below work the same;
    // anchor and ruleset stay null.
    r = &pf_spoofguard_rule_mac;
  } else {
    L2Key key;
    MakeKey(kif, frame, ethertype, dir, &key);
    rw_rlock(&kif->l2_lock);
    bool hit = kif->l2cache && CacheLookup(kif, key, &r, &a, &rs);
    // The results were copied out of the slot, so another thread may overwrite it once the lock is
    // dropped.
    rw_runlock(&kif->l2_lock);
    if (!hit) {
      rw_rlock(&pf_task_lock);
      Walk(kif, frame, ethertype, dir, &r, &a, &rs);
      rw_runlock(&pf_task_lock);
      rw_wlock(&kif->l2_lock);
      // The generation may have moved during the walk: the slot then
      // carries the one the walk started under, stale from the first.
      if (kif->l2cache) CacheInsert(kif, key, r, a, rs);
      rw_wunlock(&kif->l2_lock);
    }
    pf_counter_inc(kif->counters[PFRES_MATCH]);
    reason = PFRES_MATCH;
    // r is not null here: Walk starts from the default rule, and slots are filled from its
    // results.
    action = r->action;
    pf_counter_inc(r->matches);
  }
  // Runs after a cache hit too, since the ARP sender addresses are not part of the key.
  if (kif->spoofguard_on && dir == PF_OUT && ethertype == pf_htons(OZN_ETHERTYPE_ARP)) {
    int rule_no = kArpRule;
    if (pf_spoofcheck_arp(kif, m, &action, &reason, &rule_no) == 1) {
      // A failed ARP check overrides a pass from the rules, and the frame is then counted against
      // a spoofguard rule instead of the matched one.
      action = PF_DROP;
      r = rule_no == kArpRuleIp    ? &pf_spoofguard_rule_ip
          : rule_no == kArpRuleMac ? &pf_spoofguard_rule_mac
                                   : &pf_spoofguard_rule;
    }
  }
  uint32_t len = uint32_t(m->m_pkthdr_len);
  if (r) {
    // Index 1 counts outbound frames, 0 inbound.
    int d = dir == PF_OUT ? 1 : 0;
    pf_counter_inc(r->packets[d]);
    pf_counter_add(r->bytes[d], len);
    if (flow_info) memcpy(flow_info, &r->rule_id, sizeof r->rule_id);
  }
  bool ip = ethertype == pf_htons(OZN_ETHERTYPE_IPV4) || ethertype == pf_htons(OZN_ETHERTYPE_IPV6);
  // Passed IPv4 and IPv6 frames are not reported from here: a passed ARP frame is, a passed IPv4
  // frame isn't, and a dropped one is whatever its type.
  if (action == PF_DROP || action == PF_REJECT || (action == PF_PASS && !ip)) {
    LumoL2PktCallback(kif->drop_report_ctx, r ? r->report_flags & PF_REPORT_QUIET : 0, frame, ethertype, len,
                      uint8_t(action), r ? r->rule_id : 0, dir);
  }
  if (r && r->log) pflog_packet_l2(kif, m, frame, ethertype, uint8_t(dir), reason, uint8_t(action), r, a, rs);
  if (result) result->reason = reason;
  rw_runlock(&kif->lock);
  return action;
}

}  // namespace lumo
