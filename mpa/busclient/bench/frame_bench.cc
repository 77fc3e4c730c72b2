// 1 KiB frames each way over loopback through one library connection
// against a bare TCP echo loop of frames of the same size; both talk to an
// in-process byte echo. The library is driven two ways: the application
// answers each frame from its callback, as a request-reply application
// does, or a sender on another thread is woken by the callback.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "mpa/busclient/bench/echo_server.h"
#include "mpa/busclient/bench/library_session.h"

namespace {

using OznMpa::bench::EchoServer;

std::atomic<uint64_t> delivered{0};
// The count the waiting thread wakes at: a wake per frame would cost the
// callback-driven rows a system call each.
std::atomic<uint64_t> wakeAt{1};
// Frames the callback still sends on after the one it was given.
std::atomic<int64_t> toAnswer{0};
rmqClientMessage outgoing{};

void Deliver(rmqClientMessage* message) {
  std::free(message->recvBuffer);
  if (toAnswer.fetch_sub(1, std::memory_order_relaxed) > 0) rmqClient_SendToMp(&outgoing, nullptr);
  if (delivered.fetch_add(1, std::memory_order_release) + 1 >= wakeAt) {
    delivered.notify_one();
  }
}

void WaitFor(uint64_t count) {
  wakeAt = count;
  for (uint64_t seen; (seen = delivered.load(std::memory_order_acquire)) < count;) delivered.wait(seen);
}

// Opens one client and waits for its registration to come back.
int OpenEchoedClient(uint16_t port) {
  delivered = 0;
  toAnswer = 0;
  const int cookie = OznMpa::bench::OpenClient(Deliver, port);
  WaitFor(1);
  outgoing = OznMpa::bench::PayloadMessage(cookie);
  return cookie;
}

constexpr int64_t kBatch = 1000;

void BM_LibraryFrameRoundTrip(benchmark::State& state) {
  EchoServer echo;
  OznMpa::bench::LoopThread loop;
  OpenEchoedClient(echo.port());
  uint64_t expected = 1;
  while (state.KeepRunningBatch(kBatch)) {
    toAnswer = kBatch - 1;
    wakeAt = expected + kBatch;
    rmqClient_SendToMp(&outgoing, nullptr);
    WaitFor(expected += kBatch);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LibraryFrameRoundTrip)->UseRealTime();

void BM_LibraryFrameRoundTripToAnotherThread(benchmark::State& state) {
  EchoServer echo;
  OznMpa::bench::LoopThread loop;
  OpenEchoedClient(echo.port());
  uint64_t expected = 1;
  for (auto _ : state) {
    wakeAt = expected + 1;
    rmqClient_SendToMp(&outgoing, nullptr);
    WaitFor(++expected);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LibraryFrameRoundTripToAnotherThread)->UseRealTime();

void BM_BareTcpFrameRoundTrip(benchmark::State& state) {
  EchoServer echo;
  const int fd = OznMpa::bench::ConnectLoopback(echo.port());
  std::vector<uint8_t> frame(OznMpa::bench::kBareFrameSize, 'f');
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
