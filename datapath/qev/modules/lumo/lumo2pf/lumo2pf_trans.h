// Engine transactions over the five rule lists of one rule set: begin hands
// out a ticket per list (and the pool ticket translation rules add their
// addresses under), commit swaps the staged lists in at once, rollback drops
// them.  The tickets are all that ties the requests of one transaction
// together, so a transaction may span several commands.
#pragma once

#include <cstdint>

#include "lumo2pf/lumo2pf.h"

namespace lumo {

// The lists of a rule set, in the order of every transaction request and
// ticket record.
enum LumoTxnList : uint32_t { kLumoListFilter, kLumoListNat, kLumoListRdr, kLumoListEnv, kLumoListIdp, kLumoListCount };

struct LumoTransaction {
  uint32_t ticket[kLumoListCount];
  uint32_t poolTicket;
  uint64_t gen;  // set by the caller before commit
};
static_assert(sizeof(LumoTransaction) == 32);

// What a rule set's lists hold now, read without opening anything.
struct LumoTicketRecord {
  uint32_t ticket[kLumoListCount];
  uint32_t count[kLumoListCount];
  uint64_t commitTime;
  uint64_t gen;
  uint8_t unused[8];
};
static_assert(sizeof(LumoTicketRecord) == 64);

// `kif` may be null: the engine's request then runs on pfi_all.  HXK_OK or
// HXK_FAILURE; the callers choose the command status.
uint32_t LUMOBeginTransaction(pfi_kif* kif, const char* ruleset, LumoTransaction* t);
uint32_t LUMOCommitTransaction(pfi_kif* kif, const char* ruleset, const LumoTransaction* t);
uint32_t LUMORollbackTransaction(pfi_kif* kif, const char* ruleset, const LumoTransaction* t);
uint32_t LUMOGetTicket(pfi_kif* kif, const char* ruleset, LumoTicketRecord* out);

}  // namespace lumo
