// One RPC connection against a peer that speaks raw bytes on 127.0.0.1:
// the frame layout each side writes, the order of queued frames, senders
// on many threads, the idle close on a clock the test turns, the close
// handler and the traced state switches.
#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "common/core/dispatcher.h"
#include "common/core/timer.h"
#include "common/metrics/registry.h"
#include "common/testing/log_capture.h"
#include "common/testing/manual_timer.h"
#include "common/testing/ports.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "rpc/core/library_log_level.h"
#include "rpc/core/provider.h"
#include "rpc/net/net_provider.h"

namespace ozn::rpc {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using Format = RpcFrame::FrameFormat;
typedef boost::system::error_code error_code;

// Timers that fire only when the test says so, made from any thread.
class TestTimers : public ozn::testing::ManualTimerFactory {
 public:
  // Fires the live timers of `interval`; how many ran.
  int Fire(std::chrono::nanoseconds interval) {
    std::vector<boost::shared_ptr<ManualTimer>> due;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& weak : timers) {
        auto t = weak.lock();
        if (t && !t->cancelled && t->interval == interval) due.push_back(t);
      }
    }
    for (auto& t : due) t->Fire();
    return static_cast<int>(due.size());
  }

 protected:
  boost::shared_ptr<Timer> ScheduleRepeatedImpl(std::chrono::nanoseconds interval, const Timer::Callback& cb,
                                                const TimerOptions& options) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return ManualTimerFactory::ScheduleRepeatedImpl(interval, cb, options);
  }

 private:
  std::mutex mutex_;
};

// A frame as the raw peer reads it: the first header byte and the message.
struct Wire {
  uint8_t first = 0;
  OznRpcMessage message;
};

Wire ReadFrame(tcp::socket& s) {
  uint8_t header[RpcFrame::kHeaderSize];
  boost::asio::read(s, boost::asio::buffer(header));
  RpcFrame::ptr frame = RpcFrame::Allocate(Format::UNDEFINED);
  frame->ReadHeader(header);
  boost::asio::read(s, boost::asio::buffer(frame->body_view().data(), frame->body_view().size()));
  Wire w;
  w.first = header[0];
  EXPECT_TRUE(frame->ParseBody());
  EXPECT_TRUE(w.message.Deserialize(frame));
  return w;
}

// The next frame with a payload (window updates and such go by).
Wire ReadPayloadFrame(tcp::socket& s) {
  for (;;) {
    Wire w = ReadFrame(s);
    if (w.message.has_payload()) return w;
  }
}

void WriteSettings(tcp::socket& s, Format format) {
  OznRpcMessage settings;
  settings.mutable_settings()->set_version(1);
  RpcFrame::ptr f = settings.Serialize(format);
  boost::asio::write(s, boost::asio::buffer(f->data(), f->size()));
}

OznRpcMessage Numbered(uint64_t n, size_t payload_size = 4) {
  OznRpcMessage m;
  boost::uuids::uuid id{};
  id.data[15] = 7;
  m.set_stream_id(id);
  m.set_call_id(n);
  const std::string bytes(payload_size, 'p');
  m.set_payload(boost::intrusive_ptr<SharedBuffer>(
      new SharedBuffer(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())));
  return m;
}

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatcher_ = std::make_unique<AsioDispatcher>();
    net_timers_ = std::make_unique<AsioTimerFactory>(dispatcher_->service());
    net_ = std::make_unique<net::AsioOznNetProvider>(*dispatcher_, *dispatcher_, *net_timers_, metrics_);
    rpc_ = std::make_unique<AsioOznRpcProvider>(*dispatcher_, *dispatcher_, timers_, metrics_, net_->transport(),
                                                dir_.file("no-such-switch"));
    dispatcher_->RunAsync(4);
  }

  void TearDown() override {
    rpc_->Shutdown();
    net_->Shutdown();
    dispatcher_->StopAndWait(false);
    rpc_.reset();
    net_.reset();
    net_timers_.reset();
    dispatcher_.reset();
  }

  // Connects to a raw peer, which answers the settings in `peer_format`;
  // `settings` gets the first byte of the connection's own settings frame.
  boost::shared_ptr<RpcConnection> ConnectToRawPeer(tcp::socket& peer, Format peer_format,
                                                    const RpcConnectionOptions& options, uint8_t* settings) {
    tcp::acceptor acceptor(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    std::mutex mutex;
    boost::shared_ptr<RpcConnection> connection;
    error_code result;
    bool done = false;
    rpc_->transport().GetConnection(
        net::Endpoint(endpoint),
        [&](const error_code& ec, const boost::shared_ptr<RpcConnection>& c) {
          std::lock_guard<std::mutex> lock(mutex);
          result = ec;
          connection = c;
          done = true;
        },
        net::ConnectionOptions(), options);
    acceptor.accept(peer);
    Wire first = ReadFrame(peer);
    EXPECT_TRUE(first.message.has_settings());
    *settings = first.first;
    WriteSettings(peer, peer_format);
    EXPECT_TRUE(ozn::testing::Eventually([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return done;
    }));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_FALSE(result) << result.message();
    if (connection) {
      EXPECT_TRUE(ozn::testing::Eventually(
          [&] { return connection->state() == RpcConnection::CONNECTION_STATE_CONNECTED; }));
    }
    return connection;
  }

  ozn::testing::TempDir dir_{"rpc-connection"};
  metrics::MetricRegistry metrics_;
  TestTimers timers_;
  std::unique_ptr<AsioDispatcher> dispatcher_;
  std::unique_ptr<AsioTimerFactory> net_timers_;
  std::unique_ptr<net::AsioOznNetProvider> net_;
  std::unique_ptr<AsioOznRpcProvider> rpc_;
  boost::asio::io_context io_;
};

