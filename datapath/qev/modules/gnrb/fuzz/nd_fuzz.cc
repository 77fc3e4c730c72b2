// Neighbour solicitations and advertisements from the IPv6 header on, as
// the router copies them out of a frame: a message it believes must have
// come in whole and carry a target that is no group.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gnr_nd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  // A copy of exactly the input, so a read past it is caught.
  std::vector<uint8_t> buf(data, data + size);
  GnrNdInfo info;
  std::memset(&info, 0xa5, sizeof info);
  const GnrNdVerdict v = GnrNdCheck(buf.data(), static_cast<uint32_t>(buf.size()), &info);
  if (GnrNdVerdictName(v)[0] == '?') std::abort();
  if (v != GnrNdVerdict::kOk) return 0;
  if (size < kIp6HdrLen + sizeof(GnrNdMsg) || info.target[0] == 0xff) std::abort();
  if (info.type != kNdSolicit && info.type != kNdAdvert) std::abort();
  return 0;
}
