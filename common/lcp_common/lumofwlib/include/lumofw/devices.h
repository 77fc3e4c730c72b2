// The process-wide holders of the library's three devices, each opened once,
// at first use, under its own lock, and kept until the process ends.
#pragma once

#include <string>

#include "lumofw/locks.h"

namespace LumoFirewall {

class CLumoDeviceHolder {
 public:
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // The ioctl's result; a failure is logged and errno kept.
  int sendIoctl(int request, void* argument);

 protected:
  CLumoDeviceHolder(const std::string& path, bool chatty);
  ~CLumoDeviceHolder();
  int fd_ = -1;
  std::string path_;
  bool chatty_;
};

// The firewall device; "/dev/lumo" when LUMO_CONTROL_DEVICE_PATH_OLD is set.
class CLumoFWIoctl : public CLumoDeviceHolder {
 public:
  static CLumoFWIoctl* GetInstance();
  static std::string ioctl_devname;

 private:
  CLumoFWIoctl();
};

// The packet-filter table device.
class CLumoPKFIoctl : public CLumoDeviceHolder {
 public:
  static CLumoPKFIoctl* GetInstance();
  static std::string ioctl_devname;

 private:
  CLumoPKFIoctl();
};
typedef CLumoPKFIoctl CLumoZAZIoctl;

}  // namespace LumoFirewall

namespace LumoSi {

// The service-insertion device.
class CLumoSiIoctl : public LumoFirewall::CLumoDeviceHolder {
 public:
  static CLumoSiIoctl* GetInstance();
  static std::string ioctl_devname;

 private:
  CLumoSiIoctl();
};

}  // namespace LumoSi
