#include "platform/hxkdev/tests/test_device.h"

#include <atomic>
#include <vector>

namespace hxk::dev::testing {
namespace {

std::atomic<int> g_pending_wake{0};

HXK_ReturnStatus Ioctl(hxk_CharDevFile* file, uint32_t cmd, uint64_t arg, int32_t* result) {
  file->priv++;
  switch (cmd) {
    case kAdd: {
      AddArgs a{};
      if (HXK_ReturnStatus st = hxk_CopyFromUser(&a, arg, 8); st != HXK_OK) return st;
      a.sum = a.a + a.b;
      return hxk_CopyToUser(arg + 8, &a.sum, 4);
    }
    case kCount:
      *result = static_cast<int32_t>(file->priv);
      return HXK_OK;
    case kFill: {
      FillArgs f{};
      if (HXK_ReturnStatus st = hxk_CopyFromUser(&f, arg, sizeof f); st != HXK_OK) return st;
      std::vector<uint8_t> bytes(f.len);
      for (uint32_t i = 0; i < f.len; ++i) bytes[i] = static_cast<uint8_t>(f.seed + i);
      *result = static_cast<int32_t>(f.len);
      return hxk_CopyToUser(f.ptr, bytes.data(), f.len);
    }
    case kMissing:
      return HXK_NOT_FOUND;
    case kWake:
      g_pending_wake = 1;
      return hxk_CharDevWakePollers(file->dev);
    default:
      return HXK_INVALID_IOCTL;
  }
}

HXK_ReturnStatus Poll(hxk_CharDevFile*, uint32_t* events) {
  *events = g_pending_wake.exchange(0) ? HXK_POLL_IN : 0;
  return HXK_OK;
}

const hxk_CharDevOps kOps = {nullptr, nullptr, Ioctl, Poll};

}  // namespace

HXK_ReturnStatus RegisterTestDevice(const char* name, hxk_CharDev* out) {
  return hxk_CharDevRegister(1, name, &kOps, nullptr, 0, out);
}

}  // namespace hxk::dev::testing
