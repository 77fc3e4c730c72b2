// The include table of the per-vNIC filters: entries, each asking for a
// filter of one agent on one vNIC, that the firewall rule library adds and
// deletes through the "/dev/pktfiltbl" device. A port gets a filter of each
// agent its connect configuration or an entry for its vNIC names.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hxk/status.h"

namespace hxk::net {

using VnicUuid = std::array<uint8_t, 16>;

constexpr uint8_t kPktfilIncludeKind = 4;
constexpr size_t kPktfilParamTextLen = 256;

// An entry as the library builds it; the parameters follow the header.
//
//   0      1      3                19     20          24          28
//   +------+------+----------------+------+-----------+-----------+-----------+
//   | kind | len-3| vNIC UUID (16) | vNIC | filter    | agent     | parameter |
//   |  4   | u16  |                | index| slot u32  | word u32  | count u32 |
//   +------+------+----------------+------+-----------+-----------+-----------+
//   then count x { u32 position, 256 bytes of text }
struct [[gnu::packed]] PktfilIncludeHeader {
  uint8_t kind;
  uint16_t lengthLess3;
  uint8_t vnicUuid[16];
  uint8_t vnicIndex;
  uint32_t filterSlot;
  uint32_t agentWord;
  uint32_t paramCount;
};
static_assert(sizeof(PktfilIncludeHeader) == 32);

struct [[gnu::packed]] PktfilIncludeParam {
  uint32_t position;
  char text[kPktfilParamTextLen];
};
static_assert(sizeof(PktfilIncludeParam) == 260);

// The largest entry whose length the header can carry.
constexpr size_t kPktfilIncludeMaxLen = 0xffffu + 3u;

struct PktfilIncludeEntry {
  std::string agent;
  VnicUuid vnicUuid{};
  uint8_t vnicIndex = 0;
  uint32_t filterSlot = 0;
  uint32_t agentWord = 0;
  std::vector<std::string> params;
};

// HXK_BAD_PARAM for bytes that are not one whole entry: wrong kind, a
// length field or parameter count that disagrees with len.
HXK_ReturnStatus PktfilParseIncludeEntry(const uint8_t* data, size_t len, PktfilIncludeEntry* out);

// An entry for the same agent and vNIC is replaced.
void PktfilIncludeAdd(PktfilIncludeEntry entry);
// HXK_NOT_FOUND when the table has no entry for that agent and vNIC.
HXK_ReturnStatus PktfilIncludeDelete(const std::string& agent, const VnicUuid& vnic, uint8_t vnicIndex);
// The agents whose entries name the port's VM and vNIC index.
std::vector<std::string> PktfilIncludedAgents(const std::string& vmUUID, uint32_t vnicIndex);
size_t PktfilIncludeCount();

// Each agent's default include table and exclude table, which the firewall
// application replaces whole. A default include entry gives every vNIC a
// filter of the agent; an exclude entry takes the agent's filter off one
// vNIC. Both hold entries of a kind, a length (the bytes after it) and
// that many bytes, without gaps.
//
// Default include entry (15 bytes):
//   0      1       3            7            11           15
//   +------+-------+------------+------------+------------+
//   | kind | len   | agent code | service-   | zero u32   |
//   |  6   | 12    | u32        | insertion  |            |
//   +------+-------+------------+------------+------------+
// Exclude entry (23 bytes):
//   0      1       3                19          23
//   +------+-------+----------------+-----------+
//   | kind | len   | VM UUID (16)   | vNIC      |
//   |  1   | 20    |                | index u32 |
//   +------+-------+----------------+-----------+
constexpr uint8_t kPktfilDefaultIncludeKind = 6;
constexpr uint8_t kPktfilExcludeKind = 1;

struct [[gnu::packed]] PktfilDefaultIncludeEntry {
  uint8_t kind;
  uint16_t length;
  uint32_t agentCode;
  uint32_t serviceInsertion;
  uint32_t zero;
};
static_assert(sizeof(PktfilDefaultIncludeEntry) == 15);

struct [[gnu::packed]] PktfilExcludeEntry {
  uint8_t kind;
  uint16_t length;
  uint8_t vmUuid[16];
  uint32_t vnicIndex;
};
static_assert(sizeof(PktfilExcludeEntry) == 23);

// The largest exclude table the host keeps for one agent.
constexpr size_t kPktfilExcludeMaxEntries = 65536;

// HXK_BAD_PARAM for bytes that are not whole entries of the table's kind,
// HXK_LIMIT_EXCEEDED past the limit. An empty table clears.
HXK_ReturnStatus PktfilReplaceDefaultInclude(const std::string& agent, const uint8_t* data, size_t len);
HXK_ReturnStatus PktfilReplaceExclude(const std::string& agent, const uint8_t* data, size_t len);
// The exclude table's bytes; HXK_NOT_FOUND when the agent never had one.
HXK_ReturnStatus PktfilExcludeTable(const std::string& agent, std::vector<uint8_t>* out);
bool PktfilDefaultIncluded(const std::string& agent);
bool PktfilExcluded(const std::string& agent, const std::string& vmUUID, uint32_t vnicIndex);
// The agents with a default include entry.
std::vector<std::string> PktfilDefaultAgents();

// The 16 bytes of a VM UUID written as hex pairs with any separators
// ("42 1f ... 07-08 ..."); false when it does not hold exactly 16.
bool PktfilUuidBytes(const std::string& text, VnicUuid* out);

// Re-makes the filters of every port of the VM from its connect
// configuration and the include table as they are now. HXK_NOT_FOUND
// when no port of that VM is connected.
HXK_ReturnStatus PktfilRevalidateVm(const VnicUuid& vm);

}  // namespace hxk::net
