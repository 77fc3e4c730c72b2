// Reply building shared by the command handlers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include "openvswitch/json.h"
}

struct unixctl_conn;

namespace ozn::exporter::firewall {

inline constexpr const char* kNone = "none";

// An unsigned counter as a JSON integer.
json* Uint(uint64_t value);
// Sends the object's compact text; takes the object.
void Reply(unixctl_conn* conn, json* object);
// An object with one member.
json* Member(const char* name, json* value);
// The array, or ["none"] when it is empty.
json* ListOrNone(json* array, const char* none = kNone);
json* StringList(const std::vector<std::string>& texts, const char* none = kNone);
// The arguments after the command name.
std::vector<std::string> Arguments(int argc, const char* argv[]);

// Handlers of the flow-analytics commands.
void GetPaceConfig(unixctl_conn* conn, int argc, const char* argv[], void* aux);
void SetPaceConfig(unixctl_conn* conn, int argc, const char* argv[], void* aux);
void GetPaceMasks(unixctl_conn* conn, int argc, const char* argv[], void* aux);
void SetPaceMasks(unixctl_conn* conn, int argc, const char* argv[], void* aux);
void SetPaceDump(unixctl_conn* conn, int argc, const char* argv[], void* aux);
void GetPaceFlows(unixctl_conn* conn, int argc, const char* argv[], void* aux);
void GetPaceStats(unixctl_conn* conn, int argc, const char* argv[], void* aux);
void GetPaceKafkaCfg(unixctl_conn* conn, int argc, const char* argv[], void* aux);

}  // namespace ozn::exporter::firewall
