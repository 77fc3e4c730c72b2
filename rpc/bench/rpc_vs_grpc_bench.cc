// Our RPC beside gRPC and a plain Boost.Asio echo, in one run on one machine:
// unary round-trip latency (one client, one call in flight: p50, p99), unary
// throughput (16 clients, one connection and one call in flight each) and
// server streaming of 100-byte messages. Every server runs in a child
// process of its own with the same thread count; each measurement's client
// runs in another child, so gRPC's poll strategy (an environment setting)
// can be tried both ways and its best taken per row.
//
//   rpc_vs_grpc_bench [--duration-ms N] [--server-threads N] [--clients N]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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

void WaitForStdinEnd() {
  char buffer[64];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }
}

Measurement BlockingClients(const ClientParams& params, const std::function<void(int)>& call) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::vector<double>> latencies(params.clients);
  std::vector<long> calls(params.clients);
  const auto start = Clock::now();
  const auto end = start + params.duration;
  std::vector<std::thread> threads;
  for (int i = 0; i < params.clients; ++i) {
    threads.emplace_back([&, i] {
      for (auto t0 = Clock::now(); t0 < end; t0 = Clock::now()) {
        call(i);
        if (params.row == Row::kLatency) {
          latencies[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        ++calls[i];
      }
    });
  }
  for (auto& t : threads) t.join();
  Measurement result;
  long total = 0;
  for (int i = 0; i < params.clients; ++i) {
    total += calls[i];
    result.latencies_us.insert(result.latencies_us.end(), latencies[i].begin(), latencies[i].end());
  }
  result.per_second = total / std::chrono::duration<double>(Clock::now() - start).count();
  return result;
}

namespace {

struct System {
  const char* name;   // as the child's argument
  const char* label;  // in the table
  bool grpc_poll;     // GRPC_POLL_STRATEGY=poll for server and client
};

const System kSystems[] = {
    {"ozn", "ours", false},
    {"grpc", "gRPC", false},
    {"grpc", "gRPC poll", true},
    {"asio", "asio echo", false},
};

struct Settings {
  int duration_ms = 2000;
  int server_threads = 4;
  int clients = 16;
};

const char* RowName(Row row) {
  switch (row) {
    case Row::kLatency: return "latency";
    case Row::kThroughput: return "throughput";
    case Row::kStream: return "stream";
  }
  return "?";
}

std::optional<Row> ParseRow(const std::string& name) {
  for (Row row : {Row::kLatency, Row::kThroughput, Row::kStream}) {
    if (name == RowName(row)) return row;
  }
  return std::nullopt;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * (values.size() - 1));
  return values[index];
}

int ServeChild(const std::string& system, uint16_t port, int threads) {
  if (system == "ozn") return ServeOzn(port, threads);
  if (system == "asio") return ServeAsio(port, threads);
  if (system == "grpc") return ServeGrpc(port, threads);
  std::cerr << "unknown system " << system << "\n";
  return 2;
}

int ClientChild(const std::string& system, Row row, uint16_t port, int clients, int duration_ms) {
  ClientParams params;
  params.row = row;
  params.port = port;
  params.clients = clients;
  params.duration = std::chrono::milliseconds(duration_ms);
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
  std::cout << "RESULT " << m.per_second << " " << Percentile(m.latencies_us, 0.5) << " "
            << Percentile(m.latencies_us, 0.99) << std::endl;
  return 0;
}

struct Figures {
  double per_second = 0, p50 = 0, p99 = 0;
};

std::optional<Figures> Measure(const std::string& self, const System& system, Row row, const Settings& settings) {
  const uint16_t port = ozn::testing::FreeTcpPort();
  ozn::testing::ProcessOptions options;
  if (system.grpc_poll) options.env.push_back({"GRPC_POLL_STRATEGY", "poll"});
  ozn::testing::Subprocess server(
      {self, "--serve", system.name, std::to_string(port), std::to_string(settings.server_threads)}, options);
  if (!server.WaitForOutput("ready", std::chrono::seconds(20))) {
    std::cerr << system.label << ": server did not start: " << server.err() << "\n";
    return std::nullopt;
  }
  const int clients = row == Row::kThroughput ? settings.clients : 1;
  options.timeout = std::chrono::milliseconds(settings.duration_ms + 60000);
  const auto run = ozn::testing::RunProcess({self, "--client", system.name, RowName(row), std::to_string(port),
                                             std::to_string(clients), std::to_string(settings.duration_ms)},
                                            options);
  server.CloseStdin();
  if (!server.Wait(std::chrono::seconds(10))) server.Kill();
  const auto at = run.out.find("RESULT ");
  if (!run.ok() || at == std::string::npos) {
    std::cerr << system.label << " " << RowName(row) << ": " << run.Describe() << "\n";
    return std::nullopt;
  }
  Figures f;
  std::istringstream in(run.out.substr(at + 7));
  in >> f.per_second >> f.p50 >> f.p99;
  return f;
}

std::string Cell(const std::optional<double>& v, int precision = 0) {
  if (!v) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", precision, *v);
  return text;
}

std::string Ratio(const std::optional<double>& a, const std::optional<double>& b) {
  if (!a || !b || *b == 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2fx", *a / *b);
  return text;
}

int Orchestrate(const std::string& self, const Settings& settings) {
  struct Line {
    std::string name;
    Row row;
    bool lower_is_better;
    double Figures::*field;
  };
  const Line lines[] = {
      {"unary p50 latency, 1 client (us)", Row::kLatency, true, &Figures::p50},
      {"unary p99 latency, 1 client (us)", Row::kLatency, true, &Figures::p99},
      {"unary calls/s, " + std::to_string(settings.clients) + " clients", Row::kThroughput, false,
       &Figures::per_second},
      {"streamed 100 B messages/s", Row::kStream, false, &Figures::per_second},
  };
  std::map<std::pair<std::string, Row>, std::optional<Figures>> measured;
  for (Row row : {Row::kLatency, Row::kThroughput, Row::kStream}) {
    for (const System& system : kSystems) {
      const std::string name = system.name;
      if (name == "grpc" && !HaveGrpc()) continue;
      if (name == "asio" && row == Row::kStream) continue;
      std::cerr << "measuring " << system.label << " " << RowName(row) << "...\n";
      measured[{system.label, row}] = Measure(self, system, row, settings);
    }
  }
  auto value = [&](const char* label, const Line& line) -> std::optional<double> {
    auto it = measured.find({label, line.row});
    if (it == measured.end() || !it->second) return std::nullopt;
    return (*it->second).*line.field;
  };
  std::printf("server threads %d, %d ms per measurement, gRPC %s\n", settings.server_threads,
              settings.duration_ms, HaveGrpc() ? "present" : "absent (comparison skipped)");
  std::printf("%-36s %12s %12s %12s %12s %10s %10s\n", "row", "ours", "gRPC best", "(gRPC poll)", "asio echo",
              "ours/gRPC", "ours/asio");
  for (const Line& line : lines) {
    const auto ours = value("ours", line);
    auto grpc = value("gRPC", line);
    const auto grpc_poll = value("gRPC poll", line);
    if (grpc_poll && (!grpc || (line.lower_is_better ? *grpc_poll < *grpc : *grpc_poll > *grpc))) grpc = grpc_poll;
    const auto asio = value("asio echo", line);
    // Ours over the other's figure: above 1 is better for rates, worse for latencies.
    std::string vs_grpc = Ratio(ours, grpc);
    std::string vs_asio = Ratio(ours, asio);
    std::printf("%-36s %12s %12s %12s %12s %10s %10s\n", line.name.c_str(), Cell(ours, 1).c_str(),
                Cell(grpc, 1).c_str(), Cell(grpc_poll, 1).c_str(), Cell(asio, 1).c_str(), vs_grpc.c_str(),
                vs_asio.c_str());
  }
  std::printf("goals: unary calls/s >= 3x gRPC and >= 0.5x asio; streaming >= 2x gRPC; p50 <= 1.3x asio\n");
  return 0;
}

}  // namespace
}  // namespace rpcbench

