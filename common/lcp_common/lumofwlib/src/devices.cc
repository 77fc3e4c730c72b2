#define LUMOFW_UNIT "LumoFWIoctl"
#include "lumofw/devices.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hxkuser/hxku.h"
#include "load_state.h"
#include "lumofw/exceptions.h"
#include "lumofw/log.h"

namespace LumoFirewall {

CLumoDeviceHolder::CLumoDeviceHolder(const std::string& path, bool chatty) : path_(path), chatty_(chatty) {
  fd_ = hxku_open(path_.c_str(), O_RDWR);
  if (fd_ < 0) throw CCannotOpenDevException(path_.c_str(), errno);
  if (chatty_) LUMOFW_LOG(kLogInfo, "successfully opened ioctl device: %s\n", path_.c_str());
  else LUMOFW_DEBUG(kLogIo, 0, "successfully opened ioctl device: %s\n", path_.c_str());
}

CLumoDeviceHolder::~CLumoDeviceHolder() {
  if (fd_ < 0) return;
  hxku_close(fd_);
  if (chatty_) LUMOFW_LOG(kLogInfo, "closed ioctl device: %s\n", path_.c_str());
}

int CLumoDeviceHolder::sendIoctl(int request, void* argument) {
  int r = hxku_ioctl(fd_, static_cast<unsigned long>(request), argument);
  if (r != 0) {
    int e = errno;
    LUMOFW_LOG(kLogError, "ioctl cmd %u on device %s failed: %s\n\n", unsigned(request), path_.c_str(), strerror(e));
    errno = e;
  } else if (chatty_) {
    // The argument is a binary record: its address is what the line can say.
    LUMOFW_LOG(kLogInfo, "successfully sent cmd %d with data %p\n", request, argument);
  }
  return r;
}

namespace {

template <class Holder>
Holder* Instance(Locks::Mutex& mutex, std::unique_ptr<Holder>& holder, Holder* (*make)()) {
  Locks::ScopedLock hold(mutex);
  if (!holder) holder.reset(make());
  return holder.get();
}

}  // namespace

// The old name is taken once, when the device is first opened.
const std::string& FirewallDevicePath() {
  if (getenv("LUMO_CONTROL_DEVICE_PATH_OLD") != nullptr) {
    CLumoFWIoctl::ioctl_devname = "/dev/lumo";
    LUMOFW_DEBUG(kLogIo, 0, "using the old lumo device: %s\n", CLumoFWIoctl::ioctl_devname.c_str());
  }
  return CLumoFWIoctl::ioctl_devname;
}

CLumoFWIoctl::CLumoFWIoctl() : CLumoDeviceHolder(FirewallDevicePath(), false) {}

CLumoFWIoctl* CLumoFWIoctl::GetInstance() {
  return Instance<CLumoFWIoctl>(Loaded().fwMutex, Loaded().fw, [] { return new CLumoFWIoctl(); });
}

CLumoPKFIoctl::CLumoPKFIoctl() : CLumoDeviceHolder(ioctl_devname, false) {}

CLumoPKFIoctl* CLumoPKFIoctl::GetInstance() {
  return Instance<CLumoPKFIoctl>(Loaded().pkfMutex, Loaded().pkf, [] { return new CLumoPKFIoctl(); });
}

}  // namespace LumoFirewall

namespace LumoSi {

CLumoSiIoctl::CLumoSiIoctl() : CLumoDeviceHolder(ioctl_devname, true) {}

CLumoSiIoctl* CLumoSiIoctl::GetInstance() {
  using LumoFirewall::Loaded;
  return LumoFirewall::Instance<CLumoSiIoctl>(Loaded().siMutex, Loaded().si, [] { return new CLumoSiIoctl(); });
}

}  // namespace LumoSi
