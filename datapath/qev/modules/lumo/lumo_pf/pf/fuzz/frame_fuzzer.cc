// Frames through a filter whose rules keep state for TCP, UDP and ICMP of
// both families, reject one port and log what they drop: the packet entry,
// the state lookups, TCP tracking and logging meet outside bytes.
#include "fuzz_engine.h"

namespace {

using lumo::testing::MakeRule;
using lumo::testing::RuleSpec;

lumo::fuzzing::FuzzEngine* Engine() {
  static lumo::fuzzing::FuzzEngine* engine = [] {
    lumo::fuzzing::FuzzEngine* e = lumo::fuzzing::FuzzEngine::Make();
    std::vector<lumo::pf_rule> rules;
    for (const RuleSpec& s : std::vector<RuleSpec>{
             {.id = 1, .action = lumo::PF_REJECT, .proto = 6, .dport_op = lumo::PF_OP_EQ, .dport = {23}, .log = 1,
              .quick = 1},
             {.id = 2, .action = lumo::PF_PASS, .proto = 6, .keep_state = 1, .log = 1},
             {.id = 3, .action = lumo::PF_PASS, .proto = 17, .keep_state = 1},
             {.id = 4, .action = lumo::PF_PASS, .proto = 1, .keep_state = 1},
             {.id = 5, .action = lumo::PF_PASS, .af = lumo::PF_AF_INET6, .proto = 6, .keep_state = 1},
             {.id = 6, .action = lumo::PF_PASS, .af = lumo::PF_AF_INET6, .proto = 58, .keep_state = 1},
             {.id = 7, .action = lumo::PF_DROP, .af = lumo::PF_AF_UNSPEC, .log = 1}}) {
      rules.push_back(MakeRule(s));
    }
    if (lumo::testing::CommitRules(e->kif(), rules) != 0) abort();
    return e;
  }();
  return engine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lumo::fuzzing::FuzzEngine* e = Engine();
  e->Frames(data, size);
  e->Reset();
  return 0;
}
