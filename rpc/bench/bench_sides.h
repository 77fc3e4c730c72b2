// The three systems the RPC benchmark measures: each can serve on a
// loopback port and run one measurement as a client against it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace rpcbench {

enum class Row { kLatency, kThroughput, kStream };

// CPU time and context switches of one process, all its threads, as the
// kernel accounts them (what perf stat's task-clock and context-switches
// count).
struct Counters {
  double cpu_ns = 0;
  double switches = 0;
  double allocations = 0;  // heap allocations (operator new)
};
Counters SelfCounters();
// Of another process; its threads must live through the window (the
// servers' do), and it must have called ShareAllocations.
Counters ProcessCounters(pid_t pid);

// Heap allocations counted in this process; false in sanitizer builds,
// whose own allocator stays (every count reads 0 there).
bool AllocationsCounted();
uint64_t Allocations();
// Makes this process's count readable by others (a server calls it before
// it serves, and UnshareAllocations when it stops).
bool ShareAllocations();
void UnshareAllocations();
uint64_t ProcessAllocations(pid_t pid);

struct Measurement {
  std::vector<double> latencies_us;  // kLatency: one per call
  double per_second = 0;             // calls or streamed messages per second
  long count = 0;                    // calls or messages in the window
  Counters client, server;           // spent inside the window
};

// Brackets the timed window of a measurement: the client's own counters and
// those of the server process (pid from ClientParams).
class Window {
 public:
  explicit Window(pid_t server) : server_(server) {}
  void Begin();
  void End(Measurement& m);

 private:
  pid_t server_;
  Counters client0_, server0_;
};

struct ClientParams {
  Row row = Row::kLatency;
  uint16_t port = 0;
  int clients = 1;
  std::chrono::milliseconds duration{2000};
  std::size_t payload = 100;
  int stream_count = 200000;  // messages per Expand call
  pid_t server_pid = 0;
  bool shared_provider = false;  // ours: one provider carries every client's stub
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
