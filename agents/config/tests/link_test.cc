// The kernel links against a real hxkhost in another process: the socket
// link on the test module's channel, the ioctl link on the test device; the
// router device's status query against a stand-in router device.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agents/config/runtime/dataplane_hxklink.h"
#include "agents/config/runtime/dataplane_ioctl.h"
#include "gnrbmgmt/gnrhxk.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/tests/host_process.h"
#include "agents/config/tests/test_support.h"
#include "common/testing/log_capture.h"
#include "common/testing/wait.h"
#include "platform/hxkdev/tests/test_device.h"

namespace CfgAgent {
namespace {

using namespace std::chrono_literals;
using ozn::testing::Eventually;

unsigned char* Message(uint16_t type, size_t size, uint8_t fill = 0) {
  auto* m = static_cast<unsigned char*>(std::malloc(std::max<size_t>(size, 4)));
  m[0] = static_cast<unsigned char>(type >> 8);
  m[1] = static_cast<unsigned char>(type);
  m[2] = static_cast<unsigned char>(size >> 8);
  m[3] = static_cast<unsigned char>(size);
  for (size_t i = 4; i < size; ++i) m[i] = static_cast<unsigned char>(fill + i);
  return m;
}

unsigned char* Burst(uint16_t count, uint16_t size, bool split) {
  unsigned char* m = Message(2, 9);
  m[4] = static_cast<unsigned char>(count >> 8);
  m[5] = static_cast<unsigned char>(count);
  m[6] = static_cast<unsigned char>(size >> 8);
  m[7] = static_cast<unsigned char>(size);
  m[8] = split ? 1 : 0;
  return m;
}

// What the link's handlers saw.
class Peer {
 public:
  DataplaneLink::PacketHandler Packets() {
    return [this](const unsigned char* data, int len) {
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
    };
  }
  DataplaneLink::LinkStatusHandler Status() {
    return [this](DataplaneLink*, DataplaneLink::LinkStatus status) {
      std::lock_guard<std::mutex> lock(mutex_);
      statuses_.push_back(status);
    };
  }
  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  std::vector<DataplaneLink::LinkStatus> statuses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return statuses_;
  }
  size_t ups() {
    size_t n = 0;
    for (auto s : statuses()) n += s == DataplaneLink::LINK_UP;
    return n;
  }
  size_t downs() { return statuses().size() - ups(); }

 private:
  std::mutex mutex_;
  std::vector<std::string> messages_;
  std::vector<DataplaneLink::LinkStatus> statuses_;
};

// Each case with the transmit loop sending everything, and with callers
// sending while nothing is queued.
class SocketLinkTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(host_.Start(&why)) << why;
    link_ = Link(256 * 1024);
  }
  boost::intrusive_ptr<DataplaneHxklink> Link(unsigned int bufferSize,
                                              const DataplaneLink::HealthCheck& check = DataplaneLink::HealthCheck()) {
    boost::intrusive_ptr<DataplaneHxklink> link(
        new DataplaneHxklink(testing::HostProcess::CHANNEL, peer_.Packets(), peer_.Status(), check, bufferSize));
    link->SetCallerSends(GetParam());
    return link;
  }
  void TearDown() override {
    if (link_) link_->Close();
  }
  testing::ScopedWorkers workers_{2, 8};
  testing::HostProcess host_;
  Peer peer_;
  boost::intrusive_ptr<DataplaneHxklink> link_;
};

