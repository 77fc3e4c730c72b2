// Plain TCP and Unix stream sockets and acceptors, on both reactors.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "common/core/reactor.h"
#include "common/metrics/registry.h"
#include "common/testing/wait.h"
#include "rpc/net/acceptor.h"
#include "rpc/net/net_metrics.h"
#include "rpc/net/stream_socket.h"
#include "rpc/net/tests/tls_test_util.h"

namespace ozn::net {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
typedef boost::system::error_code error_code;

// Each test runs once per reactor: the parameter is true for poll and false for epoll. Handlers
// run on the thread behind io_, while the test body starts operations and blocks on futures for
// their results. A helper that waits must therefore be called from the test body, since a wait
// inside a handler would block the thread that has to complete it.
class StreamSockets : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The backend is forced before the IoThread is made, and the assertion reads it back from the
    // io_context, so a run cannot pass on the wrong reactor unnoticed.
    core::ForcePollReactor(GetParam());
    io_ = std::make_unique<testing::IoThread>();
    ASSERT_EQ(core::ActiveReactorBackend(io_->io()),
              GetParam() ? core::ReactorBackend::kPoll : core::ReactorBackend::kEpoll);
    metrics_ = std::make_unique<NetMetrics>(registry_);
  }
  void TearDown() override {
    // io_ goes first, while metrics_ and registry_ still exist. Left to the destructor it would go
    // after them, because members are destroyed in reverse order of declaration.
    io_.reset();
    // The setting belongs to no io_context, so it would otherwise carry over into tests that run
    // after this one.
    core::ForcePollReactor(false);
  }

  // Starts from CREATED and takes the three steps one by one, each of which needs the one before.
  // An exception from any step reaches the caller, which the stale socket test relies on. With
  // port 0 the kernel picks the port, so callers read the real one from acceptor_impl().
  template <typename Acceptor>
  boost::shared_ptr<Acceptor> Listen(const Endpoint& ep) {
    auto a = boost::make_shared<Acceptor>(io_->io(), ep, Acceptor::CREATED,
                                          ozn::make_owner(metrics_->acceptor.Get(ep)),
                                          AcceptorOptions());
    a->open();
    a->bind();
    a->listen();
    return a;
  }
  // Returns a socket that is not open yet, with an id that no other socket of the same test has.
  // The server flag decides the direction its name shows: "->" for a client and "<-" for an
  // accepted socket.
  template <typename Socket>
  boost::shared_ptr<Socket> NewSocket(const Endpoint& ep, bool server) {
    return boost::make_shared<Socket>(next_id_++, ep, server, io_->io(),
                                      ozn::make_owner(metrics_->socket.Get(ep)));
  }

  // Accepts one client into a server socket and connects it; both results.
  template <typename Acceptor, typename Socket>
  void Pair(const boost::shared_ptr<Acceptor>& acceptor, const Endpoint& listen_ep,
            const Endpoint& connect_ep, boost::shared_ptr<Socket>& server,
            boost::shared_ptr<Socket>& client) {
    // The accept fills in an existing socket, so the server side is made first and already carries
    // the listening endpoint, not the client's.
    server = NewSocket<Socket>(listen_ep, true);
    std::promise<error_code> accepted, connected;
    std::promise<error_code> accept_step;
    // An accept reports twice: the first handler hears of the accept itself, the second of the
    // server socket becoming connected. Each has its own promise so that a missing call shows up
    // as a wait that never ends, not as a pass.
    acceptor->async_accept(
        server, [&accept_step](const error_code& ec) { accept_step.set_value(ec); },
        [&accepted](const error_code& ec) { accepted.set_value(ec); });
    client = NewSocket<Socket>(connect_ep, false);
    client->open(connect_ep);
    client->async_connect(connect_ep, [&connected](const error_code& ec) { connected.set_value(ec); });
    // The handlers refer to promises on this stack frame, so all three results are collected
    // before the function returns normally. An error_code converts to true when it holds an error,
    // hence ASSERT_FALSE for success.
    ASSERT_FALSE(connected.get_future().get());
    ASSERT_FALSE(accept_step.get_future().get());
    ASSERT_FALSE(accepted.get_future().get());
  }

  // Turns an asynchronous read into a blocking one. ReadAll completes when n bytes have arrived or
  // an error ends it, ReadSome with whatever is there. The buffer is cut to the count reported, so
  // a failed read returns only the bytes that came before the error.
  static std::pair<error_code, std::string> Read(StreamSocket& s, std::size_t n, SocketReadMode mode) {
    std::string buf(n, '\0');
    std::promise<std::pair<error_code, std::size_t>> done;
    s.async_read(boost::asio::buffer(&buf[0], n),
                 [&done](const error_code& ec, std::size_t got) { done.set_value({ec, got}); }, mode);
    auto r = done.get_future().get();
    buf.resize(r.second);
    return {r.first, buf};
  }
  static error_code Write(StreamSocket& s, const std::string& text) {
    std::promise<error_code> done;
    // The asio buffer only points at the text and does not copy it. Waiting for the handler below
    // keeps the caller's string alive for the whole write.
    s.async_write(boost::asio::buffer(text),
                  [&done](const error_code& ec, std::size_t) { done.set_value(ec); });
    return done.get_future().get();
  }

  TempDir dir_;
  std::unique_ptr<testing::IoThread> io_;
  // Declared before metrics_, which is built on it, so that it is also destroyed after it.
  ozn::metrics::MetricRegistry registry_;
  std::unique_ptr<NetMetrics> metrics_;
  uint32_t next_id_ = 100;
};

