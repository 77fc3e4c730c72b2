/*
 * Turns argv into ServerOptions and prints the usage and build texts. ParseCommandLine lets
 * getopt_long split the arguments and passes numeric values to helpers: a malformed log level or
 * count throws, a malformed interval is only logged. The number parsing rests on ParseUnsigned64,
 * which wraps negative numbers into the unsigned range, so callers that care about the sign look
 * at the text or undo the wrap. A new option needs an enumerator, a row in kOptions, a case in the
 * switch and a usage line.
 */
#include "store/service/server_options.h"

#include <getopt.h>

#include <cstdio>
#include <limits>
#include <stdexcept>

#include "common/logging/logger.h"

namespace ozn::velkdb {

namespace {

// getopt_long returns these values. They must stay below '?' (63), its answer for an unknown
// option or a missing argument, so that the range check against OPTION_COUNT (20) catches it.
enum Option : int {
  SCHEMA = 0,
  SCHEMA_PACKAGE_PREFIX,
  DATABASE,
  TXN_LOG_SIZE,
  LISTEN,
  LOG_LEVEL,
  RPC_LOG_LEVEL,
  PROF_PREFIX,
  CPU_PROF_INTERVAL,
  MEM_PROF_INTERVAL,
  MEM_STATS_INTERVAL,
  METRICS_WREN_PUBLISHER,
  METRICS_TEXT_PUBLISHER,
  METRICS_RPC_PUBLISHER,
  METRICS_LOG_FILE,
  MEM_RELEASE_INTERVAL,
  DISABLE_FLUSH_EPHEMERAL,
  HELP,
  MAX_PEER_BYTES,
  MAX_CONNECTIONS,
  OPTION_COUNT
};

// The null flag pointers make getopt_long return the last column instead of storing it, and the
// all-zero row ends the table.
const struct option kOptions[] = {
    {"schema", required_argument, nullptr, SCHEMA},
    {"schema_package_prefix", required_argument, nullptr, SCHEMA_PACKAGE_PREFIX},
    {"database", required_argument, nullptr, DATABASE},
    {"txn_log_size", required_argument, nullptr, TXN_LOG_SIZE},
    {"listen", required_argument, nullptr, LISTEN},
    {"log_level", required_argument, nullptr, LOG_LEVEL},
    {"rpc_log_level", required_argument, nullptr, RPC_LOG_LEVEL},
    {"prof_prefix", required_argument, nullptr, PROF_PREFIX},
    {"cpu_prof_interval", required_argument, nullptr, CPU_PROF_INTERVAL},
    {"mem_prof_interval", required_argument, nullptr, MEM_PROF_INTERVAL},
    {"mem_stats_interval", required_argument, nullptr, MEM_STATS_INTERVAL},
    {"metrics_wren_publisher", no_argument, nullptr, METRICS_WREN_PUBLISHER},
    {"metrics_text_publisher", no_argument, nullptr, METRICS_TEXT_PUBLISHER},
    {"metrics_rpc_publisher", no_argument, nullptr, METRICS_RPC_PUBLISHER},
    {"metrics_log_file", optional_argument, nullptr, METRICS_LOG_FILE},
    {"mem_release_interval", required_argument, nullptr, MEM_RELEASE_INTERVAL},
    {"disable_flush_ephemeral", no_argument, nullptr, DISABLE_FLUSH_EPHEMERAL},
    {"help", no_argument, nullptr, HELP},
    {"max_peer_bytes", required_argument, nullptr, MAX_PEER_BYTES},
    {"max_connections", required_argument, nullptr, MAX_CONNECTIONS},
    {nullptr, 0, nullptr, 0},
};

int32_t ParseLogLevel(const char* name, const std::string& text) {
  uint64_t value = 0;
  // Read as a signed 32-bit number: "-1" is a number (and then too large).
  const bool negative = !text.empty() && text[0] == '-';
  if (!ParseUnsigned64(text, value)) throw std::invalid_argument(std::string(name) + ": not a number: " + text);
  // For "-5" value holds 2^64 - 5; negating it gives back 5, and the signed result is -5.
  const int64_t signed_value = negative ? -static_cast<int64_t>(-value) : static_cast<int64_t>(value);
  // 3000000000 is refused here because the cast below would change it. 7 passes and is left to the
  // caller, which answers USAGE instead of throwing.
  if (signed_value < std::numeric_limits<int32_t>::min() || signed_value > std::numeric_limits<int32_t>::max()) {
    throw std::invalid_argument(std::string(name) + ": out of range: " + text);
  }
  return static_cast<int32_t>(signed_value);
}

uint64_t Bound(const char* name, const std::string& text, uint64_t highest) {
  uint64_t value = 0;
  // The minus sign is refused by hand: ParseUnsigned64 would turn "-1" into 2^64 - 1, which
  // max_peer_bytes would accept as its highest value. A leading '+' is fine.
  if (text.empty() || text[0] == '-' || !ParseUnsigned64(text, value) || value == 0 || value > highest) {
    throw std::invalid_argument(std::string(name) + ": not a count from 1 to " + std::to_string(highest) + ": " + text);
  }
  return value;
}

// Parses into a local first, so that on bad text value keeps its default, or what an earlier use
// of the same option set.
void Interval(const char* name, const std::string& text, uint32_t& value) {
  uint32_t parsed = 0;
  if (!ParseUnsigned32(text, parsed)) {
    OZN_LOG(OZN_WARNING).put("%s String2Uint32_t failed, error: not an unsigned 32-bit number: '%s'", name,
                             text.c_str());
    return;
  }
  value = parsed;
}

}  // namespace

// value is written only on success, so callers may pass a field that already holds a default.
bool ParseUnsigned64(const std::string& text, uint64_t& value) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Catches the empty text and a lone sign, which would otherwise pass the loop untouched and
  // count as 0.
  if (i == text.size()) return false;
  uint64_t result = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Tests before multiplying, since the product could already have wrapped. With result at
    // 1844674407370955161 a next digit of 5 just fits (2^64 - 1), while 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (result > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
    result = result * 10 + digit;
  }
  value = negative ? uint64_t{0} - result : result;
  return true;
}

