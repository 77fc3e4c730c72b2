// TLS sockets and acceptors against real openssl peers, on both reactors.
#include <openssl/ssl.h>

#include <future>
#include <regex>

#include <boost/asio/connect.hpp>
#include <gtest/gtest.h>

#include "common/core/reactor.h"
#include "common/metrics/registry.h"
#include "common/testing/wait.h"
#include "rpc/net/acceptor.h"
#include "rpc/net/net_error.h"
#include "rpc/net/net_metrics.h"
#include "rpc/net/stream_socket.h"
#include "rpc/net/tests/tls_test_util.h"
#include "rpc/net/tls_security.h"

namespace ozn::net {
namespace {

using namespace std::chrono_literals;
using testing::CertFactory;
using testing::StartPeer;
using testing::Subprocess;
using testing::TempDir;
using testing::TestCert;

typedef CertificateValidationPolicy CVP;

// Says what Context() builds in. The pointers are borrowed, so the certificates must outlive the
// recipe, and a null one leaves its part out. The constructor is not explicit, so a brace list
// converts in place: {&ca_} sets trust alone, {&ca_, &server_} adds an own certificate and key,
// {nullptr, nullptr, &self} sets just a pin.
struct ContextRecipe {
  ContextRecipe(const TestCert* trust_ = nullptr, const TestCert* own_ = nullptr,
              const TestCert* pin_ = nullptr, CVP policy_ = CVP())
      : trust(trust_), own(own_), pin(pin_), policy(policy_) {}
  const TestCert* trust;
  const TestCert* own;
  const TestCert* pin;
  CVP policy;
};

// The parameter picks the reactor: true for poll, false for epoll. Certificates, metrics and the
// io thread are made anew for each test, while the reactor choice and the handshake limits live
// outside the fixture and have to be put back.
class TlsInterop : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The backend is forced before the IoThread exists, because its io_context is what the
    // assertion below inspects. Without that check a run could quietly test the same reactor
    // twice.
    core::ForcePollReactor(GetParam());
    io_ = std::make_unique<testing::IoThread>();
    ASSERT_EQ(core::ActiveReactorBackend(io_->io()),
              GetParam() ? core::ReactorBackend::kPoll : core::ReactorBackend::kEpoll);
    factory_ = std::make_unique<CertFactory>(dir_);
    ca_ = factory_->MakeCa("ca");
    other_ca_ = factory_->MakeCa("other-ca");
    // The last two arguments are the start and end of validity as offsets from now; starting at
    // -60 makes the certificate valid already when the handshake looks at it.
    server_ = factory_->Make("server", &ca_, -60, 3600);
    client_ = factory_->Make("client", &ca_, -60, 3600);
    metrics_ = std::make_unique<NetMetrics>(registry_);
    saved_limits_ = GetTlsHandshakeLimits();
  }
  void TearDown() override {
    // The io thread goes first, so the limits and the reactor choice are put back after the
    // fixture's own io is gone.
    io_.reset();
    SetTlsHandshakeLimits(saved_limits_);
    core::ForcePollReactor(false);
  }

  boost::intrusive_ptr<SecurityContext> Context(const ContextRecipe& recipe) {
    // One TLS 1.2 context type serves clients and servers alike, which is why peers restricted to
    // another protocol version are expected to fail in the tables below.
    NetSecurityContext::Builder builder(boost::asio::ssl::context::tlsv12,
                                        crypto::tls::APPROVED_TLS_CIPHER_SUITES,
                                        crypto::tls::APPROVED_TLS_CURVES);
    if (recipe.trust) builder.TrustStore_AddCertificate(X509Certificate::FromPemData(recipe.trust->cert_pem));
    if (recipe.own) {
      builder.UseCertificate(X509Certificate::FromPemData(recipe.own->cert_pem));
      builder.UsePrivateKey(RSAPrivateKey::FromPemData(recipe.own->key_pem));
    }
    if (recipe.pin) {
      // A pin is stored as the digest of the whole certificate. The policy cases show its reach:
      // it lets a self-signed certificate through, but does not help one issued by a CA the
      // context lacks.
      builder.LocalStore_AddSHA256Digest(
          X509Certificate::FromPemData(recipe.pin->cert_pem)->SHA256Digest());
    }
    // Set even for a default recipe; the default policy turns down expired and not yet valid
    // certificates, as the cases without an explicit policy expect.
    builder.SetCertificateValidationPolicy(recipe.policy);
    return builder.release();
  }

