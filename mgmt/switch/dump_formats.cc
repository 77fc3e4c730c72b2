// The well-known keys' own forms. Every formatter reads only what the value
// holds: one too short for its record, or naming more than it carries, is
// written in the plain form; a number past its table of names is "unknown".
#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "dump_text.h"

namespace switchdump {
namespace {

using Fmt = void (*)(DumpContext*, const char*, const uint8_t*, uint32_t, uint32_t);

// Copies the bytes out because many fields sit at odd offsets, such as the 32-bit number at offset
// 3 in MacManagement, where a direct load could be misaligned. It takes the host's byte order and
// checks no bounds: the caller must have tested the length first.
template <class T>
T At(const uint8_t* v, size_t off) {
  T x;
  std::memcpy(&x, v + off, sizeof x);
  return x;
}

// The index is taken as 64 bits, so no caller's number is narrowed into range. With three names, 2
// gives the last and 3 gives "unknown".
template <size_t N>
const char* Name(const char* const (&names)[N], uint64_t i) {
  return i < N ? names[i] : "unknown";
}

// A text field of `room` bytes, terminated within it or cut there.
std::string Text(const uint8_t* v, size_t room) {
  // The copy supplies the terminator that %s needs when the field is full to its last byte.
  return std::string(reinterpret_cast<const char*>(v), strnlen(reinterpret_cast<const char*>(v), room));
}

// For addresses kept as a number: 0x0a000001 is put in network order and printed as 10.0.0.1.
// Addresses kept as bytes go through Ipv4Bytes, which must not swap them.
std::string Ipv4(uint32_t hostOrder) {
  in_addr a{htonl(hostOrder)};
  char b[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a, b, sizeof b);
  return b;
}
std::string Ipv4Bytes(const uint8_t* v) {
  char b[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, v, b, sizeof b);
  return b;
}
void Ipv6Hex(DumpContext* c, const uint8_t* a) {
  // Writes eight groups of four digits, without the usual shortening of zero groups. The colon is
  // left off after the pair at 14, the last one.
  for (int i = 0; i < 16; i += 2) DumpAppend(c, "%02x%02x%s", a[i], a[i + 1], i < 14 ? ":" : "");
}

// Returns from the formatter that uses it and relies on its parameter names c, key, v, len and
// type. It belongs before the formatter's first output, or the plain form would follow a
// half-written one. Sizes that depend on a count are passed as 64-bit values where 32 bits could
// wrap.
#define NEED(n)                            \
  do {                                     \
    if (len < (n)) {                       \
      FormatPlain(c, key, v, len, type);   \
      return;                              \
    }                                      \
  } while (0)

void MacManagement(DumpContext* c, const char* key, const uint8_t* v, uint32_t len, uint32_t type) {
  // Three switch bytes and two 32-bit numbers, at offsets 3 and 7, with no padding between them.
  NEED(11u);
  DumpAppend(c, "\t\t%s = mac change %s; learning %s; flooding %s; macLimit %u; macLimitPolicy: %s\n", key,
             v[0] ? "allow" : "deny", v[1] ? "enabled" : "disabled", v[2] ? "enabled" : "disabled", At<uint32_t>(v, 3),
             At<int32_t>(v, 7) == 0 ? "allow" : "not allow");
  TypeLine(c, type);
}

void LearnStatic(DumpContext* c, const char* key, const uint8_t* v, uint32_t len, uint32_t type) {
  NEED(1u);
  DumpAppend(c, "\t\t%s = learnStatic %s;", key, v[0] ? "True" : "False");
  TypeLine(c, type);
}

void MacLearning(DumpContext* c, const char* key, const uint8_t* v, uint32_t len, uint32_t type) {
  NEED(8u);
  // The aging time is three bytes, lowest first: 2c 01 00 is 300. Byte 3 is not read, and a 32-bit
  // read here would mix it in.
  const uint32_t aging = uint32_t(v[0]) | uint32_t(v[1]) << 8 | uint32_t(v[2]) << 16;
  DumpAppend(c, "\t\t%s = agingTime %u; macLimit %u;", key, aging, At<uint32_t>(v, 4));
  TypeLine(c, type);
}

// The position is the stored number, from 0 for "None" to 20 for "Src portID", so a name may be
// added only at the end.
const char* const kLoadBalanceNames[] = {"None",
                                         "Dst mac",
                                         "Src mac",
                                         "Src and dst mac",
                                         "Dst ip",
                                         "Src ip",
                                         "Src and dst ip",
                                         "Vlan",
                                         "Dst ip and vlan",
                                         "Src ip and vlan",
                                         "Src and dst ip, vlan",
                                         "Dst port",
                                         "Src port",
                                         "Src and dst port",
                                         "Dst ip and dst port",
                                         "Src ip and src port",
                                         "Src and dst ip, port",
                                         "Dst ip and dst port, vlan",
                                         "Src ip and src port, vlan",
                                         "Src and dst ip, port, vlan",
                                         "Src portID"};
// Shared by the lag list and the port's own LACP form; a change shows in both.
const char* const kLacpModes[] = {"none", "active", "passive"};

void Lags(DumpContext* c, const char* key, const uint8_t* v, uint32_t len, uint32_t type) {
  // One lag is 65 bytes of name, 16 of key and three 32-bit numbers at 81, 85 and 89.
  constexpr uint32_t kLagLen = 93;
  NEED(4u);
  const uint32_t n = At<uint32_t>(v, 0);
  // Two lags need 4 + 186 = 190 bytes. The product is 64-bit because a count of 50,000,000 asks
  // for more than 32 bits can hold; wrapped, it could pass the test and send the loop past the
  // value.
  NEED(4 + uint64_t(n) * kLagLen);
  DumpAppend(c, "\t\t%s:\n", key);
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* e = v + 4 + uint64_t(i) * kLagLen;
    DumpAppend(c,
               "\t\t\tlag name:\t\t\t%s\n\t\t\tlag key:\t\t\t%s\n\t\t\tmode:\t\t\t\t%s\n\t\t\tload balance "
               "policy:\t\t%s\n\t\t\tlag port number:\t\t%d\n\n",
               Text(e, 65).c_str(), Text(e + 65, 16).c_str(), Name(kLacpModes, At<uint32_t>(e, 81)),
               Name(kLoadBalanceNames, At<uint32_t>(e, 85)), int(At<uint32_t>(e, 89)));
  }
}

void ExtraEth(DumpContext* c, const char* key, const uint8_t* v, uint32_t len, uint32_t type) {
  // The address list starts at 6 and 32 addresses end at 198, so this one test covers the whole
  // loop below.
  NEED(200u);
  const uint32_t f = At<uint32_t>(v, 0);
  // Each bit adds its own word, so 0x3 prints UNICAST and MULTICAST, and 0 leaves nothing after
  // the equals sign.
  DumpAppend(c, "\t\t%s = %s%s%s%s%s%s%s\n", key, f & 0x1 ? "  UNICAST" : "", f & 0x2 ? "  MULTICAST" : "",
             f & 0x4 ? "  ALLMULTI" : "", f & 0x8 ? "  BROADCAST" : "", f & 0x10 ? "  PROMISC" : "",
             f & 0x20 ? "  USE_LADRF" : "", f & 0x10000 ? "  SINK" : "");
  if (f & 0x2) {
    // The stored count is capped at the 32 addresses the record has room for; the length test
    // above does not depend on it.
    const uint32_t n = std::min<uint32_t>(At<uint16_t>(v, 4), 32);
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* m = v + 6 + 6 * i;
      DumpAppend(c, "\t\tmulticastAddr[%d] = %02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx\n", int(i), m[0], m[1], m[2],
                 m[3], m[4], m[5]);
    }
  }
}

