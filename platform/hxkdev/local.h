// In-process devices: when this process registered the device itself, the
// user shim calls its operations directly instead of going through a socket.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace hxk::dev {

class LocalFile {
 public:
  virtual ~LocalFile() = default;
  virtual uint32_t Ioctl(uint32_t cmd, uint64_t arg, int32_t* result) = 0;
  virtual uint32_t Poll(uint32_t* events) = 0;
  virtual void Close() = 0;
  // Becomes readable when the device wakes its pollers.
  virtual int WakeFd() const = 0;
};

using LocalOpener = std::shared_ptr<LocalFile> (*)(const std::string& name, uint32_t* status);
void SetLocalOpener(LocalOpener opener);
// An in-process device's unmap of an area hxku_mmap handed out.
void ForgetLocalMap(uint64_t address, uint64_t length);

// A management interface registered in this process.
class LocalMgmt {
 public:
  virtual ~LocalMgmt() = default;
  // Parameters are the caller's; declared sizes are copied in and out.
  virtual uint32_t Invoke(uint64_t instance, uint64_t id, uint32_t numParams, void* p1, void* p2) = 0;
};
// Null with *status when no interface of that name is here, or its
// signature bytes differ.
using LocalMgmtOpener = std::shared_ptr<LocalMgmt> (*)(const std::string& name, const std::string& sigBytes,
                                                       uint32_t* status);
void SetLocalMgmtOpener(LocalMgmtOpener opener);
LocalMgmtOpener GetLocalMgmtOpener();

}  // namespace hxk::dev
