// Neighbour solicitations and advertisements from the IPv6 header on, as
// the router copies them out of a frame: a message it believes must have
// come in whole and carry a target that is no group, and the answer to a
// solicitation must pass the same checks.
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
  if (info.type != kNdSolicit) return 0;
  static const uint8_t kMac[6] = {0x02, 0, 0, 0, 0, 0x01};
  hxk_Pkt* na = GnrNdBuildAdvert(&info, kMac, kNdFlagRouter);
  if (na == nullptr) return 0;
  GnrNdInfo back;
  const bool good = GnrNdCheck(hxk_PktFrameMappedPointerGet(na), hxk_PktFrameLenGet(na), &back) == GnrNdVerdict::kOk;
  hxk_PktRelease(na);
  if (!good) std::abort();
  return 0;
}