// First header bytes: tentative 0x81, legacy 0x00, version 2 0x01.
TEST_F(ConnectionTest, LayoutFollowsThePeersSettingsUnlessLegacyIsForced) {
  struct Case {
    bool force_legacy;
    Format peer;
    uint8_t settings;
    uint8_t after;
  } cases[] = {
      {false, Format::TENTATIVE, 0x81, 0x01},
      {false, Format::VERSION_2, 0x81, 0x01},
      {false, Format::LEGACY, 0x81, 0x00},
      {true, Format::TENTATIVE, 0x00, 0x00},
      {true, Format::VERSION_2, 0x00, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.force_legacy ? "forced, " : "") + "peer " + RpcFrame::FrameFormatToCStr(c.peer));
    RpcConnectionOptions options;
    options.force_legacy_format = c.force_legacy;
    tcp::socket peer(io_);
    uint8_t settings = 0xff;
    auto connection = ConnectToRawPeer(peer, c.peer, options, &settings);
    ASSERT_TRUE(connection);
    EXPECT_EQ(settings, c.settings);
    OznRpcMessage m = Numbered(1);
    ASSERT_TRUE(connection->Send(m, StreamPriority::NORMAL).ok());
    const Wire w = ReadPayloadFrame(peer);
    EXPECT_EQ(w.first, c.after);
    EXPECT_EQ(w.message.call_id(), 1u);
    connection->Close(CloseReason::UNKNOWN_REASON);
  }
}

// Behind a frame that is still being written (the peer reads nothing until
// all are queued), the highest priority goes first, and while several are
// busy each round writes 10, 5, 2 and 1 frames of priorities 127, 96, 64, 32.
TEST_F(ConnectionTest, QueuedFramesLeaveByPriorityAndWeight) {
  tcp::socket peer(io_);
  uint8_t settings = 0;
  auto connection = ConnectToRawPeer(peer, Format::VERSION_2, RpcConnectionOptions(), &settings);
  ASSERT_TRUE(connection);
  struct Phase {
    std::vector<StreamPriority> queued;
    std::vector<uint32_t> written;  // priorities, in order
  };
  std::vector<StreamPriority> busy;
  std::vector<uint32_t> rounds;
  for (int i = 0; i < 12; ++i) busy.push_back(StreamPriority::ABOVE_HIGH);
  for (int i = 0; i < 3; ++i) busy.push_back(StreamPriority::LOW);
  for (int i = 0; i < 10; ++i) rounds.push_back(127);
  for (uint32_t p : {32u, 127u, 127u, 32u, 32u}) rounds.push_back(p);
  const Phase phases[] = {
      {{StreamPriority::LOW, StreamPriority::NORMAL, StreamPriority::HIGH, StreamPriority::ABOVE_HIGH},
       {127, 96, 64, 32}},
      {busy, rounds},
  };
  uint64_t n = 0;
  for (const Phase& phase : phases) {
    // Far more than the socket buffers hold: its write stays in flight.
    OznRpcMessage big = Numbered(++n, 32u << 20);
    ASSERT_TRUE(connection->Send(big, StreamPriority::LOW).ok());
    std::vector<uint32_t> priority_of(n + phase.queued.size() + 1);
    for (StreamPriority p : phase.queued) {
      OznRpcMessage m = Numbered(++n);
      priority_of[n] = static_cast<uint32_t>(p);
      ASSERT_TRUE(connection->Send(m, p).ok());
    }
    EXPECT_EQ(ReadPayloadFrame(peer).message.payload_size(), 32u << 20);
    std::vector<uint32_t> written;
    for (size_t i = 0; i < phase.queued.size(); ++i) {
      written.push_back(priority_of.at(ReadPayloadFrame(peer).message.call_id()));
    }
    EXPECT_EQ(written, phase.written);
  }
}

