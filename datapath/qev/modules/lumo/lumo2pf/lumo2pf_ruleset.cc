// Emptying a rule set is a transaction committed with nothing staged: all
// five lists go at once, and packets see the old rules until then.
#include "lumo2pf/lumo2pf_ruleset.h"

#include <cstring>

#include "hxk/status.h"
#include "lumo2pf/lumo2pf_trans.h"
#include "lumo_pf/pf_kern.h"

namespace lumo {

namespace {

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

uint32_t EmptyNamed(pfi_kif* kif, const char* fn, void* body, uint32_t* status) {
  auto* b = static_cast<LumoRuleSetIdBody*>(body);
  if (strnlen(b->id, sizeof b->id) == sizeof b->id) {
    printf("%s: ruleset id %.*s is too long\n", fn, int(sizeof b->id), b->id);
    *status = kCmdBadMessage;
    return HXK_FAILURE;
  }
  if (LumoConversionTrace(kif)) printf("%s:  ruleset %s\n", fn, b->id);
  return Empty(kif, fn, b->id, status);
}

}  // namespace

uint32_t LUMOConversionClearRuleSet(pfi_kif* kif, void* body, uint32_t, uint32_t* status) {
  return EmptyNamed(kif, "LUMOConversionClearRuleSet", body, status);
}

uint32_t LUMOConversionDestroyRuleSet(pfi_kif* kif, void* body, uint32_t, uint32_t* status) {
  return EmptyNamed(kif, "LUMOConversionDestroyRuleSet", body, status);
}

uint32_t LUMOConversionClearRootRuleSet(pfi_kif* kif, void*, uint32_t, uint32_t*) {
  return Empty(kif, "LUMOConversionClearRootRuleSet", "", nullptr);
}

}  // namespace lumo
