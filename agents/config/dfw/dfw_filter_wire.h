// The firewall module's records of its per-vNIC filters: the filter-list
// requests made with `FW_Ioctl` and the notice the module sends on its link
// "ozn_lumo_hxklink". Texts are NUL-padded and need not be terminated;
// numbers are in host order unless drawn "BE".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "agents/config/dfw/filter_record.h"

namespace CfgAgent {

inline constexpr uint32_t kFilterCountCmd = 20;
inline constexpr uint32_t kFilterListCmd = 21;
inline constexpr uint32_t kFilterRefreshCmd = 30;
inline constexpr size_t kVifIdSize = 48;

// One filter as the module lists it (866 bytes):
//   0   filter name [200]
//   200 u32 switch port id
//   204 agent name [100]
//   304 VM UUID text [128]
//   432 u32 vNIC index
//   436 u32 flags | 440 u64 counter | 448 u64 packet counters [32]
//   704 u32 rate counters [6] | 728 service profile [32] | 760 u16 hash
//   762 u32 slow-path id | 766 u32 rule-configuration flags   (not read)
//   770 VIF id [48]      (empty: the filter has no VIF)
//   818 LSP id [48]
struct __attribute__((packed)) KernelFilterInfo {
  char filterName[200];
  uint32_t switchPortId;
  char agentName[100];
  char vmUuid[128];
  uint32_t vnicIndex;
  uint8_t unread[334];
  char vifId[kVifIdSize];
  char lspId[kVifIdSize];
};
static_assert(sizeof(KernelFilterInfo) == 866);

// The buffer of the filter-list commands (116 bytes):
//   0   agent name [100]   (empty: every agent)
//   100 u32 count          (in and out)
//   104 u32 array length   (count x 866 for the list)
//   108 u64 array address
struct __attribute__((packed)) FilterListRequest {
  char agentName[100];
  uint32_t count;
  uint32_t arrayLength;
  uint64_t arrayAddress;
};
static_assert(sizeof(FilterListRequest) == 116);

// The argument of `FW_Ioctl` (20 bytes):
//   0  u32 command | 4 u32 reserved | 8 u32 buffer length | 12 u64 buffer
struct __attribute__((packed)) FilterIoctlArg {
  uint32_t command;
  uint32_t reserved;
  uint32_t length;
  uint64_t buffer;
};
static_assert(sizeof(FilterIoctlArg) == 20);

//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-------------------------------+-------------------------------+
// |         Type (1, BE)          |        Length (384, BE)       |
// +-------------------------------+-------------------------------+
// |                   vNIC index (host order)                     |
// +---------------------------------------------------------------+
// |                  Agent name (100 bytes)                       |
// |                  VM UUID text (128 bytes)                     |
// |                  Filter name (100 bytes)                      |
// |                  VIF id (48 bytes, empty: no VIF)             |
// +---------------------------------------------------------------+
struct __attribute__((packed)) FilterNotification {
  uint8_t type[2];
  uint8_t length[2];
  uint32_t vnicIndex;
  char agentName[100];
  char vmUuid[128];
  char filterName[100];
  char vifId[kVifIdSize];
};
static_assert(sizeof(FilterNotification) == 384);
inline constexpr uint16_t kFilterCreatedNotice = 1;

// A notice as the repository reads it.
struct FilterNotice {
  enum class Kind { kFilter, kUnknownType, kShort };
  Kind kind = Kind::kShort;
  uint16_t type = 0;  // 0 when not even the type came
  std::string agentName;
  std::string filterName;
  std::string vifId;
};

// Reads one message of the link; a filter notice shorter than its record
// is `kShort` and carries no fields.
FilterNotice ParseFilterNotice(const unsigned char* message, size_t length);

// The repository's entry of a listed filter.
FilterEntry FilterEntryOf(const KernelFilterInfo& info);

// A fixed text field up to its first NUL, at most `size` characters.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
  size_t n = 0;
  while (n < N && field[n] != '\0') ++n;
  return std::string(field, n);
}

}  // namespace CfgAgent