TEST_P(StreamSockets, TcpSocketsConnectExchangeAndCloseWithNamesAndStates) {
  auto acceptor = Listen<TcpStreamAcceptor>(Endpoint("tcp://127.0.0.1:0"));
  const int port = acceptor->acceptor_impl().local_endpoint().port();
  const Endpoint target("tcp://127.0.0.1:" + std::to_string(port));

  auto fresh = NewSocket<TcpStreamSocket>(target, false);
  // Before open there is no descriptor and no inode, so both print as -1, and the TCP socket's own
  // address prints as "?".
  EXPECT_EQ(fresh->name(), "StreamSocket[" + std::to_string(fresh->id()) + " Init f:-1 i:-1 ? -> " +
                               target.url() + "]");
  EXPECT_FALSE(fresh->is_open());

  boost::shared_ptr<TcpStreamSocket> server, client;
  Pair(acceptor, Endpoint("tcp://127.0.0.1:0"), target, server, client);
  EXPECT_EQ(client->state(), TcpStreamSocket::Connected);
  EXPECT_EQ(server->state(), TcpStreamSocket::Connected);
  const Endpoint local(client->local_endpoint());
  EXPECT_EQ(client->local_endpoint().rfind("tcp://127.0.0.1:", 0), 0u);
  // Once connected, the "?" is replaced by the client's real address and port.
  EXPECT_NE(client->name().find(" 127.0.0.1:" + std::to_string(local.port()) + " -> " + target.url()),
            std::string::npos)
      << client->name();
  // The server's name keeps the endpoint it was made with, port 0 included, and not the port the
  // kernel chose. The peer's address follows the arrow.
  EXPECT_NE(server->name().find(" tcp://127.0.0.1:0 <- 127.0.0.1:" + std::to_string(local.port())),
            std::string::npos)
      << server->name();
  EXPECT_EQ(Endpoint(server->remote_endpoint()).port(), local.port());
  // The names show each socket's descriptor and that descriptor's inode.
  for (TcpStreamSocket* s : {client.get(), server.get()}) {
    const int fd = static_cast<int>(s->lowest_layer().native_handle());
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    // The name prints the inode as a signed 32-bit number, so the expected text needs the same
    // cast. An inode of 4294967295, for example, shows as -1.
    EXPECT_NE(s->name().find(" Connected f:" + std::to_string(fd) +
                             " i:" + std::to_string(static_cast<int32_t>(st.st_ino)) + " "),
              std::string::npos)
        << s->name();
  }

  // Nine bytes go out. ReadAll for 4 takes "ping" and must leave the other five for the next read.
  // ReadSome then returns those five, "-pong", without waiting for its 64-byte buffer to fill.
  ASSERT_FALSE(Write(*client, "ping-pong"));
  EXPECT_EQ(Read(*server, 4, SocketReadMode::ReadAll).second, "ping");
  auto some = Read(*server, 64, SocketReadMode::ReadSome);
  EXPECT_FALSE(some.first);
  EXPECT_EQ(some.second, "-pong");

  // A read pending on the client is cancelled by its close.
  std::promise<error_code> pending;
  // The pending read writes here, so it has to stay in scope until the handler has run.
  char byte;
  client->async_read(boost::asio::buffer(&byte, 1),
                     [&pending](const error_code& ec, std::size_t) { pending.set_value(ec); },
                     SocketReadMode::ReadAll);
  client->async_close(true);
  // Were the read's handler called a second time, set_value would throw, as a promise takes only
  // one value.
  client->async_close(true);  // already scheduled: nothing more
  EXPECT_EQ(pending.get_future().get(), boost::asio::error::operation_aborted);
  // The aborted read may be reported before the close has finished, so the state is polled and not
  // checked straight away.
  ozn::testing::Eventually([&] { return client->state() == TcpStreamSocket::Closed; });
  EXPECT_EQ(client->state(), TcpStreamSocket::Closed);
  EXPECT_NE(client->name().find("Closed f:-1 i:-1"), std::string::npos) << client->name();
  // The peer sees an orderly end of stream, not a reset, since the client had no unread data when
  // it closed.
  EXPECT_EQ(Read(*server, 1, SocketReadMode::ReadAll).first, boost::asio::error::eof);
}

