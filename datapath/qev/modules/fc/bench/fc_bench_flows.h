// What the benchmarks that drive the flow cache share: emptying its tables
// through its device, between rounds of misses.
#ifndef OZN_FC_BENCH_FLOWS_H
#define OZN_FC_BENCH_FLOWS_H

#include <cstdint>

#include "hxkuser/hxku.h"
#include "ozn_fc.h"

namespace ozn::fc::bench {

// Removes every flow of every switch (a filter that matches all).
inline void RemoveAllFlows() {
  FC_FlowsFilter f{};
  f.vni = f.ether = f.vlanid = f.proto = f.tid = 0xffffffffu;
  int fd = hxku_open("/dev/fc", 0);
  FCIOCtlData d{sizeof f, 0, reinterpret_cast<uint64_t>(&f), 0};
  hxku_ioctl(fd, FC_IOCMD_REMOVE_FLOWS, &d);
  hxku_close(fd);
}

}  // namespace ozn::fc::bench

#endif
