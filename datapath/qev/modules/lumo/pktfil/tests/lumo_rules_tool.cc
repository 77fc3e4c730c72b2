// The lab's rule loader: opens the device of the host under $HXK_ROOT and
// replaces a filter's rules with one of the lab's rule sets by command 19,
// begin, add and commit, as a management client would. With --nft it prints
// the set as an nftables ruleset instead, for the lab's Linux bridge peer.
//   lumo_rules_tool FILTER SET
//   lumo_rules_tool --nft SET
#include <fcntl.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <random>
#include <vector>

#include "datapath/qev/modules/lumo/lumo_pf/bench/bench_rules.h"
#include "datapath/qev/modules/lumo/lumo_pf/tests/engine_support.h"
#include "datapath/qev/modules/lumo/tests/lumo_engine_client.h"
#include "hxkuser/hxku.h"

namespace lumo::testing {
namespace {

constexpr uint16_t kWebPort = 80, kIperfPort = 5201;

std::vector<pf_rule> Make(const std::vector<RuleDesc>& descs) {
  std::vector<pf_rule> rules;
  for (const RuleDesc& d : descs) rules.push_back(MakeRule(d));
  return rules;
}

// The VM's own connections are the filter's outbound packets.
const RuleDesc kPassIperf{.id = 101, .action = PF_PASS, .dir = PF_OUT, .proto = 6, .dport_op = PF_OP_EQ,
                          .dport = {kIperfPort, 0}, .keep_state = 1, .quick = 1};
const RuleDesc kDropRest{.id = 200, .action = PF_DROP, .af = PF_AF_UNSPEC};

struct RuleSet {
  const char* name;
  std::vector<pf_rule> (*make)();
};

const RuleSet kSets[] = {
    // TCP to the web and iperf3 ports kept, everything else dropped.
    {"web-and-iperf",
     [] {
       return Make({{.id = 100, .action = PF_PASS, .dir = PF_OUT, .proto = 6, .dport_op = PF_OP_EQ,
                     .dport = {kWebPort, 0}, .keep_state = 1, .quick = 1},
                    kPassIperf, kDropRest});
     }},
    // TCP and UDP to the iperf3 port answered, the rest passed.
    {"reject-iperf",
     [] {
       return Make({{.id = 300, .action = PF_REJECT, .dir = PF_OUT, .proto = 6, .dport_op = PF_OP_EQ,
                     .dport = {kIperfPort, 0}},
                    {.id = 301, .action = PF_REJECT, .dir = PF_OUT, .proto = 17, .dport_op = PF_OP_EQ,
                     .dport = {kIperfPort, 0}}});
     }},
    // 10k rules of other addresses before the iperf3 port kept, the rest dropped.
    {"mixed-10k-and-iperf",
     [] {
       std::mt19937 rng(10000);
       std::vector<pf_rule> rules = MixedRules(10000, rng);
       rules.pop_back();  // its final drop
       for (const pf_rule& r : Make({kPassIperf, kDropRest})) rules.push_back(r);
       return rules;
     }},
    {"iperf", [] { return Make({kPassIperf, kDropRest}); }},
};

const RuleSet* Find(const char* set) {
  for (const RuleSet& s : kSets) {
    if (std::strcmp(s.name, set) == 0) return &s;
  }
  std::fprintf(stderr, "unknown rule set %s\n", set);
  return nullptr;
}

std::string NftEndpoint(const char* side, const pf_rule_addr& ep) {
  uint32_t mask = ntohl(ep.addr.v.a.mask.addr32[0]);
  if (mask == 0) return "";
  return std::string("ip ") + side + " " + Ip4(ntohl(ep.addr.v.a.addr.addr32[0])) + "/" +
         std::to_string(__builtin_popcount(mask)) + " ";
}

// One rule as nftables matches it. Only what the lab's sets use: IPv4
// hosts and prefixes, TCP or UDP, a destination port or an inclusive range.
std::string NftRule(const pf_rule& r) {
  std::string line = "    " + NftEndpoint("saddr", r.src) + NftEndpoint("daddr", r.dst);
  const bool proto = r.rule_flag & PFRULE_PROTO_VALID;
  const char* l4 = r.proto == 17 ? "udp" : "tcp";
  const uint16_t lo = ntohs(r.dst.port[0]), hi = ntohs(r.dst.port[1]);
  if (proto && r.dst.port_op == PF_OP_EQ) {
    line += std::string(l4) + " dport " + std::to_string(lo) + " ";
  } else if (proto && r.dst.port_op == PF_OP_RRG) {
    line += std::string(l4) + " dport " + std::to_string(lo) + "-" + std::to_string(hi) + " ";
  } else if (proto) {
    line += std::string("ip protocol ") + l4 + " ";
  }
  return line + (r.action == PF_PASS ? "accept\n" : "drop\n");
}

// Tracked connections first, then the set's rules as they are walked; the
// bridge's IPv4 traffic reaches the forward hook through the bridge's
// netfilter calls.
int PrintNft(const char* set) {
  const RuleSet* chosen = Find(set);
  if (!chosen) return 2;
  std::string text = "flush ruleset\ntable ip lab {\n  chain forward {\n";
  text += "    type filter hook forward priority 0; policy drop;\n";
  text += "    ct state established,related accept\n";
  for (const pf_rule& r : chosen->make()) text += NftRule(r);
  text += "  }\n}\n";
  std::fputs(text.c_str(), stdout);
  return 0;
}

int Run(const char* filter, const char* set) {
  const RuleSet* chosen = Find(set);
  if (!chosen) return 2;
  int fd = hxku_open("/dev/ozn-lumo", O_RDWR);
  if (fd < 0) {
    std::fprintf(stderr, "cannot open /dev/ozn-lumo: %#x\n", hxku_last_status());
    return 1;
  }
  std::vector<pf_rule> rules = chosen->make();
  int st = CommitRulesVia([&](uint32_t cmd, void* addr) { return int(LumoEngineCommand(fd, filter, cmd, addr)); },
                          nullptr, rules);
  hxku_close(fd);
  if (st != 0) {
    std::fprintf(stderr, "commit of %s on %s failed: %#x\n", set, filter, unsigned(st));
    return 1;
  }
  std::printf("committed %zu rules of %s on %s\n", rules.size(), set, filter);
  return 0;
}

}  // namespace
}  // namespace lumo::testing

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FILTER SET | --nft SET\n", argv[0]);
    return 2;
  }
  if (std::strcmp(argv[1], "--nft") == 0) return lumo::testing::PrintNft(argv[2]);
  return lumo::testing::Run(argv[1], argv[2]);
}