// Senders on several threads and the io thread's keepalive answers share
// one connection while the peer reads: every frame arrives once, each
// sender's in the order it sent them, whether it went at once, queued
// behind another thread's write or by way of the io thread.
TEST_F(ConnectionTest, ConcurrentSendersLoseAndReorderNothing) {
  tcp::socket peer(io_);
  uint8_t settings = 0;
  auto connection = ConnectToRawPeer(peer, Format::VERSION_2, RpcConnectionOptions(), &settings);
  ASSERT_TRUE(connection);
  constexpr uint64_t kSenders = 8;
  constexpr uint64_t kFrames = 300;
  constexpr uint64_t kKeepalives = 200;
  // Every 16th frame is larger than the socket takes while the peer lags.
  constexpr size_t kLarge = 256 * 1024;
  std::thread pinger([&] {
    for (uint64_t id = 1; id <= kKeepalives; ++id) {
      OznRpcMessage ping;
      ping.mutable_frame_msg()->mutable_keep_alive_request()->set_request_id(id);
      RpcFrame::ptr f = ping.Serialize(Format::VERSION_2);
      boost::asio::write(peer, boost::asio::buffer(f->data(), f->size()));
    }
  });
  std::vector<std::thread> senders;
  std::atomic<int> refused{0};
  for (uint64_t s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (uint64_t i = 0; i < kFrames; ++i) {
        OznRpcMessage m = Numbered(s * kFrames + i, i % 16 == 15 ? kLarge : 1 + i % 200);
        if (!connection->Send(m, StreamPriority::NORMAL).ok()) ++refused;
      }
    });
  }
  // A lost frame would leave the peer reading for ever: past the deadline
  // its socket is shut, and the read throws.
  std::promise<void> read_all;
  std::thread watchdog([&, done = read_all.get_future()] {
    if (done.wait_for(30s) == std::future_status::timeout) {
      error_code ignored;
      peer.shutdown(tcp::socket::shutdown_receive, ignored);
    }
  });
  std::vector<uint64_t> next(kSenders, 0);
  std::set<uint64_t> answered;
  uint64_t payloads = 0, out_of_order = 0;
  try {
    while (payloads < kSenders * kFrames || answered.size() < kKeepalives) {
      Wire w = ReadFrame(peer);
      if (w.message.has_payload()) {
        const uint64_t n = w.message.call_id();
        uint64_t& expected = next.at(n / kFrames);
        if (n % kFrames != expected) ++out_of_order;
        expected = n % kFrames + 1;
        ++payloads;
      } else if (w.message.frame_msg().has_keep_alive_response()) {
        EXPECT_TRUE(answered.insert(w.message.frame_msg().keep_alive_response().request_id()).second);
      }
    }
  } catch (const boost::system::system_error& e) {
    ADD_FAILURE() << "read " << payloads << " frames and " << answered.size() << " answers: " << e.what();
  }
  read_all.set_value();
  watchdog.join();
  pinger.join();
  for (auto& t : senders) t.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(out_of_order, 0u);
  EXPECT_EQ(next, std::vector<uint64_t>(kSenders, kFrames));
  // The last writer counts its bytes a moment after the peer has them.
  EXPECT_TRUE(ozn::testing::Eventually([&] { return connection->PendingSendBytes() == 0; }));
}

// Frames queued behind a write in flight leave copied into one write, in
// rooms that earlier writes let go of: each frame keeps its own bytes
// whatever sizes went before, larger or smaller.
TEST_F(ConnectionTest, GatheredFramesInReusedRoomsKeepTheirBytes) {
  tcp::socket peer(io_);
  uint8_t settings = 0;
  auto connection = ConnectToRawPeer(peer, Format::VERSION_2, RpcConnectionOptions(), &settings);
  ASSERT_TRUE(connection);
  const std::vector<std::vector<size_t>> rounds = {
      {100, 300, 2000}, {3000, 5000, 9000}, {40, 10, 700, 60}, {6000, 1, 0, 1}, {100, 300, 2000}};
  uint64_t n = 0;
  for (const std::vector<size_t>& sizes : rounds) {
    // Far more than the socket buffers hold: its write stays in flight.
    OznRpcMessage big = Numbered(++n, 32u << 20);
    ASSERT_TRUE(connection->Send(big, StreamPriority::NORMAL).ok());
    std::vector<std::pair<uint64_t, std::string>> sent;
    for (size_t size : sizes) {
      OznRpcMessage m = Numbered(++n, size);
      const std::string bytes(size, static_cast<char>('a' + n % 26));
      if (size) std::memcpy(m.outgoing_payload()->data(), bytes.data(), size);
      sent.emplace_back(n, bytes);
      ASSERT_TRUE(connection->Send(m, StreamPriority::NORMAL).ok());
    }
    EXPECT_EQ(ReadPayloadFrame(peer).message.payload_size(), 32u << 20);
    for (const auto& [call, bytes] : sent) {
      Wire w = ReadPayloadFrame(peer);
      EXPECT_EQ(w.message.call_id(), call);
      const cbyte_array_view got = w.message.get_payload();
      EXPECT_EQ(std::string(got.begin(), got.end()), bytes);
    }
  }
}