void TeamCheckParam(DumpContext* c, const char* key, const uint8_t* v, uint32_t len, uint32_t type) {
  NEED(4u);
  DumpAppend(c, "\t\t%s: %s\n", key, At<uint32_t>(v, 0) ? "IPHASH" : "NonIPHASH");
}

void TeamCheckDeploy(DumpContext* c, const char* key, const uint8_t* v, uint32_t len, uint32_t type) {
  NEED(5u);
  DumpAppend(c, "\t\t%s:\n", key);
  // Only 1 counts as enabled here; any other byte prints Disabled, unlike the forms that take
  // every nonzero byte as set.
  DumpAppend(c, "\t\t\tstatus is %s\n", v[0] == 1 ? "Enabled" : "Disabled");
  DumpAppend(c, "\t\t\tinterval is %d minutes\n", int(At<uint32_t>(v, 1)));
}

void PoolsSched(DumpContext* c, const char* key, const uint8_t* v, uint32_t len, uint32_t type) {
  NEED(1u);
  DumpAppend(c, "\t\t%s:\n\t\t\t%s\n", key, v[0] ? "active" : "inactive");
}

void PoolsCfg(DumpContext* c, const char* key, const uint8_t* v, uint32_t len, uint32_t type) {
  // An entry has 128 bytes of name, a single byte at 128, and numbers at 129, 200 and 204; the
  // rest is not printed.
  constexpr uint32_t kCfgLen = 212;
  NEED(4u);
  const uint32_t n = At<uint32_t>(v, 0);
  NEED(4 + uint64_t(n) * kCfgLen);
  DumpAppend(c, "\t\t%s:\n", key);
  if (n == 0) DumpAppend(c, "\t\t\t<none>\n");
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* e = v + 4 + uint64_t(i) * kCfgLen;
    // The printed order is not the stored one: the byte at 128 comes last, after the numbers at
    // 129, 200 and 204.
    DumpAppend(c, "\t\t\t%s:%d:%d:%d:%d\n", Text(e, 128).c_str(), int(At<uint32_t>(e, 129)), int(At<uint32_t>(e, 200)),
               int(At<uint32_t>(e, 204)), int(e[128]));
  }
}

void PoolsList(DumpContext* c, const char* key, const uint8_t* v, uint32_t len, uint32_t type) {
  constexpr uint32_t kEntryLen = 200;
  NEED(4u);
  const uint32_t n = At<uint32_t>(v, 0);
  NEED(4 + uint64_t(n) * kEntryLen);
  DumpAppend(c, "\t\t%s:\n", key);
  if (n == 0) DumpAppend(c, "\t\t\t<none>\n");
  // Here the whole 200-byte entry is the name.
  for (uint32_t i = 0; i < n; ++i) DumpAppend(c, "\t\t\t%s\n", Text(v + 4 + uint64_t(i) * kEntryLen, kEntryLen).c_str());
}

void PoolAssoc(DumpContext* c, const char* key, const uint8_t* v, uint32_t len, uint32_t type) {
  // The first four bytes are skipped and not shown, and at least one byte of text must follow
  // them. The text may run to the end of the value without a terminator.
  NEED(5u);
  DumpAppend(c, "\t\t%s:\n\t\t\t%s\n", key, Text(v + 4, len - 4).c_str());
}

void Pktfil(DumpContext* c, const char* key, const uint8_t* v, uint32_t len, uint32_t type) {
  // A filter is a number, 40 bytes of name, its parameter count at 44 and its failure mode at 48.
  // Each parameter is 4 bytes and then 256 of text.
  constexpr uint32_t kFilterLen = 52, kParamLen = 260;
  NEED(4u);
  const uint32_t n = At<uint32_t>(v, 0);
  // Every filter with its parameters must lie in the value before any is written.
  uint64_t at = 4;
  for (uint32_t i = 0; i < n; ++i) {
    // Must come before the next line, which reads the parameter count from inside this filter.
    NEED(at + kFilterLen);
    // Filters vary in size, so the walk goes from one to the next: a first filter with 2
    // parameters moves `at` from 4 to 4 + 52 + 520 = 576.
    at += kFilterLen + uint64_t(At<uint32_t>(v, at + 44)) * kParamLen;
  }
  // The loop tests each filter's head, and so the parameters of the one before it; this covers the
  // parameters of the last.
  NEED(at);
  DumpAppend(c, "\t\t%s = filters (num = %u):\n", key, n);
  at = 4;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* f = v + at;
    const uint32_t params = At<uint32_t>(f, 44);
    DumpAppend(c, "\t\t\t%u: %s (onFailure: %s, params = %d)\n", At<uint32_t>(f, 0), Text(f + 4, 40).c_str(),
               At<uint32_t>(f, 48) == 1 ? "open" : "close", int(params));
    for (uint32_t k = 0; k < params; ++k)
      DumpAppend(c, "\t\t\t\tparam %d: %s\n", int(k), Text(f + kFilterLen + uint64_t(k) * kParamLen + 4, 256).c_str());
    // Must step exactly as the measuring pass does, as the reads in this loop rely on that pass
    // alone.
    at += kFilterLen + uint64_t(params) * kParamLen;
  }
}

