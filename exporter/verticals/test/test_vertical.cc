#include "exporter/verticals/test/test_vertical.h"

#include <fstream>
#include <sstream>

#include "exporter/aggsvc/agg_service_client.h"
#include "talvor/ozn/agg_service/simple/simple_l2.pb.h"

namespace ozn::exporter {

TestVertical::TestVertical(std::string counters_path)
    : Vertical(kName, false), countersPath_(std::move(counters_path)) {}

std::map<std::string, std::map<std::string, int64_t>> TestVertical::ReadCounters() const {
  std::map<std::string, std::map<std::string, int64_t>> out;
  std::ifstream in(countersPath_);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string target, counter;
    int64_t value = 0;
    if (fields >> target >> counter >> value) out[target][counter] = value;
  }
  return out;
}

void TestVertical::RegisterCallbacks(std::shared_ptr<AggServiceClient> client) {
  using PortStatus = talvor::ozn::agg_service::simple::HostLogicalPortStatusMsg;
  // A status pull names its targets: each one the file counts is up.
  client->RegisterStatusHandler<PortStatus>([this](const PullTargetList& targets,
                                                   std::vector<std::shared_ptr<PortStatus>>& out) {
    auto all = ReadCounters();
    auto status = std::make_shared<PortStatus>();
    for (const auto& t : targets) {
      if (all.count(t->GetId()) != 0) status->add_port_status()->set_logical_port_id(t->GetId());
    }
    out.push_back(status);
  });
  client->RegisterPollStatsHandler([this](PollStatType, std::shared_ptr<IStatsStoreFactory> factory) {
    for (const auto& [target, counters] : ReadCounters()) {
      auto store = factory->GetTargetStatsStore(target, kTargetType, "", "");
      if (!store) continue;
      for (const auto& [name, value] : counters) store->AddStat(name, value, false);
    }
  });
  client->RegisterOnDemandStatsHandler(
      [this](const TargetContextList& targets, std::shared_ptr<IStatsStoreFactory> factory) {
        auto all = ReadCounters();
        for (const auto& t : targets) {
          auto found = all.find(t->targetId);
          if (found == all.end()) continue;
          const auto& key = t->metaData;
          auto store = factory->GetTargetStatsStore(t->targetId, key.targetType, key.parentId, key.parentType);
          if (!store) continue;
          for (const auto& [name, value] : found->second) store->AddStat(name, value, false);
        }
      },
      [](const TargetContextNewList&, std::shared_ptr<IStatsStoreFactory>) {});
}

}  // namespace ozn::exporter
