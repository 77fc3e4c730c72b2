// Root of every statistics vertical: the unit that answers the managers'
// aggregation service for one area of the host.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace ozn::exporter {

class AggServiceClient;

// The poll pull a vertical is asked to fill.
enum PollStatType : int32_t {
  POLL_STAT_OVERWRITE = 0,
  POLL_STAT_SUMMATION = 1,
};

class Vertical {
 public:
  Vertical(std::string name, bool baseline_new_targets)
      : name(std::move(name)), baselineNewTargets(baseline_new_targets) {}
  virtual ~Vertical();
  Vertical(const Vertical&) = delete;
  Vertical& operator=(const Vertical&) = delete;

  virtual const char* GetName() const = 0;
  // Called once, by whoever creates the vertical's client, before the
  // client is set up.
  virtual void RegisterCallbacks(std::shared_ptr<AggServiceClient> client) = 0;

  const std::string name;
  // When set, a target seen for the first time in a summation pull only
  // sets the baseline.
  const bool baselineNewTargets;
  // The managers' version as last recorded by the client.
  uint32_t mpMajorVersion = 0;
  uint32_t mpMinorVersion = 0;
};

}  // namespace ozn::exporter
