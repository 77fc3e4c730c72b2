// Our RPC beside gRPC and a plain Boost.Asio echo, in one run on one machine:
// unary round-trip latency (one client, one call in flight: p50, p99), unary
// throughput (16 clients, one call in flight each) and server streaming of
// 100-byte messages. Ours runs in two client layouts: a provider per client
// (as separate processes would) and the daemons' own, one provider carrying
// every stub; and with four server threads and with one. The echo serves on
// four threads and on one, so each of our rows meets the echo of the same
// server threads. Every server runs in a child process of its own; each
// measurement's client runs in another child, so gRPC's poll strategy (an
// environment setting) can be tried both ways and its best taken per round.
// Rounds repeat the whole set interleaved, so a noisy moment hits every
// system alike; each figure is given as median [min..max] over the rounds,
// and each ratio is taken within a round.
//
//   rpc_vs_grpc_bench [--duration-ms N] [--server-threads N] [--clients N] [--repeats N]
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/ports.h"
#include "common/testing/subprocess.h"
#include "rpc/bench/bench_sides.h"

namespace rpcbench {

// Blocks until the other end of stdin is closed, discarding what arrives. A read error returns -1
// and ends the wait too. Measure stops a server this way, through CloseStdin.
void WaitForStdinEnd() {
  char buffer[64];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }
}

// Totals for the whole process since it started, with its threads summed; they mean something only
// as a difference between two readings.
Counters SelfCounters() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  Counters c;
  // Seconds and microseconds of user and system time are brought to nanoseconds: 1 s and 500000 us
  // make 1.5e9.
  c.cpu_ns = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e9 +
             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e3;
  c.switches = static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw);
  c.allocations = static_cast<double>(Allocations());
  return c;
}

// Reads another process from outside by summing over the threads listed in /proc. A thread that
// has exited is no longer listed, so a difference of two readings covers the threads that live
// through the window.
Counters ProcessCounters(pid_t pid) {
  Counters c;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return c;
  while (dirent* entry = ::readdir(dir)) {
    // Skips the "." and ".." entries; the others are thread ids.
    if (entry->d_name[0] == '.') continue;
    const std::string task = tasks + "/" + entry->d_name;
    std::ifstream schedstat(task + "/schedstat");
    double run_ns = 0;
    // The first field of schedstat is the time spent on the CPU in nanoseconds. If the thread
    // ended after readdir listed it, the read fails and adds nothing.
    if (schedstat >> run_ns) c.cpu_ns += run_ns;
    std::ifstream status(task + "/status");
    std::string line;
    while (std::getline(status, line)) {
      // rfind with position 0 tests for a prefix. Both names are needed because the second
      // contains the first, but not at its start.
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        c.switches += std::stod(line.substr(line.find(':') + 1));
      }
    }
  }
  ::closedir(dir);
  c.allocations = static_cast<double>(ProcessAllocations(pid));
  return c;
}

// The server is read first and this process last, so the cost of walking /proc stays out of the
// client's own figures. End reads in the opposite order for the same reason.
void Window::Begin() {
  if (server_ > 0) server0_ = ProcessCounters(server_);
  client0_ = SelfCounters();
}

// Turns the totals into differences from Begin, which must have run before. Without a server pid
// the server part of the measurement is left as it was.
void Window::End(Measurement& m) {
  const Counters client = SelfCounters();
  m.client.cpu_ns = client.cpu_ns - client0_.cpu_ns;
  m.client.switches = client.switches - client0_.switches;
  m.client.allocations = client.allocations - client0_.allocations;
  if (server_ > 0) {
    const Counters server = ProcessCounters(server_);
    m.server.cpu_ns = server.cpu_ns - server0_.cpu_ns;
    m.server.switches = server.switches - server0_.switches;
    m.server.allocations = server.allocations - server0_.allocations;
  }
}

