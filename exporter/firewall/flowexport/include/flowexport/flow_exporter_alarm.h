// The managers' view of whether the brokers take the flow records: a
// delivery that timed out raises "tn_flow_exporter_disconnected", any
// delivery that went through, or the broker connection's tear-down,
// clears it. The broker client reports each delivery here.
#pragma once

#include <cstdint>
#include <memory>

#include "exporter/core/alarm_manager.h"

class FlowExporterAlarm {
 public:
  static constexpr uint16_t kFeatureId = 9;
  static constexpr uint16_t kEventType = 7;
  static constexpr const char* kInstance = "tn_flow_exporter_disconnected";
  // The broker client's codes of a delivery that timed out: its message and
  // operation time-outs, and the broker's request time-out.
  static constexpr int kMessageTimedOut = -192;
  static constexpr int kOperationTimedOut = -185;
  static constexpr int kRequestTimedOut = 7;

  // Registers the feature with the manager (none: the alarm is dropped)
  // and starts it.
  explicit FlowExporterAlarm(ozn::exporter::AlarmManager* manager);

  // 0 for a delivered message, else the client's error code.
  void OnDelivery(int error_code);
  void Clear();
  bool Raised() const;

  // The event source's configuration callback: the managers' settings of
  // the event type go to the alarm manager.
  static int32_t ConfigCallback(EventTypeCfgSampleChg* configs, int32_t count);

 private:
  void Update(bool raise);

  std::shared_ptr<ozn::exporter::Feature> feature_;
};
