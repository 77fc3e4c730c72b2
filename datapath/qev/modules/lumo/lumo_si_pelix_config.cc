// Configuration messages of a filter's ioctl channel: its connections
// counted, listed in brief and given actions, one default action for all of
// them while the VM moves, and its service profile read. Other commands are
// firewall rule messages. Every body is checked against the message before
// it is read or written: a reply goes back in the same buffer whatever the
// status.
#include "lumo_si_pelix.h"

#include <cstring>

#include "lumo2pf/lumo2pf_connections.h"
#include "lumo2pf/lumo2pf_flowrec.h"
#include "lumo_log.h"
#include "lumo_mem.h"
#include "lumo_si_internal.h"
#include "pktfil/lumo_pktfil.h"

namespace lumo {

namespace {

constexpr const char* kFn = "LUMOPelixConfig";
constexpr uint8_t kProtoIcmp = 1, kProtoTcp = 6, kProtoUdp = 17, kProtoIcmp6 = 58;
constexpr uint32_t kAddr4Len = 4, kAddr6Len = 16;
constexpr uint32_t kBriefLen = sizeof(PelixConnInfoBrief);
constexpr uint32_t kActionRequestHead = 8;  // u32 count | u32 0
constexpr uint32_t kDirectionMask = 3;
// The action sits above the IPv6 flag in bit 0 and the direction in bits 1 and 2.
constexpr uint32_t kActionShift = 3;

// The engine's listing: 32-byte head, then one flow record per connection.
constexpr uint32_t kListHeadLen = 32;
// The wanted count and the size are filled in before the engine is called; the given count is read
// after it returns.
constexpr uint32_t kListWantedAt = 12;
constexpr uint32_t kListGivenAt = 16;
constexpr uint32_t kListSizeAt = 28;
constexpr uint8_t kListEveryConnection = 1;  // as many as the count says

// The offsets promise no alignment for a 32-bit load, so words are moved with memcpy in both
// directions.
uint32_t ReadU32(const uint8_t* at) {
  uint32_t v;
  memcpy(&v, at, sizeof v);
  return v;
}
void WriteU32(uint8_t* at, uint32_t v) { memcpy(at, &v, sizeof v); }

// Whether the message holds `need` bytes of body from offset 12.
bool BodyFits(uint32_t len, uint64_t need) {
  // The subtraction is unsigned, so len must be at least kPelixBodyAt; a shorter one would wrap
  // and pass. LUMOPelixConfig refuses messages shorter than the header before it calls a handler.
  // A message of 20 bytes leaves 8 for the body.
  if (len - kPelixBodyAt >= need) return true;
  hxk_LogLevel(gLumo.log, 3, "Message of %u bytes cannot hold a body of %lu\n", len, (unsigned long)need);
  return false;
}

// Passes on the whole message, header included. A filter without an agent is handed on with a null
// solution.
HXK_ReturnStatus HandOn(LumoPktfilFilter* f, uint8_t* msg, uint32_t len) {
  HXK_ReturnStatus st = LUMOFWPktfilIoctl(f->agent ? f->agent->solution : nullptr, f, msg, len);
  if (st != HXK_OK) hxk_LogLevel(gLumo.log, 4, "Failed to configure FW rule : %s\n", hxk_StatusToString(st));
  return st;
}

HXK_ReturnStatus ConnCount(LumoPktfilFilter* f, uint8_t* msg, uint32_t len) {
  if (!BodyFits(len, sizeof(uint32_t))) return HXK_FAILURE;
  uint32_t count = 0;
  HXK_ReturnStatus st = LUMOFWGetConnCount(f, &count);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 3, "Failure in getting conn count: %s\n", hxk_StatusToString(st));
    // The reply goes back even on failure, so it must carry a definite number and not whatever the
    // failed call left.
    count = 0;
  }
  WriteU32(msg + kPelixBodyAt, count);
  hxk_LogLevel(gLumo.log, 6, "ccMsg payload count %u\n", count);
  return st;
}

