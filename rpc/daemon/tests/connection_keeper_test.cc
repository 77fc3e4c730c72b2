// Connection keepers, the connection manager and the stubs' channel creator
// over real providers: a server provider in this process serving
// DaemonHealth on a Unix socket, and the test daemon as a child process that
// is killed and started again.
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "daemon_test_support.h"
#include "rpc/core/connection_keeper.h"
#include "rpc/core/connection_manager.h"
#include "rpc/core/provider.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "rpc/daemon/daemon_health_service.h"
#include "rpc/core/stub_factory.h"
#include "talvor/ozn/daemon/health.rpc.pb.h"

namespace ozn::rpc {
namespace {

using namespace std::chrono_literals;
using daemon_testing::NoSignals;
using testing::CountOf;

RetryPolicy Fast(int64_t initial_ms, int64_t max_ms, uint32_t attempts = RetryPolicy::kUnlimitedAttempts) {
  return RetryPolicy(std::chrono::milliseconds(initial_ms), std::chrono::milliseconds(max_ms), 2.0, attempts);
}

// What a keeper's callbacks told, in order. The record is shared with the
// callbacks: a keeper's last close may run while the provider drains, after
// the test body that made this object has ended.
class Events {
 public:
  ConnectionKeeper::connect_callback OnConnect() {
    return [s = s_](const ConnectionInfo& info) {
      s->Push(info.remote_services.empty() ? "connect" : "connect:" + info.remote_services[0], info.id);
    };
  }
  ConnectionKeeper::close_callback OnClose() {
    return [s = s_](const net::Endpoint&, CloseReason reason) { s->Push(CloseReasonToCStr(reason), 0); };
  }
  ConnectionKeeper::failure_callback OnFailure() {
    return [s = s_](ConnectionKeeper::FailureReason) { s->Push("failure", 0); };
  }
  // Waits until `what` was told `n` times in all.
  bool WaitFor(const std::string& what, size_t n, std::chrono::milliseconds d = 20s) {
    std::unique_lock<std::mutex> lock(s_->mutex);
    return s_->cv.wait_for(lock, d, [&] { return s_->CountLocked(what) >= n; });
  }
  // Waits until `n` callbacks ran in all.
  bool WaitForAll(size_t n, std::chrono::milliseconds d = 20s) {
    std::unique_lock<std::mutex> lock(s_->mutex);
    return s_->cv.wait_for(lock, d, [&] { return s_->events.size() >= n; });
  }
  size_t Count(const std::string& what) {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->CountLocked(what);
  }
  std::vector<uint32_t> connection_ids() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->ids;
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->events;
  }

