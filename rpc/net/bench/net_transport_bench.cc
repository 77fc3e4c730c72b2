// Loopback byte throughput and connection set-up rate of the stream sockets
// (TCP, Unix, TLS), each beside plain Boost.Asio doing the same work.
#include <benchmark/benchmark.h>

#include <future>
#include <memory>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "common/metrics/registry.h"
#include "rpc/net/acceptor.h"
#include "rpc/net/net_metrics.h"
#include "rpc/net/stream_socket.h"
#include "rpc/net/tests/tls_test_util.h"
#include "rpc/net/tls_security.h"

namespace {

using namespace ozn::net;
namespace asio = boost::asio;
typedef boost::system::error_code error_code;

struct Env {
  Env() : factory(dir) {
    ca = factory.MakeCa("ca");
    server = factory.Make("server", &ca, -60, 86400);
    client = factory.Make("client", &ca, -60, 86400);
    metrics = std::make_unique<NetMetrics>(registry);
    server_ctx = Context(server);
    client_ctx = Context(client);
  }
  boost::intrusive_ptr<SecurityContext> Context(const testing::TestCert& own) {
    return NetSecurityContext::Builder(asio::ssl::context::tlsv12,
                                       ozn::crypto::tls::APPROVED_TLS_CIPHER_SUITES,
                                       ozn::crypto::tls::APPROVED_TLS_CURVES)
        .TrustStore_AddCertificate(X509Certificate::FromPemData(ca.cert_pem))
        .UseCertificate(X509Certificate::FromPemData(own.cert_pem))
        .UsePrivateKey(RSAPrivateKey::FromPemData(own.key_pem))
        .release();
  }
  testing::TempDir dir;
  testing::CertFactory factory;
  testing::TestCert ca, server, client;
  ozn::metrics::MetricRegistry registry;
  std::unique_ptr<NetMetrics> metrics;
  boost::intrusive_ptr<SecurityContext> server_ctx, client_ctx;
  testing::IoThread io;
  int serial = 0;
};

Env& env() {
  static Env* e = new Env();
  return *e;
}

// One endpoint of an echo pair, whatever carries it.
struct Stream {
  virtual ~Stream() = default;
  virtual void close() = 0;
  virtual void write(const void* p, std::size_t n, std::function<void(const error_code&)> cb) = 0;
  virtual void read_all(void* p, std::size_t n, std::function<void(const error_code&)> cb) = 0;
  virtual void read_some(void* p, std::size_t n,
                         std::function<void(const error_code&, std::size_t)> cb) = 0;
};

template <typename S>
struct OurStream : Stream {
  explicit OurStream(boost::shared_ptr<S> s) : socket(std::move(s)) {}
  void close() override { socket->async_close(false); }
  void write(const void* p, std::size_t n, std::function<void(const error_code&)> cb) override {
    socket->async_write(asio::buffer(p, n), [cb](const error_code& ec, std::size_t) { cb(ec); });
  }
  void read_all(void* p, std::size_t n, std::function<void(const error_code&)> cb) override {
    socket->async_read(asio::buffer(p, n), [cb](const error_code& ec, std::size_t) { cb(ec); },
                       SocketReadMode::ReadAll);
  }
  void read_some(void* p, std::size_t n,
                 std::function<void(const error_code&, std::size_t)> cb) override {
    socket->async_read(asio::buffer(p, n), cb, SocketReadMode::ReadSome);
  }
  boost::shared_ptr<S> socket;
};

template <typename S>
struct AsioStream : Stream {
  template <typename... A>
  explicit AsioStream(A&&... a) : socket(std::forward<A>(a)...) {}
  void close() override {
    error_code ec;
    socket.lowest_layer().close(ec);
  }
  void write(const void* p, std::size_t n, std::function<void(const error_code&)> cb) override {
    asio::async_write(socket, asio::buffer(p, n), [cb](const error_code& ec, std::size_t) { cb(ec); });
  }
  void read_all(void* p, std::size_t n, std::function<void(const error_code&)> cb) override {
    asio::async_read(socket, asio::buffer(p, n), [cb](const error_code& ec, std::size_t) { cb(ec); });
  }
  void read_some(void* p, std::size_t n,
                 std::function<void(const error_code&, std::size_t)> cb) override {
    socket.async_read_some(asio::buffer(p, n), cb);
  }
  S socket;
};

struct Pair {
  std::unique_ptr<Stream> client, server;
  std::shared_ptr<void> keep;  // acceptor and such
};

enum class Kind { Tcp, Unix, Tls };

template <typename Acceptor, typename Socket>
Pair OurPair(const Endpoint& listen_ep, bool tls) {
  Env& e = env();
  auto acceptor = boost::make_shared<Acceptor>(e.io.io(), listen_ep, Acceptor::CREATED,
                                               ozn::make_owner(e.metrics->acceptor.Get(listen_ep)),
                                               AcceptorOptions());
  acceptor->open();
  acceptor->bind();
  acceptor->listen();
  Endpoint target = listen_ep;
  if constexpr (std::is_same_v<typename Acceptor::traits::protocol, asio::ip::tcp>) {
    target = Endpoint(std::string(tls ? "ssl" : "tcp") + "://127.0.0.1:" +
                      std::to_string(acceptor->acceptor_impl().local_endpoint().port()));
  }
  auto make = [&](bool server) {
    if constexpr (Socket::traits::tls) {
      return boost::make_shared<Socket>(1, target, server, e.io.io(),
                                        server ? e.server_ctx : e.client_ctx,
                                        ozn::make_owner(e.metrics->socket.Get(target)));
    } else {
      return boost::make_shared<Socket>(1, target, server, e.io.io(),
                                        ozn::make_owner(e.metrics->socket.Get(target)));
    }
  };
  auto server = make(true);
  auto client = make(false);
  std::promise<error_code> accepted, connected;
  acceptor->async_accept(server, {}, [&](const error_code& ec) { accepted.set_value(ec); });
  client->open(target);
  client->async_connect(target, [&](const error_code& ec) { connected.set_value(ec); });
  const error_code c = connected.get_future().get();
  const error_code a = accepted.get_future().get();
  if (c || a) throw std::runtime_error("connect: " + c.message() + " / accept: " + a.message());
  if constexpr (std::is_same_v<typename Acceptor::traits::protocol, asio::ip::tcp>) {
    server->lowest_layer().set_option(asio::ip::tcp::no_delay(true));
    client->lowest_layer().set_option(asio::ip::tcp::no_delay(true));
  }
  Pair p;
  p.client = std::make_unique<OurStream<Socket>>(client);
  p.server = std::make_unique<OurStream<Socket>>(server);
  p.keep = std::shared_ptr<void>(new boost::shared_ptr<Acceptor>(acceptor),
                                 [](void* a) { delete static_cast<boost::shared_ptr<Acceptor>*>(a); });
  return p;
}

Pair MakeOurPair(Kind kind) {
  Env& e = env();
  switch (kind) {
    case Kind::Tcp:
      return OurPair<TcpStreamAcceptor, TcpStreamSocket>(Endpoint("tcp://127.0.0.1:0"), false);
    case Kind::Unix:
      return OurPair<UnixStreamAcceptor, UnixStreamSocket>(Endpoint("unix://" + e.dir.file("our" + std::to_string(++e.serial) + ".sock")),
                                                           false);
    case Kind::Tls:
      return OurPair<SslTcpStreamAcceptor, SslTcpStreamSocket>(Endpoint("ssl://127.0.0.1:0"), true);
  }
  throw std::logic_error("kind");
}

Pair MakeAsioPair(Kind kind) {
  Env& e = env();
  auto& io = e.io.io();
  Pair p;
  if (kind == Kind::Unix) {
    const std::string path = e.dir.file("asio" + std::to_string(++e.serial) + ".sock");
    ::unlink(path.c_str());
    auto acceptor = std::make_shared<asio::local::stream_protocol::acceptor>(
        io, asio::local::stream_protocol::endpoint(path));
    auto s = std::make_unique<AsioStream<asio::local::stream_protocol::socket>>(io);
    auto c = std::make_unique<AsioStream<asio::local::stream_protocol::socket>>(io);
    std::promise<void> done;
    acceptor->async_accept(s->socket, [&](const error_code&) { done.set_value(); });
    c->socket.connect(asio::local::stream_protocol::endpoint(path));
    done.get_future().get();
    p.client = std::move(c);
    p.server = std::move(s);
    p.keep = acceptor;
    return p;
  }
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
      io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto target = acceptor->local_endpoint();
  if (kind == Kind::Tcp) {
    auto s = std::make_unique<AsioStream<asio::ip::tcp::socket>>(io);
    auto c = std::make_unique<AsioStream<asio::ip::tcp::socket>>(io);
    std::promise<void> done;
    acceptor->async_accept(s->socket, [&](const error_code&) { done.set_value(); });
    c->socket.connect(target);
    done.get_future().get();
    s->socket.set_option(asio::ip::tcp::no_delay(true));
    c->socket.set_option(asio::ip::tcp::no_delay(true));
    p.client = std::move(c);
    p.server = std::move(s);
  } else {
    typedef asio::ssl::stream<asio::ip::tcp::socket> tls;
    auto s = std::make_unique<AsioStream<tls>>(io, e.server_ctx->ssl_context());
    auto c = std::make_unique<AsioStream<tls>>(io, e.client_ctx->ssl_context());
    std::promise<void> accepted, shaken, client_shaken;
    acceptor->async_accept(s->socket.next_layer(), [&](const error_code&) {
      s->socket.async_handshake(asio::ssl::stream_base::server, [&](const error_code&) { shaken.set_value(); });
    });
    c->socket.next_layer().connect(target);
    c->socket.async_handshake(asio::ssl::stream_base::client,
                              [&](const error_code&) { client_shaken.set_value(); });
    shaken.get_future().get();
    client_shaken.get_future().get();
    s->socket.next_layer().set_option(asio::ip::tcp::no_delay(true));
    c->socket.next_layer().set_option(asio::ip::tcp::no_delay(true));
    p.client = std::move(c);
    p.server = std::move(s);
  }
  p.keep = acceptor;
  return p;
}

// The server echoes whatever arrives; the client sends `size` bytes and
// reads them back, `count` times, all on the io thread.
struct Echo {
  Echo(Pair pair, std::size_t size) : p(std::move(pair)), out(size, 'x'), in(size), sbuf(1 << 17) {
    serve();
  }
  void serve() {
    p.server->read_some(sbuf.data(), sbuf.size(), [this](const error_code& ec, std::size_t n) {
      if (ec) return;
      p.server->write(sbuf.data(), n, [this](const error_code& e) {
        if (!e) serve();
      });
    });
  }
  void run(int64_t count) {
    std::promise<void> done;
    left = count;
    finished = &done;
    asio::post(env().io.io(), [this] { next(); });
    done.get_future().get();
  }
  void next() {
    if (left-- == 0) {
      finished->set_value();
      return;
    }
    p.client->write(out.data(), out.size(), [](const error_code&) {});
    p.client->read_all(in.data(), in.size(), [this](const error_code& ec) {
      if (ec) {
        finished->set_value();
        return;
      }
      next();
    });
  }
  Pair p;
  std::vector<char> out, in, sbuf;
  int64_t left = 0;
  std::promise<void>* finished = nullptr;
};

void Throughput(benchmark::State& state, Kind kind, bool ours) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  // Pending operations keep using the streams after a close, so the pair
  // outlives the benchmark.
  Echo& echo = *new Echo(ours ? MakeOurPair(kind) : MakeAsioPair(kind), size);
  const int64_t batch = size >= 65536 ? 20 : 200;
  while (state.KeepRunningBatch(batch)) echo.run(batch);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size) * 2);
  asio::post(env().io.io(), [&echo] {
    echo.p.client->close();
    echo.p.server->close();
  });
}

void Setup(benchmark::State& state, Kind kind, bool ours) {
  for (auto _ : state) {
    Pair p = ours ? MakeOurPair(kind) : MakeAsioPair(kind);
    benchmark::DoNotOptimize(p.client.get());
  }
  state.SetItemsProcessed(state.iterations());
}

#define OZN_NET_BENCH(name, kind)                                                            \
  BENCHMARK_CAPTURE(Throughput, name##_ours, kind, true)->Arg(64)->Arg(4096)->Arg(65536)->UseRealTime(); \
  BENCHMARK_CAPTURE(Throughput, name##_asio, kind, false)->Arg(64)->Arg(4096)->Arg(65536)->UseRealTime(); \
  BENCHMARK_CAPTURE(Setup, name##_ours, kind, true)->UseRealTime();                         \
  BENCHMARK_CAPTURE(Setup, name##_asio, kind, false)->UseRealTime();

OZN_NET_BENCH(tcp, Kind::Tcp)
OZN_NET_BENCH(unix, Kind::Unix)
OZN_NET_BENCH(tls, Kind::Tls)

}  // namespace

BENCHMARK_MAIN();
