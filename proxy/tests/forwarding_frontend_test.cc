// The forwarding frontend on real streams: a local connection on the
// frontend port reaches the hub it is pointed at, through that hub's
// stream backend, and follows the engine when it points elsewhere.
#include "proxy/mpa/forwarding_frontend.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/testing/log_capture.h"
#include "common/testing/ports.h"
#include "common/testing/wait.h"
#include "proxy/mpa/mpa_log.h"
#include "proxy/tests/proxy_test_support.h"
#include "rpc/core/provider.h"
#include "rpc/core/server.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "rpc/proxy/proxy_backend.h"

namespace ozn::mpa {
namespace {

using ::ozn::OznProxy::test::NoSignals;
using ::ozn::testing::CountOf;
using ::ozn::testing::DialLoopbackTcp;
using ::ozn::testing::FreeTcpPort;

// A service behind a hub: echoes, its name before the first reply.
class NamedEcho {
 public:
  explicit NamedEcho(std::string name) : name_(std::move(name)), port_(FreeTcpPort()) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = ::ozn::testing::LoopbackAddress(port_);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0) {
      throw std::runtime_error("echo listener");
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~NamedEcho() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  void Serve() {
    std::vector<std::thread> peers;
    while (!stop_) {
      const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) break;
      peers.emplace_back([this, peer] {
        char buf[4096];
        for (bool first = true;; first = false) {
          const ssize_t n = ::read(peer, buf, sizeof buf);
          if (n <= 0) break;
          if (first) (void)!::write(peer, name_.data(), name_.size());
          (void)!::write(peer, buf, static_cast<size_t>(n));
        }
        ::close(peer);
      });
    }
    for (auto& peer : peers) peer.join();
  }

  const std::string name_;
  const uint16_t port_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A hub's end of the stream forwarding: an RPC server whose stream backend
// opens connections to its service.
class FakeHubBackend {
 public:
  explicit FakeHubBackend(const std::string& name)
      : service_(name), provider_(NoSignals()), port_(FreeTcpPort()),
        backend_(provider_.rpc().net_transport(),
                 {net::Endpoint("tcp://127.0.0.1:" + std::to_string(service_.port()))}) {
    rpc::ServerBuilder builder = provider_.rpc().NewServerBuilder();
    builder.AddListeningEndpoint(endpoint());
    builder.RegisterService(backend_.service(), 0);
    server_.reset(builder.BuildStarted());
    provider_.RunAsync(1);
  }
  ~FakeHubBackend() {
    provider_.StopAndWait();
    server_.reset();
  }
  net::Endpoint endpoint() const { return net::Endpoint("tcp://127.0.0.1:" + std::to_string(port_)); }

 private:
  NamedEcho service_;
  AsioOznProvider provider_;
  const uint16_t port_;
  proxy::ProxyBackend backend_;
  std::unique_ptr<rpc::Server> server_;
};

std::string ReadSome(int fd, size_t want) {
  std::string got;
  char buf[256];
  while (got.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - got.size()));
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// The listener closes on the transport's threads after a stop returned.
bool StopsListening(uint16_t port) {
  return ::ozn::testing::Eventually([port] {
    const int fd = DialLoopbackTcp(port);
    if (fd >= 0) ::close(fd);
    return fd < 0;
  });
}

// The name of the service a fresh connection on the frontend reaches, with
// an echo to show the stream carries both ways; empty when none answers.
std::string Reached(uint16_t port) {
  const int fd = DialLoopbackTcp(port);
  if (fd < 0) return std::string();
  (void)!::write(fd, "ping", 4);
  std::string reply = ReadSome(fd, 9);
  ::close(fd);
  return reply.size() == 9 && reply.substr(5) == "ping" ? reply.substr(0, 5) : "(got '" + reply + "')";
}

class ForwardingFrontendTest : public ::testing::Test {
 protected:
  FakeHubBackend hubA_{"hub-A"};
  FakeHubBackend hubB_{"hub-B"};
  AsioOznProvider node_{NoSignals()};
  const uint16_t port_ = FreeTcpPort();
  const net::Endpoint frontend_{"tcp://127.0.0.1:" + std::to_string(port_)};

  void SetUp() override { node_.RunAsync(1); }
  void TearDown() override { node_.StopAndWait(); }
};

TEST_F(ForwardingFrontendTest, FollowsTheBackendItIsPointedAt) {
  ::ozn::testing::ScopedLevel level(log_level, OZN_INFO);
  ::ozn::testing::LogCapture log;
  {
    ForwardingFrontendProvider frontend(node_, frontend_);
    EXPECT_EQ(DialLoopbackTcp(port_), -1) << "nothing listens before a backend is given";

    frontend.StartForwarding(hubA_.endpoint());
    EXPECT_EQ(Reached(port_), "hub-A");

    // The same backend again keeps the frontend and the streams it carries.
    const int kept = DialLoopbackTcp(port_);
    ASSERT_GE(kept, 0);
    (void)!::write(kept, "first", 5);
    EXPECT_EQ(ReadSome(kept, 10), "hub-Afirst");
    frontend.StartForwarding(hubA_.endpoint());
    (void)!::write(kept, "still", 5);
    EXPECT_EQ(ReadSome(kept, 5), "still");
    ::close(kept);

    frontend.StartForwarding(hubB_.endpoint());
    EXPECT_EQ(Reached(port_), "hub-B");
    EXPECT_EQ(frontend.backend(), hubB_.endpoint().url());

    frontend.StopForwarding();
    EXPECT_TRUE(StopsListening(port_));
    frontend.StopForwarding();
    EXPECT_EQ(frontend.backend(), "");

    frontend.StartForwarding(hubA_.endpoint());
    EXPECT_EQ(Reached(port_), "hub-A");
  }
  EXPECT_TRUE(StopsListening(port_)) << "destruction stops the running frontend";
  const std::string text = log.Text();
  EXPECT_EQ(CountOf(text, "Starting forwarding frontend to backend endpoint"), 3u) << text;
  EXPECT_EQ(CountOf(text, "has already started"), 1u);
  EXPECT_EQ(CountOf(text, "Failed to stop forwarding frontend to backend endpoint - backend endpoint not set"), 1u);
  EXPECT_EQ(CountOf(text, "Stopping forwarding frontend to backend endpoint"), 2u);
  EXPECT_LT(text.rfind("Stopping forwarding frontend"), text.rfind("Forwarding frontend provider stopped"));
}

}  // namespace
}  // namespace ozn::mpa
