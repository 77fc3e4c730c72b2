#include "platform/hxkdev/tests/test_device.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

namespace hxk::dev::testing {
namespace {

std::atomic<int> g_pending_wake{0};

HXK_ReturnStatus Ioctl(hxk_CharDevFile* file, uint32_t cmd, uint64_t arg, int32_t* result) {
  file->priv++;
  switch (cmd) {
    case kSlowAdd:
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      [[fallthrough]];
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
    case kMove: {
      MoveArgs m{};
      if (HXK_ReturnStatus st = hxk_CopyFromUser(&m, arg, sizeof m); st != HXK_OK) return st;
      if (m.len > (1u << 16) || m.backLen > (1u << 16)) return HXK_BAD_PARAM;
      std::vector<uint8_t> bytes(std::max(m.len, m.backLen));
      if (HXK_ReturnStatus st = hxk_CopyFromUser(bytes.data(), m.src, m.len); st != HXK_OK) return st;
      if (HXK_ReturnStatus st = hxk_CopyToUser(m.dst, bytes.data(), m.len); st != HXK_OK) return st;
      if (HXK_ReturnStatus st = hxk_CopyFromUser(bytes.data(), m.back, m.backLen); st != HXK_OK) return st;
      m.sum = 0;
      for (uint32_t i = 0; i < m.backLen; ++i) m.sum += bytes[i];
      return hxk_CopyToUser(arg + offsetof(MoveArgs, sum), &m.sum, 4);
    }
    case kMissing:
      return HXK_NOT_FOUND;
    case kWake:
      g_pending_wake = 1;
      return hxk_CharDevWakePollers(file->dev);
    case kMap: {
      MapArgs m{};
      if (HXK_ReturnStatus st = hxk_CopyFromUser(&m, arg, sizeof m); st != HXK_OK) return st;
      if (m.length == 0 || m.length > (1u << 20)) return HXK_BAD_PARAM;
      int fd = ::memfd_create("hxktest-map", MFD_CLOEXEC);
      std::vector<uint8_t> bytes(m.length);
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(m.seed + i);
      HXK_ReturnStatus st = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())
                                ? hxk_CharDevMapUser(fd, m.length, &m.address)
                                : HXK_ReturnStatus(HXK_NO_MEMORY);
      if (fd >= 0) ::close(fd);  // the mapping keeps the memory
      return st == HXK_OK ? hxk_CopyToUser(arg + offsetof(MapArgs, address), &m.address, 8) : st;
    }
    case kUnmap: {
      UnmapArgs u{};
      if (HXK_ReturnStatus st = hxk_CopyFromUser(&u, arg, sizeof u); st != HXK_OK) return st;
      return hxk_CharDevUnmapUser(u.address, u.length);
    }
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
