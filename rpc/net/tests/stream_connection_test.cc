// The stream connection against real peers on 127.0.0.x and Unix sockets,
// on both reactor back ends.
#include "rpc/net/stream_connection.h"

#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "common/core/reactor.h"
#include "common/logging/logger.h"
#include "common/metrics/registry.h"
#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "rpc/net/net_error.h"
#include "rpc/net/net_name_resolver.h"
#include "rpc/net/net_provider.h"
#include "rpc/net/net_transport.h"
#include "rpc/net/stream_socket.h"

namespace ozn::net {
namespace {

using boost::asio::ip::tcp;
using boost::asio::local::stream_protocol;
using namespace std::chrono_literals;

// The transport side the connection talks to: real sockets, and a record of
// what was asked.
class TestTransport : public Transport {
 public:
  // Keeps references, so the io service and the metrics must outlive the transport and the sockets
  // it makes.
  TestTransport(boost::asio::io_service& io, NetMetrics& metrics) : io_(io), metrics_(metrics) {}

  ozn::result<boost::shared_ptr<StreamSocket>> NewStreamSocket(
      const Endpoint& endpoint, const ConnectionOptions& options) override {
    std::lock_guard<std::mutex> guard(mutex_);
    // The URL is noted before anything can fail, so Requested() also lists the attempts that
    // produced no socket. The id is used up in the same way.
    requested.push_back(endpoint.url());
    const uint32_t sid = next_id_++;
    try {
      boost::shared_ptr<StreamSocket> s;
      // An empty pointer returned as a value, not as an error. NoSocketForTheSchemeFailsTheConnect
      // depends on the connection noticing this by itself.
      if (endpoint.scheme() == "bogus") return s;  // no socket kind for it
      if (endpoint.scheme() == "unix") {
        s = boost::make_shared<UnixStreamSocket>(sid, endpoint, false, io_,
                                                 ozn::make_owner(metrics_.socket.Get(endpoint)));
        s->open(endpoint);
      } else {
        auto t = boost::make_shared<TcpStreamSocket>(
            sid, endpoint, false, io_, ozn::make_owner(metrics_.socket.Get(endpoint)));
        t->open(endpoint);
        // Socket options apply to an existing descriptor, so they can be set only after open().
        SetSocketOpts(options, t->lowest_layer());
        s = t;
      }
      return s;
    } catch (...) {
      // Whatever open() or the options throw is carried inside the result, so a caller on the io
      // thread sees a failed result and no exception passes through it.
      return std::current_exception();
    }
  }
  void StopListening(const Endpoint&) override {}
  // Connections report their id here when they close. The tests use the record to check that this
  // happens once, and not at all for a close with reason SHUTDOWN.
  void UnregisterConnection(unsigned int id) override {
    std::lock_guard<std::mutex> guard(mutex_);
    unregistered.push_back(id);
  }
  // Returns a copy made under the lock, because the connection may add entries from the io thread
  // while the test compares.
  std::vector<std::string> Requested() {
    std::lock_guard<std::mutex> guard(mutex_);
    return requested;
  }
  std::vector<unsigned> Unregistered() {
    std::lock_guard<std::mutex> guard(mutex_);
    return unregistered;
  }

 protected:
  ozn::result<boost::shared_ptr<Connection>> NewConnectionImpl(const Endpoint&,
                                                               const ConnectionOptions&) override {
    // The tests build their connections directly through Client(), so the transport is needed for
    // sockets and for unregistering, and refuses to create connections.
    return boost::system::error_code(ENOSYS, boost::system::generic_category());
  }
  void GetConnectionImpl(const Endpoint&, const connection_callback&) override {}
  void ListenImpl(const Endpoint&, const ConnectionOptions&, const accept_handler&) override {}
  void ShutdownImpl() override {}

 private:
  boost::asio::io_service& io_;
  NetMetrics& metrics_;
  std::mutex mutex_;
  // The first socket of a test gets id 100, which is the "sid:100" the name and log checks look
  // for.
  uint32_t next_id_ = 100;
  std::vector<std::string> requested;
  std::vector<unsigned> unregistered;
};

// Answers every host with the addresses the test gives, or never.
class FixedResolver : public HostNameResolver {
 public:
  explicit FixedResolver(Dispatcher& d) : dispatcher_(d) {}
  // With an answer set, the callback is posted to the dispatcher, so it does not run inside
  // Resolve while the connection is still in its own call. The list is copied first, so changing
  // `answer` later does not alter a reply that is already queued. Without an answer the callback
  // is kept and the connection stays in Resolving.
  void Resolve(const std::string& host, const callback& cb) override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!answer) {
      held_ = cb;
      return;
    }
    auto a = *answer;
    dispatcher_.Post([cb, host, a] { cb(host, a, {}); });
  }
  void Add(const std::string&, const boost::asio::ip::address&) override {}
  void Add(const std::string&, const address_list&) override {}
  void Remove(const std::string&) override {}
  void Shutdown() override {}
  // Delivers a successful answer for the kept callback, to imitate a lookup that finishes after
  // the connection was closed.
  void ReleaseHeld() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (held_) {
      auto cb = held_;
      dispatcher_.Post([cb] {
        cb("late", address_list{boost::asio::ip::make_address("127.0.0.1")}, {});
      });
    }
  }

  // Unset means that no answer comes at all. An empty list is different: the lookup succeeds but
  // offers no address, and the connect fails.
  boost::optional<address_list> answer;

 private:
  Dispatcher& dispatcher_;
  std::mutex mutex_;
  callback held_;
};

class StreamConnectionTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    core::ForcePollReactor(GetParam());
    dispatcher_ = std::make_unique<AsioDispatcher>();
    // Makes sure that the requested back end is really in use; otherwise both parameter values
    // could run on the same reactor without anyone noticing. The assertion also has to come before
    // the flag is put back.
    ASSERT_EQ(core::ActiveReactorBackend(dispatcher_->service()),
              GetParam() ? core::ReactorBackend::kPoll : core::ReactorBackend::kEpoll);
    core::ForcePollReactor(false);
    timers_ = std::make_unique<AsioTimerFactory>(dispatcher_->service());
    metrics_ = std::make_unique<NetMetrics>(registry_);
    resolver_ = std::make_unique<FixedResolver>(*dispatcher_);
    transport_ = boost::make_shared<TestTransport>(dispatcher_->service(), *metrics_);
    // A single io thread runs the dispatcher's handlers one after another. Drain() and the checks
    // that follow it rest on this order, so a second thread here would make them unreliable.
    dispatcher_->RunAsync(1);
    peer_thread_ = std::thread([this] {
      // The guard keeps run() from returning while no peer operation is pending. Without it the
      // thread could end before a test starts its first asynchronous accept or connect.
      auto work = boost::asio::make_work_guard(peer_io_);
      peer_io_.run();
    });
  }

  // stop() makes run() return in spite of the work guard, and the thread must be joined before its
  // std::thread object is destroyed. The dispatcher is stopped last, before the members it refers
  // to go away.
  void TearDown() override {
    peer_io_.stop();
    peer_thread_.join();
    dispatcher_->StopAndWait(false);
  }

  std::string TempPath(const std::string& leaf) { return dir_.file(leaf); }

  // Builds a client the way its tests expect it from a transport: with a socket up front for a
  // Unix path or an IP literal, and with a null socket for a host name, where the connection asks
  // for one per resolved address.
  boost::shared_ptr<StreamConnection> Client(const std::string& url,
                                             ConnectionOptions options = ConnectionOptions()) {
    const Endpoint ep(url);
    boost::shared_ptr<StreamSocket> socket;
    boost::system::error_code ec;
    // Used as a parser only: the error code tells whether the host is an IP literal, and the
    // address itself is not needed.
    boost::asio::ip::make_address(to_string(ep.host()), ec);
    if (ep.scheme() == "unix" || !ec) socket = transport_->NewStreamSocket(ep, options).get_impl();
    return boost::make_shared<StreamConnection>(
        next_id_++, socket, ep, options, Connection::CLIENT,
        ozn::make_owner(metrics_->connection.Get(ep)),
        StreamConnection::InternalDeps(*dispatcher_, *timers_, *resolver_,
                                       boost::weak_ptr<Transport>(transport_)));
  }

  static boost::system::error_code ConnectAndWait(const boost::shared_ptr<StreamConnection>& c) {
    // Promise and counter are shared with the handler, so a handler that runs after the time-out
    // below still finds them alive.
    auto done = std::make_shared<std::promise<boost::system::error_code>>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    c->Connect([done, calls](const boost::system::error_code& ec) {
      // Only the first call may fulfil the promise; a second set_value would throw on the io
      // thread. ETIME stands for a handler that did not run within 20 seconds.
      if (calls->fetch_add(1) == 0) done->set_value(ec);
    });
    auto f = done->get_future();
    if (f.wait_for(20s) != std::future_status::ready) {
      return boost::system::error_code(ETIME, boost::system::generic_category());
    }
    return f.get();
  }

  // Connects `c` while `acceptor` takes the far end into `peer`.
  template <typename Acceptor, typename Socket>
  static boost::system::error_code ConnectToPeer(const boost::shared_ptr<StreamConnection>& c,
                                                 Acceptor& acceptor, Socket& peer) {
    // The accept blocks, so it gets a thread of its own while this one waits for the connect. The
    // join also guarantees that `peer` is completely set up when the caller uses it.
    std::thread accept([&] { acceptor.accept(peer); });
    boost::system::error_code ec = ConnectAndWait(c);
    accept.join();
    return ec;
  }

  struct IoResult {
    boost::system::error_code ec;
    std::size_t bytes = 0;
  };
  // The handler refers to the caller's promise, which must stay alive until the handler has run.
  // Each operation needs a fresh promise, because it can be fulfilled once.
  static Connection::io_handler Into(std::promise<IoResult>& p) {
    return [&p](const boost::system::error_code& ec, std::size_t n) { p.set_value({ec, n}); };
  }
  // Takes the promise's future, so it can be called once per promise. A missing completion shows
  // up as ETIME with 0 bytes instead of blocking the test forever.
  static IoResult Wait(std::promise<IoResult>& p) {
    auto f = p.get_future();
    if (f.wait_for(20s) != std::future_status::ready) {
      return {boost::system::error_code(ETIME, boost::system::generic_category()), 0};
    }
    return f.get();
  }

  // Returns once everything queued on the dispatcher before it has run.
  void Drain() {
    std::promise<void> done;
    dispatcher_->Post([&] { done.set_value(); });
    done.get_future().wait();
  }

  static bool WaitState(const boost::shared_ptr<StreamConnection>& c,
                        StreamConnection::ConnectionState s) {
    return ozn::testing::Eventually([&] { return c->State() == s; });
  }

  // Reads the metric under its registry path. In these tests the "#" paths are gauges of
  // connections currently in a state, while the "~" paths count events.
  uint64_t Gauge(const std::string& path) {
    ozn::metrics::Metric<NetObjectCounter> m(registry_.key(path));
    return m->value();
  }
  uint64_t Events(const std::string& path) {
    ozn::metrics::Metric<NetFreqCounter> m(registry_.key(path));
    return m->current_data().value_num.num;
  }

  // The registry is declared first so that it is destroyed last, after the metrics and the objects
  // that report to them.
  ozn::metrics::MetricRegistry registry_;
  std::unique_ptr<AsioDispatcher> dispatcher_;
  std::unique_ptr<AsioTimerFactory> timers_;
  std::unique_ptr<NetMetrics> metrics_;
  std::unique_ptr<FixedResolver> resolver_;
  boost::shared_ptr<TestTransport> transport_;
  boost::asio::io_service peer_io_;
  std::thread peer_thread_;
  ::ozn::testing::TempDir dir_{"ozn-sc"};
  unsigned next_id_ = 1;
};

