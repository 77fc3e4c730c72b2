// The load balancer's configuration as a loaded module reports it on its
// command channel (command 44): the size query, then the configuration of
// one service by its uuid text, with its virtual servers, pools, members
// and configured ports.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "hxkuser/hxku.h"
#include "lumo_device.h"

namespace lumo::testing {

struct LbServiceState {
  std::string name;
  uint8_t flags = 0;               // bit 0 valid, bit 1 default
  std::vector<std::string> vs;       // "address:port" of each virtual server
  std::vector<std::string> members;  // "address:port" of each member
  uint32_t pools = 0;
  uint32_t portsConfigured = 0;
};

namespace lbstate {

// Channel message: u32 command | u32 length | record.
constexpr uint32_t kSizeQuery = 1, kConfigQuery = 2;
constexpr uint8_t kByUuid = 0x08;
constexpr size_t kSizeRecord = 20073, kUuidText = 64, kConfigHead = 485;
constexpr size_t kEntry = 441, kEntryCounts = 404, kEntryName = 32, kEntryFlags = 440;
constexpr size_t kVs = 201, kVsHost = 51, kPool = 128, kMember = 70, kMemberHost = 20, kPort = 52, kHost = 50;

inline bool Channel(int fd, std::vector<uint8_t>& msg, uint32_t command) {
  const uint32_t head[2] = {command, uint32_t(msg.size())};
  std::memcpy(msg.data(), head, sizeof head);
  LumoIoctlRecord rec{LUMO_IOCTL_LB, 0, uint32_t(msg.size()), reinterpret_cast<uintptr_t>(msg.data())};
  return hxku_ioctl(fd, LUMO_IOCTL_LB, &rec) == 0;
}

inline std::string Text(const uint8_t* at, size_t width) {
  return std::string(reinterpret_cast<const char*>(at), strnlen(reinterpret_cast<const char*>(at), width));
}

}  // namespace lbstate

// The service's state; none when the module does not hold it.
inline std::optional<LbServiceState> ReadLbService(int fd, const std::string& uuidText) {
  using namespace lbstate;
  // Size query, record at 8: count | id | uuid text | options | counts.
  std::vector<uint8_t> size(8 + kSizeRecord, 0);
  std::memcpy(&size[8 + 8], uuidText.data(), std::min(uuidText.size(), kUuidText - 1));
  size[8 + 8 + kUuidText] = kByUuid;
  if (!Channel(fd, size, kSizeQuery)) return std::nullopt;
  uint32_t count, counts[5];
  std::memcpy(&count, &size[8], 4);
  if (count != 1) return std::nullopt;
  std::memcpy(counts, &size[8 + 8 + kUuidText + 1], sizeof counts);
  // Configuration query: the head, then one entry whose counts give the
  // room for its records.
  const size_t records = kVs * counts[0] + kPool * counts[1] + kMember * counts[2] + kPort * (counts[3] + counts[4]);
  std::vector<uint8_t> config(8 + kConfigHead + kEntry + records, 0);
  uint8_t* head = &config[8];
  const uint32_t want = 1;
  std::memcpy(head + 4, &want, 4);
  std::memcpy(head + 12, uuidText.data(), std::min(uuidText.size(), kUuidText - 1));
  head[12 + kUuidText] = kByUuid;
  std::memcpy(head + kConfigHead + kEntryCounts, counts, sizeof counts);
  if (!Channel(fd, config, kConfigQuery)) return std::nullopt;
  const uint8_t* entry = head + kConfigHead;
  LbServiceState state;
  state.name = Text(entry + kEntryName, 100);
  state.flags = entry[kEntryFlags];
  uint32_t n[5];
  std::memcpy(n, entry + kEntryCounts, sizeof n);
  const uint8_t* at = entry + kEntry;
  for (uint32_t i = 0; i < n[0]; ++i, at += kVs) state.vs.push_back(Text(at + kVsHost, kHost));
  state.pools = n[1];
  at += kPool * n[1];
  for (uint32_t i = 0; i < n[2]; ++i, at += kMember) state.members.push_back(Text(at + kMemberHost, kHost));
  state.portsConfigured = n[3];
  return state;
}

}  // namespace lumo::testing