// The header passed in is the caller's local copy. The count changed here reaches the message only
// because LUMOPelixConfig copies the header back afterwards.
HXK_ReturnStatus BriefList(LumoPktfilFilter* f, PelixMsgHeader* h, uint8_t* msg, uint32_t len) {
  const uint32_t n = h->count;
  const uint64_t briefBytes = uint64_t(n) * kBriefLen;
  const uint64_t listBytes = uint64_t(n) * kLumoFlowRecordLen + kListHeadLen;
  // Both products are formed in 64 bits and must fit in 32, because the payload length and the
  // engine's list size are 32-bit values. A count of zero is refused here too.
  if (n == 0 || briefBytes > UINT32_MAX || listBytes > UINT32_MAX) {
    hxk_LogLevel(gLumo.log, 3, "%s: integer overflow err\n", kFn);
    return HXK_FAILURE;
  }
  // A mismatch is only logged. What bounds the reply is the smaller of payloadLen and the real
  // room, worked out below.
  if (h->payloadLen != briefBytes) {
    hxk_LogLevel(gLumo.log, 3,
                 "Passed buffer size not enough for conn info. count*size(cibt) = %u, plen %u\n",
                 uint32_t(briefBytes), h->payloadLen);
  }
  // One more than the reply can hold is enough to see that it does not:
  // a count the message cannot answer never sizes the engine's list.
  const uint32_t room = len > kPelixBriefReplyAt ? len - kPelixBriefReplyAt : 0;
  const uint32_t fits = (room < h->payloadLen ? room : h->payloadLen) / kBriefLen;
  // If the reply has room for 10 records and the message asks for 100, the engine is asked for 11.
  // Should it give all 11, the conversion finds them too many and refuses.
  const uint32_t wanted = n <= fits ? n : fits + 1;
  // This cannot wrap: wanted is never more than n, and the size for n has passed the 32-bit check
  // above.
  const uint32_t size = wanted * kLumoFlowRecordLen + kListHeadLen;
  auto* list = static_cast<uint8_t*>(LUMOAlloc(size));
  if (!list) {
    hxk_LogLevel(gLumo.log, 3, "%s: out of memory\n", kFn);
    return HXK_NO_MEMORY;
  }
  // Zeroing also makes the given count read as zero if the engine leaves it unwritten.
  memset(list, 0, size);
  list[0] = kListEveryConnection;
  WriteU32(list + kListWantedAt, wanted);
  WriteU32(list + kListSizeAt, size);
  HXK_ReturnStatus st = LUMOFWGetConnInfo(f, list, size);
  uint32_t given = ReadU32(list + kListGivenAt);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failure in getting conn Info: %s\n", hxk_StatusToString(st));
    given = 0;
  }
  // The list has space for only wanted records, so a larger number from the engine must not steer
  // the conversion past its end.
  if (given > wanted) given = wanted;
  // Set before the conversion, so the header reports the number given even when the records do not
  // fit.
  h->count = given;
  st = LUMOConvertPelixBrief(list, given, msg + kPelixBriefReplyAt, room, h->payloadLen);
  if (st != HXK_OK) hxk_LogLevel(gLumo.log, 4, "Failed pf to pelix conversion : %s\n", hxk_StatusToString(st));
  LUMOFree(list);
  return st;
}

// One brief record as the engine names the connection; false for an
// action the engine is not given.
bool ToConnection(const PelixConnInfoBrief& b, FWConnection_* c) {
  // An IPv4 address fills only the first four bytes of its field, and ports are set for TCP and
  // UDP alone. The rest keeps the zeros the caller put in the request.
  const bool v6 = b.af == kPelixFamilyV6;
  const uint32_t alen = v6 ? kAddr6Len : kAddr4Len;
  memcpy(c->src, b.src, alen);
  memcpy(c->dst, b.dst, alen);
  if (b.proto == kProtoTcp || b.proto == kProtoUdp) {
    c->sport = b.sport;
    c->dport = b.dport;
  }
  c->proto = b.proto;
  hxk_LogLevel(gLumo.log, 6, "cibMsg->action= %d\n", int(b.action));
  if (b.action != kPelixActionDrop && b.action != kPelixActionDropToo && b.action != kPelixActionPass) {
    hxk_LogLevel(gLumo.log, 4, "action %d is not supported for set action on connection.\n", int(b.action));
    return false;
  }
  // An IPv6 connection with direction 2 and an action of value 1 gives 1 + 4 + 8 = 13. The mask
  // keeps the direction from spilling into the action bits.
  c->bits = uint16_t((v6 ? 1u : 0u) | (b.direction & kDirectionMask) << 1 | b.action << kActionShift);
  return true;
}

