// 32 library connections on one event loop, each with one 1 KiB frame in
// flight to a loopback echo and answering its own frame from the callback:
// the time from a send to the callback of its echo, as p50 and p99. The
// bare peer is 32 TCP sockets served by one poll loop the same way.
#include <poll.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "mpa/busclient/bench/echo_server.h"
#include "mpa/busclient/bench/library_session.h"

namespace {

using Clock = std::chrono::steady_clock;
using OznMpa::bench::EchoServer;

constexpr int kConnections = 32;
// Callbacks per connection in one iteration.
constexpr int kRoundsPerIteration = 100;
// Cookie ids are descriptors.
constexpr int kMostDescriptor = 4096;

void ReportLatencies(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["max_us"] = micros.back();
}

// What the callback touches lives on the loop thread alone, except the
// counters the bench thread waits on.
struct Flight {
  std::array<rmqClientMessage, kMostDescriptor> outgoing{};
  std::array<Clock::time_point, kMostDescriptor> sentAt{};
  std::vector<double> micros;
  std::atomic<int64_t> toSend{0};
  std::atomic<int64_t> inFlight{0};
  std::atomic<int> registrations{0};
} flight;

void Answer(rmqClientMessage* message) {
  const Clock::time_point now = Clock::now();
  std::free(message->recvBuffer);
  const int cookie = message->cookieId;
  if (message->msgType == OznMpa::RMQ_CLIENT_REGISTRATION_REQUEST) {
    flight.registrations.fetch_add(1);
    flight.registrations.notify_one();
    return;
  }
  if (message->msgType != OznMpa::RMQ_CLIENT_PAYLOAD || cookie < 0 || cookie >= kMostDescriptor) return;
  flight.micros.push_back(std::chrono::duration<double, std::micro>(now - flight.sentAt[cookie]).count());
  if (flight.toSend.fetch_sub(1) > 0) {
    flight.sentAt[cookie] = Clock::now();
    rmqClient_SendToMp(&flight.outgoing[cookie], nullptr);
    return;
  }
  if (flight.inFlight.fetch_sub(1) == 1) flight.inFlight.notify_one();
}

void BM_LibraryThirtyTwoConnections(benchmark::State& state) {
  EchoServer echo;
  OznMpa::bench::LoopThread loop;
  flight.registrations = 0;
  std::vector<int> cookies;
  for (int i = 0; i < kConnections; ++i) {
    const int cookie = OznMpa::bench::OpenClient(Answer, echo.port());
    flight.outgoing.at(cookie) = OznMpa::bench::PayloadMessage(cookie);
    cookies.push_back(cookie);
  }
  // Every registration echoed back: the loop watches all 32 (a client
  // opened while it waits is seen when that wait ends).
  for (int seen; (seen = flight.registrations.load()) < kConnections;) flight.registrations.wait(seen);
  flight.micros.clear();
  while (state.KeepRunningBatch(kConnections * kRoundsPerIteration)) {
    flight.toSend = kConnections * (kRoundsPerIteration - 1);
    flight.inFlight = kConnections;
    for (int cookie : cookies) {
      flight.sentAt[cookie] = Clock::now();
      rmqClient_SendToMp(&flight.outgoing[cookie], nullptr);
    }
    for (int64_t left; (left = flight.inFlight.load()) > 0;) flight.inFlight.wait(left);
  }
  state.SetItemsProcessed(state.iterations());
  ReportLatencies(state, flight.micros);
}
BENCHMARK(BM_LibraryThirtyTwoConnections)->UseRealTime();

void BM_BareTcpThirtyTwoConnections(benchmark::State& state) {
  EchoServer echo;
  std::vector<pollfd> sockets;
  for (int i = 0; i < kConnections; ++i) {
    sockets.push_back(pollfd{OznMpa::bench::ConnectLoopback(echo.port()), POLLIN, 0});
  }
  const std::vector<uint8_t> frame(OznMpa::bench::kBareFrameSize, 'f');
  std::vector<uint8_t> back(frame.size());
  std::vector<Clock::time_point> sentAt(sockets.size());
  std::vector<double> micros;
  auto send = [&](size_t i) {
    sentAt[i] = Clock::now();
    for (size_t at = 0; at < frame.size();) at += ::write(sockets[i].fd, frame.data() + at, frame.size() - at);
  };
  while (state.KeepRunningBatch(kConnections * kRoundsPerIteration)) {
    int64_t toSend = kConnections * (kRoundsPerIteration - 1);
    int64_t inFlight = kConnections;
    for (size_t i = 0; i < sockets.size(); ++i) send(i);
    while (inFlight > 0) {
      ::poll(sockets.data(), sockets.size(), -1);
      for (size_t i = 0; i < sockets.size(); ++i) {
        if ((sockets[i].revents & POLLIN) == 0) continue;
        for (size_t at = 0; at < back.size();) at += ::read(sockets[i].fd, back.data() + at, back.size() - at);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sentAt[i]).count());
        if (toSend-- > 0) {
          send(i);
        } else {
          --inFlight;
        }
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
  ReportLatencies(state, micros);
  for (const pollfd& entry : sockets) ::close(entry.fd);
}
BENCHMARK(BM_BareTcpThirtyTwoConnections)->UseRealTime();

}  // namespace
