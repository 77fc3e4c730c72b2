// The packet-filter table device: include-table entries in and out, and VM
// revalidation, for the firewall rule library.
#include <cstring>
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
