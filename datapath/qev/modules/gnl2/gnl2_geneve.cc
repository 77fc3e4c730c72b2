// Geneve both ways. Every packet we send carries our VTEP label as its
// first option (so the header always says critical options are present);
// service-path, latency and mirror options follow from the packet's
// attributes. The outer UDP checksum is left to the NIC.
//
// Outer headers (50 + O bytes, O the options' length):
//   0  Ethernet: remote VTEP (or next hop) MAC, our hxknic's MAC, 0x0800
//   14 IPv4: 0x45, TOS of the inner packet, DF, TTL 64, protocol 17
//   34 UDP: entropy source port, Geneve port, length, checksum 0 (NIC's)
//   42 Geneve: (O/4) & 0x3f, 0x40 (C), 0x6558, VNI << 8
//   50 options of class 0x0104, then the inner frame at 50 + O
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "gnl2_int.h"
#include "ozn_geneve_opts.h"

namespace {

constexpr uint32_t kGeneveCopyLimit = 388;
constexpr uint32_t kMinFrame = OZN_ETH_MIN_FRAME;
// Labels are 19 bits wide, 0 to 524287. The traceflow and gateway bits lie above them in the same
// word, so a label must be masked before it is compared or looked up.
constexpr uint32_t kLabelMask = 0x7ffffu;
constexpr uint32_t kLabelTraceflow = 1u << 19;
constexpr uint32_t kLabelGateway = 1u << 21;
// The outer IPv4 and UDP lengths beyond the inner frame and the options.
constexpr uint32_t kOverIP = GNL2_VXLAN_OUTER_LEN - offsetof(OZN_GeneveOuterHdrs, ip);
// From the outer UDP header on, 50 - 34 = 16 bytes; from the IPv4 header on, 36.
constexpr uint32_t kOverUdp = GNL2_VXLAN_OUTER_LEN - offsetof(OZN_GeneveOuterHdrs, udp);

// Only the presence of the attribute counts; its value is ignored.
bool HasTraceflow(hxk_Pkt* pkt) {
  uint64_t v = 0;
  return ozn_PktAttrGet(pkt, GNL2_ATTR_TRACEFLOW, &v) == HXK_OK;
}

}  // namespace

// A flush handed to the helper queue, holding its network.
struct GNL2_MacFlush {
  // A counted reference, taken when the flush is queued and dropped by GNL2_SwFlushBTEEntry, so
  // the network lasts until the helper has run.
  GNL2_Network* network;
  uint32_t vtepIP;
};

HXK_ReturnStatus GNL2_PktSourceLabelSet(hxk_Pkt* pkt, uint32_t label) {
  uint64_t v = 0;
  if (ozn_PktAttrGet(pkt, GNL2_ATTR_OVERLAY, &v) != HXK_OK) v = GNL2_ATTR_INITIAL;
  // The label takes bits 2 to 21 and the other bits are kept: label 5 is stored as 0x14. A packet
  // without the attribute starts from GNL2_ATTR_INITIAL.
  v = (v & ~(0xfffffull << 2)) | uint64_t(label & 0xfffffu) << 2;
  return ozn_PktAttrSet(pkt, GNL2_ATTR_OVERLAY, v);
}

// Fills record with the outer destination for mac, or keeps it when it already answers for this
// network and address. Callers must hand in a record that persists between packets to gain from
// that, and may use it only after HXK_OK.
HXK_ReturnStatus GNL2_EncapTranslate(GNL2_Network* network, GNL2_Hxknic* hxknic, hxk_Pkt* p, const uint8_t* mac,
                                     GNL2_VTEPXlate* record) {
  if (record->vniKey == network->networkID && std::memcmp(record->macKey, mac, 6) == 0) {
    if (record->kind == 1) ++network->stats.unknownFlooded;
    else if (GNL2_DETAILED()) ++(record->kind == 2 ? network->stats.mcastSent : network->stats.ucastSent);
    return HXK_OK;
  }
  uint8_t key[6];
  // mac may point into record itself, as mirrorMac does for mirrored packets. The copy keeps the
  // key intact while the lookup writes the record.
  std::memcpy(key, mac, 6);
  HXK_ReturnStatus st = GNL2_SwLookupTranslate(network, hxknic, p, key, record);
  if (st == HXK_NOT_FOUND) st = GNL2McastLookup(network, p, record->outerDstMac, &record->dstIP);
  if (st != HXK_OK) {
    ++(st == HXK_FAILURE ? network->instance->stats.encapErrors : network->instance->stats.encapDrops);
    // A failed lookup may have left the record half written, so its key is cleared.
    record->vniKey = 0;
    return st;
  }
  record->vniKey = network->networkID;
  std::memcpy(record->macKey, key, 6);
  return HXK_OK;
}

