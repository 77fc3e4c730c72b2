// Received tunnel packets into an MTEP's replication, and VM frames into
// traffic marking. Input: {kind, flags, 4 value bytes, mapped, frame}; kind
// 0-2 is the encapsulation (flags pick the network's group, the Geneve
// label bits, multicast routing with the value bytes as the outer group,
// a trace round and a known gateway), 3 marks the frame with the value
// bytes. Copies must keep the received frame's length, and marking never
// changes a frame's length.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <unistd.h>

#include "hxk/pkt_host.h"
#include "platform/hxk/host.h"
#include "replicate_standins.h"

// What traffic marking needs beyond replication's stand-ins.
hxk_ModuleID gnl2ModuleID = 0;
HXK_ReturnStatus FC_AddFastPathAction(hxk_Pkt*, hxk_uint32, const void*, hxk_uint32, const FC_ReplData*) {
  return HXK_OK;
}
HXK_ReturnStatus FC_InvalidateFlows(hxk_uint32, hxk_uint64) { return HXK_OK; }
HXK_ReturnStatus ozn_PortVoltaliteDataSet(hxk_SwitchPortID, hxk_uint32, hxk_uint64, ozn_PortDisconnectCB) {
  return HXK_OK;
}
HXK_ReturnStatus ozn_PortVoltaliteDataGet(hxk_SwitchPortID, hxk_uint32, hxk_uint64*) { return HXK_NOT_FOUND; }
HXK_ReturnStatus ozn_PortVoltaliteDataUnset(hxk_SwitchPortID, hxk_uint32) { return HXK_OK; }

namespace {

struct World {
  fake::FuzzHost host{"replicate-fuzz"};
  GNL2_Instance instance{};
  GNL2_Network network{};
  GNL2_Hxknic hxknic{};
  GNL2VTEP vteps[2]{};
  // Receivers of 239.1.1.1: one in our segment, an MTEP in another.
  GNL2_McastRcvrList receivers{};
  GNL2VTEP rcvrs[2]{};
};

World* Make() {
  auto* w = new World;
  w->instance.segmentID = 0x00000a0a;
  w->instance.hxknicCount = 2;
  w->instance.resPoolTag = 3;
  w->network.instance = &w->instance;
  w->network.networkID = 5001;
  w->network.cp.flags = GNL2_CP_MCAST_PROXY;
  w->hxknic.ip = 0x01000a0a;
  w->hxknic.netmask = 0x00ffffff;
  for (int i = 0; i < 2; ++i) {
    w->vteps[i].ip = 0x02000a0a + (uint32_t(i) << 24);
    w->vteps[i].segmentID = w->instance.segmentID;
    w->vteps[i].next = i == 0 ? &w->vteps[1] : nullptr;
  }
  w->network.vteps.vtepHead = w->network.vteps.localSegStart = &w->vteps[0];
  w->rcvrs[0] = w->vteps[0];
  w->rcvrs[0].next = &w->rcvrs[1];
  w->rcvrs[1].ip = 0x05000b0a;
  w->rcvrs[1].segmentID = 0x00000b0a;
  w->rcvrs[1].isMTEP = 1;
  w->receivers.vteps.vtepHead = &w->rcvrs[0];
  w->receivers.vteps.mtepHead = &w->rcvrs[1];
  fake::mrouteReceivers[0x010101efu] = &w->receivers;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = Make();
  if (size < 8) return 0;
  const uint8_t kind = data[0] & 3, flags = data[1], mapped = data[6];
  const uint32_t len = static_cast<uint32_t>(size - 7);
  hxk_Pkt* p = hxk::net::PacketFromBytes(std::span<const uint8_t>(data + 7, len), mapped ? mapped : len,
                                          HXK_PKT_DEFAULT_HEADROOM, 32);
  if (kind == 3) {
    hxk_PktList list;
    hxk_PktListInit(&list);
    hxk_PktListAppendPkt(&list, p);
    const uint32_t word = uint32_t(data[2]) | uint32_t(data[3]) << 8 | uint32_t(data[4]) << 16;
    GNL2InsertQoSTag(nullptr, 0, &list, reinterpret_cast<void*>(static_cast<uintptr_t>(word)));
    hxk_Pkt* out = hxk_PktListPopFirstPkt(&list);
    if (out == nullptr || hxk_PktFrameLenGet(out) != len || hxk_PktListPopFirstPkt(&list) != nullptr) std::abort();
    hxk_PktRelease(out);
    return 0;
  }
  static const uint32_t groups[4] = {0, 0x01000000u, 0x010101efu, 0x02000000u};
  w->network.mcastIP = groups[flags & 3];
  w->network.mrouting = (flags & 4) ? reinterpret_cast<OZN_MRoutingDomain*>(w) : nullptr;
  fake::outerGroup = uint32_t(data[2]) | uint32_t(data[3]) << 8 | uint32_t(data[4]) << 16 | uint32_t(data[5]) << 24;
  fake::traced = (flags & 8) != 0;
  traceflow_global_time = fake::traced ? UINT64_MAX : 0;
  fake::replicateObsv.clear();
  static const uint8_t gateway[2][6] = {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {0x02, 0, 0, 0, 0x0e, 1}};
  std::memcpy(fake::gatewayMac, gateway[(flags >> 5) & 1], 6);
  OZN_GeneveEncapData opt{};
  opt.label = uint32_t(flags & 0x50) << 16;
  GNL2_CPPreDecapPkt(&w->network, &w->hxknic, p, kind == GNL2_ENCAP_GENEVE ? &opt : nullptr, kind);
  if (hxk_PktFrameLenGet(p) != len) std::abort();
  hxk_PktRelease(p);
  return 0;
}
