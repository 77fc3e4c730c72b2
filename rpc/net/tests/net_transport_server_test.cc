// The net transport, the net server and the net provider over real sockets.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/core/dispatcher.h"
#include "common/core/reactor.h"
#include "common/core/shared_buffer.h"
#include "common/core/timer.h"
#include "common/metrics/registry.h"
#include "common/testing/log_capture.h"
#include "common/testing/wait.h"
#include "rpc/net/acceptor.h"
#include "rpc/net/connection.h"
#include "rpc/net/net_error.h"
#include "rpc/net/net_provider.h"
#include "rpc/net/net_server.h"
#include "rpc/net/library_log_level.h"
#include "rpc/net/net_transport_impl.h"
#include "rpc/net/stream_socket.h"
#include "rpc/net/tests/tls_test_util.h"

namespace ozn::net {
namespace {

using namespace std::chrono_literals;
typedef boost::system::error_code error_code;

// The test parameter picks the reactor back end: true forces poll, false leaves the default, so
// each test body runs once on either. The provider gets the same two-thread dispatcher for both of
// its dispatcher arguments, so handlers can run on two threads at once and what they share with a
// test needs a lock or a promise.
class NetTransportTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The choice of reactor has to be made before the dispatcher below is constructed, because its
    // io service settles on a back end. TearDown puts the flag back so that later tests in this
    // process do not inherit it.
    core::ForcePollReactor(GetParam());
    dispatcher_ = std::make_unique<ozn::AsioDispatcher>();
    timers_ = std::make_unique<ozn::AsioTimerFactory>(dispatcher_->service());
    provider_ = std::make_unique<AsioOznNetProvider>(*dispatcher_, *dispatcher_, *timers_, registry_);
    dispatcher_->RunAsync(2);
  }
  // The provider is shut down while the dispatcher's threads still run, so that the closes it
  // posts can be carried out. Then the threads stop, and the objects go in reverse order of
  // construction, since the provider was built from the timers and the dispatcher.
  void TearDown() override {
    provider_->Shutdown();
    dispatcher_->StopAndWait(false);
    provider_.reset();
    timers_.reset();
    dispatcher_.reset();
    core::ForcePollReactor(false);
  }
  Transport& transport() { return provider_->transport(); }
  // The unchecked downcast holds because the provider's transport is a NetTransport. Tests use it
  // to see the listener table through is_listening() and acceptor(), which the Transport interface
  // does not give them.
  NetTransport::impl& impl() {
    return *static_cast<NetTransport&>(provider_->transport()).get_impl();
  }

  // Connects a client connection and waits for the server's accept handler.
  boost::shared_ptr<Connection> ConnectClient(const Endpoint& ep,
                                              const ConnectionOptions& options = ConnectionOptions()) {
    auto created = transport().NewConnection(ep, options);
    EXPECT_TRUE(created.has_value()) << created.error_message();
    if (!created.has_value()) return nullptr;
    boost::shared_ptr<Connection> c = created.get_impl();
    // The wait below is for the client's own connect handler. The server's accept handler may run
    // later on another thread, so a test that needs the server end must also wait on its Accepted
    // record.
    std::promise<error_code> done;
    c->Connect([&done](const error_code& ec) { done.set_value(ec); });
    auto f = done.get_future();
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(f.get());
    return c;
  }

  // The buffer is sized to n first, so the read completes once n bytes have arrived. A time-out or
  // an error gives the text "<failed>", which makes the caller's comparison fail with readable
  // output; f.get() is reached only when the future is ready.
  static std::string ReadAll(Connection& c, std::size_t n) {
    boost::intrusive_ptr<SharedBuffer> buf(new SharedBuffer());
    buf->resize(n);
    std::promise<error_code> done;
    c.Read(buf, [&done](const error_code& ec, std::size_t) { done.set_value(ec); });
    auto f = done.get_future();
    if (f.wait_for(10s) != std::future_status::ready || f.get()) return "<failed>";
    return std::string(reinterpret_cast<const char*>(buf->data()), n);
  }
  // Blocks without a time limit until the write's handler has run, so the buffer and the promise
  // outlive the operation.
  static void Write(Connection& c, const std::string& text) {
    boost::intrusive_ptr<const SharedBuffer> buf(new SharedBuffer(
        reinterpret_cast<const unsigned char*>(text.data()), text.size()));
    std::promise<error_code> done;
    c.Write(buf, [&done](const error_code& ec, std::size_t) { done.set_value(ec); });
    EXPECT_FALSE(done.get_future().get());
  }

