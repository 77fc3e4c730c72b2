// Any bytes as an uplink or LAG reply of the switch or port-control device:
// byte 0 picks the reader and byte 1 the capacity it was asked with; the
// rest is the reply, in a block of its own size so a read past it is seen.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "exporter/verticals/tnode/bond_replies.h"

using namespace ozn::exporter::bonds;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::vector<uint8_t> reply(data + 2, data + size);
  const uint32_t capacity = data[1];
  switch (data[0] % 4) {
    case 0: {
      std::vector<UplinkPort> out;
      ReadSwitchUplinks(reply.data(), reply.size(), capacity, &out);
      break;
    }
    case 1: {
      std::vector<Lag> out;
      ReadSwitchLags(reply.data(), reply.size(), &out);
      break;
    }
    case 2: {
      std::vector<TeamUplink> uplinks;
      std::vector<Lag> lags;
      ReadTeamList(reply.data(), reply.size(), capacity, capacity % 33, &uplinks, &lags);
      break;
    }
    default: {
      std::vector<std::string> names;
      ReadPortsetNames(reply.data(), reply.size(), capacity, &names);
      break;
    }
  }
  return 0;
}
