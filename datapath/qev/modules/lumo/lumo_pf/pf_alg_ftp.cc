// The FTP gateway: reads the control connection line by line and announces
// the data connection of each PASV/227, EPSV/229, PORT and EPRT.  Addresses
// named in the commands and replies must be those of the control
// connection's ends; a mismatch is a violation, which drops the packet only
// on interfaces under the protocol-conformance testing flag.
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "pf_alg.h"
#include "pf_kern.h"

namespace lumo {

namespace {

// The helpers below log under this one name, whichever of them prints the message.
constexpr const char* kFn = "pf_ftp_handle_line";
// Size of the working copy of a line, terminator included, so the parsers see at most its first 99
// bytes.
constexpr size_t kLineCopy = 100;
// Ten digits are enough for the largest 32-bit value, 4294967295.
constexpr uint32_t kMaxNumberDigits = 10;

// Kept per control connection: which passive command still waits for its reply. Request sets one
// flag and clears the other, so the latest command wins.
struct FtpState {
  uint8_t pasv_pending;
  uint8_t epsv_pending;
};

// kNext goes on to the following line whether or not this one was understood; kViolation makes
// HandlePacket return 1 at once.
enum class Line { kNext, kViolation };

// Only the line is folded to upper case, so word has to be given in upper case.
bool StartsWith(const uint8_t* line, uint32_t len, const char* word) {
  size_t n = strlen(word);
  if (len < n) return false;
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = line[i];
    if (c >= 'a' && c <= 'z') c = uint8_t(c - 'a' + 'A');
    if (c != uint8_t(word[i])) return false;
  }
  return true;
}

// The payload has no terminator, but strchr and the number parser need one. What lies beyond the
// copy is cut off without notice.
void Copy(const uint8_t* line, uint32_t len, char out[kLineCopy]) {
  size_t n = len < kLineCopy - 1 ? len : kLineCopy - 1;
  memcpy(out, line, n);
  out[n] = 0;
}

void SkipBlanks(const char** p) {
  while (**p == ' ' || **p == '\t' || **p == '\r' || **p == '\n') ++*p;
}

// Blanks are accepted before a number, as sscanf does, but not after it: "10, 0" reads as two
// numbers, while "10 ,0" fails at the separator.
bool Number(const char** p, uint32_t* v) {
  SkipBlanks(p);
  return pf_alg_read_uint(p, kMaxNumberDigits, v);
}

bool SameAddr(const pf_addr* a, const pf_addr* b, uint8_t af) { return pf_addr_compare(a, b, af) == 0; }

pf_addr V4(uint32_t host) {
  pf_addr a{};
  a.addr32[0] = __builtin_bswap32(host);
  return a;
}

FtpState* StateOf(pf_state* s) { return pf_alg_data<FtpState>(static_cast<pf_alg_state*>(s->alg_state)); }

// Without the testing flag a mismatch has a milder result: the line is skipped and nothing is
// announced for it, but the packet goes on.
Line Violation(pfi_kif* kif) {
  return (kif->flags & PF_KIF_FLAG_ENABLE_ICSA_TESTING_OPS) ? Line::kViolation : Line::kNext;
}

}  // namespace

// Reads the six numbers of PORT and 227: four address bytes, then the high and low byte of the
// port. "192,0,2,1,4,1" gives 0xc0000201 and 4 * 256 + 1 = 1025. Both results are in host order
// and are written only when all six numbers pass; text after the sixth is ignored.
int pf_ftp_scan_ip_port(pfi_kif* kif, const char* text, uint32_t* addr, uint16_t* port) {
  if (pf_dbg(kif, PF_DBG_FTP, 5)) printf("%s: sscanf-ing : %s\n", "pf_ftp_scan_ip_port", text);
  uint32_t nums[6];
  const char* p = text;
  int got = 0;
  for (; got < 6; ++got) {
    // Each number after the first needs its comma right away. At the end of the text the
    // terminator fails this test, which stops the scan.
    if (got > 0 && *p++ != ',') break;
    if (!Number(&p, &nums[got])) break;
  }
  if (got < 6) {
    if (pf_dbg(kif, PF_DBG_FTP, 5)) printf("%s: failed to sscanf vals, sscanf returned: %d\n", "pf_ftp_scan_ip_port", got);
    return -1;
  }
  for (int i = 0; i < 6; ++i) {
    if (nums[i] > 255) {
      if (pf_dbg(kif, PF_DBG_FTP, 5)) {
        printf("%s: vals contain illegal number, i:%d, nums[i]:%d\n", "pf_ftp_scan_ip_port", i, int(nums[i]));
      }
      return -1;
    }
  }
  *addr = nums[0] << 24 | nums[1] << 16 | nums[2] << 8 | nums[3];
  *port = uint16_t(nums[4] << 8 | nums[5]);
  if (pf_dbg(kif, PF_DBG_FTP, 5)) printf("%s: ip: %x, port: %d\n", "pf_ftp_scan_ip_port", *addr, *port);
  return 0;
}

