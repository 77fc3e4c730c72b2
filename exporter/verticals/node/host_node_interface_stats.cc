// Interface counters of the host's NICs, read from the system-information
// shell and recorded per interface: named counters for managers up to 2.3,
// one vector in a fixed order (-1: no value) for later ones.
#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/aggsvc/stores/error_store.h"
#include "exporter/verticals/node/host_tool_lines.h"
#include "exporter/verticals/node/qev_host_node_status_vertical.h"
#include "exporter/verticals/tools/exporter_tools.h"

namespace ozn::exporter {
namespace {

constexpr const char* kParseError = "errorCode:MPA12102";
// The counters every interface records, in this order.
constexpr const char* kRecorded[] = {"rx_bytes", "rx_packets", "rx_errors",  "rx_dropped", "tx_bytes",
                                     "tx_packets", "tx_errors", "tx_dropped", "tx_carrier"};

// Text made up of blanks alone returns empty before the substr, since a begin of npos would make
// substr throw. For " rx_bytes " begin is 1 and the last kept character is at 8, so the length is
// 8 - 1 + 1 = 8.
std::string Trimmed(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t\r\n\v\f");
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t\r\n\v\f") - begin + 1);
}

// A counter's value; none for an empty name or text, and none with two
// lines for a text that is no number.
std::optional<int64_t> CounterValue(const std::string& key, const std::string& value, bool byIndex) {
  static constexpr const char* kOp = "Add_stat";
  // Callers pass an empty text for a counter the tool did not report, so that case leaves without
  // a log line; text that is present but not numeric is logged as an error.
  if (key.empty() || value.empty()) return std::nullopt;
  const auto number = node::StringToInt(value);
  if (!number) {
    AGG_LOG(OZN_ERROR).tag(kParseError).put("[%s][%s] %s value not found for key \n", node::kVerticalLabel, kOp,
                                            key.c_str());
    if (byIndex) {
      AGG_LOG(OZN_ERROR).tag(kParseError).put("[%s][%s] Failed to add stat for key %s", node::kVerticalLabel, kOp,
                                              key.c_str());
    } else {
      AGG_LOG(OZN_ERROR).tag(kParseError).put("[%s][%s] Failed to add stat %s", node::kVerticalLabel, kOp,
                                              key.c_str());
    }
  }
  return number;
}

// Adds what one interface's read found; nothing found adds no entry.
void Merge(node::StatsTable& stats, const std::string& intf, const node::InterfaceStats& found) {
  // The early return matters because stats[intf] would create the entry: SetInterfaceStatistics
  // takes a missing entry as a failed read and reports it as an error on the target. A counter
  // already present is overwritten.
  if (found.empty()) return;
  for (const auto& [stat, value] : found) stats[intf][stat] = value;
}

}  // namespace

// Gives each counter its position in the vector that AddStatByIndex fills, so the order here is
// the layout of what is recorded. rx_frame (4) and tx_colls (9) hold places although kRecorded
// lacks them, so they keep their -1 and tx_carrier lands at 10. The map must be filled before the
// first pull, which the constructor does.
void QevHostNodeStatusVertical::InitInterfaceStatIndexMap() {
  static constexpr const char* kOrder[] = {"rx_bytes", "rx_packets", "rx_errors", "rx_dropped", "rx_frame", "tx_bytes",
                                           "tx_packets", "tx_errors", "tx_dropped", "tx_colls", "tx_carrier"};
  int32_t index = 0;
  for (const char* stat : kOrder) statIndex_[stat] = index++;
}

void QevHostNodeStatusVertical::GetPxnicStatistics(const std::string& nic, node::StatsTable& stats) {
  static constexpr const char* kOp = "GetPxnicStatistics";
  const std::string command = "sysprobe -e get /net/pNics/" + nic + "/stats";
  AGG_LOG(OZN_DEBUG).put("[%s][%s] Doing popen() of %s", node::kVerticalLabel, kOp, command.c_str());
  node::InterfaceStats found;
  node::ForEachToolLine(kOp, command, 2, [&found](const std::string& line) { node::ParsePxnicStatsLine(line, found); });
  Merge(stats, nic, found);
}

void QevHostNodeStatusVertical::GetHxkStatistics(const std::string& intf, node::StatsTable& stats) {
  // The instance name is part of the path to query, so RefreshNetstackMap has to have seen this
  // interface before; an unknown one is logged and gets no entry.
  const auto netstack = netstackMap_.find(intf);
  if (netstack == netstackMap_.end()) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA12003").put("[%s][%s] Unable to find netstack for intf %s",
                                                     node::kVerticalLabel, "GetHxkStatistics", intf.c_str());
    return;
  }
  const std::string command = "sysprobe -e get /net/tcpip/instances/" + netstack->second + "/vNics/" + intf + "/stats";
  const auto output = ExecOutput(command.c_str(), node::kHxkStatsBufferSize);
  if (!output) return;
  node::InterfaceStats found;
  // The parser stores counters as it goes and its result is not consulted, so those read before a
  // line it refuses are still merged.
  node::ParseHxkStats(*output, node::kHxkStatsBufferSize, found);
  Merge(stats, intf, found);
}

