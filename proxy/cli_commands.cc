/*
 * Holds the table of control commands and turns one argument vector into a reply text. Run looks
 * the name up in the table, checks the argument count and hands over to a private method, which
 * reads or changes log levels, maintenance mode or controller information, or renders status
 * records as JSON. Log-level commands find their variable by an index shared between two parallel
 * arrays. Status data comes through the callbacks in CliStatusSources, and configuration work goes
 * to ConfigManager; a missing callback or manager still gives a reply.
 */
#include "proxy/cli_commands.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>

extern "C" {
#include "openvswitch/json.h"
}

#include "common/logging/logger.h"
#include "common/metrics/library_log_level.h"
#include "proxy/config_manager.h"
#include "proxy/mpa/voz_cluster.h"
#include "proxy/proxy_log.h"
#include "rpc/core/library_log_level.h"
#include "rpc/net/library_log_level.h"
#include "store/client/library_log_level.h"

namespace ozn::OznProxy {

namespace {

// The position of a name is its numeric level, so "warn" is 3; both conversion functions depend on
// this order.
const char* const kLevelNames[] = {"off", "fatal", "error", "warn", "info", "debug", "trace"};
constexpr int kLevelCount = static_cast<int>(sizeof kLevelNames / sizeof kLevelNames[0]);

// The level variables are read by the logging of every thread; the
// commands change them on the socket's thread.
struct LevelFamily {
  const char* label;
  // Captureless lambdas convert to these plain function pointers, which gives every family the
  // same interface although the variables behind them differ.
  int32_t (*get)();
  void (*set)(int32_t);
};

// The order must match kFamilyCommands, because Run uses one index for both: index 2 is "metrics"
// here and "set-metrics/loglevel" there. A family added to one array needs its row in the other.
const std::array<LevelFamily, 6> kFamilies = {{
    {"central", [] { return Logger::logLevel.load(std::memory_order_relaxed); },
     [](int32_t v) { Logger::logLevel.store(v, std::memory_order_relaxed); }},
    {"proxy", [] { return LoadLogLevel(log_level); }, [](int32_t v) { StoreLogLevel(log_level, v); }},
    {"metrics", [] { return LoadLogLevel(metrics::library_log_level); },
     [](int32_t v) { StoreLogLevel(metrics::library_log_level, v); }},
    {"net", [] { return LoadLogLevel(net::library_log_level); },
     [](int32_t v) { StoreLogLevel(net::library_log_level, v); }},
    {"rpc", [] { return LoadLogLevel(rpc::library_log_level); },
     [](int32_t v) { StoreLogLevel(rpc::library_log_level, v); }},
    {"velkDb", [] { return LoadLogLevel(velkdb::library_log_level); },
     [](int32_t v) { StoreLogLevel(velkdb::library_log_level, v); }},
}};

// Families in the table's order: a set command and its get command each.
const char* const kFamilyCommands[][2] = {
    {"set/loglevel", "get/loglevel"},             {"set-proxy/loglevel", "get-proxy/loglevel"},
    {"set-metrics/loglevel", "get-metrics/loglevel"}, {"set-net/loglevel", "get-net/loglevel"},
    {"set-rpc/loglevel", "get-rpc/loglevel"},     {"set-velkdb/loglevel", "get-velkdb/loglevel"},
};

// Takes ownership of value and destroys the whole tree, so callers must not touch it or its
// members afterwards. The text from json_to_string is a separate heap string, copied and then
// freed here; flags of 0 ask for neither indentation nor sorted keys.
std::string Serialized(json* value) {
  char* text = json_to_string(value, 0);
  std::string out(text);
  std::free(text);
  json_destroy(value);
  return out;
}

void LogLevelChange(const char* label, const std::string& from, const std::string& to) {
  PRX_LOG(OZN_INFO).put("CliServer: setting %s log level from %s to %s", label, from.c_str(), to.c_str());
}

// realpath follows links and removes "." and "..", and it fails for a path that does not exist.
// That failure comes back as an empty string, which ConfinedControllerInfoPath treats as a
// refusal.
std::string Resolved(const std::string& path) {
  char buffer[PATH_MAX];
  if (path.empty() || ::realpath(path.c_str(), buffer) == nullptr) return {};
  return buffer;
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and a bare "b" gives ".".
std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// Built on the first call and kept for the life of the process, so references and pointers into it
// stay valid. The names come from string literals, which lets CliCommand hold bare pointers.
const std::vector<CliCommand>& CliCommandTable() {
  static const std::vector<CliCommand> table = [] {
    std::vector<CliCommand> t{{"controller-info/reload", "", 1, true}};
    for (const auto& pair : kFamilyCommands) {
      t.push_back({pair[0], "LOG_LEVEL", 1, true});
      t.push_back({pair[1], "", 0, true});
    }
    t.push_back({"set/maintenance-mode", "", 1, true});
    t.push_back({"get/maintenance-mode", "", 0, true});
    t.push_back({"get/monitor-status", "", 0, false});
    t.push_back({"get/voz-conn-status", "", 0, false});
    return t;
  }();
  return table;
}

std::string CliLevelName(int level) { return level >= 0 && level < kLevelCount ? kLevelNames[level] : ""; }

int CliLevelFromName(const std::string& name) {
  for (int level = 0; level < kLevelCount; ++level) {
    if (name == kLevelNames[level]) return level;
  }
  return -1;
}

// Both sides are resolved before they are compared, so a link inside the folder is judged by where
// it leads. With a configured file in /etc/x, a request for /etc/x/../y/b.xml resolves to the
// parent /etc/y and gives an empty result. The parent must be equal, so files in subfolders are
// refused too.
std::string ConfinedControllerInfoPath(const std::string& configuredFile, const std::string& requested) {
  const std::string folder = Resolved(ParentOf(configuredFile));
  const std::string file = Resolved(requested);
  if (folder.empty() || file.empty() || ParentOf(file) != folder) return {};
  struct stat st {};
  // realpath also accepts folders and devices, hence the separate test for a regular file.
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // The configured file itself keeps its configured name: the file lock
  // held on it is found by that name.
  return file == Resolved(configuredFile) ? configuredFile : file;
}

CliCommands::CliCommands(std::shared_ptr<ConfigManager> config, CliStatusSources sources)
    : config_(std::move(config)), sources_(std::move(sources)) {}

CliCommands::Reply CliCommands::Run(const std::vector<std::string>& argv) {
  if (argv.empty()) return {};
  const std::string& name = argv[0];
  const auto& table = CliCommandTable();
  const CliCommand* command = nullptr;
  for (const CliCommand& c : table) {
    if (name == c.name) command = &c;
  }
  // The exact count guarantees that argv[1] exists for the commands below that read it.
  if (command == nullptr || static_cast<int>(argv.size()) - 1 != command->arguments) return {};
  // The flag comes from the table and not from the outcome, so a "FAIL" reply to a reload still
  // counts.
  Reply reply{std::string(), command->counts};
  // Command names are distinct, so at most one of the tests from here on matches and sets the
  // text.
  for (size_t family = 0; family < kFamilies.size(); ++family) {
    if (name == kFamilyCommands[family][0]) reply.text = SetLevel(family, argv[1]);
    if (name == kFamilyCommands[family][1]) reply.text = GetLevel(family);
  }
  if (name == "controller-info/reload") reply.text = ReloadControllerList(argv[1]);
  if (name == "set/maintenance-mode") reply.text = SetMaintenanceMode(argv[1]);
  if (name == "get/maintenance-mode") reply.text = GetMaintenanceMode();
  if (name == "get/monitor-status") reply.text = AgentStatus();
  if (name == "get/voz-conn-status") reply.text = HubStatus();
  return reply;
}

std::string CliCommands::SetLevel(size_t family, const std::string& name) {
  const LevelFamily& f = kFamilies[family];
  const int32_t old = f.get();
  // An unknown name gives -1: the stored level stays as it is and the reply ends in "failed".
  const int level = CliLevelFromName(name);
  const std::string oldName = CliLevelName(old);
  // A lowered level would hide its own record: log it while it still shows.
  if (level <= old) LogLevelChange(f.label, oldName, name);
  std::string text = std::string("Setting ") + f.label + " logging level from " + oldName + " to " + name;
  if (level != -1) f.set(level);
  text += level != -1 ? " successfully" : " failed";
  // A raised level is logged after the change, when the new level applies. Going from error (2) to
  // debug (5) logs here, while going from debug to error logs above, before the store.
  if (level > old) LogLevelChange(f.label, oldName, name);
  return text;
}

std::string CliCommands::GetLevel(size_t family) {
  const LevelFamily& f = kFamilies[family];
  const std::string current = CliLevelName(f.get());
  PRX_LOG(OZN_INFO).put("CliServer: getting %s log level %s", f.label, current.c_str());
  return std::string("Current ") + f.label + " logging level is: " + current;
}

std::string CliCommands::SetMaintenanceMode(const std::string& argument) {
  PRX_LOG(OZN_INFO).put("CLI: Set Maintenance Mode %s", argument.c_str());
  // Without a ConfigManager the call is skipped and the reply is the failure text.
  const bool ok = config_ != nullptr && config_->SetMaintenanceMode(argument == "enabled");
  return ok ? "Maintenance Mode: " + argument : "Maintenance Mode setting failed";
}

std::string CliCommands::GetMaintenanceMode() {
  // A missing ConfigManager reads as "disabled".
  const char* state = config_ != nullptr && config_->IsMaintenanceMode() ? "enabled" : "disabled";
  PRX_LOG(OZN_INFO).put("CliServer: getting maintenance mode %s", state);
  return std::string("Maintenance Mode: ") + state;
}

std::string CliCommands::ReloadControllerList(const std::string& path) {
  if (config_ == nullptr) return "FAIL";
  // The load below uses the path returned here, not the text the client sent, so the file that was
  // checked by its resolved name is the one named to ConfigManager.
  const std::string file = ConfinedControllerInfoPath(config_->controllerInfoFile(), path);
  if (file.empty()) {
    PRX_LOG(OZN_ERROR).tag("errorCode:PRX0801").put("CliServer: refusing controller information outside its folder");
    return "FAIL";
  }
  if (!config_->LoadControllerInfo(file)) return "FAIL";
  // Reached after a successful load, so a refused or unreadable file triggers no replay.
  config_->ConfigReplay(true);
  return "OK";
}

std::string CliCommands::HubStatus() {
  std::vector<CliHubStatus> hubs;
  // With no source set, hubs stays empty and the client still gets valid JSON with an empty array.
  if (!sources_.hubs || !sources_.hubs(hubs)) {
    PRX_LOG(OZN_INFO).put("CliServer: voz cluster configuration not available");
  }
  json* list = json_array_create_empty();
  for (const CliHubStatus& hub : hubs) {
    json* entry = json_object_create();
    json_object_put_string(entry, "UUID", hub.uuid.c_str());
    json_object_put_string(entry, "STATUS", mpa::VozConnectionStateName(static_cast<uint32_t>(hub.state)));
    json_array_add(list, entry);
  }
  json* root = json_object_create();
  // json_object_put hands list over to root, as json_array_add did with each entry, so Serialized
  // frees everything through root.
  json_object_put(root, "voz connection status", list);
  std::string text = Serialized(root);
  PRX_LOG(OZN_INFO).put("CliServer: getting mpa voz connection status %s", text.c_str());
  return text;
}

// Both top-level keys are present in every reply. With no source set, "agent status" is an empty
// array and "threat state" an empty object.
std::string CliCommands::AgentStatus() {
  CliAgentReport report;
  if (sources_.agents) sources_.agents(report);
  json* agents = json_array_create_empty();
  for (const auto& [name, status] : report.agents) {
    json* entry = json_object_create();
    json_object_put_string(entry, "NAME", name.c_str());
    json_object_put_string(entry, "STATUS", status.c_str());
    json_array_add(agents, entry);
  }
  json* threat = json_object_create();
  // TNSTATE and THREAT are each left out when there is nothing to show, so a reader must allow for
  // either key being absent.
  if (report.hasThreatState && !report.tnState.empty()) {
    json* state = json_object_create();
    json_object_put_string(state, "STATE", report.tnState.c_str());
    json_object_put(threat, "TNSTATE", state);
  }
  if (report.hasThreatState && !report.threats.empty()) {
    json* threats = json_array_create_empty();
    for (const CliThreat& t : report.threats) {
      json* entry = json_object_create();
      json_object_put_string(entry, "ENTITY", t.entity.c_str());
      json_object_put_string(entry, "TYPE", t.type.c_str());
      json_array_add(threats, entry);
    }
    json_object_put(threat, "THREAT", threats);
  }
  json* root = json_object_create();
  json_object_put(root, "agent status", agents);
  json_object_put(root, "threat state", threat);
  std::string text = Serialized(root);
  PRX_LOG(OZN_INFO).put("CliServer: getting agent monitor status %s", text.c_str());
  return text;
}

}  // namespace ozn::OznProxy
