// The gateway decoders on well-formed and hostile payloads: what each
// exchange announces, what it refuses, and that nothing reads past the
// payload it was given (the payloads are exact-size copies under ASan).
#include <arpa/inet.h>

#include <algorithm>
#include <set>

#include "alg_harness.h"
#include "engine_fixture.h"

namespace lumo::testing {
namespace {

using Words = std::vector<uint32_t>;

// ---- XDR messages ---------------------------------------------------------------
void Put(Bytes& b, uint32_t w) {
  // The top byte goes first, as XDR wants its words big-endian: 2049, or 0x00000801, becomes 00 00
  // 08 01.
  for (int i = 3; i >= 0; --i) b.push_back(uint8_t(w >> (8 * i)));
}
void PutString(Bytes& b, const std::string& s) {
  // The count written is the length of the text alone. The padding is measured on the whole
  // buffer, so it comes out right only if b held a multiple of four bytes on entry. The 9 bytes of
  // "superuser" give 4 + 9 = 13 bytes, padded to 16.
  Put(b, uint32_t(s.size()));
  b.insert(b.end(), s.begin(), s.end());
  while (b.size() % 4) b.push_back(0);
}
// An ONC RPC call to program 100000, the port mapper. The words are the xid, 0 for a call, RPC
// version 2, program, version and procedure, then four zeros for an empty credential and an empty
// verifier. The arguments therefore start at byte 40.
Bytes RpcCall(uint32_t xid, uint32_t vers, uint32_t proc, const Words& args = {}) {
  Bytes b;
  for (uint32_t w : {xid, 0u, 2u, 100000u, vers, proc, 0u, 0u, 0u, 0u}) Put(b, w);
  for (uint32_t w : args) Put(b, w);
  return b;
}
// An accepted, successful reply: xid, 1 for a reply, then zeros for the accepted status, the empty
// verifier (two words) and success. The results start at byte 24, and a decoder can only tell what
// they mean from the call with the same xid.
Bytes RpcReply(uint32_t xid, const Bytes& results) {
  Bytes b;
  for (uint32_t w : {xid, 1u, 0u, 0u, 0u, 0u}) Put(b, w);
  b.insert(b.end(), results.begin(), results.end());
  return b;
}
Bytes W(const Words& words) {
  Bytes b;
  for (uint32_t w : words) Put(b, w);
  return b;
}
// A universal address ends in the port's two bytes as decimal numbers: "10.0.0.5.8.1" is port 8 *
// 256 + 1 = 2049. Its 12 characters take 16 bytes with the count.
Bytes UniAddr(const std::string& s) {
  Bytes b;
  PutString(b, s);
  return b;
}
// The leading 1 says that a list entry follows, so a list made of these has to be closed with
// W({0}). Program 100003 and version 3 are fixed, and the cases vary the netid and the address.
Bytes RpcbEntry(const std::string& netid, const std::string& addr) {
  Bytes b;
  for (uint32_t w : {1u, 100003u, 3u}) Put(b, w);
  PutString(b, netid);
  PutString(b, addr);
  PutString(b, "superuser");
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Drops bytes from the end without mending any length field inside, which is how the truncated
// payloads are made. The drop must not exceed the size of b.
Bytes Cut(const Bytes& b, size_t drop) { return Bytes(b.begin(), b.end() - ptrdiff_t(drop)); }
Bytes From(const Bytes& b, size_t at) { return Bytes(b.begin() + ptrdiff_t(at), b.end()); }
// Puts the TCP record mark in front: the top bit says last fragment, the other 31 bits hold the
// length. A 28-byte reply gets 0x8000001c.
Bytes Marked(const Bytes& m) { return Cat({W({0x80000000u | uint32_t(m.size())}), m}); }

// ---- TNS packets ---------------------------------------------------------------
Bytes Tns(uint8_t type, uint16_t word, const std::string& text, int declared = -1) {
  // Without a declared length the header tells the truth, 10 bytes plus the text. A declared one
  // goes into the header as it is, so a case can claim 400 bytes for a 74-byte packet, or 7 for
  // one shorter than its own header. The length and the word at bytes 8 and 9 are big-endian, and
  // the type sits at byte 4.
  size_t len = declared >= 0 ? size_t(declared) : 10 + text.size();
  Bytes b = {uint8_t(len >> 8), uint8_t(len), 0, 0, type, 0, 0, 0, uint8_t(word >> 8), uint8_t(word)};
  b.reserve(b.size() + text.size());
  b.insert(b.end(), text.begin(), text.end());
  return b;
}
// 64 characters long. The port keyword is in lower case on purpose of the expected result: the
// cases want 1530 from this text, so a decoder matching only "PORT" would fail them.
const std::string kRedirect = "(DESCRIPTION=(ADDRESS=(PROTOCOL=tcp)(HOST=10.0.0.5)(port=1530)))";

// The opcode is big-endian. The caller supplies the zero bytes that end the file name and the
// mode, so a case can leave one out.
Bytes Tftp(uint16_t op, const std::string& rest) {
  Bytes b = {uint8_t(op >> 8), uint8_t(op)};
  b.reserve(b.size() + rest.size());
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}
// Built by count, because a "\0" literal converted to a string would stop at its zero and add
// nothing to a concatenation.
const std::string kZ(1, '\0');


// ---- DCE RPC PDUs (little-endian) ------------------------------------------------
void Le(Bytes& b, uint64_t v, int n) {
  // Low byte first, the reverse of Put: 5840, or 0x16d0, written in two bytes is d0 16.
  for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
// Gives 20 bytes, a 16-byte UUID and a 4-byte version, provided d has eight elements. The first
// three fields are swapped to little-endian and the last eight bytes are copied in order. The
// version is 1 for every constant built here.
Bytes Uuid(uint32_t a, uint16_t b2, uint16_t c, std::initializer_list<uint8_t> d) {
  Bytes b;
  Le(b, a, 4);
  Le(b, b2, 2);
  Le(b, c, 2);
  b.insert(b.end(), d);
  Le(b, 1, 4);  // version
  return b;
}
const Bytes kEpmIf = Uuid(0xe1af8308, 0x5d1f, 0x11c9, {0x91, 0xa4, 0x08, 0x00, 0x2b, 0x14, 0xa0, 0xfa});
const Bytes kScmIf = Uuid(0x000001a0, 0, 0, {0xc0, 0, 0, 0, 0, 0, 0, 0x46});
const Bytes kOxidIf = Uuid(0x99fcfec4, 0x5260, 0x101b, {0xbb, 0xcb, 0x00, 0xaa, 0x00, 0x21, 0x34, 0x7a});
// The two transfer syntaxes. The one accepted in the bind ack settles how wide the counts in a
// later map answer are, so a case must pass the matching ndr64 argument to MapStub.
const Bytes kNdr = Uuid(0x8a885d04, 0x1ceb, 0x11c9, {0x9f, 0xe8, 0x08, 0x00, 0x2b, 0x10, 0x48, 0x60});
const Bytes kNdr64 = Uuid(0x71710533, 0xbeba, 0x4937, {0x83, 0x19, 0xb5, 0xdb, 0xef, 0x9c, 0xcc, 0x36});

// The common 16-byte header. 0x10 declares little-endian data, the fragment length counts the
// header too (a 16-byte body gives 32), and the authentication length is 0. Flags 3 mean first and
// last fragment at once; a case passes 2 to get a fragment that is not the first.
Bytes Dce(uint8_t type, uint32_t call_id, const Bytes& body, uint8_t version = 5, uint8_t flags = 3) {
  Bytes b = {version, 0, type, flags, 0x10, 0, 0, 0};
  Le(b, 16 + body.size(), 2);
  Le(b, 0, 2);
  Le(b, call_id, 4);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
// Offers one interface with one transfer syntax as context 0, the context DceRequest later names.
// The body is 16 bytes of fixed fields and two 20-byte identifiers, so the whole PDU is 72 bytes.
Bytes DceBind(uint32_t call_id, const Bytes& iface, const Bytes& xfer) {
  Bytes b;
  Le(b, 5840, 2);
  Le(b, 5840, 2);
  Le(b, 0, 4);
  Le(b, 1, 4);  // one element, 3 bytes
  Le(b, 0, 2);  // context 0
  Le(b, 1, 2);  // one transfer syntax, 1 byte
  b.insert(b.end(), iface.begin(), iface.end());
  b.insert(b.end(), xfer.begin(), xfer.end());
  return Dce(11, call_id, b);
}
// Accepts the single context that DceBind offers. Results are matched to contexts by position, so
// no context number is written here.
Bytes DceBindAck(uint32_t call_id, const Bytes& xfer) {
  Bytes b;
  Le(b, 5840, 2);
  Le(b, 5840, 2);
  Le(b, 0, 4);
  Le(b, 4, 2);
  // The length 4 written above covers "135" and its zero. The two further zeros bring the result
  // count to byte 32 of the PDU, a multiple of four.
  b.insert(b.end(), {'1', '3', '5', 0, 0, 0});  // address and padding
  Le(b, 1, 4);  // one result
  Le(b, 0, 4);  // accepted
  b.insert(b.end(), xfer.begin(), xfer.end());
  return Dce(12, call_id, b);
}
// Eight bytes of allocation hint, context 0 and operation number go before the stub, which thus
// starts at byte 24 of the PDU. A 5976-byte stub makes a PDU of exactly 6000 bytes.
Bytes DceRequest(uint32_t call_id, uint16_t opnum, const Bytes& stub = Bytes(16, 0)) {
  Bytes b;
  Le(b, stub.size(), 4);
  Le(b, 0, 2);
  Le(b, opnum, 2);
  b.insert(b.end(), stub.begin(), stub.end());
  return Dce(0, call_id, b);
}
// Has the same 24 bytes in front of the stub as a request, but carries no operation number. What
// the stub holds follows from the request with the same call id and from the interface bound
// before it.
Bytes DceResponse(uint32_t call_id, const Bytes& stub) {
  Bytes b;
  Le(b, stub.size(), 4);
  Le(b, 0, 4);
  b.insert(b.end(), stub.begin(), stub.end());
  return Dce(2, call_id, b);
}
// A TCP (7) or UDP (8) tower naming a port in its fourth floor.
Bytes Tower(uint8_t proto, uint16_t port) {
  // Five floors, each a left and a right part with a two-byte length. The first three have only a
  // one-byte identifier on the left, so they take 7 bytes each and the fourth floor starts at byte
  // 23. The whole tower is 39 bytes, an odd size that makes MapStub pad.
  Bytes t;
  Le(t, 5, 2);
  for (uint8_t id : {uint8_t(0x0d), uint8_t(0x0d), uint8_t(0x0b)}) {
    Le(t, 1, 2);
    t.push_back(id);
    Le(t, 2, 2);
    Le(t, 0, 2);
  }
  Le(t, 1, 2);
  t.push_back(proto);
  Le(t, 2, 2);
  // The port is in network order although the lengths around it are little-endian: 49154 is c0 02,
  // at bytes 28 and 29 of the tower.
  t.push_back(uint8_t(port >> 8));
  t.push_back(uint8_t(port));
  Le(t, 1, 2);
  t.push_back(0x09);
  Le(t, 4, 2);
  t.insert(t.end(), {10, 0, 0, 5});
  return t;
}
// The tower starts at byte 48 with NDR and at byte 68 with NDR64, so reading one layout as the
// other misses it. With a 39-byte tower the NDR stub is 48 + 39 = 87 bytes, padded to 88, plus 4
// of status, 92 in all. Cutting 12 off leaves 80, and the tower then claims 7 bytes more than
// there are.
Bytes MapStub(const Bytes& tower, bool ndr64) {
  Bytes s(20, 0);  // context handle
  Le(s, 1, 4);     // towers
  if (!ndr64) {
    for (uint64_t w : {1u, 0u, 1u, 3u}) Le(s, w, 4);  // max, offset, actual, referent
    Le(s, tower.size(), 4);
    Le(s, tower.size(), 4);
  } else {
    for (uint64_t w : {1u, 0u, 1u, 3u}) Le(s, w, 8);
    // Only the array's maximum count widens to 8 bytes in NDR64. The tower's own length on the
    // next line stays at 4.
    Le(s, tower.size(), 8);
    Le(s, tower.size(), 4);
  }
  s.insert(s.end(), tower.begin(), tower.end());
  while (s.size() % 4) s.push_back(0);
  Le(s, 0, 4);  // status
  return s;
}
// Widens each character to a little-endian 16-bit unit, which is right for the ASCII texts used
// here.
Bytes Utf16(const std::string& text) {
  Bytes b;
  for (char ch : text) Le(b, uint8_t(ch), 2);
  return b;
}
// The two counts are separate arguments so that a case can make them disagree: 11 entries against
// a size of 12 must announce nothing, while 12 and 12 announce port 135.
Bytes OxidStub(uint16_t entries, uint32_t size) {
  Bytes s;
  Le(s, 0x20000, 4);  // referent
  Le(s, size, 4);
  Le(s, entries, 2);
  Le(s, 8, 2);  // security offset
  Le(s, 7, 2);
  Bytes text = Utf16("h[135]");
  s.insert(s.end(), text.begin(), text.end());
  Le(s, 0, 4);
  // The size counts 16-bit units, so size 12 gives 32 + 24 = 56 bytes. 30 are written by now,
  // which keeps the unsigned subtraction from wrapping even for size 0.
  s.insert(s.end(), 32 + 2 * size_t(size) - s.size(), 0);
  return s;
}

// One payload and its side: true is sent by the client, false by the server.
struct Step {
  bool request;
  Bytes payload;
};

// The rows of the table fill this by position. A new field belongs at the end with a default, or
// the existing rows would shift their values into the wrong members.
struct Case {
  const char* name;
  const pf_alg_decoder* decoder;
  uint8_t proto;
  std::string client, server;
  uint16_t port;
  std::vector<Step> steps;
  std::set<uint16_t> announced;  // ports, host order
  int verdict = 0;               // of the last step, under the testing flag
  bool ignored = false;          // the session is given up after the last step
};

// One row per exchange, built on the first call and shared by the test body, the range and the
// test names. Ports in FTP's comma form are two bytes, so 19,137 is 19 * 256 + 137 = 5001 and 4,0
// is 1024. The 40000 expected for TFTP stands in no payload.
const std::vector<Case>& Cases() {
  // Many rows differ from a good one in a single detail, which isolates the check they exercise.
  // In the pmap dump, for example, the entry with protocol 1 and port 900 must be missing while
  // those with protocols 6 and 17 are announced. The 6000-byte PDU is split at 1400: Cut drops the
  // last 4600 bytes and From starts where they begin.
  static const std::vector<Case> cases = {
      // FTP
      {"pasv 227", &pf_ftp_decoder, IPPROTO_TCP, "10.0.0.1", "10.0.0.5", 21,
       {{true, Text("pasv\r\n")}, {false, Text("227 Entering Passive Mode (10,0,0,5,19,137)\r\n")}}, {5001}},
      {"227 naming another host", &pf_ftp_decoder, IPPROTO_TCP, "10.0.0.1", "10.0.0.5", 21,
       {{true, Text("PASV\r\n")}, {false, Text("227 Entering Passive Mode (10,0,0,6,19,137)\r\n")}}, {}, 1},
      {"227 without parenthesis", &pf_ftp_decoder, IPPROTO_TCP, "10.0.0.1", "10.0.0.5", 21,
       {{true, Text("PASV\r\n")}, {false, Text("227 Entering Passive Mode 10,0,0,5,19,137\r\n")}}, {}},
      {"227 cut inside the numbers", &pf_ftp_decoder, IPPROTO_TCP, "10.0.0.1", "10.0.0.5", 21,
       {{true, Text("PASV\r\n")}, {false, Text("227 Entering Passive Mode (10,0,0,5,19")}}, {}, 1},
      {"227 without PASV", &pf_ftp_decoder, IPPROTO_TCP, "10.0.0.1", "10.0.0.5", 21,
       {{false, Text("227 Entering Passive Mode (10,0,0,5,19,137)\r\n")}}, {}},
      {"epsv 229", &pf_ftp_decoder, IPPROTO_TCP, "10.0.0.1", "10.0.0.5", 21,
       {{true, Text("EPSV\r\n")}, {false, Text("229 Extended Passive Mode Entered (|||6446|)\r\n")}}, {6446}},
      {"epsv 229 over IPv6", &pf_ftp_decoder, IPPROTO_TCP, "2001:db8::1", "2001:db8::5", 21,
       {{true, Text("EPSV\r\n")}, {false, Text("229 Extended Passive Mode Entered (|||6446|)\r\n")}}, {6446}},
      {"229 with a port out of range", &pf_ftp_decoder, IPPROTO_TCP, "10.0.0.1", "10.0.0.5", 21,
       {{true, Text("EPSV\r\n")}, {false, Text("229 Extended Passive Mode Entered (|||65536|)\r\n")}}, {}},
      {"229 missing its last delimiter", &pf_ftp_decoder, IPPROTO_TCP, "10.0.0.1", "10.0.0.5", 21,
       {{true, Text("EPSV\r\n")}, {false, Text("229 Extended Passive Mode Entered (|||6446")}}, {}},
      {"port", &pf_ftp_decoder, IPPROTO_TCP, "10.0.0.7", "10.0.0.5", 21,
       {{true, Text("PORT 10,0,0,7,4,0\r\n")}}, {1024}},
      {"port number out of range", &pf_ftp_decoder, IPPROTO_TCP, "10.0.0.7", "10.0.0.5", 21,
       {{true, Text("PORT 10,0,0,7,4,256\r\n")}}, {}, 1},
      {"port with a huge number", &pf_ftp_decoder, IPPROTO_TCP, "10.0.0.7", "10.0.0.5", 21,
       {{true, Text("PORT 10,0,0,7,4,99999999999999999999\r\n")}}, {}, 1},
      {"port naming another host", &pf_ftp_decoder, IPPROTO_TCP, "10.0.0.7", "10.0.0.5", 21,
       {{true, Text("PORT 10,0,0,8,4,0\r\n")}}, {}, 1},
      {"eprt over IPv6", &pf_ftp_decoder, IPPROTO_TCP, "2001:db8::1", "2001:db8::5", 21,
       {{true, Text("EPRT |2|2001:db8::1|6275|\r\n")}}, {6275}},
      {"eprt family mismatch", &pf_ftp_decoder, IPPROTO_TCP, "2001:db8::1", "2001:db8::5", 21,
       {{true, Text("EPRT |1|10.0.0.1|6275|\r\n")}}, {}},
      {"eprt over IPv4 naming another host", &pf_ftp_decoder, IPPROTO_TCP, "10.0.0.7", "10.0.0.5", 21,
       {{true, Text("EPRT |1|10.0.0.9|6275|\r\n")}}, {}, 1},
      {"two commands in one segment", &pf_ftp_decoder, IPPROTO_TCP, "10.0.0.7", "10.0.0.5", 21,
       {{true, Text("PORT 10,0,0,7,4,0\r\nPORT 10,0,0,7,4,1\r\n")}}, {1024, 1025}},
      {"a line longer than the copy", &pf_ftp_decoder, IPPROTO_TCP, "10.0.0.7", "10.0.0.5", 21,
       {{true, Text("PORT " + std::string(200, ' ') + "10,0,0,7,4,0\r\n")}}, {}, 1},
      // TFTP
      {"tftp read request", &pf_tftp_decoder, IPPROTO_UDP, "10.0.0.9", "10.0.0.5", 69,
       {{true, Tftp(1, "boot.img" + kZ + "octet" + kZ)}}, {40000}},
      {"tftp mode without its zero", &pf_tftp_decoder, IPPROTO_UDP, "10.0.0.9", "10.0.0.5", 69,
       {{true, Tftp(1, "boot.img" + kZ + "octet")}}, {}},
      {"tftp data block", &pf_tftp_decoder, IPPROTO_UDP, "10.0.0.9", "10.0.0.5", 69,
       {{true, Tftp(3, std::string("\0\1abc", 5))}}, {}},
      {"tftp of three bytes", &pf_tftp_decoder, IPPROTO_UDP, "10.0.0.9", "10.0.0.5", 69, {{true, Tftp(1, "a")}}, {}},
      // SunRPC
      {"getport over udp", &pf_sunrpc_decoder, IPPROTO_UDP, "10.0.0.1", "10.0.0.5", 111,
       {{true, RpcCall(7, 2, 3, {100003, 3, 6, 0})}, {false, RpcReply(7, W({2049}))}}, {2049}},
      {"getport answer cut before the port", &pf_sunrpc_decoder, IPPROTO_UDP, "10.0.0.1", "10.0.0.5", 111,
       {{true, RpcCall(7, 2, 3, {100003, 3, 6, 0})}, {false, Cut(RpcReply(7, W({2049})), 2)}}, {}},
      {"answer to a call never made", &pf_sunrpc_decoder, IPPROTO_UDP, "10.0.0.1", "10.0.0.5", 111,
       {{true, RpcCall(7, 2, 3, {100003, 3, 6, 0})}, {false, RpcReply(8, W({2049}))}}, {}},
      {"second answer with the same xid", &pf_sunrpc_decoder, IPPROTO_UDP, "10.0.0.1", "10.0.0.5", 111,
       {{true, RpcCall(7, 2, 3, {100003, 3, 6, 0})},
        {false, RpcReply(7, W({2049}))},
        {false, RpcReply(7, W({2050}))}},
       {2049}},
      {"getaddr", &pf_sunrpc_decoder, IPPROTO_UDP, "10.0.0.1", "10.0.0.5", 111,
       {{true, RpcCall(9, 3, 3)}, {false, RpcReply(9, UniAddr("10.0.0.5.8.1"))}}, {2049}},
      {"getaddr with a byte above 255", &pf_sunrpc_decoder, IPPROTO_UDP, "10.0.0.1", "10.0.0.5", 111,
       {{true, RpcCall(9, 3, 3)}, {false, RpcReply(9, UniAddr("10.0.0.5.8.256"))}}, {}},
      {"getaddr without two dots", &pf_sunrpc_decoder, IPPROTO_UDP, "10.0.0.1", "10.0.0.5", 111,
       {{true, RpcCall(9, 3, 3)}, {false, RpcReply(9, UniAddr("8"))}}, {}},
      {"getaddr string longer than the answer", &pf_sunrpc_decoder, IPPROTO_UDP, "10.0.0.1", "10.0.0.5", 111,
       {{true, RpcCall(9, 3, 3)}, {false, Cat({RpcReply(9, W({0x7fffffff})), Text("10.0.0.5.8.1")})}}, {}},
      {"pmap dump with one entry of protocol 1", &pf_sunrpc_decoder, IPPROTO_UDP, "10.0.0.1", "10.0.0.5", 111,
       {{true, RpcCall(3, 2, 4)},
        {false, RpcReply(3, W({1, 100000, 2, 6, 111, 1, 100003, 3, 6, 2049, 1, 100005, 1, 1, 900, 1, 100005, 1, 17,
                               901, 1, 100021, 1, 6, 902, 0}))}},
       {111, 2049, 901, 902}},
      {"pmap dump cut inside an entry", &pf_sunrpc_decoder, IPPROTO_UDP, "10.0.0.1", "10.0.0.5", 111,
       {{true, RpcCall(3, 2, 4)}, {false, RpcReply(3, W({1, 100000, 2, 6, 111, 1, 100003, 3}))}}, {111}},
      {"rpcb dump", &pf_sunrpc_decoder, IPPROTO_UDP, "10.0.0.1", "10.0.0.5", 111,
       {{true, RpcCall(4, 3, 4)},
        {false, RpcReply(4, Cat({RpcbEntry("tcp", "10.0.0.5.8.1"), RpcbEntry("udp", "10.0.0.5.8.2"),
                                 RpcbEntry("local", "/run/rpcbind.sock"), W({0})}))}},
       {2049, 2050}},
      {"rpcb dump over IPv6 reads tcp6", &pf_sunrpc_decoder, IPPROTO_UDP, "2001:db8::1", "2001:db8::5", 111,
       {{true, RpcCall(4, 4, 4)},
        {false, RpcReply(4, Cat({RpcbEntry("tcp6", "::.8.1"), RpcbEntry("tcp", "10.0.0.5.8.2"), W({0})}))}},
       {2049}},
      {"getport over tcp, answer in two fragments", &pf_sunrpc_decoder, IPPROTO_TCP, "10.0.0.1", "10.0.0.5", 111,
       {{true, Marked(RpcCall(7, 2, 3, {100003, 3, 6, 0}))},
        {false, Cat({W({12}), Cut(RpcReply(7, W({2049})), 16), W({0x80000004u}), W({2049})})}},
       {}},
      {"record mark past what a buffer holds", &pf_sunrpc_decoder, IPPROTO_TCP, "10.0.0.1", "10.0.0.5", 111,
       {{true, W({0x80002000u, 1, 2})}}, {}, 0, true},
      // DCE RPC
      {"epm map over ndr", &pf_dcerpc_decoder, IPPROTO_TCP, "10.0.0.1", "10.0.0.5", 135,
       {{true, DceBind(1, kEpmIf, kNdr)}, {false, DceBindAck(1, kNdr)}, {true, DceRequest(2, 3)},
        {false, DceResponse(2, MapStub(Tower(7, 49154), false))}},
       {49154}},
      {"epm map over ndr64", &pf_dcerpc_decoder, IPPROTO_TCP, "10.0.0.1", "10.0.0.5", 135,
       {{true, DceBind(1, kEpmIf, kNdr64)}, {false, DceBindAck(1, kNdr64)}, {true, DceRequest(2, 3)},
        {false, DceResponse(2, MapStub(Tower(8, 49155), true))}},
       {49155}},
      {"request on a context never acknowledged", &pf_dcerpc_decoder, IPPROTO_TCP, "10.0.0.1", "10.0.0.5", 135,
       {{true, DceBind(1, kEpmIf, kNdr)}, {true, DceRequest(2, 3)},
        {false, DceResponse(2, MapStub(Tower(7, 49154), false))}},
       {}},
      {"map answer whose tower runs past the pdu", &pf_dcerpc_decoder, IPPROTO_TCP, "10.0.0.1", "10.0.0.5", 135,
       {{true, DceBind(1, kEpmIf, kNdr)}, {false, DceBindAck(1, kNdr)}, {true, DceRequest(2, 3)},
        {false, DceResponse(2, Cut(MapStub(Tower(7, 49154), false), 12))}},
       {}},
      {"scm activation names two string bindings", &pf_dcerpc_decoder, IPPROTO_TCP, "10.0.0.1", "10.0.0.5", 135,
       {{true, DceBind(1, kScmIf, kNdr)}, {false, DceBindAck(1, kNdr)}, {true, DceRequest(2, 4)},
        {false, DceResponse(2, Utf16("host[49160]host[abc]"))}},
       {49160}},
      {"oxid answer with a mismatched count", &pf_dcerpc_decoder, IPPROTO_TCP, "10.0.0.1", "10.0.0.5", 135,
       {{true, DceBind(1, kOxidIf, kNdr)}, {false, DceBindAck(1, kNdr)}, {true, DceRequest(2, 4)},
        {false, DceResponse(2, OxidStub(11, 12))}},
       {}},
      {"oxid answer", &pf_dcerpc_decoder, IPPROTO_TCP, "10.0.0.1", "10.0.0.5", 135,
       {{true, DceBind(1, kOxidIf, kNdr)}, {false, DceBindAck(1, kNdr)}, {true, DceRequest(2, 4)},
        {false, DceResponse(2, OxidStub(12, 12))}},
       {135}},
      {"connectionless version 4", &pf_dcerpc_decoder, IPPROTO_TCP, "10.0.0.1", "10.0.0.5", 135,
       {{true, Dce(0, 1, Bytes(16, 0), 4)}}, {}, 0, true},
      {"response on the request side", &pf_dcerpc_decoder, IPPROTO_TCP, "10.0.0.1", "10.0.0.5", 135,
       {{true, DceResponse(2, Bytes(8, 0))}}, {}, 0, true},
      {"pdu of 6000 bytes over two segments", &pf_dcerpc_decoder, IPPROTO_TCP, "10.0.0.1", "10.0.0.5", 135,
       {{true, Cut(DceRequest(2, 3, Bytes(5976, 0)), 4600)}, {true, From(DceRequest(2, 3, Bytes(5976, 0)), 1400)}},
       {}, 0, true},
      {"non-first fragment is passed over", &pf_dcerpc_decoder, IPPROTO_TCP, "10.0.0.1", "10.0.0.5", 135,
       {{true, DceBind(1, kEpmIf, kNdr)}, {false, DceBindAck(1, kNdr)}, {true, DceRequest(2, 3)},
        {false, Dce(2, 2, Cat({Bytes(8, 0), MapStub(Tower(7, 49154), false)}), 5, 2)}},
       {}},
      // Oracle TNS
      {"redirect", &pf_oracle_decoder, IPPROTO_TCP, "10.0.0.1", "10.0.0.5", 1521,
       {{false, Tns(5, uint16_t(kRedirect.size()), kRedirect)}}, {1530}, 0, true},
      {"redirect text in the next data packet", &pf_oracle_decoder, IPPROTO_TCP, "10.0.0.1", "10.0.0.5", 1521,
       {{false, Tns(5, 60, "")}, {false, Tns(6, 0, kRedirect)}}, {1530}},
      {"redirect announcing more than it holds", &pf_oracle_decoder, IPPROTO_TCP, "10.0.0.1", "10.0.0.5", 1521,
       {{false, Tns(5, 200, kRedirect.substr(0, 20))}, {false, Tns(6, 0, kRedirect)}}, {}},
      {"redirect length past the segment", &pf_oracle_decoder, IPPROTO_TCP, "10.0.0.1", "10.0.0.5", 1521,
       {{false, Tns(5, uint16_t(kRedirect.size()), kRedirect, 400)}}, {}, 0, true},
      {"tns length below the header", &pf_oracle_decoder, IPPROTO_TCP, "10.0.0.1", "10.0.0.5", 1521,
       {{false, Tns(5, 0, "", 7)}}, {}, 0, true},
      {"data then redirect in one segment", &pf_oracle_decoder, IPPROTO_TCP, "10.0.0.1", "10.0.0.5", 1521,
       {{false, Cat({Tns(6, 0, "hello"), Tns(5, uint16_t(kRedirect.size()), kRedirect)})}}, {1530}, 0, true},
      {"redirect text not read past its own packet", &pf_oracle_decoder, IPPROTO_TCP, "10.0.0.1", "10.0.0.5", 1521,
       {{false, Cat({Tns(5, 0, "(ADDRESS="), Tns(6, 0, "(PORT=1530)")})}}, {}, 0, true},
      {"client packets are not read", &pf_oracle_decoder, IPPROTO_TCP, "10.0.0.1", "10.0.0.5", 1521,
       {{true, Tns(5, uint16_t(kRedirect.size()), kRedirect)}}, {}},
  };
  return cases;
}

// The parameter is an index into Cases(), not the row itself.
class AlgDecoderTest : public EngineFixture, public ::testing::WithParamInterface<size_t> {};

// A set drops duplicates and the order of announcement, so it shows which ports are open but not
// how often each was announced.
std::set<uint16_t> Announced(pfi_kif* kif) {
  std::set<uint16_t> ports;
  for (const ExpectedPort& p : ExpectedPorts(kif)) ports.insert(p.port);
  return ports;
}

// Plays each exchange twice, first without and then with the testing flag. The ports and the
// given-up state must be the same both times; only the verdict may differ.
TEST_P(AlgDecoderTest, AnnouncesWhatTheExchangeNegotiates) {
  const Case& c = Cases()[GetParam()];
  SCOPED_TRACE(c.name);
  hxk::Host::Scope scope(host());
  for (bool strict : {false, true}) {
    // Without this, the ports of the lenient pass would still be listed and the strict pass could
    // succeed on them.
    pf_purge_expired_alg_ports(kif(), 1);
    if (strict) kif()->flags |= PF_KIF_FLAG_ENABLE_ICSA_TESTING_OPS;
    // A new session for each pass, so that the exchange is replayed from its first step.
    AlgSession session(kif(), c.decoder, c.proto, c.client, c.server, c.port);
    int verdict = 0;
    // Each step overwrites the verdict, so only that of the last one is compared. A violation to
    // be checked must therefore come last in its row.
    for (const Step& s : c.steps) verdict = session.Feed(s.request, s.payload);
    // Compares whole sets, so a port too many fails just as a missing one does.
    EXPECT_EQ(Announced(kif()), c.announced);
    // Violations drop only under the testing flag.
    EXPECT_EQ(verdict, strict ? c.verdict : 0) << (strict ? "strict" : "lenient");
    EXPECT_EQ(session.Ignored(), c.ignored);
    // The flag is on the interface, which outlives the session. The checks above are EXPECT and do
    // not leave the function, so this is reached after a failure as well.
    kif()->flags &= ~PF_KIF_FLAG_ENABLE_ICSA_TESTING_OPS;
  }
  pf_purge_expired_alg_ports(kif(), 1);
}

// The end of the range is exclusive, so the last index is the size minus one and a new row is
// picked up without a change here.
INSTANTIATE_TEST_SUITE_P(Payloads, AlgDecoderTest, ::testing::Range(size_t(0), Cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& i) {
                           std::string n = Cases()[i.param].name;
                           // GoogleTest allows only letters, digits and underscores here, and the
                           // names must be unique. "epsv 229" becomes "epsv_229", so two rows that
                           // differ only in punctuation would collide.
                           std::replace_if(n.begin(), n.end(), [](char ch) { return !isalnum(ch); }, '_');
                           return n;
                         });

// For what the table cannot express: the other fields of an entry, sequence numbers, and the text
// parsers called directly.
class AlgAnnounceTest : public EngineFixture {};

// Where each gateway points the connection it announces: address,
// direction, control port, lifetime kind.
TEST_F(AlgAnnounceTest, AnnouncedEntriesCarryTheirConnection) {
  hxk::Host::Scope scope(host());
  // The fields of an announced entry apart from its port number, which the table of cases covers.
  struct Want {
    const char* what;
    std::string addr;
    uint8_t ipproto, dir;
    uint16_t ctrl;
    uint8_t single;
    uint32_t alg;
  };
  // Expects exactly one entry and removes it afterwards, so that several announcements can be
  // checked one after another, even within one session.
  auto check = [&](const Want& w) {
    SCOPED_TRACE(w.what);
    std::vector<ExpectedPort> ports = ExpectedPorts(kif());
    // This has to be an ASSERT, as ports[0] is read below. It leaves only the lambda and skips the
    // purge, so after a wrong count the next check may fail on leftovers too.
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].addr, w.addr);
    EXPECT_EQ(ports[0].ipproto, w.ipproto);
    EXPECT_EQ(ports[0].dir, w.dir);
    EXPECT_EQ(ports[0].ctrl_port, w.ctrl);
    EXPECT_EQ(ports[0].single_use, w.single);
    EXPECT_EQ(ports[0].alg, w.alg);
    pf_purge_expired_alg_ports(kif(), 1);
  };
  {
    AlgSession s(kif(), &pf_ftp_decoder, IPPROTO_TCP, "10.0.0.1", "10.0.0.5", 21);
    // The request is needed: a 227 reply with no PASV before it announces nothing.
    s.Request(Text("PASV\r\n"));
    s.Response(Text("227 ok (10,0,0,5,19,137)\r\n"));
    check({"pasv: towards the server, the session's direction", "10.0.0.5", 6, PF_OUT, 21, 1, PF_ALG_FTP});
    // Names the client's own address, as another host would be refused. The same session now
    // yields an entry in the opposite direction.
    s.Request(Text("PORT 10,0,0,1,4,0\r\n"));
    check({"port: towards the client, reversed", "10.0.0.1", 6, PF_IN, 21, 1, PF_ALG_FTP});
  }
  {
    AlgSession s(kif(), &pf_tftp_decoder, IPPROTO_UDP, "10.0.0.9", "10.0.0.5", 69);
    // Opcode 2 is a write request; the table covers reads with opcode 1.
    s.Request(Tftp(2, "f" + kZ + "netascii" + kZ));
    // The check below still wants a single entry, so the repeat must not add a second one.
    s.Request(Tftp(2, "f" + kZ + "netascii" + kZ));  // already announced: still passes
    check({"tftp: the client's port, reversed", "10.0.0.9", 17, PF_IN, 69, 1, PF_ALG_TFTP});
  }
  {
    AlgSession s(kif(), &pf_sunrpc_decoder, IPPROTO_UDP, "10.0.0.1", "10.0.0.5", 111);
    // The third argument is the protocol being asked about, 17 here, and the entry must take it
    // over. The table asks for 6 over UDP.
    s.Request(RpcCall(7, 2, 3, {100003, 3, 17, 0}));
    s.Response(RpcReply(7, W({2049})));
    check({"getport: the server, the call's protocol, kept", "10.0.0.5", 17, PF_OUT, 111, 0, PF_ALG_SUNRPC});
  }
  {
    AlgSession s(kif(), &pf_oracle_decoder, IPPROTO_TCP, "10.0.0.1", "10.0.0.5", 1521);
    s.Response(Tns(5, uint16_t(kRedirect.size()), kRedirect));
    check({"redirect: the server, not the text's host", "10.0.0.5", 6, PF_OUT, 1521, 1, PF_ALG_ORACLE});
  }
}

// Shows that four calls can be outstanding and that the one past the limit is lost, rather than
// pushing out an older one.
TEST_F(AlgAnnounceTest, AFifthOutstandingCallIsNotRecorded) {
  hxk::Host::Scope scope(host());
  AlgSession s(kif(), &pf_sunrpc_decoder, IPPROTO_UDP, "10.0.0.1", "10.0.0.5", 111);
  // No call is answered inside the loop, so all of them are still pending when the fifth arrives.
  for (uint32_t xid = 1; xid <= 5; ++xid) s.Request(RpcCall(xid, 2, 3, {100003, 3, 6, 0}));
  s.Response(RpcReply(5, W({2049})));
  EXPECT_TRUE(ExpectedPorts(kif()).empty());
  // A different port from the reply above, so the result tells which of the two answers was
  // accepted.
  s.Response(RpcReply(4, W({2048})));
  EXPECT_EQ(Announced(kif()), std::set<uint16_t>{2048});
  pf_purge_expired_alg_ports(kif(), 1);
}

// Stream reassembly in front of the record decoder.
TEST_F(AlgAnnounceTest, TcpRecordsAreReassembledInOrder) {
  hxk::Host::Scope scope(host());
  AlgSession s(kif(), &pf_sunrpc_decoder, IPPROTO_TCP, "10.0.0.1", "10.0.0.5", 111);
  ASSERT_EQ(s.Request(Marked(RpcCall(7, 2, 3, {100003, 3, 6, 0}))), 0);
  // 4 bytes of mark and 28 of reply, 32 in all. The segments below are bytes 0 to 4, 5 to 19 and
  // 20 to 31.
  Bytes reply = Marked(RpcReply(7, W({2049})));
  // Three segments; the second arrives first and is dropped, then comes
  // again with an overlap of bytes already seen.
  Bytes a(reply.begin(), reply.begin() + 5), b(reply.begin() + 5, reply.begin() + 20), c(reply.begin() + 20, reply.end());
  // Covers sequence numbers 5000 to 5004, so 5005 is expected next.
  ASSERT_EQ(s.Response(a, 5000), 0);
  // Sent at 5010, which leaves a gap of five bytes. The drop is expected although this test never
  // sets the testing flag, unlike the verdicts in the table.
  EXPECT_EQ(s.Response(b, 5000 + 10), 1) << "a segment ahead of the stream is dropped";
  // Bytes 2 to 19, sent at 5002: three were seen before and 15 are new, which moves the stream on
  // to 5020.
  Bytes overlap(reply.begin() + 2, reply.begin() + 20);
  ASSERT_EQ(s.Response(overlap, 5000 + 2), 0);
  EXPECT_TRUE(ExpectedPorts(kif()).empty()) << "the record is not whole yet";
  // Ends at 5019, wholly before the expected byte, and must pass without being added to the record
  // a second time.
  ASSERT_EQ(s.Response(b, 5000 + 5), 0);  // a retransmission: nothing new
  // Starts exactly at 5020 and supplies the last 12 bytes, the port among them.
  ASSERT_EQ(s.Response(c, 5000 + 20), 0);
  EXPECT_EQ(Announced(kif()), std::set<uint16_t>{2049});
  EXPECT_FALSE(s.Ignored());
  pf_purge_expired_alg_ports(kif(), 1);
}

TEST_F(AlgAnnounceTest, ParsersOfTheTextForms) {
  hxk::Host::Scope scope(host());
  // A port of -1 means the text is refused. "::1.0.111" gives 0 * 256 + 111 = 111, since only the
  // last two dots separate the port, while "8.1" and ".8.1" have no address in front of it.
  struct {
    const char* text;
    int port;
  } uni[] = {{"10.0.0.5.8.1", 2049}, {"::1.0.111", 111}, {"10.0.0.5.8.256", -1}, {".8.1", -1},
             {"8.1", -1},            {"1.2.3.4.1234567.1", -1}, {"1.2.3.4.8.x", -1}};
  for (const auto& u : uni) {
    EXPECT_EQ(pf_sunrpc_port_from_uni_addr(kif(), u.text, uint32_t(strlen(u.text))), u.port) << u.text;
  }
  struct {
    std::string text;
    int rc;
    uint32_t af, addr;
    uint16_t port;
  } ext[] = {{"|1|10.0.0.7|6275|", 0, 1, 0x0a000007, 6275}, {"|||6446|", 0, 0, 0, 6446},
             {"\x01||6446|", -1, 0, 0, 0},                  {"|256|x|1|", -1, 0, 0, 0},
             {"|1|10.0.0.300|1|", -1, 0, 0, 0},           {"|1|10.0.0.7|1", -1, 0, 0, 0}};
  for (auto& e : ext) {
    // Starts at 99, a family no row expects, so the 0 wanted for "|||6446|" must have been written
    // by the parser.
    uint32_t af = 99, addr = 0;
    uint16_t port = 0;
    // The parser takes a writable buffer, so it works on a copy and the row's text stays whole for
    // the failure message.
    std::string buf = e.text;
    EXPECT_EQ(pf_ftp_parse_extended(kif(), buf.data(), &af, &addr, &port), e.rc) << e.text;
    // After a refusal the outputs are not compared, so nothing here relies on what they hold then.
    if (e.rc == 0) {
      EXPECT_EQ(af, e.af);
      EXPECT_EQ(addr, e.addr);
      EXPECT_EQ(port, e.port);
    }
  }
}

}  // namespace
}  // namespace lumo::testing
