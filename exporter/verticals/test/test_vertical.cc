#include "exporter/verticals/test/test_vertical.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>

#include "exporter/aggsvc/agg_service_client.h"
#include "talvor/ozn/agg_service/simple/simple_l2.pb.h"

namespace ozn::exporter {

TestVertical::TestVertical(std::string counters_path)
    : Vertical(kName, false), countersPath_(std::move(counters_path)) {}

namespace {

constexpr const char* kBlanks = " \t\r\v\f";

// Takes the next blank-separated field off the front of `line`.
std::string_view NextField(std::string_view& line) {
  const size_t start = line.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return line = {};
  line.remove_prefix(start);
  const std::string_view field = line.substr(0, line.find_first_of(kBlanks));
  line.remove_prefix(field.size());
  return field;
}

}  // namespace

// Read at every pull, so split in place rather than through a stream a line.
std::map<std::string, std::map<std::string, int64_t>> TestVertical::ReadCounters() const {
  std::map<std::string, std::map<std::string, int64_t>> out;
  std::ifstream in(countersPath_, std::ios::binary);
  std::ostringstream whole;
  whole << in.rdbuf();
  const std::string text = whole.str();
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    const std::string_view target = NextField(line);
    const std::string_view counter = NextField(line);
    std::string_view number = NextField(line);
    if (!number.empty() && number.front() == '+') number.remove_prefix(1);
    int64_t value = 0;
    if (counter.empty() || number.empty() ||
        std::from_chars(number.data(), number.data() + number.size(), value).ec != std::errc()) {
      continue;
    }
    out[std::string(target)][std::string(counter)] = value;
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