void QevHostNodeStatusVertical::CollectInterfaceStatistics(const std::vector<std::string>& names,
                                                           node::StatsTable& stats) {
  for (const std::string& name : names) {
    // The name alone picks the reader, and "hxk" is tested first. A name with neither part is
    // skipped here and later reported by SetInterfaceStatistics as having no statistics.
    if (name.find("hxk") != std::string::npos) {
      GetHxkStatistics(name, stats);
    } else if (name.find("pxnic") != std::string::npos) {
      GetPxnicStatistics(name, stats);
    }
  }
}

void QevHostNodeStatusVertical::AddStatByName(const std::string& name, const std::string& value,
                                              ITargetStatsStore& store) {
  const std::string key = Trimmed(name);
  // An absent counter ends here quietly, so a named store gets no value at all for it rather than
  // a 0 or a -1.
  const auto number = CounterValue(key, value, false);
  if (!number) return;
  if (store.AddStat(key, *number, false) < 0) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA12004").put("[%s][%s] Failed to add stat %s", node::kVerticalLabel,
                                                     "Add_stat", key.c_str());
  }
}

void QevHostNodeStatusVertical::AddStatByIndex(const std::string& name, const std::string& value,
                                               std::vector<int64_t>& vector) {
  const std::string key = Trimmed(name);
  const auto number = CounterValue(key, value, true);
  if (!number) return;
  const auto index = statIndex_.find(key);
  // The vector's length comes from GetInterfaceStatCount and the position from statIndex_, so the
  // two are checked against each other before the write. With a length of 10, tx_carrier at 10
  // would be refused and logged, while tx_dropped at 8 would be stored.
  if (index == statIndex_.end() || size_t(index->second) >= vector.size()) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPALOGERR_IF_STATS_SET_FAILED").put("Failed to add stat for key %s", key.c_str());
    return;
  }
  vector[size_t(index->second)] = *number;
}

void QevHostNodeStatusVertical::SetInterfaceStatistics(IStatsStoreFactory& factory,
                                                       const std::vector<std::string>& names,
                                                       const node::StatsTable& stats) {
  static constexpr const char* kOp = "SetInterfaceStatistics";
  const std::shared_ptr<IErrorStore> errors = factory.GetErrorStore();
  // Asked once for the whole call: it selects both the store overload and the way of recording,
  // and the two must match.
  const bool named = UseNamedCounters();
  for (const std::string& name : names) {
    const auto found = stats.find(name);
    if (found == stats.end()) {
      if (errors) errors->AddTargetError(name, kTargetType, "", "", kNoStatsError);
      AGG_LOG(OZN_ERROR).tag("errorCode:MPA12003").put("[%s][%s] Unable to set stats for intf: %s\n",
                                                       node::kVerticalLabel, kOp, name.c_str());
      continue;
    }
    // Looks a counter up without inserting it, and returns an empty text for a missing one, which
    // CounterValue turns into no value. For an hxk interface that is the case for tx_carrier, as
    // its label table has none.
    auto valueOf = [&found](const char* stat) {
      const auto value = found->second.find(stat);
      return value == found->second.end() ? std::string() : value->second;
    };
    // A target the pull has marked for error gets no store.
    const std::shared_ptr<ITargetStatsStore> store =
        named ? factory.GetTargetStatsStore(name, kTargetType, "", "") : factory.GetTargetStatsStore(0, name, "");
    if (!store) {
      AGG_LOG(OZN_ERROR).tag("errorCode:MPA12003").put("[%s][%s] No statistics store for intf %s, skipped",
                                                       node::kVerticalLabel, kOp, name.c_str());
      continue;
    }
    if (named) {
      for (const char* stat : kRecorded) AddStatByName(stat, valueOf(stat), *store);
      continue;
    }
    // A new vector per interface keeps one interface's numbers from showing up in the next;
    // positions not written below keep -1. It is handed over in one AddStats call after the loop,
    // so it must be complete by then.
    std::vector<int64_t> vector(size_t(GetInterfaceStatCount()), -1);
    for (const char* stat : kRecorded) AddStatByIndex(stat, valueOf(stat), vector);
    store->AddStats(vector, false);
  }
}

