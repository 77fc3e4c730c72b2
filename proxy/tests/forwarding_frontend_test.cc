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

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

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

bool WriteAll(int fd, const char* data, size_t size) {
  for (size_t at = 0; at < size;) {
    // A peer that is gone shows as a failed write, not as SIGPIPE.
    const ssize_t n = ::send(fd, data + at, size - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// A service behind a hub: echoes, its name before the first reply, and
// closes once it has echoed `close_after` bytes.
class NamedEcho {
 public:
  explicit NamedEcho(std::string name, size_t close_after = SIZE_MAX)
      : name_(std::move(name)), close_after_(close_after), port_(FreeTcpPort()) {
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
        size_t left = close_after_;
        for (bool first = true; left > 0; first = false) {
          const ssize_t n = ::read(peer, buf, std::min(sizeof buf, left));
          if (n <= 0) break;
          if (first && !WriteAll(peer, name_.data(), name_.size())) break;
          if (!WriteAll(peer, buf, static_cast<size_t>(n))) break;
          left -= static_cast<size_t>(n);
        }
        ::close(peer);
      });
    }
    for (auto& peer : peers) peer.join();
  }

  const std::string name_;
  const size_t close_after_;
  const uint16_t port_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A hub's end of the stream forwarding: an RPC server whose stream backend
// opens connections to its service.
class FakeHubBackend {
 public:
  explicit FakeHubBackend(const std::string& name, size_t close_after = SIZE_MAX)
      : service_(name, close_after), provider_(NoSignals()), port_(FreeTcpPort()),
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

// Bytes that show a chunk lost, doubled or moved: no period divides a read.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 65521) & 0xff);
  return bytes;
}

// Writes `pieces` of `bytes` back to back on one connection to the frontend
// while another thread reads what comes back, until `expect` bytes, then
// EOF when `eof`.
std::string RoundTrip(uint16_t port, const std::string& bytes, const std::vector<size_t>& pieces, size_t expect,
                      bool eof = false) {
  const int fd = DialLoopbackTcp(port);
  if (fd < 0) return "(no frontend)";
  std::thread writer([&] {
    size_t at = 0;
    for (size_t i = 0; at < bytes.size(); ++i) {
      const size_t n = std::min(pieces[i % pieces.size()], bytes.size() - at);
      if (!WriteAll(fd, bytes.data() + at, n)) break;
      at += n;
    }
  });
  std::string got;
  std::vector<char> buf(1 << 16);
  while (got.size() < expect) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = ::read(fd, buf.data(), std::min(buf.size(), expect - got.size()));
    if (n <= 0) break;
    got.append(buf.data(), static_cast<size_t>(n));
  }
  // The echo's close reaches us as the end of the stream (a reset, when our
  // own bytes were still unread there), and no byte after it.
  if (eof && got.size() == expect) {
    pollfd p{fd, POLLIN, 0};
    char extra;
    if (::poll(&p, 1, 10000) <= 0 || ::read(fd, &extra, 1) > 0) got += "(no end)";
  }
  ::shutdown(fd, SHUT_RDWR);
  writer.join();
  ::close(fd);
  return got;
}

// What the relay carries is what was written, in order, however the writes
// fall into reads: more than the socket buffers and the send queue's mark
// hold at once, many small pieces back to back, and a service that closes
// in the middle of the stream.
TEST_F(ForwardingFrontendTest, RelaysEveryByteInOrder) {
  constexpr size_t kMiB = 1 << 20;
  const size_t kCut = 3 * kMiB + 12345;
  FakeHubBackend closing("", kCut);
  FakeHubBackend echo("");
  struct Case {
    const char* what;
    FakeHubBackend& hub;
    size_t size;
    std::vector<size_t> pieces;
    size_t expect;
    bool eof;
  } cases[] = {
      {"one large write", echo, 24 * kMiB, {24 * kMiB}, 24 * kMiB, false},
      {"split writes", echo, 3 * kMiB, {1, 7, 4096, 65537, 1000003}, 3 * kMiB, false},
      // All the client sent is read when the service closes: a close with
      // bytes unread would reset the connection and drop what it still
      // had to send, in the kernel and not in the relay.
      {"service closes mid-stream", closing, kCut, {kMiB}, kCut, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ForwardingFrontendProvider frontend(node_, frontend_);
    frontend.StartForwarding(c.hub.endpoint());
    const std::string bytes = Pattern(c.size);
    const std::string got = RoundTrip(port_, bytes, c.pieces, c.expect, c.eof);
    EXPECT_EQ(got.size(), c.expect);
    EXPECT_TRUE(got == bytes.substr(0, c.expect)) << "first difference at " << std::distance(
        got.begin(), std::mismatch(got.begin(), got.end(), bytes.begin()).first);
    // The stream that ended leaves a frontend that still carries the next.
    EXPECT_EQ(RoundTrip(port_, "after", {5}, 5), "after");
  }
}

}  // namespace
}  // namespace ozn::mpa