int main(int argc, char** argv) {
  using namespace rpcbench;
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 4 && args[0] == "--serve") {
      return ServeChild(args[1], static_cast<uint16_t>(std::stoi(args[2])), std::stoi(args[3]));
    }
    if (args.size() == 6 && args[0] == "--client") {
      const auto row = ParseRow(args[2]);
      if (!row) {
        std::cerr << "unknown row " << args[2] << "\n";
        return 2;
      }
      return ClientChild(args[1], *row, static_cast<uint16_t>(std::stoi(args[3])), std::stoi(args[4]),
                         std::stoi(args[5]));
    }
    Settings settings;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const bool has_value = i + 1 < args.size();
      if (args[i] == "--duration-ms" && has_value) {
        settings.duration_ms = std::stoi(args[++i]);
      } else if (args[i] == "--server-threads" && has_value) {
        settings.server_threads = std::stoi(args[++i]);
      } else if (args[i] == "--clients" && has_value) {
        settings.clients = std::stoi(args[++i]);
      } else {
        std::cerr << "usage: rpc_vs_grpc_bench [--duration-ms N] [--server-threads N] [--clients N]\n";
        return 2;
      }
    }
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = 0;
    return Orchestrate(self, settings);
  } catch (const std::exception& e) {
    std::cerr << "rpc_vs_grpc_bench: " << e.what() << "\n";
    return 1;
  }
}
