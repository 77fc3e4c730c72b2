#include <cstring>

#include "gnl2_suppress.h"

namespace gnl2sup {
namespace {

constexpr uint8_t kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
bool Group(const uint8_t* mac) { return (mac[0] & 1) != 0; }

// EtherType, hardware and protocol type of an IPv4-over-Ethernet ARP body.
bool ArpBody(const uint8_t* f, uint32_t len) {
  return len >= kArpLen && Be16(f + 12) == 0x0806 && Be16(f + 16) == 0x0800;
}

}  // namespace

bool InvalidIPv4(const uint8_t* ip) {
  return (ip[0] >= 224 && ip[0] <= 239) || (ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] == 0) || ip[0] == 255 ||
         (ip[0] == 169 && ip[1] == 254);
}

bool IsNeighbourDiscovery(const uint8_t* f, uint32_t len, uint8_t* type) {
  if (len < 55 || Be16(f + 12) != 0x86DD || f[20] != 58) return false;
  *type = f[54];
  return f[54] == 135 || f[54] == 136;
}

bool AnswerableArpRequest(const uint8_t* f, uint32_t len, const uint8_t* portMac, Request* out) {
  if (!ArpBody(f, len) || Be16(f + 20) != 1) return false;
  const uint8_t* sender = f + 28;
  const uint8_t* target = f + 38;
  if (std::memcmp(sender, target, 4) == 0 || InvalidIPv4(target) || InvalidIPv4(sender)) return false;
  if (std::memcmp(f, kBroadcast, 6) != 0 || Group(f + 6)) return false;
  if (std::memcmp(f + 6, portMac, 6) != 0 || std::memcmp(f + 22, f + 6, 6) != 0) return false;
  std::memset(out, 0, sizeof *out);
  std::memcpy(out->reqMac, f + 6, 6);
  std::memcpy(out->reqIP, sender, 4);
  std::memcpy(out->target, target, 4);
  return true;
}

bool AnswerableSolicitation(const uint8_t* f, uint32_t len, const uint8_t* portMac, Request* out) {
  uint8_t type = 0;
  if (!IsNeighbourDiscovery(f, len, &type) || type != 135 || len < kNdLen) return false;
  if (!Group(f) || f[62] == 0xFF || f[78] != 1 || f[79] == 0) return false;
  if (std::memcmp(f + 6, portMac, 6) != 0) return false;
  std::memcpy(out->reqMac, f + 80, 6);
  std::memcpy(out->reqIP, f + 22, 16);
  std::memcpy(out->target, f + 62, 16);
  return true;
}

Learn LearnableArp(const uint8_t* f, uint32_t len, Binding* out) {
  std::memset(out, 0, sizeof *out);
  if (!ArpBody(f, len)) return Learn::kNothing;
  const uint16_t op = Be16(f + 20);
  const uint8_t* sender = f + 28;
  const uint8_t* checked = f + 38;
  if (op == 2) {
    // Only a gratuitous reply teaches; others are answers to someone.
    if (std::memcmp(sender, checked, 4) != 0) return Learn::kNothing;
  } else if (op != 1) {
    return Learn::kNothing;
  }
  out->what = op == 1 ? "ARP request" : "GARP reply";
  std::memcpy(out->ip, sender, 4);
  std::memcpy(out->mac, f + 22, 6);
  out->gratuitous = std::memcmp(sender, checked, 4) == 0;
  if (InvalidIPv4(checked)) {
    out->why = Refusal::kInvalidChecked;
    std::memcpy(out->ip, checked, 4);
  } else if (std::memcmp(f, kBroadcast, 6) != 0) {
    out->why = Refusal::kNotBroadcast;
    std::memcpy(out->ip, checked, 4);
  } else if (InvalidIPv4(sender)) {
    out->why = Refusal::kInvalidSender;
  } else if (Group(f + 22)) {
    out->why = Refusal::kGroupSender;
    std::memcpy(out->ip, checked, 4);
  } else {
    return Learn::kArp;
  }
  return Learn::kNothing;
}

Learn LearnableNd(const uint8_t* f, uint32_t len, Binding* out) {
  std::memset(out, 0, sizeof *out);
  uint8_t type = 0;
  if (!IsNeighbourDiscovery(f, len, &type) || len < kNdLen) return Learn::kNothing;
  const uint8_t* target = f + 62;
  if (type == 135) {
    if (f[78] != 1) return Learn::kNothing;
    std::memcpy(out->ip, f + 22, 16);
  } else {
    if (f[58] & 0x40) {
      out->why = Refusal::kSolicitedNA;
      std::memcpy(out->ip, f + 22, 16);
      return Learn::kNothing;
    }
    if (f[78] != 2) return Learn::kNothing;
    std::memcpy(out->ip, target, 16);
  }
  if (f[79] == 0) return Learn::kNothing;
  static constexpr uint8_t kZero[16] = {};
  if (target[0] == 0xFF || std::memcmp(target, kZero, 16) == 0) {
    out->why = Refusal::kBadTarget;
    std::memcpy(out->ip, target, 16);
    return Learn::kNothing;
  }
  std::memcpy(out->mac, f + 80, 6);
  return Learn::kNd;
}

}  // namespace gnl2sup
