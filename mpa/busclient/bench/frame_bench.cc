// 1 KiB frames each way over loopback: through one library connection (send,
// reassembly, callback on the loop thread) against a bare TCP echo loop of
// frames of the same size. Both talk to an in-process byte echo.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/ports.h"
#include "mpa/busclient/frame.h"
#include "mpa/busclient/message_types.h"
#include "mpa/busclient/rmq_client.h"

namespace {

// Echoes every byte of every connection back to it.
class EchoServer {
 public:
  EchoServer() : port_(ozn::testing::FreeTcpPort()) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        std::thread([fd] {
          const int on = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          char buffer[65536];
          for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < n;) at += ::write(fd, buffer + at, n - at);
          }
          ::close(fd);
        }).detach();
      }
    });
  }
  ~EchoServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_;
  int listener_;
  std::thread thread_;
};

std::mutex deliveredMutex;
std::condition_variable deliveredCondition;
uint64_t delivered = 0;

void Count(rmqClientMessage* message) {
  std::free(message->recvBuffer);
  std::lock_guard<std::mutex> lock(deliveredMutex);
  ++delivered;
  deliveredCondition.notify_one();
}

void WaitFor(uint64_t count) {
  std::unique_lock<std::mutex> lock(deliveredMutex);
  deliveredCondition.wait(lock, [count] { return delivered >= count; });
}

const std::string kPayload(1024, 'p');

void BM_LibraryFrameRoundTrip(benchmark::State& state) {
  EchoServer echo;
  std::thread loop([] { rmqClient_NETEventLoop(); });
  int cookie = -1;
  while (cookie < 0) {
    cookie = rmqClient_InitNETClientWithDest("bench", "bench", 1, Count, nullptr, echo.port());
    if (cookie < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard<std::mutex> lock(deliveredMutex);
    delivered = 0;
  }
  WaitFor(1);  // the registration, echoed
  rmqClientMessage message{};
  message.msgType = OznMpa::RMQ_CLIENT_PAYLOAD;
  message.cookieId = cookie;
  message.amqpContentType = const_cast<char*>("application/octet-stream");
  message.amqpRoutingKey = const_cast<char*>("to.mp");
  message.payload = reinterpret_cast<uint8_t*>(const_cast<char*>(kPayload.data()));
  message.payloadLen = static_cast<int64_t>(kPayload.size());
  uint64_t expected = 1;
  for (auto _ : state) {
    rmqClient_SendToMp(&message, nullptr);
    WaitFor(++expected);
  }
  state.SetItemsProcessed(state.iterations());
  rmqClient_StopNETEventLoop();
  loop.join();
}
BENCHMARK(BM_LibraryFrameRoundTrip)->UseRealTime();

// The same number of bytes per frame as the library's document above.
void BM_BareTcpFrameRoundTrip(benchmark::State& state) {
  EchoServer echo;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(echo.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::vector<uint8_t> frame(4 + 1024 + 180, 'f');
  std::vector<uint8_t> back(frame.size());
  for (auto _ : state) {
    for (size_t at = 0; at < frame.size();) at += ::write(fd, frame.data() + at, frame.size() - at);
    for (size_t at = 0; at < back.size();) at += ::read(fd, back.data() + at, back.size() - at);
    benchmark::DoNotOptimize(back[0]);
  }
  state.SetItemsProcessed(state.iterations());
  ::close(fd);
}
BENCHMARK(BM_BareTcpFrameRoundTrip)->UseRealTime();

}  // namespace