// The last Unretain closes the connection 300 s later, unless a Retain
// comes first; the close handler hears it once.
TEST_F(ConnectionTest, IdleConnectionClosesFiveMinutesAfterItsLastUser) {
  tcp::socket peer(io_);
  uint8_t settings = 0;
  auto connection = ConnectToRawPeer(peer, Format::VERSION_2, RpcConnectionOptions(), &settings);
  ASSERT_TRUE(connection);
  std::mutex mutex;
  std::vector<CloseReason> closes;
  ASSERT_TRUE(connection->RegisterOnClose([&](CloseReason r) {
    std::lock_guard<std::mutex> lock(mutex);
    closes.push_back(r);
  }));
  connection->Retain();
  connection->Unretain();
  connection->Retain();
  // The close the first Unretain set up was cancelled.
  EXPECT_EQ(timers_.Fire(300s), 0);
  EXPECT_EQ(connection->state(), RpcConnection::CONNECTION_STATE_CONNECTED);
  connection->Unretain();
  EXPECT_EQ(timers_.Fire(300s), 1);
  EXPECT_EQ(connection->state(), RpcConnection::CONNECTION_STATE_CLOSED);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(closes, std::vector<CloseReason>{CloseReason::UNKNOWN_REASON});
}

TEST_F(ConnectionTest, OneCloseHandlerAtATime) {
  tcp::socket peer(io_);
  uint8_t settings = 0;
  auto connection = ConnectToRawPeer(peer, Format::VERSION_2, RpcConnectionOptions(), &settings);
  ASSERT_TRUE(connection);
  int first = 0, second = 0;
  auto count = [](int& n) { return [&n](CloseReason) { ++n; }; };
  EXPECT_TRUE(connection->RegisterOnClose(count(first)));
  EXPECT_FALSE(connection->RegisterOnClose(count(second)));
  // An empty handler clears, always.
  EXPECT_TRUE(connection->RegisterOnClose(RpcConnection::close_handler()));
  EXPECT_TRUE(connection->RegisterOnClose(RpcConnection::close_handler()));
  EXPECT_TRUE(connection->RegisterOnClose(count(second)));
  connection->Close(CloseReason::UNKNOWN_REASON);
  connection->Close(CloseReason::UNKNOWN_REASON);
  EXPECT_FALSE(connection->RegisterOnClose(count(first)));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

// Every state switch of both sides and of a failed connect is traced.
TEST_F(ConnectionTest, StateSwitchesAreTraced) {
  ozn::testing::ScopedLevel level(library_log_level, OZN_TRACE);
  ozn::testing::LogCapture log(OZN_TRACE);
  const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort());
  rpc_->transport().Listen(net::Endpoint(endpoint));
  std::mutex mutex;
  std::vector<error_code> results;
  auto record = [&](const error_code& ec, const boost::shared_ptr<RpcConnection>&) {
    std::lock_guard<std::mutex> lock(mutex);
    results.push_back(ec);
  };
  rpc_->transport().GetConnection(net::Endpoint(endpoint), record);
  const std::string dead = "tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort());
  rpc_->transport().GetConnection(net::Endpoint(dead), record);
  ASSERT_TRUE(ozn::testing::Eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return results.size() == 2;
  }));
  for (const char* line : {
           "RpcConnection::InternalAsyncConnect RpcConnection[",
           "state switch to CONNECTION_STATE_CONNECTING",
           "RpcConnection::ConnectCallback RpcConnection[",
           "state switch to CONNECTION_STATE_INIT",
           "state switch to CONNECTION_STATE_NEGOTIATING",
           "RpcConnection::Accept RpcConnection[",
           "RpcConnection::ReadStart RpcConnection[",
           "state switch to CONNECTION_STATE_CONNECTED",
       }) {
    EXPECT_TRUE(log.WaitFor(line)) << line << "\n" << log.Text();
  }
}

}  // namespace
}  // namespace ozn::rpc
