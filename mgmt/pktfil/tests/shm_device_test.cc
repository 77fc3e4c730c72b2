// The ring of the packet-filter user bridge in a host, with a packet-filter
// service of its own in another process: opened and found as the module
// laid it out, connected (which fills the page cache from the service), and
// a packet posted that the service answers on the rx ring.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "common/testing/subprocess.h"
#include "hxk/gricom_peer.h"
#include "mgmt/pktfil/shm_ring.h"
#include "mgmt/pktfil/tests/framework_peer.h"
#include "platform/hxktest/host_fixture.h"

namespace pktfil {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kResource = 79;
constexpr char kBridge[] = "/dev/oznt-pktfilUser";

class ShmDeviceTest : public hxk::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    Load(kBridgeName);
    ASSERT_EQ(hxk::gricom::ServePeers(host()), HXK_OK);
    service_ = StartService();
    ASSERT_TRUE(service_->WaitForOutput("ready\n", 10s)) << service_->out() << service_->err();
  }
  // The service reaches the host through its gricom peer socket.
  std::unique_ptr<ozn::testing::Subprocess> StartService() {
    const std::string at = root().string();
    ozn::testing::ProcessOptions env;
    env.env = {{"HXK_ROOT", at}};
    const std::vector<std::string> argv{PKTFIL_PEER, "service", at, std::to_string(kResource)};
    return std::make_unique<ozn::testing::Subprocess>(argv, env);
  }
  void TearDown() override {
    kerlan_shm_close(&ring_);
    if (service_) {
      service_->Write("quit\n");
      EXPECT_TRUE(service_->Wait(10s));
    }
    HostFixture::TearDown();
  }
  void ServiceSaid(const std::string& line) {
    EXPECT_TRUE(service_->WaitForOutput(line + "\n", 10s)) << service_->out() << service_->err();
  }

  KerlanShmRing ring_{};
  std::unique_ptr<ozn::testing::Subprocess> service_;
};

TEST_F(ShmDeviceTest, TheBridgesRingCarriesPacketsBothWays) {
  int format = -1, connectable = -1;
  ASSERT_GE(kerlan_shm_open(kBridge, &ring_, &format, &connectable), 0);
  EXPECT_EQ(format, 1);
  EXPECT_EQ(connectable, 1);
  EXPECT_EQ(ring_.bridge, 1u);
  EXPECT_EQ(ring_.rxSize, 2048);
  EXPECT_EQ(ring_.txSize, 2048);
  EXPECT_EQ(ring_.rxRing, ring_.ctlBase + 88);
  EXPECT_EQ(ring_.txRing, ring_.ctlBase + 88 + 2048 * 8);
  EXPECT_EQ(ring_.dataPages, 4096u) << "the pages the bridge maps";
  EXPECT_EQ(kerlan_shm_isbad(&ring_), 0);
  EXPECT_EQ(ring_.cacheCount, 0u) << "no pages before the ring is connected";

  ASSERT_EQ(kerlan_shm_connect(&ring_, 0x1122334455667788ull, kResource), 0);
  ServiceSaid("setup size=49240 magic=babefef1");
  ServiceSaid("pages 100");
  EXPECT_EQ(ring_.cacheCount, 100u);
  const uint16_t page = kerlan_shm_allocpage(&ring_);
  EXPECT_EQ(page, 109) << "the service's last page, cached last";

  KerlanShmFragList out{};
  out.count = 1;
  out.frags[0] = {page, 64};
  ASSERT_EQ(kerlan_shm_sendpkt(&ring_, &out), 0);
  ASSERT_EQ(kerlan_shm_notify_tx(&ring_), 0);
  ServiceSaid("rang back");
  kerlan_shm_waitrx(&ring_);
  // The service hands over rx entry 0 without its end: the packet is begun.
  KerlanShmFragList in{};
  EXPECT_EQ(kerlan_shm_recvpkt(&ring_, &in), -11);
  EXPECT_EQ(in.count, 1);
  EXPECT_EQ(*ring_.rxUserIdx, 1);

  kerlan_shm_close(&ring_);
  EXPECT_EQ(ring_.fd, -1);
  KerlanShmRing none{};
  EXPECT_EQ(kerlan_shm_open("/dev/no-such-ring", &none, nullptr, nullptr), -1);
}