  // Collects what the transport hands to a listener.
  // The transport may still call a handler while the test unwinds, so the
  // handler shares the record instead of pointing into the test's frame.
  struct Accepted {
    // The mutex guards the fields that the handler changes on dispatcher threads while the test
    // reads them. `answer` is what the handler returns to the transport after each call.
    struct Record {
      std::mutex mutex;
      std::vector<std::pair<error_code, boost::shared_ptr<Connection>>> calls;
      std::promise<void> first;
      bool fired = false;
      accept_action answer = accept_action::ACCEPT;
    };
    std::shared_ptr<Record> record = std::make_shared<Record>();
    // These references are shorthands into the shared record. They must stay declared after
    // `record`, because members are initialised in declaration order and both initialisers
    // dereference it.
    std::mutex& mutex = record->mutex;
    std::vector<std::pair<error_code, boost::shared_ptr<Connection>>>& calls = record->calls;
    accept_handler handler() {
      return [r = record](const error_code& ec, const Endpoint&, const boost::shared_ptr<Connection>& c) {
        std::lock_guard<std::mutex> guard(r->mutex);
        r->calls.emplace_back(ec, c);
        // A promise can be fulfilled once; a second set_value would throw on a dispatcher thread.
        // The flag lets later calls be recorded without touching the promise again.
        if (!r->fired) {
          r->fired = true;
          r->first.set_value();
        }
        return r->answer;
      };
    }
    // Returns after the first call of the handler, whether that call brought a connection or an
    // error, so tests still look at the recorded code. It takes the promise's future, which is
    // possible once: a second wait() on the same object would throw.
    bool wait() { return record->first.get_future().wait_for(10s) == std::future_status::ready; }
  };

  testing::TempDir dir_;
  ozn::metrics::MetricRegistry registry_;
  std::unique_ptr<ozn::AsioDispatcher> dispatcher_;
  std::unique_ptr<ozn::AsioTimerFactory> timers_;
  std::unique_ptr<AsioOznNetProvider> provider_;
};


TEST_P(NetTransportTest, SocketsByScheme) {
  const auto tls = transport().NewStreamSocket(Endpoint("ssl://127.0.0.1:1"), ConnectionOptions());
  ASSERT_TRUE(tls.has_value());
  EXPECT_NE(dynamic_cast<SslTcpStreamSocket*>(tls.get_impl().get()), nullptr);
  const auto tls_tcp = transport().NewStreamSocket(Endpoint("ssl-tcp://127.0.0.1:1"), ConnectionOptions());
  EXPECT_NE(dynamic_cast<SslTcpStreamSocket*>(tls_tcp.get_impl().get()), nullptr);
  // Socket ids are handed out in sequence, so two sockets made back to back differ by one.
  EXPECT_EQ(tls_tcp.get_impl()->id(), tls.get_impl()->id() + 1);
  const auto unix_socket = transport().NewStreamSocket(Endpoint("unix:///tmp/x.sock"), ConnectionOptions());
  EXPECT_NE(dynamic_cast<UnixStreamSocket*>(unix_socket.get_impl().get()), nullptr);

  // An unknown scheme is not reported as an error: the result holds a value, and that value is an
  // empty pointer. Callers therefore have to test the pointer as well as has_value().
  const auto bogus = transport().NewStreamSocket(Endpoint("bogus://h:1"), ConnectionOptions());
  ASSERT_TRUE(bogus.has_value());
  EXPECT_FALSE(bogus.get_impl());

  // A named security context that does not exist makes the creation fail, but the call itself does
  // not throw. The failure travels inside the result, where error_message() describes it and
  // get_impl() raises it.
  ConnectionOptions named;
  named.sctx_id = "no-such-context";
  const auto missing = transport().NewStreamSocket(Endpoint("ssl://127.0.0.1:1"), named);
  EXPECT_EQ(missing.index(), 2u);
  EXPECT_NE(missing.error_message().find("Couldn't get security context 'no-such-context'"),
            std::string::npos)
      << missing.error_message();
  EXPECT_THROW(missing.get_impl(), ozn::net::exception);

  // This test has made sockets but no connection, so the transport knows no id at all;
  // unregistering an unknown id throws instead of being ignored.
  EXPECT_THROW(static_cast<NetTransport&>(transport()).UnregisterConnection(1), std::runtime_error);
}

