// The library set up from its arguments and environment, and a device's
// registration refused in each way the framework can refuse it.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "common/testing/ports.h"
#include "mgmt/pktfil/tests/framework_peer.h"

namespace pktfil {
namespace {

using namespace pktfil::testing;

class SetupTest : public ::testing::Test {
 protected:
  void TearDown() override { Pktfil_Cleanup(); }
};

TEST_F(SetupTest, InitTakesItsArgumentsAndEnvironment) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    Pktfil_Status status;
    uint32_t devices;
    uint16_t port;
  } cases[] = {
      {{}, PKTFIL_OK, 1, 2222},
      {{{"PKTFILLIB_NUM_SHMDEV", "0"}}, PKTFIL_OK, 1, 2222},
      {{{"PKTFILLIB_NUM_SHMDEV", "16"}, {"PKTFILLIB_PORT", "0x8ae"}}, PKTFIL_OK, 16, 0x8ae},
      {{{"PKTFILLIB_PORT", "010"}}, PKTFIL_OK, 1, 8},
      {{{"PKTFILLIB_PORT", "70000"}}, PKTFIL_OK, 1, 70000 & 0xffff},
      {{{"PKTFILLIB_NUM_SHMDEV", "17"}}, PKTFIL_ERROR, 0, 0},
      {{{"PKTFILLIB_IP_ADDR", "gricom-anyway"}}, PKTFIL_BAD_PARAM, 0, 0},
      {{{"PKTFILLIB_PORT", "22x"}}, PKTFIL_BAD_PARAM, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.empty() ? "defaults" : c.env[0].first + "=" + c.env[0].second);
    auto env = LibraryEnv(c.env);
    ASSERT_EQ(Pktfil_Init("agent", AgentCallbacks(), 7), c.status);
    if (c.status == PKTFIL_OK) {
      EXPECT_EQ(Pktfil_g.numDevices, c.devices);
      EXPECT_EQ(Pktfil_g.port, c.port);
      EXPECT_EQ(Pktfil_g.transport, PKTFIL_TRANSPORT_GRICOM);
      EXPECT_EQ(Pktfil_g.useShm, 1u);
      EXPECT_EQ(Pktfil_Init("agent", AgentCallbacks(), 7), PKTFIL_ALREADY_INITIALIZED);
    }
    Pktfil_Cleanup();
  }

  auto env = LibraryEnv({});
  Pktfil_Callbacks missing = *AgentCallbacks();
  missing.configChanged = nullptr;
  EXPECT_EQ(Pktfil_Init("agent", &missing, 1), PKTFIL_BAD_PARAM);
  EXPECT_EQ(Pktfil_Init("agent", AgentCallbacks(), 8), PKTFIL_BAD_PARAM);
  EXPECT_EQ(Pktfil_Init(nullptr, AgentCallbacks(), 1), PKTFIL_BAD_PARAM);
  EXPECT_EQ(Pktfil_Init(std::string(256, 'n').c_str(), AgentCallbacks(), 1), PKTFIL_BAD_PARAM);
  EXPECT_EQ(Pktfil_Init(std::string(255, 'n').c_str(), AgentCallbacks(), 1), PKTFIL_OK);
}

TEST_F(SetupTest, DeviceIdsAndSlots) {
  const Pktfil_DevRequest asked{1, 0}, one{1, 1};
  PktfilDevice* d = reinterpret_cast<PktfilDevice*>(&d);
  EXPECT_EQ(Pktfil_InitDev(&asked, &d), PKTFIL_NOT_INITIALIZED);
  EXPECT_EQ(d, nullptr);
  uint32_t id = 0;
  EXPECT_EQ(Pktfil_GetDevId(&one, &id), PKTFIL_OK);
  EXPECT_EQ(id, 1u);

  // A ring device together with the filter ioctl device is refused; the
  // slot stays used.
  auto env = LibraryEnv({{"PKTFILLIB_KLIBDEV", "/dev/pktfilklib"}});
  ASSERT_EQ(Pktfil_Init("agent", AgentCallbacks(), 1), PKTFIL_OK);
  EXPECT_EQ(Pktfil_InitDev(&one, &d), PKTFIL_BAD_PARAM) << "one slot: id 1 is past it";
  EXPECT_EQ(Pktfil_InitDev(&asked, &d), PKTFIL_BAD_PARAM);
  EXPECT_EQ(Pktfil_g.devicesUsed, 1);
  EXPECT_EQ(Pktfil_InitDev(&asked, &d), PKTFIL_BAD_PARAM) << "the same id again";
  EXPECT_EQ(Pktfil_InitDev(nullptr, &d), PKTFIL_BAD_PARAM);
  EXPECT_EQ(Pktfil_GetPktStatsInfo(nullptr), PKTFIL_BAD_PARAM);
}

