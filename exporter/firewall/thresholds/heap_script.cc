// The heap statistics script through the exporter's child command runner.
#include <string>
#include <vector>

#include "exporter/aggsvc/base/agg_log.h"
#include "fw_thresholds/lumo_thresholds.h"
#include "fwrunner/command_runner.h"

namespace ozn::exporter {

HeapScriptRunner ChildHeapScriptRunner() {
  return [](const std::string& path, uint32_t limit,
            std::chrono::seconds timeout) -> std::optional<std::string> {
    std::string out(size_t(limit) + 1, '\0');
    int32_t length = int32_t(limit);
    std::vector<char> arg0(path.begin(), path.end());
    arg0.push_back('\0');
    char* const argv[] = {arg0.data(), nullptr};
    // A started script gives its output whatever its status: one stopped on
    // its time limit still has its lines read so far.
    const firewall::ChildRun run = firewall::RunCommandWithTimeoutOZN(
        path.c_str(), argv, out.data(), &length, nullptr, nullptr, nullptr, 0, int32_t(timeout.count()));
    if (!run.started) length = -1;
    if (length < 0) {
      AGG_LOG(OZN_DEBUG).put("Failed to run %s (rc=%d, buf=%s, len=%d)\n", path.c_str(), int(run.started), "", length);
      return std::nullopt;
    }
    out.resize(size_t(length));
    return out;
  };
}

}  // namespace ozn::exporter
