/*
 * Translates one stored rule, for one of its protocol entries and one context profile, into calls
 * on the library's rule builder. The first constructor works out each address side, choosing
 * between a plain address and a named container, and collects container ids and literal addresses
 * for the caller to fetch with the take methods. The second is for the further rules of the same
 * stored rule and mostly just repeats the names found before. Both share setCommon. A rule that
 * cannot be expressed is marked as refused on the way, and buildRule then returns null. Literal
 * addresses belong to the builder until they are taken.
 */
#include "agents/config/dfw/dfw_rule_builder.h"

#include <arpa/inet.h>

#include <cstring>

#include "agents/config/dfw/dfw_log.h"
#include "agents/config/dfw/dfw_text.h"
#include "lumofw/address.h"

namespace CfgAgent {

namespace fw = talvor::ozn::firewall;
using LumoFirewall::CLumoFWAddress;
using LumoFirewall::CLumoFWContainerID;

namespace {

constexpr uint32_t kIcmp = 1, kTcp = 6, kUdp = 17, kIcmpV6 = 58;
constexpr uint32_t kIpv4HostPrefix = 32, kIpv6HostPrefix = 128;
constexpr size_t kIpv6Bytes = 16, kMacBytes = 6;
constexpr size_t kContainerNameMax = 36;
constexpr const char* kRuleError = "errorCode:LCP01101";

// One stored action and its library counterpart. withPolicy tells whether the policy id from the
// rule's si part is passed along; the other actions get an empty string even if the message
// carries one.
struct ActionRow {
  int stored;
  LumoFirewall::FWRuleAction_t library;
  bool withPolicy;
};

constexpr ActionRow kActions[] = {
    {fw::RA_DROP, LumoFirewall::FW_ACTION_DROP, false},
    {fw::RA_PASS, LumoFirewall::FW_ACTION_ACCEPT, true},
    {fw::RA_REJECT, LumoFirewall::FW_ACTION_REJECT, false},
    {fw::RA_ENCRYPT, LumoFirewall::FW_ACTION_ENCRYPT, true},
    {fw::RA_CLEAR, LumoFirewall::FW_ACTION_CLEAR, false},
    {fw::RA_REDIRECTPOLICY, LumoFirewall::FW_ACTION_PBR, true},
    {fw::RA_DETECT, LumoFirewall::FW_ACTION_IDP_DETECT, false},
    {fw::RA_ALLOW_CONTINUE, LumoFirewall::FW_ACTION_GOTO_FILTER, false},
};

// One gateway kind and the library application it selects. MSRPCTCP and MSRPCUDP share an
// application, as do the two SUNRPC kinds, so tcp is what tells them apart.
struct GatewayRow {
  int alg;
  LumoFirewall::FWDynamicApp_t application;
  bool tcp;
};

constexpr GatewayRow kGateways[] = {
    {fw::OracleTNS, LumoFirewall::FW_DYNAPP_ORACLE, true}, {fw::FTP, LumoFirewall::FW_DYNAPP_FTP, true},
    {fw::MSRPCTCP, LumoFirewall::FW_DYNAPP_DCERPC, true},  {fw::MSRPCUDP, LumoFirewall::FW_DYNAPP_DCERPC, false},
    {fw::SUNRPCTCP, LumoFirewall::FW_DYNAPP_SUNRPC, true}, {fw::SUNRPCUDP, LumoFirewall::FW_DYNAPP_SUNRPC, false},
};

// "%s%u" of the side and the rule id.
std::string GeneratedName(const char* prefix, uint32_t id) {
  std::string name = prefix + std::to_string(id);
  // The prefixes used here have four letters and a 32-bit id has at most ten digits, so names
  // reach 14 characters and the cut is a bound for longer prefixes.
  if (name.size() > kContainerNameMax) name.resize(kContainerNameMax);
  return name;
}

// A container id of a profile name, cut to the width of an address-set id.
CLumoFWContainerID* ProfileId(const std::string& name) {
  // The structure starts zeroed and the copy stops one byte short of its size, so the name ends in
  // a zero even when it is cut. strncpy alone would not ensure that.
  FWAddrSetID_t id{};
  std::strncpy(id.name, name.c_str(), sizeof id.name - 1);
  return new CLumoFWContainerID(id);
}

// The six low bytes of the value, the most significant first.
LumoFirewall::fw_ether_ EtherOf(uint64_t mac) {
  LumoFirewall::fw_ether_ ether{};
  // For 0x001122334455 the shifts run 40, 32, 24, 16, 8, 0 and give the octets 00 11 22 33 44 55.
  // Bits above the low 48 are dropped.
  for (size_t i = 0; i < kMacBytes; ++i) ether.octet[i] = static_cast<uint8_t>(mac >> (8 * (kMacBytes - 1 - i)));
  return ether;
}

// The library's form: the octets in memory order, then two zero bytes.
unsigned long MacWord(uint64_t mac) {
  const LumoFirewall::fw_ether_ ether = EtherOf(mac);
  unsigned long word = 0;
  // Octet 0 lands in the lowest byte, so 00:11:22:33:44:55 becomes 0x554433221100, which in
  // little-endian memory reads in address order again. The shift goes up to 40, so unsigned long
  // has to be 64 bits wide.
  for (size_t i = 0; i < kMacBytes; ++i) word |= static_cast<unsigned long>(ether.octet[i]) << (8 * i);
  return word;
}

in_addr Ipv4Of(const talvor::ozn::IpPrefixMsg& ip) {
  in_addr address{};
  address.s_addr = htonl(ip.ipv4());
  return address;
}

bool Ipv6Of(const talvor::ozn::IpPrefixMsg& ip, in6_addr& address) {
  // The length is checked before the copy, as memcpy would otherwise read past a short string. On
  // false the address is left as the caller set it.
  if (ip.ipv6().size() != kIpv6Bytes) return false;
  std::memcpy(&address, ip.ipv6().data(), kIpv6Bytes);
  return true;
}

template <class Uuid>
std::string TextOf(const Uuid& id) {
  return UuidToText(id.left(), id.right());
}

}  // namespace

// One side of a rule as the conversion fills it.
struct DfwRuleBuilder::Side {
  // Side is passed by value, but its last four members are references into the builder, so what a
  // method writes through a copy reaches the builder's own source or destination fields.
  bool source;
  const char* prefix;  // of a generated container name
  const char* label;   // in log lines
  DfwContainerIds& ids;
  DfwAddressSet& addresses;
  std::string& name;
  bool& reused;
};

DfwRuleBuilder::Side DfwRuleBuilder::sideOf(bool source) {
  if (source) return Side{true, "rsrc", "src", srcContainerIds, srcAddresses, srcName, srcReused};
  return Side{false, "rdst", "dst", dstContainerIds, dstAddresses, dstName, dstReused};
}

DfwRuleBuilder::DfwRuleBuilder(const LcpFirewallMsg& message, DfwCompositeRegistry* composites, int protocolIndex,
                               const std::string& contextProfile, const std::string& schedulerProfile,
                               uint8_t categoryId, uint8_t bucketId)
    : attributeProfileName(contextProfile), schedulerProfileName(schedulerProfile), compositeRegistry(composites) {
  const fw::LcpRuleMsg& rule = message.rule();
  // Literal addresses are raw pointers in the builder's sets, and an exception from a later step,
  // such as the extended source, must not strand those already made for the source or destination.
  try {
    setCommon(rule, protocolIndex, categoryId, bucketId);
    if (rule.has_from_address()) {
      DFW_LOG(LEVEL_TRACE, "dfw:   set rule %1 src", ruleId);
      setAddressMatch(rule.from_address(), sideOf(true));
    }
    if (rule.has_to_address()) {
      DFW_LOG(LEVEL_TRACE, "dfw:   set rule %1 dst", ruleId);
      setAddressMatch(rule.to_address(), sideOf(false));
    }
    if (rule.has_extended_source()) {
      DFW_LOG(LEVEL_TRACE, "dfw:   set rule %1 ext src", ruleId);
      setExtendedSourceSpec(rule.extended_source());
    }
  } catch (...) {
    // No destructor runs for a builder that was never made.
    releaseAddresses();
    throw;
  }
}

DfwRuleBuilder::DfwRuleBuilder(const LcpFirewallMsg& message, int protocolIndex, const std::string& firstSrc,
                               const std::string& firstDst, const std::string& firstExtSrc,
                               const std::string& contextProfile, const std::string& schedulerProfile,
                               uint8_t categoryId, uint8_t bucketId)
    : attributeProfileName(contextProfile), schedulerProfileName(schedulerProfile) {
  // An empty first name means the first rule had no container on that side, for instance a single
  // literal address set on the rule itself. Such a side is read from the message again. With a
  // name, the container and its members are already held by the DfwRule, so the name is enough and
  // no address objects are made.
  const fw::LcpRuleMsg& rule = message.rule();
  setCommon(rule, protocolIndex, categoryId, bucketId);
  if (rule.has_from_address()) {
    DFW_LOG(LEVEL_TRACE, "dfw:   set rule src to %1", firstSrc);
    if (!firstSrc.empty()) {
      quickSetSide(rule.from_address(), sideOf(true), firstSrc);
    } else {
      setAddressMatch(rule.from_address(), sideOf(true));
    }
  }
  if (rule.has_to_address()) {
    DFW_LOG(LEVEL_TRACE, "dfw:   set rule dst to %1", firstDst);
    if (!firstDst.empty()) {
      quickSetSide(rule.to_address(), sideOf(false), firstDst);
    } else {
      setAddressMatch(rule.to_address(), sideOf(false));
    }
  }
  if (rule.has_extended_source()) {
    DFW_LOG(LEVEL_TRACE, "dfw:   set rule ext src to %1", firstExtSrc);
    if (!firstExtSrc.empty()) {
      quickSetExtendedSource(rule.extended_source(), firstExtSrc);
    } else {
      setExtendedSourceSpec(rule.extended_source());
    }
  }
}

DfwRuleBuilder::~DfwRuleBuilder() { releaseAddresses(); }

void DfwRuleBuilder::releaseAddresses() {
  // The take methods empty these sets, so this deletes only what nobody has taken over.
  for (CLumoFWAddress* address : srcAddresses) delete address;
  for (CLumoFWAddress* address : dstAddresses) delete address;
  srcAddresses.clear();
  dstAddresses.clear();
}

LumoFirewall::CLumoFWRule* DfwRuleBuilder::buildRule() {
  // The null makes DfwRule::build return false, and the DfwRule constructor turns that into
  // CInvalidRuleException. One refused rule therefore gives up the whole stored rule.
  if (refused_) return nullptr;
  return CLumoFWRuleBuilder::buildRule();
}

void DfwRuleBuilder::setId(uint32_t id) {
  // The copy is kept for log lines and for generated container names. setCommon sets it first,
  // before the address sides need it.
  ruleId = id;
  CLumoFWRuleBuilder::setId(id);
}

void DfwRuleBuilder::refuse(const char* reason) {
  DFW_LOG(LEVEL_ERROR, "dfw: rule %1 refused: %2", ruleId, reason).tag(kRuleError);
  // This does not stop the conversion: the remaining setters still run, and the flag takes effect
  // in buildRule.
  refused_ = true;
}

// The type decides how the protocol entry reads, and the gateway is set on
// the action: the order matters.
void DfwRuleBuilder::setCommon(const fw::LcpRuleMsg& rule, int protocolIndex, uint8_t categoryId, uint8_t bucketId) {
  DFW_LOG(LEVEL_TRACE, "dfw:   set rule id %1", rule.id());
  setId(rule.id());
  DFW_LOG(LEVEL_TRACE, "dfw:   set rule direction: %1", static_cast<int>(rule.direction()));
  setRuleDirection(rule.direction());
  DFW_LOG(LEVEL_TRACE, "dfw:   set rule action: %1", static_cast<int>(rule.action()));
  setRuleAction(rule);
  DFW_LOG(LEVEL_TRACE, "dfw:   set rule type: %1", static_cast<int>(rule.type()));
  // RT_LAYER2 alone selects layer 2; every other type is handled as layer 3.
  setType(rule.type() != fw::RT_LAYER2);
  DFW_LOG(LEVEL_TRACE, "dfw:   rule %1 has %2:%3 protocols", ruleId, rule.protocol_size(), protocolIndex);
  // An index past the end is allowed and sets no protocol. DfwRule relies on it when it asks for
  // entry 0 of a rule that has none.
  if (protocolIndex >= 0 && protocolIndex < rule.protocol_size()) setProtocolEntry(rule.protocol(protocolIndex));
  if (rule.has_ether_type()) {
    DFW_LOG(LEVEL_TRACE, "dfw:   rule %1 has ethertype %2", ruleId, static_cast<int>(rule.ether_type()));
    // Only these two ether types fix the address family; with another value no call is made.
    if (rule.ether_type() == fw::ET_IPV4) setInetAF(false);
    if (rule.ether_type() == fw::ET_IPV6) setInetAF(true);
  }
  if (rule.ids_profile_id_size() > 0) {
    const talvor::ozn::UuidMsg& ids = rule.ids_profile_id(0);
    DFW_LOG(LEVEL_TRACE, "dfw: processing IDS rule with profile (%1, %2)", ids.left(), ids.right());
    setIDSProfile(FWuuid_{ids.left(), ids.right()});
  }
  setFlags(rule);
  setProfiles();
  DFW_LOG(LEVEL_TRACE, "dfw:   set the category id for rule %1 to %2", ruleId, static_cast<unsigned>(categoryId));
  setCategoryId(categoryId);
  DFW_LOG(LEVEL_TRACE, "dfw:   set the bucket id for rule %1 to %2", ruleId, static_cast<unsigned>(bucketId));
  setBucketId(bucketId);
  DFW_LOG(LEVEL_DEBUG, "dfw: created rule builder for %1 rule %2", rule.type() == fw::RT_LAYER2 ? "layer2" : "layer3",
          ruleId);
  if (rule.has_tag()) setTag(rule.tag());
}

void DfwRuleBuilder::setRuleDirection(int direction) {
  switch (direction) {
    case fw::RD_IN:
      setDirection(LumoFirewall::FW_DIR_IN);
      break;
    case fw::RD_OUT:
      setDirection(LumoFirewall::FW_DIR_OUT);
      break;
    case fw::RD_BOTH:
      setDirection(LumoFirewall::FW_DIR_INOUT);
      break;
    default:
      DFW_LOG(LEVEL_ERROR, "dfw: invalid rule direction %1", direction).tag(kRuleError);
  }
}

void DfwRuleBuilder::setRuleAction(const fw::LcpRuleMsg& rule) {
  // A rule with a nat part is settled in this branch and does not reach the kActions table.
  // Load-balancer options that are absent are passed as null.
  if (rule.has_nat()) {
    if (rule.action() != fw::RA_LB || !rule.nat().has_lbspec()) return;
    const fw::LBSpecMsg& lb = rule.nat().lbspec();
    setAction(static_cast<unsigned short>(lb.lbtype()), static_cast<unsigned short>(lb.session_idle_tmo()),
              static_cast<unsigned short>(lb.session_close_tmo()), lb.has_lbopts() ? lb.lbopts().c_str() : nullptr);
    return;
  }
  std::string policy;
  if (rule.has_si() && rule.si().has_pelix_policy_id()) {
    const talvor::ozn::UuidMsg& id = rule.si().pelix_policy_id();
    // An id with both halves zero counts as no policy, just like a missing one.
    if (id.left() != 0 || id.right() != 0) policy = TextOf(id);
  }
  for (const ActionRow& row : kActions) {
    if (row.stored == rule.action()) setAction(row.library, row.withPolicy ? policy : std::string());
  }
}

void DfwRuleBuilder::setProtocolEntry(const fw::ProtocolSpecMsg& entry) {
  // An entry naming neither an IP protocol nor an ether part is skipped as a whole, including any
  // ports or gateway in it.
  if (!entry.has_ip_protocol() && !entry.has_ether()) return;
  if (!isLayer3()) {
    // In a layer 2 rule the ether type takes the protocol's place, and the port, ICMP and gateway
    // fields of the entry are not read.
    setProtocol(static_cast<unsigned short>(entry.ether().type()), entry.not_ether_type());
    return;
  }
  if (entry.has_ip_protocol()) setProtocol(static_cast<unsigned short>(entry.ip_protocol()), entry.not_ip_protocol());
  const uint32_t number = entry.ip_protocol();
  if ((number == kIcmp || number == kIcmpV6) && entry.has_icmp()) {
    const fw::IcmpMatchMsg& icmp = entry.icmp();
    // A type with a code is narrower than the type alone, so a missing code must not be passed on
    // as 0, which is itself a valid ICMP code.
    if (icmp.has_icmp_code()) {
      addICMPTypeCode(static_cast<unsigned char>(icmp.icmp_type()), static_cast<unsigned char>(icmp.icmp_code()),
                      false);
    } else {
      addICMPType(static_cast<unsigned char>(icmp.icmp_type()), false);
    }
    DFW_LOG(LEVEL_TRACE, "dfw: set icmp spec");
  }
  if (number == kTcp && entry.has_tcp_flags()) {
    // The mask is not the library's to check: the value names the bits.
    addTCPFlags(static_cast<unsigned char>(entry.tcp_flags().tcp_flags_value()), entry.tcp_flags().invert_flags());
    DFW_LOG(LEVEL_TRACE, "dfw: set tcp flags");
  }
  // Ports are read for TCP (6) and UDP (17) only.
  if (number == kTcp || number == kUdp) {
    if (entry.has_src_ports()) setPorts(entry.src_ports(), true);
    if (entry.has_dst_ports()) setPorts(entry.dst_ports(), false);
  }
  if (entry.has_alg()) setGateway(entry.alg());
}

void DfwRuleBuilder::setPorts(const fw::PortSetMsg& ports, bool source) {
  const bool inverse = ports.inverse();
  auto low = [](const fw::PortRangeMsg& r) { return static_cast<unsigned short>(r.start()); };
  auto high = [](const fw::PortRangeMsg& r) { return static_cast<unsigned short>(r.end()); };
  // A range of one port is that port: the library takes a range only when
  // its low end is below its high.
  auto isRange = [&](const fw::PortRangeMsg& r) { return r.has_start() && r.has_end() && low(r) != high(r); };
  // A lone range carries its negation in the same call. Several are added one by one and then
  // negated together: an inverse set of 80 and 443 to 445 adds 80, adds 443 to 445, and calls the
  // negation once, so the rule matches ports outside the whole set.
  if (ports.range_size() == 1) {
    const fw::PortRangeMsg& r = ports.range(0);
    if (source) {
      isRange(r) ? setSourcePort(low(r), high(r), inverse) : setSourcePort(low(r), inverse);
    } else {
      isRange(r) ? setDestPort(low(r), high(r), inverse) : setDestPort(low(r), inverse);
    }
  } else {
    for (const fw::PortRangeMsg& r : ports.range()) {
      if (source) {
        isRange(r) ? addSourcePort(low(r), high(r)) : addSourcePort(low(r));
      } else {
        isRange(r) ? addDestPort(low(r), high(r)) : addDestPort(low(r));
      }
    }
    if (inverse) source ? negateSourcePort() : negateDestPort();
  }
  DFW_LOG(LEVEL_TRACE, source ? "dfw: set %1source ports" : "dfw: set %1dest ports", inverse ? "!" : "");
}

void DfwRuleBuilder::setGateway(int alg) {
  // A gateway missing from the table does not refuse the rule; the rule is built without one and
  // the log tells why.
  for (const GatewayRow& row : kGateways) {
    if (row.alg == alg) {
      setALG(row.application, row.tcp);
      return;
    }
  }
  if (alg == fw::TFTP) {
    DFW_LOG(LEVEL_TRACE, "dfw: ignore ALG flag for TFTP");
  } else {
    DFW_LOG(LEVEL_INFO, "dfw: unsupported ALG: %1", alg);
  }
}

void DfwRuleBuilder::setFlags(const fw::LcpRuleMsg& rule) {
  if (rule.has_enable_log() && rule.enable_log()) {
    DFW_LOG(LEVEL_TRACE, "dfw:   enable rule log");
    setEnableLog();
  }
  if (rule.has_lbrule() && rule.lbrule()) {
    DFW_LOG(LEVEL_TRACE, "dfw:   enable rule lb");
    setEnableLBRule();
  }
  if (rule.has_disable_flow_record() && rule.disable_flow_record()) {
    DFW_LOG(LEVEL_TRACE, "dfw:   enable rule noflow");
    setDisableFlowRecord();
  }
  // The test is for a field that is present and false. A message that leaves it out does not make
  // the rule stateless.
  if (rule.has_is_stateful() && !rule.is_stateful()) {
    DFW_LOG(LEVEL_TRACE, "dfw:   enable rule stateless");
    setStateless();
  }
}

void DfwRuleBuilder::setProfiles() {
  // An empty name means there is no such profile, and the rule gets no condition of that kind.
  if (!attributeProfileName.empty()) {
    DFW_LOG(LEVEL_TRACE, "dfw:   set rule %1 attribute profile %2", ruleId, attributeProfileName);
    setAttributeProfile(ProfileId(attributeProfileName));
  }
  if (!schedulerProfileName.empty()) {
    DFW_LOG(LEVEL_TRACE, "dfw:   set rule %1 scheduler profile %2", ruleId, schedulerProfileName);
    setTimeAttributeProfile(ProfileId(schedulerProfileName));
  }
}

void DfwRuleBuilder::setAddressMatch(const fw::LcpAddressSpecMsg& match, Side side) {
  // IP and MAC addresses count together. For rule 7 as source: one address is set on the rule
  // directly and leaves the name empty; two addresses go into a generated container "rsrc7"; one
  // container without addresses is used under its own UUID text; one container plus an address, or
  // two containers, become a composite.
  const int literals = match.ip_address_size() + match.mac_address_size();
  side.reused = false;
  if (match.container_size() == 0 && literals <= 1) {
    setSingleAddress(match, side);
  } else if (match.container_size() == 0) {
    DFW_LOG(LEVEL_TRACE, "dfw: creating container for multiple addresses");
    side.name = GeneratedName(side.prefix, ruleId);
    setRuleAddress(side.source, side.name.c_str());
    DFW_LOG(LEVEL_TRACE, "dfw: %1 uses container %2", side.label, side.name);
    addLiteralAddresses(match, side);
  } else if (match.container_size() == 1 && literals == 0) {
    const talvor::ozn::UuidMsg& id = match.container(0);
    side.name = TextOf(id);
    setRuleAddress(side.source, side.name.c_str());
    side.ids.insert(MakeContainerId(id.left(), id.right()));
    DFW_LOG(LEVEL_TRACE, "dfw: %1 uses container %2", side.label, side.name);
  } else {
    DFW_LOG(LEVEL_TRACE, "dfw: prepare composite container");
    const std::string generated = GeneratedName(side.prefix, ruleId);
    std::string existing;
    // The registry answers false when it already knows a composite to use for this spec, and
    // existing then holds its name, so two rules, or both sides of one, can share a container.
    // Without a registry the generated name is used.
    if (compositeRegistry == nullptr || compositeRegistry->matchOrCreateAddressSpec(generated, match, existing)) {
      side.name = generated;
    } else {
      side.name = existing;
      side.reused = true;
    }
    setRuleAddress(side.source, side.name.c_str());
    // Ids and literals are collected even for a reused composite, because DfwRule registers the
    // name with its members in a cache of its own.
    for (const talvor::ozn::UuidMsg& id : match.container()) side.ids.insert(MakeContainerId(id.left(), id.right()));
    DFW_LOG(LEVEL_TRACE, "dfw: %1 uses container %2", side.label, generated);
    addLiteralAddresses(match, side);
  }
  if (match.has_negate() && match.negate()) {
    DFW_LOG(LEVEL_TRACE, "dfw:     negate rule %1", side.prefix);
    negateRuleAddress(side.source);
  }
}

// The one literal address, set on the rule itself.
void DfwRuleBuilder::setSingleAddress(const fw::LcpAddressSpecMsg& match, Side side) {
  // The caller has made sure there is at most one address of either kind, so a MAC here means
  // there is no IP address. With neither, nothing is set.
  if (match.mac_address_size() == 1) {
    setRuleAddress(side.source, MacWord(match.mac_address(0).mac()));
    return;
  }
  if (match.ip_address_size() != 1) return;
  const talvor::ozn::IpPrefixMsg& ip = match.ip_address(0);
  if (ip.has_ipv4()) {
    const uint32_t prefix = ip.has_prefix_length() ? ip.prefix_length() : kIpv4HostPrefix;
    setRuleAddress(side.source, Ipv4Of(ip).s_addr, static_cast<unsigned char>(prefix));
    return;
  }
  in6_addr address{};
  // The side stays unset at this point, which would leave the rule wider than asked. Refusing it
  // makes sure it is not built that way.
  if (!Ipv6Of(ip, address)) return refuse("an address is neither IPv4 nor 16 bytes of IPv6");
  const uint32_t prefix = ip.has_prefix_length() ? ip.prefix_length() : kIpv6HostPrefix;
  setRuleAddress(side.source, reinterpret_cast<unsigned int*>(&address), static_cast<unsigned char>(prefix));
}

void DfwRuleBuilder::addLiteralAddresses(const fw::LcpAddressSpecMsg& match, Side side) {
  for (const talvor::ozn::IpPrefixMsg& ip : match.ip_address()) {
    const auto prefix = static_cast<unsigned char>(ip.prefix_length());
    if (ip.has_ipv4()) {
      const in_addr address = Ipv4Of(ip);
      CLumoFWAddress* literal = nullptr;
      // Presence decides and not the value: a prefix that was left out reads as a number too, and
      // using it would turn a host address into a network.
      if (ip.has_prefix_length()) {
        literal = new LumoFirewall::CLumoFWAddressIPv4CIDR(address, prefix, false);
      } else {
        literal = new LumoFirewall::CLumoFWAddressIPv4(address, false);
      }
      // From here the set owns the object, and either releaseAddresses or, after a take,
      // DfwRule::clear deletes it. Addresses added before a refusal are freed the same way.
      side.addresses.insert(literal);
      DFW_LOG(LEVEL_TRACE, "dfw:   added ipv4 address to rule %1", side.prefix);
      continue;
    }
    in6_addr address{};
    if (!Ipv6Of(ip, address)) return refuse("an address is neither IPv4 nor 16 bytes of IPv6");
    CLumoFWAddress* literal = nullptr;
    if (ip.has_prefix_length()) {
      literal = new LumoFirewall::CLumoFWAddressIPv6CIDR(address, prefix, false);
    } else {
      literal = new LumoFirewall::CLumoFWAddressIPv6(address, false);
    }
    side.addresses.insert(literal);
    DFW_LOG(LEVEL_TRACE, "dfw:   added ipv6 address to rule %1", side.prefix);
  }
  for (const talvor::ozn::MacAddressMsg& mac : match.mac_address()) {
    side.addresses.insert(new LumoFirewall::CLumoFWAddressEther(EtherOf(mac.mac()), false));
    DFW_LOG(LEVEL_TRACE, "dfw:   added mac address to rule %1", side.prefix);
  }
}

// The library has no negated extended source: a rule built without the
// negation would match the very sources it excludes, so it is refused.
void DfwRuleBuilder::setExtendedSourceSpec(const fw::ExtendedSourceSpecMsg& match) {
  extSrcReused = false;
  // With no container at all, neither branch runs: no extended source is set and extSrcName stays
  // as it was.
  if (match.container_size() == 1) {
    const talvor::ozn::UuidMsg& id = match.container(0);
    extSrcName = TextOf(id);
    setExtendedSource(new CLumoFWContainerID(extSrcName));
    extSrcContainerIds.insert(MakeContainerId(id.left(), id.right()));
    DFW_LOG(LEVEL_TRACE, "dfw: extSrc uses container %2", ruleId, extSrcName);
  } else if (match.container_size() > 1) {
    DFW_LOG(LEVEL_TRACE, "dfw: prepare composite container");
    const std::string generated = GeneratedName("rsid", ruleId);
    std::string existing;
    // Works as for the address sides: a known composite is used under its existing name, and the
    // ids are collected below in either case.
    if (compositeRegistry == nullptr || compositeRegistry->matchOrCreateExtendedSource(generated, match, existing)) {
      extSrcName = generated;
    } else {
      extSrcName = existing;
      extSrcReused = true;
    }
    setExtendedSource(new CLumoFWContainerID(extSrcName));
    for (const talvor::ozn::UuidMsg& id : match.container()) {
      extSrcContainerIds.insert(MakeContainerId(id.left(), id.right()));
    }
    DFW_LOG(LEVEL_TRACE, "dfw: extSrc uses container %2", ruleId, generated);
  }
  if (match.has_negate() && match.negate()) {
    DFW_LOG(LEVEL_TRACE, "dfw:     negate rule extSrc");
    refuse("a negated extended source cannot be enforced");
  }
}

void DfwRuleBuilder::quickSetSide(const fw::LcpAddressSpecMsg& match, Side side, const std::string& name) {
  DFW_LOG(LEVEL_TRACE, side.source ? "dfw:     quick set rule src to %1" : "dfw:     quick set rule dst to %1", name);
  setRuleAddress(side.source, name.c_str());
  side.name = name;
  // Negation sits on each library rule and not on the container, so it is repeated here. Left out,
  // further rules would match the very addresses the first one excludes.
  if (match.has_negate() && match.negate()) {
    DFW_LOG(LEVEL_TRACE, side.source ? "dfw:     negate rule src" : "dfw:     negate rule dst");
    negateRuleAddress(side.source);
  }
}

void DfwRuleBuilder::quickSetExtendedSource(const fw::ExtendedSourceSpecMsg& match, const std::string& name) {
  DFW_LOG(LEVEL_TRACE, "dfw:     quick set rule ext src to %1", name);
  setExtendedSource(new CLumoFWContainerID(name));
  extSrcName = name;
  if (match.has_negate() && match.negate()) {
    DFW_LOG(LEVEL_TRACE, "dfw:     negate rule ext src");
    // The first rule of the same message is refused for this reason already, so DfwRule does not
    // get this far; the check keeps the constructor right when used by itself.
    refuse("a negated extended source cannot be enforced");
  }
}

std::string DfwRuleBuilder::takeSrc(DfwContainerIds& ids, DfwAddressSet& addresses) {
  // The counts are read now because both sets are empty by the time the last log line needs them.
  const size_t idCount = srcContainerIds.size(), addressCount = srcAddresses.size();
  for (const DfwContainerId& id : srcContainerIds) {
    ids.insert(id);
    DFW_LOG(LEVEL_TRACE, "dfw:   src includes container %1", ContainerIdText(id));
  }
  srcContainerIds.clear();
  addresses.insert(srcAddresses.begin(), srcAddresses.end());
  // The caller's set now owns the addresses. Were they kept here too, the builder's destructor
  // would delete objects that the DfwRule and its containers still point at. A second call returns
  // the name again but adds no members.
  srcAddresses.clear();
  DFW_LOG(LEVEL_TRACE, "dfw:   src includes %1 addresses", addresses.size());
  DFW_LOG(LEVEL_TRACE, "dfw:   src container is %1", srcName);
  DFW_LOG(LEVEL_DEBUG, "dfw:   src container %1 is%2 a reference, including %3 containers and %4 direct addresses",
          srcName, srcReused ? "" : " not", idCount, addressCount);
  return srcName;
}

std::string DfwRuleBuilder::takeDst(DfwContainerIds& ids, DfwAddressSet& addresses) {
  const size_t idCount = dstContainerIds.size(), addressCount = dstAddresses.size();
  for (const DfwContainerId& id : dstContainerIds) {
    ids.insert(id);
    DFW_LOG(LEVEL_TRACE, "dfw:   dst includes container %1", ContainerIdText(id));
  }
  dstContainerIds.clear();
  addresses.insert(dstAddresses.begin(), dstAddresses.end());
  // As in takeSrc, clearing hands the addresses over for good. The caller does this even when both
  // sides share one name.
  dstAddresses.clear();
  DFW_LOG(LEVEL_TRACE, "dfw:   dst includes %1 addresses", addresses.size());
  DFW_LOG(LEVEL_TRACE, "dfw:   dst container is %1", dstName);
  DFW_LOG(LEVEL_DEBUG, "dfw:   dst container %1 is%2 a reference, including %3 containers and %4 direct addresses",
          dstName, dstReused ? "" : " not", idCount, addressCount);
  return dstName;
}

std::string DfwRuleBuilder::takeExtSrc(DfwContainerIds& ids) {
  // An extended source has no literal addresses, so only ids are handed over and no ownership
  // changes.
  const size_t idCount = extSrcContainerIds.size();
  for (const DfwContainerId& id : extSrcContainerIds) {
    ids.insert(id);
    DFW_LOG(LEVEL_TRACE, "dfw:   ext src includes container %1", ContainerIdText(id));
  }
  extSrcContainerIds.clear();
  DFW_LOG(LEVEL_TRACE, "dfw:   ext src container is %1", extSrcName);
  DFW_LOG(LEVEL_DEBUG, "dfw:   ext src container %1 is %2 a reference,including %3 containers", extSrcName,
          extSrcReused ? "" : " not", idCount);
  return extSrcName;
}

}  // namespace CfgAgent
