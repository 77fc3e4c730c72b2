// One-to-one IPv4 translation of a switch port by its property
// "com.talvor.net.port.nat": the client's address becomes the logical one on
// the way into the switch and back on the way out, for IPv4 and ARP, with an
// optional filter of what the client may send.
#include "kcp_int.h"

namespace ozn::kcp {
namespace {

// Registers a port property whose value sets up address translation, and runs that translation on
// the port's packets. KCPNATPropSet keeps one entry per port in a port data slot and inserts an
// input and an output hook that receive the entry as private data. Both hooks go through Hook into
// KCPNATParseAndTranslate, which finds the headers, makes them writable and lets Translate rewrite
// or refuse the packet. Clearing the property unhooks the port first and frees the entry only
// after a grace period, since a hook may still be reading it.
constexpr hxk_uint32 kNatSlot = 4;
const char* const kNatProp = "com.talvor.net.port.nat";

// An element handle stays null until its hook is inserted, and the clear path removes just the
// handles that are set.
struct KCPNATEntry {
  hxk_uint64 rcuHead;    // first: the entry is freed by it after a grace period
  hxk_uint32 clientIp;   // network order
  hxk_uint32 logicalIp;  // network order
  hxk_uint8 filter;
  hxk_IOChainHandle inputElement;
  hxk_IOChainHandle outputElement;
};

// Expands to four arguments for a "%u.%u.%u.%u" format. The bytes are taken in memory order, which
// suits addresses in network order; a must be an lvalue, as its address is taken.
#define IP4(a) reinterpret_cast<const hxk_uint8*>(&(a))[0], reinterpret_cast<const hxk_uint8*>(&(a))[1], \
               reinterpret_cast<const hxk_uint8*>(&(a))[2], reinterpret_cast<const hxk_uint8*>(&(a))[3]

// The slot holds the entry pointer as an integer. A null result means that the port has no
// translation.
KCPNATEntry* Entry(hxk_uint32 port) {
  hxk_uint64 v = 0;
  if (ozn_PortVoltaliteDataGet(port, kNatSlot, &v) != HXK_OK) return nullptr;
  return reinterpret_cast<KCPNATEntry*>(v);
}

// The partial sum of {~a, b}: what changing address a into b adds.
hxk_uint32 Delta(hxk_uint32 a, hxk_uint32 b) {
  hxk_uint32 words[2] = {~a, b};
  return hxk_NetCsumDataPartial(words, 8, 0);
}

// Applies the result of Delta to a checksum field in place. With pseudo set, the field holds the
// plain sum of the pudo header, to be completed later, so the difference is added directly.
// Otherwise the field holds the complement of the sum and has to be inverted before and after:
// with a difference of 1, b1e6 becomes 4e19, then 4e1a, and is stored as b1e5.
void PatchCsum(hxk_uint8* field, hxk_uint32 delta, bool pseudo, bool udp) {
  hxk_uint16 c = Get16(field);
  if (pseudo) {
    Put16(field, hxk_NetCsumFold(delta + c));
    return;
  }
  if (udp && c == 0) return;  // sent without a checksum
  hxk_uint16 n = static_cast<hxk_uint16>(~hxk_NetCsumFold(delta + static_cast<hxk_uint16>(~c)));
  // In UDP a checksum of 0 means that none was sent, so a computed 0 goes out as ffff, which is
  // the same value in ones' complement.
  if (udp && n == 0) n = 0xffff;
  Put16(field, n);
}

enum Verdict { kKeep, kDrop };

// Checks and rewrites one packet whose needed headers are mapped and writable. Input replaces the
// source, client to logical; output replaces the destination, logical to client. A packet whose
// address is not the expected one is dropped, not passed unchanged. One of ip and arp must be set;
// l4 is needed for TCP and UDP, and for ICMP when the filter is on.
Verdict Translate(hxk_uint32 port, hxk_Pkt* pkt, bool input, const KCPNATEntry& e, hxk_uint8* frame,
                  const hxk_PktHeaderEntry* ip, const hxk_PktHeaderEntry* arp, const hxk_PktHeaderEntry* l4,
                  hxk_uint8 proto) {
  if (arp != nullptr) {
    hxk_uint8* a = frame + arp->offset;
    hxk_uint32 addr;
    // In an ARP packet for IPv4 over Ethernet the sender address is at offset 14 and the target
    // address at 24. ARP carries no checksum, so nothing else has to be patched, and this branch
    // returns before the filter is consulted.
    std::memcpy(&addr, a + (input ? 14 : 24), 4);
    hxk_uint32 want = input ? e.clientIp : e.logicalIp;
    if (addr != want) {
      if (input)
        KCP_LOG(10, "Dropping ARP pkts:mismatch between src IP %u.%u.%u.%u and clientIP %u.%u.%u.%u \nfor pkt on port %u",
                IP4(addr), IP4(e.clientIp), port);
      else
        KCP_LOG(10,
                "Dropping ARP pkts:mismatch between target IP %u.%u.%u.%u and logicalIP %u.%u.%u.%u \nfor pkt on port %u",
                IP4(addr), IP4(e.logicalIp), port);
      return kDrop;
    }
    hxk_uint32 to = input ? e.logicalIp : e.clientIp;
    std::memcpy(a + (input ? 14 : 24), &to, 4);
    KCP_LOG(10, input ? "ARP pkt sender IP translation %u [%u.%u.%u.%u->%u.%u.%u.%u]"
                      : "ARP pkt target IP translation %u [%u.%u.%u.%u->%u.%u.%u.%u]",
            port, IP4(addr), IP4(to));
    return kKeep;
  }
  hxk_uint8* h = frame + ip->offset;
  // The filter applies to what the client sends; traffic towards the client is not checked here.
  if (input && e.filter) {
    // Byte 13 holds the TCP flags, and 0x16 selects ACK, RST and SYN. Only a SYN without the other
    // two matches, so the client cannot open a connection, while its SYN-ACK (0x12 after the mask)
    // still answers one opened from outside.
    if (proto == 6 && (frame[l4->offset + 13] & 0x16) == 0x02) {
      KCP_LOG(10, "NAT filtering enabled: dropping TCP SYN pkts on port %u", port);
      return kDrop;
    }
    if (proto == 17) {
      KCP_LOG(10, "NAT filtering enabled: dropping UDP pkt on port %u", port);
      return kDrop;
    }
    if (proto != 6 && proto != 1) {
      KCP_LOG(10, "NAT filtering enabled: IPv4 pkt of header type: %d on port %u not supported", proto, port);
      return kDrop;
    }
    if (proto == 1) {
      hxk_uint8 type = frame[l4->offset];
      // Echo reply, destination unreachable and echo request may pass.
      if (type != 0 && type != 3 && type != 8) {
        KCP_LOG(10, "NAT filtering enabled: dropping ICMP pkt of type %u on port %u", type, port);
        return kDrop;
      }
    }
  }
  hxk_uint32 addr;
  std::memcpy(&addr, h + (input ? 12 : 16), 4);
  hxk_uint32 want = input ? e.clientIp : e.logicalIp;
  if (addr != want) {
    if (input)
      KCP_LOG(10, "NAT failed:mismatch between src IP %u.%u.%u.%uand clientIP %u.%u.%u.%u on port %u", IP4(addr),
              IP4(e.clientIp), port);
    else
      KCP_LOG(10, "NAT failed:mismatch between dst IP %u.%u.%u.%uand logicalIP %u.%u.%u.%u on port %u", IP4(addr),
              IP4(e.logicalIp), port);
    return kDrop;
  }
  hxk_uint32 to = input ? e.logicalIp : e.clientIp;
  if (input) KCP_LOG(5, "IPv4 pkt src IP translation %u [%u.%u.%u.%u->%u.%u.%u.%u]", port, IP4(addr), IP4(to));
  else KCP_LOG(10, "IPv4 pkt dst IP translation %u [%u.%u.%u.%u->%u.%u.%u.%u]", port, IP4(addr), IP4(to));
  std::memcpy(h + (input ? 12 : 16), &to, 4);
  hxk_uint32 delta = Delta(addr, to);
  // The IPv4 header checksum is at offset 10 and is a complete one here, whatever the state of the
  // transport checksum.
  PatchCsum(h + 10, delta, false, false);
  // TCP and UDP checksums cover the addresses through the pseudo header, so they change with them.
  // The ICMP checksum for IPv4 does not, so ICMP needs no patch.
  if (l4 != nullptr && (proto == 6 || proto == 17)) {
    bool pseudo = hxk_PktIsMustCsum(pkt) != 0;
    // The checksum field is at offset 16 in a TCP header and at offset 6 in a UDP header.
    PatchCsum(frame + l4->offset + (proto == 6 ? 16 : 6), delta, pseudo, proto == 17);
  }
  return kKeep;
}

// Walks the list and handles one packet at a time: find the headers, work out how many leading
// bytes are needed, copy them if they cannot be edited in place, then translate. Refused packets
// are taken off the list and released, and the result is still HXK_OK, so the rest of the list
// goes on.
HXK_ReturnStatus KCPNATParseAndTranslate(hxk_uint32 port, KCPNATEntry* entry, hxk_PktList* list, bool input) {
  KCPNATEntry e{0, entry->clientIp, entry->logicalIp, entry->filter, nullptr, nullptr};
  KCP_LOG(10, input ? "NAT input port %u:cip[%u.%u.%u.%u]->lip[%u.%u.%u.%u]" : "NAT output port %u:cip[%u.%u.%u.%u]->lip[%u.%u.%u.%u]",
          port, IP4(e.clientIp), IP4(e.logicalIp));
  hxk_PktListIter it;
  hxk_PktListIterStart(list, &it);
  while (!hxk_PktListIterIsAtEnd(&it)) {
    hxk_Pkt* pkt = hxk_PktListIterGetPkt(&it);
    // Read again for each packet, since KCPNATPropSet may update the entry in place during the
    // walk. Translate gets this copy and not the entry, so the filter value that decided whether
    // to look for an ICMP header is the one that later decides whether to read it.
    e.clientIp = entry->clientIp;
    e.logicalIp = entry->logicalIp;
    e.filter = entry->filter;
    hxk_PktHeaderEntry ip{}, arp{}, l4{};
    bool haveIp = hxk_PktHeaderFind(pkt, 0, HXK_PKT_HDR_IPV4, 1, &ip, nullptr) == HXK_OK;
    bool haveArp = false, haveL4 = false, drop = false;
    hxk_uint8 proto = 0;
    // Number of leading frame bytes that Translate may touch. With a 14-byte Ethernet header and a
    // 20-byte IPv4 header it is 54 for TCP, 42 for UDP, and 38 for ICMP under the filter.
    hxk_uint32 end = 0;
    if (!haveIp) {
      KCP_LOG(10, "IPv4 hdr not found for pkt on port %u, maybe an ARP packet?", port);
      haveArp = hxk_PktHeaderFind(pkt, 0, HXK_PKT_HDR_ARP, 1, &arp, nullptr) == HXK_OK;
      if (!haveArp) {
        KCP_LOG(5, "Dropping non-IPv4 and non-ARP pkt on port %u", port);
        drop = true;
      } else {
        end = arp.offset + 28;
      }
    } else {
      hxk_uint8 hdr[20];
      end = ip.nextOffset;
      // Copied out because the header is not yet known to be mapped; that is tested further down,
      // once end is known.
      if (hxk_PktCopyBytesOut(hdr, 20, ip.offset, pkt) != HXK_OK) {
        drop = true;
      } else {
        proto = hdr[9];
        HXK_ReturnStatus st = HXK_OK;
        if (proto == 6) {
          if ((st = hxk_PktHeaderFind(pkt, 0, HXK_PKT_HDR_TCP, 1, &l4, nullptr)) != HXK_OK)
            KCP_LOG(5, "Failed to find TCP hdr with err %s for pkt on port %u", hxk_StatusToString(st), port);
          else
            end = l4.offset + 20;
        } else if (proto == 17) {
          if ((st = hxk_PktHeaderFind(pkt, 0, HXK_PKT_HDR_UDP, 1, &l4, nullptr)) != HXK_OK)
            KCP_LOG(5, "Failed to find UDP hdr with err %s for pkt on port %u", hxk_StatusToString(st), port);
          else
            end = l4.offset + 8;
        } else if (proto == 1 && e.filter) {
          if ((st = hxk_PktHeaderFind(pkt, 0, HXK_PKT_HDR_ICMPV4, 1, &l4, nullptr)) != HXK_OK)
            KCP_LOG(5, "Failed to find ICMPV4 hdr with err %s for pkt on port %u", hxk_StatusToString(st), port);
          else
            end = l4.offset + 4;
        }
        // A TCP or UDP packet without its header cannot have its checksum corrected, and a
        // filtered ICMP packet without one cannot be judged, so both are dropped. Other protocols
        // keep st at HXK_OK.
        drop = st != HXK_OK;
        haveL4 = st == HXK_OK && (proto == 6 || proto == 17 || (proto == 1 && e.filter));
      }
    }
    if (!drop && end > hxk_PktFrameLenGet(pkt)) drop = true;
    hxk_Pkt* work = pkt;
    hxk_Pkt* copy = nullptr;
    // A buffer that is not writable may not be edited in place, and bytes beyond the mapped part
    // cannot be reached by pointer. In both cases the first end bytes go into a partial copy; the
    // offsets found in pkt hold for it as well.
    if (!drop && (hxk_PktFrameMappedLenGet(pkt) < end || !hxk_PktIsBufDescWritable(pkt))) {
      HXK_ReturnStatus st = hxk_PktPartialCopy(pkt, end, &copy);
      if (st != HXK_OK) {
        KCP_ERR(st, "Pkt copy failed on port %u : %s", port, hxk_StatusToString(st));
        drop = true;
      } else {
        work = copy;
      }
    }
    if (!drop)
      drop = Translate(port, work, input, e, hxk_PktFrameMappedPointerGet(work), haveIp ? &ip : nullptr,
                       haveArp ? &arp : nullptr, haveL4 ? &l4 : nullptr, proto) == kDrop;
    if (drop) {
      if (copy) hxk_PktRelease(copy);
      hxk_Pkt* gone = nullptr;
      // The loop continues without a move and relies on the removal to bring the iterator to the
      // next packet.
      hxk_PktListIterRemovePkt(&it, &gone);
      hxk_PktRelease(gone);
      continue;
    }
    // The copy takes the place of the original in the list, so that what follows in the chain sees
    // the translated headers.
    if (copy) hxk_PktListIterReplace(&it, copy);
    hxk_PktListIterMove(&it);
  }
  return HXK_OK;
}

// The entry is read inside a read section: a clear frees it only after the
// hooks that may hold it are done.
HXK_ReturnStatus Hook(hxk_PortID port, hxk_PktList* list, void* priv, bool input) {
  hxk_RCUCookie c = 0;
  hxk_RCUDomainEnter(OZN_RCUGetDomainHandle(), &c);
  HXK_ReturnStatus st = KCPNATParseAndTranslate(port, static_cast<KCPNATEntry*>(priv), list, input);
  hxk_RCUDomainExit(OZN_RCUGetDomainHandle(), c);
  return st;
}

HXK_ReturnStatus KCPNATInput(hxk_IOChainHandle, hxk_PortID port, hxk_PktList* list, void* priv) {
  return Hook(port, list, priv, true);
}

HXK_ReturnStatus KCPNATOutput(hxk_IOChainHandle, hxk_PortID port, hxk_PktList* list, void* priv) {
  return Hook(port, list, priv, false);
}

// The value is 12 bytes: client address, logical address, then the filter at byte 8; the last 3
// bytes are not read. A port that already has an entry is updated in place and keeps its hooks,
// which hold the same pointer.
HXK_ReturnStatus KCPNATPropSet(hxk_Portset*, hxk_PortID port, const char*, const void* value, uint32_t len) {
  if (value == nullptr || len != 12) {
    KCP_ERR(HXK_BAD_PARAM, "Data size mismatch: NAT prop set failed on port %u : %s", port,
            hxk_StatusToString(HXK_BAD_PARAM));
    return HXK_BAD_PARAM;
  }
  const auto* v = static_cast<const hxk_uint8*>(value);
  if (KCPNATEntry* e = Entry(port)) {
    std::memcpy(&e->clientIp, v, 4);
    std::memcpy(&e->logicalIp, v + 4, 4);
    e->filter = v[8];
    return HXK_OK;
  }
  auto* e = static_cast<KCPNATEntry*>(KCP_Alloc(sizeof(KCPNATEntry)));
  if (e == nullptr) return HXK_NO_MEMORY;
  // Filled before the hooks go in, because packets may reach them as soon as they are inserted.
  std::memcpy(&e->clientIp, v, 4);
  std::memcpy(&e->logicalIp, v + 4, 4);
  e->filter = v[8];
  HXK_ReturnStatus st = ozn_PortVoltaliteDataSet(port, kNatSlot, reinterpret_cast<hxk_uint64>(e), nullptr);
  if (st != HXK_OK) {
    KCP_ERR(st, "Failed to set NAT ncs data on port %u : %s", port, hxk_StatusToString(st));
    KCP_Free(e);
    return st;
  }
  KCP_LOG(3, "Setting NAT prop with value:cip[%u.%u.%u.%u]lip[%u.%u.%u.%u]filter[%d] on port %u", IP4(e->clientIp),
          IP4(e->logicalIp), e->filter, port);
  hxk_IOChainInsertProps p{};
  p.moduleID = kcpModuleID;
  p.portID = port;
  p.name = "kcp-nat-in";
  p.chain = HXK_IOCHAIN_INPUT;
  p.flags = 1;
  p.rank = "POST_INPUT";
  p.fn = KCPNATInput;
  p.priv = e;
  if ((st = hxk_IOChainInsert(&p, &e->inputElement)) != HXK_OK) {
    KCP_ERR(st, "Failed to insert NAT input IOChain on port %u : %s", port, hxk_StatusToString(st));
  } else {
    p.name = "kcp-nat-out";
    p.chain = HXK_IOCHAIN_OUTPUT;
    p.rank = "PRE_TERMINAL";
    p.fn = KCPNATOutput;
    if ((st = hxk_IOChainInsert(&p, &e->outputElement)) != HXK_OK)
      KCP_ERR(st, "Failed to insert NAT output IOChain on port %u : %s", port, hxk_StatusToString(st));
  }
  if (st != HXK_OK) {
    if (e->inputElement) hxk_IOChainRemove(e->inputElement);
    ozn_PortVoltaliteDataUnset(port, kNatSlot);
    KCP_Free(e);
  }
  return st;
}

// Without an entry there is nothing to undo, so a repeated clear is harmless. The hooks are
// removed first so that no new packet picks up the entry while the rest is taken down.
void KCPNATPropClear(hxk_Portset*, hxk_PortID port, const char*) {
  KCPNATEntry* e = Entry(port);
  if (e == nullptr) return;
  KCP_LOG(3, "Clearing NAT prop on port %u cip[%u.%u.%u.%u]:lip[%u.%u.%u.%u] filter[%d]", port, IP4(e->clientIp),
          IP4(e->logicalIp), e->filter);
  if (e->inputElement) {
    KCP_LOG(10, "Removing NAT input IOChain on port %u", port);
    hxk_IOChainRemove(e->inputElement);
  }
  if (e->outputElement) hxk_IOChainRemove(e->outputElement);
  // Drops the neighbour entry for the logical address, which no longer leads to this port.
  KCP_ContainerDeleteARPEntry(e->logicalIp);
  ozn_PortVoltaliteDataUnset(port, kNatSlot);
  // Deferred, because a hook that entered its read section before the removal may still be using
  // the entry.
  KCP_DeferBlockFree(&e->rcuHead);
}

const hxk_GNSPortPropOps kcpNatPropOps = {KCPNATPropSet, nullptr, nullptr, KCPNATPropClear};

HXK_ReturnStatus ClearPortCB(hxk_Portset* ps, hxk_PortID port, void*) {
  // The property handler is called directly, so the entry goes away without the property itself
  // being cleared.
  if (Entry(port) != nullptr) KCPNATPropClear(ps, port, kNatProp);
  return HXK_OK;
}

HXK_ReturnStatus ClearPortsetCB(hxk_Portset* ps, void*) {
  hxk_PortsetForAllPorts(ps, ClearPortCB, nullptr);
  return HXK_OK;
}

}  // namespace

// At unload: no port keeps a hook or an entry of this module.
void KCP_NATCleanupAll() { hxk_PortsetForAllPortsets(2, ClearPortsetCB, nullptr); }

HXK_ReturnStatus KCP_NATPropActivate(hxk_Portset* ps, KCPPortsetData* data) {
  HXK_ReturnStatus st = hxk_GNSClientPortRegister(&data->natProp, hxk_PortsetName(ps), kNatProp, &kcpNatPropOps);
  if (st != HXK_OK) {
    // Null marks the property as not registered, which KCP_NATPropDeactivate tests.
    data->natProp = nullptr;
    KCP_ERR(st, "Failed to register NAT prop %s for %s : %s", kNatProp, hxk_PortsetName(ps), hxk_StatusToString(st));
  }
  return st;
}

void KCP_NATPropDeactivate(hxk_Portset* ps, KCPPortsetData* data) {
  if (data == nullptr || data->natProp == nullptr) return;
  HXK_ReturnStatus st = hxk_GNSClientPortUnregister(data->natProp);
  if (st != HXK_OK) {
    KCP_ERR(st, "Failed to unregister NAT property %s for %s : %s", kNatProp, hxk_PortsetName(ps),
            hxk_StatusToString(st));
    // The handle is kept on failure, so a later call can try again.
    return;
  }
  data->natProp = nullptr;
}

// ip is in network order. The stack instance is looked up by name the first time and cached for
// later calls; if the lookup fails, the deletion is skipped with a log line. A failed deletion is
// not reported, so an address without an entry passes silently.
void KCP_ContainerDeleteARPEntry(hxk_uint32 ip) {
  hxk_TcpipInstance ns = KCP_CorvaneNS();
  if (ns == nullptr) {
    HXK_ReturnStatus st = hxk_TcpipInstanceLookupByName("corvane", &ns);
    if (st != HXK_OK) {
      KCP_LOG(3, "Failed to get corvane netstack %s", hxk_StatusToString(st));
      return;
    }
    KCP_SetCorvaneNS(ns);
  }
  hxk_SockAddrIn sa{};
  // 16 is the length of an IPv4 socket address and 2 is the IPv4 address family.
  sa.len = 16;
  sa.family = 2;
  sa.addr = ip;
  if (hxk_TcpipDeleteNeighborEntry(&sa, 0, ns) == HXK_OK)
    KCP_LOG(3, "Deleted arp entry for logical ip:%u.%u.%u.%u", IP4(ip));
}

}  // namespace ozn::kcp