void Cdp(DumpContext* c, const char* key, const uint8_t* v, uint32_t len, uint32_t type) {
  static const char* const kProtocols[] = {"CDP", "LLDP"};
  static const char* const kModes[] = {"down", "listen", "advertise", "advertise & listen"};
  NEED(2u);
  // Two separate bytes, each looked up by itself, so an unknown protocol still prints its mode.
  DumpAppend(c, "\t\t%s = %s, %s\n", key, Name(kProtocols, v[0]), Name(kModes, v[1]));
}

void Security(DumpContext* c, const char* key, const uint8_t* v, uint32_t len, uint32_t type) {
  NEED(4u);
  const uint32_t f = At<uint32_t>(v, 0);
  // A set bit means deny: 0 allows all three, and 5 denies promiscuous and forged frames but
  // allows the mac change.
  DumpAppend(c, "\t\t%s = %s promiscuous; %s mac change; %s forged frames\n", key, f & 0x1 ? "deny" : "allow",
             f & 0x2 ? "deny" : "allow", f & 0x4 ? "deny" : "allow");
}

void LinkStatus(DumpContext* c, const char* key, const uint8_t* v, uint32_t len, uint32_t type) {
  struct Speed {
    uint16_t bit;
    const char* text;
  };
  static const Speed kSpeeds[] = {{1, " auto negotiation\n"},        {2, " 10 Mb/s, half duplex\n"},
                                  {4, " 10 Mb/s, full duplex\n"},     {8, " 100 Mb/s, half duplex\n"},
                                  {16, " 100 Mb/s, full duplex\n"},   {32, " 1000 Mb/s, half duplex\n"},
                                  {64, " 1000 Mb/s, full duplex\n"},  {128, " 10 Gb/s, full duplex\n"},
                                  {256, " 2500 Mb/s, full duplex\n"}, {512, " 20 Gb/s, full duplex\n"},
                                  {1024, " 40 Gb/s, full duplex\n"},  {2048, " 100 Gb/s, full duplex\n"}};
  NEED(4u);
  // Any nonzero first byte means up. The line stays open, since each speed text below brings its
  // own newline.
  DumpAppend(c, "\t\t%s =\n\t\t\t%s", key, v[0] ? "link up;" : "link down;");
  const uint16_t s = At<uint16_t>(v, 2);
  // The whole number must equal one entry. With two bits set, as in 6, nothing matches and the
  // number itself is printed.
  for (const Speed& sp : kSpeeds)
    if (sp.bit == s) return DumpAppend(c, "%s", sp.text);
  DumpAppend(c, " unknow speed/duplex %d\n", int(s));
}

