// Rule and anchor reads of the configuration dispatcher: rule counts and
// tickets, one active rule as the caller loaded it, counter clearing and
// the anchors below a path.  They run under the instance lock only.
#include <cerrno>
#include <cstring>

#include "pf_alg.h"
#include "pf_ioctl.h"
#include "pf_table.h"
#include "pfvar.h"

namespace lumo {

// The same bytes hold either a numeric label id or its name. The id is read out first, because
// writing the name overwrites it; an id of 0 means no label and is left alone.
void pf_rtlabel_copyout(pf_addr_wrap* a) {
  uint32_t id;
  memcpy(&id, &a->v, sizeof id);
  // This engine resolves no route labels.
  if (a->type == PF_ADDR_RTLABEL && id) hxk_Strlcpy(a->v.rtlabelname, "?", sizeof a->v.rtlabelname);
}

// Copies the whole rule, then replaces or clears what has meaning only inside the engine. The live
// rule is used for the checks and is not altered; all rewriting happens in the caller's record.
int pf_rule_copyout(pfi_kif* kif, pf_ruleset* rs, pf_rule* r, pfioc_rule* pr) {
  memcpy(&pr->rule, r, sizeof pr->rule);
  if (pf_anchor_copyout(rs, r, pr->anchor_call)) {
    printf("rule is being updated in ruleset %s\n", (pr->anchor[0] ? pr->anchor : "main-rulset"));
    return EBUSY;
  }
  if (pf_verify_tbladdr(kif, &r->src.addr)) {
    printf("rule %d of ruleset %s has bad src: %d\n", int(r->rule_id), (pr->anchor[0] ? pr->anchor : "main-rulset"),
           int((kif->flags & PF_KIF_FLAG_GLOBAL_TABLES) != 0));
    return EIO;
  }
  if (pf_verify_tbladdr(kif, &r->dst.addr)) {
    printf("rule %d of ruleset %s has bad dst: %d\n", int(r->rule_id), (pr->anchor[0] ? pr->anchor : "main-rulset"),
           int((kif->flags & PF_KIF_FLAG_GLOBAL_TABLES) != 0));
    return EIO;
  }
  pf_tbladdr_copyout(&pr->rule.src.addr);
  pf_tbladdr_copyout(&pr->rule.dst.addr);
  for (pf_rule_addr* ep : {&pr->rule.src, &pr->rule.dst}) pf_rtlabel_copyout(&ep->addr);
  for (int i = 0; i < PF_SKIP_COUNT; ++i) {
    // A skip pointer becomes the number of the rule it leads to, or 0xffffffff when there is none.
    // The number fills the first four bytes of the slot and the rest is zero, so no pointer bytes
    // remain.
    uint32_t nr = r->skip[i] ? r->skip[i]->nr : uint32_t(-1);
    memset(&pr->rule.skip[i], 0, sizeof pr->rule.skip[i]);
    memcpy(&pr->rule.skip[i], &nr, sizeof nr);
  }
  pr->rule.kif = nullptr;
  pr->rule.anchor = nullptr;
  pr->rule.overload_tbl = nullptr;
  // Words only the kernel reads.
  pr->rule.entries.next = pr->rule.entries.prev = nullptr;
  pr->rule.ruleid_link.next = pr->rule.ruleid_link.prev = nullptr;
  pf_alg_export(&pr->rule.alg);  // the decoder as its gateway type
  // Queue state and pool ownership describe the loaded rule, not the copy, which owns nothing.
  pr->rule.in_queue = 0;
  pr->rule.released = 0;
  pr->rule.owns_pool = 0;
  memset(&pr->rule.rpool.list, 0, sizeof pr->rule.rpool.list);
  pr->rule.rpool.cur = nullptr;
  for (pf_rule_profile& p : pr->rule.profile) p.tbl = nullptr;
  return 0;
}

namespace {

// DIOCGETRULE's action: also clear the rule's counters.
constexpr uint32_t kGetAndClear = 1;

// The ruleset and rule-list number a rule request names; EINVAL when either
// is unknown.
int FindList(pfi_kif* kif, pfioc_rule* pr, pf_ruleset** rs, int* rs_num) {
  // The path comes from the caller and is terminated here, before the lookup and the messages read
  // it as a string.
  pr->anchor[sizeof pr->anchor - 1] = '\0';
  *rs = pf_find_ruleset(kif, pr->anchor);
  if (!*rs) return EINVAL;
  *rs_num = pf_get_ruleset_number(pr->rule.action);
  return *rs_num >= PF_RULESET_MAX ? EINVAL : 0;
}

const char* PathOf(const pfioc_rule* pr) { return pr->anchor[0] ? pr->anchor : "main-rulset"; }

// Shared by the get-and-clear action and by the clearing of the main ruleset, so both reset the
// same set of counters.
void ClearCounters(pf_rule* r) {
  r->evaluations = 0;
  r->packets[0] = r->packets[1] = 0;
  r->bytes[0] = r->bytes[1] = 0;
  r->matches = 0;
  r->states_tot = 0;
}

int GetRules(pfi_kif* kif, pfioc_rule* pr) {
  pf_ruleset* rs;
  int rs_num;
  if (int err = FindList(kif, pr, &rs, &rs_num)) return err;
  auto& k = rs->rules[rs_num];
  pf_rule* tail = k.active.ptr->last;
  // Rules are numbered from 0, so the last number plus one is the count: a last rule numbered 4
  // gives 5, an empty list gives 0. The ticket returned with it is what DIOCGETRULE must present.
  pr->nr = tail ? tail->nr + 1 : 0;
  pr->ticket = k.active.ticket;
  pr->commit_time = rs->commit_time;
  pr->gen = rs->commit_gen;
  return 0;
}

pf_rule* FindActive(const pf_ruleset_view* view, const pfioc_rule* pr) {
  // A number of 0xffffffff switches to lookup by rule_id2, which takes the first rule in list
  // order whose id is not below the one given. With ids 10, 20, 30, asking for 15 finds 20, and
  // asking for 21 moves on to 30.
  if (pr->nr != uint32_t(-1)) return pf_rule_by_nr(view, pr->nr);
  for (pf_rule* r = view->ptr->first; r; r = pf_rulequeue::next(r)) {
    if (r->rule_id2 >= pr->rule.rule_id2) return r;
  }
  return nullptr;
}

int GetRule(pfi_kif* kif, pfioc_rule* pr) {
  pf_ruleset* rs;
  int rs_num;
  if (int err = FindList(kif, pr, &rs, &rs_num)) return err;
  auto& k = rs->rules[rs_num];
  // A changed ticket means the rule numbers the caller learned may no longer fit this list, so it
  // has to start again from DIOCGETRULES.
  if (pr->ticket != k.active.ticket) {
    printf("ruleset %s is being updated\n", PathOf(pr));
    return EBUSY;
  }
  pf_rule* r = FindActive(&k.active, pr);
  if (!r) {
    printf("rule is missing from ruleset %s\n", PathOf(pr));
    return EBUSY;
  }
  if (int err = pf_rule_copyout(kif, rs, r, pr)) return err;
  // The counters are cleared after the copy succeeded, so the caller gets the final values and a
  // failed read loses nothing.
  if (pr->action == kGetAndClear) ClearCounters(r);
  // Rules without a time condition always count as in effect; for the others the answer holds for
  // the moment of this call.
  pr->in_effect = 1;
  if (r->attr_flags & PF_ATTR_TIME_BASED) {
    hxk_TimeVal tv;
    hxk_GetTimeOfDay(&tv);
    int64_t now = tv.sec;
    pr->in_effect = uint8_t(pf_rule_time_based_lookup(kif, r, &now) != 0);
  }
  return 0;
}

void ClearRuleCounters(pfi_kif* kif) {
  // Covers the active filter rules of the main ruleset. Rules inside anchors and in the other rule
  // lists keep their counts.
  pf_rulequeue* q = kif->main_ruleset.rules[PF_RULESET_FILTER].active.ptr;
  for (pf_rule* r = q->first; r; r = pf_rulequeue::next(r)) ClearCounters(r);
}

// The main ruleset's children are the anchors without a parent.
template <typename Fn>
int EachChild(pfi_kif* kif, pfioc_ruleset* rq, Fn fn) {
  // Calls fn for each direct child of the path until it returns true. Stopping early and reaching
  // the end both return 0, so a caller that searches must record its own success.
  rq->path[sizeof rq->path - 1] = '\0';
  pf_ruleset* rs = pf_find_ruleset(kif, rq->path);
  if (!rs) return EINVAL;
  if (!rs->anchor) {
    // This tree holds anchors of every depth, hence the test for a parent; below an anchor, its
    // own children tree is walked instead.
    for (pf_anchor* a = kif->anchors.min(); a; a = pf_anchor_global::next(a)) {
      if (!a->parent && fn(a)) return 0;
    }
    return 0;
  }
  for (pf_anchor* a = rs->anchor->children.min(); a; a = pf_anchor_node::next(a)) {
    if (fn(a)) return 0;
  }
  return 0;
}

int GetRulesets(pfi_kif* kif, pfioc_ruleset* rq) {
  uint32_t n = 0;
  int err = EachChild(kif, rq, [&](pf_anchor*) {
    ++n;
    return false;
  });
  if (!err) rq->nr = n;
  return err;
}

int GetRuleset(pfi_kif* kif, pfioc_ruleset* rq) {
  uint32_t i = 0;
  bool found = false;
  int err = EachChild(kif, rq, [&](pf_anchor* a) {
    // The index follows the same walk that GetRulesets counts, starting at 0: for 1 the first
    // child is passed over and the second matches. No ticket guards the pair, so anchors added or
    // removed between calls shift the indexes. An index past the end gives EBUSY.
    if (i++ != rq->nr) return false;
    hxk_Strlcpy(rq->name, a->name, sizeof rq->name);
    found = true;
    return true;
  });
  if (err) return err;
  return found ? 0 : EBUSY;
}

// Counters of a run of active rules, written at the address the record
// carries: the user's when the record came from user space.
int GetRuleStats(pfi_kif* kif, pfioc_rulestats* rq) {
  rq->anchor[63] = '\0';
  if (!rq->buffer) {
    printf("no rule stats buffer\n");
    return EINVAL;
  }
  pf_ruleset* rs = pf_find_ruleset(kif, rq->anchor);
  if (!rs) {
    printf("rule set %s is not found\n", rq->anchor);
    return EINVAL;
  }
  int rs_num = pf_get_ruleset_number(uint8_t(rq->action));
  if (rs_num >= PF_RULESET_MAX) {
    printf("bad rule action %d\n", int(uint8_t(rq->action)));
    return EINVAL;
  }
  auto& k = rs->rules[rs_num];
  if (rq->ticket != k.active.ticket) {
    printf("ruleset %s is being updated\n", rq->anchor[0] ? rq->anchor : "main-rulset");
    return EBUSY;
  }
  pf_rule* r = k.active.ptr->first;
  // Skips to the first rule wanted. Running off the end leaves a null rule, which yields a count
  // of 0 below and not an error.
  for (uint32_t i = 0; r && i < rq->first; ++i) r = pf_rulequeue::next(r);
  uint32_t n = 0;
  // Counts what is really there before anything is allocated. With 10 rules, a start of 8 and a
  // request for 5, the count comes back as 2.
  for (pf_rule* c = r; c && n < rq->count; c = pf_rulequeue::next(c)) ++n;
  rq->count = n;
  if (n == 0) return 0;
  // A user's address is written only after the locks are let go.
  bool user = !pf_ioctl_kernel_addrs();
  pf_rulestat* out = reinterpret_cast<pf_rulestat*>(uintptr_t(rq->buffer));
  // For a user's address the records are gathered in a temporary buffer; an in-kernel caller's
  // address is written directly.
  if (user) {
    out = static_cast<pf_rulestat*>(malloc(size_t(n) * sizeof *out, M_TEMP, M_NOWAIT | M_ZERO));
    if (!out) return ENOMEM;
  }
  for (uint32_t i = 0; i < n; ++i, r = pf_rulequeue::next(r)) {
    pf_rulestat st{};
    st.rule_id = r->rule_id;
    st.evaluations = r->evaluations;
    st.matches = r->matches;
    st.states_tot = r->states_tot;
    memcpy(st.packets, r->packets, sizeof st.packets);
    memcpy(st.bytes, r->bytes, sizeof st.bytes);
    // Each record is built locally and copied as bytes, so the destination need not be aligned for
    // the type.
    memcpy(&out[i], &st, sizeof st);
  }
  // The temporary buffer is handed over with the user's address and must not be freed here.
  if (user) pf_ioctl_defer_copyout(out, size_t(n) * sizeof *out, rq->buffer);
  return 0;
}

}  // namespace

int pf_ioctl_rules(pfi_kif* kif, uint32_t cmd, void* addr) {
  // Handled ahead of the null check because this command takes no record.
  if (cmd == DIOCCLRRULECTRS) {
    ClearRuleCounters(kif);
    return 0;
  }
  if (!addr) return EINVAL;
  switch (cmd) {
    case DIOCGETRULES:
      return GetRules(kif, static_cast<pfioc_rule*>(addr));
    case DIOCGETRULE:
      return GetRule(kif, static_cast<pfioc_rule*>(addr));
    case DIOCGETRULESETS:
      return GetRulesets(kif, static_cast<pfioc_ruleset*>(addr));
    case DIOCGETRULESET:
      return GetRuleset(kif, static_cast<pfioc_ruleset*>(addr));
    case DIOCGETRULESTATS:
      return GetRuleStats(kif, static_cast<pfioc_rulestats*>(addr));
    default:
      return ENODEV;
  }
}

}  // namespace lumo