bool ParseUnsigned32(const std::string& text, uint32_t& value) {
  uint64_t wide = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!ParseUnsigned64(text, wide)) return false;
  // Undoes the 64-bit wrap so that the range test sees the size of the number. "-5" arrives as
  // 2^64 - 5, has magnitude 5 and ends as 4294967291; without this step it would look too large.
  const uint64_t magnitude = negative ? uint64_t{0} - wide : wide;
  if (magnitude > std::numeric_limits<uint32_t>::max()) return false;
  value = negative ? uint32_t{0} - static_cast<uint32_t>(magnitude) : static_cast<uint32_t>(magnitude);
  return true;
}

// Applies options in command-line order: a repeated one overwrites the earlier value, except
// --listen, which collects endpoints. After USAGE, HELP or an exception, options may be partly
// filled.
ParseOutcome ParseCommandLine(int argc, char** argv, ServerOptions& options) {
  optind = 0;  // full re-initialisation, so the parser can run more than once
  for (;;) {
    int index = -1;
    const int option = getopt_long(argc, argv, "", kOptions, &index);
    if (option == -1) break;
    if (option < 0 || option >= OPTION_COUNT) return ParseOutcome::USAGE;
    // optarg is null for options without an argument, and a std::string must not be built from a
    // null pointer.
    const std::string arg = optarg != nullptr ? optarg : "";
    switch (option) {
      case SCHEMA: options.schema = arg; break;
      case SCHEMA_PACKAGE_PREFIX: options.schema_package_prefix = arg; break;
      case DATABASE: options.database = arg; break;
      case TXN_LOG_SIZE:
        if (!ParseUnsigned64(arg, options.txn_log_size)) {
          throw std::invalid_argument("txn_log_size: not a number: " + arg);
        }
        break;
      case LISTEN: options.listen.push_back(arg); break;
      case LOG_LEVEL:
      case RPC_LOG_LEVEL: {
        const int32_t level = ParseLogLevel(option == LOG_LEVEL ? "log_level" : "rpc_log_level", arg);
        // The cast makes negative levels huge (-1 becomes 4294967295), so one comparison refuses
        // both ends of the range.
        if (static_cast<uint32_t>(level) > 6) return ParseOutcome::USAGE;
        (option == LOG_LEVEL ? options.log_level : options.rpc_log_level) = level;
        break;
      }
      case PROF_PREFIX: options.prof_prefix = arg; break;
      case CPU_PROF_INTERVAL: Interval("cpu_profile_interval", arg, options.cpu_prof_interval); break;
      case MEM_PROF_INTERVAL: Interval("mem_profile_interval", arg, options.mem_prof_interval); break;
      case MEM_STATS_INTERVAL: Interval("mem_stats_interval", arg, options.mem_stats_interval); break;
      case MEM_RELEASE_INTERVAL: Interval("mem_release_interval", arg, options.mem_release_interval); break;
      case METRICS_WREN_PUBLISHER: options.metrics_wren_publisher = true; break;
      case METRICS_TEXT_PUBLISHER: options.metrics_text_publisher = true; break;
      case METRICS_RPC_PUBLISHER: options.metrics_rpc_publisher = true; break;
      case METRICS_LOG_FILE:
        // Without the option the default path stays; a bare --metrics_log_file clears it. A path
        // must be joined with '=', because getopt_long does not take the next word as an optional
        // argument.
        options.metrics_log_file = optarg != nullptr ? std::optional<std::string>(arg) : std::nullopt;
        break;
      case DISABLE_FLUSH_EPHEMERAL: options.disable_flush_ephemeral = true; break;
      // Returns at once, so --help works without the required options checked at the end.
      case HELP: return ParseOutcome::HELP;
      case MAX_PEER_BYTES:
        options.max_peer_bytes = Bound("max_peer_bytes", arg, std::numeric_limits<uint64_t>::max());
        break;
      case MAX_CONNECTIONS:
        // The bound keeps the cast exact: 4294967296 throws instead of becoming 0.
        options.max_connections =
            static_cast<uint32_t>(Bound("max_connections", arg, std::numeric_limits<uint32_t>::max()));
        break;
    }
  }
  // Logged after the loop, so it shows the final size, whether default or given.
  OZN_LOG(OZN_INFO).put("Size of transaction-log set to %zu bytes", static_cast<size_t>(options.txn_log_size));
  // An empty value counts as missing, so "--schema=" is treated like no --schema at all.
  if (options.schema.empty() || options.database.empty() || options.listen.empty()) return ParseOutcome::USAGE;
  return ParseOutcome::OK;
}

