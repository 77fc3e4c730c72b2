// DHCP datagrams from the UDP header on, as the relay checks them before it
// reads or rewrites a byte: whatever it accepts lies wholly within the
// datagram, with a message type and Ethernet addresses.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gnr_dhcp.h"

namespace {

bool Within(const void* p, uint32_t len, const std::vector<uint8_t>& buf, uint32_t end) {
  const auto* b = static_cast<const uint8_t*>(p);
  return b >= buf.data() && b + len <= buf.data() + end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  // A copy of exactly the input, so a read past it is caught.
  std::vector<uint8_t> buf(data, data + size);
  GnrDhcpView v{};
  if (GnrDhcpParse(buf.data(), static_cast<uint32_t>(buf.size()), &v) != HXK_OK) return 0;
  const uint32_t end = kUdpHdrLen + v.msgLen;
  if (end > size || v.msgLen < kBootpHdrLen || ntohs(v.udp->len) != end) std::abort();
  if (!Within(v.msg, kBootpHdrLen, buf, end) || v.msg->htype != 1 || v.msg->hlen != 6) std::abort();
  if (v.router != nullptr && !Within(v.router, v.routerLen, buf, end)) std::abort();
  if (v.mask != nullptr && !Within(v.mask, v.maskLen, buf, end)) std::abort();
  return 0;
}
