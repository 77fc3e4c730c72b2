// Loopback byte throughput and connection set-up rate of the stream sockets
// (TCP, Unix, TLS), each beside plain Boost.Asio doing the same work.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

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

// The certificates, contexts, metrics and io thread that all benchmarks share. Member order
// matters: factory is built from dir, so dir has to be declared before it. The constructor body
// then goes in steps, since the leaf certificates need the CA and both contexts need the CA and
// their own leaf.
struct Env {
  Env() : factory(dir) {
    ca = factory.MakeCa("ca");
    server = factory.Make("server", &ca, -60, 86400);
    client = factory.Make("client", &ca, -60, 86400);
    metrics = std::make_unique<NetMetrics>(registry);
    server_ctx = Context(server);
    client_ctx = Context(client);
  }
  // Both contexts trust the same CA and differ only in the certificate and key they present, so
  // client and server can verify each other. The plain Asio TLS pair borrows these same contexts,
  // which keeps protocol, ciphers and curves equal on the two sides of the comparison.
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
  // Raised before each Unix pair and put into its file name, so no two pairs share a path: the
  // first may get our1.sock and the next asio2.sock.
  int serial = 0;
};

// Built on first use and never deleted, so the io thread and the contexts stay usable for
// operations still pending when the benchmarks end.
Env& env() {
  static Env* e = new Env();
  return *e;
}

// Both sides hand their completions to the transfer as they are, so that
// the harness costs each side the same: no adapters, no type-erased
// wrappers of its own, handlers that capture one pointer.
template <typename S>
struct OurStream {
  explicit OurStream(boost::shared_ptr<S> s) : socket(std::move(s)) {}
  void close() { socket->async_close(false); }
  // Linger switched on with a zero timeout makes the later close of a TCP socket send a reset and
  // skip TIME_WAIT. This call only sets the option; nothing is closed here.
  void reset_on_close() { socket->lowest_layer().set_option(asio::socket_base::linger(true, 0)); }
  template <typename F>
  void write(const void* p, std::size_t n, F&& cb) {
    socket->async_write(asio::buffer(p, n), std::forward<F>(cb));
  }
  template <typename F>
  void read_all(void* p, std::size_t n, F&& cb) {
    socket->async_read(asio::buffer(p, n), std::forward<F>(cb), SocketReadMode::ReadAll);
  }
  template <typename F>
  void read_some(void* p, std::size_t n, F&& cb) {
    socket->async_read(asio::buffer(p, n), std::forward<F>(cb), SocketReadMode::ReadSome);
  }
  boost::shared_ptr<S> socket;
};

template <typename S>
struct AsioStream {
  // Forwards whatever the socket type needs: an io_context for plain sockets, an io_context and an
  // ssl context for TLS.
  template <typename... A>
  explicit AsioStream(A&&... a) : socket(std::forward<A>(a)...) {}
  // Closed explicitly, as ours closes in its destructor: the socket's own
  // destructor would drop the linger option first.
  ~AsioStream() { close(); }
  // Runs from the destructor and also from Echo::close(), so a second call has to be harmless:
  // errors go into ec and are dropped, as a throw from the destructor would end the process. It
  // closes the lowest layer directly, so a TLS stream sends no shutdown message.
  void close() {
    error_code ec;
    socket.lowest_layer().close(ec);
  }
  void reset_on_close() { socket.lowest_layer().set_option(asio::socket_base::linger(true, 0)); }
  template <typename F>
  void write(const void* p, std::size_t n, F&& cb) {
    asio::async_write(socket, asio::buffer(p, n), std::forward<F>(cb));
  }
  template <typename F>
  void read_all(void* p, std::size_t n, F&& cb) {
    // Completes only once all n bytes are in or an error occurs, while async_read_some below
    // completes with whatever has arrived.
    asio::async_read(socket, asio::buffer(p, n), std::forward<F>(cb));
  }
  template <typename F>
  void read_some(void* p, std::size_t n, F&& cb) {
    socket.async_read_some(asio::buffer(p, n), std::forward<F>(cb));
  }
  S socket;
};

// `keep` holds the acceptor (and such) the way each side owns it.
template <typename S, typename Keep>
struct Pair {
  typedef S stream_type;
  std::unique_ptr<S> client, server;
  // Declared last and therefore destroyed first: the acceptor's reference is dropped before the
  // two streams go.
  Keep keep;
};

enum class Kind { Tcp, Unix, Tls };

