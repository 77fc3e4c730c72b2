// The forwarding frontend relaying one stream, against socat doing the
// same, both with TLS on the middle leg and ended the same way:
//   ours:  client -tcp-> frontend -TLS (RPC stream)-> hub's stream backend -tcp-> sink
//   peer:  client -tcp-> socat -TLS-> socat -tcp-> sink
// Each iteration sends one chunk and waits for the sink's one-byte answer
// that it has it all; bytes/s is the figure to compare.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/testing/files.h"
#include "common/testing/ports.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "proxy/mpa/forwarding_frontend.h"
#include "rpc/core/provider.h"
#include "rpc/core/server.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "rpc/net/crypto.h"
#include "rpc/net/net_provider.h"
#include "rpc/net/tests/tls_test_util.h"
#include "rpc/net/tls_security.h"
#include "rpc/proxy/proxy_backend.h"

namespace {

using namespace std::chrono_literals;
using ozn::testing::FreeTcpPort;

constexpr size_t kChunk = 1 << 20;
constexpr auto kSettle = 500ms;

std::string Loopback(const char* scheme, uint16_t port) {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
}

bool WriteAll(int fd, const char* data, size_t size) {
  for (size_t at = 0; at < size;) {
    const ssize_t n = ::write(fd, data + at, size - at);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

void NoDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Where the relayed stream ends: answers one byte for every kChunk bytes.
class Sink {
 public:
  Sink() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = ozn::testing::LoopbackAddress(port_);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0) {
      throw std::runtime_error("sink listener");
    }
    thread_ = std::thread([this] { Accept(); });
  }
  ~Sink() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    for (auto& peer : peers_) peer.join();
    ::close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  void Accept() {
    for (;;) {
      const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) return;
      NoDelay(peer);
      peers_.emplace_back([peer] {
        std::vector<char> buffer(1 << 16);
        size_t got = 0;
        for (;;) {
          const ssize_t n = ::read(peer, buffer.data(), buffer.size());
          if (n <= 0) break;
          got += static_cast<size_t>(n);
          for (; got >= kChunk; got -= kChunk) {
            if (!WriteAll(peer, "k", 1)) break;
          }
        }
        ::close(peer);
      });
    }
  }

  const uint16_t port_ = FreeTcpPort();
  int listener_ = -1;
  std::thread thread_;
  std::vector<std::thread> peers_;
};

ozn::AsioOznProvider::Options Quiet() {
  ozn::AsioOznProvider::Options options;
  options.stop_on_signals = false;
  return options;
}

// Own certificate and key, and the one peer it trusts.
boost::intrusive_ptr<ozn::net::SecurityContext> Context(const ozn::net::testing::TestCert& own,
                                                        const ozn::net::testing::TestCert& peer) {
  using namespace ozn::net;
  return NetSecurityContext::Builder(boost::asio::ssl::context::tlsv12, ozn::crypto::tls::APPROVED_TLS_CIPHER_SUITES,
                                     ozn::crypto::tls::APPROVED_TLS_CURVES)
      .UseCertificate(X509Certificate::FromPemData(own.cert_pem))
      .UsePrivateKey(RSAPrivateKey::FromPemData(own.key_pem))
      .TrustStore_AddCertificate(X509Certificate::FromPemData(peer.cert_pem))
      .release();
}

// Both relays of one run, set up once: the frontend towards a hub whose
// RPC server ends TLS and hands the stream to its backend, and the two
// socat processes.
class Relays {
 public:
  Relays() {
    hub_.net().security_manager().default_server_context(Context(hubCert_, nodeCert_));
    node_.net().security_manager().default_client_context(Context(nodeCert_, hubCert_));
    ozn::rpc::ServerBuilder builder = hub_.rpc().NewServerBuilder();
    builder.AddListeningEndpoint(Loopback("ssl", hubPort_));
    builder.RegisterService(backend_.service(), 0);
    server_.reset(builder.BuildStarted());
    hub_.RunAsync(1);
    node_.RunAsync(1);
    frontend_.StartForwarding(ozn::net::Endpoint(Loopback("ssl", hubPort_)));
    StartSocat();
    std::this_thread::sleep_for(kSettle);
  }
  ~Relays() {
    frontend_.StopForwarding();
    node_.StopAndWait(true);
    hub_.StopAndWait(true);
    server_.reset();
    near_->Kill(SIGTERM);
    far_->Kill(SIGTERM);
  }
  Relays(const Relays&) = delete;
  Relays& operator=(const Relays&) = delete;