// Runs on helper queue 0: forgets what was learnt behind one VTEP.
void GNL2_SwFlushBTEEntry(void* arg) {
  // Owns f and the reference in it. After a successful post the sender must not touch either.
  auto* f = static_cast<GNL2_MacFlush*>(arg);
  GNL2_SwUpdateVTEP(f->network, f->vtepIP, 0, nullptr, true);
  GNL2_UnrefNetwork(f->network);
  GNL2_Free(f);
}

// Chooses the options, at most four, and writes no header. The order in list is the order they are
// encoded in: label, service path, latency, mirror. HXK_NOT_SUPPORTED means the packet carries a
// header attribute of a type that cannot be sent and must be dropped.
HXK_ReturnStatus GNL2AddGeneveOpts(GNL2_Network* network, hxk_Pkt* pkt, uint32_t* list, GNL2_VTEPXlate* alt,
                                   uint32_t* count, bool* useAlt, uint8_t* latency) {
  (void)network;
  if (list == nullptr || count == nullptr || useAlt == nullptr) {
    GNL2_ERR(HXK_BAD_PARAM, "Failed to get valid parameter.");
    return HXK_BAD_PARAM;
  }
  *count = 0;
  *useAlt = false;
  list[(*count)++] = OZN_GENEVE_OPT_VTEP_LABEL;
  if (ozn_PktIsInSpf(pkt)) list[(*count)++] = OZN_GENEVE_OPT_SERVICE_PATH;
  uint8_t lat = ozn_PktGetE2ELatFlag(pkt);
  if (latency) *latency = lat;
  // Bit 1 wins over bit 0, so a flag of 3 adds only the remote option.
  if (lat & 2) list[(*count)++] = OZN_GENEVE_OPT_REMOTE_VNIC_LATENCY;
  else if (lat & 1) list[(*count)++] = OZN_GENEVE_OPT_LOCAL_VNIC_LATENCY;
  uint64_t attr = 0;
  // No attribute, or one that is zero, is the normal case and ends the list here.
  if (ozn_PktGetGeneveHeader(pkt, &attr) != HXK_OK || attr == 0) return HXK_OK;
  uint8_t b[8];
  // In memory order, byte 0 is the option type and bytes 1 to 6 are the mirror destination's MAC.
  std::memcpy(b, &attr, 8);
  if (b[0] != OZN_GENEVE_OPT_MIRROR) {
    GNL2_ERR(HXK_NOT_SUPPORTED, "Drop unsupported packet.");
    return HXK_NOT_SUPPORTED;
  }
  *useAlt = true;
  // Without an alt record the MAC has nowhere to go, but useAlt is still set; GNL2EncapPktGeneve
  // then refuses the packet.
  if (alt) std::memcpy(alt->mirrorMac, b + 1, 6);
  list[(*count)++] = OZN_GENEVE_OPT_MIRROR;
  return HXK_OK;
}

