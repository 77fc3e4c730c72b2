// The SunRPC gateway: remembers the portmapper and rpcbind calls that ask
// where a program listens and announces every port their successful
// replies name.  Messages are XDR; over TCP they are framed by record marks
// and reassembled by the framework.
//
// Record mark (TCP), then the fragment:
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-------------------------------------------------------------+
//  |L|                 fragment length (31 bits)                   |
//  +-+-------------------------------------------------------------+
// Call: xid | 0 | rpcvers 2 | prog | vers | proc | cred | verf | args
// Reply: xid | 1 | status | verf | accept status | results
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "pf_alg.h"
#include "pf_kern.h"

namespace lumo {

namespace {

constexpr const char* kFn = "pf_sunrpc";
constexpr uint32_t kLastFragment = 0x80000000u;
constexpr uint32_t kPortmapper = 100000;
constexpr uint32_t kProcGetPort = 3, kProcDump = 4;  // GETADDR shares 3 in versions 3 and 4
constexpr uint32_t kMaxUniAddrTail = 11;
// At most four calls can await replies on a session. A further one is not recorded, so its reply
// announces nothing.
constexpr int kCallSlots = 4;

// One outstanding call, kept because a reply carries just the xid and not the procedure it
// answers. The xid stays in wire order and is compared as bytes.
struct CallSlot {
  uint8_t xid[4];
  uint8_t version;
  uint8_t proc;
  uint8_t proto;
  uint8_t in_use;
};

// Private data behind the framework's state. The at_start flag of a side says that its next
// fragment begins a new message.
struct RpcState {
  pf_alg_reass reass;
  uint8_t at_start[2];
  CallSlot calls[kCallSlots];
};
// The 64 must match the state size in pf_sunrpc_decoder, which is what the framework allocates.
static_assert(sizeof(RpcState) <= 64);

struct __attribute__((packed)) RecordMark {
  uint32_t word;  // big-endian
};

bool Dbg(pfi_kif* kif) { return pf_dbg(kif, PF_DBG_RPC, 5); }

RpcState* StateOf(pf_state* s) { return pf_alg_data<RpcState>(static_cast<pf_alg_state*>(s->alg_state)); }

// The unread rest of a message, consumed front to back.
struct Cursor {
  const uint8_t* p;
  uint32_t left;

