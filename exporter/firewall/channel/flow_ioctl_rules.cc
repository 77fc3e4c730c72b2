// A filter's per-rule counters: every rule set by index, its rule count,
// then its rules' counters a thousand at a time, all over command 15.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "exporter/aggsvc/base/agg_log.h"
#include "fwchannel/flow_ioctl.h"

namespace ozn::exporter {

namespace {


// Adds up a filter's rule counters by walking its rule sets, with each step sent as one message
// through SendMessage. GetRuleStats takes the mutex and opens the device; the private steps below
// it rely on both. The short commands travel in a stack copy made by SendSmall, while RuleRun uses
// the channel's buffer for its long replies. The first step that fails ends the walk with its
// code, and counters added until then stay in the caller's map.
void IoctlError(const char* format) { AGG_LOG(OZN_ERROR).tag("errorCode:MPA11012").put(format, errno); }

// The command header of a command of `size` bytes.
lumo_cmd_hdr_ Head(uint16_t code, uint32_t size) { return lumo_cmd_hdr_{size - LUMO_CMD_HDR_SIZE, code, 0, 0}; }

// Handed to AddRuleCounters, which calls it with the values of this reply before they are added to
// the map. Rules with no traffic are passed over, to keep thousands of idle ones out of the log.
void LogRule(uint32_t id, const DFWRuleCounters& c) {
  if (c.packetCount || c.byteCount || c.sessionCount || c.hitCount) {
    AGG_LOG(OZN_DEBUG).put("Updating rule (%u) stats: packets(%lu), bytes(%lu), sessions(%lu), hits(%lu)", id,
                           (unsigned long)c.packetCount, (unsigned long)c.byteCount, (unsigned long)c.sessionCount,
                           (unsigned long)c.hitCount);
  }
}

}  // namespace

// There are two levels of failure. A return of -1 means the ioctl itself failed, with errno set
// and status untouched; 0 means the module answered, and its verdict is in status. The answer
// overwrites the message in place.
int CLumoFlowIoctlQEV::SendMessage(const marrow_port_& port, uint8_t* message, uint32_t payloadLength,
                                   uint32_t* status) {
  lumo_ioctl_fw_data_ data{port, payloadLength + kLumoMsgHeaderSize, reinterpret_cast<uintptr_t>(message)};
  lumo_ioctl_record_ rec{LUMO_IOCTL_FW_MESSAGE, 0, sizeof data, reinterpret_cast<uintptr_t>(&data)};
  if (DeviceIoctl(LUMO_IOCTL_FW_MESSAGE, &rec) < 0) return -1;
  lumo_cmd_hdr_ head;
  // Copied out because a byte buffer need not be aligned for the struct.
  memcpy(&head, message + kLumoMsgHeaderSize, sizeof head);
  *status = head.status;
  return 0;
}

// Body must be a plain struct that starts with the command header. It serves as both request and
// answer, and keeps the request if the ioctl fails.
template <class Body>
int CLumoFlowIoctlQEV::SendSmall(const marrow_port_& port, Body& body, uint32_t* status) {
  uint8_t message[kLumoMsgHeaderSize + sizeof(Body)];
  WriteMessageHeader(message, sizeof body);
  memcpy(message + kLumoMsgHeaderSize, &body, sizeof body);
  if (SendMessage(port, message, sizeof body, status) < 0) return -1;
  memcpy(&body, message + kLumoMsgHeaderSize, sizeof body);
  return 0;
}

namespace {

// Command 1: the header and a 4-byte body that comes back as the count.
struct __attribute__((packed)) RuleSetCountCommand {
  lumo_cmd_hdr_ head;
  uint32_t count;
};
// The size is sent to the module and the header's length is derived from it, so padding would
// change the message: 12 bytes of header and 4 of count.
static_assert(sizeof(RuleSetCountCommand) == 16);

}  // namespace

uint32_t CLumoFlowIoctlQEV::RuleSetCount(const marrow_port_& port, uint32_t* count) {
  RuleSetCountCommand body{Head(kRuleSetCount, sizeof(RuleSetCountCommand)), 0};
  uint32_t status = 0;
  if (SendSmall(port, body, &status) < 0) {
    IoctlError("Failed to read count of ruleset: errno = %d");
    return kFlowIoctlFailed;
  }
  // A refusal by the module is passed up as its own status, unlike a failed ioctl, which becomes
  // kFlowIoctlFailed. The count is not written in either case.
  if (status) return status;
  *count = body.count;
  return kFlowOk;
}

uint32_t CLumoFlowIoctlQEV::RuleSetAt(const marrow_port_& port, uint32_t index, char (&descriptor)[kRuleSetIdSize]) {
  LumoRuleSetByIndex body{};
  body.head = Head(kRuleSetByIndex, sizeof body);
  // Asks for one set per call, so the answer fits the fixed struct.
  body.wanted = 1;
  body.index = index;
  uint32_t status = 0;
  if (SendSmall(port, body, &status) < 0) {
    IoctlError("Failed to read ruleset list: errno = %d");
    return kFlowIoctlFailed;
  }
  if (status) return status;
  // The whole array is copied, not a string, so the descriptor goes back to the module byte for
  // byte in later commands.
  memcpy(descriptor, body.descriptor, sizeof descriptor);
  return kFlowOk;
}

uint32_t CLumoFlowIoctlQEV::RuleCountOf(const marrow_port_& port, const char (&descriptor)[kRuleSetIdSize],
                                        uint32_t* count) {
  LumoRuleCount body{};
  body.head = Head(kRuleCount, sizeof body);
  memcpy(body.descriptor, descriptor, sizeof descriptor);
  uint32_t status = 0;
  if (SendSmall(port, body, &status) < 0) {
    IoctlError("Failed to read rule count of ruleset: errno = %d");
    return kFlowIoctlFailed;
  }
  if (status) return status;
  *count = body.count;
  return kFlowOk;
}

// Reads n counters starting at rule number first. The command holds the head, then n ids of 4
// bytes, then n counter blocks, so 1,000 rules put the blocks 4,000 bytes after the head.
uint32_t CLumoFlowIoctlQEV::RuleRun(const marrow_port_& port, const char (&descriptor)[kRuleSetIdSize],
                                    uint32_t first, uint32_t n, DFWRuleStatsMap* into) {
  uint8_t* cmd = nullptr;
  const uint32_t size = RuleCountersCommandSize(n);
  // Only what is read back is cleared: the head, the ids and the blocks.
  if (!AllocMessage(&cmd, size, uint32_t(sizeof(LumoRuleCountersHead)) + n * (4 + kRuleCounterBlock))) {
    return kFlowNoMemory;
  }
  LumoRuleCountersHead head{};
  head.head = Head(kRuleCounters, size);
  memcpy(head.descriptor, descriptor, sizeof descriptor);
  head.wanted = n;
  head.first = first;
  head.flags = 1;
  memcpy(cmd, &head, sizeof head);
  uint32_t status = 0;
  // Sends from the start of the buffer, where the message header lies; cmd points past it.
  if (SendMessage(port, buffer.get(), size, &status) < 0) {
    IoctlError("Failed to read rule of ruleset: errno = %d");
    return kFlowIoctlFailed;
  }
  if (status) return status;
  // Passing both size and n keeps a reply that claims more rules than were asked for from being
  // read beyond them.
  AddRuleCounters(buffer.get() + kLumoMsgHeaderSize, size, n, into, LogRule);
  return kFlowOk;
}

// The map is added to, not cleared: a rule already in it, from another set or an earlier call,
// gets the sum. A caller who wants the current values must pass an empty map.
uint32_t CLumoFlowIoctlQEV::GetRuleStats(const uint8_t* filterRecord, DFWRuleStatsMap* into) {
  if (!filterRecord || !into) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA11003").put("@%d invalid arguments\n", 259);
    return kFlowInvalidArgs;
  }
  Locks::ScopedLock hold(mutex);
  if (!EnsureOpen()) return kFlowNoDevice;
  LumoFilterRecord r;
  memcpy(&r, filterRecord, sizeof r);
  AGG_LOG(OZN_DEBUG).put("Get rule stats from kernel VM=%s ind=%u\n",
                         RecordText(r.vmUuid, sizeof r.vmUuid, sizeof r.vmUuid).c_str(), r.vnicIndex);
  const marrow_port_ port = FilterPort(r, true);
  uint32_t sets = 0;
  if (uint32_t rc = RuleSetCount(port, &sets)) return rc;
  for (uint32_t index = 0; index < sets; ++index) {
    // Not initialised; it is filled by RuleSetAt, whose failure returns before it can be used.
    char descriptor[kRuleSetIdSize];
    if (uint32_t rc = RuleSetAt(port, index, descriptor)) return rc;
    uint32_t rules = 0;
    if (uint32_t rc = RuleCountOf(port, descriptor, &rules)) return rc;
    // A set of 2,500 rules is read as 1000 from 0, 1000 from 1000 and 500 from 2000. A set without
    // rules sends no read.
    for (uint32_t first = 0; first < rules; first += kRulesPerRead) {
      if (uint32_t rc = RuleRun(port, descriptor, first, std::min(kRulesPerRead, rules - first), into)) return rc;
    }
  }
  return kFlowOk;
}

}  // namespace ozn::exporter
