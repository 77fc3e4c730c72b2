// The packet-filter table device: include-table entries in and out, the
// agents' default include and exclude tables, and VM revalidation, for the
// firewall rule library and the firewall application.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "hxk/chardev.h"
#include "hxk/pktfil_table.h"
#include "hxk/pktfiltbl_host.h"

namespace hxk::net {

namespace {

HXK_ReturnStatus AddOrDelete(uint32_t cmd, uint64_t arg) {
  PktfilTableRequest req;
  if (HXK_ReturnStatus st = hxk_CopyFromUser(&req, arg, sizeof req); st != HXK_OK) return st;
  // Checked before the copy so a bad length cannot size the buffer.
  if (req.length < sizeof(PktfilIncludeHeader) || req.length > kPktfilIncludeMaxLen) return HXK_BAD_PARAM;
  std::vector<uint8_t> bytes(req.length);
  if (HXK_ReturnStatus st = hxk_CopyFromUser(bytes.data(), req.entry, req.length); st != HXK_OK) return st;
  PktfilIncludeEntry entry;
  if (HXK_ReturnStatus st = PktfilParseIncludeEntry(bytes.data(), bytes.size(), &entry); st != HXK_OK) return st;
  entry.agent.assign(req.agent, strnlen(req.agent, sizeof req.agent));
  if (entry.agent.empty()) return HXK_BAD_PARAM;
  if (cmd == kPktfilTableDelete) return PktfilIncludeDelete(entry.agent, entry.vnicUuid, entry.vnicIndex);
  PktfilIncludeAdd(std::move(entry));
  return HXK_OK;
}

std::string AgentOf(const char (&field)[40]) { return std::string(field, strnlen(field, sizeof field)); }

// Checked before the copy so a bad length cannot size the buffer.
constexpr size_t kTableMaxLen = kPktfilExcludeMaxEntries * sizeof(PktfilExcludeEntry);

HXK_ReturnStatus ReplaceTable(uint32_t cmd, uint64_t arg) {
  PktfilTableRequest req;
  if (HXK_ReturnStatus st = hxk_CopyFromUser(&req, arg, sizeof req); st != HXK_OK) return st;
  const std::string agent = AgentOf(req.agent);
  if (agent.empty()) return HXK_BAD_PARAM;
  if (req.length > kTableMaxLen) return HXK_LIMIT_EXCEEDED;
  std::vector<uint8_t> bytes(req.length);
  if (req.length != 0) {
    if (HXK_ReturnStatus st = hxk_CopyFromUser(bytes.data(), req.entry, req.length); st != HXK_OK) return st;
  }
  if (cmd == kPktfilExcludeReplace) return PktfilReplaceExclude(agent, bytes.data(), bytes.size());
  return PktfilReplaceDefaultInclude(agent, bytes.data(), bytes.size());
}

HXK_ReturnStatus ExcludeSize(uint64_t arg) {
  PktfilTableSizeRequest req;
  if (HXK_ReturnStatus st = hxk_CopyFromUser(&req, arg, sizeof req); st != HXK_OK) return st;
  std::vector<uint8_t> table;
  if (HXK_ReturnStatus st = PktfilExcludeTable(AgentOf(req.agent), &table); st != HXK_OK) return st;
  req.length = uint32_t(table.size());
  return hxk_CopyToUser(arg, &req, sizeof req);
}

// A buffer shorter than the table gets what fits; `length` tells how much.
HXK_ReturnStatus ExcludeRead(uint64_t arg) {
  PktfilTableRequest req;
  if (HXK_ReturnStatus st = hxk_CopyFromUser(&req, arg, sizeof req); st != HXK_OK) return st;
  std::vector<uint8_t> table;
  if (HXK_ReturnStatus st = PktfilExcludeTable(AgentOf(req.agent), &table); st != HXK_OK) return st;
  const uint32_t n = uint32_t(std::min<size_t>(table.size(), req.length));
  if (n != 0) {
    if (HXK_ReturnStatus st = hxk_CopyToUser(req.entry, table.data(), n); st != HXK_OK) return st;
  }
  req.length = n;
  return hxk_CopyToUser(arg, &req, sizeof req);
}

HXK_ReturnStatus Revalidate(uint64_t arg) {
  PktfilRevalidateRequest req;
  if (HXK_ReturnStatus st = hxk_CopyFromUser(&req, arg, sizeof req); st != HXK_OK) return st;
  VnicUuid vm;
  std::memcpy(vm.data(), req.vmUuid, vm.size());
  return PktfilRevalidateVm(vm);
}

HXK_ReturnStatus Ioctl(hxk_CharDevFile*, uint32_t cmd, uint64_t arg, int32_t* result) {
  *result = 0;
  switch (cmd) {
    case kPktfilTableAdd:
    case kPktfilTableDelete:
      return AddOrDelete(cmd, arg);
    case kPktfilTableRevalidate:
      return Revalidate(arg);
    case kPktfilExcludeReplace:
    case kPktfilDefaultIncludeReplace:
      return ReplaceTable(cmd, arg);
    case kPktfilExcludeSize:
      return ExcludeSize(arg);
    case kPktfilExcludeRead:
      return ExcludeRead(arg);
    default:
      return HXK_INVALID_IOCTL;
  }
}

}  // namespace

HXK_ReturnStatus PktfilTableDevice::Start() {
  static const hxk_CharDevOps kOps = {nullptr, nullptr, Ioctl, nullptr};
  if (dev_ != nullptr) return HXK_EXISTS;
  return hxk_CharDevRegister(0, "pktfiltbl", &kOps, nullptr, 0, &dev_);
}

PktfilTableDevice::~PktfilTableDevice() {
  if (dev_ != nullptr) hxk_CharDevUnregister(dev_);
}

}  // namespace hxk::net
