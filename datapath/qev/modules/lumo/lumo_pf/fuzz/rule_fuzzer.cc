// Rule records as a configuration client sends them: a few valid rules with
// bytes of the input written over them, committed through the commands,
// read back as a client lists them, then frames through whatever was
// accepted.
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

// Every list of the anchor and every rule in it, the way a client lists a
// filter's rules; the second pass clears the counters as it reads.
void ReadBack(lumo::pfi_kif* kif) {
  using namespace lumo;
  for (uint8_t action : {uint8_t(PF_PASS), uint8_t(PF_IDP_DETECT)}) {
    pfioc_rule pr;
    memset(&pr, 0, sizeof pr);
    hxk_Strlcpy(pr.anchor, lumo::testing::kL3Anchor, sizeof pr.anchor);
    pr.rule.action = action;
    if (pfioctl_buf(kif, DIOCGETRULES, &pr, sizeof pr, 0) != 0) continue;
    uint32_t count = pr.nr, ticket = pr.ticket;
    for (uint32_t clear = 0; clear < 2; ++clear) {
      for (uint32_t nr = 0; nr < count; ++nr) {
        pr.nr = nr;
        pr.ticket = ticket;
        pr.action = clear;
        pr.rule.action = action;
        pfioctl_buf(kif, DIOCGETRULE, &pr, sizeof pr, 2);
      }
    }
  }
  pfioc_ruleset rq{};
  if (pfioctl_buf(kif, DIOCGETRULESETS, &rq, sizeof rq, 0) == 0) {
    for (uint32_t n = rq.nr, i = 0; i < n; ++i) {
      rq.nr = i;
      pfioctl_buf(kif, DIOCGETRULESET, &rq, sizeof rq, 0);
    }
  }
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
  if (lumo::testing::CommitRules(e->kif(), rules) == 0) ReadBack(e->kif());
  e->Frames(data, size);
  e->Reset();
  return 0;
}