void QevHostNodeStatusVertical::GetHostNodeInterfaceStatistics(PollStatType type,
                                                               std::shared_ptr<IStatsStoreFactory> factory) {
  static constexpr const char* kOp = "GetHostNodeInterfaceStatistics";
  if (type == POLL_STAT_SUMMATION) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA12002").put(
        "[%s][%s] Got Interface STatistics PULL request for SUMMATION StatType", node::kVerticalLabel, kOp);
    return;
  }
  if (type != POLL_STAT_OVERWRITE) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA12002").put("[%s][%s] Got Pull Request for unknown PollStatType\n",
                                                     node::kVerticalLabel, kOp);
    return;
  }
  AGG_LOG(OZN_INFO).put("[%s][%s] Collecting all overwrite interface statistics\n", node::kVerticalLabel, kOp);
  std::vector<std::string> names;
  // The order counts: the physical names come first, then RefreshNetstackMap appends the
  // host-kernel ones and fills netstackMap_, which CollectInterfaceStatistics needs for
  // GetHxkStatistics.
  GetPxnicNames(names);
  RefreshNetstackMap(&names);
  node::StatsTable stats;
  CollectInterfaceStatistics(names, stats);
  if (factory) SetInterfaceStatistics(*factory, names, stats);
}

template <typename List>
void QevHostNodeStatusVertical::CollectOnDemand(const List& targets, IStatsStoreFactory& factory) {
  static constexpr const char* kOp = "GetOnDemandHostNodeInterfaceStatistics";
  std::vector<std::string> names;
  bool refreshed = false;
  for (const auto& target : targets) {
    if (!target) continue;
    const std::string& name = target->targetId;
    AGG_LOG(OZN_DEBUG).put("[%s][%s] OnDemand Host Node Intf Stats: target %s", node::kVerticalLabel, kOp,
                           name.c_str());
    names.push_back(name);
    // The refresh runs tools, so it is done at most once per call and only if a host-kernel
    // interface is asked for. It passes null because just the requested names are to be collected,
    // not all that the host has. It must come before the collection, which looks the names up in
    // the map.
    if (!refreshed && name.find("hxk") != std::string::npos) {
      RefreshNetstackMap(nullptr);
      refreshed = true;
    }
  }
  node::StatsTable stats;
  CollectInterfaceStatistics(names, stats);
  SetInterfaceStatistics(factory, names, stats);
}

void QevHostNodeStatusVertical::GetOnDemandHostNodeInterfaceStatistics(const TargetContextList& targets,
                                                                       std::shared_ptr<IStatsStoreFactory> factory) {
  AGG_LOG(OZN_DEBUG).put("[%s][%s] Collecting on-demand interface statistics.\n", node::kVerticalLabel,
                         "GetOnDemandHostNodeInterfaceStatistics");
  if (factory) CollectOnDemand(targets, *factory);
}

void QevHostNodeStatusVertical::GetOnDemandHostNodeInterfaceStatistics(const TargetContextNewList& targets,
                                                                       std::shared_ptr<IStatsStoreFactory> factory) {
  AGG_LOG(OZN_DEBUG).put("[%s][%s] Collecting on-demand interface statistics using new method.\n",
                         node::kVerticalLabel, "GetOnDemandHostNodeInterfaceStatistics");
  if (factory) CollectOnDemand(targets, *factory);
}

}  // namespace ozn::exporter