// An agent whose device is the bridge: it registers as able to connect the
// ring itself, and connects it with what the framework answered.
TEST_F(ShmDeviceTest, AnAgentConnectsTheBridgesRingAsItRegisters) {
  testing::FrameworkPeer peer;
  auto env = testing::LibraryEnv({{"PKTFILLIB_IP_ADDR", "127.0.0.1"},
                                  {"PKTFILLIB_PORT", std::to_string(peer.port())},
                                  {"PKTFILLIB_QEV_SHMDEV", "1"}});
  ASSERT_EQ(Pktfil_Init("bridge-agent", testing::AgentCallbacks(), 2), PKTFIL_OK);
  Pktfil_g.transport = PKTFIL_TRANSPORT_TCP;
  testing::RegisterAnswer answer;
  answer.gricomId = kResource;
  peer.ServeRegistration(answer);
  const Pktfil_DevRequest asked{1, 0};
  PktfilDevice* d = nullptr;
  ASSERT_EQ(Pktfil_InitDev(&asked, &d), PKTFIL_OK);
  testing::Msg req = testing::Parse(peer.Registered());
  ASSERT_NE(req, nullptr);
  const auto r = testing::ValueOf<PktfilRegisterRequest>(req.get(), PKFT_REGISTER_REQUEST);
  EXPECT_EQ(r.variant, 4u);
  EXPECT_EQ(r.deviceOpen, 0);
  EXPECT_EQ(testing::ValueOf<uint32_t>(req.get(), PKFT_REGISTER_REQUEST_FLAGS), 1u);
  EXPECT_STREQ(d->path, kBridge);
  EXPECT_EQ(d->connectable, 1u);
  EXPECT_EQ(d->gricomId, int32_t(kResource));
  ServiceSaid("setup size=49240 magic=babefef1");
  ServiceSaid("pages 100");
  EXPECT_EQ(d->ring.cacheCount, 100u) << "connected with the framework's registration";
  fd_set set;
  FD_ZERO(&set);
  EXPECT_EQ(Pktfil_AddReadyReadFdset(&set, -1, d), std::max(d->sock, d->shmFd));
  EXPECT_TRUE(FD_ISSET(d->shmFd, &set));
  EXPECT_EQ(Pktfil_GetPktStatsInfo(d), PKTFIL_OK);
  Pktfil_Pkt* p = Pktfil_AllocPkt(100, d);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*reinterpret_cast<uint32_t*>(p), PKTFIL_SHM_PKT_KIND);
  Pktfil_FreePkt(p);
  EXPECT_EQ(Pktfil_Cleanup(), PKTFIL_OK);

  // A framework that gives no gricom id leaves the ring unconnectable.
  ASSERT_EQ(Pktfil_Init("bridge-agent", testing::AgentCallbacks(), 2), PKTFIL_OK);
  Pktfil_g.transport = PKTFIL_TRANSPORT_TCP;
  testing::FrameworkPeer other;
  Pktfil_g.port = other.port();
  other.ServeRegistration(testing::RegisterAnswer{});
  EXPECT_EQ(Pktfil_InitDev(&asked, &d), PKTFIL_PROTOCOL_ERROR);
  other.Registered();
  EXPECT_EQ(Pktfil_g.devices[0].shmFd, -1);
  Pktfil_Cleanup();
}

// The shell tool in a process of its own on the same host's bridge.
TEST_F(ShmDeviceTest, TheToolPrintsTheRing) {
  ozn::testing::ProcessOptions env;
  env.env = {{"HXK_ROOT", root().string()}};
  auto info = ozn::testing::RunProcess({SHM_TOOL, kBridge, "info"}, env);
  EXPECT_EQ(info.exit_code, 0) << info.Describe();
  EXPECT_NE(info.out.find("Successfully opened /dev/oznt-pktfilUser\nCalling pktfilUser IOctl ctl pt "),
            std::string::npos)
      << info.out;
  EXPECT_NE(info.out.find("argc = 3\nStats:\nRX: Rx_user=0, Rx_kernel=0, lost=0 (0%)\n"), std::string::npos)
      << info.out;
  auto rings = ozn::testing::RunProcess({SHM_TOOL, kBridge, "rings", "5"}, env);
  EXPECT_EQ(rings.exit_code, 0) << rings.Describe();
  EXPECT_NE(rings.out.find("Setting loopMax to 5\nRX ring:\nuser index: 0, kernel index: 0\n"), std::string::npos);
  EXPECT_NE(rings.out.find("\n2047: idx=0, len=0, trash=0, eop=0, own=0    \n"), std::string::npos) << "2048 entries";

  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err;
  } cases[] = {
      {{SHM_TOOL, kBridge}, 1, "usage: "},
      {{SHM_TOOL, "/dev/no-such-ring", "info"}, 1, "failed to open shared memory\n"},
      {{SHM_TOOL, kBridge, "dance"}, 2, "invalid command\n"},
  };
  for (const Case& c : cases) {
    auto r = ozn::testing::RunProcess(c.args, env);
    EXPECT_EQ(r.exit_code, c.status) << c.args.back();
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace pktfil