// Translates the destination, picks the source label, writes the outer headers and may record a
// fast-path action. The caller must have made p writable with enough headroom and must pass ipLen
// and udpLen with the options included. On failure p stays with the caller, which releases it if
// it is a copy.
HXK_ReturnStatus GNL2InsertShimGeneve(GNL2_Network* network, GNL2_Hxknic* hxknic, GNL2_Port* port, hxk_Pkt* p,
                                      GNL2_VTEPXlate* record, const uint32_t* list, uint32_t optLen, uint32_t count,
                                      bool useAlt, uint32_t ipLen, uint32_t udpLen, const FC_ReplData* copyInfo) {
  GNL2_Instance* in = network->instance;
  GNL2_InstanceStats& is = in->stats;
  if (!GNL2_IsUsableIP(hxknic->ip)) {
    ++hxknic->stats.noUsableAddr;
    ++is.encapDrops;
    return HXK_NOT_READY;
  }
  // The inner MACs lie in the contiguous bytes the caller made ours.
  uint8_t inner[2 * OZN_ETH_ALEN];
  uint8_t* mapped = hxk_PktFrameMappedPointerGet(p);
  if (mapped != nullptr && hxk_PktFrameMappedLenGet(p) >= sizeof inner) {
    std::memcpy(inner, mapped, sizeof inner);
  } else if (hxk_PktCopyBytesOut(inner, sizeof inner, 0, p) != HXK_OK) {
    ++is.encapDrops;
    return HXK_BAD_PARAM;
  }
  // A mirrored packet goes to the mirror's MAC, whatever the inner destination is.
  HXK_ReturnStatus st = GNL2_EncapTranslate(network, hxknic, p, useAlt ? record->mirrorMac : inner, record);
  if (st != HXK_OK) return st;
  if (in->resPoolTag != GNL2_RESPOOL_NONE && record->kind == 1) {
    uint32_t tag = hxk_PktResPoolTagGet(p);
    // Frames flooded for an unknown destination move to the instance's pool if they carry the VM
    // tag or one above NETSCHED_QUELLON_RESPOOL_TAG. Other tags are kept.
    if (tag == NETSCHED_VM_RESPOOL_TAG || tag > NETSCHED_QUELLON_RESPOOL_TAG) {
      hxk_PktResPoolTagSet(p, in->resPoolTag);
      if (GNL2_DETAILED()) ++is.floodTagged;
    }
  }
  uint32_t label = hxknic->label & kLabelMask;
  // The option list says whether the packet is in a service path.
  const bool inSpf = std::find(list, list + count, uint32_t(OZN_GENEVE_OPT_SERVICE_PATH)) != list + count;
  uint8_t* spf = nullptr;
  if (inSpf && ozn_PktGetSpfData(p, &spf) == HXK_OK && spf != nullptr) {
    GNL2_LOG(5, "Pkt received is SPF egress pkt");
    const uint8_t* spMac = spf + 24;
    // The label is replaced only when the top two bits of byte 20 are clear and the service-path
    // MAC is neither of the inner addresses. When the label lookup fails, our own label stays.
    if ((spf[20] & 0xc0) == 0 && std::memcmp(spMac, inner, 6) != 0 && std::memcmp(spMac, inner + 6, 6) != 0) {
      uint32_t l = label;
      if (GNL2_GetVTEPLabelFromMac(in, network, spMac, &l) == HXK_OK) {
        label = l & kLabelMask;
        GNL2_LOG(5, "Changing source label to %u for mac" GNL2_MACFMT, label, GNL2_MACARG(spMac));
      } else {
        GNL2_LOG(5, "Could not find label for mac " GNL2_MACFMT ", attempting with current VTEP %d.",
                 GNL2_MACARG(spMac), int(label));
      }
    }
  }
  uint8_t tos = 0;
  const bool udpHash = port != nullptr && port->udpPortsHash != 0;
  const uint16_t sport = GNL2_EntropySourcePort(p, udpHash, &tos);
  const bool tf = HasTraceflow(p);

  // The headers are written in the headroom in front of the frame, which
  // takes them in only once they are whole: a failing option leaves the
  // frame as it was. The caller made the headroom ours and large enough.
  const uint32_t outerLen = GNL2_VXLAN_OUTER_LEN + optLen;
  // Longer options than the headroom is planned for are refused before a byte is written.
  if (outerLen > GNL2_VXLAN_OUTER_LEN + OZN_GENEVE_ALL_OPTIONS_LENGTH) return HXK_BAD_PARAM;
  if (hxk_PktGetHeadroomLen(p) < outerLen || !hxk_PktIsBufDescWritable(p)) {
    ++is.encapDrops;
    return HXK_FAILURE;
  }
  // h lies in front of the frame's first byte; the frame starts there only after the pull further
  // down.
  uint8_t* h = mapped - outerLen;
  GNL2_EncapWriteOuterIPv4(h, hxknic, record, tos, ipLen, OZN_IPPROTO_UDP);
  auto* o = OZN_HdrAt<OZN_GeneveOuterHdrs>(h);
  o->udp.srcPort.Set(sport);
  o->udp.dstPort.Set(hxk_GenevePortGet());  // host order here
  o->udp.len.Set(static_cast<uint16_t>(udpLen));
  o->udp.checksum.Set(0);
  // The Geneve header and the option area start zeroed. Both are reached
  // from the frame's bytes, not from the header's member: the options lie
  // past it.
  uint8_t* geneveBytes = h + offsetof(OZN_GeneveOuterHdrs, geneve);
  OZN_GeneveHdr* g = &o->geneve;
  GNL2_ZeroN(geneveBytes, OZN_GENEVE_HLEN + optLen);
  const uint32_t vni = network->networkID & GNL2_KEY_VNI_MASK;
  g->SetVersionOptBytes(optLen);
  g->flags = OZN_GENEVE_FLAG_CRITICAL;
  g->protocol.Set(OZN_ETHERTYPE_TEB);
  g->vni.Set(vni);
  OZN_GeneveEncapData d;
  GNL2_Zero(&d);
  // The receiving side refuses packets that lack the label or the traceflow flag, so both are
  // marked as present even when the flag is 0.
  d.presence = OZN_GENEVE_HAS_VTEP_LABEL | OZN_GENEVE_HAS_TF_FLAG | OZN_GENEVE_HAS_GW_FLAG;
  d.label = label | (tf ? kLabelTraceflow : 0);
  uint8_t types[OZN_GENEVE_TLR_OPTIONS];
  for (uint32_t i = 0; i < count; ++i) types[i] = static_cast<uint8_t>(list[i]);
  // The attributes must be gathered before encoding, because OZN_GeneveEncapOptions writes the
  // options from d into the zeroed area behind the Geneve header.
  if ((st = ozn_GenevePopulateEncapDataFromPktAttr(p, &d, static_cast<uint8_t>(count), types)) != HXK_OK) return st;
  if ((st = OZN_GeneveEncapOptions(geneveBytes, count, list, &d)) != HXK_OK) return st;

  // Packets of VNI 0 and traceflow packets get neither an action nor a do-not-cache mark here.
  if (vni != 0 && !tf) {
    const uint8_t* dst = GNL2_IPBytes(record->dstIP);
    if (record->dstIP != 0 && dst[0] == 0 && dst[1] == 0 && dst[2] == 0 && GNL2_IsUnicastMAC(inner)) {
      FC_FastpathActionDoNotCache(p, "Unknown Unicast Pkt needs replication :GNL2");
    } else if (record->flags & 2) {
      FC_FastpathActionDoNotCache(p, "VG has no enough info to cache flow :GNL2");
    } else {
      FC_GNL2EncapActionDataAttr a;
      GNL2_Zero(&a);
      a.mtu = static_cast<uint16_t>(in->mtu);
      // The action wants the port in network order, while the header's Set above took it in host
      // order.
      a.sPort = htons(sport);
      a.vtepVlanID = in->vlanID;
      a.actCtx.clientHdl = fcOutHdl;
      // Copies the pointer, not the network: bytes 0 to 7 hold it and the hxknic pointer follows
      // at byte 8. The decap action uses the same layout. No reference is taken here.
      std::memcpy(a.actCtx.ctx, &network, sizeof network);
      std::memcpy(a.actCtx.ctx + 8, &hxknic, sizeof hxknic);
      std::memcpy(a.daddr, record->outerDstMac, 6);
      std::memcpy(a.saddr, hxknic->mac, 6);
      const uint16_t low = static_cast<uint16_t>(label);
      std::memcpy(a.labelBytes, &low, 2);
      // The low 16 bits go in as the host stores them, the rest into the third byte: label 0x12345
      // gives 0x2345 and 0x1.
      a.labelBytes[2] = static_cast<uint8_t>((label >> 16) & 0x0f);
      a.sip = hxknic->ip;
      a.dip = record->dstIP;
      a.udpPortsInHash = udpHash ? 1 : 0;
      FC_AddFastPathAction(p, FC_ACTION_GNL2_ENCAP_GENEVE, &a, sizeof a, copyInfo);
    }
  }
  // From here the headers belong to the frame and offset 0 is the outer Ethernet header, so
  // anything that needs the inner frame at the front must come earlier.
  if (hxk_PktPullHeadroom(p, outerLen) != HXK_OK) {
    ++is.encapDrops;
    return HXK_FAILURE;
  }
  const hxk_PktHeaderEntry entries[4] = {
      GNL2_OUTER_ENTRY_ETH, GNL2_OuterIPv4Entry(OZN_IPPROTO_UDP), GNL2_OuterUdpEntry(OZN_UDP_PORT_GENEVE),
      {HXK_PKT_HDR_GENEVE, GNL2_HDR_NEXT_INNER, offsetof(OZN_GeneveOuterHdrs, geneve), outerLen}};
  // As in the VXLAN path, a failed insert costs only the header index, whose offsets are out of
  // date by now.
  if (hxk_PktHeaderEntryInsert(p, entries, 4, 0) != HXK_OK) hxk_PktHeaderInvalidateIndex(p, 0);
  GNL2_LOG(5,
           "{" GNL2_MACFMT "/" GNL2_IPFMT ": " GNL2_MACFMT "} -> {" GNL2_MACFMT "/" GNL2_IPFMT ": " GNL2_MACFMT "}",
           GNL2_MACARG(hxknic->mac), GNL2_IPARG(hxknic->ip), GNL2_MACARG(inner + OZN_ETH_ALEN),
           GNL2_MACARG(record->outerDstMac),
           GNL2_IPARG(record->dstIP), GNL2_MACARG(inner));
  return HXK_OK;
}

