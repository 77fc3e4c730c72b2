#define LUMOFW_UNIT "LumoFWIOChannel"
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "hxkuser/hxku.h"
#include "lumofw/exceptions.h"
#include "lumofw/io_channel.h"
#include "lumofw/log.h"

namespace LumoFirewall {

CLumoFWIOChannelIOCTL::CLumoFWIOChannelIOCTL() : CLumoFWIOChannelIOCTL(ioctl_devname.c_str()) {}

CLumoFWIOChannelIOCTL::CLumoFWIOChannelIOCTL(const char* path) : name_(path) {
  fd_ = hxku_open(path, O_RDWR);
  if (fd_ < 0) throw CCannotOpenDevException(path, errno);
  LUMOFW_DEBUG(kLogIo, 0, "successfully opened ioctl device: %s\n", path);
}

CLumoFWIOChannelIOCTL::CLumoFWIOChannelIOCTL(int descriptor) : fd_(descriptor) {
  LUMOFW_DEBUG(kLogIo, 0, "successfully stored ioctl device: %d\n", descriptor);
}

CLumoFWIOChannelIOCTL::~CLumoFWIOChannelIOCTL() {
  // A borrowed descriptor (no name) belongs to the device holder.
  if (name_.empty()) return;
  hxku_close(fd_);
  LUMOFW_DEBUG(kLogIo, 0, "closed ioctl device: %s\n", name_.c_str());
}

FWStatus_t CLumoFWIOChannelIOCTL::sendIOCTL(marrow_port_* port, void* message, unsigned length, void*) {
  lumo_ioctl_fw_data_ data{};
  if (port != nullptr) data.port = *port;
  data.messageLength = length;
  data.message = reinterpret_cast<uintptr_t>(message);
  lumo_ioctl_record_ record{LUMO_IOCTL_FW_MESSAGE, 0, LUMO_IOCTL_FW_DATA_SIZE, reinterpret_cast<uintptr_t>(&data)};
  int r = hxku_ioctl(fd_, LUMO_IOCTL_FW_MESSAGE, &record);
  int e = errno;
  LUMOFW_DEBUG(kLogIo, 1, "called ioctl [type %d uuid %.64s idx %d]: %d\n", int(marrow_port_type(&data.port)),
               data.port.identifier, int(marrow_port_index(&data.port)), r);
  if (r >= 0) return FW_STATUS_OK;
  if (port != nullptr && marrow_port_type(port) != MARROW_PORT_NONE && e == ENOENT) {
    throw CPortNotFoundException("ioctl failed because switch port is not found");
  }
  throw CIoctlException(FormatText("ioctl failed, errno=%d", e), e);
}

}  // namespace LumoFirewall
