// Table read-outs whose bodies carry their own counts and lengths: a body
// that does not hold what those numbers make the converter write is
// refused before anything is read or written (ASan would see the overrun).
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "engine_fixture.h"
#include "hxk/status.h"
#include "lumo2pf/lumo2pf.h"

namespace lumo::testing {
namespace {

class ReadoutCommandsTest : public EngineFixture {
 protected:
  struct Reply {
    uint32_t rc, status;
  };
  Reply Run(uint32_t command, std::vector<uint8_t>& body) {
    Reply r{0, 0xffffffff};
    r.rc = LUMOToPFIoctl(glue_, command, body.data(), uint32_t(body.size()), &r.status);
    return r;
  }
  static std::vector<uint8_t> Body(size_t len, std::initializer_list<std::pair<size_t, uint32_t>> words) {
    std::vector<uint8_t> b(len, 0);
    for (auto [at, v] : words) memcpy(b.data() + at, &v, 4);
    return b;
  }
};

TEST_F(ReadoutCommandsTest, CountsAndLengthsAreCheckedAgainstTheBody) {
  struct Case {
    const char* what;
    uint32_t command;
    std::vector<uint8_t> body;
    uint32_t status;
  } cases[] = {
      {"algs: size and count disagree", 47, Body(8 + 3 * 6, {{0, 20}, {4, 3}}), kCmdInvalidArgument},
      {"algs: more records than the body holds", 47, Body(8 + 6, {{0, 3 * 6}, {4, 3}}), kCmdBufferTooSmall},
      {"alg ports: more records than the body holds", 48, Body(8 + 40, {{0, 2 * 40}, {4, 2}}), kCmdBufferTooSmall},
      {"alg ports: a size that wraps", 48, Body(8, {{0, 0x40000000u * 40u}, {4, 0x40000000}}), kCmdInvalidArgument},
      {"names: more records than the body holds", 73, Body(1239, {{1235, 2}}), kCmdBufferTooSmall},
      {"names: a count whose size overflows", 73, Body(1239, {{1235, 0x7fffffff}}), kCmdIntegerTooLarge},
      {"balancer config longer than the body", 87, Body(485, {{0, 20000}, {4, 1}}), kCmdBufferTooSmall},
      {"balancer stats longer than the body", 89, Body(22141, {{0, 22142}}), kCmdBufferTooSmall},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = Run(c.command, c.body);
    EXPECT_EQ(r.rc, HXK_FAILURE);
    EXPECT_EQ(r.status, c.status);
  }
}

// The engine of this build keeps no gateway, name or balancer records: a
// well-formed body gets the engine's refusal, and a balancer with nothing
// configured is answered without asking it.
TEST_F(ReadoutCommandsTest, WellFormedBodiesReachTheEngine) {
  auto algs = Body(8, {{0, 0}, {4, 0}});
  Reply r = Run(47, algs);
  EXPECT_EQ(r.status, kCmdBadUpdate);
  uint32_t size;
  memcpy(&size, algs.data(), 4);
  EXPECT_EQ(size, 6u);  // a count query names the record size
  EXPECT_EQ(LogCount("LUMOConversionGetAlgInfo: Failed to get algs: 19"), 1u);

  auto lb = Body(485, {{0, 485}, {4, 0}});
  EXPECT_EQ(Run(87, lb).rc, HXK_OK);
  lb = Body(485, {{0, 485}, {4, 1}});
  r = Run(87, lb);
  EXPECT_EQ(r.status, kCmdBadState);
  EXPECT_EQ(LogCount("LUMOConversionGetLBConfig: failed to get LB info: 19"), 1u);

  auto names = Body(1239, {{1235, 0}});
  EXPECT_EQ(Run(73, names).rc, HXK_OK);
  auto walk = Body(175, {});
  EXPECT_EQ(Run(72, walk).status, kCmdBadState);
  EXPECT_EQ(LogCount("LUMOConversionGetFqdnEntry: failed to get fqdn entry: 19"), 1u);
}

}  // namespace
}  // namespace lumo::testing
