// Traffic marking of a VM port: an element on the port's input chain sets
// the 802.1p priority and the IPv4 or IPv6 DSCP of what the VM sends, so that
// the marking travels into the tunnel; cached flows replay it.
//
// Value bytes: 0 DSCP marking off (non-zero), 1 the DSCP (0-63), 2 the
// priority (0-7, 255 leave it), 3 unused. The element keeps them as one
// word, byte 0 lowest; its handle lives in the port's data slot 1.
#include <cstdint>
#include <cstring>

#include "gnl2_int.h"

namespace {

constexpr const char* kKey = "com.talvor.net.vxlan.traffic.marking";
constexpr uint32_t kSlot = 1;
constexpr uint8_t kKeepPriority = 255;
constexpr HXK_ReturnStatus kBadValue = static_cast<HXK_ReturnStatus>(0xbad0007);
constexpr HXK_ReturnStatus kUplink = static_cast<HXK_ReturnStatus>(0xbad0020);
constexpr uint32_t kActionPriority = FC_ACTION_GNL2_TRAFFICMARK_COS, kActionDscp = FC_ACTION_GNL2_TRAFFICMARK_DSCP;

// The element's removal; the slot is the caller's.
void RemoveElement(hxk_PortID port, hxk_uint64 handle) {
  hxk_IOChainRemove(reinterpret_cast<hxk_IOChainHandle>(handle));
  GNL2_LOG(3, "Remove VXLAN Traffic Marking IOChain for port: %x", port);
}

}  // namespace

HXK_ReturnStatus GNL2InsertQoSTag(hxk_IOChainHandle, hxk_PortID, hxk_PktList* list, void* priv) {
  const uint32_t v = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(priv));
  const uint8_t dscpOff = static_cast<uint8_t>(v), dscp = static_cast<uint8_t>(v >> 8),
                prio = static_cast<uint8_t>(v >> 16);
  hxk_PktListIter it;
  for (hxk_PktListIterStart(list, &it); !hxk_PktListIterIsAtEnd(&it); hxk_PktListIterMove(&it)) {
    hxk_Pkt* pkt = hxk_PktListIterGetPkt(&it);
    if (prio != kKeepPriority) {
      hxk_PktPrioritySet(pkt, prio);
      if (prio != 0) {
        const uint8_t data[2] = {0, prio};
        FC_AddFastPathAction(pkt, kActionPriority, data, 2, nullptr);
      }
    }
    if (dscpOff) continue;
    hxk_PktHeaderEntry l3{};
    if (hxk_PktHeaderFind(pkt, 0, HXK_PKT_HDR_CLASS_L3, 1, &l3, nullptr) != HXK_OK) continue;
    if (l3.type != HXK_PKT_HDR_IPV4 && l3.type != HXK_PKT_HDR_IPV6) continue;
    const bool v4 = l3.type == HXK_PKT_HDR_IPV4;
    const uint32_t need = l3.offset + (v4 ? OZN_IPV4_HLEN : OZN_IPV6_HLEN);
    if (hxk_PktFrameLenGet(pkt) < need) continue;
    if (!hxk_PktIsBufDescWritable(pkt) || hxk_PktFrameMappedLenGet(pkt) < need) {
      hxk_Pkt* copy = nullptr;
      if (hxk_PktPartialCopyWithHeadroom(pkt, need, hxk_PktGetHeadroomLen(pkt), &copy) != HXK_OK || copy == nullptr) {
        GNL2_LOG(4, "Partial copy for traffic marking failed");
        continue;
      }
      hxk_PktListIterReplace(&it, copy);
      pkt = copy;
    }
    uint8_t* l3Bytes = hxk_PktFrameMappedPointerGet(pkt) + l3.offset;
    if (v4) {
      auto* ip = OZN_HdrAt<OZN_IPv4Hdr>(l3Bytes);
      // The header's first word holds the TOS byte.
      auto* first = OZN_HdrAt<OZN_Be16>(l3Bytes);
      const uint16_t oldWord = first->Get();
      ip->tos = static_cast<uint8_t>(dscp << 2 | (ip->tos & 0x03));
      const uint16_t newWord = first->Get();
      // One's complement update of the changed word (RFC 1624, eqn. 3).
      uint32_t sum =
          static_cast<uint16_t>(~ip->checksum.Get()) + static_cast<uint16_t>(~oldWord) + uint32_t(newWord);
      sum = (sum & 0xffff) + (sum >> 16);
      sum = (sum & 0xffff) + (sum >> 16);
      ip->checksum.Set(static_cast<uint16_t>(~sum));
      const uint8_t data[2] = {dscp, 0};
      const FC_ReplData info{1, need, 0};
      FC_AddFastPathAction(pkt, kActionDscp, data, 2, &info);
    } else {
      // The traffic class straddles the first two bytes.
      uint8_t* tc = OZN_HdrAt<OZN_IPv6Hdr>(l3Bytes)->verTcFlow.b;
      tc[0] = static_cast<uint8_t>((tc[0] & 0xf0) | (dscp >> 2));
      tc[1] = static_cast<uint8_t>((tc[1] & 0x3f) | ((dscp & 0x3) << 6));
    }
  }
  return HXK_OK;
}

