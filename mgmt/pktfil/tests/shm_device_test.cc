// The ring of the packet-filter user bridge in a host, with a packet-filter
// service of its own in another process: opened and found as the module
// laid it out, connected (which fills the page cache from the service), and
// a packet posted that the service answers on the rx ring. And the
// framework's own ring device, whose areas are mapped through its
// descriptor and go with it.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "common/testing/subprocess.h"
#include "hxk/gricom_peer.h"
#include "hxk/pktfil_agents.h"
#include "mgmt/pktfil/shm_ring.h"
#include "mgmt/pktfil/tests/framework_peer.h"
#include "platform/hxktest/host_fixture.h"

// Unmaps by the library's own code, of the range watched (linked with
// --wrap=munmap: the platform's user library is not wrapped).
namespace {
uintptr_t g_watchFrom = 0, g_watchTo = 0;
int g_libraryUnmaps = 0;
}  // namespace
extern "C" int __real_munmap(void* addr, size_t length);
extern "C" int __wrap_munmap(void* addr, size_t length) {
  const auto a = reinterpret_cast<uintptr_t>(addr);
  if (a < g_watchTo && a + length > g_watchFrom) ++g_libraryUnmaps;
  return __real_munmap(addr, length);
}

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

// The framework's ring device, served by its agent server in the host.
class PlatformRingTest : public hxk::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    hxk::pktfil::AgentServerConfig cfg;
    cfg.gricomPort = 0;
    cfg.tcpAddress = "127.0.0.1";
    std::string error;
    server_ = hxk::pktfil::AgentServer::Start(host(), cfg, &error);
    ASSERT_TRUE(server_) << error;
  }
  void TearDown() override {
    kerlan_shm_close(&ring_);
    server_.reset();
    HostFixture::TearDown();
  }
  static bool Mapped(const void* at, size_t length) {
    return ::msync(const_cast<void*>(at), length, MS_ASYNC) == 0;
  }

  std::unique_ptr<hxk::pktfil::AgentServer> server_;
  KerlanShmRing ring_{};
};

// Mapped through the device, the areas are the framework's memory: the ring
// as it laid it out, and pages the library writes are there for it. Closing
// drops both areas once, by the device's descriptor; the library unmaps
// nothing itself (an unmap of its own would be a second one, of whatever
// was mapped there since).
TEST_F(PlatformRingTest, AreasAreTheDevicesAndGoWithIt) {
  int format = -1, connectable = -1;
  ASSERT_GE(kerlan_shm_open("/dev/pktfilk_shm_0", &ring_, &format, &connectable), 0);
  EXPECT_EQ(format, 1);
  EXPECT_EQ(connectable, 1);
  EXPECT_EQ(ring_.bridge, 0u);
  EXPECT_EQ(ring_.rxSize, 256);
  EXPECT_EQ(ring_.rxRing, ring_.ctlBase + 4096);
  EXPECT_EQ(ring_.txRing, ring_.ctlBase + 4096 + 256 * 8);
  uint8_t* const data = ring_.dataBase;
  uint8_t* const ctl = ring_.ctlBase;
  // Both ends of each area are in use.
  data[0] = 1;
  data[kShmDataSize - 1] = 2;
  ctl[kShmCtlSize - 1] = 3;
  KerlanShmFragList none{};
  EXPECT_EQ(kerlan_shm_recvpkt(&ring_, &none), -11);

  g_watchFrom = reinterpret_cast<uintptr_t>(std::min(data, ctl));
  g_watchTo = reinterpret_cast<uintptr_t>(std::max(data + kShmDataSize, ctl + kShmCtlSize));
  g_libraryUnmaps = 0;
  kerlan_shm_close(&ring_);
  EXPECT_EQ(ring_.fd, -1);
  EXPECT_EQ(g_libraryUnmaps, 0);
  EXPECT_FALSE(Mapped(data, kShmDataSize));
  EXPECT_FALSE(Mapped(ctl, kShmCtlSize));
  kerlan_shm_close(&ring_);  // a second close is nothing

  // Opened again, the device maps afresh; a device that is not there leaves
  // nothing open.
  ASSERT_GE(kerlan_shm_open("/dev/pktfilk_shm_0", &ring_, nullptr, nullptr), 0);
  EXPECT_EQ(ring_.rxSize, 256);
  KerlanShmRing missing{};
  EXPECT_EQ(kerlan_shm_open("/dev/pktfilk_shm_7", &missing, nullptr, nullptr), -1);
  EXPECT_EQ(missing.fd, -1);
}

// In another process the areas come over the device's socket: the tool maps
// them, prints the framework's ring and leaves without a leak.
TEST_F(PlatformRingTest, TheToolMapsTheRingFromAnotherProcess) {
  ozn::testing::ProcessOptions env;
  env.env = {{"HXK_ROOT", root().string()}};
  auto rings = ozn::testing::RunProcess({SHM_TOOL, "/dev/pktfilk_shm_0", "rings"}, env);
  EXPECT_EQ(rings.exit_code, 0) << rings.Describe();
  EXPECT_NE(rings.out.find("Successfully opened /dev/pktfilk_shm_0\nargc = 3\nRX ring:\n"), std::string::npos)
      << rings.out;
  EXPECT_NE(rings.out.find("\n255: idx=0, len=0, trash=0, eop=0, own=0    \n\nTX ring:\n"), std::string::npos)
      << "256 entries";
}

}  // namespace
}  // namespace pktfil
