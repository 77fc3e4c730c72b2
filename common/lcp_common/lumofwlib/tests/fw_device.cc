/*
 * Serves a character device from the test process and plays the firewall module's part in its
 * message ioctl. Registration hands the object's own address to the device layer, and the static
 * callbacks turn it back into the object. Each message ioctl is counted, checked, copied in step
 * by step, passed to the responder and copied back to the caller. A mutex guards the two counters,
 * which tests may read while calls come in.
 */
#include "fw_device.h"

#include <cstring>

namespace LumoFirewall::testing {

namespace {
// Bounds the length taken from the caller before a buffer of that size is allocated.
constexpr uint32_t kMaxMessage = 4u << 20;
}

// A failed registration does not throw; it leaves dev_ null, which registered() reports and the
// destructor checks.
FwDevice::FwDevice(Responder responder, const char* name) : responder_(std::move(responder)) {
  static const hxk_CharDevOps kOps = {Open, nullptr, Ioctl, nullptr};
  if (hxk_CharDevRegister(1, name, &kOps, nullptr, reinterpret_cast<uint64_t>(this), &dev_) != HXK_OK) dev_ = nullptr;
}

FwDevice::~FwDevice() {
  if (dev_) hxk_CharDevUnregister(dev_);
}

unsigned FwDevice::opens() const {
  std::lock_guard<std::mutex> g(mutex_);
  return opens_;
}

unsigned FwDevice::ioctls() const {
  std::lock_guard<std::mutex> g(mutex_);
  return ioctls_;
}

HXK_ReturnStatus FwDevice::Open(hxk_CharDevFile* file) {
  auto* self = reinterpret_cast<FwDevice*>(file->devPriv);
  std::lock_guard<std::mutex> g(self->mutex_);
  ++self->opens_;
  return HXK_OK;
}

HXK_ReturnStatus FwDevice::Ioctl(hxk_CharDevFile* file, uint32_t cmd, uint64_t arg, int32_t* result) {
  *result = 0;
  // Other ioctls are refused here and so do not appear in the ioctls() count.
  if (cmd != LUMO_IOCTL_FW_MESSAGE) return HXK_INVALID_IOCTL;
  return reinterpret_cast<FwDevice*>(file->devPriv)->Serve(arg);
}

HXK_ReturnStatus FwDevice::Serve(uint64_t arg) {
  {
    // The lock ends before the responder runs, so a responder may call ioctls() without
    // deadlocking. Calls that fail later are counted too.
    std::lock_guard<std::mutex> g(mutex_);
    ++ioctls_;
  }
  lumo_ioctl_record_ record{};
  if (HXK_ReturnStatus st = hxk_CopyFromUser(&record, arg, sizeof record); st != HXK_OK) return st;
  if (record.command != LUMO_IOCTL_FW_MESSAGE || record.dataLength != sizeof(lumo_ioctl_fw_data_)) {
    return HXK_BAD_PARAM;
  }
  lumo_ioctl_fw_data_ data{};
  if (HXK_ReturnStatus st = hxk_CopyFromUser(&data, record.data, sizeof data); st != HXK_OK) return st;
  if (data.messageLength < LUMO_MSG_HDR_SIZE || data.messageLength > kMaxMessage) return HXK_BAD_PARAM;
  std::vector<uint8_t> message(data.messageLength);
  if (HXK_ReturnStatus st = hxk_CopyFromUser(message.data(), data.message, data.messageLength); st != HXK_OK) {
    return st;
  }
  // The responder must keep the vector at least messageLength bytes long, because that many are
  // copied back from it.
  if (HXK_ReturnStatus st = responder_(data.port, message); st != HXK_OK) return st;
  return hxk_CopyToUser(data.message, message.data(), data.messageLength);
}

unsigned StampStatuses(std::vector<uint8_t>& message, uint32_t status) {
  if (message.size() < LUMO_MSG_HDR_SIZE) return 0;
  lumo_msg_hdr_ header;
  std::memcpy(&header, message.data(), sizeof header);
  size_t at = LUMO_MSG_HDR_SIZE;
  unsigned stamped = 0;
  // Stops at the header's count or when no full command header is left, so a short message gives a
  // result below the count.
  for (unsigned i = 0; i < header.count && at + LUMO_CMD_HDR_SIZE <= message.size(); ++i) {
    lumo_cmd_hdr_ cmd;
    // Copied and not cast, since a body of odd length, such as 13 bytes, leaves the next header
    // unaligned.
    std::memcpy(&cmd, message.data() + at, sizeof cmd);
    cmd.status = status;
    std::memcpy(message.data() + at, &cmd, sizeof cmd);
    at += LUMO_CMD_HDR_SIZE + size_t(cmd.bodyLength);
    ++stamped;
  }
  return stamped;
}

}  // namespace LumoFirewall::testing
