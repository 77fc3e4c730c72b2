// nftables beside the firewall: the rule base as one nft ruleset on as many
// veth interfaces of a namespace the bench makes (root and nft only).
#pragma once

#include <memory>
#include <string>

#include "agents/config/dfw/bench/dfw_bench_world.h"
#include "common/testing/netns.h"
#include "common/testing/temp_dir.h"

namespace CfgAgent::bench {

class NftPeer {
 public:
  // False with the reason when the peer cannot run here.
  bool Open(const RuleBase& base, std::string* why);
  // One `nft -f` of the whole ruleset (flushing the last); its wall time,
  // negative on failure.
  double LoadMs();

 private:
  std::unique_ptr<ozn::testing::NetNamespace> ns_;
  ozn::testing::TempDir dir_{"dfw-bench-nft"};
  std::string rulesetPath_;
};

// The rule base in nft's words: a set per container, a chain per section
// of its rules, a base chain that sends every interface's traffic through
// the sections in order.
std::string NftRuleset(const RuleBase& base);

}  // namespace CfgAgent::bench