// Connection ids run on across two separate transports, so they are unique in the process and not
// just within one transport. The second half shows when a socket exists up front: for an IP
// literal or a Unix path it does, while a host name has to be resolved first and starts without
// one.
TEST_P(NetTransportTest, ConnectionIdsAndSocketsUpFront) {
  ozn::metrics::MetricRegistry other_registry;
  AsioOznNetProvider other(*dispatcher_, *dispatcher_, *timers_, other_registry);
  auto a = transport().NewConnection(Endpoint("tcp://127.0.0.1:1"), ConnectionOptions());
  auto b = other.transport().NewConnection(Endpoint("tcp://127.0.0.2:1"), ConnectionOptions());
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(b.get_impl()->id, a.get_impl()->id + 1);
  EXPECT_TRUE(a.get_impl()->Socket());
  EXPECT_TRUE(b.get_impl()->Socket());
  auto named = transport().NewConnection(Endpoint("tcp://localhost:1"), ConnectionOptions());
  EXPECT_FALSE(named.get_impl()->Socket());
  auto local = transport().NewConnection(Endpoint("unix://" + dir_.file("none.sock")), ConnectionOptions());
  EXPECT_TRUE(local.get_impl()->Socket());
  other.Shutdown();
}

// Follows one endpoint through its life: listen, replace the handler, stop, stop again, listen
// anew. The table entry changes at once within the calls, while the listener hears about the stop
// later, from the dispatcher.
TEST_P(NetTransportTest, ListenAcceptStopAndRelisten) {
  const Endpoint ep("unix://" + dir_.file("deep/er/srv.sock"));
  ConnectionOptions options;
  // The directories deep/er do not exist yet, so without mkdir the bind to the socket path would
  // fail.
  options.uds.mkdir = true;
  Accepted first;
  transport().Listen(ep, options, first.handler());
  EXPECT_TRUE(impl().is_listening(ep));

  auto client = ConnectClient(ep);
  ASSERT_TRUE(first.wait());
  boost::shared_ptr<Connection> server;
  {
    std::lock_guard<std::mutex> guard(first.mutex);
    ASSERT_EQ(first.calls.size(), 1u);
    EXPECT_FALSE(first.calls[0].first);
    server = first.calls[0].second;
  }
  ASSERT_TRUE(server);
  Write(*client, "through the transport");
  EXPECT_EQ(ReadAll(*server, 21), "through the transport");

  // A second listen replaces the handler and keeps the one acceptor.
  Accepted second;
  transport().Listen(ep, options, second.handler());
  auto client2 = ConnectClient(ep);  // armed with the old handler already
  // The accept that was already pending may still hand client2 to the first handler. A further
  // client is needed to be sure that the second handler gets called.
  auto client3 = ConnectClient(ep);
  ASSERT_TRUE(second.wait());

  // Stopping tells the current listener once, with 125 and no connection.
  Accepted* const current = &second;
  // Counts the calls so far, so that the notice of the stop can be told apart from the accepts
  // before it: exactly one more call must follow.
  const std::size_t before = [&] {
    std::lock_guard<std::mutex> guard(current->mutex);
    return current->calls.size();
  }();
  transport().StopListening(ep);
  EXPECT_FALSE(impl().is_listening(ep));
  // Polled with the record unlocked in between: holding it starves the
  // dispatcher thread that is trying to add the call.
  ozn::testing::Eventually([&] {
    // The lock is taken anew in each poll and released in between, which gives the handler its
    // chance to append.
    std::lock_guard<std::mutex> guard(current->mutex);
    return current->calls.size() > before;
  });
  {
    std::lock_guard<std::mutex> guard(current->mutex);
    ASSERT_EQ(current->calls.size(), before + 1);
    EXPECT_EQ(current->calls.back().first, boost::asio::error::operation_aborted);
    EXPECT_FALSE(current->calls.back().second);
  }
  transport().StopListening(ep);  // no such acceptor: only a warning

  // The same endpoint can be listened on again.
  Accepted third;
  transport().Listen(ep, options, third.handler());
  auto client4 = ConnectClient(ep);
  EXPECT_TRUE(third.wait());
}

