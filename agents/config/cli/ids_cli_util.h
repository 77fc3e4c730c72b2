// Commands through which an operator inspects and tunes the intrusion-
// detection application and its engine. Every reply is a normal one whose
// text is JSON; bad input (no application, an unknown level name, a missing
// argument) gets the command's fixed "invalid input" text.
#pragma once

#include <cstdint>
#include <map>
#include <string>

struct unixctl_conn;

namespace CfgAgent {

class IdsCliUtil {
 public:
  static void GetStatus(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetEngineStatus(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetProfiles(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetEngineProfiles(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void DumpProfile(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void DumpSignatures(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetLogLevel(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetEngineLogLevel(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void SetLogLevel(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void SetEngineLogLevel(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetEngineAlertLog(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void SetEngineAlertLog(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetSyslogStatus(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void SetSyslogStatus(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetEngineGlobalStats(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetEngineProfileStats(unixctl_conn* conn, int argc, const char* argv[], void* aux);

  // The agent's and the engine's level names, both ways.
  static const std::map<uint32_t, std::string> _cfglevel2string;
  static const std::map<std::string, uint32_t> _cfgstring2level;
  static const std::map<uint32_t, std::string> _idslevel2string;
  static const std::map<std::string, uint32_t> _idsstring2level;
};

}  // namespace CfgAgent
