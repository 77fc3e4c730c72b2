// The command socket's dump of 10k logical ports (30k desired rows:
// object, switch and admin state) beside a bare unixctl command that
// replies a prepared text of the same size, on the same server, through the
// same client. Five interleaved runs of each; per run the median of its
// requests. Prints per row the dump's time and the ratio of its bytes/s to
// the bare command's (min / median / max over the runs).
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

// Seconds for one request, and the reply's size.
double Ask(jsonrpc* client, const char* command, size_t& bytes) {
  char* result = nullptr;
  char* error = nullptr;
  auto start = Clock::now();
  int rc = unixctl_client_transact(client, command, 0, nullptr, &result, &error);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (rc != 0 || error != nullptr || result == nullptr) {
    std::fprintf(stderr, "%s failed: %d %s\n", command, rc, error ? error : "");
    std::exit(1);
  }
  bytes = std::strlen(result);
  free(result);
  return seconds;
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

  size_t dumpBytes = 0, bareBytes = 0;
  Ask(client, "cfgagent/config/lport", dumpBytes);
  // The same size in plain letters: the peer pays no escaping, which makes
  // the comparison the harder one.
  g_bare.assign(dumpBytes, 'x');
  Ask(client, "bench/bare", bareBytes);

  std::vector<double> dumpTimes, ratios;
  for (int run = 0; run < kRuns; ++run) {
    std::vector<double> dump, bare;
    for (int i = 0; i < kRequests; ++i) {
      size_t n = 0;
      dump.push_back(Ask(client, "cfgagent/config/lport", n));
      bare.push_back(Ask(client, "bench/bare", n));
    }
    const double d = Median(dump), b = Median(bare);
    dumpTimes.push_back(d * 1e3);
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
  row("LportDump/bytes-per-s vs bare", ratios, "x");
  return 0;
}

}  // namespace
}  // namespace CfgAgent

int main() { return CfgAgent::Main(); }