// Covers two ways of not getting a listener. A bind failure throws out of Listen, an unknown
// scheme returns quietly, and in both cases is_listening() must stay false so that the endpoint is
// not blocked by a dead entry.
TEST_P(NetTransportTest, FailedListenLeavesNoEntry) {
  boost::asio::io_context io;
  // Port 0 lets the kernel choose a free port, and this acceptor keeps it bound for the whole
  // test. With address reuse switched off, the transport's bind to the same address and port has
  // to fail.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const Endpoint ep("tcp://127.0.0.1:" + std::to_string(taken.local_endpoint().port()));
  ConnectionOptions options;
  options.acceptor.reuse_address = false;
  Accepted accepted;
  EXPECT_THROW(transport().Listen(ep, options, accepted.handler()), std::exception);
  EXPECT_FALSE(impl().is_listening(ep));
  transport().Listen(Endpoint("bogus://x:1"), accepted.handler());
  EXPECT_FALSE(impl().is_listening(Endpoint("bogus://x:1")));
}

// The first listener's close runs after the second one bound the same path:
// it must not remove the second one's socket file.
TEST_P(NetTransportTest, RelistenAtOnceOnAUnixPathStaysReachable) {
  const Endpoint ep("unix://" + dir_.file("again.sock"));
  Accepted first, second;
  transport().Listen(ep, first.handler());
  transport().StopListening(ep);
  transport().Listen(ep, second.handler());
  // The old acceptor's posted close has run once it told its listener.
  ASSERT_TRUE(ozn::testing::Eventually([&] {
    std::lock_guard<std::mutex> guard(first.mutex);
    return !first.calls.empty() && first.calls.back().first == boost::asio::error::operation_aborted;
  }));
  struct stat st;
  // The old acceptor has finished closing by now, so a file that is still there belongs to the
  // second listener. The connect below then proves that it leads to a live socket.
  ASSERT_EQ(::lstat(dir_.file("again.sock").c_str(), &st), 0);
  auto client = ConnectClient(ep);
  EXPECT_TRUE(second.wait());
  transport().StopListening(ep);
  // The file is removed by a close that runs on the dispatcher after StopListening has returned,
  // hence the polling before the final check.
  ozn::testing::Eventually([&] { return ::lstat(dir_.file("again.sock").c_str(), &st) != 0; });
  EXPECT_NE(::lstat(dir_.file("again.sock").c_str(), &st), 0) << "the last listener removes its file";
}