// The server echoes whatever arrives; the client sends `size` bytes and
// reads them back, `count` times, all on the io thread.
struct EchoBase {
  // Hides the stream type from Throughput. The virtual call is made once per batch and not once
  // per message, so it hardly weighs on the result.
  virtual ~EchoBase() = default;
  virtual void run(int64_t count) = 0;
  virtual void close() = 0;
};

template <typename P>
struct Echo : EchoBase {
  // Starts the server's first read before any client can write. The handlers capture `this`, so an
  // Echo must stay at one address, which is why NewEcho puts it on the heap. The server buffer
  // holds 1 << 17 = 131072 bytes, twice the largest message measured (65536).
  Echo(P pair, std::size_t size) : p(std::move(pair)), out(size, 'x'), in(size), sbuf(1 << 17) {
    serve();
  }
  // Writes back exactly the n bytes just read and reads again only after that write has completed,
  // because both use sbuf and an earlier read would overwrite data still being sent. A large
  // message may come in several pieces, each echoed on its own. The first error ends the chain,
  // which is how it stops after close().
  void serve() {
    p.server->read_some(sbuf.data(), sbuf.size(), [this](const error_code& ec, std::size_t n) {
      if (ec) return;
      p.server->write(sbuf.data(), n, [this](const error_code& e, std::size_t) {
        if (!e) serve();
      });
    });
  }
  // Blocks the calling thread until `count` round trips are done. `left` and `finished` are set
  // before the post, which hands them over to the io thread. Calling this on the io thread would
  // hang, as it would wait for work that only that thread can do.
  void run(int64_t count) override {
    std::promise<void> done;
    left = count;
    finished = &done;
    asio::post(env().io.io(), [this] { next(); });
    done.get_future().get();
  }
  void close() override {
    // Posted so that the streams are closed on the thread that runs their handlers. close()
    // returns without waiting for it.
    asio::post(env().io.io(), [this] {
      p.client->close();
      p.server->close();
    });
  }
  void next() {
    // Tests before decrementing: with count = 2 it sees 2 and 1, which start a round each, then 0,
    // which wakes run(). That is count + 1 calls for count rounds.
    if (left-- == 0) {
      finished->set_value();
      return;
    }
    // The read starts without waiting for the write. With a message larger than the socket
    // buffers, the server stops reading while its echo is blocked, so a client that sent
    // everything before reading could leave both sides stuck.
    p.client->write(out.data(), out.size(), [](const error_code&, std::size_t) {});
    p.client->read_all(in.data(), in.size(), [this](const error_code& ec, std::size_t) {
      // Wakes run() on an error as well, or it would wait forever.
      if (ec) {
        finished->set_value();
        return;
      }
      next();
    });
  }
  P p;
  std::vector<char> out, in, sbuf;
  int64_t left = 0;
  std::promise<void>* finished = nullptr;
};

// Builds a connected pair of our sockets: listen, start the accept, connect, then wait for both
// ends. The acceptor is returned inside the pair, so it lives as long as the pair does.
template <typename Acceptor, typename Socket>
Pair<OurStream<Socket>, boost::shared_ptr<Acceptor>> OurPair(const Endpoint& listen_ep, bool tls) {
  Env& e = env();
  auto acceptor = boost::make_shared<Acceptor>(e.io.io(), listen_ep, Acceptor::CREATED,
                                               e.metrics->acceptor.Handle(listen_ep),
                                               AcceptorOptions());
  acceptor->open();
  acceptor->bind();
  acceptor->listen();
  Endpoint target = listen_ep;
  if constexpr (std::is_same_v<typename Acceptor::traits::protocol, asio::ip::tcp>) {
    target = Endpoint(std::string(tls ? "ssl" : "tcp") + "://127.0.0.1:" +
                      std::to_string(acceptor->acceptor_impl().local_endpoint().port()));
  }
  // TLS sockets take one more constructor argument, the security context. The choice is made at
  // compile time because the other call would not compile for the given Socket.
  auto make = [&](bool server) {
    if constexpr (Socket::traits::tls) {
      return boost::make_shared<Socket>(1, target, server, e.io.io(),
                                        server ? e.server_ctx : e.client_ctx,
                                        e.metrics->socket.Handle(target));
    } else {
      return boost::make_shared<Socket>(1, target, server, e.io.io(),
                                        e.metrics->socket.Handle(target));
    }
  };
  auto server = make(true);
  auto client = make(false);
  std::promise<error_code> accepted, connected;
  acceptor->async_accept(server, {}, [&](const error_code& ec) { accepted.set_value(ec); });
  client->open(target);
  client->async_connect(target, [&](const error_code& ec) { connected.set_value(ec); });
  // Both futures are waited for before either result is checked: the handlers refer to promises on
  // this stack, and throwing after the first failure would leave the other handler with a dangling
  // reference.
  const error_code c = connected.get_future().get();
  const error_code a = accepted.get_future().get();
  if (c || a) throw std::runtime_error("connect: " + c.message() + " / accept: " + a.message());
  // Our TCP sockets turn Nagle's delay off themselves; the asio pairs below
  // are given it by hand.
  Pair<OurStream<Socket>, boost::shared_ptr<Acceptor>> p;
  p.client = std::make_unique<OurStream<Socket>>(client);
  p.server = std::make_unique<OurStream<Socket>>(server);
  p.keep = acceptor;
  return p;
}