HXK_ReturnStatus SetBriefActions(LumoPktfilFilter* f, const PelixMsgHeader* h, const uint8_t* msg, uint32_t len) {
  hxk_LogLevel(LUMOLogThrottled, 6, "Processing command PELIXCMD_SET_CONNTRACK_ACTION_BRIEF\n");
  const uint32_t n = h->count;
  const uint64_t briefBytes = uint64_t(n) * kBriefLen;
  const uint64_t reqBytes = uint64_t(n) * sizeof(FWConnection_) + kActionRequestHead;
  if (n == 0 || briefBytes > UINT32_MAX || reqBytes > UINT32_MAX) {
    hxk_LogLevel(gLumo.log, 3, "%s: integer overflow err\n", kFn);
    return HXK_FAILURE;
  }
  if (h->payloadLen != briefBytes) {
    hxk_LogLevel(gLumo.log, 3,
                 "Passed buffer size not enough for conn info. count*size(cibt) = %u, plen %u\n",
                 uint32_t(briefBytes), h->payloadLen);
  }
  // This is the check that protects the reads below; the payload length above is only compared for
  // the log. The first half keeps the unsigned subtraction from wrapping.
  if (len < kPelixBriefRequestAt || len - kPelixBriefRequestAt < briefBytes) return HXK_FAILURE;
  auto* req = static_cast<uint8_t*>(LUMOAlloc(uint32_t(reqBytes)));
  if (!req) {
    hxk_LogLevel(gLumo.log, 4, "%s: out of memory\n", kFn);
    return HXK_NO_MEMORY;
  }
  // The zeros supply the second word of the request head, as well as the address bytes and ports
  // that ToConnection leaves alone.
  memset(req, 0, size_t(reqBytes));
  WriteU32(req, n);
  auto* conns = reinterpret_cast<FWConnection_*>(req + kActionRequestHead);
  for (uint32_t i = 0; i < n; ++i) {
    PelixConnInfoBrief b;
    memcpy(&b, msg + kPelixBriefRequestAt + size_t(i) * kBriefLen, sizeof b);
    // One unsupported action drops the whole request before the engine sees it, so the connections
    // are never changed for only part of the list.
    if (!ToConnection(b, &conns[i])) {
      LUMOFree(req);
      return HXK_FAILURE;
    }
  }
  HXK_ReturnStatus st = LUMOFWSetConnInfo(f, req, uint32_t(reqBytes));
  if (st != HXK_OK) hxk_LogLevel(gLumo.log, 4, "Failure in setting conn Info: %s\n", hxk_StatusToString(st));
  LUMOFree(req);
  return st;
}

HXK_ReturnStatus SetDefaultAction(LumoPktfilFilter* f, const uint8_t* msg, uint32_t len) {
  if (!BodyFits(len, sizeof(uint32_t))) return HXK_FAILURE;
  const uint32_t action = ReadU32(msg + kPelixBodyAt);
  // Narrower than the action for single connections: kPelixActionDrop is accepted there but
  // refused here.
  if (action != kPelixActionDropToo && action != kPelixActionPass) {
    hxk_LogLevel(gLumo.log, 4, "action %d is not supported for set default action on valtry operation.\n",
                 int(action));
    return HXK_FAILURE;
  }
  auto* req = static_cast<uint32_t*>(LUMOAlloc(kLumoSetAllActionLen));
  if (!req) {
    hxk_LogLevel(gLumo.log, 4, "%s: out of memory\n", kFn);
    return HXK_NO_MEMORY;
  }
  req[0] = action;
  req[1] = 0;
  HXK_ReturnStatus st = LUMOFWSetAllConnAction(f, req);
  if (st != HXK_OK) hxk_LogLevel(gLumo.log, 3, "Failure in setting valtry action: %s\n", hxk_StatusToString(st));
  LUMOFree(req);
  return st;
}

