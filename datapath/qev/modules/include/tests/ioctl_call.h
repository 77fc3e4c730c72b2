// One ioctl on a module's device as its tools make it: the argument record
// pointing at the request and at a response buffer of a given size, which
// starts filled with kUntouched so that what the call wrote shows.
#pragma once

#include <cstdint>
#include <vector>

#include "hxkuser/hxku.h"
#include "ozn_ioctl_data.h"

namespace ozn::testing {

constexpr uint8_t kUntouched = 0xee;

struct IoctlReply {
  uint32_t status = 0;  // the kernel status; 0 on success
  GnrIoctlData d{};     // as written back
  std::vector<uint8_t> out;
};

inline IoctlReply IoctlCall(int fd, uint32_t cmd, const std::vector<uint8_t>& in, uint32_t outLen) {
  IoctlReply r;
  r.out.assign(outLen, kUntouched);
  r.d = {static_cast<uint32_t>(in.size()), in.empty() ? 0 : reinterpret_cast<uint64_t>(in.data()), outLen,
         outLen ? reinterpret_cast<uint64_t>(r.out.data()) : 0};
  if (hxku_ioctl(fd, cmd, &r.d) < 0) r.status = hxku_last_status();
  return r;
}

}  // namespace ozn::testing
