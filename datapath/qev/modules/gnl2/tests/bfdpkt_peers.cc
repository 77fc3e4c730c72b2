// Stand-ins for the core and BFD modules as the BFD packet code calls them
// (see bfdpkt_standins.h): what they were handed is kept.
#include <cstring>

#include "bfdpkt_standins.h"
#include "hxk/pkt_host.h"

namespace fakebfd {
std::vector<Received> received;
uint64_t latencyWords[3] = {};
uint64_t attachedLatency[3] = {};
uint64_t overlayAttr = 0;
bool overlayAttrSet = false;
}  // namespace fakebfd

HXK_ReturnStatus ozn_PktAttrSet(hxk_Pkt*, hxk_uint64 id, hxk_uint64 value) {
  if (id != GNL2_ATTR_OVERLAY) return HXK_BAD_PARAM;
  fakebfd::overlayAttr = value;
  fakebfd::overlayAttrSet = true;
  return HXK_OK;
}
HXK_ReturnStatus ozn_PktSetTunnelLatData(hxk_Pkt*, hxk_uint8** out) {
  *out = reinterpret_cast<hxk_uint8*>(fakebfd::attachedLatency);
  return HXK_OK;
}
HXK_ReturnStatus ozn_GenevePopulateEncapDataFromPktAttr(hxk_Pkt*, OZN_GeneveEncapData* d, hxk_uint8 count,
                                                        const hxk_uint8* types) {
  for (hxk_uint8 i = 0; i < count; ++i)
    if (types[i] == OZN_GENEVE_OPT_TUNNEL_LATENCY) d->tunnelLatency = reinterpret_cast<const uint8_t*>(fakebfd::latencyWords);
  return HXK_OK;
}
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
