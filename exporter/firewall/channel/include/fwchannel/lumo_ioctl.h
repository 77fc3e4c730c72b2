// The exporter's channel to the firewall module's control device: the
// device's path and descriptor, one result buffer reused across requests,
// the mutex that keeps one request at a time, and the rule library's
// handle for the requests that go through the library.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lumofw/locks.h"
#include "lumofw/lumofw.h"

namespace ozn::exporter {

class LumoIoctl {
 public:
  // The control device; writable so a test can point it elsewhere.
  static const char* ioctl_devname;

  LumoIoctl();
  virtual ~LumoIoctl();
  LumoIoctl(const LumoIoctl&) = delete;
  LumoIoctl& operator=(const LumoIoctl&) = delete;

  virtual bool Open() { return false; }
  virtual bool Close() { return false; }

  // Makes the buffer hold `size` bytes. A buffer between one and two times
  // the size is kept as it is (not cleared); otherwise a new zeroed one of
  // exactly `size`. False (and no buffer) when memory runs out.
  bool CreateBuffer(uint32_t size);
  bool ReleaseBuffer();
  void Dump() const;

  int fd() const { return m_fd; }
  const std::string& deviceName() const { return devName; }
  uint32_t capacity() const { return bufferSize; }
  uint8_t* data() const { return buffer.get(); }

 protected:
  std::string devName;
  int m_fd = -1;
  std::unique_ptr<uint8_t[]> buffer;
  uint32_t bufferSize = 0;
  Locks::Mutex mutex;
};

// What command 29 fills (8 bytes, native byte order); command 28 sets the
// module's thresholds from the same area:
//
//   0        1        2        3        4                          8
//   +--------+--------+--------+--------+--------------------------+
//   | flags  | cpu    | cpu    | memory | limit (u32)              |
//   |        | thresh | used % | thresh |                          |
//   +--------+--------+--------+--------+--------------------------+
//
// "cpu used %" is the module's share of CPU time since the last reading;
// "flags" only steer command 28 (bit 0 the CPU threshold alone, bit 1 the
// limit alone).
struct __attribute__((packed)) LumoThresholdReading {
  uint8_t flags;
  uint8_t cpuThreshold;
  uint8_t cpuUsage;
  uint8_t memThreshold;
  uint32_t limit;
};
static_assert(sizeof(LumoThresholdReading) == 8);

inline constexpr uint32_t kLumoIoctlThresholdSet = 28;
inline constexpr uint32_t kLumoIoctlThresholdGet = 29;
inline constexpr uint32_t kLumoMsgHeaderSize = 20;

// The host's channel: opens the device read-write, writes the firewall
// command-message header, holds the library handle. Requests of its users
// run under the base's mutex.
class CLumoIoctlQEV : public LumoIoctl {
 public:
  CLumoIoctlQEV() = default;
  ~CLumoIoctlQEV() override;

  // Opens `ioctl_devname` into `m_fd`; false (and -1) on failure.
  bool Open() override;
  // False for a descriptor below 1, which is left alone.
  bool Close() override;

  // The library's default handle, asked for once; false without `out`.
  bool GetLibHandle(fwlibhandle_** out);

  // Sizes the buffer to 20 + `payloadLength`, zeroes all of it, writes the
  // message header and gives the address just past it.
  //
  //   0      4              8              12  13  14  15  16      18    20
  //   +------+--------------+--------------+---+---+---+---+-------+-----+
  //   | LUMO | payload len  | 1            | 1 | 1 | 0 | 1 | 1     | 0   |
  //   +------+--------------+--------------+---+---+---+---+-------+-----+
  bool AllocMessage(uint8_t** payload, uint32_t payloadLength);
  // Writes that header at `at`, for messages kept outside the buffer.
  static void WriteMessageHeader(uint8_t* at, uint32_t payloadLength);
  // The same with only the first `cleared` payload bytes zeroed, for the
  // large answers whose rest the module writes before it is read.
  bool AllocMessage(uint8_t** payload, uint32_t payloadLength, uint32_t cleared);

  // Command 29 on the open descriptor into `out` (zeroed first): 0, or -1
  // with errno set (EBADF while the device is closed). Takes no lock: its
  // one user calls it from one thread.
  int ReadThresholds(LumoThresholdReading* out);

 protected:
  // Every device ioctl of the channel goes through here.
  virtual int DeviceIoctl(unsigned long command, void* record);

  fwlibhandle_* libHandle = nullptr;
};

}  // namespace ozn::exporter
