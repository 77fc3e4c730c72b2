// STT both ways. The inner frame rides as the payload of a TCP-like
// segment to port 7471, so that a NIC can cut a large one with plain TCP
// segmentation and the receiver can join the segments again (gnl2_sttfrag.cc).
//
// Outer headers, 72 bytes (F = inner frame length with any inserted tag):
//   0  Ethernet: next hop MAC, our hxknic's MAC, 0x0800
//   14 IPv4: total F + 58, DF, TTL 64, protocol 6
//   34 TCP: entropy port, 7471, seq (F + 18) << 16, ack = packet id,
//      0x50, PSH|ACK, window 0xffff, pseudo-header seed, urgent 0
//   54 STT: version 0, flags (0 csum verified, 1 csum partial, 2 inner
//      IPv4, 3 inner TCP), inner L4 offset, 0, MSS, VLAN TCI,
//   62 context: VNI (3 bytes), 0x02 traceflow, 20-bit label field in
//      bytes 4, 5 and the high nibble of 6, context version 0; padding 2
#include <cstring>

#include "gnl2_int.h"

namespace {

// Decapsulation passes this to GNL2_DecapWritable and then insists on 86 mapped bytes (72 of outer
// headers plus a 14-byte inner Ethernet header), so the limit must not drop below that.
constexpr uint32_t kSttCopyLimit = 158;
constexpr uint32_t kSttInnerAt = GNL2_STT_OUTER_LEN;
// The outer IPv4 length beyond the inner frame.
constexpr uint32_t kOverIP = GNL2_STT_OUTER_LEN - offsetof(OZN_SttOuterHdrs, ip);
// The outer IPv4 payload before the STT header.
constexpr uint32_t kIPPayloadAt = OZN_IPV4_HLEN + OZN_TCP_HLEN;

// One's complement sum over the header, folded to 16 bits and inverted. The checksum field must be
// zero beforehand, or its old value is summed in too.
uint16_t HeaderSum(const uint8_t* ip, uint32_t len) {
  return static_cast<uint16_t>(~hxk_NetCsumFold(hxk_NetCsumDataPartial(ip, len, 0)));
}

// Only the presence of the attribute counts; its value is read and ignored.
bool HasTraceflow(hxk_Pkt* pkt) {
  uint64_t v = 0;
  return ozn_PktAttrGet(pkt, GNL2_ATTR_TRACEFLOW, &v) == HXK_OK;
}

// Seeds the inner transport checksum with the pseudo-header sum, as a
// partial checksum the far end's NIC completes. `in` points at the inner
// frame in the private part of the packet.
HXK_ReturnStatus PrepareInnerOffload(GNL2_Instance* in, uint8_t* inner, uint32_t innerLen,
                                     const hxk_PktHeaderEntry& l3, const hxk_PktHeaderEntry& l4, bool haveL4) {
  // Zero doubles as "no checksum to seed". That works because the field sits at byte 16 of a TCP
  // header and byte 6 of a UDP one, so a real offset is never 0.
  const uint32_t csumAt = !haveL4                       ? 0
                          : l4.type == HXK_PKT_HDR_TCP ? OZN_TCP_CSUM_AT
                          : l4.type == HXK_PKT_HDR_UDP ? OZN_UDP_CSUM_AT
                                                       : 0;
  auto putCsum = [&](uint16_t seed) { OZN_HdrAt<OZN_Be16>(inner, l4.offset + csumAt)->Set(seed); };
  if (l3.type == HXK_PKT_HDR_IPV4) {
    // The fixed header first: the options' length is read from it.
    if (l3.offset + 1 > innerLen) return HXK_BAD_PARAM;
    // The low nibble of the first byte counts 32-bit words: 0x45 gives 20 bytes, 0x46 gives 24
    // with one word of options. A value under 20 or a header running past the mapped part is
    // refused before anything is written.
    const uint32_t ihl = (inner[l3.offset] & 0x0fu) * 4;
    if (ihl < OZN_IPV4_HLEN || l3.offset + ihl > innerLen) return HXK_BAD_PARAM;
    auto* ip = OZN_HdrAt<OZN_IPv4Hdr>(inner, l3.offset);
    // The field is cleared first because the sum below runs over the whole header, options
    // included.
    ip->checksum.Set(0);
    ip->checksum.Set(HeaderSum(inner + l3.offset, ihl));
    const uint32_t total = ip->totalLen.Get();
    const uint32_t l4Len = total != 0 ? total - std::min(total, ihl) : innerLen - std::min(innerLen, l4.offset);
    // Both bytes of the checksum field must lie inside the given length. For a transport other
    // than TCP or UDP just the IPv4 header checksum is refreshed, and the result is still HXK_OK.
    if (csumAt != 0 && l4.offset + csumAt + 2 <= innerLen)
      putCsum(hxk_NetCsumIPv4Pseudo(ip->src.Raw(), ip->dst.Raw(), ip->protocol, l4Len));
    return HXK_OK;
  }
  if (l3.type == HXK_PKT_HDR_IPV6) {
    if (l3.offset + OZN_IPV6_HLEN > innerLen) return HXK_BAD_PARAM;
    const auto* ip6 = OZN_HdrAt<OZN_IPv6Hdr>(inner, l3.offset);
    // Extension headers count towards payloadLen but not towards the transport length. With IPv6
    // at 14, 8 bytes of extensions and TCP at 62, hdrLen is 48; a payloadLen of 1000 gives whole =
    // 1040 and a transport length of 992.
    const uint32_t hdrLen = l4.offset > l3.offset ? l4.offset - l3.offset : OZN_IPV6_HLEN;
    const uint32_t whole = ip6->payloadLen.Get() + OZN_IPV6_HLEN;
    const uint32_t len = whole - std::min(whole, hdrLen);
    if (csumAt != 0 && l4.offset + csumAt + 2 <= innerLen)
      putCsum(hxk_NetCsumIPv6Pseudo(ip6->src, ip6->dst,
                                    l4.type == HXK_PKT_HDR_TCP ? OZN_IPPROTO_TCP : OZN_IPPROTO_UDP, len));
    return HXK_OK;
  }
  GNL2_TERR(HXK_BAD_PARAM, "Dropping non-IPv4/IPv6 TSO/CSUM pkt");
  ++in->stats.encapErrors;
  return HXK_FAILURE;
}

// Turns a writable packet into an STT frame in place. Everything about the inner frame (header
// offsets, MACs, length, offload marks) is gathered while it still starts at byte 0; only then is
// the headroom taken and the outer header copied in. The caller must already have inserted any
// in-frame tag and mapped the inner headers.
HXK_ReturnStatus InsertShimSTT(GNL2_Network* network, GNL2_Hxknic* hxknic, hxk_Pkt* p, GNL2_VTEPXlate* cache,
                               const GNL2_InnerTag& tag, bool tso, bool csum) {
  GNL2_Instance* in = network->instance;
  GNL2_InstanceStats& is = in->stats;
  if (!GNL2_IsUsableIP(hxknic->ip)) {
    ++hxknic->stats.noUsableAddr;
    ++is.encapDrops;
    return HXK_NOT_READY;
  }
  uint8_t tos = 0;
  const uint16_t sport = GNL2_EntropySourcePort(p, false, &tos);
  hxk_PktHeaderEntry l3{}, l4{};
  const bool haveL3 = hxk_PktHeaderFind(p, 0, HXK_PKT_HDR_CLASS_L3, 1, &l3, nullptr) == HXK_OK;
  const bool haveL4 = haveL3 && hxk_PktHeaderFind(p, 0, HXK_PKT_HDR_CLASS_L4, 1, &l4, nullptr) == HXK_OK;
  // The inner MACs are kept aside, destination first and source after it, since the log at the end
  // runs when byte 0 already belongs to the outer header.
  uint8_t inner[2 * OZN_ETH_ALEN];
  if (hxk_PktCopyBytesOut(inner, sizeof inner, 0, p) != HXK_OK) {
    ++is.encapDrops;
    return HXK_BAD_PARAM;
  }
  // This has to come before the outer headers are built, which take the destination address from
  // the cache entry.
  HXK_ReturnStatus st = GNL2_EncapTranslate(network, hxknic, p, inner, cache);
  if (st != HXK_OK) return st;
  // Measured after the caller's tag insertion, so one value serves the IPv4 total, the TCP
  // sequence number and the MTU test.
  const uint32_t F = hxk_PktFrameLenGet(p);

  // Built on the stack and zeroed: the flags below are ORed in, and the TCI, L4 offset and MSS
  // stay 0 when they do not apply.
  uint8_t h[GNL2_STT_OUTER_LEN] = {};
  auto* o = OZN_HdrAt<OZN_SttOuterHdrs>(h);
  GNL2_EncapWriteOuterIPv4(h, hxknic, cache, tos, F + kOverIP, OZN_IPPROTO_TCP);
  GNL2_EncapWriteSttTcp(reinterpret_cast<uint8_t*>(&o->tcp), sport, F, hxknic->ip, cache->dstIP);
  OZN_SttHdr* stt = &o->stt;
  // A tag still owed (a priority on VLAN 0 is not put in the frame) travels
  // in the TCI.
  if (!tag.insert && hxk_PktMustVlanTag(p))
    stt->vlanTci.Set(OZN_STT_VLAN_VALID | OZN_VlanTci(hxk_PktVlanIDGet(p), hxk_PktPriorityGet(p)));
  if (haveL3 && l3.type == HXK_PKT_HDR_IPV4) stt->flags |= OZN_STT_FLAG_IPV4;
  if (haveL4) {
    if (l4.type == HXK_PKT_HDR_TCP) stt->flags |= OZN_STT_FLAG_TCP;
    // The offset counts from the start of the inner frame, because the header was looked up before
    // the outer headers went in front.
    stt->l4Offset = static_cast<uint8_t>(l4.offset);
  }
  GNL2_SttContext* ctx = GNL2_SttContextOf(stt);
  ctx->vni.Set(network->networkID & GNL2_KEY_VNI_MASK);
  if (HasTraceflow(p)) ctx->flags |= GNL2_STT_CTX_TRACEFLOW;
  ctx->SetLabel(hxknic->label & 0x7ffffu);

  uint32_t mss = 0;
  if (haveL3 && (tso || csum)) {
    stt->flags |= OZN_STT_FLAG_CSUM_PARTIAL;
    if (tso) {
      // An MSS only has meaning for TCP, so a large packet with any other or no transport header
      // is refused, not sent with a wrong segment size.
      if (!haveL4 || l4.type != HXK_PKT_HDR_TCP) {
        GNL2_TERR(HXK_FAILURE, "Dropping non-TCP TSO pkt");
        ++is.encapErrors;
        return HXK_FAILURE;
      }
      mss = hxk_PktGetLargeTcpPacketMss(p);
      stt->mss.Set(static_cast<uint16_t>(mss));
    }
    const uint32_t need = std::min(F, (haveL4 ? l4.nextOffset : l3.nextOffset));
    // The inner checksums are written straight into the packet, so the inner headers must be
    // contiguous and writable here.
    if (hxk_PktFrameMappedLenGet(p) < need || !hxk_PktIsBufDescWritable(p)) {
      ++is.encapErrors;
      return HXK_FAILURE;
    }
    if ((st = PrepareInnerOffload(in, hxk_PktFrameMappedPointerGet(p), need, l3, l4, haveL4)) != HXK_OK) return st;
    // The inner requests now travel in the STT flags and MSS. The packet's own marks must be
    // cleared, as they are set again below on behalf of the outer TCP segment.
    hxk_PktClearMustCsum(p);
    if (tso) hxk_PktClearLargeTcpPacket(p);
  } else if (hxk_PktGetCsumVfd(p)) {
    stt->flags |= OZN_STT_FLAG_CSUM_VERIFIED;
    hxk_PktClearCsumVfd(p);
  }
  if (hxk_PktPullHeadroom(p, GNL2_STT_OUTER_LEN) != HXK_OK) {
    ++is.encapDrops;
    return HXK_FAILURE;
  }
  std::memcpy(hxk_PktFrameMappedPointerGet(p), h, GNL2_STT_OUTER_LEN);
  // The outer IPv4 packet is F + 58 bytes. With an MTU of 1500, F = 1442 still fits and just needs
  // the outer checksum. F = 3000 gives 3018 bytes of TCP payload, cut at 1460 into 1460, 1460 and
  // 98; the sequence number's low half then reads 0, 1460 and 2920, which reassembly uses as
  // offsets.
  if (F + kOverIP <= in->mtu) {
    hxk_PktSetMustCsum(p);
  } else {
    hxk_PktSetLargeTcpPacket(p, in->mtu - kIPPayloadAt);
    GNL2_LOG(5, "Pkt requires TSO after encap, original len: %d", int(F));
  }
  FC_AddFastPathAction(p, FC_ACTION_SLOWPATH, nullptr, 0, nullptr);
  // The cached index still describes the inner headers at their old offsets. Entries for the outer
  // headers replace it, and if they cannot be inserted the index is dropped again without failing
  // the packet.
  hxk_PktHeaderInvalidateIndex(p, 0);
  const hxk_PktHeaderEntry entries[3] = {
      GNL2_OUTER_ENTRY_ETH, GNL2_OuterIPv4Entry(OZN_IPPROTO_TCP),
      {HXK_PKT_HDR_TCP, GNL2_HDR_NEXT_NONE, offsetof(OZN_SttOuterHdrs, tcp), offsetof(OZN_SttOuterHdrs, stt)}};
  if (hxk_PktHeaderEntryInsert(p, entries, 3, 0) != HXK_OK) hxk_PktHeaderInvalidateIndex(p, 0);
  GNL2_LOG(5,
           "{" GNL2_MACFMT "/" GNL2_IPFMT ": " GNL2_MACFMT "} -> {" GNL2_MACFMT "/" GNL2_IPFMT ": " GNL2_MACFMT "}",
           GNL2_MACARG(hxknic->mac), GNL2_IPARG(hxknic->ip), GNL2_MACARG(inner + OZN_ETH_ALEN),
           GNL2_MACARG(cache->outerDstMac),
           GNL2_IPARG(cache->dstIP), GNL2_MACARG(inner));
  GNL2_LOG(5, GNL2_IPFMT, GNL2_IPARG(hxknic->ip));
  return HXK_OK;
}

}  // namespace