TEST_P(SocketLinkTest, CarriesWholeMessagesBothWays) {
  ASSERT_TRUE(link_->Start());
  ASSERT_TRUE(link_->connected());
  EXPECT_EQ(peer_.statuses(), std::vector<DataplaneLink::LinkStatus>{DataplaneLink::LINK_UP});

  // Echoes of a small and a 60 KB message (larger than a signed 16-bit
  // receive count), coalesced bursts and messages cut into three sends.
  link_->Send(Message(1, 20, 3));
  link_->Send(Message(1, 60 * 1024, 9));
  link_->Send(Burst(5, 300, false));
  link_->Send(Burst(2, 300, true));
  ASSERT_TRUE(Eventually([&] { return peer_.messages().size() == 9; })) << peer_.messages().size();
  auto got = peer_.messages();
  std::unique_ptr<unsigned char, FreeDeleter> small(Message(1, 20, 3)), large(Message(1, 60 * 1024, 9)),
      burst(Message(5, 300));
  EXPECT_EQ(got[0], std::string(reinterpret_cast<char*>(small.get()), 20));
  EXPECT_EQ(got[1], std::string(reinterpret_cast<char*>(large.get()), 60 * 1024));
  for (size_t i = 2; i < 9; ++i) EXPECT_EQ(got[i], std::string(reinterpret_cast<char*>(burst.get()), 300)) << i;

  // A buffer shorter than its own header is dropped, not sent.
  ozn::testing::LogCapture capture;
  link_->Send(Message(1, 2));
  link_->Send(Message(1, 8, 1));
  ASSERT_TRUE(Eventually([&] { return peer_.messages().size() == 10; }));
  EXPECT_NE(capture.Stop().find("dropping a message of length 2"), std::string::npos);
  EXPECT_EQ(peer_.downs(), 0u);
}

// Buffers queued together leave together, through a send buffer far smaller
// than the burst: each arrives whole and in order, and the short ones among
// them (at the head, inside, in a row, at the end) are dropped alone.
TEST_P(SocketLinkTest, QueuedBurstArrivesWholeInOrderWithoutItsShortBuffers) {
  link_ = Link(4096);
  std::vector<std::string> want;
  size_t dropped = 0;
  for (size_t i = 0; i < 3 * DataplaneHxklink::TX_BATCH; ++i) {
    if (i == 0 || i == 7 || i == 8 || i == 63 || i == 64 || i + 1 == 3 * DataplaneHxklink::TX_BATCH) {
      link_->Send(Message(1, i % 4));
      ++dropped;
      continue;
    }
    const size_t size = 200 + 37 * i;
    std::unique_ptr<unsigned char, FreeDeleter> copy(Message(1, size, static_cast<uint8_t>(i)));
    want.emplace_back(reinterpret_cast<char*>(copy.get()), size);
    link_->Send(Message(1, size, static_cast<uint8_t>(i)));
  }
  ozn::testing::LogCapture capture;
  ASSERT_TRUE(link_->Start());
  ASSERT_TRUE(Eventually([&] { return peer_.messages().size() == want.size(); })) << peer_.messages().size();
  EXPECT_EQ(peer_.messages(), want);
  const std::string log = capture.Stop();
  size_t lines = 0;
  for (size_t at = log.find("shorter than its header"); at != std::string::npos;
       at = log.find("shorter than its header", at + 1))
    ++lines;
  EXPECT_EQ(lines, dropped);
  EXPECT_EQ(peer_.downs(), 0u);
}

// A header shorter than itself from the kernel loses the stream's framing:
// the link closes and the monitor opens it again.
TEST_P(SocketLinkTest, BadLengthFromTheKernelClosesAndTheMonitorReopens) {
  ASSERT_TRUE(link_->Start());
  link_->Send(Message(7, 4));
  ASSERT_TRUE(Eventually([&] { return peer_.downs() == 1; }));
  ASSERT_TRUE(Eventually([&] { return peer_.ups() == 2; }, 20s)) << "reopened by the 5 s monitor";
  link_->Send(Message(1, 12, 5));
  EXPECT_TRUE(Eventually([&] { return peer_.messages().size() == 1; }));
}

TEST_P(SocketLinkTest, HostRestartBringsTheLinkDownAndBackUp) {
  ASSERT_TRUE(link_->Start());
  host_.Kill(SIGKILL);
  ASSERT_TRUE(Eventually([&] { return peer_.downs() == 1; })) << "the receive loop sees the end of the stream";
  // Buffers sent while the link is down wait and go out, in order, once it
  // is up again.
  link_->Send(Message(1, 10, 1));
  link_->Send(Message(1, 11, 2));
  std::string why;
  ASSERT_TRUE(host_.Start(&why)) << why;
  ASSERT_TRUE(Eventually([&] { return peer_.ups() == 2; }, 20s));
  ASSERT_TRUE(Eventually([&] { return peer_.messages().size() == 2; }));
  EXPECT_EQ(peer_.messages()[0].size(), 10u);
  EXPECT_EQ(peer_.messages()[1].size(), 11u);
}

