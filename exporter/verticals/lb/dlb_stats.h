// Load-balancer counters as the vertical collects them for one request:
// a service's virtual servers and pools with their members, each with a
// block of fifteen counter words.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ozn::exporter::dlb {

using CounterBlock = std::array<uint64_t, 15>;

struct DlbServiceStats {
  std::array<uint64_t, 8> words{};
};

struct DlbVServerStats {
  std::string kind = "l4";
  std::string id;
  std::string name;
  std::string second;
  std::string protocol;
  CounterBlock counters{};
};

struct DlbMemberStats {
  std::string name;
  std::string second;
  CounterBlock counters{};
};

struct DlbPoolStats {
  std::string kind = "l4";
  std::string id;
  CounterBlock counters{};
  std::vector<DlbMemberStats> members;
};

struct DlbStats {
  std::string serviceId;
  std::shared_ptr<DlbServiceStats> service;
  std::vector<DlbVServerStats> vservers;
  std::vector<DlbPoolStats> pools;
};

// The sixteen entries a store takes: all bits set where the block has no
// value.
std::vector<int64_t> MakeCounterVector(const CounterBlock& block);
// "pool__member[__second]".
std::string MemberStoreName(const DlbPoolStats& pool, const DlbMemberStats& member);
// One line for the debug log.
std::string DlbStatsToText(const DlbStats& stats);

}  // namespace ozn::exporter::dlb