TEST_P(StreamSockets, FailedConnectLeavesTheSocketOpenWithTheError) {
  // Bound but not listening: the port refuses connections, and no other
  // process can take it while the test runs.
  boost::asio::ip::tcp::socket holder(io_->io());
  holder.open(boost::asio::ip::tcp::v4());
  holder.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  const int port = holder.local_endpoint().port();
  const Endpoint target("tcp://127.0.0.1:" + std::to_string(port));
  auto client = NewSocket<TcpStreamSocket>(target, false);
  client->open(target);
  std::promise<error_code> done;
  client->async_connect(target, [&done](const error_code& ec) { done.set_value(ec); });
  EXPECT_EQ(done.get_future().get(), boost::asio::error::connection_refused);
  // The state falls back to Open, not to Init or Closed: a refused connect alone does not close
  // the socket.
  EXPECT_EQ(client->state(), TcpStreamSocket::Open);
  EXPECT_EQ(client->local_endpoint(), "");
}

// A socket goes where its connect sends it, whatever endpoint it was made
// for or opened with: the address kept for its own endpoint is used only
// for that endpoint.
TEST_P(StreamSockets, ConnectGoesWhereAskedNotWhereOpened) {
  // Two live listeners make a wrong destination visible: a client that goes to the other one
  // leaves the expected accept pending.
  auto first = Listen<TcpStreamAcceptor>(Endpoint("tcp://127.0.0.1:0"));
  auto second = Listen<TcpStreamAcceptor>(Endpoint("tcp://127.0.0.1:0"));
  auto target = [](const boost::shared_ptr<TcpStreamAcceptor>& a) {
    return Endpoint("tcp://127.0.0.1:" + std::to_string(a->acceptor_impl().local_endpoint().port()));
  };
  const Endpoint to_first = target(first);
  const Endpoint to_second = target(second);
  // Privileged ports: never a listener of the test's.
  const Endpoint elsewhere("tcp://127.0.0.1:1");
  // Holds references only, so the endpoints and listeners above must outlive the table.
  struct Case {
    const Endpoint& own;
    const Endpoint& opened;
    const Endpoint& connected;
    TcpStreamAcceptor& listener;
  };
  // In the first row the connect matches the socket's own endpoint but not the opened one. In the
  // second, own and opened agree and the connect goes elsewhere. In the third the connect matches
  // neither. A socket that reused a kept address wrongly would miss the listener in at least one
  // row.
  const Case cases[] = {
      {to_first, elsewhere, to_first, *first},
      {to_first, to_first, to_second, *second},
      {elsewhere, elsewhere, to_second, *second},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.own.url() + " opened " + c.opened.url() + " connected " + c.connected.url());
    auto server = NewSocket<TcpStreamSocket>(Endpoint("tcp://127.0.0.1:0"), true);
    std::promise<error_code> accepted, connected;
    // The accept step handler is left empty here; only the result of the server's connection is
    // watched.
    c.listener.async_accept(server, {}, [&accepted](const error_code& ec) { accepted.set_value(ec); });
    auto client = NewSocket<TcpStreamSocket>(c.own, false);
    client->open(c.opened);
    client->async_connect(c.connected, [&connected](const error_code& ec) { connected.set_value(ec); });
    auto accept_result = accepted.get_future();
    // The wait is bounded because a client sent to the wrong address would leave this accept
    // pending for good, and a plain get() would hang the test.
    ASSERT_EQ(accept_result.wait_for(10s), std::future_status::ready) << "accepted elsewhere";
    EXPECT_FALSE(accept_result.get());
    EXPECT_FALSE(connected.get_future().get());
    // Equal ports show that the accepted connection is this client's own.
    EXPECT_EQ(Endpoint(client->local_endpoint()).port(), Endpoint(server->remote_endpoint()).port());
  }
}

