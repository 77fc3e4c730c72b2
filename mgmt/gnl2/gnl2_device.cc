#include "gnl2_device.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "gnl2mgmt/gnl2_mgmt.h"
#include "hxkuser/hxku.h"

namespace gnl2mgmt {

int DeviceCommand(uint32_t command, GnrIoctlData* arg) {
  const int fd = hxku_open(GNL2HXK_DEVICE_PATH, O_RDWR);
  if (fd < 0) return -1;
  const int rc = hxku_ioctl(fd, command, arg);
  const int error = errno;
  hxku_close(fd);
  if (rc >= 0) return 0;
  errno = error;
  return -1;
}

int Send(uint32_t command, const void* in, uint32_t inLen, void* out, uint32_t* outLen) {
  GnrIoctlData d{};
  d.dataInLen = in ? inLen : 0;
  d.dataInPtr = reinterpret_cast<uint64_t>(in);
  d.dataOutLen = out && outLen ? *outLen : 0;
  d.dataOutPtr = reinterpret_cast<uint64_t>(out);
  if (DeviceCommand(command, &d) != 0) return -1;
  if (outLen) *outLen = out ? d.dataOutLen : 0;
  return 0;
}

void BoundedCopy(char* field, size_t size, const char* text) {
  std::memset(field, 0, size);
  if (text == nullptr || size == 0) return;
  std::memcpy(field, text, strnlen(text, size - 1));
}

}  // namespace gnl2mgmt