// The results are those of GNL2_EncapPktVTEP: HXK_EALREADY for pkt itself, HXK_OK for a new copy
// in *out. On failure *out is not set, a copy is released and pkt stays with the caller.
HXK_ReturnStatus GNL2EncapPktGeneve(GNL2_Network* network, GNL2_Hxknic* hxknic, GNL2_Port* port, hxk_Pkt* pkt,
                                    hxk_Pkt** out, GNL2_VTEPXlate* cache, GNL2_VTEPXlate* alt) {
  GNL2_Instance* in = network->instance;
  GNL2_InstanceStats& is = in->stats;
  uint32_t list[OZN_GENEVE_TLR_OPTIONS];
  uint32_t count = 0;
  bool useAlt = false;
  uint8_t lat = 0;
  // The options come first because their length O enters every size check and the headroom.
  HXK_ReturnStatus st = GNL2AddGeneveOpts(network, pkt, list, alt, &count, &useAlt, &lat);
  if (st != HXK_OK) return st;
  if (useAlt && alt == nullptr) return HXK_BAD_PARAM;
  const uint32_t O = OZN_GeneveGetTlrOptionsLength(list, count);
  const uint32_t frameLen = hxk_PktFrameLenGet(pkt);
  const GNL2_InnerTag tag = GNL2_EncapInnerTag(pkt);
  const uint32_t tagLen = tag.len();
  const uint32_t L = frameLen + tagLen;
  const bool tso = hxk_PktIsLargeTcpPacket(pkt) != 0;
  const bool csum = hxk_PktIsMustCsum(pkt) != 0;
  // With an MTU of 1600 and 8 bytes of options, an untagged frame may have 1600 + 14 - 50 - 8 =
  // 1556 bytes.
  if (!tso && L + O + GNL2_VXLAN_OUTER_LEN > in->mtu + OZN_ETH_HLEN) {
    GNL2_TERR(HXK_BAD_PARAM, "MTU[%u] too small", in->mtu);
    ++is.encapDrops;
    return HXK_MESSAGE_TOO_LONG;
  }
  if (L + O + kOverIP > 65535) return HXK_RESULT_TOO_LARGE;
  uint32_t copyLen = OZN_ETH_HLEN;
  hxk_PktHeaderEntry l4{};
  // The private part reaches to the end of L4, else of L3, else of the Ethernet header. A missing
  // L4 header is an error only when an offload depends on it.
  if (hxk_PktHeaderFind(pkt, 0, HXK_PKT_HDR_CLASS_L4, 1, &l4, nullptr) == HXK_OK) {
    copyLen = l4.nextOffset;
    if (GNL2_DETAILED()) {
      if (tso) ++is.encapTSO;
      if (csum) ++is.encapCsum;
    }
  } else if (tso || csum) {
    GNL2_ERR(HXK_FAILURE, "Failed to parse offloading packet L4 header [TSO/%c CSUM/%c]", tso ? 'Y' : 'N',
             csum ? 'Y' : 'N');
    return HXK_FAILURE;
  } else {
    hxk_PktHeaderEntry l3{};
    if (hxk_PktHeaderFind(pkt, 0, HXK_PKT_HDR_CLASS_L3, 1, &l3, nullptr) == HXK_OK) copyLen = l3.nextOffset;
  }
  if (tag.insert) copyLen = std::max(copyLen, hxk_PktVlanTargetMappedLen(pkt, 1));
  // Without this limit a short frame could never have copyLen bytes mapped and would be copied
  // each time.
  copyLen = std::min(copyLen, frameLen);
  const uint32_t room = tagLen + O + GNL2_VXLAN_OUTER_LEN;
  hxk_Pkt* p = pkt;
  // Unlike VXLAN, this asks for copyLen mapped bytes, because the shim reads the inner MACs
  // through the mapped pointer and places the headers in front of it.
  if (GNL2_EncapWritable(in, pkt, copyLen, room, copyLen, &p) != HXK_OK) return HXK_FAILURE;
  auto fail = [&](HXK_ReturnStatus s) {
    if (p != pkt) hxk_PktRelease(p);
    return s;
  };
  // The third field is room plus 0, 20 or 32 bytes, the less the more latency data the packet
  // already carries. Untagged with O = 8, room is 58, so it is 58 with bit 1 set, 78 with only bit
  // 0 and 90 with neither.
  FC_ReplData copyInfo{1, copyLen, static_cast<uint16_t>(room + ((lat & 2) ? 0 : (lat & 1) ? 20 : 32))};
  if (tag.insert) {
    if ((st = GNL2_EncapInsertTag(in, p, tag)) != HXK_OK) return fail(st);
    // Recorded before the encap action, in the order the steps are done here: the tag belongs to
    // the inner frame.
    FC_AddFastPathAction(p, FC_ACTION_GNL2_GUEST_VLAN_INSERT, nullptr, 0, &copyInfo);
  }
  // Mirrored packets translate into alt, so they do not displace the cached destination of
  // ordinary traffic.
  st = GNL2InsertShimGeneve(network, hxknic, port, p, useAlt ? alt : cache, list, O, count, useAlt,
                            L + O + kOverIP, L + O + kOverUdp, &copyInfo);
  if (st != HXK_OK) return fail(st);
  if (tso || csum) hxk_PktSetInnerOffload(p);
  // The header was written with a checksum of 0, so the packet must ask for the outer one to be
  // computed. If that fails it is not sent.
  if ((st = hxk_PktSetMustOuterCsum(p)) != HXK_OK) {
    GNL2_TERR(st, "Checksum failed");
    return fail(st);
  }
  *out = p;
  return p == pkt ? HXK_EALREADY : HXK_OK;
}