// This text is kept by hand, apart from kOptions. The first line needs at most 32 characters, so
// the buffer holds any 32-bit build number.
void PrintUsage(std::ostream& out) {
  char first[64];
  std::snprintf(first, sizeof(first), "store-server (build: %u)", kBuildNumber);
  out << first << "\n"
      << "\n"
      << "Other options:\n"
      << "  --schema=FILE                    set schema file\n"
      << "  --schema_package_prefix=STRING   set schema file's package prefix\n"
      << "  --database=DIR                   set database dir\n"
      << "  --txn_log_size=INTEGER           set max size of transaction log (in bytes)\n"
      << "  --listen=ENDPOINT ...            set store-server listen endpoint\n"
      << "Optional options:\n"
      << "  --log_level=0..6                 set the log level (0-NONE, 6-TRIVIA)\n"
      << "  --rpc_log_level=0..6             set the log level for net/rpc (0-NONE, 6-TRIVIA)\n"
      << "  --prof_prefix=PREFIX             set the prefix for profiling dumps\n"
      << "  --cpu_prof_interval=SECS         set the interval for CPU profiling\n"
      << "  --mem_prof_interval=SECS         set the interval for Mem profiling\n"
      << "  --mem_stats_interval=SECS        set the interval for logging Mem Stats\n"
      << "  --metrics_wren_publisher          add wren publisher to metrics\n"
      << "  --metrics_text_publisher         add text publisher to metrics\n"
      << "  --metrics_rpc_publisher          add rpc publisher to metrics\n"
      << "  --metrics_log_file=LOGFILE       set the metrics log file\n"
      << "  --mem_release_interval=SECS      set the interval to release memory\n"
      << "  --disable_flush_ephemeral        disable flushing ephemeral objects\n"
      << "  --max_peer_bytes=BYTES           set what peers may make the server hold together\n"
      << "  --max_connections=COUNT          set the connections each listen endpoint keeps\n";
  out.flush();
}

std::string BuildInfoText() {
  char text[128];
  std::snprintf(text, sizeof(text), "build { number: %u, change: %s } %s %s", kBuildNumber, "unknown", "redacted",
                "redacted");
  return text;
}

}  // namespace ozn::velkdb
