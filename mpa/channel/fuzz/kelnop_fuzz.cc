// The health client's configuration file, "kelnop.xml", read from a file
// holding the input: whatever the bytes, reading returns a level or
// refuses; nothing escapes it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mpa/channel/health/health_client.h"

namespace {

// A plain array: the file is removed at exit, after static strings are gone.
char path[] = "/tmp/ozn-kelnop-fuzz-XXXXXX";

const char* Path() {
  static const bool made = [] {
    const int fd = ::mkstemp(path);
    if (fd < 0) std::abort();
    ::close(fd);
    std::atexit([] { ::unlink(path); });
    return true;
  }();
  (void)made;
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* file = std::fopen(Path(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
  (void)ozn::sha::ReadConfig(Path());
  return 0;
}