// Mirror sessions: the sessions, then their entities in session order.
void MirrorSessions(DumpContext* c, const char* key, const uint8_t* v, uint32_t len, uint32_t type) {
  // After a 20-byte head come the fixed 232-byte sessions, and then all entities in one run. With
  // 2 sessions the entities start at 20 + 464 = 484.
  constexpr uint32_t kHead = 20, kSession = 232;
  static const char* const kTypes[] = {"MIXDST",       "ZVPORT",      "RMIRROR_SRC", "RMIRROR_DST",
                                       "ERMIRROR_SRC", "LOGICAL_SPAN"};
  static const char* const kFlags[] = {"DST_NO_OUTPUT ", "DST_NO_INPUT ", "DST_ORIG_VLAN ",
                                       "DST_ENCAP ",     "LEGACY ",       "DISABLED "};
  static const char* const kWild[] = {"VMM ", "PNIC ", "COS ", "TCPIP ", "TEST "};
  NEED(kHead);
  const int32_t version = At<int32_t>(v, 4);
  const uint32_t n = At<uint32_t>(v, 8);
  // Covers the head and the sessions only. Entities differ in size, so each is tested as the loop
  // reaches it.
  NEED(kHead + uint64_t(n) * kSession);
  DumpAppend(c, "\t\t%s:\n", key);
  // Declared outside the session loop because nothing stores where a session's entities begin:
  // each session starts where the one before it stopped.
  uint64_t ent = kHead + uint64_t(n) * kSession;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* s = v + kHead + uint64_t(i) * kSession;
    const uint32_t flags = At<uint32_t>(s, 124), snap = At<uint32_t>(s, 120);
    auto flag = [&](int b) { return flags & (1u << b) ? kFlags[b] : ""; };
    // A snap length of all ones prints as -1 with "(full frame)". The VLAN is shown even without
    // the encapsulation bit 0x8, and is then marked "(no ENCAP)".
    DumpAppend(c,
               "\t\t\tsid:\t\t\t%s\n\t\t\tdname:\t\t\t%s\n\t\t\tflags:\t\t\t%s%s%s%s%s%s\n\t\t\tsnapLen:\t\t%d%s\n"
               "\t\t\tencapVlan:\t\t%d%s\n",
               Text(s, 32).c_str(), Text(s + 32, 81).c_str(), flag(0), flag(1), flag(2), flag(3), flag(4), flag(5),
               int(snap), snap == 0xffffffffu ? " (full frame)" : "", int(At<uint16_t>(s, 128)),
               flags & 0x8 ? "" : " (no ENCAP)");
    // Read as signed, so the range test below has to refuse negative numbers as well as those from
    // 6 up.
    const int32_t stype = At<int32_t>(s, 116);
    // Version 1 shows the two wildcard masks in place of a type and a sampling rate, and its
    // entities are always printed as text.
    if (version == 1) {
      const uint16_t in = At<uint16_t>(s, 130), out = At<uint16_t>(s, 132);
      auto w = [&](uint16_t bits, int b) { return bits & (1u << b) ? kWild[b] : ""; };
      DumpAppend(c, "\t\t\twildIn:\t\t\t%s%s%s%s%s\n\t\t\twildOut:\t\t\t%s%s%s%s%s", w(in, 0), w(in, 1), w(in, 2),
                 w(in, 3), w(in, 4), w(out, 0), w(out, 1), w(out, 2), w(out, 3), w(out, 4));
    } else {
      DumpAppend(c, "\t\t\ttype:\t\t\t%s\n\t\t\tsamplingRate:\t\t%d\n",
                 stype >= 0 && stype < 6 ? kTypes[stype] : "NOT_SUPPORTED_TYPE", int(At<uint32_t>(s, 136)));
    }
    const uint32_t counts[3] = {At<uint32_t>(s, 216), At<uint32_t>(s, 220), At<uint32_t>(s, 224)};
    const char* const heads[3] = {"\n\t\t\tdstEntities\t(%u):\t", "\n\t\t\tsrcInEntities\t(%u):\t",
                                  "\n\t\t\tsrcOutEntities\t(%u):\t"};
    // The group order is the stored order: destinations, then sources in, then sources out. It
    // cannot be changed without misreading the entities.
    for (int g = 0; g < 3; ++g) {
      DumpAppend(c, heads[g], counts[g]);
      for (uint32_t k = 0; k < counts[g]; ++k) {
        // An entity cut off by the end of the value stops the list, and what was printed before it
        // stays. `ent` does not move, so later groups and sessions with entities stop at the same
        // place. This also keeps a huge count from looping on.
        if (ent + 4 > len) break;
        const int32_t etype = At<int32_t>(v, ent);
        // An entity is a 4-byte head with 32 bytes of content, or 48 when the context asks for big
        // entities or its own type is 5. The type has to be read before the size is known.
        const uint32_t size = c->bigEntities || etype == 5 ? 52 : 36;
        if (ent + size > len) break;
        const uint8_t* e = v + ent;
        // Breaks the line after every eighth entity; k > 0 keeps the first one beside its heading.
        if (k > 0 && k % 8 == 0) DumpAppend(c, "\n\t\t\t\t");
        // The session's type, not the entity's, decides how the content is read: as text, or for 4
        // as an IP address and for 5 as a MAC address.
        if (version == 1 || stype == 0 || stype == 1 || stype == 3) {
          DumpAppend(c, "%s ", Text(e + 4, size - 4).c_str());
        } else if (stype == 2) {
          DumpAppend(c, "%s ", Text(e + 4, 32).c_str());
        } else if (stype == 4) {
          // A nonzero first byte marks an IPv6 address. The IPv4 form is four bytes in printing
          // order, hence Ipv4Bytes and not Ipv4.
          if (e[0] != 0) {
            Ipv6Hex(c, e + 4);
            DumpAppend(c, " ");
          } else {
            DumpAppend(c, "%s ", Ipv4Bytes(e + 4).c_str());
          }
        } else if (stype == 5) {
          DumpAppend(c, "%02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx ", e[4], e[5], e[6], e[7], e[8], e[9]);
        }
        // Advances for an unknown session type too, where nothing is printed, so the next session
        // still finds its own entities.
        ent += size;
      }
    }
    DumpAppend(c, "\n\n");
  }
  TypeLine(c, type);
}

void Ipv4Addr(DumpContext* c, const char* key, const uint8_t* v, uint32_t len, uint32_t type) {
  NEED(4u);
  DumpAppend(c, "\t\t%s = %s, \tpropType = %s\n", key, Ipv4(At<uint32_t>(v, 0)).c_str(), PropTypeText(type).c_str());
}

void PortIpfix(DumpContext* c, const char* key, const uint8_t* v, uint32_t len, uint32_t type) {
  // Eight 20-byte collectors from offset 24 end at 24 + 160 = 184, just where the observation ID
  // text begins.
  constexpr uint32_t kCollectors = 24, kCollectorLen = 20, kObsId = 184;
  NEED(kObsId);
  // Capped at the eight collectors the record holds; a stored 200 prints as 8.
  const uint32_t count = std::min<uint32_t>(v[13], 8);
  const uint16_t obsLen = At<uint16_t>(v, 14);
  DumpAppend(c, "\t\t%s:\n", key);
  DumpAppend(c, "\t\t\tidle timeout = %u seconds\n", At<uint32_t>(v, 0));
  DumpAppend(c, "\t\t\tactive timeout = %u seconds\n", At<uint32_t>(v, 4));
  DumpAppend(c, "\t\t\tsampling rate = %u\n", At<uint32_t>(v, 8));
  DumpAppend(c, "\t\t\tinternal flows only = %s\n", v[12] & 0x1 ? "true" : "false");
  DumpAppend(c, "\t\t\tvNIC sampling only = %s\n", v[12] & 0x2 ? "true" : "false");
  DumpAppend(c, "\t\t\tobsDomainID = %u\n", At<uint32_t>(v, 16));
  DumpAppend(c, "\t\t\tsrcIPv4 = %s\n", Ipv4(At<uint32_t>(v, 20)).c_str());
  // The stored length is cut to what is left of the value: with len 190 at most 6 bytes are read,
  // even if it claims 50.
  const std::string obs = obsLen == 0 ? "" : Text(v + kObsId, std::min<uint32_t>(obsLen, len - kObsId));
  DumpAppend(c, "\t\t\tvirtualObsID = '%s'\n", obs.c_str());
  DumpAppend(c, "\t\t\tcollectorCount = %u\n", count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* col = v + kCollectors + i * kCollectorLen;
    // Byte 18 picks the form. The port is at 16 either way, since the address has 16 bytes
    // reserved even when IPv4 uses just the first four.
    if (col[18]) {
      DumpAppend(c, "\t\t\t\t%dth collector = [", int(i));
      Ipv6Hex(c, col);
      DumpAppend(c, "]:%hu\n", At<uint16_t>(col, 16));
    } else {
      DumpAppend(c, "\t\t\t\t%dth collector = %s:%hu\n", int(i), Ipv4(At<uint32_t>(col, 0)).c_str(),
                 At<uint16_t>(col, 16));
    }
  }
  TypeLine(c, type);
}