TEST_P(StreamSockets, UnixSocketsExchangeAndTheAcceptorOwnsItsFile) {
  const std::string path = dir_.file("a.sock");
  const Endpoint ep("unix://" + path);
  auto fresh = NewSocket<UnixStreamSocket>(ep, false);
  // An unopened Unix socket prints nothing for its own address where TCP prints "?", which leaves
  // two spaces before the arrow.
  EXPECT_EQ(fresh->name(),
            "StreamSocket[" + std::to_string(fresh->id()) + " Init f:-1 i:-1  -> " + ep.url() + "]");

  auto acceptor = Listen<UnixStreamAcceptor>(ep);
  boost::shared_ptr<UnixStreamSocket> server, client;
  Pair(acceptor, ep, ep, server, client);
  EXPECT_EQ(client->local_endpoint().rfind("unix://", 0), 0u) << client->local_endpoint();
  EXPECT_NE(server->name().find(ep.url() + " <- unix://"), std::string::npos) << server->name();
  ASSERT_FALSE(Write(*server, "over unix"));
  EXPECT_EQ(Read(*client, 9, SocketReadMode::ReadAll).second, "over unix");

  struct stat st;
  // lstat looks at the path itself, so a symbolic link to a socket would not pass for one.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  acceptor->async_close();
  // async_close returns before the work is done. The file is checked only after the state is
  // Closed, or the check would race with the removal.
  ozn::testing::Eventually([&] { return acceptor->state() == UnixStreamAcceptor::Closed; });
  EXPECT_EQ(acceptor->state(), UnixStreamAcceptor::Closed);
  EXPECT_NE(::lstat(path.c_str(), &st), 0);
}

// Both ends' texts in full: the peer's from the address the accept
// returned, the client's own from its socket.
TEST_P(StreamSockets, EndpointTextsOfBothEnds) {
  auto tcp = Listen<TcpStreamAcceptor>(Endpoint("tcp://127.0.0.1:0"));
  const Endpoint target("tcp://127.0.0.1:" +
                        std::to_string(tcp->acceptor_impl().local_endpoint().port()));
  boost::shared_ptr<TcpStreamSocket> tcp_server, tcp_client;
  Pair(tcp, Endpoint("tcp://127.0.0.1:0"), target, tcp_server, tcp_client);
  // The expected port comes from the asio socket and not from the text under test, so the
  // comparison is independent.
  const std::string client_port =
      std::to_string(tcp_client->lowest_layer().local_endpoint().port());
  EXPECT_EQ(tcp_client->local_endpoint(), "tcp://127.0.0.1:" + client_port);
  EXPECT_EQ(tcp_server->remote_endpoint(), "tcp://127.0.0.1:" + client_port);

  const std::string path = dir_.file("texts.sock");
  const Endpoint ep("unix://" + path);
  auto unix_acceptor = Listen<UnixStreamAcceptor>(ep);
  boost::shared_ptr<UnixStreamSocket> unix_server, unix_client;
  Pair(unix_acceptor, ep, ep, unix_server, unix_client);
  // Both ends live in this process, so the peer credentials of the connection are the test's own
  // pid, uid and gid.
  const std::string pid = std::to_string(::getpid());
  // The client never binds, so it has no path and "..." stands in its place. The server's text for
  // the same peer shows the listener's path with the credentials.
  EXPECT_EQ(unix_client->local_endpoint(), "unix://...(pid:" + pid + ")");
  EXPECT_EQ(unix_server->remote_endpoint(), "unix://" + path + "(pid:" + pid +
                                                " uid:" + std::to_string(::getuid()) +
                                                " gid:" + std::to_string(::getgid()) + ")");
}

