// IGMP and MLD reports, queries and group traffic through a switch that
// snoops: the group and source tables, the reports' and queries' parsing and
// what a port is sent must read and write nothing out of bounds, leak no
// packet and break no platform rule. The input is as the frames target's:
// byte 0 the source port (low 3 bits) and whether frames arrive partly
// mapped (bit 3); then frames as u8 length + bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "datapath/qev/modules/vswitch/fuzz/fuzz_host.h"

namespace {

ozn::vswitch::fuzz::FuzzHost& SnoopingHost() {
  static ozn::vswitch::fuzz::FuzzHost* h = [] {
    auto* host = &ozn::vswitch::fuzz::FuzzHost::Get();
    const char mode[] = "snooping";
    if (hxk_GNSHostPropSet("vs0", "com.talvor.vswitch.multicastFilter", mode, std::strlen(mode)) != HXK_OK)
      hxk::testing::FuzzHostBase::Fail("snooping refused");
    host->host->drainEvents();
    host->CheckPanics();
    return host;
  }();
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  auto& h = SnoopingHost();
  h.InputFrames(data, size);
  // Queries the switch sends and timers that age groups run on the clock.
  h.host->advance(std::chrono::seconds(1));
  h.host->drainEvents();
  h.Drain();
  h.CheckPanics();
  return 0;
}
