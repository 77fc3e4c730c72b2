// The gateway commands of the command set (pf_ioctl_alg.cc).
#pragma once

#include <cstdint>

#include "pf_ioctl.h"
#include "pfvar.h"

namespace lumo {

enum : uint32_t {
  DIOCADDALGS = 0xC0084462,
  DIOCDELALGS = 0xC0084464,
  DIOCADDALGPORTS = 0xC0084465,
};

bool pf_ioctl_is_alg_cmd(uint32_t cmd);
// Bytes of the entries behind the 8-byte head, from its count.
uint64_t pf_ioctl_alg_inline_bytes(uint32_t cmd, const void* rec);
int pf_ioctl_alg(pfi_kif* kif, uint32_t cmd, void* addr);

}  // namespace lumo
