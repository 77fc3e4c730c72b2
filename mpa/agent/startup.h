// What busagentd does before its engine runs: the command line, the
// product-version check against the issue file, the SIGUSR1 log-level
// toggle and the growing wait between starts on a bad configuration.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace OznMpa {

inline constexpr const char* kDefaultConfigFile = "/etc/talvor/ozn-mpa/mpaconfig.json";
inline constexpr const char* kDefaultIpcListenPort = "9002";
inline constexpr const char* kIssueFile = "/etc/ozn_issue";

// The agent's own version and build.
inline constexpr int kMpaMajor = 3;
inline constexpr int kMpaMinor = 0;
inline constexpr int kMpaRelease = 0;
inline constexpr int kMpaPatch = 0;
inline constexpr const char* kMpaQualifier = "0";
inline constexpr int kMpaBuild = 0;

// System files under $OZN_MPA_ROOT when set, so a test can give its own.
std::string SystemPath(const char* path);

// The process-wide settings main fills before any component exists.
extern const char* gMpaConfigFile;

// Reads -c, -p and -v into the settings (the arguments themselves, not
// copies). -1 to go on; otherwise the status to exit with (0 after -v with
// its line on `out`, 255 after the usage line on `err`).
int ParseCommandLine(int argc, char** argv, std::ostream& out, std::ostream& err);

// "version: 3.0.0.0.0": what the issue file's first line holds before its
// last dot.
std::string ExpectedVersionText();
// The build number after that dot; 0 when the file is missing or its line
// has no dot; -1 when the version differs.
int32_t ReadBuildNumber(const std::string& issuePath = kIssueFile);

// INFO goes to DEBUG, DEBUG or finer back to INFO, anything coarser to INFO
// without a line.
void ToggleLogLevel();
// Blocks SIGUSR1 for this thread and those it starts later, ignores
// SIGPIPE, and has a thread of its own take each SIGUSR1 and toggle the
// level there, outside the signal context.
void SetupSignals();

// The wait before the next start after a bad configuration: 10, 20, 40,
// then 60 seconds for ever.
inline constexpr unsigned kFirstConfigRetry = 5;
unsigned NextConfigRetry(unsigned delaySeconds);

}  // namespace OznMpa

extern const char* gMpaIpcListenPort;
extern bool gIsMpNode;
// From the issue file at start-up.
extern int32_t gOznBuildNumber;
