// Emptying a rule set is a transaction committed with nothing staged: all
// five lists go at once, and packets see the old rules until then.
#include "lumo2pf/lumo2pf_ruleset.h"

#include <cstring>

#include "hxk/status.h"
#include "hxk/world.h"
#include "lumo2pf/lumo2pf_trans.h"
#include "lumo_mem.h"
#include "lumo_pf/pf_kern.h"

namespace lumo {

namespace {

// Creates, fills and empties rule sets through engine transactions. A create command may begin a
// transaction, add records to it and commit it, or do only some of these: the tickets travel back
// in the body so later commands can continue the same transaction. Clearing, destroying and
// clearing the root set all come down to Empty, which begins and commits with no rules between. A
// failed insert or commit in a create command rolls back the whole transaction.
uint32_t Empty(pfi_kif* kif, const char* fn, const char* id, uint32_t* status) {
  LumoTransaction t{};
  if (LUMOBeginTransaction(kif, id, &t) != HXK_OK) {
    if (status) *status = kCmdBadTransaction;
    return HXK_FAILURE;
  }
  uint32_t rc = LUMOCommitTransaction(kif, id, &t);
  if (LumoConversionTrace(kif)) printf("%s: rc = %d\n", fn, int(rc));
  return rc;
}

// Shared by clear and destroy, which differ only in the name they print. The id is checked before
// it is printed or used as a plain string.
uint32_t EmptyNamed(pfi_kif* kif, const char* fn, void* body, uint32_t* status) {
  auto* b = static_cast<LumoRuleSetIdBody*>(body);
  if (!LumoIdFits(b->id, sizeof b->id)) {
    printf("%s: ruleset id %.*s is too long\n", fn, int(sizeof b->id), b->id);
    *status = kCmdBadMessage;
    return HXK_FAILURE;
  }
  if (LumoConversionTrace(kif)) printf("%s:  ruleset %s\n", fn, b->id);
  return Empty(kif, fn, b->id, status);
}

// Records inserted between two yields, so a large set does not hold the processor for the whole
// command.
constexpr uint32_t kYieldEvery = 1000;

// The body's ticket order is not the transaction's.
void TicketsToBody(const LumoTransaction& t, LumoCreateRuleSetBody* body) {
  // Both directions go through the index names of the two enums, since the pool ticket sits second
  // in the body but outside the list array in the transaction. A change here needs the same change
  // in TicketsFromBody.
  uint32_t b[kBodyTickets];
  b[kBodyFilter] = t.ticket[kLumoListFilter];
  b[kBodyPool] = t.poolTicket;
  b[kBodyNat] = t.ticket[kLumoListNat];
  b[kBodyRdr] = t.ticket[kLumoListRdr];
  b[kBodyEnv] = t.ticket[kLumoListEnv];
  b[kBodyIdp] = t.ticket[kLumoListIdp];
  memcpy(body->tickets, b, sizeof b);
}

void TicketsFromBody(const LumoCreateRuleSetBody* body, LumoTransaction* t) {
  uint32_t b[kBodyTickets];
  memcpy(b, body->tickets, sizeof b);
  t->ticket[kLumoListFilter] = b[kBodyFilter];
  t->poolTicket = b[kBodyPool];
  t->ticket[kLumoListNat] = b[kBodyNat];
  t->ticket[kLumoListRdr] = b[kBodyRdr];
  t->ticket[kLumoListEnv] = b[kBodyEnv];
  t->ticket[kLumoListIdp] = b[kBodyIdp];
}

uint32_t InsertRecords(pfi_kif* kif, LumoCreateRuleSetBody* b, const LumoTransaction& t, pfioc_rule* pr,
                       uint32_t* status) {
  // The records follow the fixed 176-byte header directly; the count was checked against the body
  // length before this runs.
  auto* recs = reinterpret_cast<const LumoRuleRecord*>(reinterpret_cast<uint8_t*>(b) + sizeof *b);
  for (uint32_t i = 0; i < b->count; ++i) {
    // Stops at the first record that fails, with the status already set by the conversion. Records
    // before it stay staged until the caller rolls back.
    if (uint32_t rc = LUMOConvertMsgToRule(kif, b->id, &t, i, &recs[i], pr, status); rc != HXK_OK) return rc;
    // Counting from i + 1 yields after records 1000, 2000 and so on, and not before the first one.
    if ((i + 1) % kYieldEvery == 0) hxk_WorldYield();
  }
  return HXK_OK;
}

// Opens the transaction or takes the one the body's tickets name.
bool OpenOrTake(pfi_kif* kif, const char* fn, LumoCreateRuleSetBody* b, LumoTransaction* t, uint32_t* status) {
  if (b->txnFlags & kLumoTxnBegin) {
    if (LUMOBeginTransaction(kif, b->id, t) != HXK_OK) {
      *status = kCmdBadTransaction;
      return false;
    }
    // Writing the tickets into the body is what lets the sender continue this transaction in its
    // next command.
    TicketsToBody(*t, b);
    return true;
  }
  TicketsFromBody(b, t);
  if (LumoConversionTrace(kif)) {
    printf("%s: found tickets: filter 0x%08x, nat 0x%08x, rdr 0x%08x, pool 0x%08x, env 0x%08x, idp 0x%08x\n", fn,
           t->ticket[kLumoListFilter], t->ticket[kLumoListNat], t->ticket[kLumoListRdr], t->poolTicket,
           t->ticket[kLumoListEnv], t->ticket[kLumoListIdp]);
  }
  return true;
}

}  // namespace

uint32_t LUMOConversionCreateRuleSet(pfi_kif* kif, void* body, uint32_t len, uint32_t* status) {
  static const char* const fn = "LUMOConversionCreateRuleSet";
  auto* b = static_cast<LumoCreateRuleSetBody*>(body);
  b->cleared = 0;
  // InsertRecords walks b->count records without a check of its own, so this has to come first.
  // Two records need 176 + 2 * 952 = 2080 bytes.
  if (LUMOCheckObjArraySize(len, sizeof *b, sizeof(LumoRuleRecord), b->count, status) != HXK_OK) return HXK_FAILURE;
  if (!LumoIdFits(b->id, sizeof b->id)) {
    printf("%s: ruleset id %.*s is too long\n", fn, int(sizeof b->id), b->id);
    *status = kCmdBadMessage;
    return HXK_FAILURE;
  }
  bool trace = LumoConversionTrace(kif);
  if (trace) printf("%s:  ruleset %s\n", fn, b->id);
  if (trace) printf("%d rules and gennum %llu.\n", int(b->count), (unsigned long long)b->gen);
  // Allocated before the transaction is opened, so running out of memory leaves no transaction
  // begun by this command. One request serves all records.
  auto* pr = static_cast<pfioc_rule*>(LUMOAlloc(sizeof(pfioc_rule)));
  if (!pr) {
    printf("%s: out of memory\n", fn);
    return HXK_NO_MEMORY;
  }
  LumoTransaction t{};
  if (!OpenOrTake(kif, fn, b, &t, status)) {
    LUMOFree(pr);
    return HXK_FAILURE;
  }
  uint32_t rc = InsertRecords(kif, b, t, pr, status);
  // Without the commit bit the rules stay staged and the command succeeds; a later command
  // carrying the same tickets adds to them or commits.
  if (rc == HXK_OK && (b->txnFlags & kLumoTxnCommit)) {
    // The generation is taken from the body of the committing command.
    t.gen = b->gen;
    rc = LUMOCommitTransaction(kif, b->id, &t);
    if (rc == HXK_OK && trace) printf("created ruleset %s of gennum %llu.\n", b->id, (unsigned long long)b->gen);
  }
  LUMOFree(pr);
  if (trace) printf("%s: rc = %d\n", fn, int(rc));
  if (rc == HXK_OK) return HXK_OK;
  // Whatever the transaction staged, in this command or earlier ones, goes.
  LUMORollbackTransaction(kif, b->id, &t);
  return HXK_FAILURE;
}

uint32_t LUMOConversionClearRuleSet(pfi_kif* kif, void* body, uint32_t, uint32_t* status) {
  return EmptyNamed(kif, "LUMOConversionClearRuleSet", body, status);
}

uint32_t LUMOConversionDestroyRuleSet(pfi_kif* kif, void* body, uint32_t, uint32_t* status) {
  return EmptyNamed(kif, "LUMOConversionDestroyRuleSet", body, status);
}

// The root set has the empty id, so no body is read. The null status means a failure to begin is
// reported by the return code alone.
uint32_t LUMOConversionClearRootRuleSet(pfi_kif* kif, void*, uint32_t, uint32_t*) {
  return Empty(kif, "LUMOConversionClearRootRuleSet", "", nullptr);
}

}  // namespace lumo