typedef Pair<OurStream<TcpStreamSocket>, boost::shared_ptr<TcpStreamAcceptor>> OurTcpPair;
typedef Pair<OurStream<UnixStreamSocket>, boost::shared_ptr<UnixStreamAcceptor>> OurUnixPair;
typedef Pair<OurStream<SslTcpStreamSocket>, boost::shared_ptr<SslTcpStreamAcceptor>> OurTlsPair;

OurTcpPair OurTcp() {
  return OurPair<TcpStreamAcceptor, TcpStreamSocket>(Endpoint("tcp://127.0.0.1:0"), false);
}
OurUnixPair OurUnix() {
  Env& e = env();
  return OurPair<UnixStreamAcceptor, UnixStreamSocket>(
      Endpoint("unix://" + e.dir.file("our" + std::to_string(++e.serial) + ".sock")), false);
}
OurTlsPair OurTls() {
  return OurPair<SslTcpStreamAcceptor, SslTcpStreamSocket>(Endpoint("ssl://127.0.0.1:0"), true);
}

typedef asio::local::stream_protocol local;
typedef asio::ssl::stream<asio::ip::tcp::socket> tls_stream;
typedef Pair<AsioStream<asio::ip::tcp::socket>, std::shared_ptr<asio::ip::tcp::acceptor>> AsioTcpPair;
// Removes its socket file once closed, as ours does.
struct UnixListener : local::acceptor {
  // The base constructor opens, binds and listens in one go and throws on failure; `false` leaves
  // address reuse off.
  UnixListener(asio::io_context& io, const std::string& p)
      : local::acceptor(io, local::endpoint(p), false), path(p) {}
  ~UnixListener() {
    error_code ec;
    close(ec);
    ::unlink(path.c_str());
  }
  const std::string path;
};
typedef Pair<AsioStream<local::socket>, std::shared_ptr<UnixListener>> AsioUnixPair;
typedef Pair<AsioStream<tls_stream>, std::shared_ptr<asio::ip::tcp::acceptor>> AsioTlsPair;

// Connects the way ours does: an asynchronous connect completing on the io
// thread, waited for beside the accept.
template <typename P, typename Acceptor, typename Endpoint_>
P AsioPlainPair(const std::shared_ptr<Acceptor>& acceptor, const Endpoint_& target) {
  Env& e = env();
  P p;
  p.server = std::make_unique<typename P::stream_type>(e.io.io());
  p.client = std::make_unique<typename P::stream_type>(e.io.io());
  std::promise<error_code> accepted, connected;
  acceptor->async_accept(p.server->socket, [&](const error_code& ec) { accepted.set_value(ec); });
  p.client->socket.async_connect(target, [&](const error_code& ec) { connected.set_value(ec); });
  const error_code c = connected.get_future().get();
  const error_code a = accepted.get_future().get();
  if (c || a) throw std::runtime_error("connect: " + c.message() + " / accept: " + a.message());
  p.keep = acceptor;
  return p;
}

AsioTcpPair AsioTcp() {
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
      env().io.io(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), false);
  // The acceptor was bound to port 0, so the address to connect to has to be read back from it.
  AsioTcpPair p = AsioPlainPair<AsioTcpPair>(acceptor, acceptor->local_endpoint());
  // Without this, Nagle's algorithm could hold back small messages until earlier data is
  // acknowledged, and the small sizes would measure that delay.
  p.server->socket.set_option(asio::ip::tcp::no_delay(true));
  p.client->socket.set_option(asio::ip::tcp::no_delay(true));
  return p;
}

AsioUnixPair AsioUnix() {
  Env& e = env();
  // Any file already at this path is removed first, since binding to an existing path fails.
  const std::string path = e.dir.file("asio" + std::to_string(++e.serial) + ".sock");
  ::unlink(path.c_str());
  auto acceptor = std::make_shared<UnixListener>(e.io.io(), path);
  return AsioPlainPair<AsioUnixPair>(acceptor, local::endpoint(path));
}

