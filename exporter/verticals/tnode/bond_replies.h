// Readers of the uplink and LAG replies that the switch and port-control
// devices write. Every count in a reply is the module's word: each is checked
// against the limits and the reply's length before an entry is read, and a
// reply that fails a check is refused whole (the text says why).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ozn::exporter::bonds {

inline constexpr uint32_t kMaxLags = 32;
inline constexpr uint32_t kMaxLagMembers = 32;
inline constexpr size_t kMemberNameLen = 32;

// Switch request 4109 (records VSLAGStatus of the switch module): u32 LAG
// count, then per LAG
//   0        4        8                   76             84           88
//   +--------+--------+-------------------+--------------+------------+----------------
//   | state  | id     | name (68)         | member mask  | u32 member | member names,
//   |        |        |                   |   (u64)      | count      | 32 bytes each
//   +--------+--------+-------------------+--------------+------------+----------------
// Only the name, the count and the member names are read.
inline constexpr size_t kSwitchLagHeadLen = 88;
inline constexpr size_t kSwitchLagTableLen = 4 + kMaxLags * (kSwitchLagHeadLen + kMaxLagMembers * kMemberNameLen);

// Switch request 4106: {u32 total, u32 returned}, then `returned` entries
// {name (32), u32 port id} (VSListHeader, VSUplinkEntry).
inline constexpr size_t kUplinkListHeadLen = 8;
inline constexpr size_t kUplinkEntryLen = 36;

// Port-control request 5 (KCP_PSTeamHead, KCP_Uplinks, KCP_LAGs):
//   +-----------------------------+------------+---------+
//   | portset (128)               | u32 uplinks| u32 LAGs|  136 bytes
//   +-----------------------------+------------+---------+
//   uplinks x {u32 link status, name (32)}                 36 bytes each
//   LAGs x {u32 state, u32 LACP, u32 members, name (65),
//           32 member names of 32}                         1101 bytes each
inline constexpr size_t kTeamHeadLen = 136;
inline constexpr size_t kTeamUplinkLen = 36;
inline constexpr size_t kTeamLagLen = 1101;

// Port-control request 3: u32 count, then names of 128 bytes.
inline constexpr size_t kPortsetNameLen = 128;

struct UplinkPort {
  std::string name;
  uint32_t portId = 0;
};

struct Lag {
  std::string name;
  uint32_t state = 0;  // port-control replies only
  std::vector<std::string> members;
};

struct TeamUplink {
  std::string name;
  uint32_t linkStatus = 0;
};

// Each returns nullptr on success, else what is wrong with the reply.
// `capacity`: the number of entries the reply's buffer was sized for.
const char* ReadSwitchUplinks(const uint8_t* reply, size_t length, uint32_t capacity,
                              std::vector<UplinkPort>* out);
const char* ReadSwitchLags(const uint8_t* reply, size_t length, std::vector<Lag>* out);
const char* ReadTeamList(const uint8_t* reply, size_t length, uint32_t uplinkCapacity, uint32_t lagCapacity,
                         std::vector<TeamUplink>* uplinks, std::vector<Lag>* lags);
const char* ReadPortsetNames(const uint8_t* reply, size_t length, uint32_t capacity, std::vector<std::string>* out);

// The text of a fixed-width name field, without what follows its first NUL.
std::string FieldText(const void* field, size_t width);

}  // namespace ozn::exporter::bonds
