#include "exporter/verticals/test/test_vertical.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string_view>
#include <utility>

#include "exporter/aggsvc/agg_service_client.h"
#include "talvor/ozn/agg_service/simple/simple_l2.pb.h"

namespace ozn::exporter {

TestVertical::TestVertical(std::string counters_path)
    : Vertical(kName, false), countersPath_(std::move(counters_path)) {}

namespace {

// The blanks that part fields: a test per character, where a search of
// the set of them would cost a call per character.
constexpr bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Takes the next blank-separated field off the front of `line`.
std::string_view NextField(std::string_view& line) {
  size_t start = 0;
  while (start < line.size() && IsBlank(line[start])) ++start;
  if (start == line.size()) return line = {};
  line.remove_prefix(start);
  size_t end = 0;
  while (end < line.size() && !IsBlank(line[end])) ++end;
  const std::string_view field = line.substr(0, end);
  line.remove_prefix(end);
  return field;
}

}  // namespace

std::string TestVertical::ReadText() const {
  std::ifstream in(countersPath_, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const std::streamoff size = in.tellg();
  if (size <= 0) return {};
  std::string text(size_t(size), '\0');
  in.seekg(0);
  in.read(text.data(), size);
  // Cut short by a writer truncating the file meanwhile.
  text.resize(size_t(in.gcount()));
  return text;
}

// Read at every pull: split in place and sorted once, rather than built
// into nested maps a node per line.
std::vector<TestVertical::Line> TestVertical::SplitCounters(std::string_view rest) {
  std::vector<Line> lines;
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
    lines.push_back({target, counter, value});
  }
  auto key = [](const Line& l) { return std::pair(l.target, l.counter); };
  std::stable_sort(lines.begin(), lines.end(), [&](const Line& a, const Line& b) { return key(a) < key(b); });
  // Of a repeated pair the last line counts.
  std::vector<Line> kept;
  kept.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i + 1 < lines.size() && key(lines[i]) == key(lines[i + 1])) continue;
    kept.push_back(lines[i]);
  }
  return kept;
}

std::map<std::string, std::map<std::string, int64_t>> TestVertical::ReadCounters() const {
  std::map<std::string, std::map<std::string, int64_t>> out;
  const std::string text = ReadText();
  for (const Line& line : SplitCounters(text)) out[std::string(line.target)][std::string(line.counter)] = line.value;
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
    const std::string text = ReadText();
    const std::vector<Line> lines = SplitCounters(text);
    std::shared_ptr<ITargetStatsStore> store;
    std::string target, name;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i == 0 || lines[i].target != lines[i - 1].target) {
        target.assign(lines[i].target);
        store = factory->GetTargetStatsStore(target, kTargetType, "", "");
      }
      if (!store) continue;
      name.assign(lines[i].counter);
      store->AddStat(name, lines[i].value, false);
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
