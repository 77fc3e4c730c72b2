// Migration streams restored into a port with every kind of discovery on,
// through the live-migration client the switch would call: whatever the
// bytes, the restore reads only the buffer, and what it restored saves back
// as five whole blocks within the size it announced.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <unistd.h>
#include <vector>

#include "hxk/gns.h"
#include "hxk/gns_host.h"
#include "hxk/port_host.h"
#include "ozn_swsec.h"
#include "platform/hxk/host.h"
#include "swsec_fuzz_host.h"

namespace {

struct World : swsec_fuzz::FuzzHost {
  const SwSecValtryStateOps* ops = nullptr;
};

using swsec_fuzz::SetPortKey;

// A fresh filter, so one input's bindings never meet the next one's.
void Reset(World* w) {
  SetPortKey(w->port, "com.talvor.vswitch.port.swsec.enabled", {'f', 'a', 'l', 's', 'e', 0});
  SetPortKey(w->port, "com.talvor.vswitch.port.swsec.enabled", {'t', 'r', 'u', 'e', 0});
  SetPortKey(w->port, "com.talvor.vswitch.port.swsec.discovery", {1, 1});
  SetPortKey(w->port, "com.talvor.vswitch.port.swsec.discovery.ipv6", {1, 1, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
}

World* Make() {
  auto* w = new World;
  swsec_fuzz::StartHost(w, "swsec-stream-fuzz");
  w->ops = static_cast<const SwSecValtryStateOps*>(hxk::gns::ValtryOps("vs0", "com.talvor.swsec.valtry"));
  if (w->ops == nullptr) std::abort();
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = Make();
  if (size > 65536) return 0;
  Reset(w);
  // A buffer of the input's own size, so a read past it is seen.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(buf.get(), data, size);
  w->ops->restore(w->port, buf.get(), static_cast<uint32_t>(size), 0);
  // The aging world may drop a binding between the two calls, so the save
  // may be shorter than announced; its blocks must still add up to it.
  const uint32_t need = w->ops->getSize(w->port);
  std::vector<uint8_t> out(need);
  uint32_t written = 0;
  w->ops->save(w->port, out.data(), need, &written);
  if (written > need) std::abort();
  if (written == 0) return 0;
  size_t at = 12;
  for (int block = 0; block < 5; ++block) {
    if (at + 4 > written) std::abort();
    uint16_t len;
    std::memcpy(&len, out.data() + at + 2, 2);
    at += 4 + len;
  }
  if (at != written) std::abort();
  return 0;
}
