// The library as the agent of a host program in a process of its own: a
// filter's new configuration, asked for on the host's admin socket, reaches
// the filter hosted here.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/ports.h"
#include "hxk/pktfil_table.h"
#include "hxk/pktfiltbl_host.h"
#include "hxkuser/hxku.h"
#include "mgmt/pktfil/channel.h"
#include "mgmt/pktfil/tests/framework_peer.h"
#include "platform/hxktest/admin_client.h"
#include "platform/hxktest/host_program.h"

namespace pktfil {
namespace {

using namespace std::chrono_literals;

constexpr char kAgent[] = "conf-agent";
constexpr char kVm[] = "42 1f 3a 01 02 03 04 05-06 07 08 09 0a 0b 0c 0d";
const uint8_t kVmBytes[16] = {0x42, 0x1f, 0x3a, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
constexpr char kAsMade[] = "drop";  // the include table's entry has no parameters

class HostReconfigureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const uint16_t port = ozn::testing::FreeTcpPort();
    host_ = std::make_unique<hxk::test::HostProgram>(
        HXKHOST_PATH, "pktfilAgentPort: 0\npktfilAgentTcp: 127.0.0.1:" + std::to_string(port) +
                          "\nportsets:\n  - name: vs0\n    ports:\n      - {name: uplink0, uplink: true}\n"
                          "      - {name: vm1.eth0, vm: \"" + kVm + "\"}\n      - {name: vm2.eth0}\n",
        "pktfil-host-reconfigure");
    ASSERT_TRUE(host_->ready()) << host_->err();
    ::setenv("HXK_ROOT", host_->root().c_str(), 1);
    admin_ = std::make_unique<hxk::test::AdminClient>(host_->root() + "/host.sock");
    ASSERT_TRUE(admin_->connected());
    admin_->SetTimeout(30s);
    ASSERT_NO_FATAL_FAILURE(IncludeVm());
    env_ = testing::LibraryEnv({{"PKTFILLIB_IP_ADDR", "127.0.0.1"},
                                {"PKTFILLIB_PORT", std::to_string(port)},
                                {"PKTFILLIB_NOT_SHMDEV", "1"}});
    testing::Agent() = testing::AgentLog{};
    ASSERT_EQ(Pktfil_Init(kAgent, testing::AgentCallbacks(), 2), PKTFIL_OK);
    Pktfil_g.transport = PKTFIL_TRANSPORT_TCP;
    const Pktfil_DevRequest asked{1, 0};
    ASSERT_EQ(Pktfil_InitDev(&asked, &dev_), PKTFIL_OK);
    // Registered, the agent is given the filter the include table asks for.
    ASSERT_TRUE(testing::Pump(dev_, [] { return !testing::Agent().events.empty(); }, 15s)) << host_->err();
    ASSERT_EQ(testing::Agent().events[0].rfind("create ", 0), 0u) << testing::Agent().events[0];
    filterId_ = uint32_t(std::stoul(testing::Agent().events[0].substr(7)));
    // The host holds the filter once the agent's answer got back to it: a
    // reconfigure of it as it was made finds it from then on.
    std::string reply;
    ASSERT_TRUE(testing::Pump(dev_, [&] { return (reply = Ask(kAsMade)).find("has no filter") == std::string::npos; },
                              15s));
    ASSERT_EQ(reply, "ok");
    ASSERT_TRUE(testing::Pump(dev_, [] { return testing::Agent().events.size() == 2; }, 10s));
    testing::Agent().events.clear();
  }
  void TearDown() override {
    if (dev_ != nullptr) Pktfil_Cleanup();
    admin_.reset();
    if (host_) {
      EXPECT_TRUE(host_->Stop()) << host_->stopError();
    }
    ::unsetenv("HXK_ROOT");
  }

