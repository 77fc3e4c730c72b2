// The firewall module's load-balancer statistics command (44) as the
// exporter speaks it, and the reading of its reply records.
//
// Data of the command, sub-command 6 (sizes) or 7 (statistics):
//   0           4            8                            22149
//   +-----------+------------+----------------------------+------------ - -
//   | sub-      | total      | DlbStatsRequest            | records
//   | command   | length     | (22141 bytes)              | (statistics)
//   +-----------+------------+----------------------------+------------ - -
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "exporter/verticals/lb/dlb_stats.h"

namespace ozn::exporter::dlb {

inline constexpr uint32_t kLbCommand = 44;
inline constexpr uint32_t kSubSizes = 6, kSubStats = 7;
inline constexpr size_t kIdTextLen = 64;

// Request and reply of both sub-commands:
//   0      4      8      12           76           140   141     157  161  165  169
//   +------+------+------+------------+------------+-----+-------+----+----+----+--- - -
//   | len  | (module)    | service id | target id  |flags| (not  | vs | pl | mb | (not
//   |      |             | text       | text       |     | read) |    |    |    | read)
//   +------+------+------+------------+------------+-----+-------+----+----+----+--- - -
//   len: statistics only, 22141 plus the records' length; vs, pl, mb: the
//   reply's numbers of virtual server, pool and member records.
#pragma pack(push, 1)
struct DlbStatsRequest {
  uint32_t length;
  uint8_t moduleWords[8];
  char serviceId[kIdTextLen];
  char targetId[kIdTextLen];
  uint8_t flags;
  uint8_t unread141[16];
  uint32_t vservers;
  uint32_t pools;
  uint32_t members;
  uint8_t unread169[22141 - 169];
};

struct DlbCommandHead {
  uint32_t subCommand;
  uint32_t length;
};

// Virtual server, 440 bytes:
//   0      16     66      166    167          199      215   223   231
//   +------+------+-------+------+------------+--------+-----+-----+--- - -
//   | id   | name | second| proto| C1 C2 C3 C4| (not   | C5  | C6  | (not
//   |      | (50) | (100) |      | u64 each   |  read) |     |     |  read)
//   +------+------+-------+------+------------+--------+-----+-----+--- - -
struct DlbVServerRecord {
  uint8_t id[16];
  char name[50];
  char second[100];
  uint8_t protocol;
  uint64_t c[4];
  uint8_t unread199[16];
  uint64_t c5;
  uint64_t c6;
  uint8_t unread231[209];
};

// Pool, 161 bytes, its member records right after it:
//   0      16            48                         160
//   +------+-------------+--------------------------+-------+
//   | id   | P1 P2 P3 P4 | (not read)               | flags |
//   +------+-------------+--------------------------+-------+
//   flags 0x02: the pool has no members, none follow.
struct DlbPoolRecord {
  uint8_t id[16];
  uint64_t p[4];
  uint8_t unread48[112];
  uint8_t flags;
};

// Member, 311 bytes:
//   0      50       150          182      198   206   214          310
//   +------+--------+------------+--------+-----+-----+------------+-------+
//   | name | second | M1 M2 M3 M4| (not   | M5  | M6  | (not read) | flags |
//   | (50) | (100)  |            |  read) |     |     |            |       |
//   +------+--------+------------+--------+-----+-----+------------+-------+
//   flags 0x02: the last member of its pool.
struct DlbMemberRecord {
  char name[50];
  char second[100];
  uint64_t m[4];
  uint8_t unread182[16];
  uint64_t m5;
  uint64_t m6;
  uint8_t unread214[96];
  uint8_t flags;
};
#pragma pack(pop)

static_assert(sizeof(DlbStatsRequest) == 22141 && sizeof(DlbCommandHead) == 8);
static_assert(sizeof(DlbVServerRecord) == 440 && sizeof(DlbPoolRecord) == 161 && sizeof(DlbMemberRecord) == 311);

inline constexpr size_t kRecordsAt = sizeof(DlbCommandHead) + sizeof(DlbStatsRequest);

enum DlbFlags : uint8_t {
  kServiceGiven = 0x01,
  kTargetGiven = 0x02,
  kVServerQuery = 0x04,
  kPoolQuery = 0x08,
  kUnknownService = 0x40,
  kInvalidTarget = 0x80,
};
inline constexpr uint8_t kLastMember = 0x02;
inline constexpr uint8_t kPoolWithoutMembers = 0x02;

// The 16 id bytes as two little-endian words, in the managers' text.
std::string DlbUuidToText(const uint8_t (&id)[16]);

// The data length a statistics reply of these counts takes; 0 when it
// would not fit the command's 32-bit length.
uint32_t StatsDataLength(const DlbStatsRequest& sizes);

// Reads the records after a statistics reply's request; false when the
// counts ask for more bytes than `length` holds (nothing is appended).
bool ParseDlbRecords(const DlbStatsRequest& reply, const uint8_t* records, size_t length,
                     std::vector<DlbVServerStats>& vservers, std::vector<DlbPoolStats>& pools);

}  // namespace ozn::exporter::dlb
