// Configuration-update messages byte for byte, as the configuration agent
// writes them and the module reads them: both sides' tests hold their code
// to these bytes. Ids: service 1:2, virtual server 3:4, pool 5:6 (left and
// right halves).
#pragma once

#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace lumo::testing::golden {

// Hex digits, white space ignored.
inline std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}
inline std::vector<uint8_t> Zeros(size_t n) { return std::vector<uint8_t>(n, 0); }
// A name field: the text, then zeros to its 100 bytes.
inline std::vector<uint8_t> Name(const std::string& text) {
  std::vector<uint8_t> out(text.begin(), text.end());
  out.resize(100, 0);
  return out;
}
inline std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline const char* const kService = "00000000 01000000 00000000 02000000";
inline const char* const kServer = "00000000 03000000 00000000 04000000";
inline const char* const kPool = "00000000 05000000 00000000 06000000";

// A delta with one vs delete of a virtual server whose service is not
// known: 56 bytes, the service all zero.
inline std::vector<uint8_t> VsDeleteOfUnknownService() {
  return Cat({Hex("01000000 38000000 38000000 00 000000"),  // 1 entry, 56 used, 56 allocated, delta
              Hex("04 000000 28000000"), Hex(kServer), Zeros(16)});
}

// A delta with one pool delete without services (from every service): the
// entry ends after its reserved word.
inline std::vector<uint8_t> PoolDeleteFromEveryService() {
  return Cat({Hex("01000000 30000000 30000000 00 000000"), Hex("06 000000 20000000"), Hex(kPool),
              Hex("00000000 00000000")});
}

// A full synchronisation: the default service "web" (created at
// 1700000000), pool "pool" in it with member 192.168.0.1:80, and virtual
// server "vip" 10.1.2.3:443/TCP on the pool with a fast-TCP profile of
// default timeouts (1800, 8), source-IP persistence 300 s and its access log.
inline std::vector<uint8_t> FullSyncOfOneService() {
  return Cat({Hex("03000000 10020000 10020000 01 000000"),  // 3 entries, 528 bytes, full sync
              // lbs update, 144 bytes
              Hex("01 000000 90000000"), Hex(kService), Hex("00f15365 00000000"), Name("web"),
              Hex("00000000"),  // no ports
              Hex("01 00000000000000"),  // default service
              // pool update, 136 + 16 + 24 bytes
              Hex("05 000000 b0000000"), Hex(kPool), Name("pool"), Hex("01000000 01000000 00000000"), Hex(kService),
              Hex("01 000000 c0a80001"), Zeros(12), Hex("0050 0000"),
              // vs update, 192 bytes
              Hex("03 000000 c0000000"), Hex(kServer), Hex(kService), Hex(kPool), Hex("0a010203"), Zeros(12),
              Hex("2c010000 08070000 08000000"),  // persistence 300, idle 1800, close 8
              Hex("01bb 06 01"),                  // port 443, TCP, IPv4
              Name("vip"), Hex("01 00 0000")});
}

}  // namespace lumo::testing::golden
