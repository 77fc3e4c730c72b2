/*
 * Builds random but repeatable firewall rule sets for benchmarks: the caller's generator supplies
 * every choice, so the same seed and count give the same rules.
 */
#include "datapath/qev/modules/lumo/lumo_pf/bench/bench_rules.h"

#include "datapath/qev/modules/lumo/lumo_pf/tests/engine_support.h"

namespace lumo::testing {

std::string Ip4(uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string(v >> 16 & 255) + "." + std::to_string(v >> 8 & 255) + "." +
         std::to_string(v & 255);
}

std::vector<pf_rule> MixedRules(int count, std::mt19937& rng) {
  static const uint16_t kPorts[] = {22, 53, 80, 443, 1433, 3306, 5432, 6379, 8080, 8443, 9092, 27017};
  std::vector<pf_rule> rules;
  // One fewer than count, leaving room for the closing drop rule.
  for (int i = 0; i < count - 1; ++i) {
    RuleDesc s{.id = uint32_t(1000 + i), .action = uint8_t(rng() % 4 ? PF_PASS : PF_DROP)};
    s.proto = rng() % 3 ? 6 : 17;
    uint32_t net = 0x0a000000u + (rng() % 4096) * 256;
    switch (rng() % 3) {
      case 0:
        s.src = Ip4(net) + "/24";
        break;
      case 1:
        s.src = Ip4(net + 1 + rng() % 254) + "/32";
        break;
      default:
        break;  // any
    }
    uint32_t dnet = 0xac100000u + (rng() % 4096) * 256;
    s.dst = rng() % 4 ? Ip4(dnet + 1 + rng() % 254) + "/32" : Ip4(dnet) + "/24";
    if (rng() % 5) {
      s.dport_op = PF_OP_EQ;
      s.dport[0] = kPorts[rng() % 12];
    } else {
      s.dport_op = PF_OP_RRG;
      // Ranges start at 10000 to 10999 and end 100 higher, for example 10250 to 10350.
      s.dport[0] = uint16_t(10000 + rng() % 1000);
      s.dport[1] = uint16_t(s.dport[0] + 100);
    }
    s.keep_state = 1;
    rules.push_back(MakeRule(s));
  }
  rules.push_back(MakeRule({.id = 9999999, .action = PF_DROP}));
  return rules;
}

}  // namespace lumo::testing
