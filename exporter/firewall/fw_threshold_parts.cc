// The firewall thresholds as the vertical's threshold thread and the
// "get/thresholds" command reach them.
#include <ctime>
#include <vector>

#include "exporter/firewall/cli_args.h"
#include "exporter/firewall/cli_reply.h"
#include "exporter/firewall/fw_wiring.h"
#include "fw_thresholds/thresholds_manager.h"

namespace ozn::exporter::firewall {
namespace {

// The root is made at start-up (StartLumoThresholds); until then, and when
// it cannot be made, a pass does nothing.
class ThresholdsAdapter : public ThresholdMonitor {
 public:
  void MonitorThresholds() override {
    if (CLumoThresholdsManager* root = CLumoThresholdsManager::GetInstance()) root->MonitorThresholds();
  }
};


json* MonitorObject(const MonitorSnapshot& m, std::time_t now) {
  json* object = json_object_create();
  json_object_put(object, "raised", json_boolean_create(m.raised));
  json_object_put(object, "eventTime", json_integer_create(static_cast<long long>(m.raised ? m.eventTime : 0)));
  json_object_put(object, "thresholdVal", Uint(m.thresholdVal));
  json_object_put(object, "currentVal", Uint(m.currentVal));
  json_object_put(object, "customVal1", Uint(m.customVal1));
  json_object_put(object, "customVal2", Uint(m.customVal2));
  json_object_put(object, "tolerance", Uint(m.tolerance));
  json_object_put(object, "peakWindowVal", Uint(m.peakWindowVal));
  json_object_put(object, "peakWindowTimeLapsed", json_string_create(FormatElapsed(m.peakWindowTime, now).c_str()));
  json_object_put(object, "peakEverVal", Uint(m.peakEverVal));
  json_object_put(object, "peakEverTimeLapsed", json_string_create(FormatElapsed(m.peakEverTime, now).c_str()));
  return object;
}

}  // namespace

std::shared_ptr<ThresholdMonitor> ThresholdsMonitor() { return std::make_shared<ThresholdsAdapter>(); }

json* ThresholdsList(ThresholdManager& monitors, std::time_t now) {
  json* list = json_array_create_empty();
  for (const MonitorSnapshot& m : monitors.Snapshots()) {
    json* entry = json_object_create();
    json_object_put(entry, "monName", json_string_create(m.monName.c_str()));
    json_object_put(entry, "monitor", MonitorObject(m, now));
    json_array_add(list, entry);
  }
  return list;
}

ListQuery ThresholdsQuery() {
  return [](const std::vector<std::string>&) -> json* {
    CLumoThresholdsManager* root = CLumoThresholdsManager::GetInstance();
    if (root == nullptr || root->monitorManager() == nullptr) return json_array_create_empty();
    return ThresholdsList(*root->monitorManager(), std::time(nullptr));
  };
}

}  // namespace ozn::exporter::firewall
