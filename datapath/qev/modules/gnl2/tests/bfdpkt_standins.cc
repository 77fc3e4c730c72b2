// Stand-ins for what the BFD packet code calls outside itself (see
// bfdpkt_standins.h); the switch-table stand-ins do the rest.
#include "bfdpkt_standins.h"

#include <cstring>

#include "hxk/pkt_host.h"

namespace fakebfd {
std::vector<Received> received;
uint64_t latencyWords[3] = {};
uint64_t overlayAttr = 0;
bool overlayAttrSet = false;
}  // namespace fakebfd

hxk_ModuleID gnl2ModuleID = 0;
std::atomic<uint64_t> sttAckSeq{0};

GNL2_Hxknic* GNL2_GetHxknicByIPLocked(GNL2_Instance* in, uint32_t ip) {
  for (GNL2_Hxknic* h = in->hxknicHead; h; h = h->next)
    if (h->ip == ip) return h;
  return nullptr;
}
GNL2_Hxknic* GNL2_GetHxknicByPortIDLocked(GNL2_Instance* in, uint32_t portID) {
  for (GNL2_Hxknic* h = in->hxknicHead; h; h = h->next)
    if (h->portID == portID) return h;
  return nullptr;
}
HXK_ReturnStatus ozn_PktAttrSet(hxk_Pkt*, hxk_uint64 id, hxk_uint64 value) {
  if (id != GNL2_ATTR_OVERLAY) return HXK_BAD_PARAM;
  fakebfd::overlayAttr = value;
  fakebfd::overlayAttrSet = true;
  return HXK_OK;
}
HXK_ReturnStatus ozn_PktSetTunnelLatData(hxk_Pkt*, hxk_uint8** out) {
  static uint8_t words[24];
  *out = words;
  return HXK_OK;
}
HXK_ReturnStatus ozn_GenevePopulateEncapDataFromPktAttr(hxk_Pkt*, OZN_GeneveEncapData* d, hxk_uint8 count,
                                                        const hxk_uint8* types) {
  for (hxk_uint8 i = 0; i < count; ++i)
    if (types[i] == OZN_GENEVE_OPT_TUNNEL_LATENCY) d->tunnelLatency = reinterpret_cast<const uint8_t*>(fakebfd::latencyWords);
  return HXK_OK;
}
HXK_ReturnStatus FC_FastpathActionDoNotCache(hxk_Pkt*, const char*) { return HXK_OK; }
HXK_ReturnStatus BFD_GetSessionLastReceivedTxTimeCycle(BFD_Session*, uint64_t* out) {
  *out = fakebfd::latencyWords[1];
  return HXK_OK;
}
HXK_ReturnStatus BFD_GetSessionLastReceivedRxTimeCycle(BFD_Session*, uint64_t* out) {
  *out = fakebfd::latencyWords[2];
  return HXK_OK;
}
HXK_ReturnStatus BFD_ReceivePacket(hxk_PktList* list, uint32_t offset, uint64_t local, uint64_t remote,
                                   const BFD_LatencyRecord* latency, uint32_t flags, uint32_t) {
  for (hxk_Pkt* p = hxk_PktListGetFirstPkt(list); p; p = nullptr) {
    fakebfd::Received r{offset, local, remote, latency != nullptr, {}, flags, hxk::net::PacketBytes(p)};
    if (latency) r.record = *latency;
    fakebfd::received.push_back(r);
  }
  return HXK_OK;
}
HXK_ReturnStatus ozn_GenevePopulatePktAttrFromEncapData(hxk_Pkt*, const OZN_GeneveEncapData*) { return HXK_OK; }