// With the descriptor limit reached every accept fails at once; the
// listener pauses between attempts, logs rarely, and serves the waiting peer
// once descriptors are free again.
//
// While no descriptor is free the sanitizer cannot look up dynamic types it
// has not seen (its probe needs a pipe): one accept and one timer first let
// it know them.
TEST_P(NetTransportTest, AcceptPausesWhileDescriptorsRunOut) {
  const std::string path = dir_.file("full.sock");
  const Endpoint ep("unix://" + path);
  // Listing /proc/self/fd opens a descriptor of its own, which shows up in the count. It does so
  // in each call alike, so two results can still be compared.
  const auto open_descriptors = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  Accepted accepted;
  transport().Listen(ep, accepted.handler());
  // The baseline is taken with the listener open and no connection yet. Falling back to it later
  // means that both ends of the warm-up connection are gone.
  const std::size_t listening = open_descriptors();
  auto warm_up = ConnectClient(ep);
  ASSERT_TRUE(accepted.wait());
  warm_up->Close(CloseReason::BY_USER);
  warm_up.reset();
  auto warm_timer = timers_->Schedule(1h, [] {});
  warm_timer->Cancel();
  {
    std::lock_guard<std::mutex> guard(accepted.mutex);
    // Also drops the record's reference to the accepted warm-up connection, and makes
    // calls.front() below the first accept made after this point.
    accepted.calls.clear();
  }
  // Both ends of the warm-up close on the dispatcher; a descriptor they free
  // after the table is full would let the accept below succeed.
  ozn::testing::Eventually([&] { return open_descriptors() <= listening; });
  ASSERT_LE(open_descriptors(), listening);
  // The client's descriptor is created while there are still some to be had. The connect further
  // down then needs no new one in this process.
  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());

  // Started first: the capture needs descriptors of its own.
  ::ozn::testing::ScopedLevel net_level(library_log_level, OZN_ERROR);
  auto capture = std::make_unique<::ozn::testing::LogCapture>(OZN_ERROR);
  OZN_NET_LOG(ozn::OZN_ERROR).tag("errorCode:NET4").put("warming up the log path %i", 1);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // RLIMIT_NOFILE bounds the descriptor number and not how many are open, so the new limit is
  // derived from the highest number in use. With 20 as the highest the limit becomes 52, and 51 is
  // the last number that can be given out.
  int highest = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::atoi(e.path().filename().c_str()));
  }
  rlimit low = saved;
  // Only the soft limit is lowered. The hard limit stays as saved, so the process may raise the
  // soft one again without privileges.
  low.rlim_cur = static_cast<rlim_t>(highest + 32);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  // open() returns the lowest free number, so the loop also fills the gaps below the highest
  // descriptor. It ends when open() fails, and from then on an accept finds no free number.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  const auto release = [&] {
    for (int fd : fillers) ::close(fd);
    fillers.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved);
  };

  std::string log;
  std::size_t failures;
  {
    // A Unix connect succeeds as soon as the peer is queued at the listener, even though accept
    // fails there. The errno is copied at once because the calls that follow may overwrite it.
    const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const int connect_errno = errno;
    // Not a wait: the window over which the failed accepts are counted,
    // to see that the listener pauses between them.
    if (connected == 0) std::this_thread::sleep_for(1s);
    {
      std::lock_guard<std::mutex> guard(accepted.mutex);
      failures = accepted.calls.size();
    }
    // Released before the log capture stops and before the assertion that can leave the test
    // early; otherwise the process would go on with a full descriptor table and the lowered limit.
    release();
    log = capture->Stop();
    ASSERT_EQ(connected, 0) << std::strerror(connect_errno);
  }
  {
    std::lock_guard<std::mutex> guard(accepted.mutex);
    ASSERT_FALSE(accepted.calls.empty());
    EXPECT_TRUE(accepted.calls.front().first) << "the first accept found a free descriptor";
  }
  EXPECT_GE(failures, 1u);
  // At most 10 failures within the one-second window mean roughly 100 ms or more between attempts
  // on average. Without a pause the accept would fail again immediately and the count would run
  // far higher.
  EXPECT_LE(failures, 10u) << "accept was re-armed without a pause";
  // Error 24 is EMFILE on Linux. One line for possibly several failures shows that the listener
  // does not log each attempt.
  EXPECT_EQ(::ozn::testing::CountOf(log, "failed with error 24"), 1u) << log;

  // Descriptors are back: the queued peer is served.
  ozn::testing::Eventually([&] {
    std::lock_guard<std::mutex> guard(accepted.mutex);
    return !accepted.calls.empty() && !accepted.calls.back().first;
  });
  {
    std::lock_guard<std::mutex> guard(accepted.mutex);
    ASSERT_FALSE(accepted.calls.empty());
    EXPECT_FALSE(accepted.calls.back().first) << accepted.calls.back().first.message();
    EXPECT_TRUE(accepted.calls.back().second);
  }
  ::close(client);
}

TEST_P(NetTransportTest, ShutdownClosesConnectionsAndRefusesNewOnes) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor peer(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const Endpoint target("tcp://127.0.0.1:" + std::to_string(peer.local_endpoint().port()));
  // The connect completes against the kernel's accept queue, so it does not need the accept() that
  // follows.
  auto client = ConnectClient(target);
  boost::asio::ip::tcp::socket far(io);
  peer.accept(far);
  transport().Shutdown();
  char byte;
  error_code ec;
  // A blocking read on the far end returns when the client's side closes. End of file, and not a
  // reset, shows that Shutdown closed the connection in an orderly way.
  far.read_some(boost::asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, boost::asio::error::eof);
  // After the shutdown both factory calls still return normally; the refusal is the shut_down code
  // inside the result.
  auto late = transport().NewConnection(target, ConnectionOptions());
  EXPECT_EQ(late.error_code(), error::make_error_code(error::shut_down));
  auto sock = transport().NewStreamSocket(target, ConnectionOptions());
  EXPECT_EQ(sock.error_code(), error::make_error_code(error::shut_down));
}