  // An openssl s_server that reverses each line it reads.
  std::unique_ptr<Subprocess> StartServer(const TestCert& cert, std::vector<std::string> extra = {}) {
    // Port 0 lets the system choose a free port, so parallel runs do not collide; the real number
    // has to be read back from the output.
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "0", "-cert",
                                     cert.cert_path, "-key", cert.key_path, "-rev"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto child = StartPeer(argv);
    // Waiting for this line does two jobs: the server is listening by then, and the text holds the
    // port.
    EXPECT_TRUE(child->WaitForOutput("ACCEPT", 10s)) << child->out();
    std::smatch m;
    const std::string out = child->out();
    if (std::regex_search(out, m, std::regex("ACCEPT .*:([0-9]+)"))) port_ = std::stoi(m[1]);
    return child;
  }

  // Runs connect and TLS handshake to the end and returns the result. It leaves only after the
  // handler has delivered a value, which is what allows the handler to capture the local promise
  // by reference.
  boost::system::error_code Connect(const boost::intrusive_ptr<SecurityContext>& ctx,
                                    boost::shared_ptr<SslTcpStreamSocket>* out = nullptr) {
    const Endpoint ep("ssl://127.0.0.1:" + std::to_string(port_));
    auto socket = boost::make_shared<SslTcpStreamSocket>(1, ep, false, io_->io(), ctx,
                                                         ozn::make_owner(metrics_->socket.Get(ep)));
    socket->open(ep);
    std::promise<boost::system::error_code> done;
    socket->async_connect(ep, [&done](const boost::system::error_code& ec) { done.set_value(ec); });
    auto f = done.get_future();
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    const boost::system::error_code ec = f.get();
    // The socket is handed over on failure too, so a caller must look at the returned code first.
    // Callers that pass no pointer want just the handshake's result.
    if (out) *out = socket;
    return ec;
  }

  // ReadAll completes once all n bytes are there, so the caller has to know the reply's exact
  // length. Failures come back as marker strings, which then show up in the caller's EXPECT_EQ
  // message.
  std::string ReadLine(StreamSocket& socket, std::size_t n) {
    std::string buf(n, '\0');
    std::promise<boost::system::error_code> done;
    socket.async_read(boost::asio::buffer(&buf[0], n),
                      [&done](const boost::system::error_code& ec, std::size_t) { done.set_value(ec); },
                      SocketReadMode::ReadAll);
    auto f = done.get_future();
    if (f.wait_for(10s) != std::future_status::ready) return "<timeout>";
    return f.get() ? "<error>" : buf;
  }

  struct Listener {
    boost::shared_ptr<StreamAcceptor> acceptor;
    std::string path;
    // Stays 0 for Unix socket listeners, which are reached by path.
    int port = 0;
  };

  template <typename Acceptor>
  Listener Listen(const Endpoint& ep) {
    auto acceptor = boost::make_shared<Acceptor>(io_->io(), ep, Acceptor::CREATED,
                                                 ozn::make_owner(metrics_->acceptor.Get(ep)),
                                                 AcceptorOptions());
    // The order matters: bind needs an open descriptor, and listen needs a bound one. Once this is
    // done a peer can connect even before an accept is armed, since the kernel queues it.
    acceptor->open();
    acceptor->bind();
    acceptor->listen();
    Listener l;
    l.acceptor = acceptor;
    // Tests ask for TCP port 0, so the real port is known only after bind. The constexpr branch is
    // dropped for Unix acceptors, whose endpoints have no port.
    if constexpr (std::is_same_v<Acceptor, SslTcpStreamAcceptor>) {
      l.port = acceptor->acceptor_impl().local_endpoint().port();
    }
    return l;
  }

  // Arms one accept into a new server socket; the future gives the handshake's result.
  template <typename Socket>
  std::future<boost::system::error_code> Accept(const Listener& l, const Endpoint& ep,
                                                const boost::intrusive_ptr<SecurityContext>& ctx,
                                                boost::shared_ptr<Socket>* out) {
    auto socket = boost::make_shared<Socket>(2, ep, true, io_->io(), ctx,
                                             ozn::make_owner(metrics_->socket.Get(ep)));
    // The handler runs after this function has returned, so the promise is shared with it instead
    // of living on the stack.
    auto done = std::make_shared<std::promise<boost::system::error_code>>();
    l.acceptor->async_accept(socket, {}, [done](const boost::system::error_code& ec) {
      done->set_value(ec);
    });
    *out = socket;
    return done->get_future();
  }

