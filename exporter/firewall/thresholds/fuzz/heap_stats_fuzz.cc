// The heap statistics script's output, as the readings take it: cut into
// lines, each parsed, and the whole fed to the heap monitors.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fw_thresholds/heap_stats.h"
#include "fw_thresholds/lumo_thresholds.h"

namespace {

using namespace ozn::exporter;

// A device channel that never opens, so the target runs without a firewall device.
class NoDevice : public CLumoIoctlQEV {
 public:
  bool Open() override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Owns the bytes for the whole call: the line views below point into it and the script runner
  // captures it by reference.
  const std::string output(reinterpret_cast<const char*>(data), size);
  for (std::string_view line : HeapStatsLines(output, CLumoThresholdsQEV::kHeapOutputLimit)) {
    if (auto parsed = ParseHeapStatsLine(line)) {
      // The parser refuses fields at their capacity, so this trap fires only if that bound is
      // broken.
      if (parsed->name.size() >= HeapStatsLine::kNameCapacity || parsed->type.size() >= HeapStatsLine::kTypeCapacity)
        __builtin_trap();
      (void)JsonEscaped(parsed->name);
    }
  }
  // Shared by successive inputs, so monitors not deleted at the end of one run would carry over
  // into the next.
  static auto manager = std::make_shared<ThresholdManager>();
  CLumoThresholdsQEV once(manager, CLumoThresholdsQEV::Settings{
      std::make_unique<NoDevice>(),
      [&output](const std::string&, uint32_t limit, std::chrono::seconds) {
        return std::optional<std::string>(output.substr(0, limit));
      },
      "/bin/lumo_heap_stats.sh", std::chrono::seconds(1)});
  once.Poll();
  once.Poll();
  // IsStale() needs a stale count above 1, hence two markings before the deletion.
  manager->MarkAllStale();
  manager->MarkAllStale();
  manager->DeleteStaleMonitors();
  return 0;
}
