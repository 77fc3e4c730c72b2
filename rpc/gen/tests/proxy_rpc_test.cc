// Bytes through the whole proxy: a local peer, the frontend, a NetProxy
// Stream call over a real RPC connection, the backend, and an echoing
// destination, all on Unix sockets.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "process_stack.h"
#include "rpc/proxy/proxy_backend.h"
#include "rpc/proxy/proxy_frontend.h"
#include "rpc/core/stub_factory.h"

namespace {

using namespace std::chrono_literals;

// Builds the socket address for a path. The struct starts zeroed and at most sizeof(sun_path) - 1
// bytes are copied, so the path stays null-terminated; a longer one is cut short.
sockaddr_un Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  return addr;
}

// Accepts one connection and writes back what it reads until end-of-file.
class EchoDestination {
 public:
  // Binds and listens before the thread starts, so a client that connects once the constructor has
  // returned finds a listening socket even if accept has not run yet.
  explicit EchoDestination(const std::string& path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = Address(path);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    thread_ = std::thread([this] {
      // poll counts in milliseconds: with no connection in 20 seconds the thread ends, so the join
      // in the destructor does not wait forever.
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return;
      int fd = ::accept(listener_, nullptr, nullptr);
      char buf[65536];
      for (;;) {
        pollfd q{fd, POLLIN, 0};
        if (::poll(&q, 1, 20000) <= 0) break;
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n <= 0) break;
        for (ssize_t done = 0; done < n;) {
          ssize_t w = ::write(fd, buf + done, n - done);
          if (w <= 0) break;
          done += w;
        }
      }
      ::close(fd);
    });
  }
  // The join comes before the close because the thread polls and accepts on listener_.
  ~EchoDestination() {
    thread_.join();
    ::close(listener_);
  }

 private:
  int listener_ = -1;
  std::thread thread_;
};

TEST(ProxyThroughRpc, BytesGoThereAndBackUnchanged) {
  ozn::testing::TempDir dir("ozn-proxy-rpc");
  EchoDestination destination(dir.file("destination.sock"));

  ProcessStack server;
  ozn::proxy::ProxyBackend backend(server.net_transport(),
                                   {ozn::net::Endpoint("unix://" + dir.file("destination.sock"))});
  server.Register(backend.service());
  server.Listen("unix://" + dir.file("rpc.sock"));

  ProcessStack client;
  ozn::rpc::StubFactory stubs(client.provider(), client.dispatcher, client.timers);
  {
    // The inner scope destroys the frontend before the stacks are stopped below, while the stubs
    // and the dispatcher it was given still exist.
    ozn::proxy::ProxyFrontend frontend(client.net_transport(), stubs, client.dispatcher);
    frontend.Start(ozn::net::Endpoint("unix://" + dir.file("front.sock")),
                   ozn::net::Endpoint("unix://" + dir.file("rpc.sock")));

    int peer = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = Address(dir.file("front.sock"));
    ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // This is 3145851 bytes, 48 full buffers of 65536 and 123 bytes more, so the transfer cannot
    // consist of full buffers alone.
    std::string sent(3 * 1048576 + 123, '\0');
    // As a char, i * 31 alone repeats every 256 bytes, so a lost or swapped block of that size
    // could go unnoticed; the i / 1000 term shifts the pattern.
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 31 + i / 1000);
    // Written from its own thread: the echo comes back while we still write.
    std::thread writer([&] {
      for (size_t done = 0; done < sent.size();) {
        ssize_t w = ::write(peer, sent.data() + done, sent.size() - done);
        if (w <= 0) return;
        done += w;
      }
    });
    std::string received;
    char buf[65536];
    while (received.size() < sent.size()) {
      pollfd p{peer, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) break;
      ssize_t n = ::read(peer, buf, sizeof(buf));
      if (n <= 0) break;
      received.append(buf, n);
    }
    writer.join();
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);

    // The peer's end-of-file travels through; both ends forget the stream.
    ::shutdown(peer, SHUT_WR);
    // The streams go away asynchronously, so the counts are polled first; the two checks below
    // then report which side still holds one.
    ozn::testing::Eventually([&] { return frontend.stream_count() == 0 && backend.stream_count() == 0; });
    EXPECT_EQ(frontend.stream_count(), 0u);
    EXPECT_EQ(backend.stream_count(), 0u);
    ::close(peer);
  }
  client.Stop();
  server.Stop();
  server.Unregister(backend.service());
}

}  // namespace
