// Service path module: the two exports with which the firewall's service
// insertion attaches and reads a packet's service-path data.
#include <cstring>

#include "spf_int.h"

using namespace ozn::spf;

HXK_ReturnStatus SPF_PelixPktAttrSet(hxk_Pkt* pkt, const hxk_uint8* nextHopMac, const hxk_uint8* meta,
                                     hxk_uint8 metaLen) {
  if (pkt == nullptr || nextHopMac == nullptr || meta == nullptr || metaLen == 0 || metaLen > SPF_DATA_META_LEN) {
    SPF_ERR_T("Invalid data to set SPF pkt attr");
    return HXK_BAD_PARAM;
  }
  hxk_uint8* spf = nullptr;
  HXK_ReturnStatus st = ozn_PktSetSpfData(pkt, &spf);
  if (st != HXK_OK) {
    SPF_LOG_T(0, "Could not set SPF data to pkt: %s", St(st));
    return st;
  }
  std::memset(spf, 0, SPF_DATA_LEN);
  std::memcpy(spf + SPF_DATA_NEXTHOP_OFF, nextHopMac, 6);
  std::memcpy(spf + SPF_DATA_META_OFF, meta, metaLen);
  return HXK_OK;
}

HXK_ReturnStatus SPF_PelixPktAttrGetRef(hxk_Pkt* pkt, hxk_uint8** nextHopMac, hxk_uint8** meta,
                                        hxk_uint8* metaLen) {
  if (pkt == nullptr || nextHopMac == nullptr || meta == nullptr || metaLen == nullptr) {
    SPF_ERR_T("Invalid args to SPF pkt attr");
    return HXK_BAD_PARAM;
  }
  hxk_uint8* spf = nullptr;
  HXK_ReturnStatus st = ozn_PktGetSpfData(pkt, &spf);
  if (st != HXK_OK) {
    SPF_LOG(10, "Could not get SPF data from pkt: %s", St(st));
    return st;
  }
  *nextHopMac = spf + SPF_DATA_NEXTHOP_OFF;
  *meta = spf + SPF_DATA_META_OFF;
  *metaLen = SPF_DATA_META_LEN;
  return HXK_OK;
}