 private:
  struct State {
    void Push(const std::string& what, uint32_t id) {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(what);
      if (what.rfind("connect", 0) == 0) ids.push_back(id);
      cv.notify_all();
    }
    size_t CountLocked(const std::string& what) const {
      size_t n = 0;
      for (const auto& e : events) n += (e == what || (what == "connect" && e.rfind("connect", 0) == 0));
      return n;
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> events;
    std::vector<uint32_t> ids;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// Positions of `needles` in `text`, in order; npos for one that does not follow.
bool InOrder(const std::string& text, const std::vector<std::string>& needles) {
  size_t at = 0;
  for (const auto& n : needles) {
    at = text.find(n, at);
    if (at == std::string::npos) return false;
    at += n.size();
  }
  return true;
}

class KeeperTest : public ::testing::Test {
 protected:
  KeeperTest() {
    server_.RunAsync(2);
    client_.RunAsync(2);
  }
  ~KeeperTest() override {
    server_manager_.reset();
    client_.StopAndWait();
    server_.StopAndWait();
  }

  // DaemonHealth on a Unix socket, listened on through a manager whose
  // accept callback counts the accepted connections.
  net::Endpoint Serve() {
    ServerBuilder builder = server_.rpc().NewServerBuilder();
    builder.RegisterService(&health_, 0);
    server_obj_.reset(builder.BuildStarted());
    server_manager_ = std::make_unique<ConnectionManager>(server_.rpc());
    ConnectionAcceptParams params;
    params.accept_cb = [this](const boost::system::error_code& error, const boost::shared_ptr<RpcConnection>& c) {
      if (!error && c) ++accepted_;
    };
    EXPECT_TRUE(server_manager_->AddListeningEndpoint(endpoint_, params));
    return endpoint_;
  }

  // Closes every connection the server holds; returns how many.
  size_t CloseServerConnections() {
    std::vector<uint32_t> ids;
    server_.rpc().transport().EnumerateConnections([&ids](const ConnectionInfo& info) { ids.push_back(info.id); });
    for (uint32_t id : ids) server_manager_->Close(id);
    return ids.size();
  }

  bool ServerHasConnections(size_t n, std::chrono::milliseconds d = 20s) {
    return ozn::testing::Eventually(
        [&] {
          size_t count = 0;
          server_.rpc().transport().EnumerateConnections([&count](const ConnectionInfo&) { ++count; });
          return count == n;
        },
        d);
  }

  testing::TempDir dir_{"ozn-keeper"};
  const net::Endpoint endpoint_{"unix://" + dir_.file("keeper.sock")};
  const net::Endpoint nobody_{"unix://" + dir_.file("nobody.sock")};
  AsioOznProvider server_{NoSignals()};
  AsioOznProvider client_{NoSignals()};
  DaemonHealthService health_{talvor::ozn::ProductVersionMsg()};
  std::unique_ptr<Server> server_obj_;
  std::unique_ptr<ConnectionManager> server_manager_;
  std::atomic<int> accepted_{0};
  testing::ScopedLevel rpc_level_{library_log_level, OZN_DEBUG};
};

TEST_F(KeeperTest, FailedAttemptsBackOffThenFailOnceWithoutResettingTheBackOff) {
  testing::LogCapture log(OZN_DEBUG);
  Events events;
  ConnectionKeeper keeper = client_.rpc()
                                .NewConnectionKeeperBuilder(nobody_)
                                .setRetryPolicy(Fast(10, 40, 3))
                                .setFailureCallback(events.OnFailure())
                                .build();
  EXPECT_EQ(keeper.state(), ConnectionKeeper::Idle);
  // Both requests are queued behind a held internal dispatcher, so the
  // second one runs before the first attempt can be answered.
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  client_.internal_dispatcher().Post([opened] { opened.wait(); });
  keeper.Connect();
  keeper.Connect();
  gate.set_value();
  ASSERT_TRUE(events.WaitFor("failure", 1));
  EXPECT_EQ(keeper.state(), ConnectionKeeper::Failed);
  // A later request starts again, but the used-up back-off fails it at once.
  keeper.Connect();
  // Its lines are written before the failure callback is posted.
  ASSERT_TRUE(events.WaitFor("failure", 2));
  const std::string lines = log.Stop();
  const std::string name = keeper.ToString();
  EXPECT_TRUE(InOrder(lines, {name + " attempting connection\n", name + " is already trying to connect",
                              "in 10 ms", "in 20 ms", "in 40 ms",
                              name + " maximum number of connection attempt reached",
                              name + " attempting connection\n",
                              name + " maximum number of connection attempt reached"}))
      << lines;
  EXPECT_EQ(CountOf(lines, name + " attempting connection from timer callback"), 3u);
  EXPECT_EQ(CountOf(lines, name + " scheduling connection attempt in"), 3u);
  EXPECT_EQ(events.Count("failure"), 2u);
}

TEST_F(KeeperTest, ConnectWhileConnectedReplacesTheConnectionAndACloseWithoutReconnectLeavesItIdle) {
  Serve();
  testing::LogCapture log(OZN_DEBUG);
  Events events;
  ConnectionKeeper keeper = client_.rpc()
                                .NewConnectionKeeperBuilder(endpoint_)
                                .setConnectCallback(events.OnConnect())
                                .setCloseCallback(events.OnClose())
                                .build();
  keeper.Connect();
  ASSERT_TRUE(events.WaitFor("connect", 1));
  EXPECT_EQ(events.all()[0], "connect:talvor.ozn.daemon.DaemonHealth");
  EXPECT_EQ(keeper.state(), ConnectionKeeper::Connected);

  // The old connection is closed by the keeper itself: no close callback.
  keeper.Connect();
  ASSERT_TRUE(events.WaitFor("connect", 2));
  const auto ids = events.connection_ids();
  EXPECT_NE(ids[0], ids[1]);
  ASSERT_TRUE(ServerHasConnections(1));
  EXPECT_EQ(events.Count("closed by user"), 0u);

  // The peer closes: one close callback, the keeper goes idle, nothing is
  // scheduled.
  EXPECT_EQ(CloseServerConnections(), 1u);
  ASSERT_TRUE(events.WaitForAll(3));
  // The keeper's own step after the close resets it, after its line.
  EXPECT_TRUE(ozn::testing::Eventually([&] { return keeper.state() == ConnectionKeeper::Idle; }));
  const std::string lines = log.Stop();
  ASSERT_EQ(events.all().size(), 3u);
  EXPECT_NE(events.all()[2], "closed by user");
  EXPECT_EQ(keeper.state(), ConnectionKeeper::Idle);
  EXPECT_EQ(CountOf(lines, keeper.ToString() + " resetting connection, will NOT reconnect"), 1u);
  EXPECT_EQ(CountOf(lines, "scheduling reconnection attempt"), 0u);
  EXPECT_EQ(accepted_, 2);
}

TEST_F(KeeperTest, ReconnectionDelaysGrowAlthoughEveryReconnectionSucceeded) {
  Serve();
  testing::LogCapture log(OZN_DEBUG);
  Events events;
  ConnectionKeeper keeper = client_.rpc()
                                .NewConnectionKeeperBuilder(endpoint_)
                                .setReconnectPolicy(ReconnectPolicy(ReconnectPolicy::Reconnect, Fast(20, 1000)))
                                .setConnectCallback(events.OnConnect())
                                .setCloseCallback(events.OnClose())
                                .build();
  keeper.Connect();
  for (size_t round = 1; round <= 3; ++round) {
    ASSERT_TRUE(events.WaitFor("connect", round)) << round;
    ASSERT_TRUE(ServerHasConnections(1));
    CloseServerConnections();
  }
  ASSERT_TRUE(events.WaitFor("connect", 4));
  const std::string lines = log.Stop();
  const std::string name = keeper.ToString();
  EXPECT_TRUE(InOrder(lines, {name + " scheduling reconnection attempt in 20 ms",
                              name + " scheduling reconnection attempt in 40 ms",
                              name + " scheduling reconnection attempt in 80 ms"}))
      << lines;
  // Each close reached the user with the reason the connection saw, never
  // as the keeper's own close.
  size_t closes = 0;
  for (const auto& e : events.all()) {
    if (e.rfind("connect", 0) == 0) continue;
    ++closes;
    EXPECT_NE(e, "closed by user");
  }
  EXPECT_EQ(closes, 3u);
}

// The transport gives a second keeper of the same endpoint the connection the
// first one holds; the second must leave it alone, so that the first still
// hears of its close and reconnects.
TEST_F(KeeperTest, ASecondKeeperGivenTheSameConnectionLeavesItToTheFirst) {
  Serve();
  testing::LogCapture log(OZN_DEBUG);
  Events first_events;
  Events second_events;
  const ReconnectPolicy reconnect(ReconnectPolicy::Reconnect, Fast(20, 100));
  ConnectionKeeper first = client_.rpc()
                               .NewConnectionKeeperBuilder(endpoint_)
                               .setReconnectPolicy(reconnect)
                               .setConnectCallback(first_events.OnConnect())
                               .setCloseCallback(first_events.OnClose())
                               .build();
  first.Connect();
  ASSERT_TRUE(first_events.WaitFor("connect", 1));
  ConnectionKeeper second = client_.rpc()
                                .NewConnectionKeeperBuilder(endpoint_)
                                .setRetryPolicy(Fast(5000, 5000))
                                .setReconnectPolicy(reconnect)
                                .setCloseCallback(second_events.OnClose())
                                .build();
  second.Connect();
  ASSERT_TRUE(log.WaitFor(second.ToString() + " failed to register an OnClose callback"));
  EXPECT_TRUE(ozn::testing::Eventually([&] { return second.state() == ConnectionKeeper::WaitingToRetry; }));
  EXPECT_EQ(first.state(), ConnectionKeeper::Connected);
  ASSERT_TRUE(ServerHasConnections(1));
  EXPECT_EQ(first_events.all().size(), 1u);

  // The first keeper's close handler survived: a close by the peer reaches
  // it, and it connects again.
  EXPECT_EQ(CloseServerConnections(), 1u);
  ASSERT_TRUE(first_events.WaitFor("connect", 2));
  EXPECT_EQ(first_events.all().size(), 3u);
  EXPECT_NE(first_events.all()[1], "closed by user");
  EXPECT_TRUE(second_events.all().empty());
}

TEST_F(KeeperTest, DroppingTheLastHandleCancelsAPendingRetry) {
  testing::LogCapture log(OZN_DEBUG);
  std::string name;
  {
    ConnectionKeeper keeper =
        client_.rpc().NewConnectionKeeperBuilder(nobody_).setRetryPolicy(Fast(200, 200)).build();
    name = keeper.ToString();
    keeper.Connect();
    ASSERT_TRUE(ozn::testing::Eventually([&] { return keeper.state() == ConnectionKeeper::WaitingToRetry; }));
  }
  // Not a wait: past the retry's 200 ms, which must not fire.
  std::this_thread::sleep_for(500ms);
  const std::string lines = log.Stop();
  EXPECT_EQ(CountOf(lines, name + " destroyed"), 1u);
  EXPECT_EQ(CountOf(lines, name + " attempting connection from timer callback"), 0u);
}

TEST_F(KeeperTest, ManagerKeepsOneKeeperPerEndpointTextUntilTornDown) {
  testing::LogCapture log(OZN_DEBUG);
  ConnectionManager manager(client_.rpc());
  Events events;
  ConnectionParams params;
  params.retry_policy = Fast(1, 1, 0);
  params.failure_cb = events.OnFailure();
  EXPECT_TRUE(manager.RequestConnection(nobody_, params));
  ASSERT_TRUE(events.WaitFor("failure", 1));
  // The failed keeper stays: requests are refused until it is torn down.
  EXPECT_FALSE(manager.RequestConnection(nobody_, params));
  EXPECT_TRUE(manager.TeardownConnection(nobody_));
  EXPECT_FALSE(manager.TeardownConnection(nobody_));
  EXPECT_TRUE(manager.RequestConnection(nobody_, params));
  ASSERT_TRUE(events.WaitFor("failure", 2));
  // Another spelling of one address is another endpoint.
  const net::Endpoint spelled("unix://" + dir_.file(".") + "/nobody.sock");
  EXPECT_TRUE(manager.RequestConnection(spelled, params));
  ASSERT_TRUE(events.WaitFor("failure", 3));

  Serve();
  EXPECT_FALSE(server_manager_->AddListeningEndpoint(endpoint_));
  EXPECT_TRUE(server_manager_->DeleteListeningEndpoint(endpoint_));
  EXPECT_FALSE(server_manager_->DeleteListeningEndpoint(endpoint_));

  // Torn down while connected: the connection is closed and no close
  // callback comes, although managed keepers watch every close.
  params = ConnectionParams();
  params.connect_cb = events.OnConnect();
  params.close_cb = events.OnClose();
  EXPECT_TRUE(manager.RequestConnection(endpoint_, params));
  ASSERT_TRUE(events.WaitFor("connect", 1));
  ASSERT_TRUE(ServerHasConnections(1));
  EXPECT_TRUE(manager.TeardownConnection(endpoint_));
  EXPECT_TRUE(ServerHasConnections(0));
  // Not a wait: no close callback may follow.
  std::this_thread::sleep_for(200ms);
  const std::string lines = log.Stop();
  EXPECT_EQ(events.all().size(), 4u);
  EXPECT_EQ(CountOf(lines, "ConnectionManager: Connection to endpoint " + nobody_.to_string() + " already exists."),
            1u);
  EXPECT_EQ(CountOf(lines, "ConnectionManager: Endpoint to delete " + nobody_.to_string() + " does not exist"), 1u);
  EXPECT_EQ(CountOf(lines, "ConnectionManager: Already listening on endpoint"), 1u);
  EXPECT_EQ(CountOf(lines, "ConnectionManager: Got connection: {id: "), 1u);
}

TEST_F(KeeperTest, ChannelCreatorPassesConnectionErrorsAndRefusesAWindowTheConnectionCannotCarry) {
  typedef std::pair<boost::system::error_code, bool> Result;
  const auto create = [this](const net::Endpoint& ep, uint64_t connection_window, uint64_t stream_window) {
    std::promise<Result> done;
    net::ConnectionOptions options;
    options.window = connection_window;
    Dispatcher& dispatcher = client_.dispatcher();
    RpcTransport& transport = client_.rpc().transport();
    const connection_source source = [&transport, options](const net::Endpoint& e, const connection_handler& h) {
      transport.GetConnection(
          e, [h](const boost::system::error_code& error, const boost::shared_ptr<RpcConnection>& c) { h(error, c); },
          options);
    };
    boost::make_shared<StubFactory::ChannelCreator>(
        client_.rpc().channel_factory(), ep, "talvor.ozn.daemon.DaemonHealth", stream_window,
        [&done, &dispatcher](const boost::system::error_code& error, const boost::shared_ptr<Channel>& channel) {
          dispatcher.Post([&done, error, channel] { done.set_value({error, channel != nullptr}); });
        })
        ->Create(source);
    auto f = done.get_future();
    EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
    return f.get();
  };
  Result refused = create(nobody_, 0, 0);
  EXPECT_TRUE(refused.first);
  EXPECT_NE(refused.first.value(), EOPNOTSUPP);
  EXPECT_FALSE(refused.second);

  Serve();
  // A flow-controlled connection carries a stream that asks for no window
  // of its own, as every stub does: the stream takes the connection's.
  Result windowless = create(endpoint_, 65536, 0);
  EXPECT_FALSE(windowless.first) << windowless.first.message();
  EXPECT_TRUE(windowless.second);
  Result opened = create(endpoint_, 65536, 65536);
  EXPECT_FALSE(opened.first) << opened.first.message();
  EXPECT_TRUE(opened.second);

  // So does a server whose connections run flow control, for services
  // registered without a window (every daemon's): the stream opens and
  // carries calls both ways.
  const net::Endpoint windowed("unix://" + dir_.file("windowed.sock"));
  net::ConnectionOptions listen_options;
  listen_options.window = 65536;
  server_.rpc().transport().Listen(windowed, listen_options);
  Result served = create(windowed, 65536, 0);
  EXPECT_FALSE(served.first) << served.first.message();
  EXPECT_TRUE(served.second);
  auto stub = daemon_testing::CreateStub<talvor::ozn::daemon::DaemonHealth::Stub>(client_.rpc().stub_factory(),
                                                                                 windowed.to_string());
  ASSERT_TRUE(stub);
  // More in all than both windows: the windows move on.
  for (int i = 0; i < 5; ++i) {
    talvor::ozn::daemon::EchoMsg request;
    request.set_msg(std::string(20000, static_cast<char>('a' + i)));
    daemon_testing::Answer<talvor::ozn::daemon::EchoMsg> answer;
    stub->Echo(request, &answer);
    const auto echoed = answer.Wait();
    ASSERT_EQ(echoed.size(), 1u) << i;
    EXPECT_EQ(echoed[0].msg(), request.msg());
  }
}

// A provider that goes while a keeper's connection is half made: its TCP
// connect still waits (the peer's accept queue is full), or the peer took
// it and never answers the settings. What was made so far goes with the
// provider, whichever goes first, the keeper or the provider's run.
TEST(KeeperDaemon, AProviderGoesWhileAConnectIsOutstanding) {
  for (const bool connected : {false, true}) {
    for (const bool keeper_first : {true, false}) {
      SCOPED_TRACE(std::string(connected ? "negotiating" : "connecting") +
                   (keeper_first ? ", keeper dropped first" : ", keeper dropped after the run"));
      boost::asio::io_context io;
      boost::asio::ip::tcp::acceptor peer(io);
      peer.open(boost::asio::ip::tcp::v4());
      peer.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
      // A queue of one, taken by a connection nobody accepts: the next
      // connect waits.
      peer.listen(0);
      const boost::asio::ip::tcp::endpoint address = peer.local_endpoint();
      boost::asio::ip::tcp::socket queued(io), far(io);
      if (!connected) queued.connect(address);
      AsioOznProvider client(NoSignals());
      client.RunAsync(2);
      boost::optional<ConnectionKeeper> keeper =
          client.rpc()
              .NewConnectionKeeperBuilder(net::Endpoint("tcp://127.0.0.1:" + std::to_string(address.port())))
              .setRetryPolicy(Fast(10, 10))
              .build();
      keeper->Connect();
      if (connected) {
        peer.accept(far);
        // The client's settings came: its connection is negotiating.
        char settings[RpcFrame::kHeaderSize];
        boost::asio::read(far, boost::asio::buffer(settings));
      } else {
        EXPECT_TRUE(ozn::testing::Eventually([&] { return keeper->state() == ConnectionKeeper::Connecting; }));
      }
      if (keeper_first) keeper.reset();
      client.StopAndWait();
      keeper.reset();
    }
  }
}

TEST(KeeperDaemon, ReconnectsToADaemonKilledAndStartedAgain) {
  // A socket path of the test's own: a TCP port could be taken by another
  // process on the machine while the daemon is down. The killed daemon
  // leaves its socket file behind for the next one to take over.
  testing::TempDir dir("ozn-keeper-daemon");
  const std::string endpoint = "unix://" + dir.file("daemon.sock");
  auto daemon = daemon_testing::StartDaemon({endpoint});
  AsioOznProvider client(NoSignals());
  client.RunAsync(2);
  Events events;
  ConnectionManager manager(client.rpc());
  ConnectionParams params;
  params.retry_policy = Fast(50, 200);
  params.reconnect_policy = ReconnectPolicy(ReconnectPolicy::Reconnect, Fast(50, 200));
  params.connect_cb = events.OnConnect();
  params.close_cb = events.OnClose();
  ASSERT_TRUE(manager.RequestConnection(net::Endpoint(endpoint), params));
  ASSERT_TRUE(events.WaitFor("connect", 1));

  daemon->Kill(SIGKILL);
  ASSERT_TRUE(daemon->Wait(10s));
  ASSERT_TRUE(events.WaitForAll(2));
  // Attempts fail while nobody listens; the keeper goes on trying (not a
  // wait: a few attempts' time passes without a connection).
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(events.Count("connect"), 1u);

  daemon = daemon_testing::StartDaemon({endpoint});
  ASSERT_TRUE(events.WaitFor("connect", 2, 20s)) << daemon->out();
  // Stubs of the process reach the daemon over the kept connection.
  auto stub = daemon_testing::CreateStub<talvor::ozn::daemon::DaemonHealth::Stub>(client.rpc().stub_factory(), endpoint);
  ASSERT_TRUE(stub);
  talvor::ozn::daemon::EchoMsg request;
  request.set_msg("again");
  daemon_testing::Answer<talvor::ozn::daemon::EchoMsg> answer;
  stub->Echo(request, &answer);
  const auto echoed = answer.Wait();
  ASSERT_EQ(echoed.size(), 1u);
  EXPECT_EQ(echoed[0].msg(), "again");
  std::vector<uint32_t> ids;
  client.rpc().transport().EnumerateConnections([&ids](const ConnectionInfo& info) { ids.push_back(info.id); });
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0], events.connection_ids().back());

  stub.reset();
  EXPECT_TRUE(manager.TeardownConnection(net::Endpoint(endpoint)));
  client.StopAndWait();
  daemon->Kill(SIGTERM);
  EXPECT_TRUE(daemon->Wait(20s));
}

}  // namespace
}  // namespace ozn::rpc
