// Lines on the host program's admin socket, one request each, answered by a
// host that finds no module: every line gets a reply, never a crash.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/hxk/host.h"
#include "platform/hxkhost/admin.h"

namespace {

hxk::Host& FuzzHost() {
  static hxk::Host* host = [] {
    char root[] = "/tmp/ozn-admin-fuzz-XXXXXX";
    if (mkdtemp(root) == nullptr) abort();
    hxk::HostConfig config;
    config.name = "fuzz";
    config.root = root;
    config.modulePath = {std::string(root) + "/modules"};
    return new hxk::Host(config);
  }();
  return *host;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hxk::Host& host = FuzzHost();
  hxk::Host::Scope scope(host);
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    hxk::AnswerAdminRequest(host, text.substr(start, end - start));
    start = end + 1;
  }
  return 0;
}
