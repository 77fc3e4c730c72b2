// Connection requests as a caller holding the record in a buffer hands
// them in, against a filter with states made by real packets.
//
// Input: byte 0 picks the command, byte 1 the export version and how many
// states (0 to 7) packets make first; the rest is the command's record,
// its counts and room checked against the input's length before the
// command runs.  DIOCSETSTATEATTR's values are addresses in a caller's
// memory, so here its copy from the caller fails, before any lock.
#include <cstring>
#include <vector>

#include "fuzz_engine.h"

namespace {

using lumo::testing::Ip;
using lumo::testing::MakeRule;
using lumo::testing::RuleDesc;

lumo::fuzzing::FuzzEngine* Engine() {
  static lumo::fuzzing::FuzzEngine* engine = [] {
    lumo::fuzzing::FuzzEngine* e = lumo::fuzzing::FuzzEngine::Make();
    std::vector<lumo::pf_rule> rules{MakeRule({.id = 3, .action = lumo::PF_PASS, .proto = 17, .keep_state = 1})};
    if (lumo::testing::CommitRules(e->kif(), rules, true, {}) != 0) abort();
    return e;
  }();
  return engine;
}

const uint32_t kCmds[] = {
    lumo::DIOCGETSTATES,      lumo::DIOCEXPORTSTATES,        lumo::DIOCGETFLOWS,  lumo::DIOCGETSTATE,
    lumo::DIOCSETSTATEACTION, lumo::DIOCSETDEFAULTSTATEACTION, lumo::DIOCGETDEFAULTSTATEACTION,
    lumo::DIOCCLRSTATES,      lumo::DIOCGETRTTDATA,          lumo::DIOCSETSTATEATTR,
};
const uint32_t kVersions[] = {5, 6, 500, 1000, 1100};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumo;
  if (size < 2) return 0;
  fuzzing::FuzzEngine* e = Engine();
  pfi_kif* kif = e->kif();
  uint32_t cmd = kCmds[data[0] % (sizeof kCmds / sizeof kCmds[0])];
  kif->export_version = kVersions[(data[1] >> 3) % (sizeof kVersions / sizeof kVersions[0])];
  for (uint16_t i = 0; i < (data[1] & 7); ++i) {
    testing::Bytes f = testing::UdpFrame(Ip{}, uint16_t(4000 + i), 53, {});
    testing::SendFrame(e->glue(), f.data(), f.size(), PF_OUT, 0);
  }
  // The record starts aligned, as a copy-in buffer does.
  size_t len = size - 2;
  std::vector<uint64_t> rec((len + 7) / 8 + 1);
  memcpy(rec.data(), data + 2, len);
  pfioctl_buf(kif, cmd, rec.data(), len, 2);
  uint32_t none = 0xffffffff;
  pfioctl(kif, nullptr, DIOCSETDEFAULTSTATEACTION, &none, 2, nullptr);
  e->Reset();
  return 0;
}
