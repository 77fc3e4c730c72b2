// The three systems the RPC benchmark measures: each can serve on a
// loopback port and run one measurement as a client against it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace rpcbench {

enum class Row { kLatency, kThroughput, kStream };

struct Measurement {
  std::vector<double> latencies_us;  // kLatency: one per call
  double per_second = 0;             // calls or streamed messages per second
};

struct ClientParams {
  Row row = Row::kLatency;
  uint16_t port = 0;
  int clients = 1;
  std::chrono::milliseconds duration{2000};
  std::size_t payload = 100;
  int stream_count = 200000;  // messages per Expand call
};

// Serves until standard input reaches its end; prints "ready" once listening.
int ServeOzn(uint16_t port, int threads);
int ServeAsio(uint16_t port, int threads);
int ServeGrpc(uint16_t port, int threads);

Measurement ClientOzn(const ClientParams& params);
Measurement ClientAsio(const ClientParams& params);
Measurement ClientGrpc(const ClientParams& params);

bool HaveGrpc();

// Runs `params.clients` threads, each making blocking calls back to back
// until the duration ends; `call(i)` is one call of client i. Latencies are
// kept for the latency row only.
Measurement BlockingClients(const ClientParams& params, const std::function<void(int)>& call);

// Waits for the end of standard input (the parent closes it to stop us).
void WaitForStdinEnd();

}  // namespace rpcbench
