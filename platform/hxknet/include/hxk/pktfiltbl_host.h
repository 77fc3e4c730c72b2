// The host's packet-filter table device "/dev/pktfiltbl": ioctl 5 adds an
// include-table entry, 7 deletes one, 10 re-makes the filters of a VM.
#pragma once

#include <cstdint>

#include "hxk/status.h"

struct hxk_CharDevice;

namespace hxk::net {

constexpr uint32_t kPktfilTableAdd = 5;
constexpr uint32_t kPktfilTableDelete = 7;
constexpr uint32_t kPktfilTableRevalidate = 10;

// The argument of an add or a delete.
struct [[gnu::packed]] PktfilTableRequest {
  char agent[40];  // not terminated when it fills the field
  uint64_t entry;  // the entry's user address
  uint32_t length;
};
static_assert(sizeof(PktfilTableRequest) == 52);

struct [[gnu::packed]] PktfilRevalidateRequest {
  uint32_t worldId;
  uint8_t vmUuid[16];
};
static_assert(sizeof(PktfilRevalidateRequest) == 20);

// Registered for the current host while it lives; the table stays with the host.
class PktfilTableDevice {
 public:
  PktfilTableDevice() = default;
  PktfilTableDevice(const PktfilTableDevice&) = delete;
  PktfilTableDevice& operator=(const PktfilTableDevice&) = delete;
  ~PktfilTableDevice();
  HXK_ReturnStatus Start();

 private:
  hxk_CharDevice* dev_ = nullptr;
};

}  // namespace hxk::net
