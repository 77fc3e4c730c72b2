// The base of the exporter's readers of kernel-module character devices:
// opens its device read-only once and issues ioctl requests on it. Its user
// serialises the calls.
#pragma once

#include <cstdint>
#include <string>

namespace ozn::exporter {

inline constexpr const char* kVswitchDevice = "/dsfs/devices/char/hxkdriver/vswitch";
inline constexpr const char* kOverlayDevice = "/dsfs/devices/char/hxkdriver/ozn_gnl2";

class CharDevReporter {
 public:
  explicit CharDevReporter(std::string path) : path_(std::move(path)) {}
  virtual ~CharDevReporter() { Close(); }
  CharDevReporter(const CharDevReporter&) = delete;
  CharDevReporter& operator=(const CharDevReporter&) = delete;

  // True when the device is open afterwards.
  bool ConnectCharDev();
  // The record at `argument` is read and written in place by the module.
  bool DoIOCTL(uint32_t request, void* argument);
  bool connected() const { return fd_ != -1; }

 private:
  void Close();

  std::string path_;
  int fd_ = -1;
};

}  // namespace ozn::exporter