namespace {

HXK_ReturnStatus GNL2PortTrafficMarkingSet(hxk_Portset*, hxk_PortID port, const char*, const void* value,
                                           uint32_t len) {
  int isUplink = 0;
  HXK_ReturnStatus st = hxk_PortIsUplink(port, &isUplink);
  if (st != HXK_OK) return st;
  if (isUplink) return kUplink;
  const auto* b = static_cast<const uint8_t*>(value);
  if (b == nullptr || len < 4) return kBadValue;
  if (b[0] == 0 && b[1] > 63) return kBadValue;
  if (b[2] > 7 && b[2] != kKeepPriority) return kBadValue;
  hxk_uint64 old = 0;
  if (ozn_PortVoltaliteDataGet(port, kSlot, &old) == HXK_OK && old != 0) {
    RemoveElement(port, old);
    ozn_PortVoltaliteDataUnset(port, kSlot);
  }
  if (b[0] != 0 && b[2] == kKeepPriority) return HXK_OK;
  const uint32_t word = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  hxk_IOChainInsertProps p{};
  p.moduleID = gnl2ModuleID;
  p.portID = port;
  p.name = "Gnl2TrafficMarking";
  p.rank = "QUEUE";
  p.chain = 0;
  p.flags = 1;
  p.fn = GNL2InsertQoSTag;
  p.priv = reinterpret_cast<void*>(static_cast<uintptr_t>(word));
  hxk_IOChainHandle elem = nullptr;
  if ((st = hxk_IOChainInsert(&p, &elem)) != HXK_OK) {
    GNL2_ALWAYS_ERR(st, "Insert VXLAN Traffic Marking IOChain for port: %#x", port);
    return st;
  }
  FC_InvalidateFlows(FC_INVAL_PORT_TRAFFIC_MARK_SET, port);
  if ((st = ozn_PortVoltaliteDataSet(port, kSlot, reinterpret_cast<hxk_uint64>(elem), nullptr)) != HXK_OK) {
    GNL2_ALWAYS_ERR(st, "Set Traffic Mark NCS value failed for port: %#x", port);
    hxk_IOChainRemove(elem);
    return st;
  }
  return HXK_OK;
}

void GNL2PortTrafficMarkingClear(hxk_Portset*, hxk_PortID port, const char*) {
  FC_InvalidateFlows(FC_INVAL_PORT_TRAFFIC_MARK_CLEAR, port);
  hxk_uint64 elem = 0;
  if (ozn_PortVoltaliteDataGet(port, kSlot, &elem) != HXK_OK) {
    GNL2_ALWAYS("Cannot get traffic mark NCS handle for port: %x", port);
    return;
  }
  if (elem != 0) RemoveElement(port, elem);
  ozn_PortVoltaliteDataUnset(port, kSlot);
}

const hxk_GNSPortPropOps gnl2TrafficMarkOps = {GNL2PortTrafficMarkingSet, nullptr, nullptr,
                                               GNL2PortTrafficMarkingClear};

// The marking elements' rank, made here where the platform has none.
bool gnl2QueueRankMade = false;

}  // namespace

HXK_ReturnStatus GNL2_TrafficMarkRankInit() {
  HXK_ReturnStatus st = hxk_IOChainRankCreate("QUEUE", "POST_INPUT", HXK_IOCHAIN_RANK_AFTER);
  if (st == HXK_OK) {
    gnl2QueueRankMade = true;
  } else if (st != HXK_EXISTS) {
    GNL2_ALWAYS_ERR(st, "Failed to create IOChain rank QUEUE");
    return st;
  }
  return HXK_OK;
}

void GNL2_TrafficMarkRankCleanup() {
  if (!gnl2QueueRankMade) return;
  HXK_ReturnStatus st = hxk_IOChainRankDestroy("QUEUE");
  if (st != HXK_OK) GNL2_ERR(st, "Removing IOChain rank QUEUE failed");
  else gnl2QueueRankMade = false;
}

HXK_ReturnStatus GNL2_TrafficMarkActivate(const char* psName, GNL2GnsClientHandles* handles) {
  GNL2_ALWAYS("Registering Traffic Mark CBs for ps %s", psName);
  HXK_ReturnStatus st = hxk_GNSClientPortRegister(&handles->trafficMark, psName, kKey, &gnl2TrafficMarkOps);
  if (st != HXK_OK) {
    handles->trafficMark = nullptr;
    GNL2_ALWAYS_ERR(st, "Failed to register %s callback for ps %s", kKey, psName);
  }
  return st;
}

void GNL2_TrafficMarkDeactivate(GNL2GnsClientHandles* handles) {
  if (handles->trafficMark == nullptr) return;
  GNL2_ALWAYS("Unregistering Traffic Mark CBs for ps %s", handles->psName);
  hxk_GNSClientPortUnregister(handles->trafficMark);
  handles->trafficMark = nullptr;
}
