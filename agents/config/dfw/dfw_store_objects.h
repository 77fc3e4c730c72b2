// Store rows of the firewall's object types read as firewall messages: the
// store's rules, sections, containers and context profiles become the
// envelope the object cache is rebuilt from; a configuration span gives its
// exclusions and category buckets.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "talvor/ozn/firewall/firewall_lcp.pb.h"

namespace CfgAgent {

using LcpFirewallMsg = talvor::ozn::firewall::LcpFirewallMsg;

enum class ParseResult { OK, FAILED, SKIPPED };

// FAILED after an error line when the value does not parse or has no id.
ParseResult ParseRule(const std::string& value, LcpFirewallMsg& out);
ParseResult ParseSection(const std::string& value, LcpFirewallMsg& out);
ParseResult ParseContainer(const std::string& value, LcpFirewallMsg& out);
// A profile of intrusion detection (an "IDS" attribute) is SKIPPED; any other
// becomes a container of its attributes, one per value.
ParseResult ParseContextProfile(const std::string& value, LcpFirewallMsg& out);

struct CategoryBucket {
  std::string bucket;
  uint32_t startRange = 0;
  uint32_t endRange = 0;
  bool operator==(const CategoryBucket&) const = default;
};

struct ConfigSpan {
  uint32_t filter = 0;  // 1 firewall, 2 identity firewall, 3 service insertion
  bool excludeAll = false;
  bool hasExclude = false;
  std::set<std::string> excludeVifs;
  std::vector<CategoryBucket> buckets;
};

inline constexpr uint32_t kSpanFirewall = 1;
inline constexpr uint32_t kSpanServiceInsertion = 3;

// False when the value does not parse.
bool ParseConfigSpan(const std::string& value, ConfigSpan& out);

}  // namespace CfgAgent
