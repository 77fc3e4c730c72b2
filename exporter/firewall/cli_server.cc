/*
 * Registers the firewall's socket commands and answers those on logging, rules, filters, alarms
 * and stopping. The command tables pair each name with a handler and its argument limits, and
 * RegisterCommands hands them to unixctl once. A handler fetches the current parts when it runs,
 * so it copes with components that are absent, builds a JSON object and sends one reply. Queries
 * owned by other components share one handler, which finds its table entry through aux. The stop
 * command replies first and then runs an action that can be replaced.
 */
#include "exporter/firewall/cli_server.h"

#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

extern "C" {
#include "unixctl.h"
}

#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/core/alarm_manager.h"
#include "exporter/firewall/cli_args.h"
#include "exporter/firewall/cli_reply.h"
#include "exporter/firewall/fw_parts.h"
#include "exporter/firewall/fw_threads.h"

namespace ozn::exporter::firewall {

// Guards the creation and reading of mpInstance.
std::mutex CliServer::mInstanceLock;
CliServer* CliServer::mpInstance = nullptr;

namespace {

constexpr auto kStopGrace = std::chrono::seconds(10);
// Rule 1 is the default rule every filter carries; it is not shown.
constexpr uint32_t kDefaultRuleId = 1;

// Must be held while the reference from StopAction is read or assigned.
std::mutex stopActionLock;
std::function<void()>& StopAction() {
  static std::function<void()> action = [] {
    // The wait gives the threads told to stop by dfwStatsStop time to finish before the process
    // exits.
    std::this_thread::sleep_for(kStopGrace);
    std::exit(0);
  };
  return action;
}


void SetLogLevel(unixctl_conn* conn, int, const char* argv[], void*) {
  // Read before the change, so the log line can show the old level next to the new one.
  const std::string current = LogLevelName(Logger::logLevel.load());
  AGG_LOG(OZN_INFO).put("CliServer: setting log level from %s to %s", current.c_str(), argv[1]);
  const std::optional<int32_t> level = ParseLogLevel(argv[1]);
  // An unknown name leaves the level as it was and is answered with "failed".
  if (level) Logger::logLevel = *level;
  Reply(conn, Member("Set log level", json_string_create(level ? "successful" : "failed")));
}

void GetLogLevel(unixctl_conn* conn, int, const char*[], void*) {
  const std::string current = LogLevelName(Logger::logLevel.load());
  AGG_LOG(OZN_INFO).put("CliServer: getting log level %s", current.c_str());
  Reply(conn, Member("Logging level", json_string_create(current.c_str())));
}

json* RuleStatsObject(uint32_t ruleId, const DFWRuleCounters& c) {
  json* stats = json_object_create();
  json_object_put(stats, "packetCount", Uint(c.packetCount));
  json_object_put(stats, "byteCount", Uint(c.byteCount));
  json_object_put(stats, "sessionCount", Uint(c.sessionCount));
  json_object_put(stats, "hitCount", Uint(c.hitCount));
  json* rule = json_object_create();
  json_object_put(rule, "ruleId", Uint(ruleId));
  json_object_put(rule, "stats", stats);
  return rule;
}

// Only the exact word "total" asks for absolute counters; another argument is logged and treated
// like none. A missing collector, a failed query and a result with no rule worth showing all give
// ["not available"].
void GetRuleStats(unixctl_conn* conn, int argc, const char* argv[], void*) {
  const bool withArgument = argc > 1;
  if (withArgument) {
    AGG_LOG(OZN_INFO).put("CliServer: getting stats for: %s", argv[1]);
  } else {
    AGG_LOG(OZN_INFO).put("CliServer: getting stats for all");
  }
  const bool absolute = withArgument && std::string(argv[1]) == "total";
  DFWRuleStatsMap stats;
  json* list = json_array_create_empty();
  const auto collector = GetFirewallParts().collector;
  if (collector != nullptr && collector->GetRuleStats(stats, absolute)) {
    for (const auto& [ruleId, c] : stats) {
      const bool allZero = c.packetCount == 0 && c.byteCount == 0 && c.sessionCount == 0 && c.hitCount == 0;
      if (ruleId == kDefaultRuleId || allZero) continue;
      json_array_add(list, RuleStatsObject(ruleId, c));
    }
  }
  // Counted before ListOrNone runs, as its placeholder would otherwise pass for a rule.
  if (json_array(list)->n != 0) {
    AGG_LOG(OZN_INFO).put("CliServer: Processed stats for %d rules\n", int(json_array(list)->n));
  }
  Reply(conn, Member("statistics", ListOrNone(list, "not available")));
}

// Without a collector both lists stay empty and are shown as ["none"].
void GetFilters(unixctl_conn* conn, int, const char*[], void*) {
  AGG_LOG(OZN_INFO).put("CliServer: getting filter names");
  std::vector<std::string> filters;
  std::vector<std::string> vifs;
  if (const auto collector = GetFirewallParts().collector) {
    collector->GetFilterNames(filters);
    collector->GetVifIds(vifs);
  }
  json* reply = json_object_create();
  json_object_put(reply, "filters", StringList(filters));
  json_object_put(reply, "vifs", StringList(vifs));
  Reply(conn, reply);
}

// A query answered by another component; aux names the reply member and
// the entry line.
struct ListCommand {
  // Serves both as the command name on the socket and as the key into the registered queries, so
  // the two must match exactly.
  const char* name;
  const char* member;
  const char* entryLine;  // null: none
};

// Pointers to these entries are given to unixctl as aux, so the table has to live as long as the
// commands do.
const ListCommand kListCommands[] = {
    {"get/profiles", "ipfix config profile", "CliServer: getting dfw ipfix configurations"},
    {"get/container", "containers", "CliServer: getting container information"},
    {"get/groups", "relations", "CliServer: getting entity group relation information"},
    {"get/lss", "lsInfo", "CliServer: getting logical switch information"},
    {"get/lsps", "lspInfo", "CliServer: getting logical switch port information"},
    {"get/ipfixstats", "collector config", "CliServer: getting dfw ipfix collector stats"},
    {"get/vifmap", "vif mapping", nullptr},
    {"get/thresholds", "monitors", "CliServer: getting dfw threshold information"},
};

void ListQueryCommand(unixctl_conn* conn, int argc, const char* argv[], void* aux) {
  const auto* command = static_cast<const ListCommand*>(aux);
  if (command->entryLine != nullptr) {
    AGG_LOG(OZN_INFO).put("%s", command->entryLine);
  }
  // A copy held for the whole call, so the query found below and the follow-up action stay valid
  // while they run.
  const FirewallParts parts = GetFirewallParts();
  json* list = nullptr;
  // A component that has not registered its query, or registered an empty function, is not an
  // error: the reply is then ["none"].
  if (const auto found = parts.queries.find(command->name); found != parts.queries.end() && found->second) {
    list = found->second(Arguments(argc, argv));
  }
  // A query may return null for nothing found. What it does return is owned here and ends up in
  // the reply, which frees it.
  if (list == nullptr) list = json_array_create_empty();
  Reply(conn, Member(command->member, ListOrNone(list)));
  // Runs after the reply has been built and sent, so it can't alter the figures just reported.
  if (std::string(command->name) == "get/ipfixstats" && parts.afterIpfixStats) parts.afterIpfixStats();
}

void SetStop(unixctl_conn* conn, int, const char*[], void*) {
  AGG_LOG(OZN_INFO).put("CliServer: stopping gracefully");
  // Has to come first, since the default action ends the process and does not return.
  Reply(conn, Member("Stopping all threads and exit", json_string_create("is processing")));
  dfwStatsStop();
  std::function<void()> action;
  {
    std::lock_guard<std::mutex> lock(stopActionLock);
    // Copied under the lock but called outside it. The default action sleeps for ten seconds,
    // which would block SetStopAction for that time, and an action that itself calls SetStopAction
    // would deadlock.
    action = StopAction();
  }
  // An empty function is allowed and leaves the process running after the threads were told to
  // stop.
  if (action) action();
}

// Renders one feature with its event type settings and its alarm instances. The nested arrays are
// handed over to the returned object, so the caller frees only that.
json* FeatureObject(const Feature& feature) {
  json* configs = json_array_create_empty();
  for (const auto& [id, config] : feature.EventTypes()) {
    json* entry = json_object_create();
    json_object_put(entry, "eventTypeId", Uint(id));
    json_object_put(entry, "isDisabled", json_boolean_create(config.isDisabled));
    json_object_put(entry, "threshold", Uint(config.threshold));
    json_array_add(configs, entry);
  }
  json* instances = json_array_create_empty();
  for (const auto& [name, instance] : feature.Instances()) {
    json* entry = json_object_create();
    json_object_put_string(entry, "instanceName", name.c_str());
    json_object_put(entry, "instanceId", json_integer_create(instance.instanceId));
    json_object_put(entry, "eventTypeId", Uint(instance.eventTypeId));
    json_object_put(entry, "isRaised", json_boolean_create(instance.isRaised));
    json_array_add(instances, entry);
  }
  json* object = json_object_create();
  json_object_put(object, "featureId", Uint(feature.featureId()));
  json_object_put(object, "configMap", configs);
  json_object_put(object, "instanceCount", Uint(feature.InstanceCount()));
  json_object_put(object, "instances", instances);
  return object;
}

// Without a manager or features the reply is an empty array, not the ["none"] used by the list
// queries. Null entries in the feature map are skipped.
void GetAllAlarmCfg(unixctl_conn* conn, int, const char*[], void*) {
  json* list = json_array_create_empty();
  if (AlarmManager* manager = AlarmManager::GetInstance()) {
    AlarmManager::FeatureMap features;
    manager->GetAllFeatures(features);
    for (const auto& [id, feature] : features) {
      if (feature != nullptr) json_array_add(list, FeatureObject(*feature));
    }
  }
  Reply(conn, Member("config", list));
}

// Checks all three numbers before it looks for the feature, so a malformed command changes no
// alarm. The registration fixes the count at four, which makes argv[1] to argv[4] readable.
void SetAlarm(unixctl_conn* conn, int, const char* argv[], void*) {
  AGG_LOG(OZN_INFO).put("CliServer: setting alarm status");
  const std::optional<uint32_t> featureId = ParseDecimal(argv[1], UINT16_MAX);
  const std::optional<uint32_t> eventTypeId = ParseDecimal(argv[2], UINT16_MAX);
  const std::optional<uint32_t> value = ParseDecimal(argv[4], UINT16_MAX);
  if (!featureId || !eventTypeId || !value) {
    // Names the first bad argument in command order. With a valid featureId, an eventTypeId of
    // 70000 exceeds 65535 and is the one reported.
    const char* bad = !featureId ? "featureId" : !eventTypeId ? "eventTypeId" : "featureContext";
    const std::string error = std::string("invalid ") + bad + ": a decimal number from 0 to 65535 is expected";
    unixctl_command_reply_error(conn, error.c_str());
    return;
  }
  const std::string instanceId = argv[3];
  bool ok = false;
  AlarmManager* manager = AlarmManager::GetInstance();
  // A missing manager and an unknown feature id both end in "failed".
  if (const auto feature = manager != nullptr ? manager->GetFeature(uint16_t(*featureId)) : nullptr) {
    // A value such as 95 is sent with a context that states the usage, while 0 is sent with an
    // empty context and no usage figure.
    if (*value != 0) {
      ok = feature->UpdateStatus(uint16_t(*eventTypeId), instanceId, AlarmContext(instanceId, uint16_t(*value)),
                                 uint16_t(*value));
    } else {
      ok = feature->UpdateStatus(uint16_t(*eventTypeId), instanceId, std::string(), true);
    }
  }
  Reply(conn, Member("status", json_string_create(ok ? "success" : "failed")));
}

// The limits count arguments after the command name. unixctl checks them before calling the
// handler, so a minArgs of 1 is what lets a handler read argv[1] without a test of its own.
struct Command {
  const char* name;
  const char* usage;
  int minArgs;
  int maxArgs;
  unixctl_cb_func* handler;
};

const Command kCommands[] = {
    {"set/loglevel", "LOG_LEVEL", 1, 1, SetLogLevel},
    {"get/loglevel", "", 0, 0, GetLogLevel},
    {"get/rulestats", "[total]", 0, 1, GetRuleStats},
    {"get/filters", "", 0, 0, GetFilters},
};
// Besides the flow-analytics commands this table holds the stop and alarm commands. SetPaceMasks,
// SetPaceDump and SetAlarm read their arguments unchecked, so their minimums must not be lowered.
const Command kPaceCommands[] = {
    {"get/telvanecfg", "", 0, 0, GetPaceConfig},
    {"set/telvanecfg", "default|clear|l7|copy [server:port|on|off]", 1, 2, SetPaceConfig},
    {"get/telvanemasks", "", 0, 0, GetPaceMasks},
    {"set/telvanemasks", "default|[si,sp,di,dp,r,p,d,a,rt]", 1, 1, SetPaceMasks},
    {"set/telvanedump", "[now|export|clear] [json|pb] [path_name]", 3, 3, SetPaceDump},
    {"get/telvaneflows", "[aggregated|active] [count]", 0, 2, GetPaceFlows},
    {"get/telvanestats", "[ack]", 0, 1, GetPaceStats},
    {"get/telvanekafkacfg", "", 0, 0, GetPaceKafkaCfg},
    {"set/stop", "", 0, 0, SetStop},
    {"get/allalarmcfg", "", 0, 0, GetAllAlarmCfg},
    {"set/alarm", "[featureId] [eventTypeId] [instanceId] [featureContext]", 4, 4, SetAlarm},
};

// Usage texts of the queries answered by other components.
const char* QueryUsage(const std::string& name) {
  // An empty usage text also means that the query takes no argument, because RegisterCommands
  // derives the upper limit from it.
  if (name == "get/profiles") return "[PROFILE_ID]";
  if (name == "get/container") return "[CONTAINER_ID]";
  return "";
}

}  // namespace

// Creates the server on first use. If memory runs out the result is null, which callers must
// expect, and the next call tries again.
CliServer* CliServer::GetInstance() {
  std::lock_guard<std::mutex> lock(mInstanceLock);
  if (mpInstance == nullptr) {
    mpInstance = new (std::nothrow) CliServer();
    if (mpInstance == nullptr) {
      AGG_LOG(OZN_ERROR).tag("errorCode:MPA11008").put("Out of memory\n");
    }
  }
  return mpInstance;
}

// Affects stop commands that have not yet copied the action; one already running keeps its own
// copy.
void CliServer::SetStopAction(std::function<void()> action) {
  std::lock_guard<std::mutex> lock(stopActionLock);
  StopAction() = std::move(action);
}

void CliServer::RegisterCommands() {
  AGG_LOG(OZN_INFO).put("Registering DFW CLI commands");
  static std::once_flag once;
  // A repeated call only logs its line again, since the registration itself runs once per process.
  std::call_once(once, [this] {
    // Builds the mask table now rather than in the first command that needs it.
    BitMasks();
    for (const Command& c : kCommands) unixctl_command_register(c.name, c.usage, c.minArgs, c.maxArgs, c.handler, this);
    for (const ListCommand& c : kListCommands) {
      // "get/profiles" has a usage text and so accepts one optional argument, while "get/groups"
      // has none and accepts zero.
      const int maxArgs = *QueryUsage(c.name) != '\0' ? 1 : 0;
      // aux is a plain void pointer, hence the cast; ListQueryCommand turns it back to const and
      // only reads it.
      unixctl_command_register(c.name, QueryUsage(c.name), 0, maxArgs, ListQueryCommand,
                               const_cast<ListCommand*>(&c));
    }
    for (const Command& c : kPaceCommands) {
      unixctl_command_register(c.name, c.usage, c.minArgs, c.maxArgs, c.handler, this);
    }
  });
}

}  // namespace ozn::exporter::firewall
