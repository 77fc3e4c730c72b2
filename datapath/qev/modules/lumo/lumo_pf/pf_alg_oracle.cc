// The Oracle TNS gateway: watches the listener's replies for a redirect to
// another port of the same server, announces that port and stops watching.
//
// TNS packet:
//   0       2       4    5    6       8                10
//  +-------+-------+----+----+-------+----------------+------ ...
//  |length |pkt sum|type|    |hdr sum|redirect length |text
//  +-------+-------+----+----+-------+ or data flags  +------ ...
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "pf_alg.h"
#include "pf_kern.h"

namespace lumo {

namespace {

constexpr uint8_t kRedirect = 5, kData = 6;
// The eight header bytes and the two-byte field after them come before the text, in REDIRECT and
// DATA packets alike.
constexpr uint32_t kTextAt = 10;
// Marks a redirect whose text cannot be used. A packet length has 16 bits, so no text can be this
// long; the next DATA packet fails the length test in Data and merely clears the mark.
constexpr uint32_t kIncomplete = 0xffffffffu;
constexpr uint32_t kMaxPortDigits = 10;

// Matches the bytes on the wire, which is why it is packed and its size asserted: Redirect finds
// the length field directly behind it.
struct __attribute__((packed)) TnsHeader {
  uint16_t length;  // big-endian, the whole packet
  uint16_t packet_sum;
  uint8_t type;
  uint8_t reserved;
  uint16_t header_sum;
};
static_assert(sizeof(TnsHeader) == 8);

struct OracleState {
  // Zero when no redirect is open, otherwise the text length still expected in a DATA packet, or
  // kIncomplete.
  uint32_t pending;
};

bool Dbg(pfi_kif* kif) { return pf_dbg(kif, PF_DBG_ORACLE, 5); }

uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

}  // namespace

// Announces the first port named after an address in the text.
// "(ADDRESS=(PROTOCOL=tcp)(HOST=db)(PORT=1526))" gives 1526. The host in the text is not
// consulted: the port is expected on the server that sent the packet.
void pf_oracle_decode_redirect_string(pfi_kif* kif, pf_pdesc* pd, pf_state* s, const uint8_t* text, uint32_t len) {
  constexpr const char* fn = "pf_oracle_decode_redirect_string";
  // A copy is needed because the text has no terminator and the keywords may come in either case.
  // If the allocation fails, nothing is announced.
  auto* copy = static_cast<char*>(malloc(size_t(len) + 1, M_TEMP, M_NOWAIT));
  if (!copy) return;
  for (uint32_t i = 0; i < len; ++i) {
    char c = char(text[i]);
    copy[i] = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
  }
  copy[len] = 0;
  if (Dbg(kif)) printf("%s: %s: upper'd str: %s\n", kif->pfik_name, fn, copy);
  const char* address = strstr(copy, "(ADDRESS=");
  // The search starts at the address, so a port that stands before it is not picked up.
  const char* port = address ? strstr(address, "(PORT=") : nullptr;
  if (!address) {
    if (Dbg(kif)) printf("%s: %s: ADDRESS= not found\n", kif->pfik_name, fn);
  } else if (!port) {
    if (Dbg(kif)) printf("%s: %s: port not found: %s\n", kif->pfik_name, fn, copy);
  } else {
    const char* p = port + strlen("(PORT=");
    uint32_t v = 0;
    if (!pf_alg_read_uint(&p, kMaxPortDigits, &v)) {
      if (Dbg(kif)) printf("%s: %s: failed to parse port:%s.  sscanf returned :%d\n", kif->pfik_name, fn, copy, 0);
    } else if (v >= 65536) {
      if (Dbg(kif)) printf("%s: %s: port out of range:%d\n", kif->pfik_name, fn, int(v));
    } else {
      pf_alg_announce(kif, s, pd->src, pf_htons(uint16_t(v)), IPPROTO_TCP, s->direction, pf_alg_sport(pd), 1,
                      PF_ALG_ORACLE);
    }
  }
  free(copy, M_TEMP);
}

namespace {

// A REDIRECT packet of r bytes; true when the session is done with.
bool Redirect(pfi_kif* kif, pf_pdesc* pd, pf_state* s, OracleState* st, const uint8_t* p, uint32_t r) {
  // Too short to hold the redirect length, so there is nothing to wait for by size.
  if (r < kTextAt) {
    st->pending = kIncomplete;
    return false;
  }
  uint32_t m = Be16(p + sizeof(TnsHeader));
  if (Dbg(kif)) printf("%s: pf_oracle_decode_tns_redirect: redir_len: %u\n", kif->pfik_name, m);
  // The text is in this packet: with r = 58 and m = 48, the 48 bytes after offset 10 are enough.
  // All bytes present are decoded, even if there are more than m.
  if (r - kTextAt >= m) {
    if (r == kTextAt && m == 0) return true;
    pf_oracle_decode_redirect_string(kif, pd, s, p + kTextAt, r - kTextAt);
    return true;
  }
  // Only the length came, and the text is to follow in a DATA packet: r = 10 with m = 48 leaves 48
  // pending.
  if (r == kTextAt) {
    st->pending = m;
    return false;
  }
  if (Dbg(kif)) {
    printf("%s: pf_oracle_decode_tns_redirect: illegal redir_len: %u, but len is: %d\n", kif->pfik_name, m, int(r));
  }
  // Part of the text is here, such as 20 bytes of 48. The pieces are not joined, so the redirect
  // is given up.
  st->pending = kIncomplete;
  return false;
}

void Data(pfi_kif* kif, pf_pdesc* pd, pf_state* s, OracleState* st, const uint8_t* p, uint32_t r) {
  if (r >= kTextAt) {
    if (Dbg(kif)) printf("%s: pf_oracle_decode_tns_data_redirect: redir_len: %u\n", kif->pfik_name, st->pending);
    // Here the two bytes before the text are data flags, so the length to compare with is the one
    // Redirect stored.
    if (st->pending <= r - kTextAt) {
      pf_oracle_decode_redirect_string(kif, pd, s, p + kTextAt, r - kTextAt);
    } else if (Dbg(kif)) {
      printf("%s: pf_oracle_decode_tns_data_redirect: illegal redir_len: %u, but len is: %d\n", kif->pfik_name,
             st->pending, int(r));
    }
  }
  // Cleared whatever the outcome, so a redirect gets one DATA packet and no more.
  st->pending = 0;
}

int NewSession(pfi_kif* kif, pf_alg_state* as) {
  // Redirects come from the listener, so the client's side of the connection is of no interest.
  as->flags |= PF_ALG_IGNORE_REQUEST;
  memset(as->data, 0, sizeof(OracleState));
  if (Dbg(kif)) printf("%s: new session\n", kif->pfik_name);
  return 0;
}

void EndSession(pfi_kif* kif, pf_alg_state*) {
  if (Dbg(kif)) printf("%s: pf_oracle_end_session: kif %s\n", kif->pfik_name, kif->pfik_name);
}

int HandlePacket(pfi_kif* kif, mbuf*, pf_pdesc* pd, pf_state* s, uint8_t* payload, uint32_t len) {
  auto* as = static_cast<pf_alg_state*>(s->alg_state);
  auto* st = pf_alg_data<OracleState>(as);
  const uint8_t* p = payload;
  uint32_t r = len;
  while (r > 0) {
    if (Dbg(kif)) printf("%s: pf_oracle_handle_tns: len: %u\n", kif->pfik_name, r);
    if (r < sizeof(TnsHeader)) {
      if (Dbg(kif)) printf("%s: pf_oracle_handle_packet: too small for tns header, ignoring: %u\n", kif->pfik_name, r);
      pf_alg_ignore_session(kif, as);
      return 0;
    }
    TnsHeader h;
    memcpy(&h, p, sizeof h);
    uint32_t n = pf_ntohs(h.length);
    if (Dbg(kif)) printf("%s: pf_oracle_handle_tns: tns_pkt_len: %d, len: %u\n", kif->pfik_name, int(n), r);
    // The lower bound makes each round advance by at least a header, and the upper one keeps r
    // from wrapping below zero. A payload of 70 bytes may hold packets of 12 and 58. A packet that
    // runs past the payload ends the watching, but the traffic itself passes.
    if (n < sizeof(TnsHeader) || n > r) {
      if (Dbg(kif)) printf("%s: pf_oracle_handle_packet: bogus tns_pkt_len: %d, len: %u\n", kif->pfik_name, int(n), r);
      pf_alg_ignore_session(kif, as);
      return 0;
    }
    // Each packet is read within its own length.
    if (h.type == kRedirect) {
      if (Redirect(kif, pd, s, st, p, n)) {
        pf_alg_ignore_session(kif, as);
        return 0;
      }
    } else if (h.type == kData) {
      // DATA packets are ordinary traffic unless a redirect is open, so the others are stepped
      // over unread.
      if (st->pending) Data(kif, pd, s, st, p, n);
    } else if (Dbg(kif)) {
      printf("%s: pf_oracle_handle_packet: unwanted tns_pkt_type: %d\n", kif->pfik_name, h.type);
    }
    p += n;
    r -= n;
  }
  return 0;
}

}  // namespace

// The session asks for 8 bytes of data, of which OracleState uses the first 4.
const pf_alg_decoder pf_oracle_decoder = {nullptr, PF_ALG_ORACLE, PF_ALG_PROTO_TCP, 8, NewSession, EndSession,
                                          HandlePacket, nullptr};

}  // namespace lumo