// HXK_EALREADY means pkt itself was stripped, HXK_OK that *out is a copy. HXK_NOT_SUPPORTED also
// ends packets that were handled in full but hold no frame to deliver, namely flush requests and
// active-member notices.
HXK_ReturnStatus GNL2DecapPktGeneve(GNL2_Network* network, GNL2_Hxknic* hxknic, hxk_Pkt* pkt, hxk_Pkt** out,
                                    GNL2_LearnCache* cache) {
  GNL2_Instance* in = network->instance;
  hxk_Pkt* p = nullptr;
  GNL2_FrameLens lens{};
  if (GNL2_DecapWritable(in, pkt, kGeneveCopyLimit, &p, &lens) != HXK_OK) return HXK_FAILURE;
  auto fail = [&](HXK_ReturnStatus st) {
    if (p != pkt) hxk_PktRelease(p);
    return st;
  };
  // For packets that are dropped as bad; fail alone releases the copy without counting a drop.
  auto bad = [&](HXK_ReturnStatus st) {
    ++network->stats.decapDrops;
    return fail(st);
  };
  const uint32_t frameLen = lens.frame;
  const uint8_t* h = hxk_PktFrameMappedPointerGet(p);
  const auto* o = OZN_HdrAt<OZN_GeneveOuterHdrs>(h);
  const uint32_t mapped = std::min(frameLen, lens.mapped);
  // The outer headers, the options and an inner Ethernet header must all be
  // in the private, contiguous part before anything reads them.
  const uint32_t O = mapped >= GNL2_VXLAN_OUTER_LEN ? o->geneve.OptBytes() : 0;
  const uint32_t outerLen = GNL2_VXLAN_OUTER_LEN + O;
  // With fewer than 50 mapped bytes O is 0 and the first test already fails, so none of the later
  // ones reads a header that is not there. A set critical bit without options contradicts itself
  // and is refused.
  if (mapped < outerLen + OZN_ETH_HLEN || !GNL2_OuterUDPValid(h, frameLen) || o->geneve.Version() != 0 ||
      (o->geneve.Critical() && O == 0)) {
    GNL2_TERR(GNL2_STATUS_BAD_OUTER, "Outer headers failed validation");
    return bad(GNL2_STATUS_BAD_OUTER);
  }
  OZN_GeneveEncapData d;
  GNL2_Zero(&d);
  HXK_ReturnStatus st = OZN_GeneveDecapOptions(h + offsetof(OZN_GeneveOuterHdrs, geneve), &d);
  if (st != HXK_OK) {
    GNL2_TERR(st, "Geneve Options failed validation");
    return bad(GNL2_STATUS_BAD_OUTER);
  }
  // Must run before the service-path and mirror questions further down, which read the attributes
  // it sets.
  if ((st = ozn_GenevePopulatePktAttrFromEncapData(p, &d)) != HXK_OK) {
    GNL2_TERR(st, "Failed to populate pkt attribute from encapData");
    return bad(GNL2_STATUS_BAD_OUTER);
  }
  // An outer checksum that has been verified is carried over to the packet, so the inner one need
  // not be checked again.
  if (!hxk_PktGetCsumVfd(p) && hxk_PktGetEncapCsumVfd(p)) hxk_PktSetCsumVfd(p);
  const uint32_t label = d.label & kLabelMask;
  const bool flush = (d.presence & OZN_GENEVE_HAS_FLUSH_LABEL) != 0;
  const uint32_t vni = o->geneve.vni.Get();
  // The flush is only queued here. None of its failures ends the processing: they are logged, and
  // the packet goes on to the checks below.
  if (flush) {
    const uint32_t flushLabel = d.flushLabel & kLabelMask;
    uint32_t ip = 0;
    HXK_ReturnStatus found = GNL2_GetInstanceVTEPIPMACByLabel(in, flushLabel, &ip, nullptr);
    GNL2_TERR(HXK_OK, "Flush label: %d, source label: %d, VNI: %d", int(flushLabel), int(label),
              int(network->networkID));
    if (GNL2_DETAILED()) ++network->stats.macFlushRecv;
    if (found == HXK_OK) {
      auto* f = static_cast<GNL2_MacFlush*>(GNL2_Alloc(sizeof(GNL2_MacFlush)));
      if (f == nullptr) {
        GNL2_ERR(HXK_NO_MEMORY, "GNL2_Alloc(sizeof(GNL2_MacFlush)) failed, flush label: %d, VNI: %d",
                 int(flushLabel), int(network->networkID));
      } else {
        // Taken before the post, because the helper may run and drop it before this function
        // returns.
        f->network = GNL2_RefNetwork(network);
        f->vtepIP = ip;
        ozn_HelperTask t{};
        t.fn = GNL2_SwFlushBTEEntry;
        t.arg = reinterpret_cast<uint64_t>(f);
        if (ozn_HelperPostTask(0, &t) != HXK_OK) {
          GNL2_ERR(HXK_FAILURE, "Failed to post flush bridge table entries task");
          // The task will not run, so the reference and the memory are given back here.
          GNL2_UnrefNetwork(f->network);
          GNL2_Free(f);
        }
      }
    } else {
      GNL2_TERR(found, "Failed to get VTEP IP by flush label: %d, VNI: %d", int(flushLabel),
                int(network->networkID));
    }
  }
  const uint32_t have = OZN_GENEVE_HAS_VTEP_LABEL | OZN_GENEVE_HAS_TF_FLAG | OZN_GENEVE_HAS_MTEP_FLAG;
  // Comes after the flush on purpose of order: a flush request is acted on even if it is then
  // refused for a missing option.
  if ((d.presence & have) != have) {
    GNL2_TERR(HXK_BAD_PARAM, "Geneve Options does not have all the data.");
    return bad(GNL2_STATUS_BAD_OUTER);
  }
  const uint32_t labelType = (d.label & 0x50000u) >> 17;
  if (labelType != 0) {
    GNL2_ERR(HXK_VERSION_MISMATCH_MINOR, "Unsupported label type %d", int(labelType));
    return bad(HXK_VERSION_MISMATCH_MINOR);
  }
  if (d.presence & OZN_GENEVE_HAS_ACTIVE_MBR) {
    // The sender tells it is now its group's active member; the notice
    // itself carries no frame.
    const uint32_t group = d.gwLabel | (uint32_t(d.gwLabelHigh & 7) << 16);
    // The group number joins gwLabel with three more bits from bit 16 up: 5 with a high part of 1
    // is 65541.
    const HXK_ReturnStatus vs = GNL2_VgMbrVtepStateUpdate(network, group, label);
    GNL2_LOG(5, "Received VTEP Group (%u) mbr(%u) activeness notification: %u", unsigned(group), unsigned(label),
             unsigned(vs));
    return fail(HXK_NOT_SUPPORTED);
  }
  GNL2_PktSourceLabelSet(p, label);
  // The addresses are copied by value and stay good to the end. The MAC pointers below point into
  // the packet and hold only until the traceflow step, which may replace it.
  const uint32_t srcIP = o->ip.src.Raw(), dstIP = o->ip.dst.Raw();
  const uint8_t* outerSrcMac = o->eth.src;
  const auto* innerEth = OZN_HdrAt<OZN_EthHdr>(h, outerLen);
  const uint8_t* innerDst = innerEth->dst;
  const uint8_t* innerSrc = innerEth->src;
  GNL2_LOG(5,
           "{" GNL2_MACFMT "/" GNL2_IPFMT ": " GNL2_MACFMT "} -> {" GNL2_MACFMT "/" GNL2_IPFMT ": " GNL2_MACFMT "}",
           GNL2_MACARG(outerSrcMac), GNL2_IPARG(srcIP), GNL2_MACARG(innerSrc), GNL2_MACARG(o->eth.dst),
           GNL2_IPARG(dstIP), GNL2_MACARG(innerDst));
  uint64_t mirror = 0;
  uint8_t mb[8] = {};
  if (ozn_PktGetGeneveHeader(p, &mirror) == HXK_OK) std::memcpy(mb, &mirror, 8);
  const bool mirrorCopy = mirror != 0 && mb[0] == OZN_GENEVE_OPT_MIRROR;
  // Nothing is learnt from a flush, from a packet sent to a multicast address or from a mirror
  // copy.
  if (gnl2LearningEnabled && !flush && !GNL2_IsMulticastIP(dstIP) && !mirrorCopy) {
    const bool gw = (d.label & kLabelGateway) != 0;
    // Without a cache this is false, and every source is learnt afresh.
    auto cached = [&](const uint8_t* mac) {
      return cache && cache->vniKey == network->networkID && std::memcmp(cache->macKey, mac, 6) == 0;
    };
    auto learn = [&](const uint8_t* mac, const uint8_t* nextHop, uint32_t ip, const char* what) {
      HXK_ReturnStatus s = GNL2_SwLearn(network, hxknic, mac, nextHop, ip, true, gw, cache);
      if (s != HXK_OK) {
        GNL2_TERR(s, "%s", what);
      } else if (cache) {
        // The key is set only after a successful learn, so a failed one is tried again with the
        // next packet.
        cache->vniKey = network->networkID;
        std::memcpy(cache->macKey, mac, 6);
      }
    };
    uint32_t vtepIP = 0;
    uint8_t vtepMac[6] = {};
    uint8_t* spf = nullptr;
    const bool inSpf = ozn_PktIsInSpf(p);
    // A source the cache holds is learnt already, whatever VTEP the label
    // names: the label is looked up for a service path, a source not cached
    // or the count of unknown labels.
    const bool lookUp = inSpf || GNL2_DETAILED() || !cached(innerSrc);
    if (lookUp && GNL2_GetInstanceVTEPIPMACByLabel(in, label, &vtepIP, vtepMac) == HXK_OK) {
      if (inSpf && ozn_PktGetSpfData(p, &spf) == HXK_OK && spf != nullptr) {
        GNL2_LOG(5, "Packet received is SPF ingress packet");
        const uint8_t* spMac = spf + 24;
        // If the service-path MAC is the inner destination, the inner source is learnt as usual.
        // Otherwise the service-path MAC itself is learnt behind the VTEP that the label names,
        // with that VTEP's own MAC as next hop.
        if (spf[20] & 0xc0) {
          GNL2_TERR(HXK_BAD_PARAM, "Failed to get spmac from OZN header");
        } else if (std::memcmp(spMac, innerDst, 6) == 0) {
          learn(innerSrc, outerSrcMac, vtepIP, "Learning failed");
        } else {
          GNL2_LOG(5, "spmac is " GNL2_MACFMT ", IP is " GNL2_IPFMT, GNL2_MACARG(spMac), GNL2_IPARG(vtepIP));
          learn(spMac, vtepMac, vtepIP, "Learning failed");
        }
      } else if (!cached(innerSrc)) {
        learn(innerSrc, outerSrcMac, vtepIP, "Learning failed");
      }
    } else if (lookUp && GNL2_IsCDOActivated(in)) {
      // The label is unknown here, so the outer source address stands in for the VTEP's.
      if (!cached(innerSrc)) learn(innerSrc, outerSrcMac, srcIP, "CDO learning failed");
    } else if (lookUp && GNL2_DETAILED()) {
      ++network->stats.unknownLabels;
    }
  }
  if (d.label & kLabelTraceflow) {
    st = GNL2_DecapTraceflow(network, hxknic, pkt, &p, "Uplink decap GENEVE set TF pkt handler fail");
    if (st != HXK_OK) return fail(st);
    // The traceflow step was given &p and may have put another packet there, so the header pointer
    // is read again.
    h = hxk_PktFrameMappedPointerGet(p);
  }
  GNL2_CPPreDecapPkt(network, hxknic, p, &d, GNL2_ENCAP_GENEVE);
  // A flush has done its work by now and carries nothing to deliver, so it ends here without being
  // counted as a drop.
  if (flush) return fail(HXK_NOT_SUPPORTED);
  // VNI 0 and packets whose cache entry has flag 2 set get no fast-path action; they are still
  // decapsulated.
  if (vni != 0 && !(cache && (cache->flags & 2))) {
    FC_GNL2DecapActionData a;
    GNL2_Zero(&a);
    a.vtepPortID = hxknic->portID;
    a.label = label;
    // h still points at the outer Ethernet header, so this is the outer destination, and it must
    // be read before the strip.
    std::memcpy(a.dmac, OZN_HdrAt<OZN_EthHdr>(h)->dst, OZN_ETH_ALEN);
    a.vtepVlanID = hxk_PktVlanIDGet(p);
    a.sip = srcIP;
    a.dip = dstIP;
    a.actCtx.clientHdl = fcInHdl;
    std::memcpy(a.actCtx.ctx, &network, sizeof network);
    std::memcpy(a.actCtx.ctx + 8, &hxknic, sizeof hxknic);
    const FC_ReplData copyInfo{1, kGeneveCopyLimit, 0};
    FC_AddFastPathAction(p, FC_ACTION_GNL2_DECAP_GENEVE, &a, sizeof a, &copyInfo);
  }
  // Takes the outer headers off the front; with 8 bytes of options that is 58 bytes. The four
  // index entries, Ethernet, IPv4, UDP and Geneve, go with them.
  if (hxk_PktPushHeadroom(p, outerLen) != HXK_OK) return fail(HXK_FAILURE);
  if (hxk_PktHeaderPullForDecap(p, 4, outerLen) != HXK_OK) hxk_PktHeaderInvalidateIndex(p, 0);
  // Needs the inner frame at the front, hence after the strip; the outer source address was saved
  // above for it.
  GNL2_ProcessIGMPPktOnUplink(network, p, &d, srcIP);
  // An inner frame can be shorter than the Ethernet minimum once its outer headers are gone.
  if (hxk_PktFrameLenGet(p) < kMinFrame) hxk_PktPadFrame(p, kMinFrame);
  *out = p;
  return p == pkt ? HXK_EALREADY : HXK_OK;
}
