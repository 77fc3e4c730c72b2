// Frames a VM sends and receives on a port with switch security, spoof
// guard, RA Guard and DHCP, ARP, DHCPv6 and ND snooping on: whatever the bytes, the checks read
// only the frame. Byte 0 picks how much of the frame is mapped (the rest in
// small segments) and which way it goes; the rest is the frame.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <unistd.h>
#include <filesystem>
#include <memory>
#include <vector>

#include "hxk/gns.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "ozn_swsec.h"
#include "platform/hxk/host.h"
#include "swsec_fuzz_host.h"

namespace {

struct World : swsec_fuzz::FuzzHost {};

World* Make() {
  auto* w = new World;
  swsec_fuzz::StartHost(w, "swsec-fuzz");
  auto set = [&](const char* key, const std::vector<uint8_t>& v) { swsec_fuzz::SetPortKey(w->port, key, v); };
  set("com.talvor.vswitch.port.swsec.enabled", {'t', 'r', 'u', 'e', 0});
  set("com.talvor.vswitch.port.swsec.discovery", {1, 1});
  set("com.talvor.vswitch.port.swsec.discovery.ipv6", {1, 1, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  // Port spoof guard on one IPv4 and one IPv6 prefix, BPDU filter, non-IP
  // block, RA Guard.
  std::vector<uint8_t> sec(32 + 64, 0);
  uint32_t feat = SEC_PORT_SPOOFGUARD | SEC_BPDU_FILTER | SEC_NON_IP_BLOCK | SEC_RX_MCAST_LIMIT | SEC_RA_GUARD,
           one = 1, two = 2;
  std::memcpy(sec.data(), &feat, 4);
  std::memcpy(sec.data() + 12, &one, 4);
  std::memcpy(sec.data() + 24, &two, 4);
  uint32_t flags = SWSEC_ENTRY_IPV4, prefix = 24;
  std::memcpy(sec.data() + 32, &flags, 4);
  sec[32 + 12] = 10;
  std::memcpy(sec.data() + 32 + 28, &prefix, 4);
  flags = SWSEC_ENTRY_IPV6, prefix = 16;
  std::memcpy(sec.data() + 64, &flags, 4);
  sec[64 + 12] = 0x20;
  sec[64 + 13] = 0x01;
  std::memcpy(sec.data() + 64 + 28, &prefix, 4);
  set("com.talvor.vswitch.port.swsec.security", sec);
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = Make();
  if (size < 2 || size > 4096) return 0;
  const uint8_t ctl = data[0];
  std::span<const uint8_t> frame(data + 1, size - 1);
  uint32_t mapped = 14 + (ctl & 0x3f) * 4;
  hxk_Pkt* p = hxk::net::PacketFromBytes(frame, mapped < frame.size() ? mapped : 0, HXK_PKT_DEFAULT_HEADROOM, 16);
  if (p == nullptr) return 0;
  hxk_PktList l;
  hxk_PktListInit(&l);
  hxk_PktListAppendPkt(&l, p);
  if (ctl & 0x80) hxk_PortOutput(w->port, &l, 1);
  else hxk_PortInput(w->port, &l);
  // Pending requests and bindings age away now and then.
  if ((ctl & 0x40) && (data[size - 1] & 0xf) == 0) w->host->advance(std::chrono::seconds(61));
  return 0;
}
