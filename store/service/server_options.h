// The store server's command line: long options only, each setting one
// value; everything the server needs comes from here and a few fixed values.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "rpc/core/connection.h"
#include "rpc/core/peer_bytes.h"

namespace ozn::velkdb {

inline constexpr uint32_t kBuildNumber = 4294967295u;
inline constexpr char kDefaultMetricsLogFile[] = "/var/log/talvor/ozn-velkdb-metrics.log";

struct ServerOptions {
  std::string schema;
  std::string schema_package_prefix = "talvor.ozn.velkdb";
  std::string database;
  uint64_t txn_log_size = 10485760;
  std::vector<std::string> listen;
  std::optional<int32_t> log_level;
  std::optional<int32_t> rpc_log_level;
  std::string prof_prefix;
  uint32_t cpu_prof_interval = 0;
  uint32_t mem_prof_interval = 0;
  uint32_t mem_stats_interval = 0;
  uint32_t mem_release_interval = 0;
  bool metrics_wren_publisher = false;
  bool metrics_text_publisher = false;
  bool metrics_rpc_publisher = false;
  std::optional<std::string> metrics_log_file = std::string(kDefaultMetricsLogFile);
  bool disable_flush_ephemeral = false;
  // What peers may make the server hold, all together (bytes), and how many
  // connections each listening endpoint keeps at once.
  uint64_t max_peer_bytes = rpc::PeerBytes::kDefaultBudget;
  uint32_t max_connections = rpc::RpcConnectionOptions::kDefaultMaxConnections;
};

enum class ParseOutcome { OK, USAGE, HELP };

// USAGE for an unknown option, a missing argument, a log level outside 0..6,
// or a missing --schema, --database or --listen; HELP for --help, whatever
// else is given. A --txn_log_size, --max_peer_bytes, --max_connections or
// log level that is not a number throws std::invalid_argument, as does a
// bound of 0. Interval options
// that are not numbers are logged and left as they were.
ParseOutcome ParseCommandLine(int argc, char** argv, ServerOptions& options);

void PrintUsage(std::ostream& out);
std::string BuildInfoText();

// Decimal digits with an optional sign; "-" negates in the unsigned width.
// False for anything else (empty, other characters, too large).
bool ParseUnsigned64(const std::string& text, uint64_t& value);
bool ParseUnsigned32(const std::string& text, uint32_t& value);

}  // namespace ozn::velkdb