int pf_ftp_parse_extended(pfi_kif* kif, char* text, uint32_t* af, uint32_t* addr, uint16_t* port) {
  constexpr const char* fn = "pf_ftp_parse_extended";
  bool dbg = pf_dbg(kif, PF_DBG_FTP, 5);
  char d = text[0];
  // Any visible ASCII character may serve as the delimiter. Empty text fails here as well, before
  // the byte after its terminator is looked at.
  if (d < '!' || d > '~') {
    if (dbg) printf("%s: delim is illegal: %d\n", fn, d);
    return -1;
  }
  char* family = text + 1;
  char* second = strchr(family, d);
  if (!second) {
    if (dbg) printf("%s: second delimiter not found\n", fn);
    return -1;
  }
  *second = 0;
  uint32_t fam = 0;
  const char* fp = family;
  // An empty family is normal in a 229 reply and counts as 0; so does one that is not a number.
  if (!Number(&fp, &fam)) fam = 0;
  if (fam > 255) {
    if (dbg) printf("%s: address family value illegal: %d\n", fn, int(fam));
    return -1;
  }
  char* host = second + 1;
  char* third = strchr(host, d);
  if (!third) {
    if (dbg) printf("%s: third delimiter not found\n", fn);
    return -1;
  }
  *third = 0;
  // Only an IPv4 host is parsed. For other families the field is just stepped over.
  if (fam == 1) {
    uint32_t ip[4];
    const char* hp = host;
    int got = 0;
    for (; got < 4; ++got) {
      if (got > 0 && *hp++ != '.') break;
      if (!Number(&hp, &ip[got])) break;
    }
    if (got < 4) {
      if (dbg) printf("%s: failed to sscanf vals, sscanf returned: %d\n", fn, got);
      return -1;
    }
    for (int i = 0; i < 4; ++i) {
      if (ip[i] > 255) {
        if (dbg) printf("%s: vals contain illegal number, i:%d, ip[i]:%d\n", fn, i, int(ip[i]));
        return -1;
      }
    }
    *addr = ip[0] << 24 | ip[1] << 16 | ip[2] << 8 | ip[3];
    if (dbg) printf("%s: addr: 0x%x\n", fn, *addr);
  }
  char* port_field = third + 1;
  char* fourth = strchr(port_field, d);
  // The closing delimiter is required, so a port cut short by the end of the line copy is not
  // mistaken for a whole one.
  if (!fourth) {
    if (dbg) printf("%s: fourth delimiter not found\n", fn);
    return -1;
  }
  *fourth = 0;
  uint32_t pv = 0;
  const char* pp = port_field;
  if (!Number(&pp, &pv) || pv >= 65536) {
    if (dbg) printf("%s: failed to sscanf port family, or value illegal: %d\n", fn, int(pv));
    return -1;
  }
  *af = fam;
  *port = uint16_t(pv);
  if (dbg) printf("%s: af: %d, port: %d\n", fn, int(fam), int(pv));
  return 0;
}

