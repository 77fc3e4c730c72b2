// A filter's small switches: the bodies they write, the checks of their
// constructors, and the C functions against a firewall device served here.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd_bytes.h"
#include "common/testing/temp_dir.h"
#include "fw_device.h"
#include "lumofw/debug_api.h"
#include "lumofw/exceptions.h"
#include "lumofw/io_channel.h"

namespace LumoFirewall {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::Body;

// A table compares command objects with their expected bytes, numbers and texts, and a fixture
// sends commands through the C functions to a device served by the test. That device saves what
// follows the two headers in sent_, copies reply_ over it and stamps status_ into the message. A
// test therefore sets reply_ and status_ before a call and reads sent_ after it. The offset skips
// one message header and one command header, so it fits a message carrying a single command.
constexpr unsigned kBodyAt = LUMO_MSG_HDR_SIZE + LUMO_CMD_HDR_SIZE;

TEST(FwDebugCmds, BodiesAndTexts) {
  marrow_port_ port{};
  struct Case {
    std::unique_ptr<CLumoFWCmd> cmd;
    int command;
    Bytes body;
    const char* text;
  };
  // The two debug commands put the component in the first byte and the level in the last. The ICMP
  // switch turns 7 into 1, and 0x01020304 goes out low byte first but prints in decimal as
  // 16909060.
  Case cases[] = {
      {std::make_unique<CLumoFWCmdEnableVerbose>(&port, 2, 15), 32, {2, 0, 0, 0x0F}, "debug cp 15"},
      {std::make_unique<CLumoFWCmdEnableVerbose>(&port, 1, 0), 32, {1, 0, 0, 0}, "debug dp 0"},
      {std::make_unique<CLumoFWCmdDebugComponent>(&port, 255, 15), 33, {0xFF, 0, 0, 0x0F}, "debug all 15"},
      {std::make_unique<CLumoFWCmdDebugComponent>(&port, 21, 3), 33, {21, 0, 0, 3}, "debug tbr 3"},
      {std::make_unique<CLumoFWCmdConfigICMPErrPktDrop>(&port, 7), 49, {1, 0, 0, 0}, "enable ICMP err pkt drop"},
      {std::make_unique<CLumoFWCmdSetValtryExportver>(&port, 0x01020304u), 54, {4, 3, 2, 1}, "set exportver  16909060"},
      {std::make_unique<CLumoFWCmdGetValtryExportver>(&port), 55, {0, 0, 0, 0}, "describe exportver"},
      {std::make_unique<CLumoFWCmdConfigTCPStrict>(&port, false), 58, {0, 0, 0, 0}, "disable tcp strict"},
      {std::make_unique<CLumoFWCmdGetTCPStrict>(&port), 59, {0, 0, 0, 0}, "describe tcp strict"},
      {std::make_unique<CLumoFWCmdSetIDSMode>(&port, true), 93, {1, 0, 0, 0}, "enable ids"},
      {std::make_unique<CLumoFWCmdGetIDSMode>(&port), 94, {0, 0, 0, 0}, "get ids mode"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.cmd->getCommand(), c.command);
    // The type is the command number plus 23, so command 32 has type 55.
    EXPECT_EQ(c.cmd->getType(), 23 + c.command);
    EXPECT_EQ(Body(*c.cmd), c.body);
    EXPECT_EQ(c.cmd->toString(), c.text);
  }
  CLumoFWCmdDebugStatus status(&port);
  // The first 22 bytes are room for the levels that the reply brings back, and byte 22 of the
  // request holds 22.
  Bytes want(24, 0);
  want[22] = 22;
  EXPECT_EQ(Body(status), want);

  // The component is checked before the level.
  struct Refused {
    // The constructor call is wrapped in a function so that it runs inside the try block below.
    // The table tests the edges: component 21 is accepted above and 22 is not, level 15 is and 16
    // is not, and component 3 with level 16 must report the component.
    std::function<void()> build;
    const char* text;
  } refused[] = {
      {[&] { CLumoFWCmdEnableVerbose(&port, 0, 1); }, "unsupported debug component"},
      {[&] { CLumoFWCmdEnableVerbose(&port, 3, 16); }, "unsupported debug component"},
      {[&] { CLumoFWCmdEnableVerbose(&port, 1, 16); }, "unsupported debug level"},
      {[&] { CLumoFWCmdDebugComponent(&port, 22, 1); }, "unsupported debug component"},
      {[&] { CLumoFWCmdDebugComponent(&port, 21, 16); }, "unsupported debug level"},
  };
  for (auto& r : refused) {
    SCOPED_TRACE(r.text);
    try {
      r.build();
      ADD_FAILURE() << "built";
    } catch (const CUnsupportedException& e) {
      EXPECT_EQ(e.retcode(), 7u);
      EXPECT_STREQ(e.what(), r.text);
    }
  }
}

// The C functions over a device that answers each command with `reply`
// written over the body, or fails with `status`.
class FwDebugApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root has to name the temporary directory before the device is served and the channel is
    // opened on the handle.
    setenv("HXK_ROOT", root_.path().c_str(), 1);
    device_ = std::make_unique<testing::FwDevice>([this](const marrow_port_&, Bytes& m) {
      // The body is kept before the next line overwrites it.
      sent_.emplace_back(m.begin() + kBodyAt, m.end());
      // Taking the smaller size keeps a long reply inside the message: 24 reply bytes for a 4-byte
      // body copy only 4.
      std::memcpy(m.data() + kBodyAt, reply_.data(), std::min(reply_.size(), m.size() - kBodyAt));
      // The status travels inside the message while the device call itself succeeds, so a refusal
      // by the module differs from a failed call.
      testing::StampStatuses(m, status_);
      return HXK_OK;
    });
    handle_.reset(CLumoFWLibHandle::GetInstance());
    handle_->setIOChannel(new CLumoFWIOChannelIOCTL("/dev/ozn-lumo"));
  }
  fwlibhandle_* h() { return handle_.get(); }

  // Members are destroyed from last to first: the handle goes before the device, the device before
  // the reply and sent bytes its callback uses, and the directory last.
  ozn::testing::TempDir root_{"lumofw-debug"};
  Bytes reply_;
  uint32_t status_ = 0;
  std::vector<Bytes> sent_;
  std::unique_ptr<testing::FwDevice> device_;
  std::unique_ptr<CLumoFWLibHandle> handle_;
};

