// The one command of every call: open, ioctl, close. A reply too large for
// the caller's buffer comes back as EFBIG with the length it needs.
#include <fcntl.h>

#include <cerrno>

#include "hxkuser/hxku.h"
#include "quillanmgmt/quillan_mgmt.h"

namespace {

struct __attribute__((packed)) QuillanIoctlData {
  uint32_t dataInLen;
  uint32_t dataOutLen;
  uint64_t dataInPtr;
  uint64_t dataOutPtr;
};
static_assert(sizeof(QuillanIoctlData) == 24);

}  // namespace

extern "C" int quillan_command(void* in, uint32_t inLen, void* out, uint32_t* outLen, uint32_t command) {
  QuillanIoctlData d{inLen, outLen ? *outLen : 0, reinterpret_cast<uint64_t>(in), reinterpret_cast<uint64_t>(out)};
  int error = 0;
  const int fd = hxku_open(QUILLAN_DEVICE_PATH, O_RDWR);
  if (fd < 0) {
    error = -errno;
  } else {
    if (hxku_ioctl(fd, command, &d) == -1) error = -errno;
    hxku_close(fd);
  }
  if (error == -EFBIG) {
    if (outLen) *outLen = d.dataOutLen;
    return EFBIG;
  }
  return -error;
}
