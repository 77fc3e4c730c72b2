// What the relay reads from outside, tried on every input: DHCP datagrams
// from the UDP header on, and DHCPv6 Relay-replies from their relay header
// on. Whatever either accepts lies wholly within the input, and the reply
// built for a client carries exactly the inner message.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gnr_dhcp6.h"

namespace {

bool Within(const void* p, uint32_t len, const std::vector<uint8_t>& buf, uint32_t end) {
  const auto* b = static_cast<const uint8_t*>(p);
  return b >= buf.data() && b + len <= buf.data() + end;
}

void RelayReply(const std::vector<uint8_t>& buf) {
  GnrDhcpv6Reply r;
  if (GnrDhcpv6ParseRelayReply(buf.data(), static_cast<uint32_t>(buf.size()), &r) != HXK_OK) return;
  if (r.hdr == nullptr || !Within(r.inner, r.innerLen, buf, static_cast<uint32_t>(buf.size())) || r.innerLen == 0)
    std::abort();
  static const uint8_t kMac[6] = {0x02, 0, 0, 0, 0, 0x01};
  HXK_ReturnStatus st = HXK_OK;
  hxk_Pkt* p = GnrDhcpv6BuildReply(r, kMac, &st);
  if (p == nullptr) return;
  const uint32_t off = kEthHdrLen + kIp6HdrLen + kUdpHdrLen;
  const bool same = hxk_PktFrameLenGet(p) == off + r.innerLen &&
                    std::memcmp(hxk_PktFrameMappedPointerGet(p) + off, r.inner, r.innerLen) == 0;
  hxk_PktRelease(p);
  if (!same) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  // A copy of exactly the input, so a read past it is caught.
  std::vector<uint8_t> buf(data, data + size);
  RelayReply(buf);
  GnrDhcpView v{};
  if (GnrDhcpParse(buf.data(), static_cast<uint32_t>(buf.size()), &v) != HXK_OK) return 0;
  const uint32_t end = kUdpHdrLen + v.msgLen;
  if (end > size || v.msgLen < kBootpHdrLen || ntohs(v.udp->len) != end) std::abort();
  if (!Within(v.msg, kBootpHdrLen, buf, end) || v.msg->htype != 1 || v.msg->hlen != 6) std::abort();
  if (v.router != nullptr && !Within(v.router, v.routerLen, buf, end)) std::abort();
  if (v.mask != nullptr && !Within(v.mask, v.maskLen, buf, end)) std::abort();
  return 0;
}
