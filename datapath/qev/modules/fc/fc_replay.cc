// What the slow path did to a flow's first packet, done again on a hit.
#include <cstdio>

#include "fc_int.h"
#include "ozn_geneve_opts.h"
#include "ozn_wire_tunnel.h"

namespace ozn::fc {
namespace {

// What DecapGeneve returns when the outer IPv4 or Geneve header fails its checks, kept apart from
// the HXK_BAD_PARAM used for unreadable latency options.
constexpr HXK_ReturnStatus kInvalidEncap = 0xbad003a;
// The outer headers without options, and what the outer IPv4 and UDP
// lengths count beyond the inner frame and the options.
constexpr hxk_uint32 kOuterLen = sizeof(OZN_GeneveOuterHdrs);
// With a 14-byte Ethernet, 20-byte IPv4, 8-byte UDP and 8-byte Geneve header, kOuterLen is 50,
// kOverIP is 36 and kOverUdp is 16.
constexpr hxk_uint32 kOverIP = kOuterLen - offsetof(OZN_GeneveOuterHdrs, ip);
constexpr hxk_uint32 kOverUdp = kOuterLen - offsetof(OZN_GeneveOuterHdrs, udp);

// Reads byte by byte, so the address may be odd and the host's byte order does not matter: 0x45,
// 0x02 gives 0x4502.
hxk_uint16 Be16(const hxk_uint8* p) { return static_cast<hxk_uint16>(p[0] << 8 | p[1]); }

// Adds the carries back in for a ones' complement sum. It loops because one pass can carry again:
// 0x1ffff becomes 0x10000 and then 1.
hxk_uint16 Fold(hxk_uint32 s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<hxk_uint16>(s);
}

// RFC 1624: the checksum after one 16-bit word changed from old to now.
hxk_uint16 CsumAdjust(hxk_uint16 csum, hxk_uint16 old, hxk_uint16 now) {
  // The inverted values are cut back to 16 bits because ~ works on a promoted int and would bring
  // in high bits. Changing 0x4500 to 0x4548 under checksum 0xb861 sums 0x479e, 0xbaff and 0x4548
  // to 0x147e5, folds to 0x47e6 and yields 0xb819.
  return static_cast<hxk_uint16>(~Fold(static_cast<hxk_uint16>(~csum) + static_cast<hxk_uint16>(~old) + now));
}

// The frame's first n bytes, mapped and private, for writing in place.
hxk_uint8* Writable(hxk_Pkt* pkt, hxk_uint32 n) {
  // Null means the mapped part is too short or the buffer may not be written. Callers must then
  // fail the action, as nothing is copied or mapped here.
  if (hxk_PktFrameMappedLenGet(pkt) < n || !hxk_PktIsBufDescWritable(pkt)) return nullptr;
  return hxk_PktFrameMappedPointerGet(pkt);
}

// The bytes in place of the network header e names.
HXK_ReturnStatus MapL3(hxk_Pkt* pkt, const hxk_PktHeaderEntry* e, hxk_uint8** ip) {
  // Just the fixed header has to be mapped; IPv4 options are not touched. Types other than IPv6
  // are measured as IPv4, and Dscp checks the type again before it writes.
  hxk_uint32 need = e->type == HXK_PKT_HDR_IPV6 ? OZN_IPV6_HLEN : OZN_IPV4_HLEN;
  hxk_uint8* f = Writable(pkt, e->offset + need);
  if (f == nullptr) {
    FC_ERR(HXK_FAILURE, "Unable to get IP hdr\n");
    return HXK_FAILURE;
  }
  *ip = f + e->offset;
  return HXK_OK;
}

// The network header: family from the header index, the bytes in place.
HXK_ReturnStatus L3(hxk_Pkt* pkt, hxk_PktHeaderEntry* e, hxk_uint8** ip) {
  HXK_ReturnStatus st = hxk_PktHeaderFind(pkt, 0, HXK_PKT_HDR_CLASS_L3, 1, e, nullptr);
  if (st != HXK_OK) {
    FC_ERR(st, "Unable to get L3 header\n");
    return st;
  }
  return MapL3(pkt, e, ip);
}

// The network header of the packet whose key was just read: where the key
// found it, as the header index would, without parsing the whole frame.
// The actions that run before the DSCP mark leave the frame's layout alone.
HXK_ReturnStatus KeyL3(FC_PktCtx* ctx, hxk_PktHeaderEntry* e, hxk_uint8** ip) {
  // The remembered position counts for the packet the key was read from. If ctx->pkt is now
  // another one, or no position was kept, the header index is asked instead.
  if (ctx->l3Pkt == nullptr || ctx->l3Pkt != ctx->pkt) return L3(ctx->pkt, e, ip);
  e->type = ctx->l3Type;
  e->offset = OZN_ETH_HLEN;
  return MapL3(ctx->pkt, e, ip);
}

// Marks the inner packet with a DSCP value and keeps its two ECN bits. A network header of another
// family returns HXK_NOT_SUPPORTED, which ends the replay.
HXK_ReturnStatus Dscp(FC_PktCtx* ctx, hxk_uint8 dscp) {
  hxk_PktHeaderEntry e{};
  hxk_uint8* ip = nullptr;
  HXK_ReturnStatus st = KeyL3(ctx, &e, &ip);
  if (st != HXK_OK) return st;
  if (e.type == HXK_PKT_HDR_IPV4) {
    auto* ip4 = OZN_HdrAt<OZN_IPv4Hdr>(ip);
    // The first word holds the TOS byte.
    hxk_uint16 old = Be16(ip);
    // DSCP fills the upper six bits: 46 shifted by 2 is 0xb8, and with ECN 1 kept the byte becomes
    // 0xb9.
    hxk_uint8 tos = static_cast<hxk_uint8>((ip4->tos & 3) | (dscp << 2));
    ip4->tos = tos;
    // Be16 now reads the word with the new TOS, while old was taken before the write; swapping
    // these steps would leave the checksum unchanged.
    ip4->checksum.Set(CsumAdjust(ip4->checksum.Get(), old, Be16(ip)));
    // Kept for a later encapsulation, which copies it into the outer IPv4 header.
    ctx->tos = tos;
  } else if (e.type == HXK_PKT_HDR_IPV6) {
    // The traffic class spans the low nibble of byte 0 and the high one of
    // byte 1; IPv6 has no header checksum.
    hxk_uint8* b = OZN_HdrAt<OZN_IPv6Hdr>(ip)->verTcFlow.b;
    hxk_uint8 tc = OZN_HdrAt<OZN_IPv6Hdr>(ip)->TrafficClass();
    tc = static_cast<hxk_uint8>((tc & 3) | (dscp << 2));
    // A traffic class of 0xb9 puts 0xb in the low half of byte 0 and 0x9 in the high half of byte
    // 1; the version and the flow label keep their bits.
    b[0] = static_cast<hxk_uint8>((b[0] & 0xf0) | tc >> 4);
    b[1] = static_cast<hxk_uint8>((b[1] & 0x0f) | (tc & 0x0f) << 4);
  } else {
    return HXK_NOT_SUPPORTED;
  }
  return HXK_OK;
}

// Moves a tag from the frame into the packet's metadata. The tag is read in full before it is cut
// out, and an untagged frame returns HXK_NOT_FOUND unchanged.
HXK_ReturnStatus GuestVlanRemove(hxk_Pkt* pkt) {
  hxk_PktHeaderEntry e{};
  bool tagged = false;
  hxk_uint32 off = 0;
  if (hxk_PktHeaderFind(pkt, 0, HXK_PKT_HDR_CLASS_L2, 1, &e, nullptr) == HXK_OK) {
    hxk_uint8 b[OZN_ETH_HLEN];
    const hxk_uint8* h = nullptr;
    // The low byte of the type is shifted away, so entries that differ from HXK_PKT_HDR_ETH in
    // that byte alone still pass.
    tagged = (e.type >> 8) == (HXK_PKT_HDR_ETH >> 8) &&
             ozn_PktFrameDataGet(pkt, e.offset, OZN_ETH_HLEN, &h, b, OZN_ETH_HLEN) == HXK_OK &&
             OZN_HdrAt<OZN_EthHdr>(h)->type.Get() == OZN_ETHERTYPE_VLAN;
    off = e.offset;
  } else {
    // Without an L2 index entry the frame is taken to start with its Ethernet header, provided
    // that enough of it is mapped.
    tagged = hxk_PktFrameMappedLenGet(pkt) >= OZN_ETH_HLEN &&
             OZN_HdrAt<OZN_EthHdr>(hxk_PktFrameMappedPointerGet(pkt))->type.Get() == OZN_ETHERTYPE_VLAN;
  }
  if (!tagged) {
    FC_TERR(HXK_NOT_FOUND, "Error getting VLAN header during Guest VLAN tag removal\n");
    return HXK_NOT_FOUND;
  }
  // The TCI and the EtherType behind it.
  constexpr hxk_uint32 kTciAt = offsetof(OZN_EthVlanHdr, tag.tci);
  hxk_uint8 tb[OZN_ETH_VLAN_HLEN - kTciAt];
  const hxk_uint8* tag = nullptr;
  HXK_ReturnStatus st = ozn_PktFrameDataGet(pkt, off + kTciAt, sizeof tb, &tag, tb, sizeof tb);
  if (st != HXK_OK) {
    FC_TERR(st, "Error getting VLAN header during Guest VLAN tag removal\n");
    return st;
  }
  // Copied to a local because tag may point into the frame, whose bytes move when the tag is
  // removed.
  hxk_uint16 tci = OZN_HdrAt<OZN_Be16>(tag)->Get();
  if ((st = hxk_PktVlanTagRemove(pkt)) != HXK_OK) {
    FC_TERR(st, "Guest VLAN tag remove failed\n");
    return st;
  }
  // A TCI of 0x6064 gives VLAN 100 and priority 3.
  hxk_PktVlanIDSet(pkt, tci & OZN_VLAN_VID_MASK);
  hxk_PktPrioritySet(pkt, static_cast<hxk_uint8>(tci >> OZN_VLAN_PCP_SHIFT));
  return HXK_OK;
}

// Replays a routing hop: both MAC addresses are replaced and the hop count is lowered. The limit
// is checked before the first write, so a refused packet keeps its headers.
HXK_ReturnStatus ActionGNR(FC_FlowEntry* e, FC_PktCtx* ctx, const FC_GNRActionData* g) {
  hxk_PktHeaderEntry h{};
  hxk_uint8* ip = nullptr;
  HXK_ReturnStatus st = L3(ctx->pkt, &h, &ip);
  if (st != HXK_OK) return st;
  // Both MACs are rewritten.
  constexpr hxk_uint32 kMacs = 2 * OZN_ETH_ALEN;
  hxk_uint8* f = Writable(ctx->pkt, kMacs);
  if (f == nullptr) return HXK_FAILURE;
  // The family comes from the flow's key, not from the header entry that was just found.
  if (e->key.flags & FC_FLOWKEY_IPV6) {
    auto* ip6 = OZN_HdrAt<OZN_IPv6Hdr>(ip);
    // The remaining limit must exceed the hops to take off: with 1 hop, a limit of 2 becomes 1,
    // and a limit of 1 is refused.
    if (ip6->hopLimit <= g->hops) {
      FC_TERR(HXK_LIMIT_EXCEEDED, "Hop Limit %d is not greater than GNR action data hops %d\n", ip6->hopLimit,
              g->hops);
      return HXK_LIMIT_EXCEEDED;
    }
    ip6->hopLimit = static_cast<hxk_uint8>(ip6->hopLimit - g->hops);
    Count(ctx->table, FC_STAT_GNR_COMPLETED_V6);
    // One copy of 12 bytes starting at daddr fills both addresses, so the source must directly
    // follow the destination in the action data, as it does in the frame.
    std::memcpy(f, g->daddr, kMacs);
    return HXK_OK;
  }
  auto* ip4 = OZN_HdrAt<OZN_IPv4Hdr>(ip);
  if (ip4->ttl <= g->hops) {
    FC_TERR(HXK_LIMIT_EXCEEDED, "TTL %d is not greater than GNR action data hops %d\n", ip4->ttl, g->hops);
    return HXK_LIMIT_EXCEEDED;
  }
  std::memcpy(f, g->daddr, kMacs);
  ip4->ttl = static_cast<hxk_uint8>(ip4->ttl - g->hops);
  // The TTL is the high byte of its checksummed word.
  hxk_uint32 c = ip4->checksum.Get() + g->hops * 256u;
  // Lowering the TTL by 1 takes 0x100 off its word, so the checksum rises by as much: 0xb861
  // becomes 0xb961, and 0xff80 overflows to 0x10080 and folds to 0x81.
  ip4->checksum.Set(Fold(c));
  Count(ctx->table, FC_STAT_GNR_COMPLETED_V4);
  return HXK_OK;
}

// Collects the bytes from which ActionGNL2EncapGeneve derives the outer source port. It must run
// before the encapsulation, while the packet's L4 header is still the inner one. IPv4 gives 10
// bytes and IPv6 34, plus 4 when ports count.
HXK_ReturnStatus SourcePortHash(FC_PktCtx* ctx, const FC_FlowEntry* e, const FC_GNL2EncapActionData* enc) {
  const FC_FlowKey& k = e->key;
  hxk_uint8* h = ctx->hashBytes;
  if (k.flags & FC_FLOWKEY_IPV6) {
    std::memcpy(h, k.ipKey.ipv6Key.sip, 16);
    std::memcpy(h + 16, k.ipKey.ipv6Key.dip, 16);
    h[32] = k.proto;
    h[33] = 0;
    ctx->hashLen = 34;
  } else {
    std::memcpy(h, &k.ipKey.ipv4Key.sip, 4);
    std::memcpy(h + 4, &k.ipKey.ipv4Key.dip, 4);
    h[8] = k.proto;
    h[9] = 0;
    ctx->hashLen = 10;
  }
  const bool tcp = k.proto == OZN_IPPROTO_TCP;
  bool ports = tcp || (k.proto == OZN_IPPROTO_UDP && enc->udpPortsInHash);
  // Other protocols, and UDP when udpPortsInHash is off, hash on addresses and protocol alone, so
  // such flows between two hosts share one outer port.
  if (!ports) return HXK_OK;
  // The transport header behind the real network header and its options.
  hxk_PktHeaderEntry l4{};
  HXK_ReturnStatus st = hxk_PktHeaderFind(ctx->pkt, 0, HXK_PKT_HDR_CLASS_L4, 1, &l4, nullptr);
  // Sized for the longer TCP header, so it serves UDP as well.
  hxk_uint8 buf[OZN_TCP_HLEN];
  const hxk_uint8* p = nullptr;
  if (st == HXK_OK)
    st = ozn_PktFrameDataGet(ctx->pkt, l4.offset, tcp ? OZN_TCP_HLEN : OZN_UDP_HLEN, &p, buf, sizeof buf);
  if (st != HXK_OK) {
    FC_TERR(st, tcp ? " ozn_PktFrameDataGet failed for TCP Hdr :%s\n" : " ozn_PktFrameDataGet failed for UDP Hdr :%s\n",
            hxk_StatusToString(st));
    FC_TERR(st, "GNL2 Geneve Source Port Populate failed\n");
    return st;
  }
  // TCP and UDP both begin with the source and destination port, so the same four bytes serve
  // either.
  std::memcpy(h + ctx->hashLen, p, 4);
  ctx->hashLen = static_cast<hxk_uint8>(ctx->hashLen + 4);
  return HXK_OK;
}

// Puts the outer headers in front of the frame from a prepared template and fills in what differs
// per packet: latency option, source port, lengths, TOS and checksum. SourcePortHash must have
// filled hashBytes first.
HXK_ReturnStatus ActionGNL2EncapGeneve(FC_PktCtx* ctx, FC_FlowEntry* e, const FC_GNL2EncapActionData* enc) {
  hxk_Pkt* pkt = ctx->pkt;
  hxk_uint32 opts = enc->optLen;
  hxk_uint32 latType = 0;
  OZN_GeneveEncapData lat{};
  hxk_uint8* e2e = nullptr;
  if (e->sPortEntity && (e->sPortEntity->flags & FC_INVAL_FLAG_LATENCY) && ozn_PktGetE2ELatData(pkt, &e2e) == HXK_OK) {
    // One latency option is sent at the most, and the remote value wins when both bits are set.
    // The pointers lead into the packet's latency data, not to copies.
    if (e2e[0] & 2) {
      latType = OZN_GENEVE_OPT_REMOTE_VNIC_LATENCY;
      lat.remoteVnicLatency = e2e + 9;
    } else if (e2e[0] & 1) {
      latType = OZN_GENEVE_OPT_LOCAL_VNIC_LATENCY;
      lat.localVnicLatency = e2e + 1;
    }
  }
  hxk_uint32 latLen = latType ? OZN_GeneveGetTlrOptionsLength(&latType, 1) : 0;
  hxk_uint32 len = hxk_PktFrameLenGet(pkt);
  opts += latLen;
  // Both sides count the outer Ethernet header. With an MTU of 1600, 50 outer bytes and no
  // options, the inner frame may have 1564 bytes. Large TCP packets are exempt, as their length is
  // not that of one frame on the wire.
  if (!ctx->largeTcp && len + kOuterLen + opts > enc->mtu + OZN_ETH_HLEN) {
    Count(ctx->table, FC_STAT_ENCAP_DROP_INVALID_FRAME);
    return HXK_STATUS_FREE;
  }
  HXK_ReturnStatus st = hxk_PktPullHeadroom(pkt, kOuterLen + opts);
  if (st != HXK_OK) return st;
  // Taken after the headroom was pulled, because the frame now starts earlier and has to be mapped
  // and writable over the new bytes.
  hxk_uint8* f = Writable(pkt, kOuterLen + opts);
  if (f == nullptr) return HXK_FAILURE;
  // The template sets the constant fields; the lines below overwrite what this packet changes, so
  // the copy has to come first.
  std::memcpy(f, enc->hdr, kEncapTemplateLen);
  if (latType) {
    if ((st = OZN_GeneveEncapOptionsCont(f + kEncapTemplateLen, 1, &latType, &lat)) != HXK_OK) {
      Count(ctx->table, FC_STAT_ENCAP_DROP_INVALID_LATENCY);
      return st;
    }
    // The version stays; the options' length grows.
    OZN_GeneveHdr& g = OZN_HdrAt<OZN_GeneveOuterHdrs>(f)->geneve;
    // The length field counts 4-byte words, so 12 bytes of options are written as 3.
    g.verOptLen =
        static_cast<hxk_uint8>((g.verOptLen & ~OZN_GENEVE_OPT_LEN_MASK) | ((opts / 4) & OZN_GENEVE_OPT_LEN_MASK));
  }
  auto* o = OZN_HdrAt<OZN_GeneveOuterHdrs>(f);
  hxk_uint32 sport = ~FC_Crc32c(ctx->hashBytes, ctx->hashLen, 0xffff3fffu);
  // The two top bits are forced on, which keeps the port between 49152 and 65535: a low half of
  // 0x1234 becomes 0xd234. The hash varies the other 14 bits, and packets with equal hash bytes
  // get equal ports.
  o->udp.srcPort.Set(static_cast<hxk_uint16>((sport & 0xffff) | 0xc000));
  // For an inner frame of 100 bytes without options, and 50 outer bytes, the IP length is 136 and
  // the UDP length 116.
  const hxk_uint16 total = static_cast<hxk_uint16>(len + opts + kOverIP);
  o->udp.len.Set(static_cast<hxk_uint16>(len + opts + kOverUdp));
  o->ip.totalLen.Set(total);
  o->ip.tos = ctx->tos;
  // The template's checksum moved by the two words that changed (RFC 1624):
  // the header just written is not read back.
  const auto* t = OZN_HdrAt<OZN_GeneveOuterHdrs>(enc->hdr);
  const hxk_uint8* tIP = enc->hdr + offsetof(OZN_GeneveOuterHdrs, ip);
  // The first header word as it now stands. The version and length byte is the template's, so the
  // TOS is its one possible change.
  const hxk_uint16 first = static_cast<hxk_uint16>(t->ip.verIhl << 8 | ctx->tos);
  hxk_uint32 sum = static_cast<hxk_uint16>(~t->ip.checksum.Get());
  // Old words go in inverted and new ones as they are. A handful of 16-bit values cannot overflow
  // the 32-bit sum, so a single Fold at the end is enough.
  sum += static_cast<hxk_uint16>(~Be16(tIP)) + first + static_cast<hxk_uint16>(~t->ip.totalLen.Get()) + total;
  o->ip.checksum.Set(static_cast<hxk_uint16>(~Fold(sum)));
  // Describes the new headers so that later lookups need not parse them. Geneve ends at kOuterLen
  // + opts, where the inner frame begins.
  const hxk_PktHeaderEntry hdrs[4] = {
      {HXK_PKT_HDR_ETH, OZN_NetOrder16(OZN_ETHERTYPE_IPV4), 0, OZN_ETH_HLEN},
      {HXK_PKT_HDR_IPV4, OZN_NetOrder16(OZN_IPPROTO_UDP), offsetof(OZN_GeneveOuterHdrs, ip),
       offsetof(OZN_GeneveOuterHdrs, udp)},
      {HXK_PKT_HDR_UDP, o->udp.dstPort.Raw(), offsetof(OZN_GeneveOuterHdrs, udp),
       offsetof(OZN_GeneveOuterHdrs, geneve)},
      {HXK_PKT_HDR_GENEVE, OZN_NetOrder16(OZN_ETHERTYPE_TEB), offsetof(OZN_GeneveOuterHdrs, geneve), kOuterLen + opts},
  };
  // If the entries cannot be added, the old index would describe wrong offsets, so it is thrown
  // away.
  if (hxk_PktHeaderEntryInsert(pkt, hdrs, 4, 0) != HXK_OK) hxk_PktHeaderInvalidateIndex(pkt, 0);
  if (ctx->largeTcp || ctx->mustCsum) hxk_PktSetInnerOffload(pkt);
  // Zero means that the tunnel endpoint uses no VLAN, and the packet's VLAN is then left alone.
  if (enc->vtepVlanID) hxk_PktVlanIDSet(pkt, enc->vtepVlanID);
  st = hxk_PktSetMustOuterCsum(pkt);
  Count(ctx->table, FC_STAT_ENCAP_COMPLETED);
  return st;
}

// Checks and strips the outer headers. Offsets follow the packet's real IPv4 header length and
// Geneve option length, not the flow's template, and nothing is removed until the checks have
// passed.
HXK_ReturnStatus DecapGeneve(FC_PktCtx* ctx, FC_FlowEntry* e, const FC_ActionEntity* a) {
  hxk_Pkt* pkt = ctx->pkt;
  hxk_uint8 ib[OZN_IPV4_HLEN];
  const hxk_uint8* ip = nullptr;
  HXK_ReturnStatus st = ozn_PktFrameDataGet(pkt, OZN_ETH_HLEN, OZN_IPV4_HLEN, &ip, ib, sizeof ib);
  // A failed read gives length 0. The offset derived from it is then not used, because valid
  // becomes false before the Geneve header is fetched.
  hxk_uint32 ihl = st == HXK_OK ? OZN_HdrAt<OZN_IPv4Hdr>(ip)->HeaderLen() : 0;
  // Behind the real outer IPv4 header and its options.
  hxk_uint32 geneveAt = OZN_ETH_HLEN + ihl + OZN_UDP_HLEN;
  hxk_uint8 gb[OZN_GENEVE_HLEN + OZN_GENEVE_MAX_OPT_BYTES];
  const hxk_uint8* gBytes = nullptr;
  bool valid = st == HXK_OK && ihl >= OZN_IPV4_HLEN &&
               ozn_PktFrameDataGet(pkt, geneveAt, OZN_GENEVE_HLEN, &gBytes, gb, OZN_GENEVE_HLEN) == HXK_OK;
  const auto* gh = valid ? OZN_HdrAt<OZN_GeneveHdr>(gBytes) : nullptr;
  hxk_uint32 area = valid ? gh->OptBytes() : 0;
  // A critical bit without options contradicts itself, so such a header is refused along with
  // versions other than 0.
  valid = valid && gh->Version() == 0 && !(gh->Critical() && area == 0);
  const hxk_uint8* g = gBytes;
  // The header is summed in software just when the packet is not marked as already verified.
  if (valid && !hxk_PktGetCsumVfd(pkt)) {
    // The longest IPv4 header: 15 words.
    hxk_uint8 hb[60];
    const hxk_uint8* h = nullptr;
    hxk_uint32 sum = 0;
    valid = ozn_PktFrameDataGet(pkt, OZN_ETH_HLEN, ihl, &h, hb, sizeof hb) == HXK_OK;
    for (hxk_uint32 i = 0; valid && i < ihl; i += 2) sum += Be16(h + i);
    // Summing an intact header together with its own checksum folds to 0xffff. The header length
    // is a multiple of 4, so stepping by 2 ends exactly on it.
    valid = valid && Fold(sum) == 0xffff;
  }
  if (!valid) {
    FC_ERR(kInvalidEncap, "Outer headers failed validation\n");
    Count(ctx->table, FC_STAT_DECAP_DROP_INVALID_ENCAP);
    return kInvalidEncap;
  }
  if (e->dportEntity && (e->dportEntity->flags & FC_INVAL_FLAG_LATENCY)) {
    const hxk_uint32 filter[2] = {OZN_GENEVE_OPT_LOCAL_VNIC_LATENCY, OZN_GENEVE_OPT_REMOTE_VNIC_LATENCY};
    OZN_GeneveEncapData d{};
    // The first read covered the fixed header alone. This one takes the options too, once their
    // length is known, and gb has room for the largest option area.
    if (ozn_PktFrameDataGet(pkt, geneveAt, OZN_GENEVE_HLEN + area, &g, gb, sizeof gb) != HXK_OK ||
        OZN_GeneveDecapOptionsWithFilter(g, &d, 2, filter) != HXK_OK) {
      FC_ERR(HXK_BAD_PARAM, "Unable to parse geneve header\n");
      Count(ctx->table, FC_STAT_DECAP_DROP_INVALID_LATENCY);
      return HXK_BAD_PARAM;
    }
    // Failing to attach the latency values is just logged and the packet goes on, whereas options
    // that cannot be parsed end the replay.
    if ((d.localVnicLatency || d.remoteVnicLatency) && ozn_GenevePopulatePktAttrFromEncapData(pkt, &d) != HXK_OK)
      FC_LOG(4, "Unable to populate packet attribute from geneve options\n");
  }
  // With a plain 20-byte IPv4 header and 8 bytes of options, 14 + 20 + 8 + 8 + 8 gives 58 bytes to
  // strip.
  hxk_uint32 outer = geneveAt + OZN_GENEVE_HLEN + area;
  // Counted on the endpoint's port while the packet still carries its outer headers.
  hxk_PortUpdateDispatchStatsDir(a->clientData.gnl2DecapData.vtepPortID, pkt, 0, 0);
  if ((st = hxk_PktPushHeadroom(pkt, outer)) != HXK_OK) return st;
  if (hxk_PktHeaderPullForDecap(pkt, 4, outer) != HXK_OK) hxk_PktHeaderInvalidateIndex(pkt, 0);
  // A short inner frame is brought up to the Ethernet minimum that its own headers lacked inside
  // the tunnel.
  if (hxk_PktFrameLenGet(pkt) < OZN_ETH_MIN_FRAME) hxk_PktFrameLenSet(pkt, OZN_ETH_MIN_FRAME);
  // The VLAN noted so far belonged to the outer network. The inner packet takes its VNI from the
  // flow's key.
  hxk_PktVlanIDClear(pkt);
  hxk_PktVNISet(pkt, e->key.vni);
  Count(ctx->table, FC_STAT_DECAP_COMPLETED);
  return HXK_OK;
}

// Calls a client's replay callback; its status does not stop the replay.
HXK_ReturnStatus ClientAction(FC_FlowEntry* e, FC_PktCtx* ctx, void* actCtx, hxk_uint64 handle) {
  // A handle without a client or callback counts as success, so there is nothing for the replay to
  // report.
  const FC_ClientActions* c = FC_Client(handle);
  if (c == nullptr || c->actionHandle == nullptr) return HXK_OK;
  hxk_uint8 scratch[64] = {};
  // The callback receives the address of this local, so if it redirects the pointer the caller's
  // ctx is unaffected.
  FC_PktCtx* p = ctx;
  return c->actionHandle(e, &p, actCtx, 0, scratch);
}

bool ReplicationGroup(const hxk_uint8* dip) { return dip[0] == 0 && dip[1] == 0 && dip[2] == 0 && dip[3] != 0; }

}  // namespace

// Replays the recorded actions of a flow on one packet, from the lowest bit of the map to the
// highest, so the numbering of the actions fixes their order. The first action that fails ends the
// replay, and changes made before it stay on the packet.
HXK_ReturnStatus FC_FastPathActionsHandle(FC_PktCtx* ctx, FC_FlowEntry* e, FC_ActionEntity* a,
                                          hxk_PktList* generated, bool multiDest) {
  if (fcLogLevel > 3) {
    char key[256], flags[64];
    FC_GetFlowKeyStr(&e->key, key, sizeof key);
    FC_GetFlowActionsStr(a->actionsBitMap, flags, sizeof flags);
    FC_LOG(4, "%s-%s\n", key, flags);
  }
  ctx->generated = generated;
  HXK_ReturnStatus result = HXK_OK;
  FC_FlowCache* t = ctx->table;
  // bits & (bits - 1) drops the lowest set bit: a map of binary 10100 runs action 2, then action
  // 4.
  for (hxk_uint32 bits = a->actionsBitMap; bits != 0; bits &= bits - 1) {
    int kind = __builtin_ctz(bits);
    HXK_ReturnStatus st = HXK_OK;
    switch (kind) {
      // These bits are valid in a map but call for no change to the packet here, so they must not
      // reach the default branch.
      case FC_ACTION_KCP_INPUT:
      case FC_ACTION_DFW_TO_SWITCH:
      case FC_ACTION_DST_PORT:
      case FC_ACTION_SRC_MAC_CHANGE:
      case FC_ACTION_DFW_FROM_SWITCH:
      case FC_ACTION_KCP_OUTPUT:
        break;
      case FC_ACTION_VSWITCH_VLAN_INSERT:
        hxk_PktVlanIDSet(ctx->pkt, a->clientData.vlanData.vlanID);
        Count(t, FC_STAT_VLAN_COMPLETED);
        break;
      case FC_ACTION_VSWITCH_VLAN_REMOVE:
        hxk_PktVlanIDClear(ctx->pkt);
        break;
      case FC_ACTION_VSWITCH_PRIO_INSERT:
        hxk_PktPrioritySet(ctx->pkt, a->clientData.vlanData.priority);
        Count(t, FC_STAT_PRIO_COMPLETED);
        break;
      case FC_ACTION_VSWITCH_PRIO_REMOVE:
        hxk_PktPriorityClear(ctx->pkt);
        break;
      case FC_ACTION_GNL2_TRAFFICMARK_COS:
        hxk_PktPrioritySet(ctx->pkt, a->clientData.gnl2TmData.cos);
        Count(t, FC_STAT_TRAFFICMARK_COS_COMPLETED);
        break;
      case FC_ACTION_GNL2_TRAFFICMARK_DSCP:
        st = Dscp(ctx, a->clientData.gnl2TmData.dscp);
        if (st != HXK_OK) FC_TERR(st, "TrafficMark failed\n");
        else Count(t, FC_STAT_TRAFFICMARK_DSCP_COMPLETED);
        break;
      case FC_ACTION_GNL2_GUEST_VLAN_INSERT: {
        // Read before the insert and set again after it, so the packet's priority survives
        // whatever the insert does to it.
        hxk_uint8 prio = hxk_PktPriorityGet(ctx->pkt);
        st = hxk_PktVlanTagInsert(ctx->pkt, hxk_PktVlanIDGet(ctx->pkt), prio);
        if (st != HXK_OK) {
          FC_TERR(st, "Guest VLAN tag insert failed\n");
          Count(t, FC_STAT_GUEST_VLAN_INSERT_ERROR_ACTION_HANDLE);
        } else {
          hxk_PktPrioritySet(ctx->pkt, prio);
          Count(t, FC_STAT_GUEST_VLAN_INSERT_COMPLETED);
        }
        break;
      }
      case FC_ACTION_VSWITCH_LOOKUP_ENTRY_UPDATE: {
        HXK_ReturnStatus c = ClientAction(e, ctx, &a->clientData.vsLookupData, a->clientData.vsLookupData.actCtx.clientHdl);
        // Kept in result instead of st, so the later actions still run and the caller learns of
        // the failure at the end.
        if (c != HXK_OK) result = c;
        break;
      }
      case FC_ACTION_GNR_ROUTE:
        // Stands as the outcome when the route action has no data, so a bit without its data stops
        // the replay.
        st = HXK_NOT_FOUND;
        if (a->clientData.gnrData) st = ActionGNR(e, ctx, a->clientData.gnrData);
        if (st != HXK_OK) FC_TERR(st, "GNR Action failed\n");
        break;
      case FC_ACTION_OVERLAY_VNI_SET:
        hxk_PktVNISet(ctx->pkt, a->clientData.vniData.vni);
        Count(t, FC_STAT_VNI_SET_COMPLETED);
        break;
      case FC_ACTION_GNL2_ENCAP_GENEVE: {
        FC_GNL2EncapActionData* enc = a->clientData.gnl2EncapData;
        if (enc == nullptr) {
          st = HXK_NOT_FOUND;
          break;
        }
        if ((st = SourcePortHash(ctx, e, enc)) != HXK_OK) break;
        st = ActionGNL2EncapGeneve(ctx, e, enc);
        if (st != HXK_OK) {
          FC_TERR(st, "GNL2 Geneve Encap failed\n");
          break;
        }
        // The destination is read from the template. For a group, the client's callback runs after
        // the encapsulation and sees the finished outer headers; its failure ends the replay.
        if (multiDest && ReplicationGroup(OZN_HdrAt<OZN_GeneveOuterHdrs>(enc->hdr)->ip.dst.b)) {
          ctx->generated = generated;
          st = ClientAction(e, ctx, &enc->actCtx, enc->actCtx.clientHdl);
        }
        break;
      }
      case FC_ACTION_GNL2_DECAP_GENEVE:
        st = DecapGeneve(ctx, e, a);
        if (st != HXK_OK) FC_TERR(st, "GNL2 Geneve Decap failed\n");
        break;
      case FC_ACTION_GNL2_GUEST_VLAN_REMOVE:
        st = GuestVlanRemove(ctx->pkt);
        if (st != HXK_OK) Count(t, FC_STAT_GUEST_VLAN_REMOVE_ERROR_ACTION_HANDLE);
        else Count(t, FC_STAT_GUEST_VLAN_REMOVE_COMPLETED);
        break;
      case FC_ACTION_OVERLAY_VNI_CLEAR:
        hxk_PktVNIClear(ctx->pkt);
        Count(t, FC_STAT_VNI_CLEAR_COMPLETED);
        break;
      default:
        // An unknown action is logged and skipped with st still HXK_OK, so the remaining ones run.
        FC_TERR(HXK_NOT_SUPPORTED, "Unsupported action %d:\n", kind);
        break;
    }
    if (st != HXK_OK) return st;
  }
  return result;
}

}  // namespace ozn::fc