void SwitchIpfix(DumpContext* c, const char* key, const uint8_t* v, uint32_t len, uint32_t type) {
  // The layout differs from the port's: the sampling rate is at the unaligned offset 26, the two
  // flag bytes are at 30 and 31, and there is one collector with its address at 8 and port at 24.
  NEED(36u);
  DumpAppend(c, "\t\t%s:\n", key);
  DumpAppend(c, "\t\t\tidle timeout = %u seconds\n", At<uint32_t>(v, 0));
  DumpAppend(c, "\t\t\tactive timeout = %u seconds\n", At<uint32_t>(v, 4));
  DumpAppend(c, "\t\t\tsampling rate = %u\n", At<uint32_t>(v, 26));
  if (v[31]) {
    DumpAppend(c, "\t\t\tcollector = [");
    Ipv6Hex(c, v + 8);
    DumpAppend(c, "]:%hu\n", At<uint16_t>(v, 24));
  } else {
    DumpAppend(c, "\t\t\tcollector = %s:%hu\n", Ipv4(At<uint32_t>(v, 8)).c_str(), At<uint16_t>(v, 24));
  }
  DumpAppend(c, "\t\t\tinternal flows only = %s\n", v[30] ? "true" : "false");
  DumpAppend(c, "\t\t\tobsDomainID = %u\n", At<uint32_t>(v, 32));
  TypeLine(c, type);
}

void Shaper(DumpContext* c, const char* key, const uint8_t* v, uint32_t len, uint32_t type) {
  NEED(24u);
  DumpAppend(c, "\t\t%s:\n", key);
  DumpAppend(c, "\t\t\taverage bandwidth = %llu bytes/sec\n", (unsigned long long)At<uint64_t>(v, 0));
  DumpAppend(c, "\t\t\tpeak bandwidth = %llu bytes/sec\n", (unsigned long long)At<uint64_t>(v, 8));
  DumpAppend(c, "\t\t\tburst size = %llu bytes\n", (unsigned long long)At<uint64_t>(v, 16));
}

void PvlanMap(DumpContext* c, const char* key, const uint8_t* v, uint32_t len, uint32_t type) {
  static const char* const kKinds[] = {"unknown\n", "promiscuous\n", "isolated\n", "community\n"};
  DumpAppend(c, "\t\t%s:\n", key);
  // There is no stored count; the length gives it. 20 bytes hold two 8-byte entries, and the 4
  // left over are ignored. An empty value prints just the heading.
  for (uint32_t i = 0; i + 8 <= len; i += 8)
    DumpAppend(c, "\t\t\t(%u, %u) - %s", At<uint16_t>(v, i), At<uint16_t>(v, i + 2), Name(kKinds, v[i + 4]));
}

// Reads 4-byte pairs of first and last: {5,5} and {10,20} print as "ranges = 5 10-20". With no
// ranges not even the label is written. The caller must have checked that n pairs fit.
void Ranges(DumpContext* c, const uint8_t* r, uint32_t n) {
  if (n == 0) return;
  DumpAppend(c, "\t\t\tranges =");
  for (uint32_t i = 0; i < n; ++i) {
    const uint16_t lo = At<uint16_t>(r, 4 * i), hi = At<uint16_t>(r, 4 * i + 2);
    DumpAppend(c, " %u", lo);
    if (hi != lo) DumpAppend(c, "-%u", hi);
  }
  DumpAppend(c, "\n");
}

void PortVlan(DumpContext* c, const char* key, const uint8_t* v, uint32_t len, uint32_t type) {
  NEED(8u);
  const uint16_t flags = At<uint16_t>(v, 0), id = At<uint16_t>(v, 2), n = At<uint16_t>(v, 6);
  // The count is 16-bit, so this is at most 262,148 and 32-bit arithmetic is enough.
  NEED(8 + 4u * n);
  // The order decides: guest tagging wins over PVLAN when both bits are set, and the id matters
  // only when it is not guest tagging. Without either bit, an id of 0 means no VLAN.
  if (flags & 0x1) DumpAppend(c, "\t\t%s = Guest VLAN tagging\n", key);
  else if (flags & 0x2) DumpAppend(c, "\t\t%s = PVLAN %d\n", key, int(id));
  else if (id != 0) DumpAppend(c, "\t\t%s = VLAN %d\n", key, int(id));
  else DumpAppend(c, "\t\t%s = No VLAN\n", key);
  Ranges(c, v + 8, n);
}

void VolatileVlan(DumpContext* c, const char* key, const uint8_t* v, uint32_t len, uint32_t type) {
  NEED(4u);
  // The id comes first and the count second, in a 4-byte head; PortVlan has an 8-byte head with
  // the count at 6.
  const uint16_t n = At<uint16_t>(v, 2);
  NEED(4 + 4u * n);
  DumpAppend(c, "\t\t%s = VLAN %d\n", key, int(At<uint16_t>(v, 0)));
  Ranges(c, v + 4, n);
}