HXK_ReturnStatus ProfileId(LumoPktfilFilter* f, uint8_t* msg, uint32_t len) {
  if (!BodyFits(len, kSiIdLen)) return HXK_FAILURE;
  char* id = reinterpret_cast<char*>(msg + kPelixBodyAt);
  HXK_ReturnStatus st = LUMOSPGetProfileId(f->name, id, kSiIdLen);
  if (st != HXK_OK) hxk_LogLevel(gLumo.log, 3, "Failure in getting service profile id: %s\n", hxk_StatusToString(st));
  // The precision limits the print to the field, which holds even for an id that fills it with no
  // terminator.
  hxk_LogLevel(gLumo.log, 5, "spMsg service profile id is %.*s\n", int(kSiIdLen), id);
  return st;
}

HXK_ReturnStatus ServiceInfo(LumoPktfilFilter* f, const PelixMsgHeader* h, uint8_t* msg, uint32_t len) {
  if (h->payloadLen != kPelixServiceInfoLen) {
    hxk_LogLevel(gLumo.log, 3,
                 "Passed buffer size not enough for service info. size of Service Info = %lu, plen %u\n",
                 (unsigned long)kPelixServiceInfoLen, h->payloadLen);
  }
  if (!BodyFits(len, kPelixServiceInfoLen)) return HXK_FAILURE;
  // The information is gathered in a local and copied to the message only on success, so a failed
  // call leaves the body as it came.
  uint8_t info[kSpServiceInfoLen] = {};
  HXK_ReturnStatus st = LUMOSPGetServiceInfo(f->name, info);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 3, "Failure in getting service info: %s\n", hxk_StatusToString(st));
    return st;
  }
  // The two template ids lie one after the other at the front, each kPelixTemplateLen long, and
  // are printed by length and not by terminator.
  hxk_LogLevel(gLumo.log, 5, "spsiInfo vendor template id is %.*s\n", int(kPelixTemplateLen), info);
  hxk_LogLevel(gLumo.log, 5, "spsiInfo vendor provided template id is %.*s\n", int(kPelixTemplateLen),
               info + kPelixTemplateLen);
  memcpy(msg + kPelixBodyAt, info, kPelixServiceInfoLen);
  return st;
}

HXK_ReturnStatus NotImplemented(const char* what) {
  hxk_LogLevel(LUMOLogThrottled, 6, "%s:Not Implemented \n", what);
  return HXK_FAILURE;
}

}  // namespace

HXK_ReturnStatus LUMOConvertPelixBrief(const uint8_t* list, uint32_t given, uint8_t* out, uint32_t room,
                                       uint32_t payloadLen) {
  const uint64_t need = uint64_t(given) * kBriefLen;
  // Both the length the message claims and the room it really has must hold all the records.
  // Nothing is written when either is too small.
  if (payloadLen < need || room < need) {
    hxk_LogLevel(gLumo.log, 4, "Mismatch: cibSize %u < count %u * sizeof(*cib) %lu.\n", payloadLen, given,
                 (unsigned long)kBriefLen);
    return HXK_FAILURE;
  }
  for (uint32_t i = 0; i < given; ++i) {
    LumoFlowRecord r;
    memcpy(&r, list + kListHeadLen + size_t(i) * kLumoFlowRecordLen, sizeof r);
    PelixConnInfoBrief b;
    uint8_t* at = out + size_t(i) * kBriefLen;
    // The record already in the buffer is read first, so fields not set below go back as they
    // came: the ports of an ICMP connection, for example, or the last 12 bytes of an IPv4 address
    // field.
    memcpy(&b, at, sizeof b);
    b.id = r.id;
    b.proto = r.proto;
    b.af = r.af;
    const bool v6 = r.af == kPelixFamilyV6;
    // For ICMP and ICMPv6 the protocol alone picks the address form; only TCP and UDP look at the
    // family.
    if (r.proto == kProtoIcmp) {
      memcpy(b.src, r.u.v4.src, kAddr4Len);
      memcpy(b.dst, r.u.v4.dst, kAddr4Len);
    } else if (r.proto == kProtoTcp || r.proto == kProtoUdp) {
      memcpy(b.src, v6 ? r.u.v6.src : r.u.v4.src, v6 ? kAddr6Len : kAddr4Len);
      memcpy(b.dst, v6 ? r.u.v6.dst : r.u.v4.dst, v6 ? kAddr6Len : kAddr4Len);
      b.sport = v6 ? r.u.v6.p.sport : r.u.v4.p.sport;
      b.dport = v6 ? r.u.v6.p.dport : r.u.v4.p.dport;
    } else if (r.proto == kProtoIcmp6) {
      memcpy(b.src, r.u.v6.src, kAddr6Len);
      memcpy(b.dst, r.u.v6.dst, kAddr6Len);
    } else {
      // The addresses and ports stay as they came, but the id, protocol, family, direction and
      // action are still filled in.
      hxk_LogLevel(LUMOLogThrottled, 6, "default prototype in pelix convert\n");
    }
    b.direction = r.direction;
    // The reply carries no action from the engine; the field is zero in each record.
    b.action = 0;
    memcpy(at, &b, sizeof b);
  }
  return HXK_OK;
}