  bool Has(uint32_t n) const { return left >= n; }
  uint32_t Word() {
    uint32_t v;
    // Message data may be unaligned, so the word is copied instead of read through a cast pointer.
    memcpy(&v, p, sizeof v);
    Skip(sizeof v);
    return pf_ntohl(v);
  }
  void Skip(uint32_t n) {
    p += n;
    left -= n;
  }
};

// XDR pads items to four bytes: 5 becomes 8 and 8 stays 8. Values within three of the 32-bit limit
// wrap to 0, so callers compare the raw length with the bytes left first.
uint32_t Padded(uint32_t n) { return (n + 3) & ~3u; }

// Reads an XDR string: a length word, the bytes and their padding. *str points into the message,
// has no terminator and lives no longer than the message. On failure the outputs are not set.
bool ConsumeString(pfi_kif* kif, Cursor* c, const uint8_t** str, uint32_t* len) {
  if (!c->Has(4)) {
    if (Dbg(kif)) printf("%s: frag too small for string len. len: %d\n", kFn, int(c->left));
    return false;
  }
  uint32_t n = c->Word();
  if (Dbg(kif)) printf("%s: string len: %d, aliged: %d\n", kFn, int(n), int(Padded(n)));
  if (n > c->left || !c->Has(Padded(n))) {
    if (Dbg(kif)) printf("%s: frag too small for string. str_len: %d, len: %d\n", kFn, int(n), int(c->left));
    return false;
  }
  *str = c->p;
  *len = n;
  c->Skip(Padded(n));
  return true;
}

// Steps over one authentication item: flavour, length and padded body. A call has two in a row,
// credential and verifier, while a reply has one verifier.
bool SkipAuth(pfi_kif* kif, Cursor* c) {
  if (!c->Has(8)) {
    if (Dbg(kif)) printf("%s: too small for auth\n", kFn);
    return false;
  }
  c->Word();  // flavour
  uint32_t n = c->Word();
  if (Dbg(kif)) printf("%s:  blob len: %d\n", kFn, int(n));
  if (n > c->left || !c->Has(Padded(n))) {
    if (Dbg(kif)) printf("%s: too small for blob: %d\n", kFn, int(n));
    return false;
  }
  c->Skip(Padded(n));
  return true;
}

// The packet is a reply, so its source is the server and the expected connection goes to that
// address, in the direction of the control connection. The port is not single-use. The result is
// not needed: a port named again is simply already expected.
void AddPort(pfi_kif* kif, pf_pdesc* pd, pf_state* s, uint32_t port, uint8_t proto) {
  pf_alg_announce(kif, s, pd->src, pf_htons(uint16_t(port)), proto, s->direction, pf_alg_sport(pd), 0,
                  PF_ALG_SUNRPC);
}

// ---- calls -------------------------------------------------------------------

void RecordCall(pfi_kif* kif, RpcState* st, const uint8_t xid[4], uint32_t vers, uint32_t proc, int proto) {
  // A known xid, as in a retransmitted call, reuses its slot, so no two slots in use share an xid.
  // A free slot is taken just when there is no match, hence two separate passes.
  CallSlot* slot = nullptr;
  for (CallSlot& c : st->calls) {
    if (c.in_use && memcmp(c.xid, xid, 4) == 0) {
      if (Dbg(kif)) printf("%s: reusing call entry for xid: %d\n", kFn, int(pf_ntohl(*reinterpret_cast<const uint32_t*>(xid))));
      slot = &c;
      break;
    }
  }
  for (CallSlot& c : st->calls) {
    if (!slot && !c.in_use) slot = &c;
  }
  uint32_t x;
  memcpy(&x, xid, sizeof x);
  if (!slot) {
    if (Dbg(kif)) printf("%s: unable to record call for xid: %d\n", kFn, int(pf_ntohl(x)));
    return;
  }
  memcpy(slot->xid, xid, 4);
  // The narrowing loses nothing, since HandleRequest passes versions 2 to 4 and procedures 3 and
  // 4.
  slot->version = uint8_t(vers);
  slot->proc = uint8_t(proc);
  // Stored as 0 when the call names no protocol. Results reads it back for version 2 GETPORT,
  // where HandleRequest has made sure it is TCP or UDP.
  slot->proto = uint8_t(proto < 0 ? 0 : proto);
  slot->in_use = 1;
  if (Dbg(kif)) {
    printf("%s: recorded xid: %#x, proc: %d, vers: %d, proto: %d\n", kFn, pf_ntohl(x), int(proc), int(vers), proto);
  }
}

// Records a call if its reply can name ports: GETPORT or DUMP in version 2, GETADDR or DUMP in
// versions 3 and 4. Anything else, including a truncated message, leaves the slots as they were.
void HandleRequest(pfi_kif* kif, RpcState* st, Cursor c) {
  if (Dbg(kif)) printf("%s: kif %s\n", kFn, kif->pfik_name);
  if (!c.Has(8)) {
    if (Dbg(kif)) printf("%s: frag too small for msg. len: %d\n", kFn, int(c.left));
    return;
  }
  uint8_t xid[4];
  memcpy(xid, c.p, 4);
  c.Skip(4);
  uint32_t mtype = c.Word();
  if (mtype != 0) {
    if (Dbg(kif)) printf("%s: bad msg hdr.  mtype: %d\n", kFn, int(mtype));
    return;
  }
  if (!c.Has(16)) {
    if (Dbg(kif)) printf("%s: remaining len too small for call. len: %d\n", kFn, int(c.left));
    return;
  }
  // Each initializer is complete before the next begins, so the words are read in wire order.
  uint32_t rpcvers = c.Word(), prog = c.Word(), vers = c.Word(), proc = c.Word();
  if (rpcvers != 2 || prog != kPortmapper || vers < 2 || vers > 4) {
    if (Dbg(kif)) printf("%s: irrelevant call: ver %d, prog: %d, pver: %d\n", kFn, int(rpcvers), int(prog), int(vers));
    return;
  }
  if (!SkipAuth(kif, &c) || !SkipAuth(kif, &c)) return;
  if (Dbg(kif)) printf("%s: ntohl(call->proc): %d\n", kFn, int(proc));
  int proto = -1;
  // The GETPORT arguments are program, version, protocol and port. The reply holds just a port
  // number, so the protocol has to be remembered from here.
  if (proc == kProcGetPort && vers == 2) {
    if (!c.Has(16)) {
      if (Dbg(kif)) printf("%s: remaining len too small for GET_PORT. len: %d\n", kFn, int(c.left));
      return;
    }
    c.Word();
    c.Word();
    uint32_t prot = c.Word();
    if (prot != IPPROTO_TCP && prot != IPPROTO_UDP) return;
    proto = int(prot);
  } else if (proc != kProcGetPort && proc != kProcDump) {
    return;
  }
  RecordCall(kif, st, xid, vers, proc, proto);
}

// ---- replies -----------------------------------------------------------------

uint8_t NetidProto(const uint8_t* id, uint32_t len, uint8_t af) {
  // The netid with its zero pad byte, as four bytes.
  char t[5] = {0, 0, 0, 0, 0};
  memcpy(t, id, len < 4 ? len : 4);
  if (af == PF_AF_INET && len == 3) return strcmp(t, "tcp") == 0 ? 6 : strcmp(t, "udp") == 0 ? 17 : 0;
  if (af == PF_AF_INET6 && len == 4) return strcmp(t, "tcp6") == 0 ? 6 : strcmp(t, "udp6") == 0 ? 17 : 0;
  return 0;
}

bool ValidPort(int port) { return port > 0 && port <= 65535; }

// The list has a word before each entry, non-zero if one follows and 0 at the end. Every round
// consumes at least 20 bytes, so the loop ends with the message at the latest. An unusable entry
// is skipped, and a truncated one stops the walk while ports announced before it stay.
void PmapDump(pfi_kif* kif, pf_pdesc* pd, pf_state* s, Cursor c) {
  for (;;) {
    if (!c.Has(4)) {
      if (Dbg(kif)) printf("%s: frag too small for entry: %d\n", kFn, int(c.left));
      return;
    }
    if (c.Word() == 0) return;
    if (!c.Has(16)) {
      if (Dbg(kif)) printf("%s: frag too small for pmap: %d\n", kFn, int(c.left));
      return;
    }
    // Program and version are passed over, since all services in the list are treated alike.
    c.Word();
    c.Word();
    uint32_t prot = c.Word(), port = c.Word();
    if ((prot == IPPROTO_TCP || prot == IPPROTO_UDP) && port >= 1 && port <= 65535) {
      AddPort(kif, pd, s, port, uint8_t(prot));
    } else if (Dbg(kif)) {
      printf("%s: skipping dump entry, proto: %d, port: %d\n", kFn, int(prot), int(port));
    }
  }
}

// The rpcbind list works like the portmapper's, but its entries are program and version followed
// by three strings.
void RpcbDump(pfi_kif* kif, pf_pdesc* pd, pf_state* s, Cursor c) {
  for (;;) {
    if (!c.Has(4)) {
      if (Dbg(kif)) printf("%s: frag too small for entry: %d\n", kFn, int(c.left));
      return;
    }
    if (c.Word() == 0) return;
    if (!c.Has(8)) {
      if (Dbg(kif)) printf("%s: frag too small for proc and version: %d\n", kFn, int(c.left));
      return;
    }
    c.Skip(8);
    const uint8_t *netid, *addr, *owner;
    uint32_t netid_len, addr_len, owner_len;
    if (!ConsumeString(kif, &c, &netid, &netid_len)) return;
    if (!ConsumeString(kif, &c, &addr, &addr_len)) return;
    // The owner is not used but must be consumed, or the next entry would be read from the wrong
    // place.
    if (!ConsumeString(kif, &c, &owner, &owner_len)) return;
    uint8_t proto = NetidProto(netid, netid_len, s->af);
    int port = pf_sunrpc_port_from_uni_addr(kif, reinterpret_cast<const char*>(addr), addr_len);
    if (Dbg(kif)) printf("%s: port: %d, proto: %d, s->af: %d\n", kFn, port, proto, s->af);
    if (proto && ValidPort(port)) {
      if (Dbg(kif)) printf("%s: adding port %d for proto %d, af %d\n", kFn, port, proto, s->af);
      AddPort(kif, pd, s, uint32_t(port), proto);
    } else if (Dbg(kif)) {
      printf("%s: skipping dump entry\n", kFn);
    }
  }
}

// The remembered version and procedure decide how the result bytes are read; the reply itself does
// not say.
void Results(pfi_kif* kif, pf_pdesc* pd, pf_state* s, const CallSlot& call, Cursor c) {
  if (call.version == 2 && call.proc == kProcGetPort) {
    if (!c.Has(4)) {
      if (Dbg(kif)) printf("%s: frag too small for port: %d\n", kFn, int(c.left));
      return;
    }
    uint32_t port = c.Word();
    // A port of 0 tells the caller that the program is not registered, so there is nothing to
    // announce.
    if (port >= 1 && port <= 65535) AddPort(kif, pd, s, port, call.proto);
  } else if (call.version == 2 && call.proc == kProcDump) {
    PmapDump(kif, pd, s, c);
  } else if (call.version != 2 && call.proc == kProcGetPort) {
    const uint8_t* addr;
    uint32_t len;
    if (!c.Has(4)) {
      if (Dbg(kif)) printf("%s: frag too small for addr len: %d\n", kFn, int(c.left));
      return;
    }
    if (!ConsumeString(kif, &c, &addr, &len)) return;
    int port = pf_sunrpc_port_from_uni_addr(kif, reinterpret_cast<const char*>(addr), len);
    if (!ValidPort(port)) return;
    if (Dbg(kif)) printf("%s: adding port %d for GETADDR, proto %d\n", kFn, port, pd->proto);
    // The GETADDR reply carries no netid, so the protocol of the control connection is used.
    AddPort(kif, pd, s, uint32_t(port), pd->proto);
  } else if (call.version != 2 && call.proc == kProcDump) {
    RpcbDump(kif, pd, s, c);
  }
}

// Announces ports for a reply that matches a recorded call and was accepted and successful; others
// end quietly.
void HandleResponse(pfi_kif* kif, pf_pdesc* pd, pf_state* s, RpcState* st, Cursor c) {
  if (Dbg(kif)) printf("%s: kif %s\n", kFn, kif->pfik_name);
  if (!c.Has(8)) {
    if (Dbg(kif)) printf("%s: frag too small for msg. len: %d\n", kFn, int(c.left));
    return;
  }
  CallSlot* slot = nullptr;
  for (CallSlot& call : st->calls) {
    if (call.in_use && memcmp(call.xid, c.p, 4) == 0) slot = &call;
  }
  uint32_t xid = c.Word();
  c.Skip(4);  // message type
  if (!slot) return;
  // The slot is copied and freed before the reply is checked. A rejected or truncated reply
  // therefore does not hold one of the few slots, and a repeated reply finds no call.
  CallSlot call = *slot;
  slot->in_use = 0;
  if (Dbg(kif)) printf("%s: processing response to xid: %#x\n", kFn, xid);
  if (!c.Has(4)) {
    if (Dbg(kif)) printf("%s: frag too small for : %d\n", kFn, int(c.left));
    return;
  }
  // The first status tells whether the call was accepted at all. The accept status after the
  // verifier must be 0 too before results follow.
  if (c.Word() != 0) {
    if (Dbg(kif)) printf("%s: request was rejected for xid: %#x\n", kFn, xid);
    return;
  }
  if (!SkipAuth(kif, &c)) {
    if (Dbg(kif)) printf("%s: failed to skip auth for xid: %#x\n", kFn, xid);
    return;
  }
  if (!c.Has(4)) {
    if (Dbg(kif)) printf("%s: frag too small for accept_state: %d\n", kFn, int(c.left));
    return;
  }
  if (uint32_t accept = c.Word()) {
    if (Dbg(kif)) printf("%s: request failed(%d) for xid: %#x\n", kFn, int(accept), xid);
    return;
  }
  Results(kif, pd, s, call, c);
}

// One fragment (mark included) of a side.
void HandleFrag(pfi_kif* kif, pf_pdesc* pd, pf_state* s, int side, const uint8_t* frag, uint32_t len) {
  RpcState* st = StateOf(s);
  RecordMark mark;
  memcpy(&mark, frag, sizeof mark);
  bool starts = st->at_start[side];
  // This is updated before the early return, so skipped fragments also move the side forward. Of a
  // message in three fragments the first is parsed, the next two are skipped, and the last bit of
  // the third makes the following fragment a start again.
  st->at_start[side] = (pf_ntohl(mark.word) & kLastFragment) ? 1 : 0;
  Cursor body{frag + sizeof mark, len - uint32_t(sizeof mark)};
  if (!starts) {
    if (Dbg(kif)) printf("%s: skipping frag of len: %d\n", kFn, int(body.left));
    return;
  }
  if (side == PF_ALG_SIDE_REQUEST) {
    HandleRequest(kif, st, body);
  } else {
    HandleResponse(kif, pd, s, st, body);
  }
}

int NewSession(pfi_kif* kif, pf_alg_state* as) {
  auto* st = pf_alg_data<RpcState>(as);
  memset(st, 0, sizeof *st);
  // Both sides begin at a message boundary; left at zero, the first fragment of each would be
  // skipped.
  st->at_start[0] = st->at_start[1] = 1;
  if (Dbg(kif)) printf("%s: entry\n", "pf_sunrpc_new_session");
  return 0;
}

void EndSession(pfi_kif* kif, pf_alg_state* as) {
  if (Dbg(kif)) printf("%s: kif %s\n", "pf_sunrpc_end_session", kif->pfik_name);
  // Buffers of unfinished records are outside the state's own allocation and must go before it is
  // freed.
  pf_alg_desegment_end(&pf_alg_data<RpcState>(as)->reass);
}

// Called by the reassembly with data that starts at a record mark. A mark of 0x80000028 means a
// last fragment of 40 bytes, so need is 44. With 30 bytes present it returns 44, the framework
// collects the rest, and the second call finds the record complete and returns 44 again.
uint32_t HandleData(pfi_kif* kif, mbuf*, pf_pdesc* pd, pf_state* s, uint8_t* data, uint32_t len) {
  if (len < sizeof(RecordMark)) return 0;
  RecordMark mark;
  memcpy(&mark, data, sizeof mark);
  uint64_t need = uint64_t(pf_ntohl(mark.word) & ~kLastFragment) + sizeof mark;
  // Above what a buffer holds: the framework gives the session up.
  if (need > PF_ALG_DESEG_MAX) return PF_ALG_DESEG_MAX + 1;
  if (len < need) {
    if (Dbg(kif)) printf("%s: requesting deseg, frag_len: %lu, len: %d\n", kFn, (unsigned long)need, int(len));
    return uint32_t(need);
  }
  if (Dbg(kif)) printf("%s: have full frag, frag_len: %lu, len: %d\n", kFn, (unsigned long)need, int(len));
  // Only need bytes are handed on; whatever follows in the segment is the next record and comes
  // with the framework's next call.
  HandleFrag(kif, pd, s, pd->sidx ? PF_ALG_SIDE_REQUEST : PF_ALG_SIDE_RESPONSE, data, uint32_t(need));
  return uint32_t(need);
}

// TCP goes through the reassembly, which calls HandleData. A UDP datagram has no record mark, so
// one is put in front of a copy and HandleFrag can serve both.
int HandlePacket(pfi_kif* kif, mbuf* m, pf_pdesc* pd, pf_state* s, uint8_t* payload, uint32_t len) {
  if (pd->proto == IPPROTO_TCP) return pf_alg_desegment_packet(kif, m, pd, s, &StateOf(s)->reass, payload, len);
  auto* copy = static_cast<uint8_t*>(malloc(size_t(len) + sizeof(RecordMark), M_TEMP, M_NOWAIT));
  // Without memory for the copy the non-zero result has the datagram dropped.
  if (!copy) return 1;
  // The last-fragment bit is set because a datagram is a whole message, which also keeps at_start
  // at 1 for the next one. The swap yields the big-endian mark on a little-endian host.
  RecordMark mark{__builtin_bswap32(kLastFragment | len)};
  memcpy(copy, &mark, sizeof mark);
  memcpy(copy + sizeof mark, payload, len);
  // For UDP the message type picks the side, not the packet's direction. A payload under 8 bytes
  // counts as a request, and HandleRequest refuses it for its length.
  uint32_t mtype = 0;
  if (len >= 8) {
    memcpy(&mtype, payload + 4, sizeof mtype);
    mtype = pf_ntohl(mtype);
  }
  HandleFrag(kif, pd, s, mtype == 0 ? PF_ALG_SIDE_REQUEST : PF_ALG_SIDE_RESPONSE, copy, len + uint32_t(sizeof mark));
  free(copy, M_TEMP);
  return 0;
}

}  // namespace

// A universal address ends in the port's high and low byte as two decimal numbers. "10.0.0.1.8.1"
// leaves the tail ".8.1" and gives 8 * 256 + 1 = 2049. Returns -1 if the text does not fit. The
// result can be 0, so callers check it with ValidPort.
int pf_sunrpc_port_from_uni_addr(pfi_kif* kif, const char* text, uint32_t len) {
  // The second '.' from the end; the first character is never examined.
  int dots = 0;
  uint32_t at = len;
  while (at > 1 && dots < 2) {
    if (text[--at] == '.') ++dots;
  }
  if (dots < 2) {
    if (Dbg(kif)) printf("%s: failed to find two '.' chars in string\n", kFn);
    return -1;
  }
  uint32_t tail = len - at;
  // This bound keeps the tail and its terminator inside buf.
  if (tail > kMaxUniAddrTail) {
    if (Dbg(kif)) printf("%s: parsed port has too many chars: %d\n", kFn, int(tail + 1));
    return -1;
  }
  char buf[kMaxUniAddrTail + 1];
  memcpy(buf, text + at, tail);
  // The message text is not terminated, and pf_alg_read_uint needs a non-digit to stop at.
  buf[tail] = 0;
  const char* p = buf;
  uint32_t v[2];
  int got = 0;
  while (got < 2 && *p == '.') {
    ++p;
    if (!pf_alg_read_uint(&p, 3, &v[got])) break;
    ++got;
  }
  if (got < 2) {
    if (Dbg(kif)) printf("%s: sscanf found %d values\n", kFn, got);
    return -1;
  }
  // Three digits reach up to 999, so each byte's range is checked here, which also keeps the port
  // at 65535 or below.
  if (v[0] > 255 || v[1] > 255) {
    if (Dbg(kif)) printf("%s: found illegal values in %s\n", kFn, buf);
    return -1;
  }
  return int(v[0] * 256 + v[1]);
}

// One decoder serves both transports. HandlePacket is its entry for each payload, and HandleData
// is reached just through the TCP reassembly.
const pf_alg_decoder pf_sunrpc_decoder = {nullptr,   PF_ALG_SUNRPC, PF_ALG_PROTO_TCP | PF_ALG_PROTO_UDP,
                                          64,        NewSession,    EndSession,
                                          HandlePacket, HandleData};

}  // namespace lumo
