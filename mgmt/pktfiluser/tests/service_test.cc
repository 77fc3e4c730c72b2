// The service against the platform's packet-filter framework in a host:
// started as the agent, its device run by a thread, filters made for a
// vNIC, the vNIC's frames handed to the daemon or on, requests answered,
// the channel set up again when the framework goes, and a clean stop.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/wait.h"
#include "hxk/pkt_host.h"
#include "hxk/pktfil.h"
#include "hxk/pktfil_agents.h"
#include "hxk/port_host.h"
#include "mgmt/pktfiluser/packet_access.h"
#include "platform/hxktest/host_fixture.h"
#include "pktfiluser/filter_map.h"
#include "pktfiluser/rings.h"

namespace pktfiluser {
namespace {

using namespace std::chrono_literals;
using ozn::testing::Eventually;
using hxk::net::Switch;

constexpr uint32_t kCapabilities = 0x5;

std::mutex g_mu;
std::vector<std::string> g_logged;
void Record(uint32_t level, const char* text) {
  std::lock_guard<std::mutex> g(g_mu);
  g_logged.push_back(std::to_string(level) + " " + text);
}
size_t Logged(const std::string& text) {
  std::lock_guard<std::mutex> g(g_mu);
  size_t n = 0;
  for (const auto& l : g_logged) n += l.find(text) != std::string::npos;
  return n;
}

// The daemon: what it was told, and every packet sent on at once.
std::atomic<int> g_notices{0};
std::atomic<uint32_t> g_lastDevice{99};
void Daemon(void*, PktfilUserPktNotice* n) {
  g_lastDevice = n->deviceId;
  ++g_notices;
  SendPkt(n->key, n->action, n->code, n->packet);
}

class ServiceTest : public hxk::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    ::setenv("HXK_ROOT", root().c_str(), 1);
    for (const char* v : {"PKTFILLIB_PORT", "PKTFILLIB_KLIBDEV", "PKTFILLIB_NOT_SHMDEV"}) ::unsetenv(v);
    {
      std::lock_guard<std::mutex> g(g_mu);
      g_logged.clear();
    }
    g_notices = 0;
    Log_PKFU = Record;
    ps_ = Switch::Get().CreatePortset("ps0", [this](hxk_PortID, hxk_PktList* l) {
      switched_ += hxk_PktListGetCount(l);
      hxk_PktListReleaseAllPkts(l);
    });
    Serve();
  }
  void TearDown() override {
    if (service_.valid()) {
      stop_pelix_service();
      EXPECT_EQ(service_.wait_for(20s), std::future_status::ready);
    }
    server_.reset();
    Switch::Get().Reset();
    Log_PKFU = nullptr;
    HostFixture::TearDown();
  }
  void Serve() {
    hxk::pktfil::AgentServerConfig cfg;
    cfg.capabilities = kCapabilities;
    cfg.klibDevice.clear();
    std::string error;
    server_ = hxk::pktfil::AgentServer::Start(host(), cfg, &error);
    ASSERT_TRUE(server_) << error;
  }
  void Start() {
    service_ = std::async(std::launch::async,
                          [] { return start_pelix_service_libpktfiluser(PKTFILUSER_AGENT, Daemon, nullptr); });
    ASSERT_TRUE(Eventually([&] { return server_->agents() == std::vector<std::string>{PKTFILUSER_AGENT}; }));
  }
  uint32_t FilterOnVnic() {
    hxk::net::PortOptions o{"vm1.eth0", false, nullptr, 0, "42 1a", 2};
    o.pktfil.push_back({PKTFILUSER_AGENT, 0, 0});
    vnic_ = Switch::Get().ConnectPort(ps_, std::move(o));
    EXPECT_TRUE(Eventually([&] { return server_->filters().size() == 1 && filterListCount == 1; }));
    auto f = server_->filters();
    return f.empty() ? 0 : f[0].id;
  }
  // A frame from the vNIC, with the firewall module's metadata unless none.
  void FromVnic(uint8_t userServices, uint8_t action = 0, uint64_t stateId = 7, bool metadata = true) {
    std::vector<uint8_t> frame(60, 0);
    frame[12] = 0x08;
    hxk_Pkt* p = hxk::net::PacketFromBytes(frame);
    if (metadata) {
      void* m = nullptr;
      ASSERT_EQ(hxk_PktfilPktAllocMetadata(p, sizeof(ServiceMetadata), &m), HXK_OK);
      ServiceMetadata md{};
      md.action = action;
      md.userServices = userServices;
      md.stateId = stateId;
      std::memcpy(m, &md, sizeof md);
    }
    hxk_PktList l;
    hxk_PktListInit(&l);
    hxk_PktListAppendPkt(&l, p);
    hxk_PortInput(vnic_, &l);
  }