  // Our own TLS client and server, connected over a Unix socket in the
  // temporary directory.
  struct OwnPair {
    // Kept in the pair so that the acceptor lives as long as the two sockets.
    Listener listener;
    boost::shared_ptr<SslUnixStreamSocket> server, client;
  };
  // Returns void because the ASSERT macros need it. A failed ASSERT leaves just this function, so
  // callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
  void ConnectOwnPair(const std::string& name, OwnPair* pair) {
    const Endpoint ep("ssl-unix://" + dir_.file(name));
    pair->listener = Listen<SslUnixStreamAcceptor>(ep);
    // The accept is armed before the client connects. Each side trusts ca_ and presents a
    // certificate issued by it, so both can verify the other.
    auto accepted = Accept(pair->listener, ep, Context({&ca_, &server_}), &pair->server);
    pair->client = boost::make_shared<SslUnixStreamSocket>(
        3, ep, false, io_->io(), Context({&ca_, &client_}), ozn::make_owner(metrics_->socket.Get(ep)));
    pair->client->open(ep);
    std::promise<boost::system::error_code> connected;
    pair->client->async_connect(ep, [&connected](const boost::system::error_code& ec) { connected.set_value(ec); });
    ASSERT_FALSE(connected.get_future().get());
    // Client and server finish their handshakes separately; the client's success alone does not
    // mean that the server socket is ready for use.
    ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
    ASSERT_FALSE(accepted.get());
  }

  // Members are destroyed in reverse order: metrics_ goes before the registry_ it was built on,
  // and factory_ before dir_.
  TempDir dir_;
  std::unique_ptr<CertFactory> factory_;
  TestCert ca_, other_ca_, server_, client_;
  std::unique_ptr<testing::IoThread> io_;
  ozn::metrics::MetricRegistry registry_;
  std::unique_ptr<NetMetrics> metrics_;
  TlsHandshakeLimits saved_limits_;
  int port_ = 0;
};

TEST_P(TlsInterop, ClientHandshakesWithOpensslServerOnTls12AndMovesData) {
  auto server = StartServer(server_);
  boost::shared_ptr<SslTcpStreamSocket> socket;
  ASSERT_FALSE(Connect(Context({&ca_}), &socket));
  EXPECT_TRUE(socket->is_open());
  EXPECT_STREQ(SSL_get_version(socket->ssl_native_handle()), "TLSv1.2");
  EXPECT_EQ(socket->local_endpoint().rfind("ssl-tcp://127.0.0.1:", 0), 0u) << socket->local_endpoint();
  EXPECT_NE(socket->name().find("Connected"), std::string::npos) << socket->name();

  // The newline is needed, since the peer answers line by line. It stays at the end while the text
  // before it is reversed, so the reply is as long as the request: 10 bytes.
  const std::string line = "hello tls\n";
  std::promise<boost::system::error_code> wrote;
  socket->async_write(boost::asio::buffer(line),
                      [&wrote](const boost::system::error_code& ec, std::size_t) { wrote.set_value(ec); });
  ASSERT_FALSE(wrote.get_future().get());
  EXPECT_EQ(ReadLine(*socket, line.size()), "slt olleh\n");
  socket->async_close(true);
}