void Teaming(DumpContext* c, const char* key, const uint8_t* v, uint32_t len, uint32_t type) {
  static const char* const kBalance[] = {"none (all pkts dropped)",      "source ip address",
                                         "source mac address",           "source virtual port id",
                                         "first uplink (i.e. explicit)", "source port traffic load"};
  // The 24-byte head and 32 uplink names of 81 bytes make 24 + 2592 = 2616, so every name slot can
  // be read whatever the counts say.
  NEED(2616u);
  DumpAppend(c, "\t\t%s:\n\t\t\t", key);
  const uint32_t lb = At<uint32_t>(v, 0), crit = At<uint32_t>(v, 4), flags = At<uint32_t>(v, 12);
  // A number past the table prints nothing after the equals sign, not "unknown" as Name would.
  DumpAppend(c, "load balancing = %s", lb < std::size(kBalance) ? kBalance[lb] : "");
  // Link state is a threshold and beacon state a bit: 0x80 prints the first, 0x20 the second and
  // 0xa0 both.
  DumpAppend(c, "\n\t\t\tlink selection =%s%s", crit >= 0x80 ? " link state up;" : "",
             crit & 0x20 ? " beacon state ok;" : "");
  DumpAppend(c, "\n\t\t\tlink behavior =%s%s%s%s", flags & 0x20 ? " notify switch;" : "",
             flags & 0x8 ? " rolling failover;" : "", flags & 0x4 ? " best effort on failure;" : "",
             flags & 0x10 ? " shotgun on failure;" : "");
  const uint32_t active = std::min<uint32_t>(At<uint32_t>(v, 16), 32);
  // Active and standby names share the 32 slots, so standby gets only what active leaves: 30 and
  // 10 become 30 and 2. Without the cap the second loop would pass the last slot.
  const uint32_t standby = std::min<uint32_t>(At<uint32_t>(v, 20), 32 - active);
  DumpAppend(c, "\n\t\t\tactive =");
  for (uint32_t i = 0; i < active; ++i) DumpAppend(c, " %s;", Text(v + 24 + 81 * i, 81).c_str());
  DumpAppend(c, "\n\t\t\tstandby =");
  // Standby names follow straight after the active ones, so this loop goes on from where that one
  // ended.
  for (uint32_t i = active; i < active + standby; ++i) DumpAppend(c, " %s;", Text(v + 24 + 81 * i, 81).c_str());
  DumpAppend(c, "\n");
  TypeLine(c, type);
}

void PortOverlay(DumpContext* c, const char* key, const uint8_t* v, uint32_t len, uint32_t type) {
  NEED(4u);
  const uint32_t n = At<uint32_t>(v, 0);
  // An entry is a 32-bit number and then a 64-bit one, unaligned at offset 4. They are printed the
  // other way round, the 64-bit one first, with @ between them.
  NEED(4 + uint64_t(n) * 12);
  DumpAppend(c, "\t\t%s =", key);
  for (uint32_t i = 0; i < n; ++i)
    DumpAppend(c, "0x%0lx@%u ", (unsigned long)At<uint64_t>(v, 4 + 12 * i + 4), At<uint32_t>(v, 4 + 12 * i));
  DumpAppend(c, "\n");
}

void Overlays(DumpContext* c, const char* key, const uint8_t* v, uint32_t len, uint32_t type) {
  NEED(4u);
  const uint32_t n = At<uint32_t>(v, 0);
  // An entry is a 32-bit number and 32 bytes of name, printed as name(number).
  NEED(4 + uint64_t(n) * 36);
  DumpAppend(c, "\t\t%s =", key);
  for (uint32_t i = 0; i < n; ++i)
    DumpAppend(c, " %s(%u)", Text(v + 4 + 36 * i + 4, 32).c_str(), At<uint32_t>(v, 4 + 36 * i));
  DumpAppend(c, "\n");
}

// The last argument is the size of one name, not a property type as in the formatters. It tests no
// lengths, so the caller must have checked that the count and all the names fit.
void NameList(DumpContext* c, const char* key, const uint8_t* v, uint32_t len, uint32_t size) {
  const uint32_t n = At<uint32_t>(v, 0);
  DumpAppend(c, "\t\t%s:\n\t\t\t", key);
  if (n == 0) return DumpAppend(c, "<none>\n");
  for (uint32_t i = 0; i < n; ++i)
    DumpAppend(c, i + 1 < n ? "%s, " : "%s\n", Text(v + 4 + uint64_t(i) * size, size).c_str());
}
void UplinkIds(DumpContext* c, const char* key, const uint8_t* v, uint32_t len, uint32_t type) {
  NEED(4u);
  // Needs the test above it to have passed, because the count is read from the value to work out
  // this size.
  NEED(4 + uint64_t(At<uint32_t>(v, 0)) * 48);
  NameList(c, key, v, len, 48);
}
void UplinkNames(DumpContext* c, const char* key, const uint8_t* v, uint32_t len, uint32_t type) {
  NEED(4u);
  NEED(4 + uint64_t(At<uint32_t>(v, 0)) * 81);
  NameList(c, key, v, len, 81);
}

void HostStatus(DumpContext* c, const char* key, const uint8_t* v, uint32_t len, uint32_t type) {
  static const char* const kHealth[] = {"green", "yellow", "red"};
  NEED(4u);
  const uint32_t h = At<uint32_t>(v, 0);
  const std::string t = PropTypeText(type);
  DumpAppend(c, "\t\t%s = ", key);
  // The text runs from offset 4 to the end and may be empty. For a number past "red" the text is
  // dropped and the number shown.
  if (h < std::size(kHealth)) DumpAppend(c, "%s %s, \tpropType = %s\n", kHealth[h], Text(v + 4, len - 4).c_str(), t.c_str());
  else DumpAppend(c, "unknown value %u, \tpropType = %s\n", h, t.c_str());
}

void PortStatistics(DumpContext* c, const char* key, const uint8_t* v, uint32_t len, uint32_t type) {
  static const char* const kNames[] = {"pktsInUnicast",    "bytesInUnicast",   "pktsInMulticast",  "bytesInMulticast",
                                       "pktsInBroadcast",  "bytesInBroadcast", "pktsOutUnicast",   "bytesOutUnicast",
                                       "pktsOutMulticast", "bytesOutMulticast", "pktsOutBroadcast", "bytesOutBroadcast",
                                       "pktsInDropped",    "pktsOutDropped",   "pktsInException",  "pktsOutException"};
  // One 64-bit counter for each of the 16 names, 128 bytes in all; the order of the names is the
  // order in the value.
  NEED(128u);
  DumpAppend(c, "\t\t%s:\n", key);
  for (size_t i = 0; i < std::size(kNames); ++i)
    DumpAppend(c, "\t\t\t%s = %llu\n", kNames[i], (unsigned long long)At<uint64_t>(v, 8 * i));
}

