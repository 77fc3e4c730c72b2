/*
 * Builds the filter's rule list in order, one pair of rules per address family and service, then
 * the two that close the list.
 */
#include "alg_lab_support.h"

#include <arpa/inet.h>

#include "datapath/qev/modules/lumo/lumo_pf/tests/engine_support.h"

namespace lumo::testing {

std::vector<pf_rule> AlgLabRules() {
  std::vector<pf_rule> rules;
  uint32_t id = 1;
  for (uint8_t af : {PF_AF_INET, PF_AF_INET6}) {
    for (auto [proto, port] : {std::pair{6, 21}, std::pair{17, 69}, std::pair{6, 111}, std::pair{17, 111},
                               std::pair{6, 1521}, std::pair{6, 135}}) {
      rules.push_back(MakeRule({.id = id++, .dir = PF_OUT, .af = af, .proto = proto, .dport_op = PF_OP_EQ,
                                .dport = {uint16_t(port)}, .keep_state = 1, .quick = 1}));
      // For FTP over IPv4 the control rule gets id 1 and this one id 2. It matches by the control
      // port of the announcing connection, since the data port isn't known beforehand.
      pf_rule announced = MakeRule({.id = id++, .af = af, .proto = proto, .keep_state = 1, .quick = 1});
      announced.dst.ctl_port_op = PF_OP_EQ;
      announced.dst.ctl_port = htons(uint16_t(port));
      rules.push_back(announced);
    }
  }
  rules.push_back(MakeRule({.id = id++, .af = PF_AF_INET6, .proto = 58, .quick = 1}));
  // Without quick this matches last, so it decides only for packets that no quick rule above took.
  rules.push_back(MakeRule({.id = id++, .action = PF_DROP, .af = 0}));
  return rules;
}

}  // namespace lumo::testing