TEST_P(TlsInterop, ClientVerificationByPolicyAgainstOpensslServer) {
  // Both offsets negative puts the whole validity in the past; both positive, on the next line,
  // puts it in the future. A null issuer makes the certificate self-signed.
  const TestCert expired = factory_->Make("expired", &ca_, -7200, -3600);
  const TestCert future = factory_->Make("future", &ca_, 3600, 7200);
  const TestCert self = factory_->Make("self", nullptr, -60, 3600);
  const TestCert stranger = factory_->Make("stranger", nullptr, -60, 3600);
  struct Case {
    const char* what;
    const TestCert* server_cert;
    std::vector<std::string> server_args;
    ContextRecipe client;
    bool ok;
  };
  // In the policy, the first argument governs certificates that are not yet valid and the second
  // expired ones: (REJECT, ALLOW) accepts the expired certificate, (ALLOW_WITHOUT_WARNING, REJECT)
  // the future one.
  const Case cases[] = {
      {"trusted chain", &server_, {}, {&ca_}, true},
      {"server speaks only TLS 1.3", &server_, {"-tls1_3"}, {&ca_}, false},
      {"server offers only a SHA-1 CBC suite", &server_, {"-cipher", "ECDHE-ECDSA-AES128-SHA"}, {&ca_}, false},
      {"server offers only AES256-SHA", &server_, {"-cipher", "AES256-SHA"}, {&ca_}, false},
      {"wrong CA", &server_, {}, {&other_ca_}, false},
      {"no trust at all", &server_, {}, ContextRecipe(), false},
      {"expired, rejected", &expired, {}, {&ca_}, false},
      {"expired, allowed", &expired, {}, {&ca_, nullptr, nullptr, CVP(CVP::REJECT, CVP::ALLOW)}, true},
      {"not yet valid, rejected", &future, {}, {&ca_}, false},
      {"not yet valid, allowed quietly", &future, {},
       {&ca_, nullptr, nullptr, CVP(CVP::ALLOW_WITHOUT_WARNING, CVP::REJECT)}, true},
      {"self-signed and pinned", &self, {}, {nullptr, nullptr, &self}, true},
      {"self-signed, other pin", &self, {}, {nullptr, nullptr, &stranger}, false},
      {"CA-issued cert is not rescued by its pin", &server_, {}, {&other_ca_, nullptr, &server_}, false},
  };
  for (const Case& c : cases) {
    // Each case needs its own server, because the certificate and options are fixed on its command
    // line. Starting it also updates port_ for the Connect() that follows.
    auto server = StartServer(*c.server_cert, c.server_args);
    const boost::system::error_code ec = Connect(Context(c.client));
    EXPECT_EQ(!ec, c.ok) << c.what << ": " << ec.message();
  }
}

TEST_P(TlsInterop, ServerRequiresClientCertificateFromOpensslClient) {
  const Endpoint ep("ssl://127.0.0.1:0");
  const Listener l = Listen<SslTcpStreamAcceptor>(ep);
  auto server_ctx = Context({&ca_, &server_});
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool ok;
  };
  const Case cases[] = {
      {"client certificate presented", {"-cert", client_.cert_path, "-key", client_.key_path}, true},
      {"client certificate missing", {}, false},
      {"client offers only TLS 1.3", {"-cert", client_.cert_path, "-key", client_.key_path, "-tls1_3"},
       false},
      {"client offers only a SHA-1 CBC suite",
       {"-cert", client_.cert_path, "-key", client_.key_path, "-cipher", "ECDHE-ECDSA-AES128-SHA"}, false},
      {"client offers only AES256-SHA",
       {"-cert", client_.cert_path, "-key", client_.key_path, "-cipher", "AES256-SHA"}, false},
  };
  // All cases share one listener, so this also shows that a failed handshake does not stop it from
  // accepting the next peer.
  for (const Case& c : cases) {
    boost::shared_ptr<SslTcpStreamSocket> socket;
    // One accept serves one peer, so each round arms a new one with a new socket before the client
    // starts.
    auto result = Accept(l, ep, server_ctx, &socket);
    std::vector<std::string> argv = {"openssl", "s_client", "-connect",
                                     "127.0.0.1:" + std::to_string(l.port), "-CAfile",
                                     ca_.cert_path};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto client = StartPeer(argv);
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << c.what;
    const boost::system::error_code ec = result.get();
    EXPECT_EQ(!ec, c.ok) << c.what << ": " << ec.message();
    if (c.ok) {
      // The get1 call returns a reference that the caller owns, hence the X509_free. The
      // comparison is an EXPECT, so a mismatch still reaches the free.
      X509* peer = SSL_get1_peer_certificate(socket->ssl_native_handle());
      ASSERT_NE(peer, nullptr);
      EXPECT_EQ(X509_cmp(peer, client_.cert.get()), 0);
      X509_free(peer);
      EXPECT_EQ(socket->remote_endpoint().rfind("ssl-tcp://127.0.0.1:", 0), 0u);
      EXPECT_NE(socket->name().find("Connected"), std::string::npos);
      const std::string hi = "from server\n";
      // The handler ignores its result because the client's output is the proof. The buffer is not
      // copied by asio::buffer, and the wait below keeps hi in scope meanwhile.
      socket->async_write(boost::asio::buffer(hi), [](const boost::system::error_code&, std::size_t) {});
      EXPECT_TRUE(client->WaitForOutput("from server", 10s)) << client->out();
    } else {
      // After a failed handshake the socket is closed and its name still says "Accepting"; it
      // never became "Connected".
      EXPECT_NE(socket->name().find("Accepting"), std::string::npos) << socket->name();
      EXPECT_FALSE(socket->is_open());
    }
  }
}

