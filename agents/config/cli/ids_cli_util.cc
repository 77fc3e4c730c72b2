#include "agents/config/cli/ids_cli_util.h"

#include <boost/intrusive_ptr.hpp>
#include <set>

extern "C" {
#include "openvswitch/json.h"
#include "unixctl.h"
}

#include "agents/config/cli/cli_server.h"
#include "agents/config/cli/ids_app.h"
#include "agents/config/runtime/logger.h"

namespace CfgAgent {

const std::map<uint32_t, std::string> IdsCliUtil::_cfglevel2string = {
    {0, "off"}, {1, "fatal"}, {2, "error"}, {3, "warn"}, {4, "info"}, {5, "debug"}, {6, "trace"}};
const std::map<std::string, uint32_t> IdsCliUtil::_cfgstring2level = {
    {"off", 0}, {"fatal", 1}, {"error", 2}, {"warn", 3}, {"info", 4}, {"debug", 5}, {"trace", 6}};
const std::map<uint32_t, std::string> IdsCliUtil::_idslevel2string = {
    {0, "off"},    {1, "emergency"}, {2, "alert"}, {3, "critical"}, {4, "error"}, {5, "warning"},
    {6, "notice"}, {7, "info"},      {8, "perf"},  {9, "config"},   {10, "debug"}};
const std::map<std::string, uint32_t> IdsCliUtil::_idsstring2level = {
    {"off", 0},    {"emergency", 1}, {"alert", 2}, {"critical", 3}, {"error", 4}, {"warning", 5},
    {"notice", 6}, {"info", 7},      {"perf", 8},  {"config", 9},   {"debug", 10}};

namespace {

using AppPtr = boost::intrusive_ptr<IDSApp>;

// The application of the server that runs the command, held for the call.
AppPtr App() {
  CliServer* server = CliServer::Current();
  return server ? server->GetIdsApp() : AppPtr();
}

void Invalid(unixctl_conn* conn, const char* handler, const char* outer) {
  CFGAGENT_LOG(LEVEL_DEBUG, "%1: invalid input", handler);
  CliServer::SendReply(conn, std::string("{\"") + outer + "\" : {\"result\" : \"invalid input\"}}");
}

void Reply(unixctl_conn* conn, const char* handler, json* value) {
  const std::string text = CliServer::JsonText(value);
  CFGAGENT_LOG(LEVEL_DEBUG, "%1: Final json %2", handler, text);
  CliServer::SendReply(conn, text);
}

// {outer: {member: value}}
json* Wrapped(const char* outer, const char* member, json* value) {
  json* inner = json_object_create();
  json_object_put(inner, member, value);
  json* top = json_object_create();
  json_object_put(top, outer, inner);
  return top;
}

void Status(unixctl_conn* conn, bool engine) {
  const char* handler = engine ? "GetEngineStatus" : "GetStatus";
  const char* outer = engine ? "ids_engine_status" : "ids_status";
  AppPtr app = App();
  if (!app) return Invalid(conn, handler, outer);
  bool status = false;
  uint64_t uptime = 0;
  app->getStatus(engine, status, uptime);
  json* inner = json_object_create();
  json_object_put(inner, "status", json_boolean_create(status));
  json_object_put(inner, "uptime", json_integer_create(static_cast<long long>(uptime)));
  json* top = json_object_create();
  json_object_put(top, outer, inner);
  Reply(conn, handler, top);
}

void Profiles(unixctl_conn* conn, bool engine) {
  const char* handler = engine ? "GetEngineProfiles" : "GetProfiles";
  const char* outer = engine ? "ids_engine_profiles" : "ids_profiles";
  AppPtr app = App();
  if (!app) return Invalid(conn, handler, outer);
  std::set<std::string> names;
  app->getProfiles(engine, names);
  json* array = json_array_create_empty();
  for (const std::string& name : names) {
    json* entry = json_object_create();
    json_object_put_string(entry, "profile_id", name.c_str());
    json_array_add(array, entry);
  }
  json* top = json_object_create();
  json_object_put(top, outer, array);
  const std::string text = CliServer::JsonText(top);
  CFGAGENT_LOG(LEVEL_DEBUG, "%1: Found %2 profiles: %3", handler, names.size(), text);
  CliServer::SendReply(conn, text);
}

void GetLevel(unixctl_conn* conn, bool engine) {
  const char* handler = engine ? "GetEngineLogLevel" : "GetLogLevel";
  const char* outer = engine ? "ids_engine_loglevel" : "ids_loglevel";
  AppPtr app = App();
  if (!app) return Invalid(conn, handler, outer);
  uint32_t level = 0;
  app->GetEngineLogLevel(engine, level);
  const auto& names = engine ? IdsCliUtil::_idslevel2string : IdsCliUtil::_cfglevel2string;
  auto it = names.find(level);
  Reply(conn, handler, Wrapped(outer, "level", json_string_create(it != names.end() ? it->second.c_str() : "unknown")));
}

void SetLevel(unixctl_conn* conn, int argc, const char* argv[], bool engine) {
  const char* handler = engine ? "SetEngineLogLevel" : "SetLogLevel";
  const char* outer = engine ? "ids_setengineloglevel_status" : "ids_setloglevel_status";
  AppPtr app = App();
  const auto& levels = engine ? IdsCliUtil::_idsstring2level : IdsCliUtil::_cfgstring2level;
  auto it = argc > 1 ? levels.find(argv[1]) : levels.end();
  if (!app || it == levels.end()) return Invalid(conn, handler, outer);
  const bool result = app->SetEngineLogLevel(engine, it->second);
  Reply(conn, handler, Wrapped(outer, "result", json_boolean_create(result)));
}

// The engine's alert log or its writing of IDS events to syslog.
void GetFlag(unixctl_conn* conn, bool syslog) {
  const char* handler = syslog ? "GetSyslogStatus" : "GetEngineAlertLog";
  const char* outer = syslog ? "ids_engine_syslog_status" : "ids_engine_alertlog";
  AppPtr app = App();
  if (!app) return Invalid(conn, handler, outer);
  bool enabled = false;
  if (syslog) {
    app->GetSyslogStatus(enabled);
  } else {
    app->GetEngineAlertLog(enabled);
  }
  Reply(conn, handler, Wrapped(outer, "enabled", json_string_create(enabled ? "true" : "false")));
}

void SetFlag(unixctl_conn* conn, int argc, const char* argv[], bool syslog) {
  const char* handler = syslog ? "SetSyslogStatus" : "SetEngineAlertLog";
  const char* outer = syslog ? "ids_setsyslog_status" : "ids_setenginealertlog_status";
  AppPtr app = App();
  if (!app || argc < 2) return Invalid(conn, handler, outer);
  const bool enable = std::string(argv[1]) == "enable";
  const bool result = syslog ? app->SetSyslogStatus(enable) : app->SetEngineAlertLog(enable);
  json* top = Wrapped(outer, "result", json_boolean_create(result));
  if (enable) {
    json_object_put_string(top, "NOTE",
                           syslog ? "This feature to write IDS events to syslog has a heavy memory consumption, must "
                                    "be used solely for debugging!"
                                  : "This feature to write IDS events to fast.log has a heavy memory consumption, "
                                    "must be used solely for debugging!");
  }
  Reply(conn, handler, top);
}

}  // namespace

void IdsCliUtil::GetStatus(unixctl_conn* conn, int, const char*[], void*) { Status(conn, false); }
void IdsCliUtil::GetEngineStatus(unixctl_conn* conn, int, const char*[], void*) { Status(conn, true); }
void IdsCliUtil::GetProfiles(unixctl_conn* conn, int, const char*[], void*) { Profiles(conn, false); }
void IdsCliUtil::GetEngineProfiles(unixctl_conn* conn, int, const char*[], void*) { Profiles(conn, true); }

void IdsCliUtil::DumpProfile(unixctl_conn* conn, int argc, const char* argv[], void*) {
  const char* handler = "DumpProfile";
  AppPtr app = App();
  if (!app) return Invalid(conn, handler, "ids_dumpprofile_status");
  bool result = true;
  if (argc > 1) {
    CFGAGENT_LOG(LEVEL_INFO, "%1: Dumping profile %2", handler, argv[1]);
    result = app->DumpProfile(argv[1]);
  } else {
    CFGAGENT_LOG(LEVEL_INFO, "%1: Dumping all profiles", handler);
    std::set<std::string> names;
    app->getProfiles(false, names);
    for (const std::string& name : names) {
      CFGAGENT_LOG(LEVEL_INFO, "%1: Dumping profile %2", handler, name);
      result = app->DumpProfile(name) && result;
    }
  }
  Reply(conn, handler, Wrapped("ids_dumpprofile_status", "result", json_boolean_create(result)));
}

void IdsCliUtil::DumpSignatures(unixctl_conn* conn, int, const char*[], void*) {
  const char* handler = "DumpSignatures";
  AppPtr app = App();
  if (!app) return Invalid(conn, handler, "ids_dumpsignatures_status");
  Reply(conn, handler, Wrapped("ids_dumpsignatures_status", "result", json_boolean_create(app->DumpSignatures())));
}

void IdsCliUtil::GetLogLevel(unixctl_conn* conn, int, const char*[], void*) { GetLevel(conn, false); }
void IdsCliUtil::GetEngineLogLevel(unixctl_conn* conn, int, const char*[], void*) { GetLevel(conn, true); }
void IdsCliUtil::SetLogLevel(unixctl_conn* conn, int argc, const char* argv[], void*) {
  SetLevel(conn, argc, argv, false);
}
void IdsCliUtil::SetEngineLogLevel(unixctl_conn* conn, int argc, const char* argv[], void*) {
  SetLevel(conn, argc, argv, true);
}
void IdsCliUtil::GetEngineAlertLog(unixctl_conn* conn, int, const char*[], void*) { GetFlag(conn, false); }
void IdsCliUtil::SetEngineAlertLog(unixctl_conn* conn, int argc, const char* argv[], void*) {
  SetFlag(conn, argc, argv, false);
}
void IdsCliUtil::GetSyslogStatus(unixctl_conn* conn, int, const char*[], void*) { GetFlag(conn, true); }
void IdsCliUtil::SetSyslogStatus(unixctl_conn* conn, int argc, const char* argv[], void*) {
  SetFlag(conn, argc, argv, true);
}

void IdsCliUtil::GetEngineGlobalStats(unixctl_conn* conn, int, const char*[], void*) {
  const char* handler = "GetEngineGlobalStats";
  AppPtr app = App();
  if (!app) return Invalid(conn, handler, "ids_engine_globalstats");
  std::string text;
  app->GetEngineGlobalStats(text);
  CFGAGENT_LOG(LEVEL_DEBUG, "%1: Final json %2", handler, text);
  CliServer::SendReply(conn, text);
}

void IdsCliUtil::GetEngineProfileStats(unixctl_conn* conn, int, const char*[], void*) {
  CFGAGENT_LOG(LEVEL_WARN, "%1: not yet implemented", "GetEngineProfileStats");
  CliServer::SendReply(conn, "{\"ids_getengineprofile_stats\" : {\"result\" : \"not yet implemented\"}}");
}

}  // namespace CfgAgent
