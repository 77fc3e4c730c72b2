/*
 * Renders a rule base as one nft ruleset and times how long nft takes to load it. Open makes a
 * network namespace with one veth pair per filter and writes the ruleset to a file; LoadMs then
 * runs nft on that file inside the namespace. LoadMs therefore needs an Open that returned true,
 * and it can be repeated, since the ruleset starts by flushing the one before.
 */
#include "agents/config/dfw/bench/dfw_nft_peer.h"

#include <unistd.h>

#include <chrono>

#include "common/testing/files.h"
#include "common/testing/subprocess.h"

namespace CfgAgent::bench {

namespace {
constexpr uint32_t kFirstAddress = 0x0a000000;  // as the containers' own

std::string Ipv4(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." + std::to_string((a >> 8) & 0xff) +
         "." + std::to_string(a & 0xff);
}
// Both the link batch and the ruleset's vmaps take their names from here, so the rules match the
// links that were made.
std::string Interface(unsigned filter) { return "d" + std::to_string(filter); }
}  // namespace

std::string NftRuleset(const RuleBase& base) {
  std::string t = "flush ruleset\ntable inet dfw {\n";
  for (unsigned c = 0; c < base.containers; ++c) {
    t += "  set c" + std::to_string(c) + " { type ipv4_addr; elements = { ";
    for (unsigned a = 0; a < base.addressesPerContainer; ++a) {
      // Each container has its own 256-address block: container 2's first address is 0x0a000201,
      // 10.0.2.1. From 256 addresses on, a container would run into the next one's block.
      t += (a ? ", " : "") + Ipv4(kFirstAddress + (c << 8) + a + 1);
    }
    t += " } }\n";
  }
  for (unsigned s = 0; s < base.sections; ++s) {
    t += "  chain s" + std::to_string(s) + " {\n";
    for (unsigned r = 0; r < base.rulesPerSection; ++r) {
      // Numbers rules across sections. With 10 rules per section and 100 containers, rule 5 of
      // section 2 is 25: set c25, and accept because 25 % 3 is 1. Rules need at least one
      // container for the modulo.
      const unsigned n = s * base.rulesPerSection + r;
      t += "    ip saddr @c" + std::to_string(n % base.containers) + (n % 3 == 0 ? " drop\n" : " accept\n");
    }
    t += "  }\n";
  }
  t += "  chain sections {\n";
  for (unsigned s = 0; s < base.sections; ++s) t += "    jump s" + std::to_string(s) + "\n";
  // A packet no section decides returns from the iifname jump and goes through the sections again
  // if its outgoing interface matches; after that the accept policy applies.
  t += "  }\n  chain forward {\n    type filter hook forward priority 0; policy accept;\n    iifname vmap { ";
  for (unsigned f = 0; f < base.filters; ++f) t += (f ? ", \"" : "\"") + Interface(f) + "\" : jump sections";
  t += " }\n    oifname vmap { ";
  for (unsigned f = 0; f < base.filters; ++f) t += (f ? ", \"" : "\"") + Interface(f) + "\" : jump sections";
  t += " }\n  }\n}\n";
  return t;
}

bool NftPeer::Open(const RuleBase& base, std::string* why) {
  if (::geteuid() != 0) {
    *why = "not root";
    return false;
  }
  if (!ozn::testing::Have("nft") || !ozn::testing::Have("ip")) {
    *why = "nft or ip not installed";
    return false;
  }
  ns_ = ozn::testing::NetNamespace::Create("dfwnft", why);
  if (!ns_) return false;
  std::string batch;
  for (unsigned f = 0; f < base.filters; ++f) {
    // veth pairs: a dummy device may not be available.
    batch += "link add " + Interface(f) + " type veth peer name p" + std::to_string(f) + "\nlink set " + Interface(f) +
             " up\n";
  }
  const std::string batchPath = (dir_.path() / "links").string();
  ozn::testing::WriteFile(dir_.path() / "links", batch);
  // Exec puts the command into the namespace, so the links do not appear among the host's own.
  if (!ozn::testing::RunProcess(ns_->Exec({"ip", "-batch", batchPath})).ok()) {
    *why = "interfaces not made";
    return false;
  }
  rulesetPath_ = (dir_.path() / "ruleset.nft").string();
  ozn::testing::WriteFile(dir_.path() / "ruleset.nft", NftRuleset(base));
  return true;
}

double NftPeer::LoadMs() {
  ozn::testing::ProcessOptions options;
  options.timeout = std::chrono::minutes(5);
  // The measured time includes starting the process and entering the namespace, not just nft's own
  // work.
  const auto start = std::chrono::steady_clock::now();
  const bool ok = ozn::testing::RunProcess(ns_->Exec({"nft", "-f", rulesetPath_}), options).ok();
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return ok ? ms : -1;
}

}  // namespace CfgAgent::bench
