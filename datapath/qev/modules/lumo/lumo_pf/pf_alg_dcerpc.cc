// The DCE RPC gateway: follows connection-oriented conversations with the
// endpoint mapper and the two DCOM services, remembers which presentation
// context is which interface and transfer syntax and which call is which
// operation, and announces the dynamic endpoints the responses name.
//
// Common header (16):
//   0 version 5 | 1 minor | 2 type | 3 flags (1 first fragment, 0x80 object)
//   4 data representation (byte 4 & 0x10: little-endian) | 8 u16 fragment
//   length | 10 u16 authentication length | 12 u32 call id
// Request: 16 alloc hint | 20 u16 context id | 22 u16 opnum | 24 stub
// Response: 16 alloc hint | 20 u16 context id | 22 cancel count | 24 stub
// Bind: 16 max sizes | 20 group | 24 elements (1) | 28 elements:
//   u16 context id | transfer syntaxes (1) | 1 | abstract syntax (20) |
//   transfer syntaxes (20 each)
// Bind ack: 16 max sizes | 20 group | 24 u16 address length | address,
//   padded | results (1) | 3 | results (24 each: u16 result, u16 reason,
//   transfer syntax)
// Everything is read within the fragment, whatever follows it.
#include <netinet/in.h>

#include <cstring>

#include "pf_alg.h"
#include "pf_kern.h"

namespace lumo {

namespace {

constexpr const char* kFn = "pf_dcerpc_handle_data";
// Returned by the handlers and HandleData for a PDU that cannot be followed. It cannot clash with
// a real result, because a fragment length is a 16-bit field and stays at or below 65535.
constexpr uint32_t kMalformed = 0xffffffffu;
constexpr uint32_t kHeader = 16, kRequestHeader = 24, kObjectHeader = 40;
constexpr uint8_t kFirstFragment = 0x01, kObjectUuid = 0x80, kLittleEndian = 0x10;
// Offset of the stub in a response without authentication in front of it. It is also the origin
// from which the NDR64 padding is counted, so alignment is relative to the stub and not to the
// fragment.
constexpr uint32_t kStubAt = 24;
constexpr int kContexts = 8, kCalls = 4, kBindEntries = 8;
constexpr uint8_t kNdr64 = 0x80;
constexpr uint16_t kTowerTcp = 7, kTowerUdp = 8;

// The numbers are the type byte of the common header. kMaxType bounds what CheckHeader accepts,
// and the types up to it that are not listed fall to Dispatch's default case.
enum Pdu : uint8_t {
  kRequest = 0, kResponse = 2, kFault = 3, kBind = 11, kBindAck = 12, kBindNak = 13, kAlter = 14, kAlterResp = 15,
  kCancel = 18, kOrphaned = 19, kMaxType = 19
};
// The value doubles as the index into kInterfaces and as the low seven bits of an info byte, so
// the two lists must keep the same order.
enum Iface : uint8_t { kEpm = 0, kOxid = 1, kScm = 2, kIfaces = 3 };

struct Uuid {
  uint32_t a;
  uint16_t b, c;
  uint8_t d[8];
};
const Uuid kInterfaces[kIfaces] = {
    {0xe1af8308, 0x5d1f, 0x11c9, {0x91, 0xa4, 0x08, 0x00, 0x2b, 0x14, 0xa0, 0xfa}},
    {0x99fcfec4, 0x5260, 0x101b, {0xbb, 0xcb, 0x00, 0xaa, 0x00, 0x21, 0x34, 0x7a}},
    {0x000001a0, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}}};
// The index is significant: 0 is stored as plain NDR and 1 sets the kNdr64 bit when BindAck builds
// the info byte.
const Uuid kSyntaxes[2] = {{0x8a885d04, 0x1ceb, 0x11c9, {0x9f, 0xe8, 0x08, 0x00, 0x2b, 0x10, 0x48, 0x60}},
                           {0x71710533, 0xbeba, 0x4937, {0x83, 0x19, 0xb5, 0xdb, 0xef, 0x9c, 0xcc, 0x36}}};

// An accepted presentation context. BindAck writes these through StoreContext and Request reads
// them to learn which interface a context id stands for. StoreContext keeps at most one slot in
// use per ctx_id.
struct Context {
  uint16_t ctx_id;
  uint8_t info;  // bits 0-6 interface, bit 7 NDR64
  uint8_t in_use;
};
// One element of a bind that named a known interface. The element number is its position in the
// bind, which is how BindAck pairs it with a result, since the results come in the order of the
// elements and carry no context id.
struct BindEntry {
  uint8_t element;
  uint8_t iface;
  uint16_t ctx_id;
};
// A call waiting for its answer. Request fills req for Response to read, while Bind fills the bind
// array for BindAck. The matched count goes on past kBindEntries, so readers must clamp it before
// indexing the array.
struct Call {
  uint32_t call_id;
  uint8_t in_use;
  uint8_t matched;
  union {
    struct {
      uint16_t opnum;
      uint8_t info;
    } req;
    BindEntry bind[kBindEntries];
  };
};
struct DceState {
  pf_alg_reass reass;
  Context ctx[kContexts];
  Call calls[kCalls];
};
// The decoder's descriptor states its state size as the literal 216, and NewSession clears
// sizeof(DceState) bytes. Here that is 24 for reassembly, 32 for contexts and 160 for calls,
// exactly 216, so a larger slot count needs both numbers raised.
static_assert(sizeof(DceState) <= 216);

bool Dbg(pfi_kif* kif) { return pf_dbg(kif, PF_DBG_RPC, 5); }

// For fields that are little-endian whatever the PDU's data representation says: the lengths
// inside towers and the 16-bit characters of binding strings. Numbers of the PDU itself go through
// Pdu_::U16.
uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// One fragment as the decoder reads it: its bytes, byte order and the end
// of its body (the authentication trailer excluded).
struct Pdu_ {
  const uint8_t* p;
  uint32_t end;
  bool le;
  uint8_t type;
  uint32_t call_id;