  std::unique_ptr<hxk::pktfil::AgentServer> server_;
  std::future<int> service_;
  hxk_Portset* ps_ = nullptr;
  hxk_PortID vnic_ = 0;
  std::atomic<uint32_t> switched_{0};
};

// Without the bridge the first attempt fails and the second runs one device
// without shared memory; its filters get contexts and their requests
// answers; a stop ends every thread and the service with 0.
TEST_F(ServiceTest, RunsOneDeviceWithoutTheBridgeAndStops) {
  Start();
  EXPECT_EQ(Logged("2 libpktfiluser: Failed to initialize device, device ID 0 status 11"), 1u);
  EXPECT_TRUE(Eventually([] { return Logged("1 libpktfiluser: Negotiated capabilities: 0x5\n") == 1; }));
  EXPECT_EQ(devCount, 1u);
  EXPECT_STREQ(getenv("PKTFILLIB_NOT_SHMDEV"), "1");

  const uint32_t id = FilterOnVnic();
  ASSERT_EQ(filterListCount, 1u);
  EXPECT_EQ(filterList[0]->sequence, filterCount);
  EXPECT_EQ(get_filter(fmap, KeyOf(filterList[0])), filterList[0]);

  struct Case {
    std::vector<uint8_t> asked, answer;
  } cases[] = {
      {{'a', 'b', 'c', 0, 'x', 'y', 'z', '!'}, {'A', 'B', 'C', 0, 'X', 'Y', 'Z', '!'}},
      {{0, 'b', 'c', 'd', 'e', 'f', 'g', 'h'}, {0, 'b', 'c', 'd', 'e', 'f', 'g', 'h'}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> reply;
    EXPECT_EQ(server_->Ioctl(PKTFILUSER_AGENT, id, c.asked, &reply), HXK_OK);
    EXPECT_EQ(reply, c.answer);
  }
  std::vector<uint8_t> shortOne;
  EXPECT_EQ(server_->Ioctl(PKTFILUSER_AGENT, 0, {1, 2, 3}, &shortOne), HXK_OK) << "the slow path echoes";
  EXPECT_EQ(shortOne, (std::vector<uint8_t>{1, 2, 3}));

  const auto began = std::chrono::steady_clock::now();
  stop_pelix_service();
  ASSERT_EQ(service_.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(service_.get(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 11s);
  EXPECT_EQ(Logged("2 libpktfiluser: selectEvent loop exiting for device 0"), 1u);
  EXPECT_EQ(Logged("1 libpktfiluser: Exiting pktfil connect thread"), 1u);
  EXPECT_EQ(fmap, nullptr);
  EXPECT_EQ(filterList, nullptr);
  EXPECT_TRUE(Eventually([&] { return server_->agents().empty(); }));
}

// The vNIC's frames as the firewall module marks them: to the daemon (which
// sends them on), straight on, dropped on release, or refused.
TEST_F(ServiceTest, FramesGoToTheDaemonOnOrAway) {
  Start();
  FilterOnVnic();
  const uint64_t freedError = GetPktFreeCountError(), freedCopy = GetPktFreeCountCopy(), out = GetPktOutCount();

  FromVnic(1);
  ASSERT_TRUE(Eventually([&] { return switched_ == 1; }));
  EXPECT_EQ(g_notices, 1);
  EXPECT_EQ(g_lastDevice, 0u);
  FromVnic(4);
  ASSERT_TRUE(Eventually([&] { return switched_ == 2; }));
  EXPECT_EQ(g_notices, 1) << "passed on without the daemon";
  EXPECT_EQ(GetPktOutCount(), out + 2);

  FromVnic(4, PKTFILUSER_ACTION_DROP);
  ASSERT_TRUE(Eventually([&] { return GetPktFreeCountCopy() == freedCopy + 1; }));
  FromVnic(1, 0, 0);
  ASSERT_TRUE(Eventually([&] { return GetPktFreeCountError() == freedError + 1; }));
  EXPECT_EQ(Logged("2 libpktfiluser: ProcessPacket: servHdr->stateid == 0\n"), 1u);
  FromVnic(1, 0, 7, false);
  ASSERT_TRUE(Eventually([&] { return GetPktFreeCountError() == freedError + 2; }));
  EXPECT_EQ(Logged("2 libpktfiluser: ProcessPacket: invalid metadata\n"), 1u);
  FromVnic(0);
  ASSERT_TRUE(Eventually([&] { return GetPktFreeCountError() == freedError + 3; }));
  EXPECT_EQ(switched_, 2u);
  EXPECT_EQ(g_notices, 1);
  EXPECT_EQ(SendPkt(0x1234, 0, 2, nullptr), -1) << "no filter has that key";
}

// When the framework goes the device thread ends (its filters destroyed),
// and within the supervisor's 30 seconds the library is set up again, with
// one device, against the framework that came back, which filters the vNIC
// anew.
TEST_F(ServiceTest, ReconnectsWhenTheFrameworkGoes) {
  Start();
  FilterOnVnic();
  server_.reset();
  ASSERT_TRUE(Eventually([] { return Logged("2 libpktfiluser: failed to set readSet, devHdl, exit!\n") == 1; }));
  EXPECT_EQ(filterListCount, 0u);
  Serve();
  ASSERT_TRUE(Eventually([&] { return server_->agents() == std::vector<std::string>{PKTFILUSER_AGENT}; }, 40s));
  EXPECT_EQ(Logged("2 libpktfiluser: Connection to pktfil lost, reconnecting"), 1u);
  EXPECT_EQ(devCount, 1u);
  // The new framework filters the vNIC again, through a fresh context.
  ASSERT_TRUE(Eventually([&] { return server_->filters().size() == 1 && filterListCount == 1; }));
  FromVnic(4);
  EXPECT_TRUE(Eventually([&] { return switched_ == 1; }));
}

// The producer as the daemon runs it, with a consumer of the test's own: the
// segment attached by key and the socket connected, descriptors taken from
// the rx ring and given back on the tx ring.
class ProducerTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    std::snprintf(shared_mem_path, sizeof shared_mem_path, "%s/", root().c_str());
    std::snprintf(unixd_socket_path, sizeof unixd_socket_path, "%s/libpktfiluser", root().c_str());
    service_ = std::async(std::launch::async, [] { return InitPktfilUser(true, Daemon, Record, nullptr); });
    ASSERT_TRUE(Eventually([&] { return server_->agents() == std::vector<std::string>{PKTFILUSER_AGENT}; }));
    const int id = shmget(ftok(shared_mem_path, PKTFILUSER_PROJ_ID), 0, 0666);
    ASSERT_GE(id, 0);
    seg_ = static_cast<uint8_t*>(shmat(id, nullptr, 0));
    ASSERT_NE(seg_, reinterpret_cast<uint8_t*>(-1));
    shmctl(id, IPC_RMID, nullptr);  // gone once both sides detach
    sock_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, unixd_socket_path);
    ASSERT_TRUE(Eventually([&] { return connect(sock_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0; }));
    ASSERT_TRUE(Eventually([] { return consumer_connected == 1; }));
  }
  void TearDown() override {
    if (sock_ >= 0) close(sock_);
    if (seg_ != nullptr && seg_ != reinterpret_cast<uint8_t*>(-1)) shmdt(seg_);
    ServiceTest::TearDown();
  }
  int32_t Index(size_t at) {
    int32_t v;
    std::memcpy(&v, seg_ + at, sizeof v);
    return v;
  }
  PktfilUserPktDesc RxEntry(int32_t i) {
    PktfilUserPktDesc d;
    std::memcpy(&d, seg_ + 52 + size_t(i) * sizeof d, sizeof d);
    return d;
  }
  // As a consumer gives one back: the entry, the head, then the word 1.
  void GiveBack(PktfilUserPktDesc d) {
    const int32_t head = Index(20);
    std::memcpy(seg_ + 426036 + size_t(head) * sizeof d, &d, sizeof d);
    const int32_t next = head + 1;
    std::memcpy(seg_ + 20, &next, sizeof next);
    const int32_t one = 1;
    ASSERT_EQ(write(sock_, &one, sizeof one), ssize_t(sizeof one));
  }

  uint8_t* seg_ = nullptr;
  int sock_ = -1;
};

// Marked frames wait in their slots until the consumer gives them back;
// its verdict drops or injects them; what it still holds when it goes is
// released, and frames are released directly again.
TEST_F(ProducerTest, ForwardedFramesComeBackThroughTheConsumer) {
  FilterOnVnic();
  const uint64_t dropped = GetPktFreeCountCopy();
  FromVnic(4);
  ASSERT_TRUE(Eventually([&] { return Index(0) == 1; }));
  PktfilUserPktDesc d = RxEntry(0);
  EXPECT_EQ(d.slot, 0);
  EXPECT_EQ(d.offset, 0);
  EXPECT_EQ(d.length, 60u);
  EXPECT_EQ(seg_[852020 + 12], 0x08) << "the frame in its slot";
  EXPECT_EQ(switched_, 0u);
  GiveBack(d);
  ASSERT_TRUE(Eventually([&] { return switched_ == 1 && Index(36) == 1; }));
  EXPECT_EQ(bitmap[0], 0u) << "the slot is free again";

  FromVnic(4);
  ASSERT_TRUE(Eventually([&] { return Index(0) == 2; }));
  d = RxEntry(1);
  d.action = PKTFILUSER_ACTION_DROP;
  d.packet = reinterpret_cast<Pktfil_Pkt*>(0x1000);  // not the consumer's to name
  GiveBack(d);
  ASSERT_TRUE(Eventually([&] { return GetPktFreeCountCopy() == dropped + 1; }));
  EXPECT_EQ(switched_, 1u);

  FromVnic(4);
  ASSERT_TRUE(Eventually([&] { return Index(0) == 3; }));
  close(sock_);
  sock_ = -1;
  ASSERT_TRUE(Eventually([&] { return switched_ == 2; })) << "released when the consumer went";
  EXPECT_EQ(Logged("1 libpktfiluser: Consumer process disconnected"), 1u);
  EXPECT_EQ(consumer_connected, 0);
  EXPECT_EQ(bitmap[0], 0u);
  FromVnic(4);
  EXPECT_TRUE(Eventually([&] { return switched_ == 3; }));
  EXPECT_EQ(Index(0), 3);
}

// The consumer's integers as the stream brings them: split across writes or
// several in one. Only a whole 1 releases, and one release after several
// frees every descriptor returned by then.
TEST_F(ProducerTest, IntegersReleaseWhenWholeAndOne) {
  FilterOnVnic();
  FromVnic(4);
  FromVnic(4);
  ASSERT_TRUE(Eventually([&] { return Index(0) == 2; }));
  auto giveBackQuietly = [&](PktfilUserPktDesc d) {
    const int32_t head = Index(20);
    std::memcpy(seg_ + 426036 + size_t(head) * sizeof d, &d, sizeof d);
    const int32_t next = head + 1;
    std::memcpy(seg_ + 20, &next, sizeof next);
  };
  giveBackQuietly(RxEntry(0));
  const int32_t words[2] = {2, 1};  // an ignored value, then half of a 1
  ASSERT_EQ(write(sock_, words, 6), 6);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(switched_, 0u) << "no whole 1 yet";
  EXPECT_EQ(Index(36), 0);
  giveBackQuietly(RxEntry(1));
  const int32_t rest[3] = {0, 1, 1};  // from its third byte: the 1's other half, two more 1s
  ASSERT_EQ(write(sock_, reinterpret_cast<const char*>(rest) + 2, 10), 10);
  ASSERT_TRUE(Eventually([&] { return switched_ == 2 && Index(36) == 2; }));
  EXPECT_EQ(bitmap[0], 0u);
  EXPECT_EQ(Logged("2 libpktfiluser: descriptor of slot"), 0u);
}

TEST(InitPktfilUserTest, RefusesWhatItCannotRun) {
  EXPECT_EQ(InitPktfilUser(true, nullptr, Record, nullptr), -1);
  EXPECT_EQ(InitPktfilUser(true, Daemon, nullptr, nullptr), -1);
  EXPECT_EQ(InitPktfilUser(false, nullptr, nullptr, nullptr), -1);
}

}  // namespace
}  // namespace pktfiluser
