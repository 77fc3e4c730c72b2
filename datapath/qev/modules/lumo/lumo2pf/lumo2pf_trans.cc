// The filter list goes first in every request: the commit carries the
// counters of reloaded rules over from that first element only.
#include "lumo2pf/lumo2pf_trans.h"

#include <cstring>

#include "hxk/status.h"
#include "lumo_pf/pf_glue.h"
#include "lumo_pf/pf_ioctl.h"
#include "lumo_pf/pf_kern.h"

namespace lumo {

namespace {

// Runs begin, commit and rollback as one engine request with an element per rule list, and reads
// the lists' present tickets and rule counts with separate queries. Build lays out the request for
// all three; begin copies the tickets the engine wrote into it to the caller's LumoTransaction,
// and commit and rollback send them back. This table maps LumoTxnList to the engine's rule-set
// numbers, so its order must follow that enum: index 3, the env list, is PF_RULESET_PRE_FILTER.
constexpr int32_t kRuleSetNumber[kLumoListCount] = {PF_RULESET_FILTER, PF_RULESET_NAT, PF_RULESET_RDR,
                                                    PF_RULESET_PRE_FILTER, PF_RULESET_IDP};
// Engine access of configuration requests; reads go without it.
constexpr int kConfigAccess = 2;

// Header and elements travel as one buffer; the assertion below keeps padding from slipping
// between them.
struct TransRequest {
  pfioc_trans head;
  pfioc_trans_e e[kLumoListCount];
};
static_assert(offsetof(TransRequest, e) == sizeof(pfioc_trans));

pfi_kif* Target(pfi_kif* kif) { return kif ? kif : pfi_all; }
// A null `kif` is allowed throughout and simply turns tracing off.
bool Trace(const pfi_kif* kif) { return kif && LumoConversionTrace(kif); }

// `tickets` is null for begin, which leaves the ticket fields zero for the engine to fill in.
void Build(const char* ruleset, const uint32_t* tickets, uint64_t gen, TransRequest* r) {
  memset(r, 0, sizeof *r);
  r->head.size = kLumoListCount;
  r->head.esize = sizeof(pfioc_trans_e);
  r->head.gen = gen;
  for (uint32_t i = 0; i < kLumoListCount; ++i) {
    r->e[i].rs_num = kRuleSetNumber[i];
    // Each element carries the rule set's name itself, bounded by its anchor field.
    hxk_Strlcpy(r->e[i].anchor, ruleset, sizeof r->e[i].anchor);
    if (tickets) r->e[i].ticket = tickets[i];
  }
}

void TraceTickets(const char* fn, const LumoTransaction* t) {
  printf(
      "%s: tickets: filter 0x%08x, nat 0x%08x, rdr 0x%08x, pool 0x%08x, env "
      "0x%08x, idp 0x%08x\n",
      fn, t->ticket[kLumoListFilter], t->ticket[kLumoListNat], t->ticket[kLumoListRdr], t->poolTicket,
      t->ticket[kLumoListEnv], t->ticket[kLumoListIdp]);
}

// Rolls the staged lists back; its own failure changes nothing for the caller.
void Abandon(pfi_kif* kif, TransRequest* r) { pfioctl_buf(Target(kif), DIOCXROLLBACK, r, sizeof *r, kConfigAccess); }

}  // namespace

// If the engine refuses the begin, `t` is left as it was. `t->gen` is not touched on any path; the
// caller fills it in before the commit.
uint32_t LUMOBeginTransaction(pfi_kif* kif, const char* ruleset, LumoTransaction* t) {
  static const char* const fn = "LUMOBeginTransaction";
  if (Trace(kif)) printf("%s:\n", fn);
  TransRequest r;
  Build(ruleset, nullptr, 0, &r);
  if (int err = pfioctl_buf(Target(kif), DIOCXBEGIN, &r, sizeof r, kConfigAccess)) {
    printf("%s: failed to start transaction: %d\n", fn, err);
    return HXK_FAILURE;
  }
  // The engine answers in the request itself, in the order Build gave the elements, so the index
  // is the same on both sides.
  for (uint32_t i = 0; i < kLumoListCount; ++i) t->ticket[i] = r.e[i].ticket;
  pfioc_pooladdr pp{};
  if (int err = pfioctl_buf(Target(kif), DIOCBEGINADDRS, &pp, sizeof pp, kConfigAccess)) {
    printf("%s: failed to get pool_ticket: %d\n", "LUMOBeginAddrs", err);
    t->poolTicket = 0;
    // `r` now holds the tickets just handed out, so it can serve unchanged as the rollback
    // request. The list tickets already copied to `t` are of no use after this.
    Abandon(kif, &r);
    return HXK_FAILURE;
  }
  t->poolTicket = pp.ticket;
  if (Trace(kif)) {
    printf("%s:  got pool_ticket 0x%08x\n", "LUMOBeginAddrs", t->poolTicket);
    printf(
        "%s: got tickets: filter 0x%08x, nat 0x%08x, rdr 0x%08x, pool "
        "0x%08x,  env 0x%08x, idp 0x%08x\n",
        fn, t->ticket[kLumoListFilter], t->ticket[kLumoListNat], t->ticket[kLumoListRdr], t->poolTicket,
        t->ticket[kLumoListEnv], t->ticket[kLumoListIdp]);
  }
  return HXK_OK;
}

uint32_t LUMOCommitTransaction(pfi_kif* kif, const char* ruleset, const LumoTransaction* t) {
  static const char* const fn = "LUMOCommitTransaction";
  if (Trace(kif)) TraceTickets(fn, t);
  TransRequest r;
  // The pool ticket is not part of this request; it takes the five list tickets and the
  // generation.
  Build(ruleset, t->ticket, t->gen, &r);
  if (int err = pfioctl_buf(Target(kif), DIOCXCOMMIT, &r, sizeof r, kConfigAccess)) {
    printf("%s: failed to commit transaction: %d\n", fn, err);
    return HXK_FAILURE;
  }
  // Named rule sets are done here; the filter's rule flag depends on the root alone.
  if (ruleset[0] != '\0') return HXK_OK;
  // The root's filter list decides whether the filter looks at its packets.
  pfioc_rule pr{};
  // The commit has already succeeded at this point, so a failure from here on does not mean that
  // the old lists are still in place.
  if (int err = pfioctl_buf(Target(kif), DIOCGETRULES, &pr, sizeof pr, 0)) {
    printf("%s: failed to get main rule count: %d\n", fn, err);
    return HXK_FAILURE;
  }
  // Set on both outcomes: a root filter list committed with 0 rules clears the flag again. With a
  // null `kif` there is no single filter to mark.
  if (kif) LumoSetRuleConfigured(kif, pr.nr != 0);
  return HXK_OK;
}

uint32_t LUMORollbackTransaction(pfi_kif* kif, const char* ruleset, const LumoTransaction* t) {
  static const char* const fn = "LUMORollbackTransaction";
  if (Trace(kif)) TraceTickets(fn, t);
  TransRequest r;
  // Sent with generation 0, whatever `t->gen` holds; the tickets name what to drop.
  Build(ruleset, t->ticket, 0, &r);
  if (int err = pfioctl_buf(Target(kif), DIOCXROLLBACK, &r, sizeof r, kConfigAccess)) {
    printf("%s: failed to rollback transaction: %d\n", fn, err);
    return HXK_FAILURE;
  }
  return HXK_OK;
}

// `out` is cleared first and filled list by list, so after a failure it holds the lists read up to
// then and zeros for the rest.
uint32_t LUMOGetTicket(pfi_kif* kif, const char* ruleset, LumoTicketRecord* out) {
  static const char* const fn = "LUMOGetTicket";
  struct Query {
    LumoTxnList list;
    uint8_t action;
    const char* name;
    bool times;  // the reply's commit time and generation are the rule set's
  };
  // The action selects the list a query reads. The order here differs from the enum, so `list`
  // gives the slot: env is asked second but stored at index 3.
  static const Query kQueries[] = {{kLumoListFilter, PF_PASS, "filter", true},
                                   {kLumoListEnv, PF_GOTO_FILTER, "env", true},
                                   {kLumoListNat, PF_NAT, "nat", false},
                                   {kLumoListRdr, PF_RDR, "rdr", false},
                                   {kLumoListIdp, PF_IDP_DETECT, "idp", false}};
  memset(out, 0, sizeof *out);
  if (Trace(kif)) printf("%s:  ruleset %s\n", fn, ruleset);
  for (const Query& q : kQueries) {
    // A fresh zeroed request per list keeps one reply from leaking into the next query.
    pfioc_rule pr{};
    hxk_Strlcpy(pr.anchor, ruleset, sizeof pr.anchor);
    pr.rule.action = q.action;
    if (int err = pfioctl_buf(Target(kif), DIOCGETRULES, &pr, sizeof pr, 0)) {
      printf("%s: failed to get %s ticket: %d\n", fn, q.name, err);
      return HXK_FAILURE;
    }
    out->ticket[q.list] = pr.ticket;
    out->count[q.list] = pr.nr;
    // Filter and env both write these fields; env comes later, so its reply is the one that stays.
    if (q.times) {
      out->commitTime = pr.commit_time;
      out->gen = pr.gen;
    }
    if (Trace(kif)) printf("%s:  got %s ticket 0x%08x with %d rules\n", fn, q.name, pr.ticket, int(pr.nr));
  }
  return HXK_OK;
}

}  // namespace lumo
