// The small packet-level services the datapath and the control paths share:
// the kind of a frame and the routing domain it goes to, the switch that
// allows learning from tunnel packets, the per-switch flood rate limit, and
// the test for a frame addressed to a tunnel port.
#include <cstring>

#include "gnl2_int.h"
#include "gnl2_recognize.h"

namespace {

// Sorts frames by what they announce and decides which of them a network's routing domain also
// gets, and keeps a module-wide learning flag and a per-switch flood pool. The routing-domain
// lookup calls the classifier, whose switch only logs, and adds its own test for the MAC-flush
// option. The flood pool is a name and a tag held on the instance, changed together under the
// instance write lock by both the configuring and the releasing function. The tunnel-port test
// stands alone and reads nothing but the frame's L4 header and the tunnel port numbers.
constexpr uint16_t kGeneveMacFlush = 1u << 3;  // valid-field bit of a MAC-flush option

// Informational lines of the classifier: throttled, and only when asked for.
#define GNL2_CLASS_LOG(network, fmt, ...)                                                                     \
  do {                                                                                                        \
    if (GNL2_LogLevel(gnl2LogThrotHandle) > 0) {                                                              \
      if ((network)->instance != nullptr)                                                                     \
        GNL2_LogLine(gnl2LogThrotHandle, 1, false, true, HXK_OK, __func__, __LINE__,                          \
                     "[network:%d switch:%s] " fmt, int((network)->networkID), (network)->instance->psName,   \
                     ##__VA_ARGS__);                                                                          \
      else                                                                                                    \
        GNL2_LogLine(gnl2LogThrotHandle, 1, false, true, HXK_OK, __func__, __LINE__, "[network:%d] " fmt,     \
                     int((network)->networkID), ##__VA_ARGS__);                                               \
    }                                                                                                         \
  } while (0)

}  // namespace

// The kind comes whole from GNL2PktTypeOf, which also hands back the opcode and address used in
// the log lines. Whether the network has an enabled multicast routing domain is an input to that
// decision, so the same frame may be classed differently on two networks.
uint32_t GNL2_GetPktType(GNL2_Network* network, hxk_Pkt* pkt, uint16_t offset) {
  const bool mrouting = network->mrouting != nullptr && OZN_IsMRoutingDomainEnabled(network->mrouting);
  uint8_t opcode = 0;
  uint8_t addr[16] = {};
  const uint32_t type = GNL2PktTypeOf(pkt, offset, mrouting, &opcode, addr);
  switch (type) {
    case GNL2_PKT_ARP_REQUEST:
    case GNL2_PKT_ARP_REPLY:
      GNL2_CLASS_LOG(network, "ARP %s from IP[%u.%u.%u.%u]", opcode == 1 ? "request" : "reply", addr[0], addr[1],
                     addr[2], addr[3]);
      break;
    case GNL2_PKT_GARP:
      GNL2_CLASS_LOG(network, "GARP(%s) from IP[%u.%u.%u.%u]", opcode == 1 ? "request" : "reply", addr[0], addr[1],
                     addr[2], addr[3]);
      break;
    case GNL2_PKT_RARP_REQUEST: {
      uint8_t src[6] = {};
      // The offset is where the Ethernet header starts, so its source MAC lies 6 bytes further on.
      // The copy is made only when the line will be logged, and src starts as zeros because the
      // copy's status is not checked.
      if (GNL2_LogLevel(gnl2LogThrotHandle) > 0) hxk_PktCopyBytesOut(src, 6, offset + 6u, pkt);
      GNL2_CLASS_LOG(network, "Received RARP request from %02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx", src[0], src[1],
                     src[2], src[3], src[4], src[5]);
      break;
    }
    case GNL2_PKT_UNSOLICITED_NA: {
      uint16_t g[8];
      // Joins the address bytes in network order into the eight groups of an IPv6 address: 0xfe
      // and 0x80 give 0xfe80.
      for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(addr[2 * i] << 8 | addr[2 * i + 1]);
      GNL2_CLASS_LOG(network, "Unsolicited NA from IP[%hx:%hx:%hx:%hx:%hx:%hx:%hx:%hx]", g[0], g[1], g[2], g[3], g[4],
                     g[5], g[6], g[7]);
      break;
    }
    default:
      break;
  }
  return type;
}

// Frames that announce or move an address, IGMP, and Geneve packets that
// flush MACs also go to the routing domain's members. No reference is
// taken: callers run inside the read section routing domains are freed by.
GNL2_RoutingDomain* GNL2_GetRoutingDomainForMatchedPkt(GNL2_Network* network, hxk_Pkt* pkt, uint16_t offset,
                                                       const OZN_GeneveEncapData* option) {
  // The acquire load makes what was written to the routing domain before a release store of this
  // pointer visible to the reads of its uuid and instance below. Without a routing domain the
  // frame is not classified here at all, so nothing is logged for it either.
  GNL2_RoutingDomain* rd = __atomic_load_n(&network->routingDomain, __ATOMIC_ACQUIRE);
  if (rd == nullptr) return nullptr;
  const uint32_t type = GNL2_GetPktType(network, pkt, offset);
  const bool flush = option != nullptr && (option->presence & kGeneveMacFlush) != 0;
  // Ordinary ARP requests and replies do not match; of the ARP frames only gratuitous ones do. A
  // flush option matches whatever the inner frame is.
  const bool matched = type == GNL2_PKT_GARP || type == GNL2_PKT_RARP_REQUEST || type == GNL2_PKT_UNSOLICITED_NA ||
                       type == GNL2_PKT_IGMP || flush;
  if (!matched) return nullptr;
  if (GNL2_LogLevel(gnl2LogHandle) > 4) {
    const uint8_t* u = rd->uuid;
    if (rd->instance != nullptr)
      GNL2_LOG(5,
               "[routingDomain:%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx%02hhx%02hhx"
               "%02hhx%02hhx switch:%s] Successfully Getting RoutingDomain for matched pkt",
               u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15],
               rd->instance->psName);
    else
      GNL2_LOG(5,
               "[routingDomain:%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx%02hhx%02hhx"
               "%02hhx%02hhx] Successfully Getting RoutingDomain for matched pkt",
               u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  }
  if (flush)
    GNL2_LOG(3, "[network:%d switch:%s] MAC Flush adds to routing domain", int(network->networkID),
             network->instance ? network->instance->psName : "");
  return rd;
}

void GNL2_PktEnableLearning() {
  // Relaxed order is enough because the flag publishes no other data; a reader on another CPU may
  // act on the old value for a moment.
  __atomic_store_n(&gnl2LearningEnabled, uint8_t(1), __ATOMIC_RELAXED);
  GNL2_ALWAYS("Learning MAC mapping from packets is enabled");
}

void GNL2_PktDisableLearning() {
  __atomic_store_n(&gnl2LearningEnabled, uint8_t(0), __ATOMIC_RELAXED);
  GNL2_ALWAYS("Learning MAC mapping from packets is disabled");
}

// An empty name turns the limit off, a null one is refused before anything is looked up. The
// instance lookup gives a reference, which is dropped on the way out after the lock.
HXK_ReturnStatus GNL2_FloodRateLimitConfig(hxk_Portset* ps, const char* name) {
  if (name == nullptr) return static_cast<HXK_ReturnStatus>(0xBAD0007);
  const bool enable = name[0] != '\0';
  GNL2_Instance* in = GNL2_GetInstanceByName(hxk_PortsetName(ps), 0);
  if (in == nullptr) {
    // During a live upgrade a missing instance counts as success for enabling and disabling alike.
    if (isLiveUpgradeFromMod) return HXK_OK;
    const auto st = static_cast<HXK_ReturnStatus>(enable ? 0xBAD0002 : 0xBAD0003);
    GNL2_ALWAYS_ERR(st, "Failed to %s Flood Rate Limiting, gnl2Instance not found", enable ? "enable" : "disable");
    return st;
  }
  HXK_ReturnStatus st = HXK_OK;
  GNL2_InstanceLockExcl(in);
  if (enable) {
    GNL2_ALWAYS("[switch:%s] Enabling Flood Rate Limiting", in->psName);
    // Asking for the pool already set takes no second tag, so each tag taken is matched by one
    // put.
    if (std::strncmp(name, in->floodPoolName, sizeof in->floodPoolName) == 0) {
      GNL2_LOG(5, "Nothing to do, flood rate limit already set to %s", in->floodPoolName);
    } else {
      // The old tag goes back before the new one is asked for, which is why a failure below has to
      // take the old one again.
      if (in->resPoolTag != GNL2_RESPOOL_NONE && in->floodPoolName[0] != '\0') hxk_PortsetPutResPoolTag(in->resPoolTag);
      in->resPoolTag = hxk_PortsetGetResPoolTag(name);
      if (in->resPoolTag == GNL2_RESPOOL_NONE) {
        // The old pool stays configured; its tag is taken again if it can be.
        if (in->floodPoolName[0] != '\0') {
          in->resPoolTag = hxk_PortsetGetResPoolTag(in->floodPoolName);
          if (in->resPoolTag == GNL2_RESPOOL_NONE)
            GNL2_ALWAYS("Failed to rollback flood rate limit tag to %s", in->floodPoolName);
        }
        // The caller gets the failure even when the old pool's tag was regained, since the pool it
        // asked for is not in force.
        st = static_cast<HXK_ReturnStatus>(0xBAD0001);
      } else {
        // The name is replaced only once the new tag is held, so until then it still names the
        // pool to roll back to.
        hxk_Strlcpy(in->floodPoolName, name, sizeof in->floodPoolName);
        GNL2_LOG(5, "Flood rate limit Resource pool set to %s , tag = %u", in->floodPoolName, unsigned(in->resPoolTag));
      }
    }
  } else {
    GNL2_ALWAYS("[switch:%s] Disabling Flood Rate Limiting", in->psName);
    if (in->resPoolTag != GNL2_RESPOOL_NONE) hxk_PortsetPutResPoolTag(in->resPoolTag);
    in->floodPoolName[0] = '\0';
    // With the tag reset, a later disable or release finds nothing to put back and does not return
    // it twice.
    in->resPoolTag = GNL2_RESPOOL_NONE;
    GNL2_LOG(5, "Resource Pool based Flood rate limit unset");
  }
  GNL2_InstanceUnlockExcl(in);
  GNL2_UnrefInstance(in);
  return st;
}

// The instance's flood pool goes back when the overlay is disabled on it.
void GNL2_ReleaseFloodPool(GNL2_Instance* in) {
  GNL2_InstanceLockExcl(in);
  if (in->resPoolTag != GNL2_RESPOOL_NONE) hxk_PortsetPutResPoolTag(in->resPoolTag);
  in->floodPoolName[0] = '\0';
  in->resPoolTag = GNL2_RESPOOL_NONE;
  GNL2_InstanceUnlockExcl(in);
}

// True only for TCP to the STT port or UDP to the VXLAN port. False also covers a frame with no L4
// header found, or one whose ports cannot be read.
bool GNL2_CheckGuestForgedPkt(hxk_Pkt* pkt) {
  hxk_PktHeaderEntry l4{};
  if (hxk_PktHeaderFind(pkt, 0, HXK_PKT_HDR_CLASS_L4, 1, &l4, nullptr) != HXK_OK) return false;
  // A next offset at or before the header's own gives 0 instead of wrapping to a huge unsigned
  // length. Offsets 34 and 54 give 20.
  const uint32_t len = l4.nextOffset > l4.offset ? l4.nextOffset - l4.offset : 0;
  // Both ports lead either header.
  constexpr uint32_t kPorts = 2 * sizeof(OZN_Be16);
  static_assert(offsetof(OZN_TcpHdr, dstPort) == offsetof(OZN_UdpHdr, dstPort));
  uint8_t buf[OZN_TCP_HLEN];
  const uint8_t* p = nullptr;
  if (l4.type == HXK_PKT_HDR_TCP) {
    // Four bytes are the least that hold both ports, as the destination port fills bytes 2 and 3.
    // A header with options is read only up to the fixed TCP length, which is also the size of
    // buf.
    if (len < kPorts || GNL2FrameDataGet(pkt, l4.offset, std::min(len, OZN_TCP_HLEN), &p, buf, sizeof buf) != HXK_OK)
      return false;
    return OZN_HdrAt<OZN_TcpHdr>(p)->dstPort.Get() == GNL2_STT_PORT;
  }
  if (l4.type == HXK_PKT_HDR_UDP) {
    if (len < kPorts || GNL2FrameDataGet(pkt, l4.offset, std::min(len, OZN_UDP_HLEN), &p, buf, sizeof buf) != HXK_OK)
      return false;
    // The configured port is kept in network order, so the field is compared raw, unlike the TCP
    // case, which converts it first.
    return OZN_HdrAt<OZN_UdpHdr>(p)->dstPort.Raw() == vxlanUDPPortNBO;
  }
  return false;
}
