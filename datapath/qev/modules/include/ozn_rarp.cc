// RARP announcements (ozn_rarp.h).
#include "ozn_rarp.h"

#include <cstring>

#include "hxk/log.h"
#include "hxk/port.h"
#include "ozn_wire_eth.h"
#ifndef OZN_RARP_FRAME_ONLY
#include "ozn_core.h"
#endif

extern "C" {

const hxk_uint8 oznEthBcastAddr[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

int OZNARP_FillRARPPkt(hxk_uint8 frame[OZN_RARP_FRAME_LEN], const hxk_uint8 mac[6]) {
  std::memset(frame, 0, OZN_RARP_FRAME_LEN);
  auto* eth = OZN_HdrAt<OZN_EthHdr>(frame);
  std::memcpy(eth->dst, oznEthBcastAddr, OZN_ETH_ALEN);
  std::memcpy(eth->src, mac, OZN_ETH_ALEN);
  eth->type.Set(OZN_ETHERTYPE_RARP);
  auto* rarp = OZN_HdrAt<OZN_ArpHdr>(frame, OZN_ETH_HLEN);
  rarp->SetEthIPv4(OZN_RARP_OP_REQUEST);
  std::memcpy(rarp->sha, mac, OZN_ETH_ALEN);
  std::memcpy(rarp->tha, mac, OZN_ETH_ALEN);
  return 0;
}

// A module that does not require the core takes only the frame.
#ifndef OZN_RARP_FRAME_ONLY
HXK_ReturnStatus OZNARP_CreateRARPPkt(const hxk_uint8 mac[6], hxk_Pkt** out) {
  hxk_Pkt* pkt = nullptr;
  HXK_ReturnStatus st = hxk_PktAlloc(OZN_RARP_FRAME_LEN, &pkt);
  if (st != HXK_OK) {
    hxk_LogNoLevel(HXK_LOG_URGENCY_WARNING, "Unable to allocate RARP packet\n");
    return st;
  }
  OZNARP_FillRARPPkt(hxk_PktFrameMappedPointerGet(pkt), mac);
  hxk_PktFrameLenSet(pkt, OZN_RARP_FRAME_LEN);
  if (ozn_PktFlagSet(pkt, OZN_PKT_FLAG_RARP) != HXK_OK)
    hxk_LogNoLevel(HXK_LOG_URGENCY_WARNING, "Unable to set RARP packet flag\n");
  *out = pkt;
  return HXK_OK;
}

HXK_ReturnStatus OZNARP_SendRARP(hxk_uint32 portID, const hxk_uint8 mac[6]) {
  hxk_Pkt* pkt = nullptr;
  HXK_ReturnStatus st = OZNARP_CreateRARPPkt(mac, &pkt);
  if (st != HXK_OK) {
    hxk_LogNoLevel(HXK_LOG_URGENCY_WARNING, "Unable to allocate RARP packet on portID 0x%x\n", portID);
    return st;
  }
  hxk_PktSrcPortIDSet(pkt, portID);
  hxk_PktList list;
  hxk_PktListInit(&list);
  hxk_PktListAppendPkt(&list, pkt);
  st = hxk_PortInputDeferred(portID, &list);
  if (st != HXK_OK) {
    hxk_LogNoLevel(HXK_LOG_URGENCY_WARNING, "Unable to add pktlist to port Input Chainfor port :0x%x, status :%s\n",
                   portID, hxk_StatusToString(st));
  }
  return st;
}
#endif

}  // extern "C"
