// Rule records as a configuration client sends them: a few valid rules with
// bytes of the input written over them, committed through the commands,
// then frames through whatever was accepted.
//
// Input: byte 0 the number of patches k; k patches of three bytes (offset
// into the rules, little endian, and the byte to put there); then frame
// records (fuzz_engine.h).
#include <cstring>

#include "fuzz_engine.h"

namespace {

using lumo::testing::MakeRule;
using lumo::testing::RuleDesc;

const std::vector<RuleDesc> kBase = {
    {.id = 1, .action = lumo::PF_PASS, .proto = 6, .src = "10.0.0.0/24", .dport_op = lumo::PF_OP_RRG,
     .dport = {80, 90}, .keep_state = 1, .log = 1},
    {.id = 2, .action = lumo::PF_DROP, .af = lumo::PF_AF_INET6, .proto = 17, .dst = "!2001:db8::/32", .quick = 1},
    {.id = 3, .action = lumo::PF_PASS, .proto = 1, .keep_state = 1, .icmp_type = 9}};

lumo::fuzzing::FuzzEngine* Engine() {
  static lumo::fuzzing::FuzzEngine* e = lumo::fuzzing::FuzzEngine::Make();
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lumo::fuzzing::FuzzEngine* e = Engine();
  std::vector<lumo::pf_rule> rules;
  for (const RuleDesc& s : kBase) rules.push_back(MakeRule(s));
  auto* bytes = reinterpret_cast<uint8_t*>(rules.data());
  const size_t total = rules.size() * sizeof(lumo::pf_rule);
  if (size < 1) return 0;
  size_t k = data[0];
  ++data;
  --size;
  for (; k > 0 && size >= 3; --k, data += 3, size -= 3) {
    size_t at = (size_t(data[0]) | size_t(data[1]) << 8) % total;
    bytes[at] = data[2];
  }
  lumo::testing::CommitRules(e->kif(), rules);
  e->Frames(data, size);
  e->Reset();
  return 0;
}
