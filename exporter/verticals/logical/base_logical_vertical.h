// The base of the switching, bridging, routing and load-balancer verticals:
// registers the status handlers of its area (one per message type, each
// bound to the vertical and dispatched through it), then its on-demand and
// poll statistics handlers.
#pragma once

#include <memory>
#include <string>

#include "exporter/aggsvc/agg_service_client.h"
#include "exporter/verticals/vertical.h"

namespace ozn::exporter {

class BaseLogicalVertical : public Vertical {
 public:
  explicit BaseLogicalVertical(std::string name) : Vertical(std::move(name), true) {}

  const char* GetName() const override { return name.c_str(); }
  void RegisterCallbacks(std::shared_ptr<AggServiceClient> client) override;
  // Each area's base registers its status types here.
  virtual void RegisterStatusHandlers(std::shared_ptr<AggServiceClient> client) {}
  virtual void UpdateOnDemandStatistics(const TargetContextList& targets,
                                        std::shared_ptr<IStatsStoreFactory> factory) = 0;
  virtual void UpdateOnDemandStatistics(const TargetContextNewList& targets,
                                        std::shared_ptr<IStatsStoreFactory> factory) {}
  virtual void UpdatePollStatistics(PollStatType type, std::shared_ptr<IStatsStoreFactory> factory) = 0;

 protected:
  // Registers `handler` (an operation of the derived vertical) for T, bound
  // to this vertical.
  template <typename T, typename Self>
  void RegisterStatus(AggServiceClient& client,
                      void (Self::*handler)(const PullTargetList&, std::vector<std::shared_ptr<T>>&)) {
    Self* self = static_cast<Self*>(this);
    client.RegisterStatusHandler<T>(
        [self, handler](const PullTargetList& targets, std::vector<std::shared_ptr<T>>& out) {
          (self->*handler)(targets, out);
        });
  }
};

}  // namespace ozn::exporter