void PassthruStatus(DumpContext* c, const char* key, const uint8_t* v, uint32_t len, uint32_t type) {
  NEED(16u);
  DumpAppend(c, "\t\t%s =", key);
  // Bit 0x8 of the first word decides. The reason in the second word is shown only when that bit
  // is clear.
  if (At<uint64_t>(v, 0) & 0x8) DumpAppend(c, " passthru, ");
  else DumpAppend(c, " noPassthruReason=%llu, ", (unsigned long long)At<uint64_t>(v, 8));
  DumpAppend(c, "\tpropType = %s\n", PropTypeText(type).c_str());
}

void PortStatus(DumpContext* c, const char* key, const uint8_t* v, uint32_t len, uint32_t type) {
  NEED(20u);
  const uint64_t f = At<uint64_t>(v, 0);
  DumpAppend(c, "\t\t%s =", key);
  // A free port ends the line here, and its other fields are not shown.
  if (!(f & 0x1)) return DumpAppend(c, " free\n");
  DumpAppend(c, " inUse%s%s portID=%u %s propType = %s\n", f & 0x2 ? " linkUp" : "", f & 0x4 ? " blocked" : "",
             At<uint32_t>(v, 16), Text(v + 20, len - 20).c_str(), PropTypeText(type).c_str());
}

void Number(DumpContext* c, const char* key, const uint8_t* v, uint32_t len, uint32_t type) {
  NEED(4u);
  // Printed as signed, so a stored 0xffffffff appears as -1.
  DumpAppend(c, "\t\t%s = %d , \tpropType = %s\n", key, int(At<uint32_t>(v, 0)), PropTypeText(type).c_str());
}

void PortLacp(DumpContext* c, const char* key, const uint8_t* v, uint32_t len, uint32_t type) {
  NEED(8u);
  DumpAppend(c, "\t\t%s:\n", key);
  DumpAppend(c, "\t\t\tstatus = %s\n", v[0] == 1 ? "enabled" : "disabled");
  // The mode is left out unless the status byte is exactly 1.
  if (v[0] == 1) DumpAppend(c, "\t\t\tmode = %s\n", Name(kLacpModes, At<uint32_t>(v, 4)));
}

// The same pairs as in Ranges, but joined by commas and with no label or newline: {1500,1500} and
// {2000,9000} give "1500,2000-9000".
void CheckRanges(DumpContext* c, const uint8_t* r, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    const uint16_t lo = At<uint16_t>(r, 4 * i), hi = At<uint16_t>(r, 4 * i + 2);
    if (lo == hi) DumpAppend(c, "%s%d", i ? "," : "", int(lo));
    else DumpAppend(c, "%s%d-%d", i ? "," : "", int(lo), int(hi));
  }
}
void CheckResult(DumpContext* c, const uint8_t* v, uint32_t len, const char* yes, const char* no, const char* bad) {
  if (len < 4) return DumpAppend(c, "%s", bad);
  const uint16_t a = At<uint16_t>(v, 0), d = At<uint16_t>(v, 2);
  // The length must match exactly, not just suffice: 2 allowed and 1 disallowed range need 4 + 12
  // = 16 bytes. A mismatch writes the caller's own message and not the plain form.
  if (len != 4 + 4u * (uint32_t(a) + d)) return DumpAppend(c, "%s", bad);
  DumpAppend(c, "%s", yes);
  CheckRanges(c, v + 4, a);
  DumpAppend(c, "\n%s", no);
  // The second list starts right after the first: with 2 allowed ranges, at 4 + 8 = 12.
  CheckRanges(c, v + 4 + 4u * a, d);
  DumpAppend(c, "\n");
}
void MtuCheck(DumpContext* c, const char*, const uint8_t* v, uint32_t len, uint32_t) {
  CheckResult(c, v, len, "\t\tAllowed MTU:", "\t\tDisallowed MTU:", "\t\tBad MTU result!\n");
}
void VlanCheck(DumpContext* c, const char*, const uint8_t* v, uint32_t len, uint32_t) {
  CheckResult(c, v, len, "\t\tTrunked VLAN:", "\t\tUntrunked VLAN:", "\t\tBad VLAN result!\n");
}

// Tagged text: <tag>text... as the service profiles and instances are kept.
struct Tagged {
  const char* outer;   // "serviceprofiles"
  const char* title;   // "\t\t\tService Profiles\n"
  const char* item;    // "\t\t\tProfile %d:\n"
  const char* empty;   // "\t\t\tempty\n"
};
// Walks the tags in order and writes as it goes. The closing or self-closed outer tag ends it; if
// neither turns up, the raw text is written as well.
void TaggedText(DumpContext* c, const char* key, const uint8_t* v, uint32_t len, uint32_t type, const Tagged& t) {
  const std::string text = len == 0 ? std::string() : Text(v, len);
  // The scan skips the opening bracket, so the closing tag is compared from its slash and the
  // self-closed one ends in a slash.
  const std::string close = std::string("/") + t.outer, selfClosed = std::string(t.outer) + "/";
  DumpAppend(c, "\t\t\t%s:\n", key);
  size_t at = 0;
  int count = 0;
  auto body = [&] {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\n')) ++at;
    // The body ends at the next tag and leaves `at` on its bracket for the outer loop to skip.
    // With no further tag it takes the rest of the text.
    const size_t end = text.find('<', at);
    std::string b = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end;
    return b;
  };
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\n' || text[at] == '<')) ++at;
    const size_t gt = text.find('>', at);
    // An unfinished tag ends the walk and leads to the raw text below.
    if (gt == std::string::npos) break;
    // Names over 32 characters are cut. None of the tags compared below is that long, so a cut one
    // matches nothing.
    const std::string tag = text.substr(at, std::min<size_t>(gt - at, 32));
    at = gt + 1;
    // A k and a v together make one line: <k>a</k><v>1</v> writes "a = " and then "1" with the
    // newline. The closing /k and /v match no branch and are passed over.
    if (tag == "k") {
      DumpAppend(c, "\t\t\t\t%s = ", body().c_str());
    } else if (tag == "v") {
      DumpAppend(c, "%s\n", body().c_str());
    } else if (tag == t.outer) {
      DumpAppend(c, "%s", t.title);
    } else if (tag == "od") {
      // Numbered from 1, as the count goes up before it is printed.
      DumpAppend(c, t.item, ++count);
    } else if (tag == close) {
      return TypeLine(c, type);
    } else if (tag == selfClosed) {
      DumpAppend(c, "%s", t.empty);
      return TypeLine(c, type);
    }
  }
  DumpAppend(c, "%s\n", text.c_str());
  TypeLine(c, type);
}
void ServiceProfile(DumpContext* c, const char* key, const uint8_t* v, uint32_t len, uint32_t type) {
  TaggedText(c, key, v, len, type,
             {"serviceprofiles", "\t\t\tService Profiles\n", "\t\t\tProfile %d:\n", "\t\t\tempty\n"});
}
void ServiceInstance(DumpContext* c, const char* key, const uint8_t* v, uint32_t len, uint32_t type) {
  TaggedText(c, key, v, len, type,
             {"serviceinstances", "\t\t\tService Instances\n", "\t\t\tInstance %d:\n", "\t\t\tEmpty Configuration\n"});
}

