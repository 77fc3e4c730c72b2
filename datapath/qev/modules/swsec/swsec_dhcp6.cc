// DHCPv6 snooping: client messages of the port become pending requests
// (a copy of the message and its DUID), and the server's Reply to one of
// them makes, refreshes or removes the DHCPv6 bindings of the addresses in
// its IAs. Release and Decline remove bindings at once. Frames are never
// dropped here; malformed messages change nothing.
#include "swsec_int.h"

namespace ozn::swsec {
namespace {

// DHCPv6 message types, as found in the first byte of a message.
enum : hxk_uint8 {
  SOLICIT = 1,
  ADVERTISE = 2,
  REQUEST = 3,
  CONFIRM = 4,
  RENEW = 5,
  REBIND = 6,
  REPLY = 7,
  RELEASE = 8,
  DECLINE = 9,
  RECONFIGURE = 10,
  RELAY_REPLY = 13
};
enum : hxk_uint16 { OPT_CLIENTID = 1, OPT_SERVERID = 2, OPT_IA_NA = 3, OPT_IA_TA = 4, OPT_IAADDR = 5,
                    OPT_STATUS = 13, OPT_RAPID_COMMIT = 14 };
// Status codes that change what is done; the others are just logged as failures.
enum : hxk_uint16 { ST_SUCCESS = 0, ST_NOBINDING = 3, ST_NOTONLINK = 4 };

// Numbers past the table yield "None", so a type from the wire can be passed without a check.
const char* TypeName(hxk_uint8 t) {
  static const char* const kNames[] = {"None",    "Solicit", "Advertise", "Request",     "Confirm",
                                       "Renew",   "Rebind",  "Reply",     "Release",     "Decline",
                                       "Reconfigure", "Information-request", "Relay-forward", "Relay-reply"};
  return t < sizeof kNames / sizeof kNames[0] ? kNames[t] : "None";
}

const char* StatusName(hxk_uint16 c) {
  static const char* const kNames[] = {"Success", "UnspecFail", "NoAddrsAvail", "NoBinding", "NotOnLink",
                                       "UseMulticast", "NoPrefixAvail"};
  return c < sizeof kNames / sizeof kNames[0] ? kNames[c] : "Unknown";
}

// V6ARGS expands its argument eight times, so pass a plain pointer without side effects. It must
// point to 16 readable bytes.
#define V6FMT "%hx:%hx:%hx:%hx:%hx:%hx:%hx:%hx"
#define V6ARGS(a)                                                                                              \
  Get16(a), Get16((a) + 2), Get16((a) + 4), Get16((a) + 6), Get16((a) + 8), Get16((a) + 10), Get16((a) + 12), \
      Get16((a) + 14)

// Counts the data only; the whole option takes 4 bytes more for code and length.
hxk_uint16 OptLen(const hxk_uint8* opt) { return Get16(opt + 2); }
// Reads the first two data bytes, so the option must have a length of at least 2. The parsers
// check this before they store a status pointer.
hxk_uint16 StatusCode(const hxk_uint8* opt) { return Get16(opt + 4); }
hxk_uint32 Iaid(const SwSecIaOpt* ia) { return Get32(ia->opt + 4); }
// The transaction id is the 24 bits behind the type byte: 07 12 34 56 gives 0x123456.
hxk_uint32 Xid(const hxk_uint8* msg) { return (hxk_uint32(msg[1]) << 16) | (hxk_uint32(msg[2]) << 8) | msg[3]; }

// Resets without freeing, so it is meant for headers that hold no IA nodes; on others the nodes
// would leak.
void ClearHdrs(SwSecDhcpV6Hdrs* h) {
  h->msg = h->clientId = h->serverId = h->rapidCommit = h->status = nullptr;
  h->ias.Init();
}

// Records a top-level option; false when it is too short for what is read
// from it later (an IA's fixed fields, a status code).
bool RecordOption(SwSecFilter* f, SwSecDhcpV6Hdrs* h, const hxk_uint8* opt, bool frame) {
  // The caller has already checked that the whole option lies inside the message, and opt is kept
  // as a pointer into it. The frame flag selects what gets logged: true for a received packet,
  // false for a stored request. A repeated single option replaces the earlier one, while IAs add
  // up.
  const hxk_uint16 code = Get16(opt), len = OptLen(opt);
  switch (code) {
    case OPT_CLIENTID:
      // This bound keeps the DUID length that CreateReq uses for its allocation small.
      if (len > kMaxDuidLen) {
        SWSEC_THROT("Filter %#x Error! Client Identifier of %u bytes is longer than a DUID", f->portId, len);
        return false;
      }
      h->clientId = opt;
      return true;
    case OPT_SERVERID:
      h->serverId = opt;
      return true;
    case OPT_RAPID_COMMIT:
      h->rapidCommit = opt;
      return true;
    case OPT_STATUS:
      if (len < 2) {
        SWSEC_THROT("Filter %#x Error! Invalid Status Code Options len", f->portId);
        return false;
      }
      h->status = opt;
      return true;
    case OPT_IA_NA:
    case OPT_IA_TA: {
      const bool na = code == OPT_IA_NA;
      // An IA-NA starts with IAID, T1 and T2, 12 bytes in all; an IA-TA has just the 4-byte IAID.
      if (len < (na ? 12 : 4)) {
        if (frame) SWSEC_THROT(na ? "Filter %#x Error! Invalid IANA Options len" : "Filter %#x Error! Invalid IATA Options len",
                               f->portId);
        return false;
      }
      auto* ia = static_cast<SwSecIaOpt*>(SwSec_HeapAlloc(sizeof(SwSecIaOpt)));
      if (ia == nullptr) {
        if (frame) SWSEC_THROT(na ? "Filter %#x Error! IANA alloc failed, quit parsing"
                                  : "Filter %#x Error! IATA alloc failed, quit parsing",
                               f->portId);
        else SWSEC_THROT(na ? "Filter %#x Error! IANA alloc failed" : "Filter %#x Error! IATA alloc failed", f->portId);
        return false;
      }
      ia->opt = opt;
      ia->isNa = na ? 1 : 0;
      // Status and addresses stay empty until SwSecDhcpV6ParseIaOpt walks the sub-options. The
      // node itself is freed by SwSecDhcpV6ReleaseHdrs.
      ia->status = nullptr;
      ia->addrs.Init();
      h->ias.PushBack(&ia->link);
      return true;
    }
    default:
      // Codes in this list are skipped quietly and others are logged, but neither makes the
      // message invalid.
      if (frame && !((code >= 5 && code <= 9) || code == 11 || code == 12 || (code >= 15 && code <= 20)))
        SWSEC_THROT("Filter %#x Unknown Option: %#x", f->portId, code);
      return true;
  }
}

// One IA Address sub-option of an IA; a malformed one is left out.
void ParseIaAddr(SwSecFilter* f, SwSecIaOpt* ia, const hxk_uint8* p) {
  // Full size including the 4-byte header. The caller has checked that this many bytes lie inside
  // the IA.
  const hxk_uint32 total = 4u + OptLen(p);
  if (total < 28) {
    // Too short for the address and both lifetimes.
    SWSEC_THROT("Filter %#x Error! IAADDR option too short: %u", f->portId, total);
    return;
  }
  auto* a = static_cast<SwSecIaAddrOpt*>(SwSec_HeapAlloc(sizeof(SwSecIaAddrOpt)));
  if (a == nullptr) {
    SWSEC_THROT("Filter %#x Error! SwSecIaAddrOpt Alloc failed", f->portId);
    return;
  }
  a->opt = p;
  a->status = nullptr;
  // Sub-options start after the header, the 16-byte address and two 4-byte lifetimes, at offset
  // 28. The address joins the IA after the whole walk has succeeded, so the error paths can simply
  // free it.
  for (hxk_uint32 q = 28; q < total;) {
    if (total - q < 4) {
      SWSEC_THROT("Filter %#x Error! offset > allowed size", f->portId);
      SwSec_HeapFree(a);
      return;
    }
    const hxk_uint32 len = Get16(p + q + 2);
    // With total 36 and q 28, a length of 4 ends exactly at 36 and fits, while 5 would end at 37
    // and is refused.
    if (q + 4 + len > total) {
      SWSEC_THROT("Filter %#x Error! option len > allowed size", f->portId);
      SwSec_HeapFree(a);
      return;
    }
    if (Get16(p + q) == OPT_STATUS) {
      if (len < 2) {
        SWSEC_THROT("Filter %#x Error! Invalid Status Code Options len", f->portId);
        SwSec_HeapFree(a);
        return;
      }
      a->status = p + q;
    }
    q += 4 + len;
  }
  ia->addrs.PushBack(&a->link);
}

// Gives how long a request stays pending after its next transmission, with t as the previous value
// and 0 for the first. The wait triples while t is within bound and is cap after that: a repeated
// Solicit gets 2, 6, 18, 54, 162 and then 150 from there on.
hxk_uint32 NextTimeout(hxk_uint8 type, hxk_uint32 t) {
  hxk_uint32 first, bound, cap;
  switch (type) {
    case SOLICIT:
      first = 2, bound = 120, cap = 150;
      break;
    case REQUEST:
      first = 2, bound = 30, cap = 37;
      break;
    case CONFIRM:
      first = 2, bound = 4, cap = 5;
      break;
    default:  // Renew, Rebind
      first = 20, bound = 600, cap = 750;
      break;
  }
  if (t == 0) return first;
  return t <= bound ? 3 * t : cap;
}

// Keeps the list sorted by expiry, soonest first. A request whose expiry changes must be unlinked
// before it changes place, as the Tx path does.
void InsertReq(SwSecFilter* f, SwSecDhcpV6Req* r) {
  Link* at = f->dhcpv6Reqs.head.next;
  while (at != &f->dhcpv6Reqs.head && Of<SwSecDhcpV6Req, &SwSecDhcpV6Req::link>(at)->expiry <= r->expiry)
    at = at->next;
  f->dhcpv6Reqs.InsertBefore(at, &r->link);
}

// Needs a message with a Client Identifier, which callers check first. With bySource the client's
// MAC is the frame's source address, as in messages from the client; without it the destination,
// as in replies.
SwSecDhcpV6Req* FindReq(SwSecFilter* f, const SwSecPktInfo* pi, bool bySource) {
  const SwSecDhcpV6Hdrs& h = pi->dhcp6;
  const hxk_uint16 idLen = OptLen(h.clientId);
  for (Link* l = f->dhcpv6Reqs.head.next; l != &f->dhcpv6Reqs.head; l = l->next) {
    SwSecDhcpV6Req* r = Of<SwSecDhcpV6Req, &SwSecDhcpV6Req::link>(l);
    if (r->vlanId != pi->vlanId || std::memcmp(r->msg + 1, h.msg + 1, 3) != 0 || r->duidLen != idLen ||
        std::memcmp(r->duid, h.clientId + 4, idLen) != 0)
      continue;
    // The first request with the same VLAN, transaction id and DUID decides: if its MAC differs,
    // the search ends with null and does not go on.
    if (std::memcmp(r->mac, bySource ? pi->eth + 6 : pi->eth, 6) == 0) {
      SWSEC_LOG(2, "Filter %#x Match found", f->portId);
      return r;
    }
    SWSEC_LOG(1, "Filter %#x Error! Different source mac addressesfor same Client ID unsupported", f->portId);
    return nullptr;
  }
  SWSEC_LOG(2, "Filter %#x No DHCPv6 pending request match found", f->portId);
  return nullptr;
}

// Builds the 24-byte lookup key: VLAN in host order at 0, MAC at 2, IPv6 address at 8. It must
// stay in step with the start of SwSecV6Binding, which is also passed as a key directly.
void MakeKey(hxk_uint8* key, hxk_uint16 vlan, const hxk_uint8* mac, const hxk_uint8* addr) {
  std::memcpy(key, &vlan, 2);
  std::memcpy(key + 2, mac, 6);
  std::memcpy(key + 8, addr, 16);
}

// Finds the binding by key, then checks that it belongs to this client. A binding learned by
// another method, or held under another IAID or DUID, is reported as not found, so callers cannot
// delete it by mistake.
SwSecV6Binding* FindClientVmi(SwSecFilter* f, const hxk_uint8* key, hxk_uint16 duidLen, const hxk_uint8* duid,
                              hxk_uint32 iaid) {
  SwSecV6Binding* b = SwSecFindV6Vmi(f, key);
  if (b == nullptr) {
    SWSEC_LOG(2, "Filter %#x Cannot find vmi", f->portId);
    return nullptr;
  }
  hxk_uint16 vlan;
  std::memcpy(&vlan, key, 2);
  const hxk_uint8* bd = Duid(b);
  // A missing stored DUID is accepted only together with a length of 0, which keeps memcmp away
  // from a null pointer.
  if (b->discMethod == SWSEC_DISC_DHCPV6 && b->vlanId == vlan && b->intIaid == iaid && b->duidLen == duidLen &&
      (duidLen == 0 || (bd != nullptr && std::memcmp(bd, duid, duidLen) == 0)))
    return b;
  SWSEC_LOG(2, "Filter %#x vmi found but did not match", f->portId);
  return nullptr;
}

// Removes the bindings of the addresses listed in ia, which must already have gone through
// SwSecDhcpV6ParseIaOpt. An address without a matching binding is logged and the walk goes on.
void DelIaAddrs(SwSecFilter* f, const SwSecDhcpV6Req* r, const SwSecIaOpt* ia) {
  for (Link* l = ia->addrs.head.next; l != &ia->addrs.head; l = l->next) {
    const SwSecIaAddrOpt* a = Of<SwSecIaAddrOpt, &SwSecIaAddrOpt::link>(l);
    hxk_uint8 key[24];
    MakeKey(key, r->vlanId, r->mac, a->opt + 4);
    if (SwSecV6Binding* b = FindClientVmi(f, key, r->duidLen, r->duid, Iaid(ia))) SwSecDelV6Vmi(f, b);
    else SWSEC_LOG(1, "Unable to find Vmi");
  }
}

// Applies one IA of a Reply. It must answer an IA of the stored request, so a server cannot add
// addresses under an IAID the client did not ask for. Both ia and the IAs in req must have been
// parsed down to their addresses.
HXK_ReturnStatus ProcessIaOpt(SwSecFilter* f, const SwSecPktInfo* pi, SwSecDhcpV6Req* r, SwSecDhcpV6Hdrs* req,
                              SwSecIaOpt* ia) {
  const hxk_uint32 iaid = Iaid(ia);
  SwSecIaOpt* mine = nullptr;
  for (Link* l = req->ias.head.next; l != &req->ias.head && mine == nullptr; l = l->next) {
    SwSecIaOpt* c = Of<SwSecIaOpt, &SwSecIaOpt::link>(l);
    // The type is compared as well, because an IA-NA and an IA-TA may carry the same IAID.
    if (c->isNa == ia->isNa && Iaid(c) == iaid) mine = c;
  }
  SWSEC_LOG(2, "Filter %#x IaId: %#x, type: %s", f->portId, iaid, ia->isNa ? "IA-NA" : "IA-TA");
  if (mine == nullptr) {
    SWSEC_LOG(1, "Filter %#x Error! Unrecoginzed IAID 0x%x in reply", f->portId, iaid);
    return HXK_NOT_FOUND;
  }
  const hxk_uint8 reqType = r->msg[0];
  if (ia->status != nullptr && StatusCode(ia->status) != ST_SUCCESS) {
    const hxk_uint16 code = StatusCode(ia->status);
    if (code == ST_NOBINDING || code == ST_NOTONLINK) {
      if (reqType == CONFIRM) {
        SWSEC_LOG(1, "Filter %#x Error! per IA error statusnot supported for confirm", f->portId);
      } else if (reqType == RENEW || reqType == REBIND) {
        SWSEC_LOG(1, "Filter %#x DeletingReqIa for Renew/Rebind based on status", f->portId);
        // The addresses come from the client's own IA, so the removal does not depend on the
        // failed Reply repeating them.
        DelIaAddrs(f, r, mine);
      }
    }
    SWSEC_LOG(1, "Filter %#x Handled error - IAID: %x, error: %s(%d), reqType: %d", f->portId, iaid, StatusName(code),
              code, reqType);
    // A refusal by the server has been dealt with here and is not an error for the caller.
    return HXK_OK;
  }
  // Holds the result of the last address added or deleted; skipped addresses do not touch it.
  HXK_ReturnStatus st = HXK_OK;
  for (Link* l = ia->addrs.head.next; l != &ia->addrs.head; l = l->next) {
    const SwSecIaAddrOpt* a = Of<SwSecIaAddrOpt, &SwSecIaAddrOpt::link>(l);
    if (a->status != nullptr && StatusCode(a->status) != ST_SUCCESS) {
      SWSEC_LOG(1, "Filter %#x IAADDR has non success status", f->portId);
      continue;
    }
    const hxk_uint8* addr = a->opt + 4;
    // The preferred lifetime follows the 16-byte address at offset 20 of the option, the valid
    // lifetime at 24.
    const hxk_uint32 pref = Get32(a->opt + 20), valid = Get32(a->opt + 24);
    // A preferred lifetime of 3600 with a valid one of 1800 is skipped. With valid 0, only
    // preferred 0 gets past this test, and that pair asks for removal.
    if (valid < pref) {
      SWSEC_LOG(1, "Filter %#x Invalid lifetime for IP " V6FMT, f->portId, V6ARGS(addr));
      continue;
    }
    // A zeroed template on the stack, handed to SwSecAddV6Vmi by address.
    SwSecV6Binding t{};
    t.vlanId = r->vlanId;
    std::memcpy(t.macAddr, r->mac, 6);
    std::memcpy(t.ipv6Addr, addr, 16);
    t.discMethod = SWSEC_DISC_DHCPV6;
    t.intIaid = iaid;
    // The server address is the IPv6 source address of the Reply.
    std::memcpy(t.serverAddr, pi->ip + 8, 16);
    t.valLifetime = valid;
    t.prefLifetime = pref;
    t.duidLen = r->duidLen;
    // The database copies the DUID; the template lends the request's.
    SetDuid(&t, r->duid);
    t.expiryTs = Uptime() + static_cast<hxk_int64>(valid);
    // A nonzero valid lifetime adds or refreshes the binding; zero means the server has withdrawn
    // the address.
    if (valid != 0) {
      st = SwSecAddV6Vmi(f, &t);
      if (st != HXK_OK) SWSEC_LOG(1, "Filter %#x v6AddVmi failed", f->portId);
    } else {
      // Passes the template as the key, which works because vlanId, macAddr and ipv6Addr lie
      // together in the order MakeKey writes them. Moving or padding those fields would break this
      // lookup.
      SwSecV6Binding* b = FindClientVmi(f, reinterpret_cast<const hxk_uint8*>(&t.vlanId), r->duidLen, r->duid, iaid);
      if (b != nullptr) {
        st = SwSecDelV6Vmi(f, b);
      } else {
        SWSEC_LOG(1, "Filter %#x v6Vmi to delete not found", f->portId);
        st = HXK_NOT_FOUND;
      }
    }
  }
  return st;
}

// Decides whether a client message is worth following up, which needs at least one IA. h must come
// from a successful parse, since h.msg is read without a check.
bool Tracked(SwSecFilter* f, const SwSecDhcpV6Hdrs& h) {
  const hxk_uint8 t = h.msg[0];
  const bool ia = !h.ias.Empty();
  switch (t) {
    case SOLICIT:
      // Without Rapid Commit a Solicit is answered by an Advertise, and no Reply would follow to
      // match.
      if (h.rapidCommit == nullptr) {
        SWSEC_LOG(2, "Filter %#x Solicit msg, rapid commit option not present", f->portId);
        return false;
      }
      if (!ia) SWSEC_LOG(2, "Filter %#x Solicit msg, iaOpt empty", f->portId);
      return ia;
    case REQUEST:
    case RENEW:
    case RELEASE:
    case DECLINE:
      // These types are addressed to one chosen server, so one without a Server Identifier is not
      // followed.
      if (h.serverId == nullptr) {
        SWSEC_LOG(2, "Filter %#x DHCPv6 msgType: %s (%#x) - serverIdOpt not present", f->portId, TypeName(t), t);
        return false;
      }
      if (!ia) SWSEC_LOG(2, "Filter %#x DHCPv6 msgType: %s (%#x) - IaOpt not present", f->portId, TypeName(t), t);
      return ia;
    case REBIND:
      // A Rebind goes to any server, so it carries no Server Identifier.
      if (!ia) SWSEC_LOG(2, "Filter %#x DHCPv6 msgType: %s (%#x) - IaOpt not present", f->portId, TypeName(t), t);
      return ia;
    case CONFIRM:
      if (!ia) SWSEC_LOG(2, "Filter %#x Confirm msg, iaOpt not present", f->portId);
      return ia;
    default:
      SWSEC_LOG(2, "Filter %#x Skipping DHCPv6 message type: %s (%#x)", f->portId, TypeName(t), t);
      return false;
  }
}

// Stores a client message, or carries it out at once if it is a Release or Decline. The caller has
// checked for a Client Identifier and found no matching request.
void CreateReq(SwSecFilter* f, hxk_Pkt* pkt, SwSecPktInfo* pi) {
  const SwSecDhcpV6Hdrs& h = pi->dhcp6;
  // The parser refused UDP lengths below 12, so the subtraction leaves at least the 4-byte message
  // header.
  const hxk_uint32 msgLen = Get16(pi->l4 + 4) - 8u;
  const hxk_uint16 duidLen = OptLen(h.clientId);
  // Struct, message and DUID share one block: a 60-byte message with a 14-byte DUID takes 74 bytes
  // behind the struct. One free releases all of it.
  auto* r = static_cast<SwSecDhcpV6Req*>(SwSec_HeapAlloc(sizeof(SwSecDhcpV6Req) + msgLen + duidLen));
  if (r == nullptr) {
    SWSEC_THROT("Filter %#x Error! Alloc for DhcpV6Req failed\n", f->portId);
    return;
  }
  hxk_uint32 off = pi->l4Off + 8;
  // This may copy the frame, but the option pointers in h remain valid, so the DUID can still be
  // read from h.clientId.
  const hxk_uint8* m = SwSecGetMappedPtr(pkt, &off, msgLen, pi);
  if (m == nullptr) {
    SWSEC_THROT("Filter %#x Error! Mapping packet for request creation failed", f->portId);
    SwSec_HeapFree(r);
    return;
  }
  r->link = {nullptr, nullptr};
  r->msg = reinterpret_cast<hxk_uint8*>(r + 1);
  r->msgLen = msgLen;
  std::memcpy(r->msg, m, msgLen);
  r->duid = r->msg + msgLen;
  r->duidLen = duidLen;
  std::memcpy(r->duid, h.clientId + 4, duidLen);
  r->vlanId = pi->vlanId;
  std::memcpy(r->mac, pi->eth + 6, 6);
  // Matters for a Confirm, which stays pending while this is not zero; a success status sets it to
  // 0.
  r->confirmMark = 1;
  r->timeout = 0;
  r->expiry = 0;
  SWSEC_LOG(2, "Filter %#x New DHCPv6 pendingrequest created", f->portId);
  const hxk_uint8 t = r->msg[0];
  // The bindings go without waiting for a Reply. This r was never linked or counted, so it is
  // freed directly; SwSecDelDhcpV6Req would unlink it and lower the counters. Standing before the
  // limit test, this also works when the pending list is full.
  if (t == RELEASE || t == DECLINE) {
    SwSecDhcpV6DelReqAddr(f, r);
    SwSec_HeapFree(r);
    return;
  }
  if (f->numDhcpv6Reqs >= f->maxDhcpv6Reqs) {
    SWSEC_THROT("Filter %#x Error! Exceeding the max DhcpV6Reqs %u, Skipping Req Msg Type: %s (%u), vlanId: %d, xId: %#x",
                f->portId, f->maxDhcpv6Reqs, TypeName(t), t, r->vlanId, Xid(r->msg));
    SwSec_HeapFree(r);
    return;
  }
  r->timeout = NextTimeout(t, 0);
  // InsertReq sorts by expiry, so it must be set first.
  r->expiry = Uptime() + r->timeout;
  InsertReq(f, r);
  f->numDhcpv6Reqs++;
  // SwSecDelDhcpV6Req subtracts the same sum, so msgLen and duidLen must not change while the
  // request is pending.
  f->totalReqLen += msgLen + duidLen;
  SwSecUpdateFilterAging(f);
  SWSEC_LOG(1, "Filter %#x DHCPv6 pending request added - type: %s (%u), vlanId: %d, xId: %#x, expiryTs: %ld \n",
            f->portId, TypeName(t), t, r->vlanId, Xid(r->msg), static_cast<long>(r->expiry));
}

}  // namespace

// Frees the IA and address nodes but not the option bytes, which belong to the packet or the
// stored request. The list is empty afterwards, so a second call does nothing.
void SwSecDhcpV6ReleaseHdrs(SwSecFilter*, SwSecDhcpV6Hdrs* h) {
  // A null head means the list was never initialised. That can happen because SwSecParseDhcpv6Pkt
  // turns fragments away before ClearHdrs, while the Tx path releases the headers after every
  // outcome.
  if (h->ias.head.next == nullptr) return;
  while (!h->ias.Empty()) {
    SwSecIaOpt* ia = Of<SwSecIaOpt, &SwSecIaOpt::link>(h->ias.First());
    List::Unlink(&ia->link);
    while (!ia->addrs.Empty()) {
      Link* l = ia->addrs.First();
      List::Unlink(l);
      SwSec_HeapFree(Of<SwSecIaAddrOpt, &SwSecIaAddrOpt::link>(l));
    }
    SwSec_HeapFree(ia);
  }
}

// Records the top-level options of a packet; sub-options of the IAs are left to
// SwSecDhcpV6ParseIaOpt. On success the caller has to release the headers, on failure no IA nodes
// remain.
HXK_ReturnStatus SwSecParseDhcpv6Pkt(SwSecFilter* f, hxk_Pkt* pkt, SwSecPktInfo* pi) {
  hxk_PktHeaderEntry frag;
  if (hxk_PktHeaderFind(pkt, 2, HXK_PKT_HDR_IPV6_FRAG, 1, &frag, nullptr) == HXK_OK) {
    SWSEC_THROT("Filter %#x DHCPv6 parsing skips fragmented frame", f->portId);
    return HXK_NOT_SUPPORTED;
  }
  SwSecDhcpV6Hdrs* h = &pi->dhcp6;
  ClearHdrs(h);
  const hxk_uint32 udpLen = Get16(pi->l4 + 4);
  // Options end with the UDP payload, so trailing frame bytes are never read as options.
  const hxk_uint64 end = static_cast<hxk_uint64>(pi->l4Off) + udpLen;
  // 8 bytes of UDP header plus 4 for message type and transaction id make 12 the minimum.
  if (udpLen < 12 || end > pi->frameLen) {
    SWSEC_THROT("Filter %#x Pkt sanity error udplen: %u, frameLen: %u", f->portId, udpLen, pi->frameLen);
    return HXK_BAD_PARAM;
  }
  hxk_uint32 off = pi->l4Off + 8;
  const hxk_uint8* msg = SwSecGetMappedPtr(pkt, &off, 4, pi);
  if (msg == nullptr) {
    SWSEC_THROT("Filter %#x Error! Can't access DHCP hdr", f->portId);
    return HXK_BAD_PARAM;
  }
  const hxk_uint8 t = msg[0];
  if (t < SOLICIT || t > RELAY_REPLY) {
    SWSEC_THROT("Filter %#x Unknown DHCPv6 msg type: %#x", f->portId, t);
    return HXK_BAD_PARAM;
  }
  h->msg = msg;
  // These types succeed with just msg set, so the option pointers are null and the IA list is
  // empty. Relay messages have a longer fixed header, and their options would not start at offset
  // 4.
  if (t == ADVERTISE || t >= RECONFIGURE) return HXK_OK;
  // Each option is fetched twice: first its 4-byte header to learn the length, then header and
  // data together from the same start. The second fetch gives one contiguous piece even where the
  // header is in the mapped part and the data runs beyond it.
  while (off < end) {
    const hxk_uint32 start = off;
    const hxk_uint8* hdr = end - off >= 4 ? SwSecGetMappedPtr(pkt, &off, 4, pi) : nullptr;
    if (hdr == nullptr) {
      SWSEC_THROT("Filter %#x Error! Can't access DHCPV6 option hdr: %u", f->portId, start);
      SwSecDhcpV6ReleaseHdrs(f, h);
      return HXK_BAD_PARAM;
    }
    const hxk_uint32 len = OptLen(hdr);
    // The first fetch moved off past the header, so it is set back to fetch the option as a whole.
    off = start;
    // With start 100, length 30 and end 120 the option would end at 134, so it is refused before
    // any bytes are fetched.
    const hxk_uint8* opt = start + 4ull + len <= end ? SwSecGetMappedPtr(pkt, &off, 4 + len, pi) : nullptr;
    if (opt == nullptr) {
      SWSEC_THROT("Filter %#x Error! Can't access DHCP option data: %u", f->portId, Get16(hdr));
      SwSecDhcpV6ReleaseHdrs(f, h);
      return HXK_BAD_PARAM;
    }
    if (!RecordOption(f, h, opt, true)) {
      // Frees the IAs recorded before the bad option.
      SwSecDhcpV6ReleaseHdrs(f, h);
      return HXK_BAD_PARAM;
    }
  }
  return HXK_OK;
}

// Fills in status and addresses of one IA. Run it once per IA, since a second run would append the
// same addresses again. On failure, what was parsed so far stays attached and is freed with the
// headers.
HXK_ReturnStatus SwSecDhcpV6ParseIaOpt(SwSecFilter* f, SwSecIaOpt* ia) {
  const hxk_uint8* p = ia->opt;
  const hxk_uint32 size = 4u + OptLen(p);
  HXK_ReturnStatus st = HXK_OK;
  // Sub-options begin after the 4-byte header and the fixed fields: at 16 for an IA-NA, at 8 for
  // an IA-TA. RecordOption has made sure that the option is at least that long.
  for (hxk_uint32 o = ia->isNa ? 16 : 8; o < size;) {
    if (o + 4 > size) {
      SWSEC_LOG(1, "Filter %#x Error! offset and option overflow %luoffset: %d, iaOptLen: %d", f->portId, 0ul, o, size);
      st = HXK_INVALID_ADDRESS;
      break;
    }
    const hxk_uint32 len = Get16(p + o + 2);
    if (o + 4 + len > size) {
      SWSEC_LOG(1, "Filter %#x Error! option len > allowed sizeoffset: %d, iaOptLen: %d, subOptLen: %d", f->portId, o,
                size, len);
      st = HXK_INVALID_ADDRESS;
      break;
    }
    const hxk_uint16 code = Get16(p + o);
    if (code == OPT_STATUS) {
      if (len < 2) {
        SWSEC_LOG(1, "Filter %#x Error! Invalid Status Code Options len", f->portId);
        st = HXK_INVALID_ADDRESS;
        break;
      }
      ia->status = p + o;
    } else if (code == OPT_IAADDR) {
      // A malformed address is left out by ParseIaAddr without failing the IA.
      ParseIaAddr(f, ia, p + o);
    }
    o += 4 + len;
  }
  SWSEC_LOG(2, "Filter %#x Parsing IaOpt status: %s (%d)", f->portId, hxk_StatusToString(st), st);
  return st;
}

// Parses a stored message again, this time including the sub-options of its IAs. The headers point
// into msg, so they must be released before the request is freed. On failure they are already
// released.
HXK_ReturnStatus SwSecDhcpV6ParseReq(SwSecFilter* f, const hxk_uint8* msg, hxk_uint32 len, SwSecDhcpV6Hdrs* h) {
  SWSEC_LOG(2, "Filter %#x Parsing DHCPV6 Req", f->portId);
  ClearHdrs(h);
  h->msg = msg;
  // A bare 4-byte header has no options and is valid; 5 to 7 bytes cannot hold an option header
  // and fail the test below.
  if (len < 5) return HXK_OK;
  bool ok = len >= 8;
  if (!ok) SWSEC_LOG(1, "Filter %#x Error! Invalid DhcpV6 Option Len", f->portId);
  for (hxk_uint32 o = 4; ok && o < len;) {
    if (o + 4 > len || o + 4 + Get16(msg + o + 2) > len) {
      SWSEC_LOG(1, "Filter %#x Error! Invalid DhcpV6 Option Len", f->portId);
      ok = false;
      break;
    }
    ok = RecordOption(f, h, msg + o, false);
    // Computed from the old o, whose option has passed the bounds check, even if RecordOption has
    // just refused it.
    o += 4 + Get16(msg + o + 2);
  }
  // Stops at the first malformed IA, which fails the whole request, unlike a Reply, where a bad IA
  // is skipped.
  for (Link* l = h->ias.head.next; ok && l != &h->ias.head; l = l->next)
    ok = SwSecDhcpV6ParseIaOpt(f, Of<SwSecIaOpt, &SwSecIaOpt::link>(l)) == HXK_OK;
  if (ok) return HXK_OK;
  SWSEC_LOG(1, "Filter %#x Error! Parsing Request failed", f->portId);
  SwSecDhcpV6ReleaseHdrs(f, h);
  return HXK_BAD_PARAM;
}

// Removes the bindings of the addresses the client itself listed, read from the stored copy of its
// message. If that copy does not parse, nothing is removed.
void SwSecDhcpV6DelReqAddr(SwSecFilter* f, SwSecDhcpV6Req* r) {
  SwSecDhcpV6Hdrs h;
  if (SwSecDhcpV6ParseReq(f, r->msg, r->msgLen, &h) != HXK_OK) return;
  for (Link* l = h.ias.head.next; l != &h.ias.head; l = l->next) DelIaAddrs(f, r, Of<SwSecIaOpt, &SwSecIaOpt::link>(l));
  SwSecDhcpV6ReleaseHdrs(f, &h);
}

// r and everything stored behind it are gone after this, so headers parsed from r->msg must be
// finished with. The length total is lowered while r can still be read.
void SwSecDelDhcpV6Req(SwSecFilter* f, SwSecDhcpV6Req* r) {
  SWSEC_LOG(2, "Filter %#x Deleting DHCPv6 pending req:vlan = %u xId = %#x numReq = %d", f->portId, r->vlanId,
            Xid(r->msg), f->numDhcpv6Reqs);
  List::Unlink(&r->link);
  f->totalReqLen -= r->msgLen + r->duidLen;
  SwSec_HeapFree(r);
  f->numDhcpv6Reqs--;
  SwSecUpdateFilterAging(f);
}

// Writes a 4-byte type and length, a 4-byte count, then one record per DHCPv6 binding. The length
// covers the count and the records but not the first 4 bytes, which is why len starts at 4.
HXK_ReturnStatus SwSecPopulateDhcp6V1Tlv(SwSecFilter* f, void* tlv, hxk_uint32 capacity) {
  if (f == nullptr || tlv == nullptr) {
    SWSEC_ERR(HXK_BAD_PARAM, "Parameter null - port: %s, tlv: %s", f ? "nonNull" : "Null", tlv ? "nonNull" : "Null");
    return HXK_BAD_PARAM;
  }
  SWSEC_LOG(5, "Saving DHCP6 data in TLV for port: %#x", f->portId);
  auto* out = static_cast<hxk_uint8*>(tlv);
  if (capacity < 8) return HXK_LIMIT_EXCEEDED;
  const hxk_uint16 type = 4;
  hxk_uint32 count = 0, len = 4;
  const hxk_int64 now = Uptime();
  for (Link* l = f->v6AgingList.head.next; l != &f->v6AgingList.head; l = l->next) {
    const SwSecV6Binding* b = Of<SwSecV6Binding, &SwSecV6Binding::aging>(l);
    if (b->discMethod != SWSEC_DISC_DHCPV6) continue;
    // A binding without a stored DUID is written with length 0, so the length field agrees with
    // the data.
    const hxk_uint16 n = Duid(b) ? b->duidLen : 0;
    // A record takes 70 bytes plus the DUID. With a 14-byte DUID that is 84, so the first record
    // fills bytes 8 to 91 and needs a capacity of 92. The sum is made in 64 bits and tested before
    // anything of the record is written.
    if (4ull + len + 70 + n > capacity) return HXK_LIMIT_EXCEEDED;
    hxk_uint8* r = out + 4 + len;
    std::memcpy(r, &b->vlanId, 2);
    std::memcpy(r + 2, b->macAddr, 6);
    std::memcpy(r + 8, b->ipv6Addr, 16);
    // The time left is saved, not the Uptime() deadline; a binding already past its expiry gives
    // 0.
    const hxk_int64 left = b->expiryTs > now ? b->expiryTs - now : 0;
    std::memcpy(r + 24, &left, 8);
    std::memcpy(r + 32, &b->intIaid, 4);
    std::memcpy(r + 36, b->serverAddr, 16);
    std::memcpy(r + 52, &b->valLifetime, 4);
    std::memcpy(r + 56, &b->prefLifetime, 4);
    std::memcpy(r + 60, &n, 2);
    if (n) std::memcpy(r + 62, Duid(b), n);
    len += 70 + n;
    ++count;
  }
  // The header is written last, when count and length are known. A run that ends with
  // HXK_LIMIT_EXCEEDED may have written records but has not written a header.
  const auto len16 = static_cast<hxk_uint16>(len);
  std::memcpy(out, &type, 2);
  std::memcpy(out + 2, &len16, 2);
  std::memcpy(out + 4, &count, 4);
  SWSEC_LOG(5, "Finished saving DHCP6 V1 TLV for port: %#x, numVmiEntries: %u, TlvLen: %u", f->portId, count, len);
  return HXK_OK;
}

// Snooping never decides the fate of the frame: malformed, untracked and tracked messages alike go
// on to the spoofguard check, which sets the verdict.
HXK_ReturnStatus SwSecProcessTxDhcpv6Discovery(SwSecFilter* f, hxk_Pkt* pkt, SwSecPktInfo* pi, hxk_uint32* verdict) {
  if (pi->readLocked) {
    *verdict = VERDICT_RETRY;
    return HXK_OK;
  }
  HXK_ReturnStatus st = SwSecParseDhcpv6Pkt(f, pkt, pi);
  if (st != HXK_OK) {
    SWSEC_THROT("Filter %#x Error parsing DHCPv6 Tx message on port %#x: %s", f->portId, f->portId,
                hxk_StatusToString(st));
    SWSEC_THROT("Filter %#x Error performing Tx DHCPv6 Discovery on port %#x: %s", f->portId, f->portId,
                hxk_StatusToString(st));
  } else if (Tracked(f, pi->dhcp6)) {
    if (pi->dhcp6.clientId == nullptr) {
      SWSEC_LOG(1, "Filter %#x DHCP msg does not have clientId option", f->portId);
    } else if (SwSecDhcpV6Req* r = FindReq(f, pi, true)) {
      // The same type under the same transaction id is a retransmission, so the pending time is
      // extended. Another type leaves the stored request as it is.
      if (r->msg[0] == pi->dhcp6.msg[0]) {
        r->timeout = NextTimeout(r->msg[0], r->timeout);
        r->expiry = Uptime() + r->timeout;
        // The list is sorted by expiry, so the request has to be taken out and inserted again at
        // its new place.
        List::Unlink(&r->link);
        InsertReq(f, r);
        SwSecUpdateFilterAging(f);
      }
    } else {
      CreateReq(f, pkt, pi);
    }
  }
  // Runs on every path, including a failed parse, and before the frame is handed on.
  SwSecDhcpV6ReleaseHdrs(f, &pi->dhcp6);
  return SwSecProcessTxIpv6Spoofguard(f, pkt, pi, verdict);
}

HXK_ReturnStatus SwSecProcessRxDhcpv6Discovery(SwSecFilter* f, hxk_Pkt* pkt, SwSecPktInfo* pi) {
  HXK_ReturnStatus st = SwSecParseDhcpv6Pkt(f, pkt, pi);
  if (st != HXK_OK) {
    SWSEC_THROT("Filter %#x Error parsing DHCPv6 Rx message on port %#x: %s", f->portId, f->portId,
                hxk_StatusToString(st));
    // No release is needed here, because a failed parse leaves no IA nodes behind.
    return st;
  }
  SwSecDhcpV6Hdrs& h = pi->dhcp6;
  const hxk_uint8 t = h.msg[0];
  // Stays null unless the message is a Reply with both identifiers that matches a pending request.
  // All other cases meet in the single exit below, which frees the headers.
  SwSecDhcpV6Req* r = nullptr;
  if (t != REPLY) {
    SWSEC_LOG(2, "Filter %#x Skipping DHCPv6 message type: %s (%#x)", f->portId, TypeName(t), t);
  } else if (h.serverId == nullptr) {
  } else if (h.clientId == nullptr) {
    SWSEC_LOG(1, "Filter %#x DHCP msg does not have clientId option", f->portId);
  } else if ((r = FindReq(f, pi, false)) == nullptr) {
    SWSEC_LOG(1, "Filter %#x No Request for reply found - vlanID: %d, Xid: %#x", f->portId, pi->vlanId, Xid(h.msg));
  }
  if (r == nullptr) {
    SwSecDhcpV6ReleaseHdrs(f, &h);
    return HXK_OK;
  }
  const hxk_uint8 reqType = r->msg[0];
  SWSEC_LOG(1, "Filter %#x Processing reply for msgType: %s (%#x), Xid: %#x", f->portId, TypeName(reqType), reqType,
            Xid(h.msg));
  bool apply = true;
  // A status at the top level speaks for the whole message: on failure the IAs are not looked at.
  if (h.status != nullptr) {
    const hxk_uint16 code = StatusCode(h.status);
    SWSEC_LOG(1, "Processing golbal status code in reply: %#x", code);
    if (code == ST_SUCCESS) {
      r->confirmMark = 0;
    } else {
      if (code == ST_NOBINDING || code == ST_NOTONLINK) {
        // Either code is nonzero, so a refused Confirm stays pending and another server's Reply
        // can still match it. For Renew and Rebind the refusal removes the bindings the client
        // asked to extend.
        if (reqType == CONFIRM && r->confirmMark != 0) r->confirmMark = code;
        else if (reqType == RENEW || reqType == REBIND) SwSecDhcpV6DelReqAddr(f, r);
      }
      SWSEC_LOG(1, "Filter %#x DHCPv6 gstatus error, xId: %#x, error: %s (%d), reqType: %d", f->portId, Xid(h.msg),
                StatusName(code), code, reqType);
      apply = false;
    }
  }
  st = HXK_OK;
  if (apply) {
    SwSecDhcpV6Hdrs req;
    // The request is parsed again because a pending entry keeps just the raw message, and
    // ProcessIaOpt needs its IAs to compare with.
    if (SwSecDhcpV6ParseReq(f, r->msg, r->msgLen, &req) == HXK_OK) {
      SWSEC_LOG(2, "Filter %#x Req parsing success", f->portId);
      for (Link* l = h.ias.head.next; l != &h.ias.head; l = l->next) {
        SwSecIaOpt* ia = Of<SwSecIaOpt, &SwSecIaOpt::link>(l);
        // A malformed IA is skipped and the rest of the Reply still counts.
        if (SwSecDhcpV6ParseIaOpt(f, ia) != HXK_OK) continue;
        st = ProcessIaOpt(f, pi, r, &req, ia);
        if (st != HXK_OK) SWSEC_LOG(1, "Filter %#x Processing IaOpt failed: %s (%d)", f->portId, hxk_StatusToString(st), st);
      }
      SwSecDhcpV6ReleaseHdrs(f, &req);
    }
  }
  // The request is finished whatever the result, except for a Confirm without a success status,
  // which waits for a further Reply or its expiry. This must follow the IA processing, which reads
  // the request's message and DUID.
  if (!(reqType == CONFIRM && r->confirmMark != 0)) SwSecDelDhcpV6Req(f, r);
  // These headers point into the packet, not into r, so they can be released after r is gone.
  SwSecDhcpV6ReleaseHdrs(f, &h);
  return st;
}

}  // namespace ozn::swsec