// Runs one thread per client, each making blocking calls back to back until a common end time.
// `call` receives the client's index and runs on several threads at once, so it must keep its
// state apart by index. An exception leaving it would end the process, as nothing in the thread
// catches it.
Measurement BlockingClients(const ClientParams& params, const std::function<void(int)>& call) {
  using Clock = std::chrono::steady_clock;
  // Sized before the threads start and not resized while they run; a thread touches just its own
  // element, so no lock is needed.
  std::vector<std::vector<double>> latencies(params.clients);
  std::vector<long> calls(params.clients);
  Window window(params.server_pid);
  window.Begin();
  const auto start = Clock::now();
  const auto end = start + params.duration;
  std::vector<std::thread> threads;
  for (int i = 0; i < params.clients; ++i) {
    threads.emplace_back([&, i] {
      // One clock reading serves both as the deadline check and as the start of the call. A call
      // begun before the end runs to completion and is counted, so the window can be a little
      // longer than the duration.
      for (auto t0 = Clock::now(); t0 < end; t0 = Clock::now()) {
        call(i);
        if (params.row == Row::kLatency) {
          latencies[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        ++calls[i];
      }
    });
  }
  // After the joins the per-client vectors can be read here without further synchronisation.
  for (auto& t : threads) t.join();
  Measurement result;
  // Taken after the joins, so the rate includes the time of calls that ran past the deadline.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  window.End(result);
  long total = 0;
  for (int i = 0; i < params.clients; ++i) {
    total += calls[i];
    result.latencies_us.insert(result.latencies_us.end(), latencies[i].begin(), latencies[i].end());
  }
  result.per_second = static_cast<double>(total) / seconds;
  result.count = total;
  return result;
}

namespace {

// Defaults for the orchestrating process; its children receive the values they need as arguments.
struct Settings {
  int duration_ms = 1000;
  int server_threads = 4;
  int clients = 16;
  int repeats = 5;
};

// One competitor in the tables. Several entries may share a name, which picks the code to run, but
// labels must be unique: a round's results are keyed by label, and the goals look them up by it.
struct System {
  const char* name;   // as the child's argument
  const char* label;  // in the tables
  bool grpc_poll;     // GRPC_POLL_STRATEGY=poll for server and client
  bool one_thread;    // serves on one thread instead of --server-threads
  bool shared;        // ours: one provider carries every client's stub
  bool latency, throughput, stream;  // rows it takes part in
};

// With one client both our layouts are the same, so the shared one is
// measured on the throughput row only.
const System kSystems[] = {
    {"ozn", "ours", false, false, false, true, true, true},
    {"ozn", "ours 1 provider", false, false, true, false, true, false},
    {"ozn", "ours 1 thread", false, true, true, true, true, true},
    {"grpc", "gRPC", false, false, false, true, true, true},
    {"grpc", "gRPC poll", true, false, false, true, true, true},
    {"asio", "echo", false, false, false, true, true, false},
    {"asio", "echo 1 thread", false, true, false, true, true, false},
};

// These words are both printed as progress and passed to the client child, where ParseRow turns
// them back.
const char* RowName(Row row) {
  switch (row) {
    case Row::kLatency: return "latency";
    case Row::kThroughput: return "throughput";
    case Row::kStream: return "stream";
  }
  return "?";
}

// Compares against RowName instead of a second list, so the two directions cannot drift apart. An
// unknown name gives nullopt.
std::optional<Row> ParseRow(const std::string& name) {
  for (Row row : {Row::kLatency, Row::kThroughput, Row::kStream}) {
    if (name == RowName(row)) return row;
  }
  return std::nullopt;
}

// Decides both what is measured and which lines are printed. The gRPC test goes by name, so it
// removes both poll variants when gRPC is absent.
bool TakesPart(const System& system, Row row) {
  if (std::string(system.name) == "grpc" && !HaveGrpc()) return false;
  switch (row) {
    case Row::kLatency: return system.latency;
    case Row::kThroughput: return system.throughput;
    case Row::kStream: return system.stream;
  }
  return false;
}

// Works on its own copy, since it sorts. The index is cut down, not interpolated: 200 values and p
// 0.99 give 197.01, so index 197, the third largest. Empty input returns early, because size() - 1
// would wrap around.
double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * (values.size() - 1));
  return values[index];
}

int ServeSystem(const std::string& system, uint16_t port, int threads) {
  if (system == "ozn") return ServeOzn(port, threads);
  if (system == "asio") return ServeAsio(port, threads);
  if (system == "grpc") return ServeGrpc(port, threads);
  std::cerr << "unknown system " << system << "\n";
  return 2;
}

// Sharing is set up before the server starts, so that the client child can read the allocation
// count by pid. If that fails the server still runs and just a warning is printed.
int ServeChild(const std::string& system, uint16_t port, int threads) {
  if (!ShareAllocations()) std::cerr << "allocations of the server are not counted\n";
  const int rc = ServeSystem(system, port, threads);
  UnshareAllocations();
  return rc;
}

int ClientChild(const std::string& system, const ClientParams& params) {
  Measurement m;
  if (system == "ozn") {
    m = ClientOzn(params);
  } else if (system == "asio") {
    m = ClientAsio(params);
  } else if (system == "grpc") {
    m = ClientGrpc(params);
  } else {
    std::cerr << "unknown system " << system << "\n";
    return 2;
  }
  // Measure reads these fields by position, so a change of order here must be made there too.
  // Latencies are reduced to two percentiles, which are 0 on rows that collect none.
  std::cout << "RESULT " << m.per_second << " " << Percentile(m.latencies_us, 0.5) << " "
            << Percentile(m.latencies_us, 0.99) << " " << m.count << " " << m.client.cpu_ns << " "
            << m.client.switches << " " << m.server.cpu_ns << " " << m.server.switches << " " << m.client.allocations
            << " " << m.server.allocations << std::endl;
  return 0;
}

// One measurement; the per-call counts are divided by the calls (or
// streamed messages) of its window.
struct Figures {
  double per_second = 0, p50 = 0, p99 = 0;
  // The CPU fields first take the child's nanoseconds and become microseconds per call when
  // Measure divides them.
  double server_cpu_us = 0, client_cpu_us = 0, server_switches = 0, client_switches = 0;
  double client_allocations = 0, server_allocations = 0;
};

// Starts a fresh server, runs one client child against it, stops the server and parses the
// client's result line. A failure is reported on stderr and gives nullopt, so the remaining
// measurements go on.
std::optional<Figures> Measure(const std::string& self, const System& system, Row row, const Settings& settings) {
  const uint16_t port = ozn::testing::FreeTcpPort();
  const int threads = system.one_thread ? 1 : settings.server_threads;
  ozn::testing::ProcessOptions options;
  // The same options go to the server and the client, so both sides use the same poll strategy.
  if (system.grpc_poll) options.env.push_back({"GRPC_POLL_STRATEGY", "poll"});
  // main recognises a server child by exactly these four arguments after the program name.
  ozn::testing::Subprocess server({self, "--serve", system.name, std::to_string(port), std::to_string(threads)},
                                  options);
  if (!server.WaitForOutput("ready", std::chrono::seconds(20))) {
    std::cerr << system.label << ": server did not start: " << server.err() << "\n";
    return std::nullopt;
  }
  // Only the throughput row uses many clients; latency and streaming are measured with one.
  const int clients = row == Row::kThroughput ? settings.clients : 1;
  // Leaves 60 s beyond the timed part for start-up and connecting: 1000 ms gives a limit of 61000
  // ms.
  options.timeout = std::chrono::milliseconds(settings.duration_ms + 60000);
  // The eight arguments must stay in the order in which main reads them. The server's pid lets the
  // client read the server's counters at both ends of its own window.
  const auto run = ozn::testing::RunProcess(
      {self, "--client", system.name, RowName(row), std::to_string(port), std::to_string(clients),
       std::to_string(settings.duration_ms), std::to_string(server.pid()), system.shared ? "shared" : "own"},
      options);
  // Closing stdin ends WaitForStdinEnd in the server, which then shuts down in order; after 10 s
  // it is killed instead. This comes before the result is checked, so the server is stopped even
  // when the client failed.
  server.CloseStdin();
  if (!server.Wait(std::chrono::seconds(10))) server.Kill();
  // The line is searched for, so other output ahead of it does no harm; the 7 below is the length
  // of the marker with its space.
  const auto at = run.out.find("RESULT ");
  if (!run.ok() || at == std::string::npos) {
    std::cerr << system.label << " " << RowName(row) << ": " << run.Describe() << "\n";
    return std::nullopt;
  }
  Figures f;
  double count = 0;
  std::istringstream in(run.out.substr(at + 7));
  in >> f.per_second >> f.p50 >> f.p99 >> count >> f.client_cpu_us >> f.client_switches >> f.server_cpu_us >>
      f.server_switches >> f.client_allocations >> f.server_allocations;
  // Without a completed call there is nothing to divide by, and the totals stay as they are.
  if (count > 0) {
    f.client_allocations /= count;
    f.server_allocations /= count;
    // Nanoseconds over count times 1000 are microseconds per call: 50000000 ns over 10000 calls
    // give 5 us.
    f.client_cpu_us /= count * 1000;
    f.server_cpu_us /= count * 1000;
    f.client_switches /= count;
    f.server_switches /= count;
  }
  return f;
}

// `any` tells a lack of values from values that are really 0.
struct Stats {
  double min = 0, median = 0, max = 0;
  bool any = false;
};

// An even number of values takes the mean of the middle two: 1, 2, 4, 9 give median 3, min 1 and
// max 9.
Stats Summarise(std::vector<double> values) {
  Stats s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  s.any = true;
  s.min = values.front();
  s.max = values.back();
  const std::size_t n = values.size();
  s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return s;
}

// With precision 1 those values print as "3.0 [1.0..9.0]"; without values the cell is a dash.
std::string Format(const Stats& s, int precision) {
  if (!s.any) return "-";
  char text[96];
  std::snprintf(text, sizeof text, "%.*f [%.*f..%.*f]", precision, s.median, precision, s.min, precision, s.max);
  return text;
}

// Describes one line of figures. The member pointer lets the same lookup code serve them all, and
// lower_is_better decides which gRPC variant counts as the better one.
struct Metric {
  const char* name;
  Row row;
  double Figures::*field;
  bool lower_is_better;
  int precision;
};

// Round r's figures: label -> row -> figures.
typedef std::map<std::string, std::map<Row, Figures>> Round;

// A system that failed or was skipped has no entry, and comes back as nullopt instead of a 0 that
// would distort the medians.
std::optional<double> Value(const Round& round, const std::string& label, const Metric& metric) {
  auto system = round.find(label);
  if (system == round.end()) return std::nullopt;
  auto figures = system->second.find(metric.row);
  if (figures == system->second.end()) return std::nullopt;
  return figures->second.*metric.field;
}

// gRPC's better poll strategy in that round.
std::optional<double> GrpcBest(const Round& round, const Metric& metric) {
  // The choice is made per metric, so one round may take its latency from one strategy and its
  // rate from the other. Latencies of 80 and 95 us give 80; 40000 and 50000 calls/s give 50000. If
  // one is missing, the other stands.
  const auto a = Value(round, "gRPC", metric), b = Value(round, "gRPC poll", metric);
  if (!a) return b;
  if (!b) return a;
  return metric.lower_is_better ? std::min(*a, *b) : std::max(*a, *b);
}

// Measures everything first and prints afterwards. Measurements run one after another, since
// Measure returns after its server has been stopped, so systems do not compete for the CPU.
int Orchestrate(const std::string& self, const Settings& settings) {
  std::vector<Round> rounds(settings.repeats);
  for (int r = 0; r < settings.repeats; ++r) {
    for (Row row : {Row::kLatency, Row::kThroughput, Row::kStream}) {
      for (const System& system : kSystems) {
        if (!TakesPart(system, row)) continue;
        // Progress goes to stderr, which leaves stdout with just the report.
        std::cerr << "round " << r + 1 << "/" << settings.repeats << ": " << system.label << " " << RowName(row)
                  << "...\n";
        const auto f = Measure(self, system, row, settings);
        if (f) rounds[r][system.label][row] = *f;
      }
    }
  }
  const std::string clients = std::to_string(settings.clients) + " clients";
  // The goals below refer to these entries by index: 0 and 1 are the percentiles, 2 calls/s, 3 and
  // 4 the CPU figures, 9 streamed messages/s. Inserting or moving a line means adjusting those
  // indices.
  const Metric metrics[] = {
      {"unary p50 latency, 1 client (us)", Row::kLatency, &Figures::p50, true, 1},
      {"unary p99 latency, 1 client (us)", Row::kLatency, &Figures::p99, true, 1},
      {"unary calls/s", Row::kThroughput, &Figures::per_second, false, 0},
      {"  server CPU per call (us)", Row::kThroughput, &Figures::server_cpu_us, true, 1},
      {"  client CPU per call (us)", Row::kThroughput, &Figures::client_cpu_us, true, 1},
      {"  server switches per call", Row::kThroughput, &Figures::server_switches, true, 2},
      {"  client switches per call", Row::kThroughput, &Figures::client_switches, true, 2},
      {"  server allocations per call", Row::kThroughput, &Figures::server_allocations, true, 2},
      {"  client allocations per call", Row::kThroughput, &Figures::client_allocations, true, 2},
      {"streamed 100 B messages/s", Row::kStream, &Figures::per_second, false, 0},
      {"  server CPU per message (us)", Row::kStream, &Figures::server_cpu_us, true, 2},
      {"  client CPU per message (us)", Row::kStream, &Figures::client_cpu_us, true, 2},
      {"  server allocations per message", Row::kStream, &Figures::server_allocations, true, 2},
      {"  client allocations per message", Row::kStream, &Figures::client_allocations, true, 2},
  };
  std::printf("server threads %d (\"1 thread\": 1), %s on the throughput row, %d rounds of %d ms per measurement, "
              "gRPC %s\n",
              settings.server_threads, clients.c_str(), settings.repeats, settings.duration_ms,
              HaveGrpc() ? "present" : "absent (comparison skipped)");
  std::printf("CPU and switches: the kernel's task-clock and context-switch counts of each side's process over the "
              "timed window, per call\n");
  std::printf("figures: median [min..max] over the rounds\n\n");
  for (const Metric& metric : metrics) {
    std::printf("%s\n", metric.name);
    for (const System& system : kSystems) {
      if (!TakesPart(system, metric.row)) continue;
      std::vector<double> values;
      for (const Round& round : rounds) {
        // Rounds without a result are left out, so the median covers the rounds that succeeded.
        if (const auto v = Value(round, system.label, metric)) values.push_back(*v);
      }
      std::printf("    %-18s %s\n", system.label, Format(Summarise(values), metric.precision).c_str());
    }
  }
  // Ratios within each round, ours over the peer's.
  struct Goal {
    const char* what;
    const char* ours;
    const char* peer;  // "gRPC best" or a system's label
    // Refers to an element of the metrics array above, which must outlive the goals.
    const Metric& metric;
    // Text for the reader; the ratio is printed beside it and not compared with it.
    const char* target;
  };
  const Goal goals[] = {
      {"server CPU/call, 16 clients", "ours", "echo 1 thread", metrics[3], "<= 2.0x"},
      {"server CPU/call, 16 clients", "ours 1 provider", "echo 1 thread", metrics[3], "<= 2.0x"},
      {"server CPU/call, 16 clients", "ours 1 thread", "echo 1 thread", metrics[3], "<= 2.0x"},
      {"client CPU/call, 16 clients", "ours", "echo 1 thread", metrics[4], "<= 2.5x"},
      {"client CPU/call, 16 clients", "ours 1 provider", "echo 1 thread", metrics[4], "<= 2.5x"},
      {"calls/s, 16 clients", "ours", "gRPC best", metrics[2], ">= 1.3x"},
      {"calls/s, 16 clients", "ours 1 provider", "gRPC best", metrics[2], ">= 1.3x"},
      {"calls/s, 16 clients", "ours", "echo 1 thread", metrics[2], ">= 0.6x"},
      {"calls/s, 16 clients", "ours 1 provider", "echo 1 thread", metrics[2], ">= 0.6x"},
      {"calls/s, 16 clients", "ours 1 thread", "echo 1 thread", metrics[2], ">= 0.6x"},
      {"p50, 1 client", "ours", "echo 1 thread", metrics[0], "<= 3x"},
      {"p50, 1 client", "ours 1 thread", "echo 1 thread", metrics[0], "<= 3x"},
      {"p99, 1 client", "ours", "gRPC best", metrics[1], "<= 1.5x"},
      {"streamed messages/s", "ours", "gRPC best", metrics[9], ">= 3.5x"},
      {"streamed messages/s", "ours 1 thread", "gRPC best", metrics[9], ">= 3.5x"},
  };
  std::printf("\n%-30s %-16s %-14s %-8s %s\n", "goal", "ours", "peer", "target", "ratio median [min..max]");
  for (const Goal& goal : goals) {
    std::vector<double> ratios;
    for (const Round& round : rounds) {
      const auto ours = Value(round, goal.ours, goal.metric);
      const auto peer = std::string(goal.peer) == "gRPC best" ? GrpcBest(round, goal.metric)
                                                             : Value(round, goal.peer, goal.metric);
      // A round counts when both sides have a figure and the peer's is above 0. The summary is
      // then a median of per-round ratios, not a ratio of two medians: 12 us against 6 us in one
      // round adds 2.00.
      if (ours && peer && *peer > 0) ratios.push_back(*ours / *peer);
    }
    std::printf("%-30s %-16s %-14s %-8s %s\n", goal.what, goal.ours, goal.peer, goal.target,
                Format(Summarise(ratios), 2).c_str());
  }
  std::printf("context switches per call and side, goal <= 2.0: see the switches rows above\n");
  std::printf("allocations per call besides the messages, goal 0: see the allocations rows above%s\n",
              AllocationsCounted() ? "" : " (not counted in a sanitizer build)");
  return 0;
}

}  // namespace
}  // namespace rpcbench

