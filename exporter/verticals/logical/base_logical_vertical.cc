#include "exporter/verticals/logical/base_logical_vertical.h"

namespace ozn::exporter {

void BaseLogicalVertical::RegisterCallbacks(std::shared_ptr<AggServiceClient> client) {
  RegisterStatusHandlers(client);
  // The callables hold a plain pointer: the client holds the vertical,
  // which outlives them.
  client->RegisterOnDemandStatsHandler(
      [this](const TargetContextList& targets, std::shared_ptr<IStatsStoreFactory> factory) {
        UpdateOnDemandStatistics(targets, std::move(factory));
      },
      [this](const TargetContextNewList& targets, std::shared_ptr<IStatsStoreFactory> factory) {
        UpdateOnDemandStatistics(targets, std::move(factory));
      });
  client->RegisterPollStatsHandler([this](PollStatType type, std::shared_ptr<IStatsStoreFactory> factory) {
    UpdatePollStatistics(type, std::move(factory));
  });
}

}  // namespace ozn::exporter
