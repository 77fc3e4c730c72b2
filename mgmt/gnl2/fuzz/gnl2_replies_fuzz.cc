// Any bytes as a reply of the overlay module: byte 0 picks what the library
// reads it as, the rest is the reply, in a block of its own size so a read
// past it is seen. Whatever is built is released.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mgmt/gnl2/gnl2_replies.h"

namespace {

using gnl2mgmt::Reader;

void Switches(Reader r) {
  GnrhxkList list{0, std::calloc(16, sizeof(Gnl2Switch))};
  gnl2mgmt::ReadSwitches(r, &list, 16);
  auto* sw = static_cast<Gnl2Switch*>(list.entries);
  for (int32_t i = 0; i < list.count; ++i) gnl2mgmt::ReleaseSwitchParts(&sw[i]);
  std::free(list.entries);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<uint8_t> reply(data + 1, data + size);
  const Reader r{reply.data(), uint32_t(reply.size())};
  switch (data[0] % 5) {
    case 0: {
      GnrhxkList t{};
      gnl2mgmt::ReadTable({20, 17, 8192}, r, &t);
      std::free(t.entries);
      break;
    }
    case 1:
      Switches(r);
      break;
    case 2: {
      Gnl2Network n{};
      gnl2mgmt::ReadNetworkWithPorts(r, &n);
      gnl2mgmt::ReleaseNetworkParts(&n);
      break;
    }
    case 3: {
      Gnl2Hxknic h{};
      gnl2mgmt::ReadHxknicWithGroups(r, &h);
      std::free(h.mcastGroups);
      break;
    }
    default: {
      Gnl2Stats s{};
      gnl2mgmt::ReadStats(r, &s);
      std::free(s.counters);
      break;
    }
  }
  return 0;
}