// Written out apart from AsioPlainPair because each side has a handshake to run after its TCP
// step. The references s and c point into streams owned on the heap by p, so they stay valid until
// the pair is complete.
AsioTlsPair AsioTls() {
  Env& e = env();
  auto& io = e.io.io();
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
      io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), false);
  AsioTlsPair p;
  p.server = std::make_unique<AsioStream<tls_stream>>(io, e.server_ctx->ssl_context());
  p.client = std::make_unique<AsioStream<tls_stream>>(io, e.client_ctx->ssl_context());
  auto& s = p.server->socket;
  auto& c = p.client->socket;
  std::promise<error_code> accepted, connected;
  // The promise is fulfilled by the handshake's result, or at once if the accept fails. Client and
  // server handshakes wait for each other's messages, so both sides must be started before this
  // thread blocks on either future.
  acceptor->async_accept(s.next_layer(), [&](const error_code& ec) {
    if (ec) return accepted.set_value(ec);
    s.async_handshake(asio::ssl::stream_base::server,
                      [&](const error_code& h) { accepted.set_value(h); });
  });
  c.next_layer().async_connect(acceptor->local_endpoint(), [&](const error_code& ec) {
    if (ec) return connected.set_value(ec);
    c.async_handshake(asio::ssl::stream_base::client,
                      [&](const error_code& h) { connected.set_value(h); });
  });
  const error_code cr = connected.get_future().get();
  const error_code ar = accepted.get_future().get();
  if (cr || ar) throw std::runtime_error("connect: " + cr.message() + " / accept: " + ar.message());
  s.next_layer().set_option(asio::ip::tcp::no_delay(true));
  c.next_layer().set_option(asio::ip::tcp::no_delay(true));
  p.keep = acceptor;
  return p;
}

// Deduces the pair type and returns the base pointer, which gives both branches of the conditional
// expressions in MakeEcho one common type.
template <typename P>
EchoBase* NewEcho(P pair, std::size_t size) {
  return new Echo<P>(std::move(pair), size);
}

EchoBase* MakeEcho(Kind kind, bool ours, std::size_t size) {
  switch (kind) {
    case Kind::Tcp:
      return ours ? NewEcho(OurTcp(), size) : NewEcho(AsioTcp(), size);
    case Kind::Unix:
      return ours ? NewEcho(OurUnix(), size) : NewEcho(AsioUnix(), size);
    case Kind::Tls:
      return ours ? NewEcho(OurTls(), size) : NewEcho(AsioTls(), size);
  }
  throw std::logic_error("kind");
}

void Throughput(benchmark::State& state, Kind kind, bool ours) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  // Pending operations keep using the streams after a close, so the pair
  // outlives the benchmark.
  EchoBase& echo = *MakeEcho(kind, ours, size);
  // Each run() costs a post and a thread wake-up, so round trips go in batches to spread it: 20 at
  // 65536 bytes, 200 at 64 and 4096. KeepRunningBatch counts the whole batch as iterations.
  const int64_t batch = size >= 65536 ? 20 : 200;
  while (state.KeepRunningBatch(batch)) echo.run(batch);
  // Doubled because every byte travels to the server and back: 200 iterations of 64 bytes count as
  // 25600 bytes.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size) * 2);
  echo.close();
}

// Each pair is reset on close: thousands of TIME_WAIT sockets left by
// earlier iterations would slow every later bind and connect, and whichever
// side runs second would pay for the first.
template <typename MakePair>
void SetupLoop(benchmark::State& state, MakePair make) {
  // The timed body covers the listener, both sockets, the connect and also the teardown, as p is
  // destroyed at the end of each iteration. The reset options therefore have to be set before the
  // body ends.
  for (auto _ : state) {
    auto p = make();
    benchmark::DoNotOptimize(p.client.get());
    p.server->reset_on_close();
    p.client->reset_on_close();
  }
  state.SetItemsProcessed(state.iterations());
}

void Setup(benchmark::State& state, Kind kind, bool ours) {
  switch (kind) {
    case Kind::Tcp:
      return ours ? SetupLoop(state, OurTcp) : SetupLoop(state, AsioTcp);
    case Kind::Unix:
      return ours ? SetupLoop(state, OurUnix) : SetupLoop(state, AsioUnix);
    case Kind::Tls:
      return ours ? SetupLoop(state, OurTls) : SetupLoop(state, AsioTls);
  }
}

// Registers eight benchmarks per kind: throughput at three sizes and set-up once, each for ours
// and for plain Asio. Real time is used because the work happens on the io thread; the CPU time of
// the benchmark thread, which mostly waits, would leave it out.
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
