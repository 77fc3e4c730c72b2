// Running the host's own tools: a shell command whose status is all that
// matters, or a program whose standard output and error are collected.
//
// A command line built from store data must go through ExecCommandLine or
// ForkExecCommand (argument vector, no shell), never RunSystemCommand.
// No state: callable from several threads; each call blocks for the run.
#pragma once

#include <list>
#include <string>
#include <utility>

namespace CfgAgent {

// Through /bin/sh: -1 when it could not run, else its exit code (or the raw
// wait status when it did not end normally).
int RunSystemCommand(const std::string& command);
// argv[0] is the program's path, the vector ends with a null pointer. Both
// outputs are read to their end, so a child filling either pipe never
// stalls. -1 on failure (not started, no output for 60 s, a read error);
// the child's exit status does not change the result.
int ForkExecCommand(char* const argv[], std::string& output, std::string& error);
// The line split at spaces; a first word without "/" runs from /bin/.
bool ExecCommandLine(const std::string& line, std::string& output, std::string& error);

// (interface name, switch-port identifier)
using HxknicEntry = std::pair<std::string, std::string>;
using HxknicList = std::list<HxknicEntry>;

// The administration tools' JSON: keys match without regard to case, only
// string values count, an element without a key is logged and skipped.
void ParseHxknicList(const std::string& json, const char* portKey, HxknicList& list);
bool ParseHxknicIpv4(const std::string& json, const char* addressKey, const char* netmaskKey, std::string& address,
                     std::string& netmask);
bool HasManagementTag(const std::string& json);
// The address of the interface on the given switch port (hostadmin).
bool GetMgmtHxknicAddress(const std::string& portId, std::string& address, std::string& netmask);
// The address of the first interface tagged "Management" (qevcli).
bool GetMgmtHxknicIp(std::string& address);

}  // namespace CfgAgent
