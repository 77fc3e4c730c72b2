// Frames an appliance sends back toward a vNIC, through its session's
// checks and the unwrap. The first input byte picks the session (bridged or
// IPv4 GRE, keyed or not, or an L2 session); the rest is the frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lumo_gre.h"
#include "hxk/pktfil.h"
#include "lumo_init.h"
#include "platform/hxktest/fuzz_host.h"

namespace {

constexpr uint8_t kGwMac[6] = {0x02, 0xaa, 0, 0, 0, 0x01};
constexpr uint32_t kApplianceRaw = 0x0909090a;  // 10.9.9.9 as it travels
constexpr uint32_t kKey = 7;

lumo::LumoGreSession SessionFor(uint8_t pick);

// The sessions are made once: each made and destroyed per input is logged.
struct Host : hxk::testing::FuzzHostBase {
  Host() {
    Start("lumo-gre-fuzz", true, {});
    lumo::LumoStartParams p;
    p.purgeWorld = false;
    if (lumo::LumoStart(p) != HXK_OK) Fail("module start");
    for (uint8_t pick = 0; pick < 8; ++pick) {
      lumo::LumoGreSession config = SessionFor(pick);
      if (lumo::LUMOGRECreate(&tunnels[pick], &config) != HXK_OK) Fail("session");
    }
  }
  lumo::LumoGreTunnel* tunnels[8] = {};
};

lumo::LumoGreSession SessionFor(uint8_t pick) {
  lumo::LumoGreSession s{};
  s.type = (pick & 4) ? lumo::kLumoTunnelMacRedirect : lumo::kLumoTunnelGre;
  s.encap = (pick & 1) ? lumo::kLumoGreEncapIPv4 : lumo::kLumoGreEncapEthernet;
  if (pick & 2) {
    s.flags = 0x2000;
    s.key = kKey;
  }
  s.dst.addr = kApplianceRaw;
  memcpy(s.gwMac, kGwMac, 6);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Host& host = *new Host;  // kept for the process: the platform goes with it
  if (size < 1 || size > 2048) return 0;
  const uint32_t len = uint32_t(size - 1);
  lumo::LumoGreTunnel* t = host.tunnels[data[0] & 7];
  const lumo::LumoGreSession& config = t->s;
  // The checks alone, on exactly the bytes there are.
  lumo::LumoGreUnwrap u;
  if (lumo::LUMOGREClassifyReturned(config, data + 1, len, len, &u) == lumo::LumoGreReturned::kUnwrap &&
      (u.innerIpEnd > len || u.innerIpAt < u.ethLen + 24))
    abort();
  hxk_Pkt* pkt = nullptr;
  if (hxk_PktAlloc(len, &pkt) != HXK_OK) return 0;
  if (len) memcpy(hxk_PktFrameMappedPointerGet(pkt), data + 1, len);
  hxk_PktList list;
  hxk_PktListInit(&list);
  hxk_PktListAppendPkt(&list, pkt);
  bool handled = false, reverse = false;
  lumo::LUMOGREProcessPkts(t, &list, HXK_PKTFIL_DIR_TO_VNIC, 1, nullptr, nullptr, &handled, &reverse);
  // What went on is the frame as it came, or no longer than it.
  while (hxk_Pkt* out = hxk_PktListPopFirstPkt(&list)) {
    if (hxk_PktFrameLenGet(out) > len || (!handled && hxk_PktFrameLenGet(out) != len)) abort();
    hxk_PktRelease(out);
  }
  host.CheckPanics();
  return 0;
}
