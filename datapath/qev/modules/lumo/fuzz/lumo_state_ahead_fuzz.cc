// Frames of a burst read ahead of the engine for their state lookups. The
// first input byte picks the direction and how much of the frame is mapped
// (the rest lying in further segments); the rest is the frame, sent behind
// a packet of an established connection. The lookahead changes nothing:
// both packets come back as they went in, and the connection still passes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "datapath/qev/modules/lumo/lumo_pf/tests/engine_support.h"
#include "hxk/pkt_host.h"
#include "lumo_init.h"
#include "platform/hxktest/fuzz_host.h"

namespace {

using lumo::testing::Bytes;

constexpr uint32_t kMappings[4] = {0, 14, 20, 36};

struct Host : hxk::testing::FuzzHostBase {
  Host() {
    Start("lumo-state-ahead-fuzz", true, {});
    lumo::LumoStartParams p;
    p.purgeWorld = false;
    if (lumo::LumoStart(p) != HXK_OK) Fail("module start");
    if (lumo::PFRegisterFilter(&glue, "nic-state-ahead", nullptr, 1) != HXK_OK) Fail("filter");
    lumo::pfi_kif* kif = lumo::PFKif(glue);
    if (lumo::testing::CommitRules(kif, {lumo::testing::MakeRule({.id = 1, .action = lumo::PF_PASS, .keep_state = 1})}))
      Fail("rules");
    const lumo::testing::Ip out{.src = "10.0.0.1", .dst = "10.0.0.2"};
    if (lumo::testing::SendFrame(glue, lumo::testing::UdpFrame(out, 5000, 53, {1}), lumo::PF_OUT).disposition !=
        lumo::PF_DISP_PASS)
      Fail("connection");
    established = lumo::testing::UdpFrame(out, 5000, 53, {2});
  }
  lumo::pf_filter_glue* glue = nullptr;
  Bytes established;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Host& host = *new Host;  // kept for the process: the platform goes with it
  if (size < 2 || size > 2048) return 0;
  const int dir = (data[0] & 1) ? lumo::PF_IN : lumo::PF_OUT;
  const Bytes frame(data + 1, data + size);
  const std::vector<Bytes> sent = {host.established, frame};
  hxk_PktList list;
  hxk_PktListInit(&list);
  hxk_PktListAppendPkt(&list, hxk::net::PacketFromBytes(sent[0]));
  hxk_PktListAppendPkt(&list, hxk::net::PacketFromBytes(sent[1], kMappings[(data[0] >> 1) & 3]));
  lumo::PFPrefetchStates(host.glue, &list, dir);
  size_t i = 0;
  while (hxk_Pkt* p = hxk_PktListPopFirstPkt(&list)) {
    if (i >= sent.size() || hxk::net::PacketBytes(p) != sent[i]) abort();
    hxk_PktRelease(p);
    ++i;
  }
  if (i != sent.size()) abort();
  // A bucket lock left held would hang this lookup.
  if (lumo::testing::SendFrame(host.glue, host.established, lumo::PF_OUT).disposition != lumo::PF_DISP_PASS) abort();
  host.CheckPanics();
  return 0;
}