TEST_P(TlsInterop, ServerAgainstGnutlsClient) {
  const Endpoint ep("ssl://127.0.0.1:0");
  const Listener l = Listen<SslTcpStreamAcceptor>(ep);
  auto server_ctx = Context({&ca_, &server_});
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool ok;
  };
  const std::vector<std::string> with_cert = {"--x509certfile", client_.cert_path,
                                              "--x509keyfile", client_.key_path};
  // The priority strings first remove every protocol version and then add a single one, so the
  // client has nothing else to fall back on.
  const Case cases[] = {
      {"client certificate presented", with_cert, true},
      {"client certificate missing", {}, false},
      {"client offers only TLS 1.3",
       {"--x509certfile", client_.cert_path, "--x509keyfile", client_.key_path,
        "--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.3"},
       false},
      {"client offers only TLS 1.1",
       {"--x509certfile", client_.cert_path, "--x509keyfile", client_.key_path,
        "--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.1"},
       false},
  };
  for (const Case& c : cases) {
    boost::shared_ptr<SslTcpStreamSocket> socket;
    auto result = Accept(l, ep, server_ctx, &socket);
    // The client connects by address, so the name to check in the server's certificate is given
    // separately.
    std::vector<std::string> argv = {"gnutls-cli", "127.0.0.1", "-p", std::to_string(l.port),
                                     "--x509cafile", ca_.cert_path, "--verify-hostname", "server"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto client = StartPeer(argv);
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << c.what;
    const boost::system::error_code ec = result.get();
    EXPECT_EQ(!ec, c.ok) << c.what << ": " << ec.message();
    if (c.ok) {
      EXPECT_STREQ(SSL_get_version(socket->ssl_native_handle()), "TLSv1.2");
      const std::string hi = "hello gnutls\n";
      socket->async_write(boost::asio::buffer(hi), [](const boost::system::error_code&, std::size_t) {});
      EXPECT_TRUE(client->WaitForOutput("hello gnutls", 10s)) << client->out();
    }
  }
}

TEST_P(TlsInterop, TlsOverUnixSocketWithOpensslClient) {
  const Endpoint ep("ssl-unix://" + dir_.file("tls.sock"));
  const Listener l = Listen<SslUnixStreamAcceptor>(ep);
  boost::shared_ptr<SslUnixStreamSocket> socket;
  // Listener and accept are in place before the client starts, as the socket file must exist for
  // it to connect.
  auto result = Accept(l, ep, Context({&ca_, &server_}), &socket);
  auto client = StartPeer({"openssl", "s_client", "-unix", dir_.file("tls.sock"), "-CAfile", ca_.cert_path,
                "-cert", client_.cert_path, "-key", client_.key_path});
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(result.get());
  EXPECT_STREQ(SSL_get_version(socket->ssl_native_handle()), "TLSv1.2");
  EXPECT_EQ(socket->remote_endpoint().rfind("ssl-unix://", 0), 0u) << socket->remote_endpoint();
}

TEST_P(TlsInterop, SilentPeerIsCutOffAfterTheHandshakeTimeout) {
  // Starts from the saved limits and changes one field, so the others keep their usual values.
  TlsHandshakeLimits limits = saved_limits_;
  limits.server_handshake_timeout = 200ms;
  SetTlsHandshakeLimits(limits);
  const Endpoint ep("ssl://127.0.0.1:0");
  const Listener l = Listen<SslTcpStreamAcceptor>(ep);
  boost::shared_ptr<SslTcpStreamSocket> socket;
  auto result = Accept(l, ep, Context({&ca_, &server_}), &socket);

  boost::asio::io_context peer_io;
  boost::asio::ip::tcp::socket peer(peer_io);
  // The TCP connection is made, but the peer sends no TLS bytes, so the server's handshake can end
  // only by its timer.
  peer.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(l.port)});
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get(), error::make_error_code(error::timed_out));
  // Far above the 200ms limit to tolerate a slow machine, yet below the 5s wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // The peer sees the connection end.
  char byte;
  boost::system::error_code ec;
  // A blocking read: it returns when the server closes. An orderly end and a reset both set ec,
  // and either will do.
  peer.read_some(boost::asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec);
}

