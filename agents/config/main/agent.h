// Start-up and shut-down of realizerd: everything long-lived is created here,
// in order, and released in reverse after the main loop ends on SIGINT or
// SIGTERM.
#pragma once

#include <functional>

namespace CfgAgent {

// 0 after a normal shut-down; -1 for a usage error, a configuration file
// that is missing or not well-formed, or a failed start.
int RealizerdMain(int argc, char** argv);
// Runs `body` the way main does: an allocation failure ends the process at
// once with status 1; any other exception is logged and gives -1.
int RunRealizerd(int argc, char** argv, const std::function<int(int, char**)>& body = RealizerdMain);

}  // namespace CfgAgent
