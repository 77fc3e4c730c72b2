// Store rows of the firewall's object types read as firewall messages. The
// store's objects and the firewall's share field numbers and types, so most
// are read from the stored bytes as they are; only a rule's enumerations,
// which the store numbers from an invalid 0, are mapped apart. A context
// profile becomes a container of one attribute per value. A configuration
// span also gives its exclusions and category buckets.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "talvor/ozn/firewall/firewall_lcp.pb.h"

namespace talvor::ozn::velkdb {
class RuleMsg;
}

namespace CfgAgent {

using LcpFirewallMsg = talvor::ozn::firewall::LcpFirewallMsg;

enum class ParseResult : int { OK = 0, FAILED = 1, SKIPPED = 2 };

// Rules, sections, containers, configuration spans and context profiles.
// OK: `out` holds the new message. FAILED (the reason logged) and SKIPPED
// (a context profile of intrusion detection): `out` is empty.
ParseResult parseStoreObject(uint32_t type, const std::string& value, std::unique_ptr<LcpFirewallMsg>& out);

// The store rule as a firewall rule; null after an error line when the bytes
// do not read. The store rule's enumerations are zeroed on the way.
std::unique_ptr<talvor::ozn::firewall::LcpRuleMsg> convertStoreRule(talvor::ozn::velkdb::RuleMsg& stored);

// The message cache's intake: as parseStoreObject, and FAILED as well when
// the object lacks the id the cache files it under.
ParseResult ParseRule(const std::string& value, LcpFirewallMsg& out);
ParseResult ParseSection(const std::string& value, LcpFirewallMsg& out);
ParseResult ParseContainer(const std::string& value, LcpFirewallMsg& out);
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