TEST_P(NetTransportTest, NetServerKeepsItsConnectionsAndDropsAfterDestruction) {
  const Endpoint ep("unix://" + dir_.file("server.sock"));
  auto server = std::make_unique<NetServer>(transport(), std::vector<Endpoint>{ep}, ConnectionOptions());
  server->Start();
  server->Start();  // refused: listens once
  EXPECT_TRUE(impl().is_listening(ep));
  auto c1 = ConnectClient(ep);
  auto c2 = ConnectClient(ep);
  ozn::testing::Eventually([&] { return server->connection_count() >= 2; });
  EXPECT_EQ(server->connection_count(), 2u);
  server->Stop();
  // Stopping the server does not take the endpoint out of the transport. The listener even
  // outlives the server object, so the accept handler has to cope with its server being gone.
  EXPECT_TRUE(impl().is_listening(ep));
  server.reset();
  // Still listening; the accepted connection is dropped and closed.
  auto c3 = ConnectClient(ep);
  boost::intrusive_ptr<SharedBuffer> buf(new SharedBuffer());
  buf->resize(1);
  std::promise<error_code> done;
  // The connect succeeds because the transport still accepts. The read then ends with an error,
  // which shows that the server side was closed and not left hanging.
  c3->Read(buf, [&done](const error_code& e, std::size_t) { done.set_value(e); });
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());

  // A server without endpoints must get through Start and its destructor with nothing to listen
  // on.
  NetServer empty(transport(), std::vector<Endpoint>{}, ConnectionOptions());
  empty.Start();
}

TEST_P(NetTransportTest, TlsConnectionsThroughTheTransport) {
  testing::CertFactory factory(dir_);
  const testing::TestCert ca = factory.MakeCa("ca");
  const testing::TestCert server_cert = factory.Make("server", &ca, -60, 3600);
  const testing::TestCert client_cert = factory.Make("client", &ca, -60, 3600);
  // Both sides trust the same CA and present their own certificate and key, so a context differs
  // only in the identity passed in.
  auto context = [&](const testing::TestCert& own) {
    return NetSecurityContext::Builder(boost::asio::ssl::context::tlsv12,
                                       crypto::tls::APPROVED_TLS_CIPHER_SUITES,
                                       crypto::tls::APPROVED_TLS_CURVES)
        .TrustStore_AddCertificate(X509Certificate::FromPemData(ca.cert_pem))
        .UseCertificate(X509Certificate::FromPemData(own.cert_pem))
        .UsePrivateKey(RSAPrivateKey::FromPemData(own.key_pem))
        .release();
  };
  // The server context is found by name: "srv" here has to match sctx_id in the server's options.
  // The client's options carry no name, so it falls back to the default client context.
  provider_->security_manager().reset_server_context("srv", context(server_cert));
  provider_->security_manager().default_client_context(context(client_cert));

  const Endpoint listen_ep("ssl://127.0.0.1:0");
  ConnectionOptions server_options;
  server_options.sctx_id = "srv";
  Accepted accepted;
  transport().Listen(listen_ep, server_options, accepted.handler());
  // The acceptor is filed under the endpoint as given, with port 0, although the kernel has picked
  // a real port. That port has to be read from the acceptor's own socket before a client can
  // connect.
  auto* acceptor = dynamic_cast<SslTcpStreamAcceptor*>(impl().acceptor(listen_ep).get());
  ASSERT_NE(acceptor, nullptr);
  const int port = acceptor->acceptor_impl().local_endpoint().port();
  auto client = ConnectClient(Endpoint("ssl://127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(accepted.wait());
  boost::shared_ptr<Connection> server;
  {
    std::lock_guard<std::mutex> guard(accepted.mutex);
    server = accepted.calls[0].second;
  }
  ASSERT_TRUE(server);
  Write(*server, "secret");
  EXPECT_EQ(ReadAll(*client, 6), "secret");
  // The digest the client reports for its peer must equal the one computed from the server's PEM,
  // which ties the authentication data to the certificate that was configured.
  const auto digest = client->GetRemoteAuthentication().certificate_sha256_digest();
  ASSERT_TRUE(digest.has_value());
  EXPECT_TRUE(*digest == X509Certificate::FromPemData(server_cert.cert_pem)->SHA256Digest());
}

// The generator turns the parameter into a readable suffix, so a failure names its back end, as in
// SocketsByScheme/epoll.
INSTANTIATE_TEST_SUITE_P(Reactors, NetTransportTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("poll") : std::string("epoll");
                         });

}  // namespace
}  // namespace ozn::net