// The process id in an unbound socket's text is the child's own after a
// fork, not the one the parent looked up first.
TEST(UnixEndpointText, AForkedChildShowsItsOwnProcess) {
  const boost::asio::local::stream_protocol::endpoint unbound;
  // The parent asks first on purpose: a process id remembered from this call would be inherited by
  // the child and give the wrong text there.
  ASSERT_EQ(detail::local_endpoint_string(unbound),
            "unix://...(pid:" + std::to_string(::getpid()) + ")");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child reports through its exit status, as a gtest failure recorded in its copy of the
    // memory would never reach the parent. _exit skips the exit handlers and stdio buffers
    // inherited from the parent.
    const bool own = detail::local_endpoint_string(unbound) ==
                     "unix://...(pid:" + std::to_string(::getpid()) + ")";
    ::_exit(own ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WEXITSTATUS means something only after a normal exit, so a child killed by a signal has to
  // fail here first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(TcpEndpointCast, ParsesEachAddressKind) {
  typedef boost::asio::ip::tcp::endpoint tcp_endpoint;
  EXPECT_EQ(endpoint_cast<tcp_endpoint>(Endpoint("tcp://10.1.2.3:80")),
            tcp_endpoint(boost::asio::ip::make_address_v4("10.1.2.3"), 80));
  // Without a port the whole text is the address and the port is 0. The last colon must not be
  // taken for a port separator, which would turn "::1" into port 1.
  EXPECT_EQ(endpoint_cast<tcp_endpoint>(Endpoint("tcp://::1")),
            tcp_endpoint(boost::asio::ip::address_v6::loopback(), 0));
  // One text has three parts instead of four, one has a part above 255, and one has a digit that
  // is not hexadecimal.
  for (const char* bad : {"tcp://1.2.3:80", "tcp://10.1.2.256:80", "tcp://::g:80"}) {
    EXPECT_THROW(endpoint_cast<tcp_endpoint>(Endpoint(bad)), boost::system::system_error) << bad;
  }
}

// The dotted-quad reader must take exactly what inet_pton takes, with the
// same bytes, and leave every other text to the general parser.
TEST(TcpEndpointCast, ReadsIPv4AsInetPtonDoes) {
  typedef boost::asio::ip::tcp::endpoint tcp_endpoint;
  const char* hosts[] = {"0.0.0.0", "127.0.0.1", "255.255.255.255", "1.22.233.4", "[10.0.0.9]",
                         "01.2.3.4", "1.2.3.00", "256.1.1.1", "1.2.3.2555", "1.2.3", "1.2.3.4.",
                         "1.2.3.4.5", "1..3.4", ".1.2.3", "1.2.3.-4", "1.2.3.4 ", " 1.2.3.4",
                         "1.2.3.4a", "0x1.2.3.4", "", "[]", "localhost"};
  for (const char* host : hosts) {
    std::string literal = host;
    if (literal.size() > 2 && literal.front() == '[') literal = literal.substr(1, literal.size() - 2);
    in_addr expected{};
    const bool valid = ::inet_pton(AF_INET, literal.c_str(), &expected) == 1;
    const Endpoint endpoint("tcp://" + std::string(host) + ":8080");
    if (!valid) {
      // This also covers host names: "localhost" must throw and not be looked up.
      EXPECT_THROW(endpoint_cast<tcp_endpoint>(endpoint), boost::system::system_error) << host;
      continue;
    }
    const tcp_endpoint cast = endpoint_cast<tcp_endpoint>(endpoint);
    EXPECT_EQ(cast.address().to_v4().to_uint(), ntohl(expected.s_addr)) << host;
    EXPECT_EQ(cast.port(), 8080) << host;
  }
}

TEST(TcpEndpointText, NamesBothEndsOfAConnection) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listener(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
  boost::asio::ip::tcp::socket client(io), server(io);
  // A blocking connect before the accept works on one thread, because the kernel completes the
  // connection into the listener's backlog.
  client.connect(listener.local_endpoint());
  listener.accept(server);
  boost::system::error_code ec;
  EXPECT_EQ(socket_remote_endpoint(client, ec),
            "tcp://127.0.0.1:" + std::to_string(listener.local_endpoint().port()));
  EXPECT_EQ(socket_local_endpoint(client, ec),
            "tcp://127.0.0.1:" + std::to_string(client.local_endpoint().port()));
  EXPECT_FALSE(ec);
  client.close();
  // A closed socket has no address to ask for. The text becomes "error" and the reason is left in
  // ec, with no exception.
  EXPECT_EQ(socket_local_endpoint(client, ec), "error");
  EXPECT_EQ(ec.value(), EBADF);
}

// An accepted Unix socket names the path its listener is bound to, also
// when the listener was bound by hand somewhere other than its endpoint.
TEST_P(StreamSockets, AcceptedUnixSocketsNameTheBoundPath) {
  const std::string uid = std::to_string(::getuid()), gid = std::to_string(::getgid());
  const std::string creds = "(pid:" + std::to_string(::getpid()) + " uid:" + uid + " gid:" + gid + ")";
  const std::string named = dir_.file("named.sock"), other = dir_.file("other.sock");
  const Endpoint named_ep("unix://" + named), other_ep("unix://" + other);
  for (const bool by_hand : {false, true}) {
    SCOPED_TRACE(by_hand);
    auto acceptor = boost::make_shared<UnixStreamAcceptor>(
        io_->io(), named_ep, UnixStreamAcceptor::CREATED,
        ozn::make_owner(metrics_->acceptor.Get(named_ep)), AcceptorOptions());
    acceptor->open();
    if (by_hand) {
      // Binding through the inner acceptor bypasses bind(), so the file appears at a path that the
      // acceptor's own endpoint does not name.
      acceptor->acceptor_impl().bind(boost::asio::local::stream_protocol::endpoint(other));
    } else {
      acceptor->bind();
    }
    acceptor->listen();
    boost::shared_ptr<UnixStreamSocket> server, client;
    const Endpoint& bound = by_hand ? other_ep : named_ep;
    // The server socket is made for named_ep in both rounds. Only the address actually bound can
    // therefore give the right text in the second one.
    Pair(acceptor, named_ep, bound, server, client);
    EXPECT_EQ(server->remote_endpoint(), "unix://" + (by_hand ? other : named) + creds);
    ::unlink(other.c_str());
  }
}

TEST_P(StreamSockets, UnixAcceptorReplacesOnlyStaleSockets) {
  // A stale socket file from an earlier run is replaced.
  const std::string stale = dir_.file("stale.sock");
  {
    // bind creates the file and close leaves it behind, which is the state a process that ended
    // without cleaning up leaves on disk.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, stale.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  EXPECT_NO_THROW(Listen<UnixStreamAcceptor>(Endpoint("unix://" + stale)));

  // Anything else at the path stays, and listening there fails clearly.
  const std::string regular = dir_.file("data.txt");
  testing::WriteFile(regular, "precious");
  const std::string link = dir_.file("link.sock");
  // The link leads to a path that held a socket, but is not one itself. The acceptor has to judge
  // the link and not what it points to.
  ASSERT_EQ(::symlink(stale.c_str(), link.c_str()), 0);
  const std::string directory = dir_.file("dir.sock");
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  for (const std::string& path : {regular, link, directory}) {
    try {
      Listen<UnixStreamAcceptor>(Endpoint("unix://" + path));
      ADD_FAILURE() << path << " was taken over";
    } catch (const boost::system::system_error& e) {
      // The refusal must come from the check of the file's type, with its own message. A plain
      // bind failure on an existing path would report EADDRINUSE.
      EXPECT_EQ(e.code().value(), EEXIST) << path;
      EXPECT_NE(std::string(e.what()).find("is not a socket"), std::string::npos) << e.what();
    }
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  }
  // The file being there is not enough: its content must be untouched too, which rules out a
  // delete followed by a new file.
  EXPECT_EQ(::ozn::testing::ReadFile(regular), "precious");
}

// A second listener takes the path over while the first still listens, each
// from an endpoint of its own text: the first one's close leaves the file,
// and the last one's removes it, whichever endpoint goes first.
TEST_P(StreamSockets, UnixPathTakenOverStaysWithTheLastListener) {
  const std::string path = dir_.file("taken.sock");
  auto first = Listen<UnixStreamAcceptor>(Endpoint("unix://" + path));
  auto second = Listen<UnixStreamAcceptor>(Endpoint("unix://" + path));
  // Drops the only reference, so the acceptor is destroyed here without an explicit async_close.
  // By then the path belongs to the second listener's socket, and the same text no longer means
  // the same file.
  first.reset();
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0) << "the first listener removed the second one's file";
  boost::shared_ptr<UnixStreamSocket> server, client;
  const Endpoint target("unix://" + path);
  // Connecting through the path shows that the file left in place still leads to the second
  // listener, not just that some file exists.
  Pair(second, target, target, server, client);
  second.reset();
  EXPECT_NE(::lstat(path.c_str(), &st), 0) << "the last listener leaves its file";
}

TEST_P(StreamSockets, EndpointConversionLimits) {
  const std::string base = dir_.path().string() + "/";
  // sun_path holds 108 bytes on Linux, and one goes to the terminating null, so 107 characters is
  // the longest path. The filler makes up the difference: a base of 30 characters gets 77 more
  // here and 78 in the next line. The base itself must not be longer than 107.
  const std::string ok_path = base + std::string(107 - base.size(), 'p');
  const std::string long_path = base + std::string(108 - base.size(), 'p');
  EXPECT_NO_THROW(NewSocket<UnixStreamSocket>(Endpoint("unix://" + ok_path), false)
                      ->open(Endpoint("unix://" + ok_path)));
  auto a = boost::make_shared<UnixStreamAcceptor>(
      io_->io(), Endpoint("unix://" + long_path), UnixStreamAcceptor::CREATED,
      ozn::make_owner(metrics_->acceptor.Get(Endpoint())), AcceptorOptions());
  try {
    // Making the acceptor with the long path succeeds; the limit is met only when open() converts
    // the endpoint to a socket address.
    a->open();
    ADD_FAILURE() << "108-byte path accepted";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code().value(), ENAMETOOLONG);
  }
  // A failed open leaves the state as it was.
  EXPECT_EQ(a->state(), UnixStreamAcceptor::Init);

  // "*" stands for the IPv4 wildcard address, while a host name, as below, is not resolved and
  // makes open() throw.
  EXPECT_EQ(endpoint_cast<boost::asio::ip::tcp::endpoint>(Endpoint("tcp://*:81")),
            boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), 81));
  EXPECT_THROW(NewSocket<TcpStreamSocket>(Endpoint("tcp://localhost:81"), false)
                   ->open(Endpoint("tcp://localhost:81")),
               boost::system::system_error);
}

