// Nested VLAN tags (ozn_vlan_nested.h).
#include "ozn_vlan_nested.h"

#include <cstring>

#include "ozn_wire_eth.h"

namespace {

constexpr uint32_t kEthLen = OZN_ETH_HLEN;

// The first 14 bytes of the Ethernet header (fewer when the header is
// shorter), in place when mapped, else copied into buf; null when none.
const uint8_t* EthBytes(hxk_Pkt* pkt, uint8_t* buf, uint32_t* len, HXK_ReturnStatus* why) {
  hxk_PktHeaderEntry e{};
  *why = HXK_OK;
  if (hxk_PktHeaderFind(pkt, 0, HXK_PKT_HDR_CLASS_L2, 1, &e, nullptr) == HXK_OK) {
    if ((e.type & 0xff00) != (HXK_PKT_HDR_ETH & 0xff00)) {
      *why = HXK_NOT_FOUND;
      return nullptr;
    }
    uint32_t n = e.nextOffset > e.offset ? e.nextOffset - e.offset : 0;
    if (n > kEthLen) n = kEthLen;
    *len = n;
    if (e.offset + n <= hxk_PktFrameMappedLenGet(pkt)) return hxk_PktFrameMappedPointerGet(pkt) + e.offset;
    if (hxk_PktCopyBytesOut(buf, n, e.offset, pkt) != HXK_OK) return nullptr;
    return buf;
  }
  if (hxk_PktFrameMappedLenGet(pkt) < kEthLen) {
    *why = HXK_NOT_FOUND;
    return nullptr;
  }
  *len = kEthLen;
  return hxk_PktFrameMappedPointerGet(pkt);
}

bool Tagged(const uint8_t* eth, uint32_t len) {
  return len >= OZN_ETH_HLEN && OZN_HdrAt<OZN_EthHdr>(eth)->type.Get() == OZN_ETHERTYPE_VLAN;
}

}  // namespace

extern "C" {

HXK_ReturnStatus OZN_VLANPktInsertNestedTag(hxk_Pkt* pkt, hxk_Pkt** out, hxk_uint16 vlanID, hxk_uint8 priority) {
  *out = nullptr;
  HXK_ReturnStatus st = hxk_PktVlanTagInsert(pkt, vlanID, priority);
  if (st == HXK_OK) {
    *out = pkt;
    return HXK_OK;
  }
  if (st != HXK_READ_ONLY && st != HXK_LIMIT_EXCEEDED) return st;
  uint32_t need = hxk_PktVlanTargetMappedLen(pkt, 1);
  if (need == 0) return st;
  hxk_Pkt* copy = nullptr;
  HXK_ReturnStatus cs = hxk_PktPartialCopyWithHeadroom(pkt, need, 4, &copy);
  if (cs != HXK_OK) return cs;
  cs = hxk_PktVlanTagInsert(copy, vlanID, priority);
  if (cs != HXK_OK) {
    hxk_PktRelease(copy);
    return cs;
  }
  *out = copy;
  return HXK_OK;
}

HXK_ReturnStatus OZN_VLANPktStripNestedTag(hxk_Pkt* pkt, hxk_Pkt** out) {
  *out = nullptr;
  uint8_t buf[kEthLen];
  uint32_t len = 0;
  HXK_ReturnStatus why;
  const uint8_t* eth = EthBytes(pkt, buf, &len, &why);
  if (eth == nullptr) return why == HXK_OK ? HXK_ReturnStatus(HXK_NOT_FOUND) : why;
  if (!Tagged(eth, len)) return HXK_NOT_FOUND;
  hxk_PktHeaderEntry e{};
  HXK_ReturnStatus st = hxk_PktHeaderFind(pkt, 0, HXK_PKT_HDR_CLASS_L2, 1, &e, nullptr);
  uint32_t start = st == HXK_OK ? e.offset : 0;
  if (st != HXK_OK && hxk_PktFrameMappedLenGet(pkt) < kEthLen) return st;
  // The tag's TCI and the EtherType behind it.
  constexpr uint32_t kTciAt = offsetof(OZN_EthVlanHdr, tag.tci);
  uint8_t tci[OZN_ETH_VLAN_HLEN - kTciAt];
  if (start + OZN_ETH_VLAN_HLEN <= hxk_PktFrameMappedLenGet(pkt)) {
    std::memcpy(tci, hxk_PktFrameMappedPointerGet(pkt) + start + kTciAt, sizeof(OZN_Be16));
  } else if ((st = hxk_PktCopyBytesOut(tci, sizeof tci, start + kTciAt, pkt)) != HXK_OK) {
    return st;
  }
  hxk_Pkt* result = pkt;
  st = hxk_PktVlanTagRemove(pkt);
  if (st == HXK_READ_ONLY) {
    uint32_t need = hxk_PktVlanTargetMappedLen(pkt, 0);
    if (need == 0) return HXK_READ_ONLY;
    hxk_Pkt* copy = nullptr;
    if ((st = hxk_PktPartialCopy(pkt, need, &copy)) != HXK_OK) return st;
    if ((st = hxk_PktVlanTagRemove(copy)) != HXK_OK) {
      hxk_PktRelease(copy);
      return st;
    }
    result = copy;
  } else if (st != HXK_OK) {
    return st;
  }
  *out = result;
  const uint16_t t = OZN_HdrAt<OZN_Be16>(tci)->Get();
  hxk_PktVlanIDSet(result, static_cast<hxk_uint16>(t & OZN_VLAN_VID_MASK));
  hxk_PktPrioritySet(result, static_cast<hxk_uint8>(t >> OZN_VLAN_PCP_SHIFT));
  return HXK_OK;
}

hxk_Bool OZN_VLANPktHasTag(hxk_Pkt* pkt) {
  uint8_t buf[kEthLen];
  uint32_t len = 0;
  HXK_ReturnStatus why;
  const uint8_t* eth = EthBytes(pkt, buf, &len, &why);
  return eth != nullptr && Tagged(eth, len);
}

}  // extern "C"