// Works out how much of the packet must be private, obtains a writable packet with headroom,
// inserts the tag and then adds the outer headers. HXK_EALREADY means *out is the caller's own
// packet, changed in place; HXK_OK means *out is a separate packet and `pkt` has not been released
// here.
HXK_ReturnStatus GNL2EncapPktSTT(GNL2_Network* network, GNL2_Hxknic* hxknic, hxk_Pkt* pkt, hxk_Pkt** out,
                                 GNL2_VTEPXlate* cache) {
  GNL2_Instance* in = network->instance;
  GNL2_InstanceStats& is = in->stats;
  const uint32_t frameLen = hxk_PktFrameLenGet(pkt);
  const GNL2_InnerTag tag = GNL2_EncapInnerTag(pkt);
  // The IPv4 total length is a 16-bit field, so the inner frame with its tag may be at most 65477
  // bytes. The STT length, 18 more than the frame, then also fits the upper half of the sequence
  // number.
  if (frameLen + tag.len() + kOverIP > 65535) return HXK_RESULT_TOO_LARGE;
  // Both marks are read now because they decide the copy length and the shim later clears them.
  const bool tso = hxk_PktIsLargeTcpPacket(pkt) != 0;
  const bool csum = hxk_PktIsMustCsum(pkt) != 0;
  uint32_t copyLen = OZN_ETH_HLEN;
  if (tso || csum) {
    hxk_PktHeaderEntry l3{};
    if (hxk_PktHeaderFind(pkt, 0, HXK_PKT_HDR_CLASS_L3, 1, &l3, nullptr) != HXK_OK) {
      GNL2_ERR(HXK_FAILURE, "Failed to parse offloading packet L3 header [TSO/%c CSUM/%c]", tso ? 'Y' : 'N',
               csum ? 'Y' : 'N');
      return HXK_FAILURE;
    }
    // The parsed entry holds the protocol in network order.
    const uint16_t proto = OZN_NetOrder16(l3.nextProto);
    const uint32_t l4Len = proto == OZN_IPPROTO_TCP ? OZN_TCP_HLEN : proto == OZN_IPPROTO_UDP ? OZN_UDP_HLEN : 0;
    // Checksum seeding writes into the transport header, so the private part must reach it: after
    // Ethernet and a plain IPv4 header that is 34 + 20 = 54 bytes for TCP and 42 for UDP. Other
    // protocols stop at the end of the L3 header.
    copyLen = std::min(frameLen, l3.nextOffset + l4Len);
    if (GNL2_DETAILED()) ++(tso ? is.encapTSO : is.encapCsum);
  }
  if (tag.insert) copyLen = std::max(copyLen, hxk_PktVlanTargetMappedLen(pkt, 1));
  const uint32_t room = GNL2_STT_OUTER_LEN + tag.len();
  hxk_Pkt* p = pkt;
  if (GNL2_EncapWritable(in, pkt, copyLen, room, copyLen, &p) != HXK_OK) return HXK_FAILURE;
  // Only a packet made here is released; on failure the caller still owns `pkt`.
  auto fail = [&](HXK_ReturnStatus st) {
    if (p != pkt) hxk_PktRelease(p);
    return st;
  };
  // The tag goes in before the shim, which measures the frame and records the inner header
  // offsets.
  if (tag.insert) {
    if (HXK_ReturnStatus st = GNL2_EncapInsertTag(in, p, tag); st != HXK_OK) return fail(st);
  }
  if (HXK_ReturnStatus st = InsertShimSTT(network, hxknic, p, cache, tag, tso, csum); st != HXK_OK) return fail(st);
  *out = p;
  return p == pkt ? HXK_EALREADY : HXK_OK;
}