// An acceptor made opened or listening starts in that state; a listening
// one serves at once, and a second one cannot bind its address.
TEST_P(StreamSockets, AcceptorsMadeInEachDesiredState) {
  const std::string path = dir_.file("desired.sock");
  const Endpoint ep("unix://" + path);
  auto make = [&](UnixStreamAcceptor::DesiredState desired) {
    return boost::make_shared<UnixStreamAcceptor>(io_->io(), ep, desired,
                                                  ozn::make_owner(metrics_->acceptor.Get(ep)),
                                                  AcceptorOptions());
  };
  // Each of these two acceptors is a temporary that is gone at the end of its statement, so the
  // same path is free for the listening one.
  EXPECT_EQ(make(UnixStreamAcceptor::CREATED)->state(), UnixStreamAcceptor::Init);
  EXPECT_EQ(make(UnixStreamAcceptor::OPENED)->state(), UnixStreamAcceptor::Open);
  auto listening = make(UnixStreamAcceptor::LISTENING);
  EXPECT_EQ(listening->state(), UnixStreamAcceptor::Listening);
  boost::shared_ptr<UnixStreamSocket> server, client;
  Pair(listening, ep, ep, server, client);
  EXPECT_EQ(server->remote_endpoint().rfind("unix://" + path + "(pid:", 0), 0u) << server->remote_endpoint();

  auto tcp = boost::make_shared<TcpStreamAcceptor>(
      io_->io(), Endpoint("tcp://127.0.0.1:0"), TcpStreamAcceptor::LISTENING,
      ozn::make_owner(metrics_->acceptor.Get(Endpoint("tcp://127.0.0.1:0"))), AcceptorOptions());
  // The first acceptor asked for port 0, so the clash needs the port it was really given.
  const Endpoint taken("tcp://127.0.0.1:" + std::to_string(tcp->acceptor_impl().local_endpoint().port()));
  try {
    boost::make_shared<TcpStreamAcceptor>(io_->io(), taken, TcpStreamAcceptor::LISTENING,
                                          ozn::make_owner(metrics_->acceptor.Get(taken)),
                                          AcceptorOptions());
    ADD_FAILURE() << taken << " was bound twice";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::address_in_use);
    // The message starts with the step that failed, which tells a bind conflict from a failure in
    // open or listen.
    EXPECT_EQ(std::string(e.what()).rfind("bind", 0), 0u) << e.what();
  }
}

