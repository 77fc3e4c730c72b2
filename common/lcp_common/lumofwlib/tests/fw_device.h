// A small firewall device served by the test process through the platform's
// device layer: it takes ioctl 15 as the firewall module does (the record,
// then the 112-byte data, then the message), lets the test answer the
// message in place and copies it back.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "hxk/chardev.h"
#include "lumofw/fw_records.h"

namespace LumoFirewall::testing {

class FwDevice {
 public:
  // Answers a message in place; a status other than HXK_OK fails the ioctl.
  using Responder = std::function<HXK_ReturnStatus(const marrow_port_& port, std::vector<uint8_t>& message)>;

  explicit FwDevice(Responder responder, const char* name = "ozn-lumo");
  ~FwDevice();
  FwDevice(const FwDevice&) = delete;
  FwDevice& operator=(const FwDevice&) = delete;

  bool registered() const { return dev_ != nullptr; }
  unsigned opens() const;
  unsigned ioctls() const;

 private:
  static HXK_ReturnStatus Open(hxk_CharDevFile* file);
  static HXK_ReturnStatus Ioctl(hxk_CharDevFile* file, uint32_t cmd, uint64_t arg, int32_t* result);
  HXK_ReturnStatus Serve(uint64_t arg);

  Responder responder_;
  hxk_CharDev dev_ = nullptr;
  mutable std::mutex mutex_;
  unsigned opens_ = 0;
  unsigned ioctls_ = 0;
};

// Writes `status` into every command header of a message, walking it by
// the command lengths; gives the number of commands it stamped.
unsigned StampStatuses(std::vector<uint8_t>& message, uint32_t status);

}  // namespace LumoFirewall::testing