namespace {

Line Reply227(pfi_kif* kif, pf_pdesc* pd, pf_state* s, FtpState* st, const uint8_t* line, uint32_t len) {
  bool dbg = pf_dbg(kif, PF_DBG_FTP, 5);
  // Cleared before parsing, so one PASV accounts for one 227 reply even when that reply turns out
  // to be unusable.
  st->pasv_pending = 0;
  char copy[kLineCopy];
  Copy(line, len, copy);
  const char* paren = strchr(copy, '(');
  if (!paren) {
    if (dbg) printf("%s: failed to find paren in 227 reply\n", kFn);
    return Line::kNext;
  }
  uint32_t ip;
  uint16_t port;
  if (pf_ftp_scan_ip_port(kif, paren + 1, &ip, &port) != 0) {
    if (dbg) printf("%s: failed to parse ip/port\n", kFn);
    return Violation(kif);
  }
  pf_addr a = V4(ip);
  // The reply comes from the server, so its source is the only address that may be announced; this
  // keeps a reply from opening a port on some third host.
  if (!SameAddr(&a, pd->src, PF_AF_INET)) {
    if (dbg) {
      printf("%s: PASV/227 IP address (0x%x) doesn't match server's (0x%x).\n", kFn, ip,
             __builtin_bswap32(pd->src->addr32[0]));
    }
    return Violation(kif);
  }
  // The client opens the data connection, hence the direction of the control connection itself.
  // The packet comes from the server, so its source port is the control port.
  pf_alg_announce(kif, s, &a, pf_htons(port), IPPROTO_TCP, s->direction, pf_alg_sport(pd), 1, PF_ALG_FTP);
  return Line::kNext;
}

Line Reply229(pfi_kif* kif, pf_pdesc* pd, pf_state* s, FtpState* st, const uint8_t* line, uint32_t len) {
  bool dbg = pf_dbg(kif, PF_DBG_FTP, 5);
  st->epsv_pending = 0;
  char copy[kLineCopy];
  Copy(line, len, copy);
  char* paren = strchr(copy, '(');
  if (!paren) {
    if (dbg) printf("%s: failed to find paren in 229 reply\n", kFn);
    return Line::kNext;
  }
  uint32_t fam = 0, ip = 0;
  uint16_t port;
  // Text that does not parse is skipped here even under the testing flag, unlike in Reply227.
  if (pf_ftp_parse_extended(kif, paren + 1, &fam, &ip, &port) != 0) {
    if (dbg) printf("%s: failed to parse epsv port\n", kFn);
    return Line::kNext;
  }
  if (dbg) printf("%s: espv port: %d\n", kFn, port);
  // A 229 reply normally names no address, which leaves ip at zero and nothing to compare.
  if (pd->af == PF_AF_INET && ip) {
    pf_addr a = V4(ip);
    if (!SameAddr(&a, pd->src, PF_AF_INET)) {
      if (dbg) {
        printf("%s: EPRT/229 Reply IP address (0x%x) doesn't match server's (0x%x)\n", kFn, ip,
               __builtin_bswap32(pd->src->addr32[0]));
      }
      return Violation(kif);
    }
  }
  // The packet's source is announced rather than the parsed address, which serves IPv6 and replies
  // without a host alike.
  pf_alg_announce(kif, s, pd->src, pf_htons(port), IPPROTO_TCP, s->direction, pf_alg_sport(pd), 1, PF_ALG_FTP);
  return Line::kNext;
}

Line Response(pfi_kif* kif, pf_pdesc* pd, pf_state* s, const uint8_t* line, uint32_t len) {
  FtpState* st = StateOf(s);
  // Other replies that arrive meanwhile leave the flag set, so the wait goes on until the matching
  // code is seen or a new passive command replaces it.
  if (st->pasv_pending) {
    if (pd->af != PF_AF_INET || len < 4 || !StartsWith(line, len, "227")) return Line::kNext;
    return Reply227(kif, pd, s, st, line, len);
  }
  if (st->epsv_pending) {
    if (len < 4 || !StartsWith(line, len, "229")) return Line::kNext;
    return Reply229(kif, pd, s, st, line, len);
  }
  return Line::kNext;
}

Line PortCommand(pfi_kif* kif, pf_pdesc* pd, pf_state* s, const uint8_t* line, uint32_t len) {
  bool dbg = pf_dbg(kif, PF_DBG_FTP, 5);
  char copy[kLineCopy];
  Copy(line, len, copy);
  uint32_t ip;
  uint16_t port;
  // Request has made sure of more than four bytes, so the offset past the command word lies within
  // the copy. Number skips the blank that follows.
  if (pf_ftp_scan_ip_port(kif, copy + 4, &ip, &port) != 0) {
    if (dbg) printf("%s: failed to parse ip/port\n", kFn);
    return Violation(kif);
  }
  pf_addr a = V4(ip);
  if (!SameAddr(&a, pd->src, PF_AF_INET)) {
    if (dbg) {
      printf("%s: PORT IP address (0x%x) doesn't match client's (0x%x)\n", kFn, ip,
             __builtin_bswap32(pd->src->addr32[0]));
    }
    return Violation(kif);
  }
  // In active mode the server connects back to the client, so the expected direction is the
  // reverse of the control connection's. This packet comes from the client, which makes its
  // destination port the control port.
  pf_alg_announce(kif, s, &a, pf_htons(port), IPPROTO_TCP, pf_alg_reverse_dir(s->direction), pf_alg_dport(pd), 1,
                  PF_ALG_FTP);
  return Line::kNext;
}

Line EprtCommand(pfi_kif* kif, pf_pdesc* pd, pf_state* s, const uint8_t* line, uint32_t len) {
  bool dbg = pf_dbg(kif, PF_DBG_FTP, 5);
  char copy[kLineCopy];
  Copy(line, len, copy);
  uint32_t fam = 0, ip = 0;
  uint16_t port;
  if (pf_ftp_parse_extended(kif, copy + 5, &fam, &ip, &port) != 0) {
    if (dbg) printf("%s: failed to parse extended spec\n", kFn);
    return Line::kNext;
  }
  // The protocol numbers of the extended form: 1 for IPv4, 2 for IPv6. The command must name the
  // family the control connection itself uses.
  uint32_t want = pd->af == PF_AF_INET ? 1 : 2;
  if (fam != want) {
    if (dbg) printf("%s: address family mismatch: %d vs. %d\n", kFn, int(want), int(fam));
    return Line::kNext;
  }
  if (pd->af == PF_AF_INET && ip) {
    pf_addr a = V4(ip);
    if (!SameAddr(&a, pd->src, PF_AF_INET)) {
      if (dbg) {
        printf("%s: EPRT IP address (0x%x) doesn't match client's (0x%x)\n", kFn, ip,
               __builtin_bswap32(pd->src->addr32[0]));
      }
      return Violation(kif);
    }
  }
  if (dbg) printf("%s: port: %d\n", kFn, port);
  // The address is the packet's own source, so the host text never chooses what is announced.
  pf_alg_announce(kif, s, pd->src, pf_htons(port), IPPROTO_TCP, pf_alg_reverse_dir(s->direction), pf_alg_dport(pd),
                  1, PF_ALG_FTP);
  return Line::kNext;
}

Line Request(pfi_kif* kif, pf_pdesc* pd, pf_state* s, const uint8_t* line, uint32_t len) {
  FtpState* st = StateOf(s);
  bool dbg = pf_dbg(kif, PF_DBG_FTP, 5);
  // The length includes the line end, so even a bare "PASV" with its newline has five bytes and
  // passes.
  if (len <= 4) return Line::kNext;
  bool v4 = pd->af == PF_AF_INET;
  // PASV and PORT can express only IPv4 addresses, so on an IPv6 connection they are not acted on.
  if (v4 && StartsWith(line, len, "PASV")) {
    st->pasv_pending = 1;
    st->epsv_pending = 0;
    if (dbg) printf("%s: pasv seen\n", kFn);
    return Line::kNext;
  }
  if (StartsWith(line, len, "EPSV")) {
    st->epsv_pending = 1;
    st->pasv_pending = 0;
    if (dbg) printf("%s: epsv seen\n", kFn);
    return Line::kNext;
  }
  if (v4 && StartsWith(line, len, "PORT")) return PortCommand(kif, pd, s, line, len);
  // The blank is part of the match, and a sixth byte is required so that something follows it for
  // the parser to read.
  if (len >= 6 && StartsWith(line, len, "EPRT ")) return EprtCommand(kif, pd, s, line, len);
  return Line::kNext;
}

// Zeroed data means that no passive command is waiting for its reply.
int NewSession(pfi_kif* kif, pf_alg_state* as) {
  memset(as->data, 0, sizeof(FtpState));
  if (pf_dbg(kif, PF_DBG_FTP, 5)) printf("%s: new session!\n", "pf_ftp_new_session");
  return 0;
}

void EndSession(pfi_kif* kif, pf_alg_state*) {
  if (pf_dbg(kif, PF_DBG_FTP, 5)) printf("%s: kif %s\n", "pf_ftp_end_session", kif->pfik_name);
}

int HandlePacket(pfi_kif* kif, mbuf*, pf_pdesc* pd, pf_state* s, uint8_t* payload, uint32_t len) {
  uint32_t at = 0;
  while (at < len) {
    const uint8_t* line = payload + at;
    const void* lf = memchr(line, '\n', len - at);
    // The line keeps its newline, and the last piece counts as a line even without one.
    // "PASV\r\nNOOP\r\n" is handled as two lines of 6 bytes. A piece has at least one byte, so the
    // loop advances.
    uint32_t n = lf ? uint32_t(static_cast<const uint8_t*>(lf) - line) + 1 : len - at;
    Line r = pd->sidx == PF_ALG_SIDE_REQUEST ? Request(kif, pd, s, line, n) : Response(kif, pd, s, line, n);
    // The remaining lines of the packet are not looked at; ports announced by earlier ones stay
    // announced.
    if (r == Line::kViolation) return 1;
    at += n;
  }
  return 0;
}

}  // namespace

// Reads out the two waiting flags, the whole of this decoder's state; pf_ftp_valtry_state_install
// puts them back, so that a reply to a command already sent can still be matched.
void pf_ftp_valtry_state_retrieve(pf_alg_state* as, uint8_t* pasv, uint8_t* epsv) {
  const FtpState* st = pf_alg_data<FtpState>(as);
  *pasv = st->pasv_pending;
  *epsv = st->epsv_pending;
}

void pf_ftp_valtry_state_install(pf_alg_state* as, uint8_t pasv, uint8_t epsv) {
  FtpState* st = pf_alg_data<FtpState>(as);
  st->pasv_pending = pasv;
  st->epsv_pending = epsv;
}

// The size given here must cover FtpState, since NewSession clears that many bytes of the
// session's data.
const pf_alg_decoder pf_ftp_decoder = {
    nullptr, PF_ALG_FTP, PF_ALG_PROTO_TCP, sizeof(FtpState), NewSession, EndSession, HandlePacket, nullptr};

}  // namespace lumo
