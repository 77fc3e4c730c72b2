// Kernel link to a character device: every queued buffer becomes one ioctl.
// Buffer layout (host byte order):
//   0  u16  ioctl command number
//   2  u16  total length (the sender's; not read here)
//   4  ...  the command's argument record, passed as the ioctl argument
// The device is opened for each buffer and closed after it, so ioctls of one
// link never overlap; a failure is logged and the buffer dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "agents/config/runtime/dataplane_link.h"
#include "agents/config/runtime/msg_queue.h"

namespace CfgAgent {

class DataplaneIoctl : public DataplaneLink {
 public:
  static constexpr uint32_t TX_QUEUE_CAPACITY = 1024;

  DataplaneIoctl(const std::string& devicePath, const PacketHandler& packetHandler,
                 const LinkStatusHandler& linkStatusHandler, const HealthCheck& healthCheck, unsigned int bufferSize);
  ~DataplaneIoctl() override;

  bool Start() override;
  void Stop() override {}
  void Reopen() override {}
  // Waits while 1024 buffers are queued. False (the buffer freed) once closed.
  bool Send(unsigned char* buffer) override;
  void Close() override;

  void IoctlTxLoop();

 private:
  std::string devicePath;
  unsigned int bufferSize;
  std::atomic<bool> running{true};
  MsgQueue<unsigned char, FreeDeleter> txQueue;
};

}  // namespace CfgAgent