  uint16_t frontend() const { return frontendPort_; }
  uint16_t socat() const { return socatPort_; }

 private:
  void StartSocat() {
    const std::string hubPem = dir_.file("hub.pem"), nodePem = dir_.file("node.pem");
    ozn::testing::WriteFile(hubPem, hubCert_.key_pem + hubCert_.cert_pem);
    ozn::testing::WriteFile(nodePem, nodeCert_.key_pem + nodeCert_.cert_pem);
    const std::string tlsPort = std::to_string(socatTlsPort_);
    far_ = std::make_unique<ozn::testing::Subprocess>(std::vector<std::string>{
        "socat", "OPENSSL-LISTEN:" + tlsPort + ",bind=127.0.0.1,reuseaddr,fork,nodelay,cert=" + hubPem +
                     ",cafile=" + nodeCert_.cert_path,
        "TCP:127.0.0.1:" + std::to_string(sink_.port()) + ",nodelay"});
    near_ = std::make_unique<ozn::testing::Subprocess>(std::vector<std::string>{
        "socat", "TCP-LISTEN:" + std::to_string(socatPort_) + ",bind=127.0.0.1,reuseaddr,fork,nodelay",
        "OPENSSL:127.0.0.1:" + tlsPort + ",nodelay,cert=" + nodePem + ",cafile=" + hubCert_.cert_path +
            ",commonname=hub"});
    if (!far_->started() || !near_->started()) throw std::runtime_error("no socat");
  }

  ozn::testing::TempDir dir_{"frontend-bench"};
  ozn::net::testing::CertFactory certs_{dir_};
  ozn::net::testing::TestCert hubCert_ = certs_.Make("hub", nullptr, -60, 86400);
  ozn::net::testing::TestCert nodeCert_ = certs_.Make("node", nullptr, -60, 86400);
  Sink sink_;
  const uint16_t hubPort_ = FreeTcpPort();
  const uint16_t frontendPort_ = FreeTcpPort();
  const uint16_t socatTlsPort_ = FreeTcpPort();
  const uint16_t socatPort_ = FreeTcpPort();
  ozn::AsioOznProvider hub_{Quiet()};
  ozn::AsioOznProvider node_{Quiet()};
  ozn::proxy::ProxyBackend backend_{hub_.rpc().net_transport(), {ozn::net::Endpoint(Loopback("tcp", sink_.port()))}};
  std::unique_ptr<ozn::rpc::Server> server_;
  ozn::mpa::ForwardingFrontendProvider frontend_{node_, ozn::net::Endpoint(Loopback("tcp", frontendPort_))};
  std::unique_ptr<ozn::testing::Subprocess> far_;
  std::unique_ptr<ozn::testing::Subprocess> near_;
};

// One stream through the relay on `port`, a chunk and its answer per
// iteration.
void Relay(benchmark::State& state, uint16_t port) {
  const int fd = ozn::testing::DialLoopbackTcp(port);
  if (fd < 0) {
    state.SkipWithError("relay not listening");
    return;
  }
  NoDelay(fd);
  const std::vector<char> chunk(kChunk, 'x');
  char answer = 0;
  for (auto _ : state) {
    if (!WriteAll(fd, chunk.data(), chunk.size()) || ::read(fd, &answer, 1) != 1) {
      state.SkipWithError("relay closed the stream");
      break;
    }
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kChunk));
}

}  // namespace

// The relays live from before the first benchmark to after the last, so
// that their threads and processes end before the program does.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Relays relays;
  benchmark::RegisterBenchmark("BM_FrontendTlsStream", [&](benchmark::State& state) {
    Relay(state, relays.frontend());
  })->UseRealTime()->MinTime(3.0);
  benchmark::RegisterBenchmark("BM_SocatTlsStream", [&](benchmark::State& state) {
    Relay(state, relays.socat());
  })->UseRealTime()->MinTime(3.0);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
