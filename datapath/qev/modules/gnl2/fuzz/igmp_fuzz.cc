// IGMP handling on both sides: frames of a VM port (leaf) and decapsulated
// frames from a remote VTEP (uplink). Input: {side, label-option flags,
// mapped length, frame}. A VM is answered with a query only for an IGMPv3
// report, and a remote VTEP becomes a receiver only when its IGMP message
// checks out; the frame is never changed.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <unistd.h>

#include "hxk/pkt_host.h"
#include "platform/hxk/host.h"
#include "replicate_standins.h"

namespace fake {
int receivers = 0;
// Injections tried, delivered or not (the port is no real one).
int Queries() {
  int n = 0;
  for (const std::string& l : log) n += l.find("IGMPv2 general query") != std::string::npos;
  return n;
}
GNL2GlobalVTEP sender{};
}  // namespace fake

// What IGMP handling needs of the core and the module.
hxk_uint64 OZN_MRoutingDomainGetRcvrExpireTimeMS(OZN_MRoutingDomain*) { return 1000; }
HXK_ReturnStatus OZN_MRoutingDomainUpdateRemoteRcvrs(OZN_MRoutingDomain*, hxk_uint32, void*) {
  ++fake::receivers;
  return HXK_OK;
}
GNL2GlobalVTEP* GNL2_GetInstanceVTEPByLabel(GNL2_Instance*, uint32_t label) {
  return label == 8 ? &fake::sender : nullptr;
}
bool GNL2_McastRoutingEnabled(GNL2_Network* n) { return n != nullptr && n->mrouting != nullptr; }

namespace {

struct World {
  fake::FuzzHost host{"igmp-fuzz"};
  GNL2_Instance instance{};
  GNL2_Network network{};
  GNL2_Hxknic hxknic{};
  GNL2_Port port{};
};

World* Make() {
  auto* w = new World;
  w->network.instance = &w->instance;
  w->network.networkID = 5001;
  w->network.mrouting = reinterpret_cast<OZN_MRoutingDomain*>(&w->network);  // any non-null domain
  w->port.instance = &w->instance;
  w->port.network = &w->network;
  w->port.hxknic = &w->hxknic;
  fake::sender.label = 8;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = Make();
  if (size < 4) return 0;
  const uint8_t side = data[0] & 1, flags = data[1], mapped = data[2];
  const uint32_t len = static_cast<uint32_t>(size - 3);
  const std::span<const uint8_t> frame(data + 3, len);
  hxk_Pkt* p = hxk::net::PacketFromBytes(frame, mapped ? mapped : len, HXK_PKT_DEFAULT_HEADROOM, 32);
  fake::receivers = 0;
  fake::log.clear();
  if (side == 0) {
    GNL2_LeafProcessMcastPkt(&w->port, p);
    // Only an IGMPv3 report of an IPv4 frame is answered, once.
    const bool v3 = len >= 34 && frame[12] == 8 && frame[13] == 0 && frame[23] == 2 &&
                    14 + (frame[14] & 15u) * 4 < len && frame[14 + (frame[14] & 15u) * 4] == 0x22;
    if (fake::Queries() > 1 || (fake::Queries() == 1 && !v3)) std::abort();
  } else {
    OZN_GeneveEncapData opt{};
    opt.label = 8u | uint32_t(flags & 0x40) << 16;
    if (flags & 1) opt.label = 9;
    GNL2_ProcessIGMPPktOnUplink(&w->network, p, &opt, 0x0300090a);
    if (fake::receivers > 1 || (fake::receivers == 1 && (flags & 1))) std::abort();
  }
  if (hxk_PktFrameLenGet(p) != len) std::abort();
  hxk_PktRelease(p);
  return 0;
}
