// One command on a module device. The descriptor is never kept: the
// libraries are loaded by short-lived tools and by daemons alike, and a
// module that is unloaded and loaded again must be found by the next call.
#include <fcntl.h>

#include <cerrno>

#include "hxkuser/hxku.h"
#include "switchmgmt/hxk_helpers.h"

extern "C" {

HXK_ReturnStatus HXKIoctl(const char* devicePath, int command, VSIOCtlData* data) {
  int fd = hxku_open(devicePath, O_RDWR);
  if (fd >= 0) {
    // Sign-extended on purpose: the command numbers are ints to the caller.
    int rc = hxku_ioctl(fd, static_cast<unsigned long>(static_cast<long>(command)), data);
    int err = errno;
    hxku_close(fd);
    if (rc >= 0) return HXK_OK;
    errno = err;
  }
  return hxk_ErrnoToStatus(errno);
}

void Warning(const char*, ...) {}
void Panic(const char*, ...) {}
void Log(const char*, ...) {}

}  // extern "C"