HXK_ReturnStatus LUMOPelixConfig(LumoPktfilFilter* f, void* buf, uint32_t len) {
  auto* msg = static_cast<uint8_t*>(buf);
  if (!msg || len < sizeof(PelixMsgHeader)) {
    hxk_LogLevel(LUMOLogThrottled, 6, "Payload Length %lu < sizeof(*hdr) %lu.\n", (unsigned long)len,
                 (unsigned long)sizeof(PelixMsgHeader));
    return HXK_FAILURE;
  }
  PelixMsgHeader h;
  memcpy(&h, msg, sizeof h);
  // Equality is refused as well, because the header takes space of its own: 100 bytes cannot hold
  // a payload of 100. The handlers still measure their own bodies.
  if (len <= h.payloadLen) {
    hxk_LogLevel(LUMOLogThrottled, 6, "Payload Len %lu < hdr.payload_len %u.\n", (unsigned long)len, h.payloadLen);
    return HXK_FAILURE;
  }
  hxk_LogLevel(gLumo.log, 5, "Processing command %d\n", int(h.command));
  // These two commands are answered before the filter is tested, so they are logged even on a
  // channel without one.
  if (h.command == PELIXCMD_GET_CONNTRACK_ALL) return NotImplemented("PELIXCMD_GET_CONNTRACK_ALL");
  if (h.command == PELIXCMD_GET_CONNTRACK_ACTION) return NotImplemented("PELIXCMD_GET_CONNTRACK_ACTION");
  // The slow path's own channel names no filter to work on.
  if (!f) return HXK_FAILURE;
  HXK_ReturnStatus st = HXK_OK;
  switch (h.command) {
    case PELIXCMD_GET_CONN_COUNT:
      return ConnCount(f, msg, len);
    case PELIXCMD_GET_CONNTRACK_BRIEF:
      st = BriefList(f, &h, msg, len);
      // The header was worked on as a copy, so it is written back here, on failure too, to give
      // the caller the new count.
      memcpy(msg, &h, sizeof h);
      return st;
    case PELIXCMD_GET_SERVICE_PROFILE_ID:
      return ProfileId(f, msg, len);
    case PELIXCMD_SET_RULES:
      hxk_LogLevel(gLumo.log, 5, "PELIXCMD_SET_RULES:Not Implemented \n");
      return HandOn(f, msg, len);
    case PELIXCMD_SET_CONNTRACK_ACTION_BRIEF:
      return SetBriefActions(f, &h, msg, len);
    case PELIXCMD_SET_VALTRY_DEFAULT_ACTION:
      return SetDefaultAction(f, msg, len);
    case PELIXCMD_GET_SERVICE_INFO:
      return ServiceInfo(f, &h, msg, len);
    default:
      return HandOn(f, msg, len);
  }
}

}  // namespace lumo