  // Must be asked before the readers below, which do no bounds check. The sum is made in 64 bits,
  // so an offset or length near the 32-bit limit cannot wrap round and pass.
  bool Has(uint32_t at, uint32_t n) const { return uint64_t(at) + n <= end; }
  uint16_t U16(uint32_t at) const { return le ? uint16_t(p[at] | p[at + 1] << 8) : uint16_t(p[at] << 8 | p[at + 1]); }
  uint32_t U32(uint32_t at) const {
    return le ? uint32_t(p[at]) | uint32_t(p[at + 1]) << 8 | uint32_t(p[at + 2]) << 16 | uint32_t(p[at + 3]) << 24
              : uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 | uint32_t(p[at + 3]);
  }
  // The byte order applies to the two halves as well: little-endian has the low word first,
  // big-endian the high word.
  uint64_t U64(uint32_t at) const {
    uint64_t lo = U32(at), hi = U32(at + 4);
    return le ? lo | hi << 32 : hi | lo << 32;
  }
  // The first three fields follow the PDU's byte order and the last eight bytes are compared as
  // they lie. It reads 16 bytes, so the caller has to have checked them; a version that follows
  // the UUID is not compared.
  bool Is(uint32_t at, const Uuid& u) const {
    return U32(at) == u.a && U16(at + 4) == u.b && U16(at + 6) == u.c && memcmp(p + at + 8, u.d, 8) == 0;
  }
};

struct Ctx {
  pfi_kif* kif;
  pf_pdesc* pd;
  pf_state* s;
  DceState* st;
};

// Takes the port as two bytes in network order and keeps that order. The announced server is the
// source of the packet, which is a response here, and not an address named inside the payload; the
// packet's source port becomes the control port.
void AddPort(const Ctx& c, uint8_t proto, const uint8_t port_be[2]) {
  uint16_t port;
  memcpy(&port, port_be, sizeof port);
  if (Dbg(c.kif)) printf("%s: adding proto: %d, port: %d\n", "pf_dcerpc", proto, pf_ntohs(port));
  pf_alg_announce(c.kif, c.s, c.pd->src, port, proto, c.s->direction, pf_alg_sport(c.pd), 0, PF_ALG_DCERPC);
}

// For ports parsed from text, which are host integers. 49664 is 0xC200 and becomes the bytes C2
// 00, the form in which a tower carries it.
void AddPortHost(const Ctx& c, uint8_t proto, uint32_t port) {
  const uint8_t be[2] = {uint8_t(port >> 8), uint8_t(port)};
  AddPort(c, proto, be);
}

Call* FindCall(DceState* st, uint32_t call_id) {
  for (Call& call : st->calls) {
    if (call.in_use && call.call_id == call_id) return &call;
  }
  return nullptr;
}

// Gives the slot of a call id already in use, else a free one, else null. Preferring the existing
// slot keeps call ids unique among those in use, which FindCall relies on. The slot is not marked
// here: the caller fills it in and sets in_use.
Call* TakeCall(pfi_kif* kif, DceState* st, uint32_t call_id) {
  if (Call* call = FindCall(st, call_id)) {
    if (Dbg(kif)) printf("%s: reusing existing call_id: %d\n", kFn, int(call_id));
    return call;
  }
  for (Call& call : st->calls) {
    if (!call.in_use) return &call;
  }
  return nullptr;
}

}  // namespace

// ---- towers ---------------------------------------------------------------------