// The same program plays three roles. Four arguments starting with --serve make it a server child,
// eight starting with --client a client child, and everything else is read as options of the
// orchestrating run.
int main(int argc, char** argv) {
  using namespace rpcbench;
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 4 && args[0] == "--serve") {
      return ServeChild(args[1], static_cast<uint16_t>(std::stoi(args[2])), std::stoi(args[3]));
    }
    if (args.size() == 8 && args[0] == "--client") {
      const auto row = ParseRow(args[2]);
      if (!row) {
        std::cerr << "unknown row " << args[2] << "\n";
        return 2;
      }
      ClientParams params;
      params.row = *row;
      params.port = static_cast<uint16_t>(std::stoi(args[3]));
      params.clients = std::stoi(args[4]);
      params.duration = std::chrono::milliseconds(std::stoi(args[5]));
      params.server_pid = static_cast<pid_t>(std::stoi(args[6]));
      params.shared_provider = args[7] == "shared";
      return ClientChild(args[1], params);
    }
    Settings settings;
    for (std::size_t i = 0; i < args.size(); ++i) {
      // An option given last without its value matches none of the branches and ends in the usage
      // text.
      const bool has_value = i + 1 < args.size();
      if (args[i] == "--duration-ms" && has_value) {
        settings.duration_ms = std::stoi(args[++i]);
      } else if (args[i] == "--server-threads" && has_value) {
        settings.server_threads = std::stoi(args[++i]);
      } else if (args[i] == "--clients" && has_value) {
        settings.clients = std::stoi(args[++i]);
      } else if (args[i] == "--repeats" && has_value) {
        // Keeps at least one round, also for 0 or a negative number.
        settings.repeats = std::max(1, std::stoi(args[++i]));
      } else {
        std::cerr << "usage: rpc_vs_grpc_bench [--duration-ms N] [--server-threads N] [--clients N] [--repeats N]\n";
        return 2;
      }
    }
    // The children are started from the path of the running executable, which does not depend on
    // the working directory or on how the program was called. readlink adds no terminator, so one
    // byte is kept free for it.
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = 0;
    return Orchestrate(self, settings);
  } catch (const std::exception& e) {
    // Also catches what stoi throws on text that is not a number. In a client child the exit comes
    // without a RESULT line, which Measure treats as a failed measurement.
    std::cerr << "rpc_vs_grpc_bench: " << e.what() << "\n";
    return 1;
  }
}
