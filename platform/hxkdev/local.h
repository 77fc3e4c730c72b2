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

}  // namespace hxk::dev