void pf_dcerpc_decode_single_epm_tower(pfi_kif* kif, pf_pdesc* pd, pf_state* s, const uint8_t* t, uint32_t len) {
  constexpr const char* fn = "pf_dcerpc_decode_single_epm_tower";
  // No decoder state is needed: AddPort uses the interface, packet and connection, so st may stay
  // null.
  Ctx c{kif, pd, s, nullptr};
  if (len < 2) {
    if (Dbg(kif)) printf("%s: not enough data floors, only %d\n", fn, int(len));
    return;
  }
  uint32_t floors = Le16(t), at = 2;
  // Throughout the loop at never exceeds len, because every advance is checked first; that is what
  // keeps the unsigned len - at from wrapping. A false floor count just ends at the first length
  // that does not fit.
  for (uint32_t f = 0; f < floors; ++f) {
    if (len - at < 2) {
      if (Dbg(kif)) printf("%s: not enough data for lhs #%d, only %d\n", fn, int(f), int(len - at));
      return;
    }
    uint32_t lhs_len = Le16(t + at);
    at += 2;
    if (len - at < lhs_len) {
      if (Dbg(kif)) printf("%s: not enough data for lhs #%d bytes %d, only %d\n", fn, int(f), int(lhs_len), int(len - at));
      return;
    }
    const uint8_t* lhs = t + at;
    at += lhs_len;
    if (len - at < 2) {
      if (Dbg(kif)) printf("%s: not enough data for rhs #%d, only %d\n", fn, int(f), int(len - at));
      return;
    }
    uint32_t rhs_len = Le16(t + at);
    at += 2;
    if (len - at < rhs_len) {
      if (Dbg(kif)) printf("%s: not enough data for rhs #%d bytes %d, only %d\n", fn, int(f), int(rhs_len), int(len - at));
      return;
    }
    const uint8_t* rhs = t + at;
    at += rhs_len;
    if (Dbg(kif)) printf("%s: parsed floor %d with lhs %d bytes, rhs %d bytes\n", fn, int(f), int(lhs_len), int(rhs_len));
    // Counting from zero, the fourth floor names the transport and has the port on its right side.
    // The other floors are still walked, because their lengths are needed to find the next one.
    if (f != 3) continue;
    if (lhs_len == 0) {
      if (Dbg(kif)) printf("%s: lhs is zero\n", fn);
    } else if (rhs_len < 2) {
      if (Dbg(kif)) printf("%s: lhs too small for port\n", fn);
    } else if (lhs[0] == kTowerTcp || lhs[0] == kTowerUdp) {
      AddPort(c, lhs[0] == kTowerTcp ? IPPROTO_TCP : IPPROTO_UDP, rhs);
    }
  }
}