class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = LibraryEnv({{"PKTFILLIB_IP_ADDR", "127.0.0.1"},
                       {"PKTFILLIB_PORT", std::to_string(peer_.port())},
                       {"PKTFILLIB_NOT_SHMDEV", "1"},
                       {"PKTFILLIB_NUM_SHMDEV", "2"}});
    ASSERT_EQ(Pktfil_Init("agent", AgentCallbacks(), 1), PKTFIL_OK);
    Pktfil_g.transport = PKTFIL_TRANSPORT_TCP;
    ASSERT_EQ(Pktfil_g.ip, htonl(INADDR_LOOPBACK));
  }
  void TearDown() override { Pktfil_Cleanup(); }

  FrameworkPeer peer_;
  std::unique_ptr<ScopedEnv> env_;
};

TEST_F(RegistrationTest, RefusedRegistrationsFailTheDevice) {
  struct Case {
    const char* what;
    RegisterAnswer answer;
    Pktfil_Status status;
    int err;  // 0: not looked at
  } cases[] = {
      {"greeted with something else", {.firstType = PKTFIL_K2G_NO_AUTH_NOTIFICATION}, PKTFIL_PROTOCOL_ERROR, 0},
      {"a refusing status", {.status = PKTFIL_NOT_SUPPORTED}, PKTFIL_PROTOCOL_ERROR, 0},
      {"6 filter slots", {.filterSlots = 6}, PKTFIL_ERROR, EINVAL},
      {"no filter slots", {.filterSlots = 0}, PKTFIL_ERROR, EINVAL},
      {"a hang-up before the greeting", {.hangUp = true}, PKTFIL_ERROR, EINVAL},
      {"2^31 filter slots", {.filterSlots = 1u << 31}, PKTFIL_ERROR, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pktfil_Cleanup();
    ASSERT_EQ(Pktfil_Init("agent", AgentCallbacks(), 1), PKTFIL_OK);
    Pktfil_g.transport = PKTFIL_TRANSPORT_TCP;
    FrameworkPeer peer;
    Pktfil_g.port = peer.port();
    peer.ServeRegistration(c.answer);
    const Pktfil_DevRequest asked{1, 1};
    PktfilDevice* d = nullptr;
    errno = 0;
    EXPECT_EQ(Pktfil_InitDev(&asked, &d), c.status);
    if (c.err != 0) {
      EXPECT_EQ(errno, c.err);
    }
    EXPECT_EQ(d, nullptr);
    peer.Registered();
    PktfilDevice& slot = Pktfil_g.devices[0];
    EXPECT_EQ(slot.sock, -1) << "closed again";
    EXPECT_EQ(slot.active, 0u);
    EXPECT_EQ(Pktfil_InitDev(&asked, &d), PKTFIL_BAD_PARAM) << "the failed device keeps its id";
  }
}

TEST_F(RegistrationTest, NoFrameworkThere) {
  Pktfil_g.port = ozn::testing::FreeTcpPort();  // nothing listens there
  const Pktfil_DevRequest asked{1, 0};
  PktfilDevice* d = nullptr;
  EXPECT_EQ(Pktfil_InitDev(&asked, &d), PKTFIL_ERROR);
  EXPECT_EQ(Pktfil_g.devices[0].sock, -1);
}

TEST_F(RegistrationTest, CleanupReleasesTheDevice) {
  peer_.ServeRegistration(RegisterAnswer{});
  const Pktfil_DevRequest first{1, 1};
  PktfilDevice* d1 = nullptr;
  ASSERT_EQ(Pktfil_InitDev(&first, &d1), PKTFIL_OK);
  ASSERT_FALSE(peer_.Registered().empty());
  EXPECT_EQ(d1, &Pktfil_g.devices[0]) << "slots in order of use";
  EXPECT_EQ(d1->active, 1u);
  EXPECT_EQ(Pktfil_InitDev(&first, &d1), PKTFIL_BAD_PARAM);
  EXPECT_EQ(Pktfil_Cleanup(), PKTFIL_OK);
  EXPECT_EQ(Pktfil_g.initialized, 0u);
  EXPECT_EQ(Pktfil_g.klibFd, -1);
  EXPECT_EQ(Pktfil_Init("agent", AgentCallbacks(), 1), PKTFIL_OK) << "again after cleanup";
}

}  // namespace
}  // namespace pktfil
