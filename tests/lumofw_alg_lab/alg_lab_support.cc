#include "alg_lab_support.h"

#include <arpa/inet.h>

#include <cstring>

#include "datapath/qev/modules/lumo/lumo_pf/tests/engine_support.h"
#include "hxkuser/hxku.h"
#include "lumo_device.h"

namespace lumo::testing {

std::vector<pf_rule> AlgLabRules() {
  std::vector<pf_rule> rules;
  uint32_t id = 1;
  for (uint8_t af : {PF_AF_INET, PF_AF_INET6}) {
    for (auto [proto, port] : {std::pair{6, 21}, std::pair{17, 69}, std::pair{6, 111}, std::pair{17, 111},
                               std::pair{6, 1521}, std::pair{6, 135}}) {
      rules.push_back(MakeRule({.id = id++, .dir = PF_OUT, .af = af, .proto = proto, .dport_op = PF_OP_EQ,
                                .dport = {uint16_t(port)}, .keep_state = 1, .quick = 1}));
      pf_rule announced = MakeRule({.id = id++, .af = af, .proto = proto, .keep_state = 1, .quick = 1});
      announced.dst.ctl_port_op = PF_OP_EQ;
      announced.dst.ctl_port = htons(uint16_t(port));
      rules.push_back(announced);
    }
  }
  rules.push_back(MakeRule({.id = id++, .af = PF_AF_INET6, .proto = 58, .quick = 1}));
  rules.push_back(MakeRule({.id = id++, .action = PF_DROP, .af = 0}));
  return rules;
}

int AlgLabEngine(int fd, const char* filter, uint32_t cmd, void* addr, size_t len) {
  if (!len) len = pf_cmd_record_size(cmd);
  if (cmd == DIOCXBEGIN || cmd == DIOCXCOMMIT || cmd == DIOCXROLLBACK) {
    const auto* t = static_cast<const pfioc_trans*>(addr);
    len = sizeof *t + size_t(t->size) * size_t(t->esize);
  }
  constexpr size_t kName = 100, kHeader = 108;
  std::vector<uint8_t> req(kHeader + len, 0);
  std::memcpy(req.data(), filter, std::strlen(filter) + 1);
  const uint32_t words[2] = {cmd, uint32_t(len)};
  std::memcpy(req.data() + kName, words, sizeof words);
  std::memcpy(req.data() + kHeader, addr, len);
  LumoIoctlRecord rec{LUMO_IOCTL_PF, 0xffffffffu, kHeader, reinterpret_cast<uintptr_t>(req.data())};
  if (hxku_ioctl(fd, LUMO_IOCTL_PF, &rec) != 0) return int(hxku_last_status());
  std::memcpy(addr, req.data() + kHeader, len);
  return 0;
}

}  // namespace lumo::testing