TEST_P(StreamSockets, AcceptorStateRulesAndCancelledAccepts) {
  const Endpoint ep("tcp://127.0.0.1:0");
  auto a = boost::make_shared<TcpStreamAcceptor>(io_->io(), ep, TcpStreamAcceptor::CREATED,
                                                 ozn::make_owner(metrics_->acceptor.Get(ep)),
                                                 AcceptorOptions());
  // Calls out of order are ignored, not reported: without an open, bind and listen leave the state
  // at Init.
  a->bind();
  a->listen();
  EXPECT_EQ(a->state(), TcpStreamAcceptor::Init);
  bool called = false;
  // An accept on an unopened acceptor is dropped without calling either handler. The flag is
  // checked only at the end of the test, so a late call would be caught too.
  a->async_accept(NewSocket<TcpStreamSocket>(ep, true), [&](const error_code&) { called = true; },
                  [&](const error_code&) { called = true; });
  a->open();
  // Repeating open, and listen below, changes nothing and does not throw.
  a->open();
  a->bind();
  a->listen();
  a->listen();
  EXPECT_EQ(a->state(), TcpStreamAcceptor::Listening);
  EXPECT_NE(a->name().find("StreamAcceptor["), std::string::npos);

  // A pending accept ends with 125 on close, through both handlers.
  std::promise<error_code> accept_step, connect_step;
  a->async_accept(NewSocket<TcpStreamSocket>(ep, true),
                  [&](const error_code& ec) { accept_step.set_value(ec); },
                  [&](const error_code& ec) { connect_step.set_value(ec); });
  a->async_close();
  // A second close must not complete the accept again, since setting either promise twice would
  // throw.
  a->async_close();
  EXPECT_EQ(accept_step.get_future().get(), boost::asio::error::operation_aborted);
  EXPECT_EQ(connect_step.get_future().get(), boost::asio::error::operation_aborted);

  // After the close only the accept handler hears of a new request.
  std::promise<error_code> late;
  a->async_accept(NewSocket<TcpStreamSocket>(ep, true), [&](const error_code& ec) { late.set_value(ec); },
                  [&](const error_code&) { called = true; });
  EXPECT_EQ(late.get_future().get(), boost::asio::error::operation_aborted);
  // Covers both silent cases at once: the two handlers of the accept made before open, and the
  // connect handler of the one made after the close.
  EXPECT_FALSE(called);
}

// The name generator makes the suffix readable, as in
// Reactors/StreamSockets.EndpointConversionLimits/epoll, where gtest would otherwise append the
// index 0 or 1.
INSTANTIATE_TEST_SUITE_P(Reactors, StreamSockets, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("poll") : std::string("epoll");
                         });

}  // namespace
}  // namespace ozn::net
