// One open, one command and one close per call: no descriptor outlives it,
// so callers on any thread never share one.
#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "gnrhxk/gnrhxk_access.h"
#include "hxkuser/hxku.h"

extern "C" int GnrhxkDeviceIoctl(const char* device, int command, GnrIoctlData* arg) {
  const int fd = hxku_open(device, O_RDWR);
  if (fd < 0) return -1;
  const int rc = hxku_ioctl(fd, static_cast<unsigned long>(command), arg);
  const int error = errno;
  hxku_close(fd);
  if (rc >= 0) return 0;
  errno = error;
  return -1;
}

extern "C" void GnrhxkBoundedCopy(char* field, size_t size, const char* text) {
  if (size == 0) return;
  std::memset(field, 0, size);
  if (text != nullptr) std::memcpy(field, text, strnlen(text, size - 1));
}

extern "C" void GnrhxkPlainCopy(char* field, size_t size, const char* text) {
  if (text == nullptr) {
    std::memset(field, 0, size);
    return;
  }
  std::strncpy(field, text, size);
}

extern "C" void GnrhxkFreeList(GnrhxkList* list) {
  if (list == nullptr) return;
  std::free(list->entries);
  std::free(list);
}