TEST_F(FwDebugApi, RepliesReachTheCaller) {
  reply_ = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0};
  FWDebugStatus_ five{};
  std::memset(five.level, 0xEE, sizeof five.level);
  // The caller's count limits the copy: five levels arrive and the sixth byte keeps its 0xEE.
  five.count = 5;
  ASSERT_EQ(FW_DebugStatus(h(), nullptr, nullptr, &five), 0u);
  EXPECT_EQ(Bytes(five.level, five.level + 6), (Bytes{9, 8, 7, 6, 5, 0xEE}));
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0][22], 22) << "the request names every component";
  FWDebugStatus_ all{};
  // A count of 200 is cut to the 22 levels.
  all.count = 200;  // more than the record holds
  ASSERT_EQ(FW_DebugStatus(h(), nullptr, nullptr, &all), 0u);
  EXPECT_EQ(Bytes(all.level, all.level + 22), Bytes(reply_.begin(), reply_.begin() + 22));

  reply_ = {0x2A, 0, 0, 0};
  // The record is both input and output: 5 goes out in the request, and 42 (0x2A) replaces it from
  // the reply.
  FWValtryExportver_ version{5};
  ASSERT_EQ(FW_GetValtryExportver(h(), nullptr, nullptr, &version), 0u);
  EXPECT_EQ(sent_.back(), (Bytes{5, 0, 0, 0})) << "the request value goes out";
  EXPECT_EQ(version.version, 42u);
  EXPECT_EQ(FW_SetValtryExportver(h(), nullptr, nullptr, &version), 0u);
  EXPECT_EQ(sent_.back(), (Bytes{0x2A, 0, 0, 0}));

  uint32_t enabled = 7;
  reply_ = {1, 0, 0, 0};
  ASSERT_EQ(FW_GetIsIDSEnabled(h(), nullptr, &enabled), 0u);
  EXPECT_EQ(enabled, 1u);
  // This status stays set for the rest of the test. The reply still holds 1, so the 0 below shows
  // that the value is not taken from a refused answer.
  status_ = 22;
  EXPECT_EQ(FW_GetIsIDSEnabled(h(), nullptr, &enabled), 22u);
  EXPECT_EQ(enabled, 0u) << "cleared whatever the module answered";
  EXPECT_EQ(FW_EnableVerboseLog(h(), nullptr, nullptr, 2, 1), 22u) << "the module's refusal";

  const size_t sent = sent_.size();
  // The constructor's exception does not leave the C function but becomes its return code, 7. None
  // of the codes here is the device's 22: a missing record gives 3 and a missing handle 2.
  EXPECT_EQ(FW_DebugComponent(h(), nullptr, nullptr, 22, 1), 7u);
  EXPECT_EQ(FW_DebugComponent(h(), nullptr, nullptr, 21, 16), 7u);
  EXPECT_EQ(FW_SetValtryExportver(h(), nullptr, nullptr, nullptr), 3u);
  EXPECT_EQ(FW_GetValtryExportver(h(), nullptr, nullptr, nullptr), 3u);
  EXPECT_EQ(FW_SetIDSMode(nullptr, nullptr, 1), 2u);
  EXPECT_EQ(sent_.size(), sent) << "refused before anything is sent";
}

}  // namespace
}  // namespace LumoFirewall
