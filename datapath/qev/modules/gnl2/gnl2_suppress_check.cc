/*
 * Decides from the raw bytes of an ARP or neighbour discovery frame whether a local request may be
 * answered, or whether a frame from the network teaches an address binding. Each check tests
 * length and protocol fields before it looks at addresses, then copies what it found into the
 * caller's Request or Binding. The answering checks tie the request to the asking port's MAC. The
 * learning checks have no such port; when they refuse a frame with a message, they leave the
 * reason and the address to name in the Binding.
 */
#include <cstring>

#include "gnl2_suppress.h"

namespace gnl2sup {
namespace {

constexpr uint8_t kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
// The multicast prefix (ff00::/8).
constexpr uint8_t kIPv6Multicast = 0xff;

bool Group(const uint8_t* mac) { return OZN_EthIsGroupAddr(mac); }

// EtherType and protocol type of an IPv4-over-Ethernet ARP body.
bool ArpBody(const uint8_t* f, uint32_t len) {
  const auto* a = OZN_HdrAt<ArpFrame>(f);
  // The length test stands first so that a frame under 42 bytes is refused before its fields are
  // read.
  return len >= kArpLen && a->eth.type.Get() == OZN_ETHERTYPE_ARP && a->arp.ptype.Get() == OZN_ETHERTYPE_IPV4;
}

}  // namespace

bool InvalidIPv4(const uint8_t* ip) {
  return (ip[0] >= 224 && ip[0] <= 239) || (ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] == 0) || ip[0] == 255 ||
         (ip[0] == 169 && ip[1] == 254);
}

bool IsNeighbourDiscovery(const uint8_t* f, uint32_t len, uint8_t* type) {
  const auto* n = OZN_HdrAt<NdFrame>(f);
  // The last byte read here is the ICMPv6 type at offset 54, so 55 bytes are enough. Callers that
  // go on to the target or the option must check kNdLen themselves.
  if (len < offsetof(NdFrame, nd.icmp.type) + 1 || n->eth.type.Get() != OZN_ETHERTYPE_IPV6 ||
      n->ip6.nextHeader != OZN_IPPROTO_ICMPV6)
    return false;
  *type = n->nd.icmp.type;
  return *type == OZN_ICMPV6_NEIGHBOR_SOLICIT || *type == OZN_ICMPV6_NEIGHBOR_ADVERT;
}

bool AnswerableArpRequest(const uint8_t* f, uint32_t len, const uint8_t* portMac, Request* out) {
  const auto* a = OZN_HdrAt<ArpFrame>(f);
  if (!ArpBody(f, len) || a->arp.op.Get() != OZN_ARP_OP_REQUEST) return false;
  const uint8_t* sender = a->arp.spa.b;
  const uint8_t* target = a->arp.tpa.b;
  // A sender asking for its own address is announcing it, not asking a question, so there is
  // nothing to answer.
  if (std::memcmp(sender, target, 4) == 0 || InvalidIPv4(target) || InvalidIPv4(sender)) return false;
  if (std::memcmp(a->eth.dst, kBroadcast, 6) != 0 || Group(a->eth.src)) return false;
  // Ethernet source, ARP sender and port MAC must all agree; a request passed on through the port
  // for another MAC is not answered.
  if (std::memcmp(a->eth.src, portMac, 6) != 0 || std::memcmp(a->arp.sha, a->eth.src, 6) != 0) return false;
  // Clears the 12 bytes that an IPv4 address leaves unused in reqIP and target.
  std::memset(out, 0, sizeof *out);
  std::memcpy(out->reqMac, a->eth.src, 6);
  std::memcpy(out->reqIP, sender, 4);
  std::memcpy(out->target, target, 4);
  return true;
}

bool AnswerableSolicitation(const uint8_t* f, uint32_t len, const uint8_t* portMac, Request* out) {
  uint8_t type = 0;
  if (!IsNeighbourDiscovery(f, len, &type) || type != OZN_ICMPV6_NEIGHBOR_SOLICIT || len < kNdLen) return false;
  const auto* n = OZN_HdrAt<NdFrame>(f);
  if (!Group(n->eth.dst) || n->nd.target[0] == kIPv6Multicast || n->opt.opt.type != OZN_ND_OPT_SOURCE_LLADDR ||
      n->opt.opt.len == 0)
    return false;
  if (std::memcmp(n->eth.src, portMac, 6) != 0) return false;
  std::memcpy(out->reqMac, n->opt.mac, 6);
  std::memcpy(out->reqIP, n->ip6.src, 16);
  std::memcpy(out->target, n->nd.target, 16);
  return true;
}

Learn LearnableArp(const uint8_t* f, uint32_t len, Binding* out) {
  std::memset(out, 0, sizeof *out);
  if (!ArpBody(f, len)) return Learn::kNothing;
  const auto* a = OZN_HdrAt<ArpFrame>(f);
  const uint16_t op = a->arp.op.Get();
  const uint8_t* sender = a->arp.spa.b;
  const uint8_t* checked = a->arp.tpa.b;
  if (op == OZN_ARP_OP_REPLY) {
    // Only a gratuitous reply teaches; others are answers to someone.
    if (std::memcmp(sender, checked, 4) != 0) return Learn::kNothing;
  } else if (op != OZN_ARP_OP_REQUEST) {
    return Learn::kNothing;
  }
  out->what = op == OZN_ARP_OP_REQUEST ? "ARP request" : "GARP reply";
  std::memcpy(out->ip, sender, 4);
  std::memcpy(out->mac, a->arp.sha, 6);
  out->gratuitous = std::memcmp(sender, checked, 4) == 0;
  // The first test that fails decides the reason. The address defaults to the sender's; every
  // refusal but kInvalidSender replaces it with the target.
  if (InvalidIPv4(checked)) {
    out->why = Refusal::kInvalidChecked;
    std::memcpy(out->ip, checked, 4);
  } else if (std::memcmp(a->eth.dst, kBroadcast, 6) != 0) {
    out->why = Refusal::kNotBroadcast;
    std::memcpy(out->ip, checked, 4);
  } else if (InvalidIPv4(sender)) {
    out->why = Refusal::kInvalidSender;
  } else if (Group(a->arp.sha)) {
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
  const auto* n = OZN_HdrAt<NdFrame>(f);
  const uint8_t* target = n->nd.target;
  // A solicitation teaches its IPv6 source, an advertisement its target; each must carry the
  // matching kind of link-layer option.
  if (type == OZN_ICMPV6_NEIGHBOR_SOLICIT) {
    if (n->opt.opt.type != OZN_ND_OPT_SOURCE_LLADDR) return Learn::kNothing;
    std::memcpy(out->ip, n->ip6.src, 16);
  } else {
    if (n->nd.flags.Get() & OZN_ND_FLAG_SOLICITED) {
      out->why = Refusal::kSolicitedNA;
      std::memcpy(out->ip, n->ip6.src, 16);
      return Learn::kNothing;
    }
    if (n->opt.opt.type != OZN_ND_OPT_TARGET_LLADDR) return Learn::kNothing;
    std::memcpy(out->ip, target, 16);
  }
  if (n->opt.opt.len == 0) return Learn::kNothing;
  static constexpr uint8_t kZero[16] = {};
  // Applies to solicitations as well, although the address they teach is their source.
  if (target[0] == kIPv6Multicast || std::memcmp(target, kZero, 16) == 0) {
    out->why = Refusal::kBadTarget;
    std::memcpy(out->ip, target, 16);
    return Learn::kNothing;
  }
  std::memcpy(out->mac, n->opt.mac, 6);
  return Learn::kNd;
}

}  // namespace gnl2sup
