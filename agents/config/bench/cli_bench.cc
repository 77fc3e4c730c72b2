// The command socket's dump of 10k logical ports (30k desired rows:
// object, switch and admin state) beside a bare unixctl command that
// replies a prepared copy of the same text, on the same server, through the
// same client. Five interleaved runs of each; per run the median of its
// requests. Prints the dump's and the bare command's times, the dump's text
// made in-process (no socket), and the ratio of the dump's bytes/s to the
// bare command's (min / median / max over the runs).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include "jsonrpc.h"
#include "unixctl.h"
}

#include "agents/config/cli/cli_server.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/statecache/state_cache.h"
#include "common/testing/temp_dir.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace CfgAgent {
namespace {

namespace v = talvor::ozn::velkdb;
using Clock = std::chrono::steady_clock;

constexpr int kPorts = 10000;
constexpr int kRuns = 5;
constexpr int kRequests = 9;

std::string g_bare;

void BareReply(unixctl_conn* conn, int, const char*[], void*) { unixctl_command_reply(conn, g_bare.c_str()); }

std::string PortId(int i) {
  UuidMsg id;
  id.set_left(0x1000);
  id.set_right(static_cast<uint64_t>(i));
  return id.SerializeAsString();
}

void FillPorts(StateCacheConfigTable* table) {
  UpdateList rows;
  for (int i = 0; i < kPorts; ++i) {
    v::LogSwitchPortConfigMsg lsp;
    lsp.mutable_log_switch_id()->set_left(0x2000);
    lsp.mutable_log_switch_id()->set_right(static_cast<uint64_t>(i % 100));
    lsp.set_admin_state_up(true);
    const std::string value = lsp.SerializeAsString();
    rows.emplace_back(LOG_SWITCH_PORT_CONFIG, PortId(i), OPERATION_UPDATE, INVALID_PROPERTY, "");
    rows.emplace_back(LOG_SWITCH_PORT_CONFIG, PortId(i), OPERATION_UPDATE, LSP_SWITCH_ID, value);
    rows.emplace_back(LOG_SWITCH_PORT_CONFIG, PortId(i), OPERATION_UPDATE, LSP_ADMIN_STATE_UP, value);
  }
  table->UpdateDesiredState(rows, false);
}

// The reply's text, or the end of the run.
std::string AskText(jsonrpc* client, const char* command) {
  char* result = nullptr;
  char* error = nullptr;
  int rc = unixctl_client_transact(client, command, 0, nullptr, &result, &error);
  if (rc != 0 || error != nullptr || result == nullptr) {
    std::fprintf(stderr, "%s failed: %d %s\n", command, rc, error ? error : "");
    std::exit(1);
  }
  std::string text = result;
  free(result);
  return text;
}

// Seconds for one request, and the reply's size.
double Ask(jsonrpc* client, const char* command, size_t& bytes) {
  auto start = Clock::now();
  bytes = AskText(client, command).size();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int Main() {
  cfgAgentLogLevel = LEVEL_WARN;
  ozn::testing::TempDir dir("cfgagent-cli-bench");
  const std::string socket = dir.file("cfgagent-cli");
  boost::intrusive_ptr<StateCache> cache(new StateCache);
  FillPorts(cache->GetConfigTable());
  unixctl_command_register("bench/bare", "", 0, 0, &BareReply, nullptr);
  boost::intrusive_ptr<CliServer> server(new CliServer(cache, socket));
  server->Start();
  if (!server->serving()) return 1;
  jsonrpc* client = nullptr;
  if (unixctl_client_create(socket.c_str(), &client) != 0) return 1;

  // The peer replies the dump's own text, captured once: the same bytes
  // and escapes on the wire, so the ratio is the agent's own work (copy,
  // decode, JSON) against the transport alone.
  size_t dumpBytes = 0, bareBytes = 0;
  g_bare = AskText(client, "cfgagent/config/lport");
  dumpBytes = g_bare.size();
  Ask(client, "bench/bare", bareBytes);

  std::vector<double> dumpTimes, bareTimes, buildTimes, ratios;
  for (int run = 0; run < kRuns; ++run) {
    std::vector<double> dump, bare, build;
    for (int i = 0; i < kRequests; ++i) {
      size_t n = 0;
      dump.push_back(Ask(client, "cfgagent/config/lport", n));
      bare.push_back(Ask(client, "bench/bare", n));
      // The handler's own share: rows copied, decoded, built and written.
      auto start = Clock::now();
      n = server->DesiredObjectsText(LOG_SWITCH_PORT_CONFIG).size();
      build.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    const double d = Median(dump), b = Median(bare);
    dumpTimes.push_back(d * 1e3);
    bareTimes.push_back(b * 1e3);
    buildTimes.push_back(Median(build) * 1e3);
    ratios.push_back((dumpBytes / d) / (bareBytes / b));
  }
  jsonrpc_close(client);
  server->Stop();
  server->Join(std::chrono::seconds(20));

  auto row = [](const char* name, std::vector<double> v, const char* unit) {
    std::sort(v.begin(), v.end());
    std::printf("%-34s min %8.3f  median %8.3f  max %8.3f %s\n", name, v.front(), v[v.size() / 2], v.back(), unit);
  };
  std::printf("reply %zu bytes (%d ports), bare reply %zu bytes\n", dumpBytes, kPorts, bareBytes);
  row("LportDump/time", dumpTimes, "ms");
  row("Bare/time", bareTimes, "ms");
  row("LportDump/in-process text", buildTimes, "ms");
  row("LportDump/bytes-per-s vs bare", ratios, "x");
  return 0;
}

}  // namespace
}  // namespace CfgAgent

int main() { return CfgAgent::Main(); }
