// DHCP and ARP snooping for IPv4: client messages open and close pending
// requests, server answers matched to a request make, renew, re-address or
// remove DHCP bindings, and ARP from the port makes ARP bindings. Frames
// are never dropped here; database work asks for the write lock first.
#include "swsec_int.h"

namespace ozn::swsec {
namespace {

// Length of the fixed BOOTP header in front of the DHCP cookie. With the 4 cookie bytes, options
// start at offset 240 of the UDP payload.
constexpr hxk_uint32 kBootpLen = 236;
// Counted in the unit of Uptime(), the same one in which lease times are added.
constexpr hxk_int64 kReqLife = 60;

// Values of DHCP option 53 that the snooping functions act on. Other types parse normally but
// change nothing.
enum : hxk_uint8 { DISCOVER = 1, REQUEST = 3, DECLINE = 4, ACK = 5, NAK = 6, RELEASE = 7 };

// Runs first in each parse, so a parse that fails midway leaves dhcpHdr null, which
// SwSecDhcpSnoopTx takes as "not parsed yet".
void FailParse(SwSecPktInfo* pi) {
  pi->dhcpHdr = nullptr;
  pi->dhcpMsgType = nullptr;
  pi->clientId = nullptr;
  pi->clientIdLen = 0;
  pi->leaseTime = nullptr;
}

// Client identifiers decide when their lengths are equal and not zero; the hardware address counts
// only when neither side has an identifier. A client that sends an identifier in one message and
// omits it in the next is therefore seen as two clients.
bool SameClient(hxk_uint32 idLenA, const hxk_uint8* idA, const hxk_uint8* chA, hxk_uint32 idLenB,
                const hxk_uint8* idB, const hxk_uint8* chB) {
  if (idLenA != idLenB) return false;
  return idLenA != 0 ? std::memcmp(idA, idB, idLenA) == 0 : std::memcmp(chA, chB, 6) == 0;
}

// Needs a parsed pi, since it reads chaddr at offset 28 of the DHCP header. The transaction id is
// not compared, so a client's retry under a new id still finds its request.
SwSecDhcpReq* FindClientReq(SwSecFilter* f, const SwSecPktInfo* pi) {
  for (Link* l = f->dhcpReqs.head.next; l != &f->dhcpReqs.head; l = l->next) {
    SwSecDhcpReq* r = Of<SwSecDhcpReq, &SwSecDhcpReq::link>(l);
    if (r->vlanId == pi->vlanId &&
        SameClient(r->clientIdLen, r->clientIdStr, r->chaddr, pi->clientIdLen, pi->clientId, pi->dhcpHdr + 28))
      return r;
  }
  return nullptr;
}

// Matches a server answer by VLAN, transaction id and chaddr, leaving the answer's client
// identifier out. The id is compared as raw bytes, just as AddDhcpReq stored it, so no byte swap
// is needed.
SwSecDhcpReq* FindMatchingReq(SwSecFilter* f, hxk_uint16 vlan, const hxk_uint8* d) {
  hxk_uint32 xid;
  std::memcpy(&xid, d + 4, 4);
  for (Link* l = f->dhcpReqs.head.next; l != &f->dhcpReqs.head; l = l->next) {
    SwSecDhcpReq* r = Of<SwSecDhcpReq, &SwSecDhcpReq::link>(l);
    if (r->vlanId == vlan && r->xId == xid && std::memcmp(r->chaddr, d + 28, 6) == 0) return r;
  }
  return nullptr;
}

// Walks the aging list because the caller does not know the client's current address; that is how
// ProcessAck notices an address change. ARP bindings are passed over even when the MAC is the
// same.
SwSecBinding* FindClientVmi(SwSecFilter* f, hxk_uint16 vlan, const hxk_uint8* chaddr, hxk_uint32 idLen,
                            const hxk_uint8* id) {
  for (Link* l = f->agingList.head.next; l != &f->agingList.head; l = l->next) {
    SwSecBinding* b = Of<SwSecBinding, &SwSecBinding::aging>(l);
    if (b->discMethod == SWSEC_DISC_DHCP && b->vlanId == vlan &&
        SameClient(b->dhcpClientIdLen, b->clientIdStr, b->dhcpClientAddr, idLen, id, chaddr))
      return b;
  }
  return nullptr;
}

// Null means either an empty identifier or a failed allocation, so callers test the length first
// and treat null as an error only when it is not zero.
hxk_uint8* CopyId(const hxk_uint8* id, hxk_uint32 len) {
  if (len == 0) return nullptr;
  auto* c = static_cast<hxk_uint8*>(SwSec_HeapAlloc(len));
  if (c) std::memcpy(c, id, len);
  return c;
}

// Keeps the list sorted by expiry, soonest first; a request with an equal expiry goes behind those
// already there.
void InsertReq(SwSecFilter* f, SwSecDhcpReq* r) {
  Link* at = f->dhcpReqs.head.next;
  while (at != &f->dhcpReqs.head && Of<SwSecDhcpReq, &SwSecDhcpReq::link>(at)->expiry <= r->expiry) at = at->next;
  f->dhcpReqs.InsertBefore(at, &r->link);
}

HXK_ReturnStatus AddDhcpReq(SwSecFilter* f, const SwSecPktInfo* pi) {
  const hxk_uint8* d = pi->dhcpHdr;
  if (f->numPendingDhcpReqs >= kMaxDhcpReqs) {
    SWSEC_THROT("Filter %#x Max V4 Requests: %u reached", f->portId, kMaxDhcpReqs);
    return HXK_LIMIT_EXCEEDED;
  }
  // A nonzero giaddr marks a message passed on by a relay, which gets no pending request.
  if (Get32(d + 24) != 0) return HXK_NOT_SUPPORTED;
  auto* r = static_cast<SwSecDhcpReq*>(SwSec_HeapAlloc(sizeof(SwSecDhcpReq)));
  if (r == nullptr) {
    SWSEC_THROT("Filter %#x Alloc of dhcpReq failed", f->portId);
    return HXK_NO_MEMORY;
  }
  if (pi->clientIdLen && (r->clientIdStr = CopyId(pi->clientId, pi->clientIdLen)) == nullptr) {
    SWSEC_THROT("Filter %#x Alloc of dhcpReq clientIdStr failed", f->portId);
    SwSec_HeapFree(r);
    return HXK_NO_MEMORY;
  }
  // The narrowing loses nothing: the length came from the one-byte length field of an option, so
  // it is at most 255.
  r->clientIdLen = static_cast<hxk_uint8>(pi->clientIdLen);
  r->vlanId = pi->vlanId;
  std::memcpy(&r->xId, d + 4, 4);
  std::memcpy(r->chaddr, d + 28, 6);
  // Must be set before InsertReq, which sorts by it.
  r->expiry = Uptime() + kReqLife;
  InsertReq(f, r);
  f->numPendingDhcpReqs++;
  SwSecUpdateFilterAging(f);
  return HXK_OK;
}

// Relies on SwSecDhcpParse having refused an ACK without a 4-byte lease time. An ACK with no
// matching request is ignored, so a server answer alone cannot create a binding.
void ProcessAck(SwSecFilter* f, SwSecPktInfo* pi) {
  const hxk_uint8* d = pi->dhcpHdr;
  SwSecDhcpReq* r = FindMatchingReq(f, pi->vlanId, d);
  if (r == nullptr) return;
  const hxk_uint32 lease = Get32(pi->leaseTime);
  // Widened to 64 bits, so even a lease of 0xffffffff is added without wrapping.
  const hxk_int64 expiry = Uptime() + static_cast<hxk_int64>(lease);
  hxk_uint32 yiaddr;
  std::memcpy(&yiaddr, d + 16, 4);
  // The client is identified by what its own request carried, not by the fields of the ACK.
  SwSecBinding* b = FindClientVmi(f, r->vlanId, r->chaddr, r->clientIdLen, r->clientIdStr);
  if (b != nullptr) {
    b->dhcpLeaseTime = lease;
    // Done before the address test, so that the copy made for an address change already carries
    // the new lease.
    SwSecRefreshVmiExpiryTs(f, b, expiry);
    if (b->ipv4Addr == yiaddr) {
      SwSecUpdateFilterAging(f);
    } else {
      const auto* o = reinterpret_cast<const hxk_uint8*>(&b->ipv4Addr);
      const auto* n = reinterpret_cast<const hxk_uint8*>(&yiaddr);
      SWSEC_LOG(1, "Filter %#x IP address change on renewal: %u %02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx "
                   "%u.%u.%u.%u->%u.%u.%u.%u",
                f->portId, b->vlanId, b->macAddr[0], b->macAddr[1], b->macAddr[2], b->macAddr[3], b->macAddr[4],
                b->macAddr[5], o[0], o[1], o[2], o[3], n[0], n[1], n[2], n[3]);
      // SwSecFindVmi looks bindings up by address too, so the address is not edited in the linked
      // binding. A copy is taken, the old binding deleted and the copy added with the new address.
      auto* copy = static_cast<SwSecBinding*>(SwSec_HeapAlloc(sizeof(SwSecBinding)));
      if (copy) {
        std::memcpy(copy, b, sizeof *copy);
        // The copied links still point at the old binding's neighbours and must be cleared before
        // the copy is added.
        copy->hash = {nullptr, nullptr};
        copy->aging = copy->stale = {nullptr, nullptr};
        // Cleared so that the copy does not share the identifier with b, which would lead to the
        // same memory being freed twice.
        copy->clientIdStr = nullptr;
        if (b->dhcpClientIdLen && (copy->clientIdStr = CopyId(b->clientIdStr, b->dhcpClientIdLen)) == nullptr) {
          SwSec_HeapFree(copy);
          copy = nullptr;
        }
      }
      // The old binding goes even when the copy failed, because the server has moved the client to
      // another address. b must not be used after this.
      SwSecDelVmi(f, b);
      if (copy == nullptr) {
        SWSEC_ERR(HXK_NO_MEMORY, "Filter %#x Clone Vmi Failed", f->portId);
      } else {
        copy->ipv4Addr = yiaddr;
        HXK_ReturnStatus st = SwSecAddVmi(f, copy);
        if (st != HXK_OK) {
          SWSEC_ERR(st, "Filter %#x Add Vmi failed with error: %s", f->portId, hxk_StatusToString(st));
          // A binding that could not be added still belongs to this function.
          SwSecFreeBinding(copy);
        }
      }
    }
  } else {
    auto* nb = static_cast<SwSecBinding*>(SwSec_HeapAlloc(sizeof(SwSecBinding)));
    if (nb == nullptr) {
      SWSEC_THROT("Filter %#x Vmi alloc failed", f->portId);
    } else if (r->clientIdLen && (nb->clientIdStr = CopyId(r->clientIdStr, r->clientIdLen)) == nullptr) {
      SWSEC_THROT("Filter %#x Vmi clientIdStr alloc failed", f->portId);
      SwSec_HeapFree(nb);
    } else {
      nb->vlanId = r->vlanId;
      // Both addresses come from the chaddr of the request, not from the Ethernet header of the
      // ACK.
      std::memcpy(nb->macAddr, r->chaddr, 6);
      std::memcpy(nb->dhcpClientAddr, r->chaddr, 6);
      nb->ipv4Addr = yiaddr;
      nb->discMethod = SWSEC_DISC_DHCP;
      nb->dhcpClientIdLen = r->clientIdLen;
      std::memcpy(&nb->dhcpServerIp, d + 20, 4);
      nb->dhcpLeaseTime = lease;
      nb->expiryTs = expiry;
      if (SwSecAddVmi(f, nb) != HXK_OK) SwSecFreeBinding(nb);
    }
  }
  // Comes last because the new binding is filled from r, and runs whether or not the binding could
  // be made.
  SwSecDelDhcpReq(f, r);
}

}  // namespace

// Returns a pointer to length contiguous bytes and moves *offset past them. Take offset 42, length
// 240, frameLen 300 and mappedLen 128: the end, 282, lies inside the frame but beyond the mapped
// part, so all 300 bytes are copied once and later calls are served from that copy. A range
// outside the frame returns null and leaves *offset alone.
const hxk_uint8* SwSecGetMappedPtr(hxk_Pkt* pkt, hxk_uint32* offset, hxk_uint32 length, SwSecPktInfo* pi) {
  // Summed in 64 bits, so a large offset cannot wrap round and pass the test.
  const hxk_uint64 end = static_cast<hxk_uint64>(*offset) + length;
  if (end > pi->frameLen) {
    SWSEC_LOG(3, "Header offset (%u + %u) exceeds framelen: %u", *offset, length, pi->frameLen);
    return nullptr;
  }
  const hxk_uint32 at = *offset;
  *offset += length;
  if (pi->pktCopy) return pi->pktCopy + at;
  if (end <= pi->mappedLen) return pi->mapped + at;
  // One copy of the whole frame, kept for the rest of its checks.
  auto* copy = static_cast<hxk_uint8*>(SwSec_HeapAlloc(pi->frameLen));
  if (copy == nullptr) {
    SWSEC_THROT("Failed to alloc pktCopy: %u", pi->frameLen);
    return nullptr;
  }
  HXK_ReturnStatus st = hxk_PktCopyBytesOut(copy, pi->frameLen, 0, pkt);
  if (st != HXK_OK) {
    SWSEC_THROT("Failed to copy pkt: %s(%u)", hxk_StatusToString(st), pi->frameLen);
    SwSec_HeapFree(copy);
    return nullptr;
  }
  // Headers already read point into the mapped part; they stay valid.
  pi->pktCopy = copy;
  return copy + at;
}

// Collects its results in locals and stores them in pi only at the end, so callers see either a
// full result or the cleared state. When an option is repeated, the last one counts.
HXK_ReturnStatus SwSecDhcpParse(SwSecFilter* f, hxk_Pkt* pkt, SwSecPktInfo* pi) {
  FailParse(pi);
  const hxk_uint32 l4 = pi->l4Off;
  const hxk_uint32 udpLen = Get16(pi->l4 + 4);
  // The UDP length includes its own 8-byte header, so the smallest message accepted is 8 + 236 + 4
  // = 248.
  if (udpLen < 8 + kBootpLen + 4 || pi->frameLen < static_cast<hxk_uint64>(l4) + udpLen) {
    SWSEC_THROT("Filter %#x Invalid frame len", f->portId);
    return HXK_FAILURE;
  }
  hxk_uint32 off = l4 + 8;
  const hxk_uint8* d = SwSecGetMappedPtr(pkt, &off, kBootpLen + 4, pi);
  if (d == nullptr) {
    SWSEC_THROT("Filter %#x Can't access DHCP hdr", f->portId);
    return HXK_FAILURE;
  }
  // Ethernet with 6-byte addresses is required, because chaddr is compared and copied as 6 bytes
  // elsewhere.
  if (d[1] != 1 || d[2] != 6) {
    SWSEC_THROT("Filter %#x Invalid htype/hlen: [%u %u]", f->portId, d[1], d[2]);
    return HXK_FAILURE;
  }
  if (Get32(d + kBootpLen) != 0x63825363) {
    SWSEC_THROT("Filter %#x Invalid cookie: 0x%08x", f->portId, Get32(d + kBootpLen));
    return HXK_FAILURE;
  }
  // Options end at the UDP payload's end, not at the frame's (padding).
  const hxk_uint32 limit = l4 + udpLen;
  const hxk_uint8* type = nullptr;
  const hxk_uint8* lease = nullptr;
  const hxk_uint8* cid = nullptr;
  hxk_uint32 cidLen = 0;
  for (;;) {
    // The walk succeeds only by reaching the end option; running out of payload first is an error.
    if (off >= limit) {
      SWSEC_THROT("Filter %#x Invalid options: %d %p", f->portId, 0, static_cast<const void*>(type));
      return HXK_FAILURE;
    }
    const hxk_uint8* code = SwSecGetMappedPtr(pkt, &off, 1, pi);
    if (code == nullptr) {
      SWSEC_THROT("Filter %#x Can't access DHCP option code: %u", f->portId, off);
      return HXK_FAILURE;
    }
    const hxk_uint8 c = *code;
    // Pad and end are single bytes with no length field, so both are handled before a length is
    // read.
    if (c == 0) continue;
    if (c == 255) break;
    // SwSecGetMappedPtr checks against the frame only, so the payload limit has to be tested here.
    const hxk_uint8* lenp = off < limit ? SwSecGetMappedPtr(pkt, &off, 1, pi) : nullptr;
    if (lenp == nullptr) {
      SWSEC_THROT("Filter %#x Can't access DHCP option len: %u", f->portId, c);
      return HXK_FAILURE;
    }
    const hxk_uint8 n = *lenp;
    const hxk_uint8* data = nullptr;
    // An empty option leaves data null. An empty client identifier thus gives a length of 0, and
    // SameClient falls back to chaddr.
    if (n != 0) {
      if (static_cast<hxk_uint64>(off) + n > limit || (data = SwSecGetMappedPtr(pkt, &off, n, pi)) == nullptr) {
        SWSEC_THROT("Filter %#x Can't access DHCP option: %u", f->portId, c);
        return HXK_FAILURE;
      }
    }
    if (c == 53 && n >= 1) {
      type = data;
    } else if (c == 61) {
      cid = data;
      cidLen = n;
    } else if (c == 51) {
      // Get32 later reads exactly these four bytes.
      if (n != 4) {
        SWSEC_THROT("Filter %#x Wrong length of %u for option DHO_DHCP_LEASE_TIME", f->portId, n);
        return HXK_FAILURE;
      }
      lease = data;
    }
  }
  if (type == nullptr) {
    SWSEC_THROT("Filter %#x Invalid options: %d %p", f->portId, 1, static_cast<const void*>(nullptr));
    return HXK_FAILURE;
  }
  if (*type == ACK && lease == nullptr) {
    SWSEC_THROT("Filter %#x No lease time option in DHCPACK", f->portId);
    return HXK_FAILURE;
  }
  // References into the mapped part and into a copy made while walking
  // both live until the frame's checks end.
  pi->dhcpHdr = d;
  pi->dhcpMsgType = type;
  pi->leaseTime = lease;
  pi->clientId = cid;
  pi->clientIdLen = cidLen;
  return HXK_OK;
}

// Frees r, so the caller must be finished with it and its identifier. Aging is updated last, when
// list and count agree again.
void SwSecDelDhcpReq(SwSecFilter* f, SwSecDhcpReq* r) {
  List::Unlink(&r->link);
  SwSec_HeapFree(r->clientIdStr);
  SwSec_HeapFree(r);
  f->numPendingDhcpReqs--;
  SwSecUpdateFilterAging(f);
}

HXK_ReturnStatus SwSecDhcpSnoopTx(SwSecFilter* f, hxk_Pkt* pkt, SwSecPktInfo* pi, hxk_uint32* verdict) {
  // Tested before anything is parsed or changed, so the retried frame starts afresh.
  if (pi->readLocked) {
    *verdict = VERDICT_RETRY;
    return HXK_OK;
  }
  // A header already parsed for this frame is reused. A malformed message is not reported to the
  // caller as an error.
  if (pi->dhcpHdr == nullptr && SwSecDhcpParse(f, pkt, pi) != HXK_OK) return HXK_OK;
  const hxk_uint8 t = *pi->dhcpMsgType;
  const hxk_uint8* chaddr = pi->dhcpHdr + 28;
  // The client is starting over or giving its address up, so both its pending request and its
  // binding go. chaddr points into the frame and stays valid after the deletions.
  if (t == DISCOVER || t == DECLINE || t == RELEASE) {
    if (SwSecDhcpReq* r = FindClientReq(f, pi)) SwSecDelDhcpReq(f, r);
    if (SwSecBinding* b = FindClientVmi(f, pi->vlanId, chaddr, pi->clientIdLen, pi->clientId)) SwSecDelVmi(f, b);
    return HXK_OK;
  }
  if (t != REQUEST) return HXK_OK;
  // A broadcast REQUEST with a zero ciaddr comes from a client that is not yet using an address,
  // so its old binding is dropped. A renewing or rebinding client fills in ciaddr and keeps its
  // binding until the server answers.
  if (Get32(pi->ip + 16) == 0xffffffffu && Get32(pi->dhcpHdr + 12) == 0) {
    if (SwSecBinding* b = FindClientVmi(f, pi->vlanId, chaddr, pi->clientIdLen, pi->clientId)) SwSecDelVmi(f, b);
  }
  if (SwSecDhcpReq* r = FindClientReq(f, pi)) {
    // The pending entry takes the latest transaction id, since answers are matched by it. Its
    // expiry is unchanged, so the list stays sorted.
    std::memcpy(&r->xId, pi->dhcpHdr + 4, 4);
    return HXK_OK;
  }
  return AddDhcpReq(f, pi);
}

HXK_ReturnStatus SwSecDhcpSnoopRx(SwSecFilter* f, hxk_Pkt* pkt, SwSecPktInfo* pi, hxk_uint32* verdict) {
  if (pi->readLocked) {
    *verdict = VERDICT_RETRY;
    return HXK_OK;
  }
  if (SwSecDhcpParse(f, pkt, pi) != HXK_OK) return HXK_OK;
  const hxk_uint8 t = *pi->dhcpMsgType;
  if (t == ACK) {
    ProcessAck(f, pi);
  } else if (t == NAK) {
    if (SwSecDhcpReq* r = FindMatchingReq(f, pi->vlanId, pi->dhcpHdr)) {
      // The binding is looked up through r, so r has to be deleted after it.
      if (SwSecBinding* b = FindClientVmi(f, r->vlanId, r->chaddr, r->clientIdLen, r->clientIdStr)) SwSecDelVmi(f, b);
      SwSecDelDhcpReq(f, r);
    }
  }
  return HXK_OK;
}

HXK_ReturnStatus SwSecArpSnoop(SwSecFilter* f, SwSecPktInfo* pi, const hxk_uint8* arp, hxk_uint32* verdict) {
  const hxk_uint16 op = Get16(arp + 6);
  // Tested ahead of the lock, so operations other than request and reply never cause a retry.
  if (op != 1 && op != 2) return HXK_OK;
  if (pi->readLocked) {
    *verdict = VERDICT_RETRY;
    return HXK_OK;
  }
  const hxk_uint8* sha = arp + 8;
  hxk_uint32 spa, tpa;
  std::memcpy(&spa, arp + 14, 4);
  std::memcpy(&tpa, arp + 24, 4);
  // The match is on VLAN, MAC and address together, so a sender using a second address gets a
  // second binding. A binding learned another way is left with its own expiry.
  if (SwSecBinding* b = SwSecFindVmi(f, pi->vlanId, sha, spa)) {
    if (b->discMethod == SWSEC_DISC_ARP) {
      SwSecRefreshVmiExpiryTs(f, b, Uptime() + f->arpSnoopedAgeout);
      SwSecUpdateFilterAging(f);
    }
    return HXK_OK;
  }
  auto* nb = static_cast<SwSecBinding*>(SwSec_HeapAlloc(sizeof(SwSecBinding)));
  if (nb == nullptr) {
    SWSEC_THROT("Filter %#x Vmi alloc failed", f->portId);
    return HXK_NO_MEMORY;
  }
  nb->vlanId = pi->vlanId;
  std::memcpy(nb->macAddr, sha, 6);
  nb->ipv4Addr = spa;
  nb->discMethod = SWSEC_DISC_ARP;
  // Sender and target address are equal when a host announces itself.
  nb->gratuitous = spa == tpa ? 1 : 0;
  nb->expiryTs = Uptime() + f->arpSnoopedAgeout;
  if (SwSecAddVmi(f, nb) != HXK_OK) SwSecFreeBinding(nb);
  return HXK_OK;
}

}  // namespace ozn::swsec