TEST_P(TlsInterop, PendingServerHandshakesAreBoundedPerListener) {
  TlsHandshakeLimits limits = saved_limits_;
  limits.max_pending_server_handshakes = 1;
  SetTlsHandshakeLimits(limits);
  const Endpoint ep("ssl://127.0.0.1:0");
  const Listener l = Listen<SslTcpStreamAcceptor>(ep);
  auto ctx = Context({&ca_, &server_});
  boost::shared_ptr<SslTcpStreamSocket> first, second, third;
  auto r1 = Accept(l, ep, ctx, &first);
  boost::asio::io_context peer_io;
  boost::asio::ip::tcp::socket p1(peer_io), p2(peer_io);
  const boost::asio::ip::tcp::endpoint target(boost::asio::ip::make_address("127.0.0.1"),
                                              static_cast<uint16_t>(l.port));
  // This peer stays silent and so holds the single handshake slot.
  p1.connect(target);
  // Wait until the first handshake is under way before the second peer comes.
  ozn::testing::Eventually([&] { return first->name().find("Accepting") != std::string::npos; });
  auto r2 = Accept(l, ep, ctx, &second);
  p2.connect(target);
  ASSERT_EQ(r2.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(r2.get(), boost::system::errc::make_error_code(
                          boost::system::errc::resource_unavailable_try_again));
  // A zero wait just polls: the first handshake must still be pending, so refusing the second peer
  // did not disturb it.
  EXPECT_EQ(r1.wait_for(0s), std::future_status::timeout);

  // Once the first handshake ends, a new peer is served again.
  first->async_close(false);
  // The first accept has to complete before the next peer comes, or the slot might still be taken.
  // How it ended does not matter here.
  ASSERT_EQ(r1.wait_for(5s), std::future_status::ready);
  auto r3 = Accept(l, ep, ctx, &third);
  auto client = StartPeer({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(l.port),
                "-CAfile", ca_.cert_path, "-cert", client_.cert_path, "-key", client_.key_path});
  ASSERT_EQ(r3.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(r3.get());
}

TEST_P(TlsInterop, TlsCloseWithShutdownIsBoundedWhenThePeerNeverAnswers) {
  TlsHandshakeLimits limits = saved_limits_;
  limits.shutdown_timeout = 200ms;
  SetTlsHandshakeLimits(limits);
  // The server side never reads again, so it never answers the client's
  // close-notify.
  OwnPair pair;
  ASSERT_NO_FATAL_FAILURE(ConnectOwnPair("quiet.sock", &pair));
  const auto& client = pair.client;
  EXPECT_EQ(client->local_endpoint().rfind("ssl-unix://", 0), 0u) << client->local_endpoint();

  const auto start = std::chrono::steady_clock::now();
  client->async_close(true);
  // The close reports through no handler here, so the test polls the socket's name until it says
  // "Closed".
  EXPECT_TRUE(ozn::testing::Eventually([&] { return client->name().find("Closed") != std::string::npos; }))
      << client->name();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_FALSE(client->is_open());
}

// One side of a session that writes a stream of chunks while it reads the
// peer's, checking every byte it reads against where it stands.
class Pump {
 public:
  static constexpr std::size_t kChunks = 1000;
  // Sizes run from 1 to 9000 and are never 0: chunk 0 has 1 byte, chunk 1 has 2762. They depend on
  // the index alone, so both ends agree on them without exchanging anything.
  static std::size_t ChunkSize(std::size_t i) { return 1 + (i * 2654435761u) % 9000; }
  // The multiple of 7 alone would repeat every 256 bytes; the division shifts the pattern, so
  // offset 0 gives 0 but offset 256 gives 1. That helps to expose lost or reordered blocks.
  static uint8_t ByteAt(std::size_t offset) { return static_cast<uint8_t>(offset * 7 + offset / 251); }
  static std::size_t Total() {
    std::size_t n = 0;
    for (std::size_t i = 0; i < kChunks; ++i) n += ChunkSize(i);
    return n;
  }

  // The whole stream is built up front and not resized later, so buffers handed to pending writes
  // stay valid.
  explicit Pump(StreamSocket& socket) : socket_(socket), out_(Total()), in_(16384) {
    for (std::size_t k = 0; k < out_.size(); ++k) out_[k] = ByteAt(k);
  }
  // Starts two independent chains, each with one operation outstanding. Their handlers capture
  // this, so the pump must outlive them.
  void Start() {
    Write();
    Read();
  }
  // Empty once both directions are done; else what went wrong.
  std::string Wait() {
    if (wrote_.wait_for(10s) != std::future_status::ready) return "write never ended";
    if (read_.wait_for(10s) != std::future_status::ready) return "read never ended at " + std::to_string(received_);
    const std::string w = wrote_.get(), r = read_.get();
    return w.empty() ? r : w;
  }

 private:
  void Write() {
    if (chunk_ == kChunks) return write_done_.set_value("");
    // chunk_ moves on when a write is issued, sent_ when it completes. The next write starts from
    // that handler, so its buffer begins right after the previous chunk.
    const std::size_t n = ChunkSize(chunk_++);
    socket_.async_write(boost::asio::buffer(out_.data() + sent_, n), [this, n](const boost::system::error_code& ec, std::size_t) {
      if (ec) return write_done_.set_value("write: " + ec.message());
      sent_ += n;
      Write();
    });
  }
  void Read() {
    if (received_ == out_.size()) return read_done_.set_value("");
    // Capped at what is left of the stream, so the last read asks for no more than the peer will
    // send. ReadSome may deliver less than asked, and the handler counts just the n bytes it got.
    socket_.async_read(boost::asio::buffer(in_.data(), std::min(in_.size(), out_.size() - received_)),
                       [this](const boost::system::error_code& ec, std::size_t n) {
                         if (ec) return read_done_.set_value("read at " + std::to_string(received_) + ": " + ec.message());
                         // received_ is the position in the whole stream, k the one in this
                         // buffer. A wrong byte ends the chain with its stream offset in the
                         // message.
                         for (std::size_t k = 0; k < n; ++k, ++received_) {
                           if (in_[k] != ByteAt(received_)) {
                             return read_done_.set_value("wrong byte at " + std::to_string(received_));
                           }
                         }
                         Read();
                       },
                       SocketReadMode::ReadSome);
  }

  StreamSocket& socket_;
  std::vector<uint8_t> out_, in_;
  // The write chain advances chunk_ and sent_, the read chain received_, so the two can run on
  // different threads without a lock.
  std::size_t chunk_ = 0, sent_ = 0, received_ = 0;
  std::promise<std::string> write_done_, read_done_;
  // Declared after the promises, since members are initialized in declaration order and these
  // initializers use them.
  std::future<std::string> wrote_ = write_done_.get_future(), read_ = read_done_.get_future();
};

// Our own client and server over TLS with their io on a pool of threads:
// each side writes while it reads, so both directions of one session
// complete on different threads at once. Every byte arrives, in order.
TEST_P(TlsInterop, BothDirectionsAtOnceOnAPoolOfThreads) {
  // Replaces the fixture's io thread with a pool of 4 before any socket or acceptor is made, as
  // those bind to the io_context they are given.
  io_ = std::make_unique<testing::IoThread>(4);
  OwnPair pair;
  ASSERT_NO_FATAL_FAILURE(ConnectOwnPair("both.sock", &pair));
  // Each pump writes and reads on its own socket. Both send the same pattern, so each can check
  // what the other sent. Declared after the pair, they are destroyed before the sockets they refer
  // to.
  Pump to_server(*pair.client), to_client(*pair.server);
  to_server.Start();
  to_client.Start();
  EXPECT_EQ(to_server.Wait(), "");
  EXPECT_EQ(to_client.Wait(), "");
  // No handler may run into the pumps once they go.
  io_->stop();
}

// Runs every test once per reactor; the name function ends the test names in "epoll" or "poll"
// instead of an index.
INSTANTIATE_TEST_SUITE_P(Reactors, TlsInterop, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("poll") : std::string("epoll");
                         });

}  // namespace
}  // namespace ozn::net
