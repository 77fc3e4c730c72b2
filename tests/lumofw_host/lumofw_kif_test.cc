// The rule library's interface commands against a filter of the firewall
// module in process: statistics counted by frames, read and cleared; flags
// read, set and read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "library_engine.h"
#include "lumofw/kif_cmds.h"

namespace lumo::testing {
namespace {

using namespace LumoFirewall;

class LibraryKifTest : public LibraryEngineTest {
 protected:
  // Runs `cmd` and copies the start of its reply to `reply`.
  template <class Reply>
  uint32_t RunInto(LumoFirewall::CLumoFWCmd& cmd, Reply* reply) {
    std::vector<uint8_t> body;
    const uint32_t status = Run(cmd, body);
    if (reply) std::memcpy(reply, body.data(), std::min(sizeof *reply, body.size()));
    return status;
  }
};

TEST_F(LibraryKifTest, StatisticsCountedReadAndCleared) {
  ASSERT_EQ(Load({RuleDesc{.id = 1, .action = PF_PASS, .af = PF_AF_INET, .keep_state = 1}}), 0);
  const Ip out{.src = "10.0.0.1", .dst = "10.0.0.2"};
  Send(UdpFrame(out, 10000, 53, {}), PF_OUT);
  Send(UdpFrame(out, 10001, 53, {}), PF_OUT);

  FWKifStat_ s{};
  CLumoFWCmdGetKifStat get(nullptr);
  ASSERT_EQ(RunInto(get, &s), 0u);
  EXPECT_EQ(s.packets[0][1][0], 2u);  // v4, out, pass
  EXPECT_EQ(s.packets[0][0][0], 0u);
  EXPECT_GT(s.bytes[0][1][0], 0u);
  EXPECT_EQ(s.states, 2u);

  CLumoFWCmdClearKifStat clear(nullptr);
  ASSERT_EQ(RunInto<FWKifStat_>(clear, nullptr), 0u);
  ASSERT_EQ(RunInto(get, &s), 0u);
  EXPECT_EQ(s.packets[0][1][0], 0u);
}

TEST_F(LibraryKifTest, FlagsSetAndReadBack) {
  FWKifFlags_ f{};
  CLumoFWCmdGetKifFlags get(nullptr);
  ASSERT_EQ(RunInto(get, &f), 0u);
  ASSERT_NE(f.names[0][0], 0) << "the module names its flags";
  const std::string name(f.names[0], strnlen(f.names[0], FW_KIF_FLAG_NAME_SIZE));
  const uint8_t before = f.values[0];
  CLumoFWCmdSetKifFlags set(nullptr, name.c_str(), before ? 0 : 1);
  ASSERT_EQ(RunInto<FWKifFlags_>(set, nullptr), 0u);
  ASSERT_EQ(RunInto(get, &f), 0u);
  EXPECT_EQ(f.values[0] != 0, before == 0) << name;
  EXPECT_EQ(CLumoFWCmdGetKifFlags::Present(f, name.c_str()), before == 0);

  uint32_t fp[2] = {1, 0};
  CLumoFWCmdKifFp enable(nullptr, 1, 0);
  ASSERT_EQ(RunInto(enable, &fp), 0u);
  CLumoFWCmdKifFp query(nullptr, 0, 1);
  ASSERT_EQ(RunInto(query, &fp), 0u);
  EXPECT_EQ(fp[0], 1u);
}

}  // namespace
}  // namespace lumo::testing