// Checks the outer headers, moves their metadata (checksum state, label, VLAN, MSS) onto the
// packet, and strips them last. HXK_EALREADY and HXK_OK tell an in-place result from a separate
// packet, as in encapsulation.
HXK_ReturnStatus GNL2DecapPktSTT(GNL2_Network* network, GNL2_Hxknic* hxknic, hxk_Pkt* pkt, hxk_Pkt** out,
                                 GNL2_LearnCache*) {
  GNL2_Instance* in = network->instance;
  hxk_Pkt* p = nullptr;
  if (GNL2_DecapWritable(in, pkt, kSttCopyLimit, &p) != HXK_OK) return HXK_FAILURE;
  // Captures `p` by reference, so it acts on whatever packet the traceflow step may have put
  // there.
  auto fail = [&](HXK_ReturnStatus st) {
    if (p != pkt) hxk_PktRelease(p);
    return st;
  };
  auto bad = [&](HXK_ReturnStatus st) {
    ++network->stats.decapDrops;
    return fail(st);
  };
  const uint32_t frameLen = hxk_PktFrameLenGet(p);
  const uint8_t* h = hxk_PktFrameMappedPointerGet(p);
  const auto* o = OZN_HdrAt<OZN_SttOuterHdrs>(h);
  const uint32_t mapped = std::min(frameLen, hxk_PktFrameMappedLenGet(p));
  // Nothing is read, let alone learnt, before the frame is known to be one
  // whole STT frame with its headers and an inner Ethernet header.
  constexpr uint32_t kTcpEnd = offsetof(OZN_SttOuterHdrs, stt);
  // On a frame too short for the TCP header these values become 0 and nothing is read; the test
  // below then refuses it. For an inner frame of 200 bytes, total is 258, payload 218 and the
  // sequence number's upper half 218.
  const uint32_t total = mapped >= kTcpEnd ? o->ip.totalLen.Get() : 0;
  const uint32_t payload = total >= kIPPayloadAt ? total - kIPPayloadAt : 0;
  const uint32_t seq = mapped >= kTcpEnd ? o->tcp.seq.Get() : 0;
  const uint32_t sttLen = seq >> 16, offset = seq & 0xffffu;
  if (mapped < kSttInnerAt + OZN_ETH_HLEN || o->ip.verIhl != OZN_IPV4_VERSION_IHL5 ||
      o->tcp.HeaderLen() != OZN_TCP_HLEN || OZN_ETH_HLEN + total > frameLen ||
      payload < OZN_STT_HLEN + OZN_ETH_HLEN || payload > sttLen || offset != 0) {
    GNL2_TERR(HXK_BAD_PARAM, "Invalid TCP length/offset for non-segmented pkt.");
    return bad(HXK_FAILURE);
  }
  const OZN_SttHdr* stt = &o->stt;
  const GNL2_SttContext* ctx = GNL2_SttContextOf(stt);
  if (stt->version != 0) {
    GNL2_ERR(HXK_VERSION_MISMATCH_MAJOR, "Unsupported protocol version");
    return bad(HXK_VERSION_MISMATCH_MAJOR);
  }
  if (ctx->VersionBit()) {
    GNL2_ERR(HXK_VERSION_MISMATCH_MINOR, "Unsupported context version");
    return bad(HXK_VERSION_MISMATCH_MINOR);
  }
  // The mark still speaks for the outer checksum here. It must be tested before the code below
  // reuses it for the inner frame.
  if (!hxk_PktGetCsumVfd(p)) {
    GNL2_ERR(HXK_FAILURE, "Outer header checksum invalid");
    return bad(HXK_FAILURE);
  }
  const uint32_t label = ctx->Label();
  const uint32_t labelType = (label & 0xd0000u) >> 17;
  if (labelType != 0) {
    GNL2_ERR(HXK_VERSION_MISMATCH_MINOR, "Unsupported label type %d", int(labelType));
    return bad(HXK_VERSION_MISMATCH_MINOR);
  }
  GNL2_PktSourceLabelSet(p, label);
  uint32_t mss = 0;
  // The sender's flags now decide the inner checksum state, with "verified" winning if both are
  // set. A partial checksum is marked to be completed later, and only then is the MSS taken over.
  if (stt->flags & OZN_STT_FLAG_CSUM_VERIFIED) {
    hxk_PktSetCsumVfd(p);
  } else if (stt->flags & OZN_STT_FLAG_CSUM_PARTIAL) {
    hxk_PktClearCsumVfd(p);
    hxk_PktSetMustCsum(p);
    mss = stt->mss.Get();
  } else {
    hxk_PktClearCsumVfd(p);
  }
  const uint32_t srcIP = o->ip.src.Raw(), dstIP = o->ip.dst.Raw();
  const auto* innerEth = OZN_HdrAt<OZN_EthHdr>(h, kSttInnerAt);
  const uint8_t* innerDst = innerEth->dst;
  const uint8_t* innerSrc = innerEth->src;
  GNL2_LOG(5,
           "{" GNL2_MACFMT "/" GNL2_IPFMT ": " GNL2_MACFMT "} -> {" GNL2_MACFMT "/" GNL2_IPFMT ": " GNL2_MACFMT "}",
           GNL2_MACARG(o->eth.src), GNL2_IPARG(srcIP), GNL2_MACARG(innerSrc), GNL2_MACARG(o->eth.dst),
           GNL2_IPARG(dstIP), GNL2_MACARG(innerDst));
  // The inner source MAC is learnt against the VTEP address found through the label, not the outer
  // source address. An unknown label or a learning failure does not drop the packet.
  if (gnl2LearningEnabled) {
    uint32_t vtepIP = 0;
    if (GNL2_GetInstanceVTEPIPMACByLabel(in, label, &vtepIP, nullptr) == HXK_OK) {
      HXK_ReturnStatus st = GNL2_SwLearn(network, hxknic, innerSrc, o->eth.src, vtepIP, true, false, nullptr);
      if (st != HXK_OK) GNL2_TERR(st, "Learning failed");
    } else if (GNL2_DETAILED()) {
      ++network->stats.unknownLabels;
    }
  }
  if (ctx->flags & GNL2_STT_CTX_TRACEFLOW) {
    HXK_ReturnStatus st = GNL2_DecapTraceflow(network, hxknic, pkt, &p, "Uplink decap STT set TF pkt handler fail");
    if (st != HXK_OK) return fail(st);
  }
  GNL2_CPPreDecapPkt(network, hxknic, p, nullptr, GNL2_ENCAP_STT);
  // The header is located afresh, since the traceflow step may have replaced `p` and left `h`
  // pointing into the old packet. The TCI must be read before the outer headers are stripped.
  const uint16_t tci = OZN_HdrAt<OZN_SttOuterHdrs>(hxk_PktFrameMappedPointerGet(p))->stt.vlanTci.Get();
  if (tci & OZN_STT_VLAN_VALID) {
    hxk_PktVlanIDSet(p, tci & OZN_VLAN_VID_MASK);
    hxk_PktPrioritySet(p, static_cast<uint8_t>(tci >> OZN_VLAN_PCP_SHIFT));
  }
  FC_AddFastPathAction(p, FC_ACTION_SLOWPATH, nullptr, 0, nullptr);
  // The frame is the inner frame from here; the bytes past the IPv4 packet
  // (Ethernet padding) are not part of it.
  if (OZN_ETH_HLEN + total < frameLen) hxk_PktTrim(p, OZN_ETH_HLEN + total);
  if (hxk_PktPushHeadroom(p, GNL2_STT_OUTER_LEN) != HXK_OK) return fail(HXK_FAILURE);
  // Without this the lookup below could return the outer TCP header instead of the inner one.
  hxk_PktHeaderInvalidateIndex(p, 0);
  if (mss != 0) {
    hxk_PktHeaderEntry l4{};
    if (hxk_PktHeaderFind(p, 0, HXK_PKT_HDR_CLASS_L4, 1, &l4, nullptr) != HXK_OK || l4.type != HXK_PKT_HDR_TCP) {
      GNL2_ERR(HXK_FAILURE, "Failed to find inner TCP header, but MSS set");
      return bad(HXK_FAILURE);
    }
    // The frame is marked large only if its TCP payload exceeds one segment: with headers ending
    // at 54 and an MSS of 1460, 1514 bytes stay a normal packet and 1515 do not. The inner min
    // keeps the subtraction from wrapping.
    if (mss < hxk_PktFrameLenGet(p) - std::min(hxk_PktFrameLenGet(p), l4.nextOffset)) hxk_PktSetLargeTcpPacket(p, mss);
  }
  *out = p;
  return p == pkt ? HXK_EALREADY : HXK_OK;
}
