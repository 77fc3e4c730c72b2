// Rule statistics and load-balancing data, read by position within one
// rule kind of a rule set under the tickets read just before.
#include <cstring>

#include "hxk/status.h"
#include "lumo2pf/lumo2pf_query.h"
#include "lumo2pf/lumo2pf_rulestats.h"
#include "lumo_pf/pf_ioctl.h"
#include "lumo_pf/pf_kern.h"

namespace lumo {

namespace {

// Answers two queries about a run of rules in one rule set: counters for any rule kind, and
// load-balancing data for redirect rules. Both start with Begin, which checks the body and reads
// the current tickets, then use RulesLeft to place the requested range within the list. The reply
// is written into the request body behind its header: first an array of rule ids, then an array of
// records, with b->returned giving how many are valid. Statistics come from one engine call,
// load-balancing data from one call per rule.
constexpr uint32_t kStatLen = sizeof(pf_rulestat), kDlbLen = sizeof(LumoRuleDlb);
constexpr uint8_t kKindRdr = 2;

// Ties a body kind to the list whose ticket and count apply and to the action number the engine
// expects.
struct KindRow {
  LumoTxnList list;
  uint32_t engine_kind;
};
// By the body's rule kind 0 to 5.
constexpr KindRow kKinds[] = {{kLumoListFilter, 0}, {kLumoListNat, 4}, {kLumoListRdr, 8},
                              {kLumoListRdr, 8},    {kLumoListIdp, 20}, {kLumoListEnv, 22}};

uint8_t* Numbers(LumoRuleStatsBody* b) { return reinterpret_cast<uint8_t*>(b + 1); }
// The records start after room for all wanted ids, not just the returned ones: with 3 wanted they
// begin 12 bytes past the ids. b->wanted must therefore not change during a command.
uint8_t* Records(LumoRuleStatsBody* b) { return Numbers(b) + size_t(b->wanted) * sizeof(uint32_t); }

// What both commands check and read before any rule: the body's room, the
// id, the by-position bit and the rule set's tickets.
uint32_t Begin(pfi_kif* kif, const char* fn, LumoRuleStatsBody* b, uint32_t len, uint32_t rec_len,
               LumoTicketRecord* t, uint32_t* status) {
  // Cleared first, so a refused request reports no entries.
  b->returned = 0;
  // Each entry takes a four-byte id plus one record, and the room is checked for the wanted number
  // of them.
  if (LUMOCheckObjArraySize(len, sizeof *b, uint32_t(sizeof(uint32_t)) + rec_len, b->wanted, status)) {
    return HXK_FAILURE;
  }
  if (!LumoIdFits(b->id, sizeof b->id)) {
    printf("%s: ruleset id %.64s is too long", fn, b->id);
    *status = kCmdBadMessage;
    return HXK_FAILURE;
  }
  // Only reading by position is handled; the bit must be set.
  if (!(b->request_flags & 1)) {
    printf("%s: getting rule by id is not supported!\n", fn);
    *status = kCmdKernelUnsupported;
    return HXK_FAILURE;
  }
  uint32_t rc = LUMOGetTicket(kif, b->id, t);
  // Other nonzero codes pass through to the caller without a status of their own.
  if (rc == HXK_FAILURE) *status = kCmdBadState;
  return rc;
}

// The rules left from the first position, or none when it is past them.
bool RulesLeft(pfi_kif* kif, const char* fn, const LumoRuleStatsBody* b, uint32_t count, uint32_t* left,
               uint32_t* status) {
  // Starting exactly at the end is allowed and leaves zero rules; only a start beyond it is
  // refused. With 10 rules, starting at 8 and wanting 5 leaves 2.
  if (b->first > count) {
    *status = kCmdInvalidArgument;
    return false;
  }
  *left = count - b->first < b->wanted ? count - b->first : b->wanted;
  if (LumoConversionTrace(kif)) printf("%s:  %u rules from #%u\n", fn, unsigned(*left), unsigned(b->first));
  return true;
}

uint32_t BadKind(pfi_kif* kif, const char* fn, uint8_t kind, uint32_t* status) {
  if (LumoConversionTrace(kif)) printf("%s:  bad rule type: %d\n", fn, int(kind));
  *status = kCmdInvalidArgument;
  return HXK_FAILURE;
}

}  // namespace

// Everything is cleared first, so without a valid pool counter the address kind stays 0, and an
// IPv4 address, 4 bytes, is followed by zeros.
void LumoFillRuleDlb(const pf_rule& r, uint32_t now, LumoRuleDlb* d) {
  memset(d, 0, sizeof *d);
  d->flows = r.states;
  d->now = now;
  d->persist_start = r.idle_since;
  d->persist_minutes = r.rpool.hold_minutes;
  if (r.rpool.opts & PF_POOL_COUNTER_VALID) {
    bool v6 = r.rpool.opts & PF_POOL_COUNTER_V6;
    d->addr_kind = v6 ? 2 : 1;
    memcpy(d->addr, &r.rpool.counter, v6 ? 16 : 4);
  }
}

uint32_t LUMOConversionGetStatOfRuleSet(pfi_kif* kif, void* body, uint32_t len, uint32_t* status) {
  static const char* const fn = "LUMOConversionGetStatOfRuleSet";
  auto* b = static_cast<LumoRuleStatsBody*>(body);
  LumoTicketRecord t;
  if (uint32_t rc = Begin(kif, fn, b, len, kStatLen, &t, status)) return rc;
  uint8_t kind = b->kind & 7;
  // The mask lets through 0 to 7 but the table has six rows, so 6 and 7 are refused before
  // indexing.
  if (kind >= sizeof kKinds / sizeof kKinds[0]) return BadKind(kif, fn, kind, status);
  const KindRow& row = kKinds[kind];
  uint32_t left;
  if (!RulesLeft(kif, fn, b, t.count[row.list], &left, status)) return HXK_FAILURE;
  pfioc_rulestats rq{};
  rq.action = row.engine_kind;
  rq.ticket = t.ticket[row.list];
  hxk_Strlcpy(rq.anchor, b->id, sizeof b->id);
  rq.count = b->wanted;
  rq.first = b->first;
  // The engine writes straight into the record area of the body, which is why the ids have to be
  // copied out afterwards.
  rq.buffer = uint64_t(uintptr_t(Records(b)));
  // The buffer is a kernel address, and the flag tells the engine so.
  if (int err = pfioctl_buf(kif, DIOCGETRULESTATS, &rq, sizeof rq, PF_IOCTL_KERNEL_ADDRS)) {
    printf("%s: could not get rule stats: %d\n", fn, err);
    *status = LumoEngineStatus(err, kCmdNoRule);
    return HXK_FAILURE;
  }
  // The engine never writes more than it was asked for.
  uint32_t n = rq.count < b->wanted ? rq.count : b->wanted;
  for (uint32_t i = 0; i < n; ++i) {
    pf_rulestat st;
    // Copied to a local because the record area can start at any multiple of four and need not
    // suit the structure's alignment.
    memcpy(&st, Records(b) + size_t(i) * kStatLen, sizeof st);
    memcpy(Numbers(b) + size_t(i) * sizeof(uint32_t), &st.rule_id, sizeof st.rule_id);
  }
  b->returned = n;
  return HXK_OK;
}

uint32_t LUMOConversionGetDlbOfRuleSet(pfi_kif* kif, void* body, uint32_t len, uint32_t* status) {
  static const char* const fn = "LUMOConversionGetDlbOfRuleSet";
  auto* b = static_cast<LumoRuleStatsBody*>(body);
  // M_NOWAIT may return null, so the result is tested. From here on errors go through rc instead
  // of returning, so that the free at the end is always reached.
  auto* pr = static_cast<pfioc_rule*>(malloc(sizeof(pfioc_rule), M_TEMP, M_NOWAIT | M_ZERO));
  if (!pr) {
    printf("%s: out of memory\n", fn);
    return HXK_NO_MEMORY;
  }
  LumoTicketRecord t;
  uint32_t rc = Begin(kif, fn, b, len, kDlbLen, &t, status);
  uint32_t left = 0;
  // Skipped when Begin failed, which keeps its return code. Load-balancing data exists here only
  // for kind 2.
  if (rc == HXK_OK && (b->kind & 7) != kKindRdr) {
    rc = BadKind(kif, fn, b->kind & 7, status);
  } else if (rc == HXK_OK && !RulesLeft(kif, fn, b, t.count[kLumoListRdr], &left, status)) {
    rc = HXK_FAILURE;
  }
  for (uint32_t i = 0; rc == HXK_OK && i < left; ++i) {
    // The engine writes the fetched rule into the same request, so ticket, position, action and
    // anchor are set afresh for each rule.
    memset(pr, 0, sizeof *pr);
    pr->ticket = t.ticket[kLumoListRdr];
    pr->nr = b->first + i;
    pr->rule.action = LumoRuleListAction(kLumoListRdr);
    hxk_Strlcpy(pr->anchor, b->id, sizeof pr->anchor);
    if (int err = pfioctl_buf(kif, DIOCGETRULE, pr, sizeof *pr, 0)) {
      // Entries already filled stand; only a first failure is an error.
      if (i != 0) break;
      printf("%s: could not get #%d rule\n", fn, int(pr->nr));
      *status = LumoEngineStatus(err, kCmdNoRule);
      rc = HXK_FAILURE;
      break;
    }
    LumoRuleDlb d;
    LumoFillRuleDlb(pr->rule, uint32_t(pf_time_second()), &d);
    memcpy(Records(b) + size_t(i) * kDlbLen, &d, sizeof d);
    memcpy(Numbers(b) + size_t(i) * sizeof(uint32_t), &pr->rule.rule_id, sizeof pr->rule.rule_id);
    // Raised only after both the record and the id are in place, so it never counts a partly
    // written entry.
    ++b->returned;
  }
  free(pr, M_TEMP);
  return rc;
}

}  // namespace lumo
