// The host's packet-filter table device "/dev/pktfiltbl": ioctl 5 adds an
// include-table entry, 7 deletes one, 10 re-makes the filters of a VM; 1
// replaces an agent's exclude table, 3 gives its length, 4 reads it, 6
// replaces the agent's default include table.
#pragma once

#include <cstdint>

#include "hxk/status.h"

struct hxk_CharDevice;

namespace hxk::net {

constexpr uint32_t kPktfilTableAdd = 5;
constexpr uint32_t kPktfilTableDelete = 7;
constexpr uint32_t kPktfilTableRevalidate = 10;
constexpr uint32_t kPktfilExcludeReplace = 1;
constexpr uint32_t kPktfilExcludeSize = 3;
constexpr uint32_t kPktfilExcludeRead = 4;
constexpr uint32_t kPktfilDefaultIncludeReplace = 6;

// The argument of an add, a delete, a table replaced or read; a read
// gives back in `length` the bytes it wrote.
struct [[gnu::packed]] PktfilTableRequest {
  char agent[40];  // not terminated when it fills the field
  uint64_t entry;  // the entry's user address
  uint32_t length;
};
static_assert(sizeof(PktfilTableRequest) == 52);

struct [[gnu::packed]] PktfilTableSizeRequest {
  char agent[40];
  uint32_t length;  // returned
};
static_assert(sizeof(PktfilTableSizeRequest) == 44);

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
