// Running the host's own tools: a shell command whose status is all that
// matters, or a program whose standard output and error are collected.
//
// A command line built from store data must go through ExecCommandLine or
// ForkExecCommand (argument vector, no shell), never RunSystemCommand.
// No state: callable from several threads; each call blocks for the run.
#pragma once

#include <string>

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

}  // namespace CfgAgent