  // The host's include table names the agent for the VM's first vNIC.
  void IncludeVm() {
    std::vector<uint8_t> bytes(sizeof(hxk::net::PktfilIncludeHeader), 0);
    hxk::net::PktfilIncludeHeader h{};
    h.kind = hxk::net::kPktfilIncludeKind;
    h.lengthLess3 = uint16_t(bytes.size() - 3);
    std::memcpy(h.vnicUuid, kVmBytes, sizeof h.vnicUuid);
    std::memcpy(bytes.data(), &h, sizeof h);
    hxk::net::PktfilTableRequest add{};
    std::memcpy(add.agent, kAgent, sizeof kAgent);
    add.entry = reinterpret_cast<uint64_t>(bytes.data());
    add.length = uint32_t(bytes.size());
    const int fd = hxku_open("/dev/pktfiltbl", 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(hxku_ioctl(fd, hxk::net::kPktfilTableAdd, &add), 0);
    hxku_close(fd);
  }
  std::string Ask(const std::string& rest) {
    return admin_->Ask("vnic reconfigure vm1.eth0 " + std::string(kAgent) + " " + rest);
  }
  // The request answered, then the agent's configuration-changed callback.
  std::string Reconfigure(const std::string& rest) {
    testing::Agent().events.clear();
    const std::string reply = Ask(rest);
    if (reply == "ok") {
      EXPECT_TRUE(testing::Pump(dev_, [] { return !testing::Agent().events.empty(); }, 10s)) << host_->err();
    }
    return reply;
  }
  std::string Param(uint32_t i) {
    char text[256] = {};
    const Pktfil_Status st = Pktfil_GetConfigParameter(FindFilter(dev_, filterId_), i, text, sizeof text);
    return st == PKTFIL_OK ? text : "status " + std::to_string(int(st));
  }
  uint32_t Policy() {
    uint32_t policy = 99;
    EXPECT_EQ(Pktfil_GetFailurePolicy(FindFilter(dev_, filterId_), &policy), PKTFIL_OK);
    return policy;
  }

  std::unique_ptr<hxk::test::HostProgram> host_;
  std::unique_ptr<hxk::test::AdminClient> admin_;
  std::unique_ptr<testing::ScopedEnv> env_;
  PktfilDevice* dev_ = nullptr;
  uint32_t filterId_ = 0;
};

// The policy word and the parameters in order replace the filter's, and the
// agent hears of it; sixteen parameters of the longest length arrive whole.
TEST_F(HostReconfigureTest, AgentSeesTheNewPolicyAndParameters) {
  ASSERT_NE(FindFilter(dev_, filterId_), nullptr);
  EXPECT_EQ(Policy(), 0u);
  ASSERT_EQ(Reconfigure("pass mode=loose log=on=1"), "ok");
  EXPECT_EQ(testing::Joined(testing::Agent().events), "config " + std::to_string(filterId_));
  EXPECT_EQ(Policy(), 1u);
  EXPECT_EQ(Param(0), "loose");
  EXPECT_EQ(Param(1), "on=1") << "split at the first =";
  EXPECT_EQ(Param(2), "status 3") << "none there";

  std::string params;
  for (int i = 0; i < 15; ++i) params += " p" + std::to_string(i) + "=v" + std::to_string(i);
  const std::string longest(255, 'x');
  ASSERT_EQ(Reconfigure("drop" + params + " " + std::string(255, 'n') + "=" + longest), "ok");
  EXPECT_EQ(Policy(), 0u);
  EXPECT_EQ(Param(0), "v0");
  EXPECT_EQ(Param(14), "v14");
  EXPECT_EQ(Param(15), longest);

  ASSERT_EQ(Reconfigure("pass"), "ok");
  EXPECT_EQ(Param(0), "status 3") << "no parameters left";
}

// What cannot be done is refused with the reason, and the agent is told
// nothing.
TEST_F(HostReconfigureTest, BadRequestsAreRefusedAndTheAgentIsNotTold) {
  ASSERT_EQ(Reconfigure("pass mode=strict"), "ok");
  std::string seventeen;
  for (int i = 0; i < 17; ++i) seventeen += " p" + std::to_string(i) + "=v";
  const std::string a = std::string(" ") + kAgent + " ";
  struct Case {
    std::string request, reply;
  } cases[] = {
      {"vnic reconfigure vm1.eth0 " + std::string(kAgent),
       "error HXK_BAD_PARAM vnic reconfigure NAME AGENT drop|pass [PARAM=VALUE ...]"},
      {"vnic reconfigure vm1.eth0" + a + "allow", "error HXK_BAD_PARAM failure policy must be drop or pass: allow"},
      {"vnic reconfigure vm1.eth0" + a + "drop mode", "error HXK_BAD_PARAM PARAM=VALUE expected: mode"},
      {"vnic reconfigure vm1.eth0" + a + "drop =strict", "error HXK_BAD_PARAM PARAM=VALUE expected: =strict"},
      {"vnic reconfigure vm1.eth0" + a + "drop" + seventeen, "error HXK_LIMIT_EXCEEDED at most 16 parameters"},
      {"vnic reconfigure vm1.eth0" + a + "drop a=b mode=" + std::string(256, 'x'),
       "error HXK_LIMIT_EXCEEDED parameter 1: a name or value has at most 255 characters"},
      {"vnic reconfigure vm1.eth0" + a + "drop " + std::string(256, 'n') + "=x",
       "error HXK_LIMIT_EXCEEDED parameter 0: a name or value has at most 255 characters"},
      {"vnic reconfigure vm9.eth0" + a + "drop", "error HXK_NOT_FOUND no vNIC vm9.eth0"},
      {"vnic reconfigure uplink0" + a + "drop", "error HXK_NOT_FOUND no vNIC uplink0"},
      {"vnic reconfigure vm1.eth0 nobody drop", "error HXK_NOT_FOUND no agent nobody"},
      {"vnic reconfigure vm2.eth0" + a + "drop", "error HXK_NOT_FOUND agent conf-agent has no filter on vm2.eth0"},
  };
  testing::Agent().events.clear();
  for (const Case& c : cases) EXPECT_EQ(admin_->Ask(c.request), c.reply) << c.request.substr(0, 80);
  testing::Pump(dev_, [] { return false; }, 300ms);
  EXPECT_TRUE(testing::Agent().events.empty()) << testing::Joined(testing::Agent().events);
  EXPECT_EQ(Policy(), 1u);
  EXPECT_EQ(Param(0), "strict");
}

}  // namespace
}  // namespace pktfil
