// Frames a service VM sends back to its proxy, as they arrive on the
// service-VM port: the checks of the encapsulation and the NSH, liveness
// replies, the NSH advance and the strip. The first input byte picks the
// proxy's state (endpoint up or down, who lowers the SI); the rest is the
// frame.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lumo_init.h"
#include "lumo_si_proxy.h"
#include "platform/hxktest/fuzz_host.h"

namespace {

constexpr uint8_t kMac[6] = {0x00, 0x50, 0x56, 0x11, 0x22, 0x33};
constexpr uint8_t kNext[6] = {0x00, 0x50, 0x56, 0x44, 0x55, 0x66};
hxk_PktAttrHandle gAttr;

HXK_ReturnStatus Set(hxk_Pkt* pkt, const uint8_t* hop, const uint8_t* meta, uint8_t len) {
  void* a = nullptr;
  if (HXK_ReturnStatus st = hxk_PktAttrCreateAndSet(pkt, gAttr, &a); st != HXK_OK) return st;
  memset(a, 0, 37);
  memcpy(static_cast<uint8_t*>(a) + 6, hop, 6);
  memcpy(static_cast<uint8_t*>(a) + 12, meta, len);
  return HXK_OK;
}
HXK_ReturnStatus GetRef(hxk_Pkt* pkt, uint8_t** hop, uint8_t** meta, uint8_t* len) {
  void* a = nullptr;
  if (HXK_ReturnStatus st = hxk_PktAttrGetAddr(pkt, gAttr, &a); st != HXK_OK) return st;
  *hop = static_cast<uint8_t*>(a) + 6;
  *meta = static_cast<uint8_t*>(a) + 12;
  *len = 24;
  return HXK_OK;
}
const lumo::LumoSpfOps kOps = {Set, GetRef};

struct Host : hxk::testing::FuzzHostBase {
  Host() {
    Start("lumo-siproxy-fuzz", true, {});
    lumo::LumoStartParams p;
    p.purgeWorld = false;
    if (lumo::LumoStart(p) != HXK_OK) Fail("module start");
    if (hxk_PktAttrRegister("fuzz.lumo.spf", 1, 37, &gAttr) != HXK_OK) Fail("attribute");
    lumo::LumoSiSetSpfOps(&kOps);
    // Paths of SPI 1: index 254 goes on, others are unknown.
    lumo::SINshRequest r{};
    r.spi = 1;
    r.si = 254;
    memcpy(r.mac, kNext, 6);
    r.valid = 1;
    r.proxyMode = 1;
    r.copyRedirect = 1;
    if (lumo::LUMOSIAddNshSpiSi(&r) != HXK_OK) Fail("NSH record");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Host& host = *new Host;  // kept for the process: the platform goes with it
  if (size < 1 || size > 2048) return 0;
  lumo::PelixProxyInstance p{};
  p.portID = 7;
  memcpy(p.mac, kMac, 6);
  lumo::LumoPelixBuildTemplate(&p);
  p.overhead = lumo::kPelixOverhead;
  p.unquenched = 1;
  p.endpointUp = data[0] & 1;
  p.proxyDecrementsSi = (data[0] >> 1) & 1;
  p.outstanding = ~0ull;
  hxk_Pkt* pkt = nullptr;
  if (hxk_PktAlloc(uint32_t(size - 1), &pkt) != HXK_OK) return 0;
  if (size > 1) memcpy(hxk_PktFrameMappedPointerGet(pkt), data + 1, size - 1);
  hxk_PktList list;
  hxk_PktListInit(&list);
  hxk_PktListAppendPkt(&list, pkt);
  lumo::LUMOPelixProxyProcessPacketsFromSVM(&p, &list);
  // What passed is the inner frame, with its next hop and advanced NSH.
  while (hxk_Pkt* out = hxk_PktListPopFirstPkt(&list)) {
    uint8_t *hop = nullptr, *nsh = nullptr;
    uint8_t len = 0;
    if (GetRef(out, &hop, &nsh, &len) != HXK_OK || hxk_PktFrameLenGet(out) + lumo::kPelixOverhead != size - 1) {
      abort();
    }
    hxk_PktRelease(out);
  }
  host.CheckPanics();
  return 0;
}