namespace {

// The 32-bit form: each tower has two u32 lengths that must agree, then its bytes padded to a
// multiple of four. The first bad tower ends the walk, since the place of the next one is then
// unknown; ports announced before it stay announced.
void NdrTowers(const Ctx& c, const Pdu_& u, uint32_t at, uint32_t count) {
  constexpr const char* fn = "pf_dcerpc_decode_epm_towers";
  for (uint32_t i = 0; i < count; ++i) {
    if (!u.Has(at, 8)) {
      if (Dbg(c.kif)) printf("%s: not enough data for twr hdr %d: only %d\n", fn, int(i), int(u.end - at));
      return;
    }
    uint32_t tower_len = u.U32(at), n = u.U32(at + 4);
    if (tower_len != n) {
      if (Dbg(c.kif)) printf("%s: mismatched tower sizes: tower_len: %d, count: %d\n", fn, int(tower_len), int(n));
      return;
    }
    at += 8;
    // A tower of 75 bytes takes 76. The rounding is done in 64 bits, since a length such as
    // 0xfffffffe would wrap to 0 in 32 and pass the check below.
    uint64_t padded = (uint64_t(tower_len) + 3) & ~uint64_t(3);
    if (uint64_t(at) + padded > u.end) {
      if (Dbg(c.kif)) printf("%s: not enough data for twr[%d] of size %d, only %d\n", fn, int(i), int(tower_len), int(u.end - at));
      return;
    }
    pf_dcerpc_decode_single_epm_tower(c.kif, c.pd, c.s, u.p + at, uint32_t(padded));
    at += uint32_t(padded);
  }
}

// The NDR64 form has a 12-byte header, a u64 maximum count and a u32 length, of which the low 32
// bits of the first are compared with the second. The body is not padded in the length check, as
// the padding depends on whether another tower follows.
void Ndr64Towers(const Ctx& c, const Pdu_& u, uint32_t at, uint32_t count) {
  constexpr const char* fn = "pf_dcerpc_decode_epm_towers_ndr64";
  for (uint32_t i = 0; i < count; ++i) {
    if (!u.Has(at, 12) || uint32_t(u.U64(at)) != u.U32(at + 8)) return;
    uint32_t tower_len = u.U32(at + 8);
    at += 12;
    if (!u.Has(at, tower_len)) return;
    if (Dbg(c.kif)) printf("%s: processing tower %d, %u bytes\n", fn, int(i), tower_len);
    pf_dcerpc_decode_single_epm_tower(c.kif, c.pd, c.s, u.p + at, tower_len);
    at += tower_len;
    // The next tower begins with a u64 and needs 8-byte alignment, while the last needs only 4.
    // With the header at stub offset 0, a 71-byte tower ends at 83: one byte of padding reaches
    // 84, and four more reach 88 if another tower follows.
    uint32_t pad = (4 - (at - kStubAt) % 4) % 4;
    if (i + 1 < count && ((at - kStubAt + pad) % 8) != 0) pad += 4;
    if (Dbg(c.kif)) printf("%s: trying to eat %u bytes of padding after tower %d\n", fn, pad, int(i));
    if (!u.Has(at, pad)) {
      if (Dbg(c.kif)) printf("%s: not enough for padding after tower %d, wanted %u bytes, but only %u\n", fn, int(i), pad, u.end - at);
      return;
    }
    at += pad;
  }
}

// ---- stub parsers of the responses -------------------------------------------------

void EpmMap(const Ctx& c, const Pdu_& u, bool ndr64) {
  if (!ndr64) {
    if (!u.Has(0, kHeader + 44)) {
      if (Dbg(c.kif)) printf("%s: not enough data for map resp: %d\n", "pf_dcerpc_decode_epm_map_resp", int(u.end - kHeader));
      return;
    }
    uint32_t towers = u.U32(44), actual = u.U32(56);
    if (towers != actual) {
      if (Dbg(c.kif)) printf("%s: NDR mismatch num_towers: %d, actual: %d\n", "pf_dcerpc_decode_epm_map_resp", int(towers), int(actual));
      return;
    }
    // The 64-bit sum is what makes the 32-bit product in the call below exact: once it is known to
    // lie within the fragment, 60 + towers * 4 cannot overflow.
    if (uint64_t(60) + uint64_t(towers) * 4 > u.end) {
      if (Dbg(c.kif)) printf("%s: not enough data for %d tower refs, only %d\n", "pf_dcerpc_decode_epm_map_resp", int(towers), int(u.end - 60));
      return;
    }
    NdrTowers(c, u, 60 + towers * 4, towers);
    return;
  }
  if (!u.Has(0, kHeader + 56)) return;
  uint32_t towers = u.U32(44);
  if (towers != uint32_t(u.U64(64))) return;
  if (uint64_t(72) + uint64_t(towers) * 8 > u.end) return;
  Ndr64Towers(c, u, 72 + towers * 8, towers);
}

// A lookup response lists its entries first and the towers of them all afterwards, so the entries
// have to be stepped over one by one, annotations included, before the same tower walkers can run.
void EpmLookup(const Ctx& c, const Pdu_& u, bool ndr64) {
  constexpr const char* fn = "pf_dcerpc_decode_epm_lookup_resp";
  if (!u.Has(0, kHeader + (ndr64 ? 56 : 44))) {
    if (Dbg(c.kif)) printf("%s: not enough data for lookup resp: %d\n", fn, int(u.end - kHeader));
    return;
  }
  uint32_t entries = u.U32(44);
  uint64_t offset = ndr64 ? u.U64(56) : u.U32(52), actual = ndr64 ? u.U64(64) : u.U32(56);
  if (entries != actual || offset != 0) {
    if (Dbg(c.kif)) {
      printf("%s: bad cvarray header: offset: %lu, actual: %lu, num_entries: %u\n", fn, (unsigned long)offset,
             (unsigned long)actual, entries);
    }
    return;
  }
  // Sizes of an entry's fixed part, the place of its annotation length within it, and the
  // alignment of what follows, for the two syntaxes.
  const uint32_t fixed = ndr64 ? 40 : 28, annot_at = ndr64 ? 32 : 24, align = ndr64 ? 8 : 4;
  uint64_t at = ndr64 ? 72 : 60;
  // The count comes from the packet, but each round consumes at least the fixed part, so the
  // fragment's end limits the loop whatever the count claims.
  for (uint32_t i = 0; i < entries; ++i) {
    if (at + fixed > u.end) {
      if (Dbg(c.kif)) printf("%s: not enough data for annot #%d, only %d\n", fn, int(i), int(u.end - at));
      return;
    }
    // An annotation of 5 bytes takes 8 in either syntax. Rounding keeps the next entry aligned,
    // and in NDR64 also leaves the first tower at a multiple of eight from the stub, as its
    // padding rule expects.
    uint64_t annot = (uint64_t(u.U32(uint32_t(at + annot_at))) + align - 1) & ~uint64_t(align - 1);
    at += fixed;
    if (at + annot > u.end) {
      if (Dbg(c.kif)) printf("%s: not enough data for annot #%d, of size %d, only %d\n", fn, int(i), int(annot), int(u.end - at));
      return;
    }
    if (Dbg(c.kif)) printf("%s: skipped entry #%d with annot_size %d\n", fn, int(i), int(annot));
    at += annot;
  }
  if (ndr64) {
    Ndr64Towers(c, u, uint32_t(at), entries);
  } else {
    NdrTowers(c, u, uint32_t(at), entries);
  }
}

}  // namespace

// Reads the 16-bit characters between the brackets that open and close point to. Returns 0 for a
// non-digit, for a value above 65535 and for empty brackets, and both callers take 0 as no port.
uint32_t pf_dcerpc_get_ushort_port(pfi_kif* kif, const uint8_t* open, const uint8_t* close) {
  uint32_t v = 0;
  for (const uint8_t* ch = open + 2; ch < close; ch += 2) {
    uint16_t c = Le16(ch);
    if (c < '0' || c > '9') {
      if (Dbg(kif)) printf("%s: illegal char in port %d\n", "pf_dcerpc_get_ushort_port", c);
      return 0;
    }
    v = v * 10 + (c - '0');
    // Tested after each digit, so v stays below 65536 before the next multiplication and a long
    // row of digits cannot overflow it.
    if (v >= 65536) return 0;
  }
  if (Dbg(kif)) printf("%s: port now %d\n", "pf_dcerpc_get_ushort_port", int(v));
  return v;
}

