// Rule-set queries: which rule sets a filter has, which ones its main rule
// set enters first, and how many rules a rule set holds.
#include <cstring>

#include "hxk/status.h"
#include "lumo2pf/lumo2pf_query.h"
#include "lumo_pf/pf_ioctl.h"
#include "lumo_pf/pf_kern.h"

namespace lumo {

namespace {

struct ListQuery {
  LumoTxnList list;
  uint8_t action;
};
constexpr ListQuery kListQueries[] = {
    {kLumoListFilter, PF_PASS}, {kLumoListEnv, PF_GOTO_FILTER}, {kLumoListNat, PF_NAT},
    {kLumoListRdr, PF_RDR},     {kLumoListIdp, PF_IDP_DETECT},
};

}  // namespace

uint8_t LumoRuleListAction(LumoTxnList list) {
  for (const ListQuery& q : kListQueries) {
    if (q.list == list) return q.action;
  }
  return PF_PASS;
}

uint32_t LUMOConversionGetRuleSetCount(pfi_kif* kif, void* body, uint32_t, uint32_t* status) {
  static const char* const fn = "LUMOConversionGetRuleSetCount";
  pfioc_ruleset rq{};
  if (int err = pfioctl_buf(kif, DIOCGETRULESETS, &rq, sizeof rq, 0)) {
    printf("%s: failed to get ruleset count: %d\n", fn, err);
    *status = LumoEngineStatus(err, kCmdBadState);
    return HXK_FAILURE;
  }
  memcpy(body, &rq.nr, sizeof rq.nr);
  if (LumoConversionTrace(kif)) printf("%s:  got %d rulesets\n", fn, int(rq.nr));
  return HXK_OK;
}

uint32_t LUMOConversionGetRuleSetList(pfi_kif* kif, void* body, uint32_t len, uint32_t* status) {
  static const char* const fn = "LUMOConversionGetRuleSetList";
  auto* b = static_cast<LumoRuleSetListBody*>(body);
  b->returned = 0;
  if (LUMOCheckObjArraySize(len, sizeof *b, kLumoRuleSetIdLen, b->wanted, status)) return HXK_FAILURE;
  char* ids = reinterpret_cast<char*>(b + 1);
  for (uint32_t i = 0; i < b->wanted; ++i) {
    pfioc_ruleset rq{};
    rq.nr = b->first + i;
    if (int err = pfioctl_buf(kif, DIOCGETRULESET, &rq, sizeof rq, 0)) {
      // A short list is still a list; only an empty one is an error.
      if (i != 0) break;
      printf("%s: failed to get #%d ruleset\n", fn, 0);
      *status = err == 16 ? kCmdBadState : LumoEngineStatus(err, kCmdNoRuleset);
      return HXK_FAILURE;
    }
    memcpy(ids + size_t(i) * kLumoRuleSetIdLen, rq.name, kLumoRuleSetIdLen);
    ++b->returned;
    if (LumoConversionTrace(kif)) printf("%s: Find ruleset #%d : %s\n", fn, int(rq.nr), rq.name);
  }
  return HXK_OK;
}

uint32_t LUMOConversionGetRootRuleSet(pfi_kif* kif, void* body, uint32_t, uint32_t* status) {
  static const char* const fn = "LUMOConversionGetRootRuleSet";
  bool trace = LumoConversionTrace(kif);
  auto* b = static_cast<LumoRootRuleSetBody*>(body);
  memset(b->l3, 0, sizeof b->l3);
  memset(b->l2, 0, sizeof b->l2);
  auto* pr = static_cast<pfioc_rule*>(malloc(sizeof(pfioc_rule), M_TEMP, M_NOWAIT | M_ZERO));
  if (!pr) {
    printf("%s: out of memory\n", fn);
    return HXK_NO_MEMORY;
  }
  LumoTicketRecord t;
  uint32_t rc = LUMOGetTicket(kif, "", &t);
  if (rc != HXK_OK) {
    if (rc == HXK_FAILURE) *status = kCmdBadState;
  } else if (t.count[kLumoListFilter] == 0) {
    printf("%s: no rules found in global anchor\n", fn);
  }
  // Walking backwards leaves the first jump of each layer in rule order.
  for (uint32_t n = t.count[kLumoListFilter]; rc == HXK_OK && n-- > 0;) {
    memset(pr, 0, sizeof *pr);
    pr->ticket = t.ticket[kLumoListFilter];
    pr->nr = n;
    pr->rule.action = PF_PASS;
    if (int err = pfioctl_buf(kif, DIOCGETRULE, pr, sizeof *pr, 0)) {
      printf("%s: failed to retrieve rules from global anchor: %d\n", fn, err);
      *status = LumoEngineStatus(err, kCmdBadState);
      rc = HXK_FAILURE;
      break;
    }
    if (!pr->anchor_call[0]) {
      if (trace) printf("%s: ignore non-jumpto rule in global anchor: %d\n", fn, int(n));
      continue;
    }
    bool l2 = pr->rule.af == PF_AF_LINK;
    char* slot = l2 ? b->l2 : b->l3;
    hxk_Strlcpy(slot, pr->anchor_call, kLumoRuleSetIdLen);
    if (trace) printf("%s:  %s root ruleset is %s\n", fn, l2 ? "layer2" : "layer3", slot);
  }
  free(pr, M_TEMP);
  return rc;
}

namespace {

// Commands 8 and 9 begin alike: the id checked, then its tickets read.
uint32_t RuleSetTickets(pfi_kif* kif, const char* fn, const char* id, LumoTicketRecord* t, uint32_t* status) {
  if (!LumoIdFits(id, kLumoRuleSetIdLen)) {
    printf("%s: ruleset id %.64s is too long", fn, id);
    *status = kCmdBadMessage;
    return HXK_FAILURE;
  }
  if (LumoConversionTrace(kif)) printf("%s: ruleset %s\n", fn, id);
  uint32_t rc = LUMOGetTicket(kif, id, t);
  if (rc == HXK_FAILURE) *status = kCmdBadState;
  return rc;
}

}  // namespace

uint32_t LUMOConversionGetRuleCountOfRuleSet(pfi_kif* kif, void* body, uint32_t, uint32_t* status) {
  static const char* const fn = "LUMOConversionGetRuleCountOfRuleSet";
  auto* b = static_cast<LumoRuleCountBody*>(body);
  LumoTicketRecord t;
  uint32_t rc = RuleSetTickets(kif, fn, b->id, &t, status);
  if (rc == HXK_OK) {
    switch (b->kind & 7) {
      case 1:
        b->count = t.count[kLumoListNat];
        break;
      case 2:
      case 3:
        b->count = t.count[kLumoListRdr];
        break;
      case 4:
        b->count = t.count[kLumoListIdp];
        break;
      case 5:
        b->count = t.count[kLumoListEnv];
        break;
      default:
        b->count = t.count[kLumoListFilter];
    }
  }
  if (LumoConversionTrace(kif)) printf("%s: rc = %d\n", fn, int(rc));
  return rc;
}

uint32_t LUMOConversionGetRuleSetInfo(pfi_kif* kif, void* body, uint32_t, uint32_t* status) {
  static const char* const fn = "LUMOConversionGetRuleSetInfo";
  auto* b = static_cast<LumoRuleSetInfoBody*>(body);
  LumoTicketRecord t;
  uint32_t rc = RuleSetTickets(kif, fn, b->id, &t, status);
  if (rc == HXK_OK) {
    // Environment and intrusion-detection rules are not the set's own.
    b->count = t.count[kLumoListFilter] + t.count[kLumoListNat] + t.count[kLumoListRdr];
    b->commit_time = t.commitTime;
    b->gen = t.gen;
  }
  if (LumoConversionTrace(kif)) printf("%s: rc = %d\n", fn, int(rc));
  return rc;
}

}  // namespace lumo
