// Two network namespaces' taps as the ports of one distributed switch that
// hands each frame of one port to the other: the first a VM's vNIC filtered
// by a packet-filter agent, the second its peer.  Whole frames with their
// checksums (offloads off), as a vNIC hands them over.  Made inside the
// host's scope; the switch's Reset takes it down.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/testing/netns.h"
#include "hxk/port.h"

namespace hxk::testing {

struct TapEnd {
  const ozn::testing::NetNamespace* ns;
  std::string dev;  // the tap inside ns; its switch port is "<dev>.eth0"
  std::array<uint8_t, 6> mac;
  std::vector<std::string> addrs;  // "a.b.c.d/n" or IPv6 prefixes; IPv6 is off without one
  std::string lsp = {};  // the logical switch port the distributed switch knows it by; empty: none
};

struct TapSwitch {
  hxk_Portset* portset = nullptr;
  hxk_PortID filtered = 0, peer = 0;
};

// The vNIC end carries the VM's UUID text and its filter's agent (none:
// unfiltered); false, with the reason in *why, when a tap or a port cannot
// be made.  Each switch of a host needs a name of its own; the switch
// forwards by *out, which must outlive it.
bool WireTapSwitch(const TapEnd& vnic, const TapEnd& peer, const std::string& vmUuid, uint32_t vnicIndex,
                   const char* agent, TapSwitch* out, std::string* why, const std::string& portset = "vs0");

}  // namespace hxk::testing
