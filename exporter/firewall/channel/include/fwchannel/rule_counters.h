// The four counters of one firewall rule, and one per rule id, ascending.
#pragma once

#include <cstdint>
#include <map>

namespace ozn::exporter {

// Holds one rule's four 64-bit totals and adds, subtracts and compares them field by field, for
// summing a rule met in several rule sets.
struct DFWRuleCounters {
  uint64_t packetCount = 0;
  uint64_t byteCount = 0;
  uint64_t sessionCount = 0;
  uint64_t hitCount = 0;

  DFWRuleCounters& operator+=(const DFWRuleCounters& o) {
    packetCount += o.packetCount;
    byteCount += o.byteCount;
    sessionCount += o.sessionCount;
    hitCount += o.hitCount;
    return *this;
  }
  // The subtraction is unsigned: a counter smaller in a than in b wraps, so 3 - 5 gives 2^64 - 2.
  friend DFWRuleCounters operator-(DFWRuleCounters a, const DFWRuleCounters& b) {
    a.packetCount -= b.packetCount;
    a.byteCount -= b.byteCount;
    a.sessionCount -= b.sessionCount;
    a.hitCount -= b.hitCount;
    return a;
  }
  friend bool operator==(const DFWRuleCounters&, const DFWRuleCounters&) = default;
};

using DFWRuleStatsMap = std::map<uint32_t, DFWRuleCounters>;

}  // namespace ozn::exporter