TEST_P(SocketLinkTest, StopCancelsTheMonitorAndReopenStartsIt) {
  // A health check that fails closes the open link in the monitor's pass.
  std::atomic<bool> healthy{true};
  link_ = Link(4096, [&](int) { return healthy.load(); });
  ASSERT_TRUE(link_->Start());
  healthy = false;
  ASSERT_TRUE(Eventually([&] { return peer_.downs() >= 1 && peer_.ups() >= 2; }, 20s))
      << "closed and opened again in the same monitor pass";
  healthy = true;
  link_->Stop();
  size_t ups = peer_.ups();
  EXPECT_FALSE(link_->connected());
  std::this_thread::sleep_for(6s);  // longer than a monitor period: nothing may reopen it
  EXPECT_EQ(peer_.ups(), ups);
  EXPECT_FALSE(link_->connected());
  link_->Reopen();
  EXPECT_TRUE(Eventually([&] { return link_->connected(); }, 20s));
}

// Buffers sent while the link is open, through a send buffer smaller than
// most of them, from two threads at once: each thread's arrive whole and in
// its order, whether a caller or the transmit loop sent them, or a caller
// began one and the loop finished it.
TEST_P(SocketLinkTest, OpenLinkCarriesEveryBufferWholeInOrderThroughASmallSendBuffer) {
  link_ = Link(4096);
  ASSERT_TRUE(link_->Start());
  ASSERT_TRUE(link_->connected());
  constexpr size_t kEach = 2 * DataplaneHxklink::TX_BATCH;
  // Every 16th far larger than the socket takes at once.
  auto size = [](size_t thread, size_t i) { return 100 + 97 * (i % 16 == 0 ? i + 400 : i) + thread; };
  auto send = [&](size_t thread) {
    for (size_t i = 0; i < kEach; ++i) link_->Send(Message(1, size(thread, i), static_cast<uint8_t>(i + thread)));
  };
  std::thread other(send, 1);
  send(0);
  other.join();
  ASSERT_TRUE(Eventually([&] { return peer_.messages().size() == 2 * kEach; })) << peer_.messages().size();
  size_t next[2] = {0, 0};
  for (const std::string& got : peer_.messages()) {
    // Sizes of the two threads differ by one and never meet.
    const size_t thread = (got.size() - 100) % 97;
    ASSERT_LT(thread, 2u) << got.size();
    const size_t i = next[thread]++;
    std::unique_ptr<unsigned char, FreeDeleter> want(Message(1, size(thread, i), static_cast<uint8_t>(i + thread)));
    ASSERT_EQ(got, std::string(reinterpret_cast<char*>(want.get()), size(thread, i))) << thread << " " << i;
  }
  EXPECT_EQ(peer_.downs(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Senders, SocketLinkTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Caller" : "Queue"; });

TEST(SocketLinkAddressTest, CarriesTheNameCutAt107Characters) {
  unsigned char address[DataplaneHxklink::ADDRESS_LEN];
  std::string name(120, 'n');
  DataplaneHxklink::BuildAddress(name, address);
  uint16_t family;
  std::memcpy(&family, address, 2);
  EXPECT_EQ(family, 27);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(address + 2)), std::string(107, 'n'));
  EXPECT_EQ(address[109], 0);
}

// Buffers become ioctls on a device of the host in the other process; a
// failure is logged and the next buffer goes on.
TEST(IoctlLinkTest, HandsEachBufferToTheDeviceOnce) {
  auto workers = std::make_unique<testing::ScopedWorkers>(1, 4);
  testing::HostProcess host;
  std::string why;
  ASSERT_TRUE(host.Start(&why)) << why;
  auto request = [](uint64_t target, uint32_t len, uint32_t seed) {
    auto* buf = static_cast<unsigned char*>(std::malloc(4 + sizeof(hxk::dev::testing::FillArgs)));
    uint16_t cmd = hxk::dev::testing::kFill, total = 4 + sizeof(hxk::dev::testing::FillArgs);
    std::memcpy(buf, &cmd, 2);
    std::memcpy(buf + 2, &total, 2);
    hxk::dev::testing::FillArgs args{target, len, seed};
    std::memcpy(buf + 4, &args, sizeof args);
    return buf;
  };
  std::vector<uint8_t> first(16, 0), second(16, 0);
  ozn::testing::LogCapture capture;
  boost::intrusive_ptr<DataplaneIoctl> link(new DataplaneIoctl("/dsfs/devices/char/hxkdriver/hxktest", {}, {}, {}, 0));
  boost::intrusive_ptr<DataplaneIoctl> missing(new DataplaneIoctl("/dsfs/devices/char/hxkdriver/none", {}, {}, {}, 0));
  // Closed before its worker runs: what it had queued still goes.
  boost::intrusive_ptr<DataplaneIoctl> early(new DataplaneIoctl("/dsfs/devices/char/hxkdriver/early", {}, {}, {}, 0));
  early->Send(request(reinterpret_cast<uint64_t>(first.data()), 16, 0));
  early->Close();
  ASSERT_TRUE(link->Start());
  ASSERT_TRUE(missing->Start());
  ASSERT_TRUE(early->Start());
  link->Send(request(reinterpret_cast<uint64_t>(first.data()), 16, 7));
  link->Send(request(1, 16, 7));  // a user pointer the device cannot write
  link->Send(request(reinterpret_cast<uint64_t>(second.data()), 16, 40));
  missing->Send(request(reinterpret_cast<uint64_t>(first.data()), 16, 0));
  ASSERT_TRUE(Eventually([&] { return second[15] == 55; }));
  EXPECT_EQ(first[0], 7);
  EXPECT_EQ(first[15], 22);
  // Closed links finish what is queued; the group's stop waits for them.
  link->Close();
  missing->Close();
  workers.reset();
  std::string out = capture.Stop();
  EXPECT_NE(out.find("errorCode=\"LCP00129\"] Ioctl call return with error code -1"), std::string::npos) << out;
  EXPECT_NE(out.find("errorCode=\"LCP00128\"] Ioctl can not open /dsfs/devices/char/hxkdriver/none"),
            std::string::npos);
  EXPECT_NE(out.find("errorCode=\"LCP00128\"] Ioctl can not open /dsfs/devices/char/hxkdriver/early"),
            std::string::npos);
}

// The status comes from the device, written through the record's output
// pointer; without the router module the query fails and writes nothing.
TEST(RouterDeviceTest, BridgeConfigStatus) {
  uint32_t status = 55;
  {
    testing::HostProcess host;
    std::string why;
    ASSERT_TRUE(host.Start(&why)) << why;
    EXPECT_EQ(GNRHXK_GetBridgeConfigStatus(&status), -1);
    EXPECT_EQ(status, 55u);
  }
  testing::HostProcess host("  - name: tmod_gnrdev\n    params: [BridgeStatus=16909060]\n");
  std::string why;
  ASSERT_TRUE(host.Start(&why)) << why;
  EXPECT_EQ(GNRHXK_GetBridgeConfigStatus(&status), 0);
  EXPECT_EQ(status, 0x01020304u);
}

int g_sent[2] = {0, 0};
GNRDev_IOCData* g_request = nullptr;
int SendA(int command, GNRDev_IOCData*) {
  g_sent[0] = command;
  return 1;
}
int SendB(int command, GNRDev_IOCData* request) {
  g_sent[1] = command;
  g_request = request;
  return 2;
}

TEST(RouterDeviceTest, SendHook) {
  GNRDev_IOCData request{};
  errno = 0;
  EXPECT_EQ(GNRHXK_SendRequest(5, &request), -1) << "no sender set yet";
  EXPECT_EQ(errno, ENOTCONN);
  GNRHXK_SetSendMsgHook(SendA);
  GNRHXK_SetSendMsgHook(SendB);
  EXPECT_EQ(GNRHXK_SendRequest(9, &request), 2);
  EXPECT_EQ(g_sent[0], 0) << "the first sender was replaced";
  EXPECT_EQ(g_sent[1], 9);
  EXPECT_EQ(g_request, &request);
  GNRHXK_SetSendMsgHook(nullptr);
}

}  // namespace
}  // namespace CfgAgent