#undef NEED

struct Row {
  const char* key;
  Fmt fmt;
};

// Grouped by subject and not by key, and not const, since SortFormatters puts it in order in
// place. A row may be added anywhere, but the count asserted below has to follow.
Row g_table[] = {
    {"com.talvor.vswitch.port.macManagement", MacManagement},
    {"com.talvor.vswitch.macLearning.learnStatic", LearnStatic},
    {"com.talvor.vswitch.macLearning", MacLearning},
    {"com.talvor.etherswitch.lacp", Lags},
    {"com.talvor.etherswitch.port.extraEthFRP", ExtraEth},
    {"com.talvor.vswitch.port.extraEthFRP", ExtraEth},
    {"com.talvor.gns.teamcheck.param", TeamCheckParam},
    {"com.talvor.common.teamcheck.deploy", TeamCheckDeploy},
    {"com.talvor.common.respools.sched", PoolsSched},
    {"com.talvor.common.respools.cfg", PoolsCfg},
    {"com.talvor.common.port.respools.cfg", PoolsCfg},
    {"com.talvor.common.respools.list", PoolsList},
    {"com.talvor.common.port.respool.assoc", PoolAssoc},
    {"com.talvor.common.port.pktfil", Pktfil},
    {"com.talvor.etherswitch.cdp", Cdp},
    {"com.talvor.etherswitch.port.security", Security},
    {"com.talvor.vswitch.port.security", Security},
    {"com.talvor.common.port.linkstatus", LinkStatus},
    {"com.talvor.etherswitch.mirrorSessions", MirrorSessions},
    {"com.talvor.etherswitch.port.mirrorSessions", MirrorSessions},
    {"com.talvor.vswitch.port.mirrorSessions", MirrorSessions},
    {"com.talvor.etherswitch.ipv4addr", Ipv4Addr},
    {"com.talvor.net.ipfix.port", PortIpfix},
    {"com.talvor.etherswitch.ipfix", SwitchIpfix},
    {"com.talvor.common.port.shaper.input", Shaper},
    {"com.talvor.common.port.shaper.output", Shaper},
    {"com.talvor.common.port.shaper.broadcast", Shaper},
    {"com.talvor.etherswitch.pvlanMap", PvlanMap},
    {"com.talvor.vswitch.pvlanMap", PvlanMap},
    {"com.talvor.etherswitch.port.vlan", PortVlan},
    {"com.talvor.vswitch.port.vlan", PortVlan},
    {"com.talvor.common.port.volatile.vlan", VolatileVlan},
    {"com.talvor.etherswitch.port.teaming", Teaming},
    {"com.talvor.vswitch.teaming", Teaming},
    {"com.talvor.common.port.overlay", PortOverlay},
    {"com.talvor.common.overlay", Overlays},
    {"com.talvor.common.host.uplinkPorts", UplinkIds},
    {"com.talvor.common.uplinkPorts", UplinkNames},
    {"com.talvor.common.host.volatile.status", HostStatus},
    {"com.talvor.common.port.statistics", PortStatistics},
    {"com.talvor.common.port.volatile.ptstatus", PassthruStatus},
    {"com.talvor.common.port.volatile.status", PortStatus},
    {"com.talvor.common.port.connectid", Number},
    {"com.talvor.etherswitch.mtu", Number},
    {"com.talvor.vswitch.mtu", Number},
    {"com.talvor.common.port.serviceprofile", ServiceProfile},
    {"com.talvor.common.serviceinstance", ServiceInstance},
    {"com.talvor.etherswitch.port.lacp", PortLacp},
    {"com.talvor.common.port.volatile.mtuchkresult", MtuCheck},
    {"com.talvor.common.port.volatile.vlanchkresult", VlanCheck},
};
static_assert(std::size(g_table) == 50);

// Sorting and lookup must use this same order, or the binary search would miss keys that are
// there.
int ByKey(const void* a, const void* b) {
  return std::strcmp(static_cast<const Row*>(a)->key, static_cast<const Row*>(b)->key);
}

}  // namespace

// Must run before the first FormatProperty, whose binary search needs the sorted table. It also
// moves the rows, so an index given to FormatterKey names a different key afterwards.
void SortFormatters() { std::qsort(g_table, std::size(g_table), sizeof(Row), ByKey); }

size_t FormatterCount() { return std::size(g_table); }
// Null past the end, so a caller can count up until it meets null.
const char* FormatterKey(size_t i) { return i < std::size(g_table) ? g_table[i].key : nullptr; }

void FormatProperty(DumpContext* c, const char* key, const uint8_t* value, uint32_t len, uint32_t type) {
  // Only the key is compared, so the probe needs no formatter.
  const Row probe{key, nullptr};
  const auto* row = static_cast<const Row*>(std::bsearch(&probe, g_table, std::size(g_table), sizeof(Row), ByKey));
  // The key must match as a whole; a longer or shorter one gets the plain form. The length is
  // handed on untested, as each formatter checks it against its own record.
  if (row != nullptr) row->fmt(c, key, value, len, type);
  else FormatPlain(c, key, value, len, type);
}

}  // namespace switchdump