namespace {

// Does not follow the structure of the stub; it scans it for bracketed numbers in 16-bit steps. A
// later '[' replaces an earlier one, and each closed pair is tried by itself. No tower id is read
// here, so the port gets the protocol of the control connection.
void RemoteScm(const Ctx& c, const Pdu_& u) {
  if (!u.Has(kStubAt, 2)) {
    if (Dbg(c.kif)) printf("%s: hit end, returning\n", "pf_dcerpc_decode_remote_scm_resp");
    return;
  }
  const uint8_t* open = nullptr;
  for (uint32_t at = kStubAt; at + 2 <= u.end; at += 2) {
    uint16_t ch = Le16(u.p + at);
    if (ch == '[') {
      open = u.p + at;
    } else if (ch == ']' && open) {
      if (uint32_t port = pf_dcerpc_get_ushort_port(c.kif, open, u.p + at)) AddPortHost(c, c.pd->proto, port);
      open = nullptr;
    }
  }
}

// The stub holds an array size at 28, then the string array: its entry count at 32, the offset of
// its security part at 34 and the bindings from 36. Sizes and offsets count 16-bit units, hence
// the doubling.
void Oxid(const Ctx& c, const Pdu_& u) {
  constexpr const char* fn = "pf_dcerpc_decode_oxid_resp";
  if (!u.Has(kStubAt, 8)) {
    if (Dbg(c.kif)) printf("%s: not enough data for array_size, only %d\n", fn, int(u.end - kStubAt));
    return;
  }
  uint32_t size = u.U32(28);
  if (size < 2 || uint64_t(32) + uint64_t(size) * 2 > u.end) {
    if (Dbg(c.kif)) printf("%s: not enough data for DUALSTRINGARRAY.  need %d, only %d\n", fn, int(size) * 2, int(u.end - 32));
    return;
  }
  uint32_t entries = u.U16(32), sec = u.U16(34);
  if (entries != size) {
    if (Dbg(c.kif)) printf("%s: num_entries(%d) mismatch with array_size(%d).\n", fn, int(entries), int(size));
    return;
  }
  // Keeps the bindings inside the bytes checked above. For a size of 10 those end at 32 + 20 = 52,
  // and the largest offset allowed, 8, gives an end of 36 + 16 = 52. A size of at least 2 keeps
  // the subtraction from going below zero.
  if (sec > entries || uint64_t(sec) * 2 > uint64_t(size) * 2 - 4) {
    if (Dbg(c.kif)) printf("%s: sec_offset(%d) too big for num_entries(%d).\n", fn, int(sec), int(entries));
    return;
  }
  uint32_t at = 36, end = 36 + sec * 2;
  // A binding is a tower id and a zero-terminated string such as host[49664]; an id of 0 ends the
  // list. The string is read to its terminator before the id is judged, so that an unknown
  // protocol can be skipped with at already on the next binding.
  while (at + 2 <= end) {
    uint16_t tower = Le16(u.p + at);
    at += 2;
    if (tower == 0) {
      if (Dbg(c.kif)) printf("%s: found end of bindings\n", fn);
      return;
    }
    const uint8_t *open = nullptr, *close = nullptr;
    for (;;) {
      if (at + 2 > end) {
        if (Dbg(c.kif)) printf("%s: not enough data for chr, only %d\n", fn, int(end - at));
        return;
      }
      uint16_t ch = Le16(u.p + at);
      at += 2;
      if (ch == 0) break;
      if (ch == '[' && !open) open = u.p + at - 2;
      if (ch == ']' && !close) close = u.p + at - 2;
    }
    if (tower != kTowerTcp && tower != kTowerUdp) {
      if (Dbg(c.kif)) printf("%s: unknown proto(%d), ignoring\n", fn, tower);
      continue;
    }
    if (open && close && open < close) {
      if (uint32_t port = pf_dcerpc_get_ushort_port(c.kif, open, close)) {
        AddPortHost(c, tower == kTowerTcp ? IPPROTO_TCP : IPPROTO_UDP, port);
      }
    }
  }
}

// ---- PDUs --------------------------------------------------------------------------

uint32_t Request(const Ctx& c, const Pdu_& u) {
  constexpr const char* fn = "pf_dcerpc_handle_request";
  if (!u.Has(0, kHeader + 8)) {
    if (Dbg(c.kif)) printf("%s: not enough data for rqst hdr: %d\n", fn, int(u.end - kHeader));
    return kMalformed;
  }
  uint16_t ctx_id = u.U16(20), opnum = u.U16(22);
  const Context* ctx = nullptr;
  for (const Context& x : c.st->ctx) {
    if (x.in_use && x.ctx_id == ctx_id) ctx = &x;
  }
  if (!ctx) {
    if (Dbg(c.kif)) printf("%s: ignoring call_id: %d to unsaved ctx_id: %d\n", fn, int(u.call_id), ctx_id);
    return 0;
  }
  uint8_t iface = ctx->info & ~kNdr64;
  // Filtering comes before TakeCall so that operations with no endpoints to read do not use up the
  // four slots. For kScm every operation is recorded.
  if ((iface == kEpm && opnum != 2 && opnum != 3) || (iface == kOxid && opnum != 0 && opnum != 4)) {
    if (Dbg(c.kif)) printf("%s: ignoring call_id: %d to opnum: %d\n", fn, int(u.call_id), opnum);
    return 0;
  }
  Call* call = TakeCall(c.kif, c.st, u.call_id);
  if (!call) {
    if (Dbg(c.kif)) printf("%s: no unused call entries for rqst, call_id: %d\n", fn, int(u.call_id));
    return 0;
  }
  memset(call, 0, sizeof *call);
  call->call_id = u.call_id;
  call->in_use = 1;
  call->req.opnum = opnum;
  call->req.info = ctx->info;
  if (Dbg(c.kif)) {
    printf("%s: recorded callid %d to opnum %d of pf_dcerpc_if: %d (%s)\n", fn, int(u.call_id), opnum, iface,
           (ctx->info & kNdr64) ? "ndr64" : "ndr32");
  }
  return 0;
}

// Serves bind and alter context alike. It records which elements ask for a known interface;
// whether they are granted, and in which transfer syntax, is learnt from the answer in BindAck.
uint32_t Bind(const Ctx& c, const Pdu_& u) {
  constexpr const char* fn = "pf_dcerpc_handle_bind";
  Call* call = TakeCall(c.kif, c.st, u.call_id);
  if (!call) {
    if (Dbg(c.kif)) printf("%s: no unused call entries for bind, call_id: %d\n", fn, int(u.call_id));
    return kMalformed;
  }
  // Clearing also drops in_use, which is set again at the end. A bind found malformed on the way
  // therefore leaves a free slot and not a half-filled one.
  memset(call, 0, sizeof *call);
  if (!u.Has(0, kHeader + 12)) {
    if (Dbg(c.kif)) printf("%s: not enough data for bind_hdr: %d\n", fn, int(u.end - kHeader));
    return kMalformed;
  }
  uint32_t elements = u.p[24], at = 28;
  for (uint32_t e = 0; e < elements; ++e) {
    if (!u.Has(at, 24)) {
      if (Dbg(c.kif)) printf("%s: not enough data for bind ctx(%d): only %d bytes\n", fn, int(e), int(u.end - at));
      return kMalformed;
    }
    uint16_t ctx_id = u.U16(at);
    uint32_t xfers = u.p[at + 2];
    uint32_t syntax = at + 4;
    if (!u.Has(at + 24, xfers * 20)) {
      if (Dbg(c.kif)) printf("%s: not enough data for ctx(%d), xfer syntax %d: only %d bytes\n", fn, int(e), int(xfers), int(u.end - at));
      return kMalformed;
    }
    // The offered transfer syntaxes are skipped, not read. An element at 28 with two of them puts
    // the next at 28 + 24 + 40 = 92.
    at += 24 + xfers * 20;
    int iface = -1;
    for (int i = 0; i < kIfaces && iface < 0; ++i) {
      if (u.Is(syntax, kInterfaces[i])) iface = i;
    }
    if (iface < 0) continue;
    if (Dbg(c.kif)) printf("%s: will process rpc-if %d\n", fn, iface);
    if (call->matched < kBindEntries) {
      call->bind[call->matched] = {uint8_t(e), uint8_t(iface), ctx_id};
    } else if (Dbg(c.kif)) {
      printf("%s: bind array full, entry %d\n", fn, int(e));
    }
    // Counts elements that no longer fit the array too; BindAck limits the count to kBindEntries.
    if (call->matched < 255) ++call->matched;
  }
  call->call_id = u.call_id;
  call->in_use = 1;
  if (Dbg(c.kif)) printf("%s: recording call_id: %d\n", fn, int(u.call_id));
  return 0;
}

// Looks for the same context id first and for a free slot only afterwards, so binding an id again
// replaces its entry. With all eight slots taken by other ids the context is not recorded, and
// Request then ignores calls on it.
void StoreContext(const Ctx& c, uint16_t ctx_id, uint8_t info) {
  Context* slot = nullptr;
  for (Context& x : c.st->ctx) {
    if (x.in_use && x.ctx_id == ctx_id) slot = &x;
  }
  for (Context& x : c.st->ctx) {
    if (!slot && !x.in_use) slot = &x;
  }
  if (!slot) {
    if (Dbg(c.kif)) printf("%s: no room to record ctx_id %d\n", "pf_dcerpc_handle_bind_ack", ctx_id);
    return;
  }
  *slot = {ctx_id, info, 1};
}

uint32_t BindAck(const Ctx& c, const Pdu_& u) {
  constexpr const char* fn = "pf_dcerpc_handle_bind_ack";
  Call* found = FindCall(c.st, u.call_id);
  if (!found) {
    if (Dbg(c.kif)) printf("%s: bind-ack didn't find call-id: %d\n", fn, int(u.call_id));
    return 0;
  }
  // Works on a copy so that the slot can be given back at once, and the returns below for a
  // malformed answer do not keep it occupied.
  Call call = *found;
  found->in_use = 0;
  if (!u.Has(0, kHeader + 10)) {
    if (Dbg(c.kif)) printf("%s: not enough data for bind_ack_hdr: %d\n", fn, int(u.end - kHeader));
    return kMalformed;
  }
  uint32_t sec = u.U16(24);
  // The secondary address starts at 26 and the results at the next multiple of four. A length of 4
  // gives 10 + 4 = 14, rounded to 16, so the results header is at 32.
  uint32_t at = kHeader + ((10 + sec + 3) & ~3u);
  if (at > u.end) {
    if (Dbg(c.kif)) printf("%s: not enough data for sec_addr_len(%d), only %d\n", fn, int(sec), int(u.end - kHeader));
    return kMalformed;
  }
  if (!u.Has(at, 4)) {
    if (Dbg(c.kif)) printf("%s: not enough data for results hdr, only %d\n", fn, int(u.end - at));
    return kMalformed;
  }
  uint32_t results = u.p[at];
  at += 4;
  uint32_t stored = call.matched < kBindEntries ? call.matched : kBindEntries;
  // The step of 24 is in the loop header so that the continue statements below, for refused or
  // unknown contexts, still move on to the next result.
  for (uint32_t k = 0; k < results; ++k, at += 24) {
    if (!u.Has(at, 24)) {
      if (Dbg(c.kif)) printf("%s: not enough data for result num %d hdr, only %d\n", fn, int(k), int(u.end - at));
      return kMalformed;
    }
    if (u.U16(at) != 0) continue;
    const BindEntry* entry = nullptr;
    for (uint32_t i = 0; i < stored; ++i) {
      if (call.bind[i].element == k) entry = &call.bind[i];
    }
    if (!entry) {
      if (Dbg(c.kif)) printf("%s: didn't find single bind rqst: %d\n", fn, int(k));
      continue;
    }
    int syntax = u.Is(at + 4, kSyntaxes[0]) ? 0 : u.Is(at + 4, kSyntaxes[1]) ? 1 : -1;
    if (syntax < 0) {
      if (Dbg(c.kif)) printf("%s: rpc_if %d bound with unknown xfer syntax\n", fn, entry->iface);
      continue;
    }
    // Interface 2 accepted with NDR64 gives 0x82, with plain NDR 0x02. Request and Response take
    // the two parts out again with kNdr64 as the mask.
    StoreContext(c, entry->ctx_id, uint8_t(syntax * kNdr64 + entry->iface));
    if (Dbg(c.kif)) printf("%s: recorded bind of ctx_id %d to pf_dcerpc_if: %d, ndr%s\n", fn, entry->ctx_id, entry->iface, syntax ? "64" : "32");
  }
  return 0;
}

// Only the recorded call tells which parser fits and in which syntax, so a response without one is
// ignored. The slot is freed before parsing, whatever the parser makes of the stub.
uint32_t Response(const Ctx& c, const Pdu_& u) {
  constexpr const char* fn = "pf_dcerpc_handle_response";
  if (!u.Has(0, kHeader + 8)) {
    if (Dbg(c.kif)) printf("%s: not enough data for resp hdr: %d\n", fn, int(u.end - kHeader));
    return kMalformed;
  }
  Call* found = FindCall(c.st, u.call_id);
  if (!found) {
    if (Dbg(c.kif)) printf("%s: ignoring reply to unrecorded callid: %d\n", fn, int(u.call_id));
    return 0;
  }
  Call call = *found;
  found->in_use = 0;
  bool ndr64 = call.req.info & kNdr64;
  switch (call.req.info & ~kNdr64) {
    case kOxid:
      Oxid(c, u);
      break;
    case kScm:
      RemoteScm(c, u);
      break;
    case kEpm:
      if (call.req.opnum == 3) EpmMap(c, u, ndr64);
      if (call.req.opnum == 2) EpmLookup(c, u, ndr64);
      break;
    default:
      break;
  }
  return 0;
}

// The header's own checks; the fragment length, or kMalformed.
uint32_t CheckHeader(pfi_kif* kif, const uint8_t* d, uint32_t len, Pdu_* u) {
  if (len < kHeader) {
    if (Dbg(kif)) printf("%s: not enough for common header: %d bytes\n", kFn, int(len));
    return kMalformed;
  }
  u->p = d;
  u->le = d[4] & kLittleEndian;
  u->type = d[2];
  uint32_t frag = u->le ? Le16(d + 8) : uint32_t(d[8] << 8 | d[9]);
  uint32_t auth = u->le ? Le16(d + 10) : uint32_t(d[10] << 8 | d[11]);
  // The smallest header for the type: 24 for a request or response, 40 for a request with an
  // object UUID, 16 for the rest. With authentication the fragment must also hold its 8-byte
  // header and its value; a plain request with 16 bytes of it needs 24 + 16 + 8 = 48.
  uint32_t head = d[2] == kRequest ? ((d[3] & kObjectUuid) ? kObjectHeader : kRequestHeader)
                  : d[2] == kResponse ? kRequestHeader
                                      : kHeader;
  if (d[0] != 5 || d[1] > 1 || d[2] > kMaxType || frag < head + (auth ? auth + 8 : 0)) {
    if (Dbg(kif)) printf("%s: not valid dcerpc header\n", kFn);
    return kMalformed;
  }
  // Cannot go below zero, as the check above requires the fragment to be longer than auth. It is
  // still the length the header claims; HandleData compares that with the bytes present before the
  // body is read.
  u->end = frag - auth;
  u->call_id = u->le ? uint32_t(d[12]) | uint32_t(d[13]) << 8 | uint32_t(d[14]) << 16 | uint32_t(d[15]) << 24
                     : uint32_t(d[12]) << 24 | uint32_t(d[13]) << 16 | uint32_t(d[14]) << 8 | uint32_t(d[15]);
  return frag;
}

// A PDU of the wrong side gives the session up.
bool RightSide(pfi_kif* kif, const pf_pdesc* pd, const Pdu_& u) {
  bool request = u.type == kRequest || u.type == kBind || u.type == kAlter;
  bool response = u.type == kResponse || u.type == kBindAck || u.type == kAlterResp;
  if ((request && pd->sidx != PF_ALG_SIDE_REQUEST) || (response && pd->sidx != PF_ALG_SIDE_RESPONSE)) {
    if (Dbg(kif)) printf("%s: pdu (%d) in wrong direction!\n", kFn, u.type);
    return false;
  }
  return true;
}

uint32_t Dispatch(const Ctx& c, const Pdu_& u) {
  switch (u.type) {
    case kRequest:
      return Request(c, u);
    case kBind:
    case kAlter:
      return Bind(c, u);
    case kBindAck:
    case kAlterResp:
      return BindAck(c, u);
    case kResponse:
      return Response(c, u);
    case kFault:
    case kBindNak:
    case kCancel:
    case kOrphaned:
      // These end a call without an answer to parse, so its slot is released for another call.
      if (Call* call = FindCall(c.st, u.call_id)) {
        call->in_use = 0;
      } else if (Dbg(c.kif)) {
        printf("%s: ignoring other pdu type (%d) to unrecorded callid: %d\n", "pf_dcerpc_handle_others", u.type,
               int(u.call_id));
      }
      return 0;
    default:
      if (Dbg(c.kif)) printf("%s: ignoring PDU type: %d\n", kFn, u.type);
      return 0;
  }
}

int NewSession(pfi_kif* kif, pf_alg_state* as) {
  // Zeroing marks all context and call slots free and leaves no reassembly buffer pending.
  memset(as->data, 0, sizeof(DceState));
  if (Dbg(kif)) printf("%s: new session\n", "pf_dcerpc_new_session");
  return 0;
}

void EndSession(pfi_kif* kif, pf_alg_state* as) {
  if (Dbg(kif)) printf("%s: kif: %s\n", "pf_dcerpc_end_session", kif->pfik_name);
  pf_alg_desegment_end(&pf_alg_data<DceState>(as)->reass);
}

DceState* StateOf(pf_state* s) { return pf_alg_data<DceState>(static_cast<pf_alg_state*>(s->alg_state)); }

// The result tells the caller how to proceed: kMalformed, a number above len when that many bytes
// are wanted before it is called again, or the length of the fragment dealt with.
uint32_t HandleData(pfi_kif* kif, mbuf*, pf_pdesc* pd, pf_state* s, uint8_t* data, uint32_t len) {
  if (Dbg(kif)) printf("%s: pf_dcerpc_handle_data, have %d bytes of data\n", kFn, int(len));
  Pdu_ u{};
  uint32_t frag = CheckHeader(kif, data, len, &u);
  if (frag == kMalformed) return kMalformed;
  // Must precede any read of the body. CheckHeader touches just the 16 header bytes, while u.end
  // may lie beyond the data until this test has passed.
  if (frag > len) {
    if (Dbg(kif)) printf("%s: requesting deseg. have %d, want %d bytes\n", kFn, int(len), int(frag));
    return frag;
  }
  // Later fragments continue a stub and have no header fields of their own to act on. They are
  // consumed whole, so parsing covers what the first fragment of a PDU holds.
  if (!(data[3] & kFirstFragment)) {
    if (Dbg(kif)) printf("%s: skipping non-first frag\n", kFn);
    return frag;
  }
  if (!RightSide(kif, pd, u)) return kMalformed;
  Ctx c{kif, pd, s, StateOf(s)};
  // A handler's 0 means carry on, also when it ignored the PDU, and is turned into the fragment
  // length here.
  return Dispatch(c, u) == kMalformed ? kMalformed : frag;
}

// Does no parsing: fragments need not line up with packets, so the payload goes to the stream
// reassembly with this session's record, and HandleData is written to work on whole fragments.
int HandlePacket(pfi_kif* kif, mbuf* m, pf_pdesc* pd, pf_state* s, uint8_t* payload, uint32_t len) {
  return pf_alg_desegment_packet(kif, m, pd, s, &StateOf(s)->reass, payload, len);
}

}  // namespace

const pf_alg_decoder pf_dcerpc_decoder = {nullptr,    PF_ALG_DCERPC, PF_ALG_PROTO_TCP | PF_ALG_PROTO_UDP,
                                          216,        NewSession,    EndSession,
                                          HandlePacket, HandleData};

}  // namespace lumo
