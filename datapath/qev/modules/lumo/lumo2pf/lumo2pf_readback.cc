// Command 10: rules by their position in one list, each rebuilt into the
// record form that creates it.
#include "lumo2pf/lumo2pf_readback.h"

#include <cstring>

#include "hxk/status.h"
#include "lumo_mem.h"
#include "lumo_pf/pf_kern.h"

namespace lumo {

namespace {

// Answers a request for a run of rules by fetching them one at a time from the pf engine. The
// entry point checks the body, takes the rule set's tickets and counts, and cuts the run to what
// the list holds; ReadRules then fetches each position under that one ticket. Ids and records go
// into two parallel arrays behind the header, and the header's results are filled in last. The
// container converter at the end stands apart from this path and rewrites a table reference as a
// message address.
struct ListSel {
  LumoTxnList list;
  uint8_t action;  // selects the list in rule requests
  const char* name;
};
// Indexed by the low three bits of the request's list byte, so the order is part of the message
// format. Values 2 and 3 both mean rdr; 6 and 7 have no entry and are refused through kListKinds.
constexpr ListSel kLists[] = {{kLumoListFilter, PF_PASS, "filter"}, {kLumoListNat, PF_NAT, "nat"},
                              {kLumoListRdr, PF_RDR, "rdr"},        {kLumoListRdr, PF_RDR, "rdr"},
                              {kLumoListIdp, PF_IDP_DETECT, "idp"}, {kLumoListEnv, PF_GOTO_FILTER, "env"}};
constexpr uint32_t kListKinds = sizeof kLists / sizeof kLists[0];
// The space one rule takes in the body, used to check the capacity against the length.
constexpr uint32_t kIdAndRecord = sizeof(uint32_t) + sizeof(LumoRuleRecord);

uint32_t ReadRules(pfi_kif* kif, LumoGetRuleBody* b, const ListSel& sel, const LumoTicketRecord& tickets, uint32_t n,
                   pfioc_rule* pr, uint32_t* status) {
  static const char* const fn = "LUMOConversionGetRuleOfRuleSet";
  uint8_t* ids = reinterpret_cast<uint8_t*>(b) + sizeof *b;
  // The records start after capacity ids, not after the ids returned: with a capacity of 10 they
  // begin 40 bytes behind the first id even if only 3 rules come back.
  uint8_t* recs = ids + sizeof(uint32_t) * size_t(b->capacity);
  uint32_t done = 0;
  for (; done < n; ++done) {
    // The engine writes its answer into the same buffer, so each turn must start from a cleared
    // request.
    memset(pr, 0, sizeof *pr);
    memcpy(pr->anchor, b->id, sizeof b->id);
    pr->rule.action = sel.action;
    pr->ticket = tickets.ticket[sel.list];
    pr->nr = b->first + done;
    if (pfioctl_buf(kif, DIOCGETRULE, pr, sizeof *pr, 0) != 0) {
      // A failure after the first rule ends the run early and still succeeds with the rules read
      // so far; only a failure on the first one is an error.
      if (done > 0) break;
      printf("%s: could not get #%d rule\n", fn, int(pr->nr));
      *status = kCmdNoRule;
      return HXK_FAILURE;
    }
    LumoRuleRecord rec{};
    if (LUMOConvertRuleToMsg(kif, pr, &rec) != HXK_OK) {
      *status = kCmdBadState;
      return HXK_FAILURE;
    }
    // Copied bytewise because the position in the body need not be aligned.
    memcpy(ids + sizeof(uint32_t) * done, &rec.id, sizeof rec.id);
    memcpy(recs + sizeof rec * done, &rec, sizeof rec);
  }
  // Reached only when no conversion failed; otherwise returned keeps the 0 set by the caller, even
  // if some records were already written.
  b->returned = done;
  b->commitTime = tickets.commitTime;
  b->gen = tickets.gen;
  if (LumoConversionTrace(kif)) printf("got ruleset %s of gennum %llu.\n", b->id, (unsigned long long)b->gen);
  return HXK_OK;
}

}  // namespace

uint32_t LUMOConversionGetRuleOfRuleSet(pfi_kif* kif, void* body, uint32_t len, uint32_t* status) {
  static const char* const fn = "LUMOConversionGetRuleOfRuleSet";
  auto* b = static_cast<LumoGetRuleBody*>(body);
  b->returned = 0;
  if (LUMOCheckObjArraySize(len, sizeof *b, kIdAndRecord, b->capacity, status) != HXK_OK) return HXK_FAILURE;
  if (!LumoIdFits(b->id, sizeof b->id)) {
    printf("%s: ruleset id %.*s is too long\n", fn, int(sizeof b->id), b->id);
    *status = kCmdBadMessage;
    return HXK_FAILURE;
  }
  if (!(b->flags & kLumoGetByPosition)) {
    printf("%s: getting rule by id is not supported!\n", fn);
    *status = kCmdKernelUnsupported;
    return HXK_FAILURE;
  }
  // One buffer serves every rule of the request and is released at the single exit below.
  auto* pr = static_cast<pfioc_rule*>(LUMOAlloc(sizeof(pfioc_rule)));
  if (!pr) {
    printf("%s: out of memory\n", fn);
    return HXK_NO_MEMORY;
  }
  // Starts as failure so the rejecting branches need only set the status.
  uint32_t rc = HXK_FAILURE;
  LumoTicketRecord tickets;
  uint32_t kind = b->list & 7;
  if (LUMOGetTicket(kif, b->id, &tickets) != HXK_OK) {
    *status = kCmdBadState;
  } else if (kind >= kListKinds) {
    if (LumoConversionTrace(kif)) printf("%s:  bad rule type: %d\n", fn, int(kind));
    *status = kCmdInvalidArgument;
  } else if (b->first > tickets.count[kLists[kind].list]) {
    *status = kCmdInvalidArgument;
  } else {
    // A first position past the count was refused above, so this cannot wrap. With 25 rules, first
    // 20 and capacity 10, left is 5 and n is 5. A first position equal to the count succeeds with
    // no rules.
    uint32_t left = tickets.count[kLists[kind].list] - b->first;
    uint32_t n = b->capacity < left ? b->capacity : left;
    if (LumoConversionTrace(kif)) printf("%s:  getting %d %s rules\n", fn, int(n), kLists[kind].name);
    rc = ReadRules(kif, b, kLists[kind], tickets, n, pr, status);
  }
  LUMOFree(pr);
  return rc;
}

// Accepts only table references. The negation bit is ORed into the flags, so the caller must have
// initialised them.
uint32_t LUMOConvertProfileToMsg(pfi_kif* kif, const pf_rule_profile* in, LumoAddress* out) {
  static const char* const fn = "LUMOConvertProfileToMsg";
  bool trace = LumoConversionTrace(kif);
  if (trace) printf("%s:\n", fn);
  if (in->type != PF_ADDR_TABLE) {
    printf("%s: unsupported container type: %d\n", fn, in->type);
    return HXK_FAILURE;
  }
  memcpy(out->u.name, in->name, kLumoAddrNameLen);
  // The fixed-length copy may bring no terminator, and the trace below prints the name as a
  // string.
  out->u.name[kLumoAddrNameLen - 1] = '\0';
  if (trace) printf("%s: container: %s\n", fn, out->u.name);
  out->kind = kLumoAddrAny;
  if (in->flags) {
    out->flags |= kLumoAddrNegated;
    if (trace) printf("%s: not address\n", fn);
  }
  return HXK_OK;
}

}  // namespace lumo
