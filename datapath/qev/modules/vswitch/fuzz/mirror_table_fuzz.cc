// Mirror session tables and the frames the filter rules read, from outside:
// the first byte picks which. Accepted tables are walked as the switch walks
// them, so an index the check let through would read past the input.
#include <cstdint>
#include <cstring>
#include <vector>

#include "hxk/pkt_host.h"
#include "tests/mirror_fixture.h"

using namespace ozn::vswitch::mirror;

namespace {

void WalkAccepted(const uint8_t* t, size_t len) {
  TableHeader h;
  std::memcpy(&h, t, sizeof h);
  const uint8_t* ent = t + sizeof h + sizeof(SessionRec) * size_t{h.numSessions};
  const uint8_t* rules = ent + sizeof(EntityRec) * size_t{h.numEntities};
  const uint8_t* ips = rules + sizeof(FilterRuleRec) * size_t{h.numFilterRules};
  volatile uint8_t sink = 0;
  for (uint32_t i = 0; i < h.numSessions; ++i) {
    SessionRec s;
    std::memcpy(&s, t + sizeof h + sizeof s * i, sizeof s);
    const uint64_t n = uint64_t{s.numDstEntities} + s.numSrcInEntities + s.numSrcOutEntities;
    for (uint64_t k = 0; k < n; ++k) sink = sink + ent[sizeof(EntityRec) * (s.startIdx + k)];
    for (uint32_t r = 0; r < s.numFilterRules; ++r) {
      FilterRuleRec fr;
      std::memcpy(&fr, rules + sizeof fr * (s.startRuleIdx + r), sizeof fr);
      for (uint32_t p = 0; p < uint32_t{fr.numSrcIPs} + fr.numDstIPs; ++p)
        sink = sink + ips[sizeof(IpPrefixRec) * (fr.startIPIdx + p)];
    }
  }
  if (ips + sizeof(IpPrefixRec) * size_t{h.numFilterIPs} > t + len) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  ++data, --size;
  if ((mode & 1) == 0) {
    // Exactly `size` bytes on the heap, so a read past them is caught.
    std::vector<uint8_t> t(data, data + size);
    ozn::vswitch::mirror::testing::FakeEnv env;
    env.quillan = (mode & 2) != 0;
    env.zvPortAlias["p2"] = "uplink1";
    if (SessionTableSanityCheck(env, t.data(), t.size()) == HXK_OK) WalkAccepted(t.data(), t.size());
    return 0;
  }
  hxk_Pkt* p = hxk::net::PacketFromBytes({data, size}, (mode >> 1) & 0x3f);
  if (p == nullptr) return 0;
  FrameKeys k = FrameKeysGet(p);
  FilterRuleRec r{};
  r.bits = kHasProtocol | kHasDstPorts;
  r.protocol = 6;
  r.dstPorts = {0, 1024};
  r.numSrcIPs = 1;
  r.action = 1;
  IpPrefixRec ip{};
  ip.prefixLength = static_cast<uint8_t>(mode);
  ip.isIPv6 = (mode & 0x80) != 0;
  (void)FilterDecide(k, &r, 1, &ip, 1);
  (void)TunnelKindGet(p);
  hxk_PktRelease(p);
  return 0;
}
