// The vertical that fills the list until the areas' own verticals exist: it
// answers status, summation, overwrite and on-demand pulls from counters read,
// at every pull, from a file of "target counter value" lines.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "exporter/verticals/vertical.h"

namespace ozn::exporter {

class TestVertical : public Vertical {
 public:
  static constexpr const char* kName = "AggSvc-Test";
  static constexpr const char* kTargetType = "test_target";

  explicit TestVertical(std::string counters_path);
  const char* GetName() const override { return "test"; }
  void RegisterCallbacks(std::shared_ptr<AggServiceClient> client) override;

  // target -> counter -> value; empty when the file is absent or unreadable.
  std::map<std::string, std::map<std::string, int64_t>> ReadCounters() const;

  // One counter line, its fields viewing the text it was split from.
  struct Line {
    std::string_view target;
    std::string_view counter;
    int64_t value;
  };
  // The text's valid lines sorted by target then counter, the last of
  // repeated pairs kept: the order and values ReadCounters gives.
  static std::vector<Line> SplitCounters(std::string_view text);

 private:
  std::string ReadText() const;

  const std::string countersPath_;
};

}  // namespace ozn::exporter
