// The metadata the firewall module attaches to every packet it copies to
// the service, as it lies after the packet header:
//
//    0 action u8 | 1 carried u8 | 2 user services u8 | 3 state id u64
//   11 IDS rule id u32 | 15 IDS profile id u64 | 23 IDS profile id u64
//   31 carried u32 | 35 carried [16]
#pragma once

#include <cstdint>

#include "pktfiluser/pktfiluser.h"

namespace pktfiluser {

struct __attribute__((packed)) ServiceMetadata {
  uint8_t action;
  uint8_t meta1;
  uint8_t userServices;
  uint64_t stateId;
  uint32_t idsRuleId;
  uint64_t idsProfileId[2];
  uint32_t meta31;
  uint8_t meta35[16];
};
static_assert(sizeof(ServiceMetadata) == 51);

constexpr uint8_t kInspect = 0x3;  // user services: the daemon looks at it
constexpr uint8_t kPassOn = 0x4;   // user services: the packet goes on

// Reasons a packet is freed for.
constexpr uint32_t kFreedDone = 0;
constexpr uint32_t kFreedRefused = 1;
constexpr uint32_t kFreedForwardFailed = 2;
constexpr uint32_t kFreedDropped = 3;

// The packet's metadata when it is the module's, else false.
bool MetadataOf(Pktfil_Pkt* packet, ServiceMetadata* out);

}  // namespace pktfiluser