boost::intrusive_ptr<SharedBuffer> Bytes(const std::string& text) {
  return boost::intrusive_ptr<SharedBuffer>(
      new SharedBuffer(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

TEST_P(StreamConnectionTest, TcpRoundTripThenPeerClosesMidRead) {
  tcp::acceptor acceptor(peer_io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const unsigned port = acceptor.local_endpoint().port();
  auto c = Client("tcp://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(c->Name(), "StreamConnection[1 Init to tcp://127.0.0.1:" + std::to_string(port) +
                           " sid:100]");
  tcp::socket peer(peer_io_);
  ASSERT_FALSE(ConnectToPeer(c, acceptor, peer));
  EXPECT_EQ(c->State(), StreamConnection::Connected);
  // The port the client reports as its own must be the one the peer sees as the remote port.
  EXPECT_EQ(c->LocalEndpoint().port(), peer.remote_endpoint().port());
  EXPECT_EQ(transport_->Requested().size(), 1u);  // IP literal: only the first socket
  EXPECT_EQ(Gauge("/ozn/net/connection/#/connected"), 1u);

  std::promise<IoResult> wrote;
  c->Write(Bytes("hello"), Into(wrote));
  IoResult w = Wait(wrote);
  EXPECT_FALSE(w.ec);
  EXPECT_EQ(w.bytes, 5u);
  char got[5];
  boost::asio::read(peer, boost::asio::buffer(got));
  EXPECT_EQ(std::string(got, 5), "hello");

  // ReadSome completes with what arrives and stays connected.
  boost::asio::write(peer, boost::asio::buffer("0123456789", 10));
  // The buffer has room for 100 bytes, so completing with 10 or fewer shows that ReadSome does not
  // wait for it to fill.
  auto some = Bytes(std::string(100, '\0'));
  std::promise<IoResult> partial;
  c->ReadSome(some, Into(partial));
  IoResult r1 = Wait(partial);
  EXPECT_FALSE(r1.ec);
  EXPECT_GT(r1.bytes, 0u);
  EXPECT_LE(r1.bytes, 10u);
  // TCP may deliver the 10 bytes in pieces. If 4 came first, a full read of exactly 6 takes the
  // rest, so nothing is left over to be mistaken for the start of the next read.
  if (r1.bytes < 10) {  // drain the rest
    std::promise<IoResult> rest;
    c->Read(some, byte_array_view(some->data(), 10 - r1.bytes), Into(rest));
    EXPECT_FALSE(Wait(rest).ec);
  }
  EXPECT_EQ(c->State(), StreamConnection::Connected);

  // A full read of 24 bytes while the peer sends 10 and closes: end of file
  // with the 10 bytes, closed by peer.
  auto frame = Bytes(std::string(24, '\0'));
  std::promise<IoResult> full;
  c->Read(frame, Into(full));
  boost::asio::write(peer, boost::asio::buffer("abcdefghij", 10));
  peer.close();
  // The partial count is reported together with the error, so a caller can tell a connection cut
  // in the middle of a frame from one that ended between frames.
  IoResult r2 = Wait(full);
  EXPECT_EQ(r2.ec, boost::asio::error::eof);
  EXPECT_EQ(r2.bytes, 10u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(frame->data()), 10), "abcdefghij");
  EXPECT_EQ(c->State(), StreamConnection::Closed);
  EXPECT_EQ(c->Socket(), nullptr);
  EXPECT_EQ(transport_->Unregistered(), std::vector<unsigned>{1});
  EXPECT_EQ(Events("/ozn/net/connection/~/close/remote"), 1u);
  // Reads that ended in success are counted: ReadSome, plus the top-up read if one was needed. The
  // full read that hit end of file does not add to it.
  EXPECT_EQ(Events("/ozn/net/connection/data/rx/ops"), r1.bytes < 10 ? 2u : 1u);
  EXPECT_NE(c->Name().find("Closed"), std::string::npos);
  // Closing has released the socket, so the name shows -1 in place of the id 100 it had before.
  EXPECT_NE(c->Name().find("sid:-1"), std::string::npos);

  // A second close changes nothing.
  c->Close(CloseReason::BY_USER);
  Drain();
  EXPECT_EQ(Events("/ozn/net/connection/~/close"), 1u);
}

TEST_P(StreamConnectionTest, RefusedPortEndsInError) {
  unsigned port;
  {
    // The kernel picks a free port, and closing the probe at the end of the block leaves that port
    // without a listener, so a connect to it is refused.
    tcp::acceptor probe(peer_io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  auto c = Client("tcp://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(ConnectAndWait(c), boost::asio::error::connection_refused);
  // A failed connect ends in Error and not in Closed. It takes the explicit close below to bring
  // the connection to its final state.
  EXPECT_EQ(c->State(), StreamConnection::Error);
  EXPECT_EQ(Gauge("/ozn/net/connection/#/error"), 1u);
  // A connect in a later state is dropped without calling the handler.
  bool called = false;
  c->Connect([&](const boost::system::error_code&) { called = true; });
  c->Close(CloseReason::BY_USER);
  EXPECT_TRUE(WaitState(c, StreamConnection::Closed));
  EXPECT_FALSE(called);
}

// Three addresses of one name: the first never answers (its accept queue is
// full), the second refuses, the third accepts. Each attempt gets its own
// guard, and a new socket comes from the transport for each.
TEST_P(StreamConnectionTest, TriesEachResolvedAddressUnderItsOwnGuard) {
  // One port on two addresses: another test may hold the port on 127.0.0.1,
  // so look for one that is free on both.
  tcp::acceptor silent(peer_io_);
  tcp::acceptor good(peer_io_);
  unsigned port = 0;
  for (int attempt = 0; attempt < 50 && port == 0; ++attempt) {
    boost::system::error_code ec;
    if (silent.is_open()) silent.close();
    silent.open(tcp::v4());
    silent.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.2"), 0));
    const unsigned candidate = silent.local_endpoint().port();
    if (good.is_open()) good.close();
    good.open(tcp::v4());
    good.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), candidate), ec);
    if (!ec) port = candidate;
  }
  ASSERT_NE(port, 0u);
  // The smallest backlog, and nothing accepts on this socket. The six connects below fill its
  // queue, after which the kernel leaves a further connect attempt unanswered.
  silent.listen(0);
  good.listen();
  std::vector<std::unique_ptr<tcp::socket>> fillers;
  for (int i = 0; i < 6; ++i) {
    fillers.push_back(std::make_unique<tcp::socket>(peer_io_));
    // Asynchronous, because those that no longer fit into the queue would block the test thread.
    fillers.back()->async_connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.2"), port),
                                  [](const boost::system::error_code&) {});
  }
  tcp::socket peer(peer_io_);
  good.async_accept(peer, [](const boost::system::error_code&) {});

  resolver_->answer = HostNameResolver::address_list{
      boost::asio::ip::make_address("127.0.0.2"), boost::asio::ip::make_address("127.0.0.3"),
      boost::asio::ip::make_address("127.0.0.1")};
  ConnectionOptions options;
  options.timeout = 300ms;
  auto c = Client("tcp://peer.test:" + std::to_string(port), options);
  // A host name has no socket until an address is known.
  EXPECT_EQ(c->Socket(), nullptr);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(ConnectAndWait(c));
  // The silent address uses up its whole 300 ms guard before the next one is tried; 290 leaves a
  // little slack for the clock. If all addresses shared one guard, it would have expired before
  // the good address was reached.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
  const std::string p = std::to_string(port);
  // One request per address, in the order of the resolver's list, and with the numeric address in
  // place of the name.
  EXPECT_EQ(transport_->Requested(),
            (std::vector<std::string>{"tcp://127.0.0.2:" + p, "tcp://127.0.0.3:" + p,
                                      "tcp://127.0.0.1:" + p}));
  // The remote endpoint is the address that finally accepted, whereas the connection info keeps
  // the name the caller asked for.
  EXPECT_EQ(c->RemoteEndpoint().url(), "tcp://127.0.0.1:" + p);
  EXPECT_EQ(c->GetInfo().endpoint.url(), "tcp://peer.test:" + p);
  // Several attempts went through these states. A gauge above zero would mean that some change of
  // state was counted on entry but not on leaving.
  EXPECT_EQ(Gauge("/ozn/net/connection/#/connecting"), 0u);
  EXPECT_EQ(Gauge("/ozn/net/connection/#/resolving"), 0u);
  c->Close(CloseReason::BY_USER);
  Drain();
  EXPECT_EQ(Events("/ozn/net/connection/~/close/local"), 1u);
}

TEST_P(StreamConnectionTest, AllResolvedAddressesFailingGivesHostUnreachable) {
  unsigned port;
  {
    tcp::acceptor probe(peer_io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  resolver_->answer = HostNameResolver::address_list{boost::asio::ip::make_address("127.0.0.1"),
                                                     boost::asio::ip::make_address("127.0.0.4")};
  auto c = Client("tcp://peer.test:" + std::to_string(port));
  const boost::system::error_code ec = ConnectAndWait(c);
  // The single refusals are not passed on: once the list is used up, the caller gets one code for
  // the whole name.
  EXPECT_EQ(ec, boost::system::error_code(EHOSTUNREACH, boost::system::system_category()));
  EXPECT_EQ(c->State(), StreamConnection::Error);

  // An empty list leaves nothing to try and must end in the same code, not in a connect that hangs
  // or succeeds.
  resolver_->answer = HostNameResolver::address_list{};
  auto empty = Client("tcp://peer.test:" + std::to_string(port));
  EXPECT_EQ(ConnectAndWait(empty).value(), EHOSTUNREACH);
}

TEST_P(StreamConnectionTest, CloseWhileResolvingDoesNotReportSuccess) {
  // No answer is set, so the resolver keeps the callback and the connection waits in Resolving
  // until it is closed.
  auto c = Client("tcp://never.test:80");
  auto done = std::make_shared<std::promise<boost::system::error_code>>();
  c->Connect([done](const boost::system::error_code& ec) { done->set_value(ec); });
  ASSERT_TRUE(WaitState(c, StreamConnection::Resolving));
  c->Close(CloseReason::BY_USER);
  auto f = done->get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  // The close has to complete the pending connect with an error; a caller told of success would
  // start to use a closed connection.
  EXPECT_EQ(f.get(), boost::asio::error::operation_aborted);
  EXPECT_EQ(c->State(), StreamConnection::Closed);
  resolver_->ReleaseHeld();  // the late answer is ignored
  Drain();
  EXPECT_EQ(c->State(), StreamConnection::Closed);
  // The late answer contained a usable address, so an empty list proves that it did not start a
  // new attempt.
  EXPECT_TRUE(transport_->Requested().empty());
}

// A transport without a socket kind for the scheme answers with an empty
// socket; the connect must fail, not report success or crash.
TEST_P(StreamConnectionTest, NoSocketForTheSchemeFailsTheConnect) {
  resolver_->answer = HostNameResolver::address_list{boost::asio::ip::make_address("127.0.0.1")};
  // With a name, the empty socket turns up during the connect, after resolving, and gives
  // EPROTONOSUPPORT. With a literal, Client() has already received the empty socket, so the
  // connect starts without one and gives ENOTCONN.
  auto named = Client("bogus://peer.test:1");
  EXPECT_EQ(ConnectAndWait(named).value(), EPROTONOSUPPORT);
  EXPECT_EQ(named->State(), StreamConnection::Error);
  auto literal = Client("bogus://127.0.0.1:1");
  EXPECT_EQ(literal->Socket(), nullptr);
  EXPECT_EQ(ConnectAndWait(literal).value(), ENOTCONN);
  EXPECT_EQ(literal->State(), StreamConnection::Error);
}

TEST_P(StreamConnectionTest, CloseWithAWritePendingDropsItsHandler) {
  const std::string path = TempPath("w.sock");
  stream_protocol::acceptor acceptor(peer_io_, stream_protocol::endpoint(path));
  auto c = Client("unix://" + path);
  stream_protocol::socket peer(peer_io_);
  ASSERT_FALSE(ConnectToPeer(c, acceptor, peer));
  // Far more than the socket buffers hold, and the peer does not read.
  std::atomic<bool> called{false};
  // 32 MiB cannot fit into the socket buffers, so the write stays unfinished. The Drain() after it
  // lets work queued by the write run first, so that the close meets a write in progress.
  c->Write(Bytes(std::string(32 << 20, 'x')),
           [&](const boost::system::error_code&, std::size_t) { called = true; });
  Drain();
  c->Close(CloseReason::BY_USER);
  EXPECT_TRUE(WaitState(c, StreamConnection::Closed));
  // The close queued the aborted write's completion on the one io thread.
  Drain();
  // A close drops the handler of a pending write uncalled. Code that waits for a write's
  // completion must not count on being told after closing the connection itself.
  EXPECT_FALSE(called);
  EXPECT_EQ(Events("/ozn/net/connection/data/tx/ops"), 0u);
}

// Reads frames and writes each back from the read's completion, as the RPC
// connections do: only the handlers in flight hold the loop, and the loop
// holds the connection.
struct EchoLoop : std::enable_shared_from_this<EchoLoop> {
  // Four bytes match the "f%03d" frames the test sends, so a full read completes exactly once per
  // frame.
  static constexpr std::size_t kFrame = 4;

  explicit EchoLoop(const boost::shared_ptr<StreamConnection>& connection) : c(connection) {}
  void Next() {
    // The handler's copy of this pointer is what keeps the loop alive between reads; the test
    // gives up its own pointer after the first call.
    auto self = shared_from_this();
    c->Read(buffer, [self](const boost::system::error_code& ec, std::size_t n) { self->OnRead(ec, n); });
  }
  void OnRead(const boost::system::error_code& ec, std::size_t n) {
    if (ec) {
      // Returning without another Next() ends the chain: no handler holds the loop any more, and
      // the loop releases the connection.
      failed = true;
      return;
    }
    auto self = shared_from_this();
    // The echo goes out in a separate buffer, because Next() lets the following read fill `buffer`
    // while this write may still be under way.
    c->Write(Bytes(std::string(reinterpret_cast<const char*>(buffer->data()), n)),
             [self](const boost::system::error_code& e, std::size_t) {
               if (e) self->failed = true;
             });
    Next();
  }

  // A strong reference that closes a cycle: the connection holds the read handler, the handler the
  // loop, and the loop the connection. It is broken when the handler is released.
  boost::shared_ptr<StreamConnection> c;
  boost::intrusive_ptr<SharedBuffer> buffer = Bytes(std::string(kFrame, '\0'));
  std::atomic<bool> failed{false};
};

TEST_P(StreamConnectionTest, CloseWithAReadInFlightLetsGoOfTheLastReference) {
  tcp::acceptor acceptor(peer_io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  auto c = Client("tcp://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
  tcp::socket peer(peer_io_);
  ASSERT_FALSE(ConnectToPeer(c, acceptor, peer));
  auto loop = std::make_shared<EchoLoop>(c);
  // The weak pointers watch without keeping anything alive. After the two resets below, only the
  // pending read holds the loop, and through it the connection.
  std::weak_ptr<EchoLoop> weak_loop = loop;
  boost::weak_ptr<StreamConnection> weak_c = c;
  loop->Next();
  loop.reset();
  c.reset();

  // Where blocks are kept, each completion sits in the block one before it
  // let go of.
  constexpr int kFrames = 64;
  for (int i = 0; i < kFrames; ++i) {
    char frame[EchoLoop::kFrame + 1];
    // Three digits suffice for 0 to 63, so snprintf writes four characters and the terminator, for
    // example "f007". The terminator is not sent.
    std::snprintf(frame, sizeof frame, "f%03d", i);
    boost::asio::write(peer, boost::asio::buffer(frame, EchoLoop::kFrame));
    char got[EchoLoop::kFrame];
    boost::asio::read(peer, boost::asio::buffer(got));
    ASSERT_EQ(std::string(got, EchoLoop::kFrame), std::string(frame, EchoLoop::kFrame));
  }

  // The aborted read drops its handler uncalled, and with it the loop and
  // the connection, on the io thread, inside the read's own completion.
  if (auto open = weak_c.lock()) open->Close(CloseReason::BY_USER);
  EXPECT_TRUE(ozn::testing::Eventually([&] { return weak_c.expired(); }));
  // Needs no wait of its own: the loop owned the last reference to the connection, so the loop's
  // count had already dropped to zero when the connection expired.
  EXPECT_TRUE(weak_loop.expired());
  Drain();
  // 64 frames give 64 counted reads; the read aborted by the close is not among them.
  EXPECT_EQ(Events("/ozn/net/connection/data/rx/ops"), static_cast<uint64_t>(kFrames));
  EXPECT_EQ(Events("/ozn/net/connection/~/close/local"), 1u);
  EXPECT_EQ(transport_->Unregistered(), std::vector<unsigned>{1});
}

// Transfers on an unconnected connection are answered through their handlers, with ENOTCONN and 0
// bytes, unlike a connect in the wrong state, which is dropped silently. The refusal leaves the
// state at Init, so a connect would still be possible.
TEST_P(StreamConnectionTest, TransferBeforeConnectIsRefused) {
  auto c = Client("tcp://127.0.0.1:9");
  std::promise<IoResult> wrote, read;
  c->Write(Bytes("x"), Into(wrote));
  c->Read(Bytes("y"), Into(read));
  for (auto* p : {&wrote, &read}) {
    IoResult r = Wait(*p);
    EXPECT_EQ(r.ec, boost::system::error_code(ENOTCONN, boost::system::generic_category()));
    EXPECT_EQ(r.bytes, 0u);
  }
  EXPECT_EQ(c->State(), StreamConnection::Init);
}

// Writes at once from one thread while another closes: the peer gets
// exactly the bytes WriteNow said went, in order, and WriteNow takes
// nothing once closed.
TEST_P(StreamConnectionTest, WritesAtOnceRacingACloseLoseNothing) {
  tcp::acceptor acceptor(peer_io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  auto c = Client("tcp://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
  tcp::socket peer(peer_io_);
  ASSERT_FALSE(ConnectToPeer(c, acceptor, peer));
  constexpr std::size_t kCycle = 251;  // prime, so no write size lines up with it
  constexpr std::size_t kChunk = 3000;
  // The byte at stream position p is p % 251. The extra kCycle bytes let a chunk start at any
  // offset from 0 to 250 and still end inside the array: 250 + 3000 is less than 3251.
  std::vector<unsigned char> pattern(kCycle + kChunk);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<unsigned char>(i % kCycle);
  std::atomic<uint64_t> written{0};
  std::thread writer([&] {
    uint64_t total = 0;
    while (c->State() == StreamConnection::Connected) {
      // WriteNow may take fewer bytes than offered, so the next chunk starts where the last one
      // stopped. After 3000 bytes the offset is 3000 % 251 = 239, which continues the pattern
      // without a gap.
      total += c->WriteNow(cbyte_array_view(pattern.data() + total % kCycle, kChunk));
      written = total;
    }
    EXPECT_EQ(c->WriteNow(cbyte_array_view(pattern.data(), kChunk)), 0u);
  });
  std::vector<unsigned char> got(1 << 16);
  uint64_t received = 0, wrong = 0;
  boost::system::error_code ec;
  bool closed = false;
  for (;;) {
    const std::size_t n = peer.read_some(boost::asio::buffer(got), ec);
    // Compares each byte with the value its position in the whole stream demands, so a lost,
    // repeated or swapped piece shows up even if the total is right.
    for (std::size_t i = 0; i < n; ++i) wrong += got[i] != (received + i) % kCycle;
    received += n;
    if (ec) break;
    // The close comes after more than 4 MiB, while the writer is busy. Reading goes on until the
    // stream ends, so bytes already accepted before the close are still counted.
    if (!closed && received > (4u << 20)) {
      c->Close(CloseReason::BY_USER);
      closed = true;
    }
  }
  // Joined before `written` is read, so the comparison uses the writer's final total.
  writer.join();
  EXPECT_EQ(ec, boost::asio::error::eof);
  EXPECT_EQ(received, written.load());
  EXPECT_EQ(wrong, 0u);
}

TEST_P(StreamConnectionTest, PeerResetClosesWithNetworkError) {
  tcp::acceptor acceptor(peer_io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  auto c = Client("tcp://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
  tcp::socket peer(peer_io_);
  ASSERT_FALSE(ConnectToPeer(c, acceptor, peer));
  auto buffer = Bytes(std::string(8, '\0'));
  std::promise<IoResult> read;
  std::size_t unregistered_before_handler = 0;
  c->Read(buffer, [&](const boost::system::error_code& ec, std::size_t n) {
    // Notes how many connections had been unregistered when the handler ran. The value 1 shows
    // that the transport has already let go of the connection when its user hears of the error.
    unregistered_before_handler = transport_->Unregistered().size();
    read.set_value({ec, n});
  });
  // Lingering with a time of 0 makes the close send a reset instead of an orderly end. The
  // connection must then report a network close, not a remote one.
  peer.set_option(boost::asio::socket_base::linger(true, 0));
  peer.close();  // RST
  IoResult r = Wait(read);
  EXPECT_EQ(unregistered_before_handler, 1u);
  EXPECT_TRUE(r.ec);
  EXPECT_NE(r.ec, boost::asio::error::eof);
  EXPECT_EQ(c->State(), StreamConnection::Closed);
  EXPECT_EQ(Events("/ozn/net/connection/~/close/network"), 1u);
  EXPECT_EQ(transport_->Unregistered().size(), 1u);
}

TEST_P(StreamConnectionTest, UnixHalfCloseDeliversDataThenEndOfFile) {
  const std::string path = TempPath("s.sock");
  stream_protocol::acceptor acceptor(peer_io_, stream_protocol::endpoint(path));
  auto c = Client("unix://" + path);
  stream_protocol::socket peer(peer_io_);
  ASSERT_FALSE(ConnectToPeer(c, acceptor, peer));
  EXPECT_EQ(c->State(), StreamConnection::Connected);
  EXPECT_EQ(c->RemoteEndpoint().url(), "unix://" + path);

  boost::asio::write(peer, boost::asio::buffer("tail", 4));
  // Ends only the peer's sending direction. The four bytes sent before are still delivered, and
  // the connection stays usable for writing until a read actually reaches the end of the stream.
  peer.shutdown(stream_protocol::socket::shutdown_send);
  auto buffer = Bytes(std::string(4, '\0'));
  std::promise<IoResult> first;
  c->Read(buffer, Into(first));
  IoResult r = Wait(first);
  EXPECT_FALSE(r.ec);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer->data()), 4), "tail");
  // The peer can still read what we send after its half-close.
  std::promise<IoResult> wrote;
  c->Write(Bytes("back"), Into(wrote));
  EXPECT_FALSE(Wait(wrote).ec);
  char got[4];
  boost::asio::read(peer, boost::asio::buffer(got));
  EXPECT_EQ(std::string(got, 4), "back");
  std::promise<IoResult> second;
  // With the data consumed, this read meets the end of the stream. It is the read that closes the
  // connection and counts the close as remote.
  c->ReadSome(buffer, Into(second));
  EXPECT_EQ(Wait(second).ec, boost::asio::error::eof);
  EXPECT_EQ(c->State(), StreamConnection::Closed);
  EXPECT_EQ(Events("/ozn/net/connection/~/close/remote"), 1u);

  auto missing = Client("unix://" + TempPath("missing.sock"));
  EXPECT_TRUE(ConnectAndWait(missing));
  EXPECT_EQ(missing->State(), StreamConnection::Error);

  // A path too long for a socket address fails like any connect.
  auto too_long = Client("unix://" + TempPath(std::string(200, 'p')));
  // The name alone has 200 characters, more than a Unix socket address can hold. The error reaches
  // the connect handler and is not thrown while the connection is being made.
  EXPECT_EQ(ConnectAndWait(too_long).value(), ENAMETOOLONG);
  EXPECT_EQ(too_long->State(), StreamConnection::Error);
}

TEST_P(StreamConnectionTest, AcceptedConnection) {
  const std::string path = TempPath("srv.sock");
  const Endpoint ep("unix://" + path);
  stream_protocol::acceptor acceptor(dispatcher_->service(), stream_protocol::endpoint(path));
  auto socket = boost::make_shared<UnixStreamSocket>(
      900, ep, true, dispatcher_->service(), ozn::make_owner(metrics_->socket.Get(ep)));
  stream_protocol::socket client(peer_io_);
  // The blocking connect returns once it is queued at the listener, so it can safely precede the
  // accept in the same thread.
  client.connect(stream_protocol::endpoint(path));
  acceptor.accept(socket->protocol_socket());
  std::promise<boost::system::error_code> accepted;
  // The socket must finish its own accept step before a connection takes it over, so the test
  // waits for this handler first.
  socket->on_accept({}, [&](const boost::system::error_code& ec) { accepted.set_value(ec); });
  ASSERT_FALSE(accepted.get_future().get());

  auto c = boost::make_shared<StreamConnection>(
      77, socket, ep, ConnectionOptions(), Connection::SERVER,
      ozn::make_owner(metrics_->connection.Get(ep)),
      StreamConnection::InternalDeps(*dispatcher_, *timers_, *resolver_,
                                     boost::weak_ptr<Transport>(transport_)));
  EXPECT_EQ(c->State(), StreamConnection::Accepting);
  EXPECT_EQ(c->Name(), "StreamConnection[77 Accepting on unix://" + path + " sid:900]");
  bool called = false;
  // A server-side connection is already attached to its peer, so a connect on it is dropped and
  // its handler stays uncalled, as checked at the end.
  c->Connect([&](const boost::system::error_code&) { called = true; });
  // Accept() moves the connection to Connected within the call, so the state can be checked
  // without waiting.
  c->Accept();
  EXPECT_EQ(c->State(), StreamConnection::Connected);
  const ConnectionInfo info = c->GetInfo();
  EXPECT_EQ(info.side, ConnectionSide::SERVER);
  EXPECT_EQ(info.local_ep.url(), "unix://" + path);
  EXPECT_EQ(info.peer_ep.url().rfind("unix://", 0), 0u);
  EXPECT_EQ(info.to_string().find("peer-auth: {certificate: none}") != std::string::npos, true);
  c->Accept();  // wrong state: logged, nothing changes
  EXPECT_EQ(c->State(), StreamConnection::Connected);
  EXPECT_EQ(Events("/ozn/net/connection/~/open/remote"), 1u);
  // Shutdown closes without unregistering.
  c->Close(CloseReason::SHUTDOWN);
  EXPECT_TRUE(WaitState(c, StreamConnection::Closed));
  EXPECT_TRUE(transport_->Unregistered().empty());
  EXPECT_FALSE(called);
  c.reset();
  // A close completion still running on the io thread may hold the last reference.
  ozn::testing::Eventually([&] { return Gauge("/ozn/net/connection/#/existing") == 0u; });
  EXPECT_EQ(Gauge("/ozn/net/connection/#/existing"), 0u);
}

// A time-out of 0 (or none) sets no limit on the connect; the log shows the
// states the connection went through.
TEST_P(StreamConnectionTest, ConnectWithoutTimeoutHasNoGuard) {
  const std::string path = TempPath("g.sock");
  stream_protocol::acceptor acceptor(peer_io_, stream_protocol::endpoint(path));
  ConnectionOptions zero;
  zero.timeout = std::chrono::milliseconds(0);
  auto c = Client("unix://" + path, zero);
  ::ozn::testing::ScopedLevel net_level(library_log_level, OZN_TRACE);
  ::ozn::testing::LogCapture capture(OZN_TRACE);
  // Nobody calls accept() here; the connect completes as soon as it is queued at the listener.
  const boost::system::error_code ec = ConnectAndWait(c);
  c->Close(CloseReason::BY_USER);
  EXPECT_TRUE(WaitState(c, StreamConnection::Closed));
  // The lines about the close are written on the io thread, so the queue is emptied before the
  // capture ends.
  Drain();
  const std::string out = capture.Stop();
  EXPECT_FALSE(ec);
  const std::string name = "StreamConnection[1 ";
  EXPECT_NE(out.find(name + "Connecting to unix://" + path + " sid:100] No connect time-out"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Starting connect guard timer"), std::string::npos);
  // The name in front of a log line shows the state at that moment, so the line announcing the
  // change to Connecting still carries Init.
  EXPECT_NE(out.find(name + "Init to unix://" + path + " sid:100] Changing state to Connecting"),
            std::string::npos);
  EXPECT_NE(out.find("Connected from unix://...(pid:"), std::string::npos);
  EXPECT_NE(out.find("Closed (reason: by user, error: 0-Success)"), std::string::npos);
  // A Unix path goes straight from Init to Connecting, without the resolver.
  EXPECT_EQ(out.find("Resolving"), std::string::npos);
}

// The whole road through the process's network provider: the system
// resolver turns the name into addresses, the transport makes the socket.
TEST_P(StreamConnectionTest, HostNameThroughTheNetworkProvider) {
  AsioOznNetProvider provider(*dispatcher_, *dispatcher_, *timers_, registry_);
  tcp::acceptor acceptor(peer_io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket peer(peer_io_);
  acceptor.async_accept(peer, [](const boost::system::error_code&) {});
  const std::string port = std::to_string(acceptor.local_endpoint().port());
  auto made = provider.transport().NewConnection(Endpoint("tcp://localhost:" + port),
                                                 ConnectionOptions());
  ASSERT_TRUE(made.has_value()) << made.error_message();
  // The transport returns the base type; the cast gives the test access to the state and shows
  // which kind of connection was made.
  auto c = boost::dynamic_pointer_cast<StreamConnection>(made.get_impl());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Socket(), nullptr);
  ASSERT_FALSE(ConnectAndWait(c));
  EXPECT_EQ(c->RemoteEndpoint().url(), "tcp://127.0.0.1:" + port);
  EXPECT_EQ(c->GetInfo().endpoint.url(), "tcp://localhost:" + port);
  // The transport's shutdown closes it without it unregistering.
  provider.Shutdown();
  EXPECT_TRUE(WaitState(c, StreamConnection::Closed));
  EXPECT_EQ(Events("/ozn/net/connection/~/close"), 1u);

  // After shutdown the resolver refuses at once.
  auto late = provider.transport().NewConnection(Endpoint("tcp://localhost:" + port),
                                                 ConnectionOptions());
  EXPECT_EQ(late.error_code(), boost::system::error_code(error::shut_down));
}

// Runs the suite once per back end and appends its name to each test, so that a failure shows
// which reactor it occurred on.
INSTANTIATE_TEST_SUITE_P(Reactors, StreamConnectionTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("poll") : std::string("epoll");
                         });

}  // namespace
}  // namespace ozn::net
