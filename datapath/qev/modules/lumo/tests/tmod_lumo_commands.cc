// The command entry of the module's test builds (lumo_commands.h).
#include <vector>

#include "datapath/qev/modules/lumo/lumo_pf/tests/engine_support.h"
#include "lumo_commands.h"

namespace {

using namespace lumo;

// Wraps the engine's filter, ioctl, rule and frame calls in plain functions and publishes them as
// one table behind a single C symbol. The handle that Filter gives out goes back into the others
// as void*. A null handle makes Ioctl and Rules act on pfi_all.
pfi_kif* Kif(void* filter) { return filter ? PFKif(static_cast<pf_filter_glue*>(filter)) : pfi_all; }

// *out is written on failure too, so the returned status decides whether the handle counts.
int Filter(const char* vif, const uint8_t* vm_uuid, void** out) {
  pf_filter_glue* glue = nullptr;
  HXK_ReturnStatus st = PFRegisterFilter(&glue, vif, vm_uuid, 1);
  *out = glue;
  return st;
}

int Unfilter(void* filter) { return PFUnregisterFilter(static_cast<pf_filter_glue*>(filter)); }

int Ioctl(void* filter, uint32_t cmd, void* addr) { return pfioctl(Kif(filter), nullptr, cmd, addr, 2, nullptr); }

int Rules(void* filter, const pf_rule* rules, size_t count) {
  return testing::CommitRules(Kif(filter), std::vector<pf_rule>(rules, rules + count));
}

int Send(void* filter, const uint8_t* frame, size_t length, int dir, uint32_t* rule_id, uint32_t* disposition) {
  testing::Verdict v = testing::SendFrame(static_cast<pf_filter_glue*>(filter), frame, length, dir, 1);
  *rule_id = v.rule_id;
  *disposition = v.disposition;
  return v.status;
}

// Filled by position, so the order must match the fields of LumoCommands.
const LumoCommands kCommands = {Filter, Unfilter, Ioctl, Rules, Send};

}  // namespace

extern "C" HXK_EXPORT const LumoCommands* lumo_test_commands(void) { return &kCommands; }
