// The rule builder: setters, checks and the hand-over of the parts.
#define LUMOFW_UNIT "LumoFWRuleBuilder"
#include "lumofw/rule_builder.h"

#include <arpa/inet.h>

#include <cstring>

#include "lumofw/exceptions.h"
#include "lumofw/log.h"

namespace LumoFirewall {

// Collects the parts of one rule until makeRule takes them. init sets the defaults and gives the
// builder an empty connection list; the tag is not among the members it resets. Most setters
// replace the part held so far, while the add methods for ports widen it into a set. Order
// matters: the protocol type must exist before setProtocol, and an action before the log, flow,
// balancing and ALG setters, since these change the held action and are lost when it is replaced.
void CLumoFWRuleBuilder::init() {
  m_id = 0;
  m_internal = false;
  m_position = 0;
  m_direction = FW_DIR_INOUT;
  m_protocol.reset();
  m_action.reset();
  m_src.reset();
  m_dst.reset();
  m_af = FW_AF_UNSPEC;
  m_srcPort.reset();
  m_dstPort.reset();
  m_conn = std::make_unique<CLumoFWProtocolSpecList>(FW_SPEC_DIR_CONN);
  m_extSrc.reset();
  m_attrProfile.reset();
  m_timeProfile.reset();
  m_l7Copy = false;
  m_hasIds = false;
  m_ids = FWuuid_{};
  m_categoryId = m_bucketId = 0;
  m_active = true;
}

void CLumoFWRuleBuilder::setDirection(FWRuleDirection_t direction) {
  // Accepts 0, 1 and 2; on any other value the direction set earlier stays.
  if (direction < 0 || direction >= 3) throw CInvalidRuleDirectionException(direction);
  m_direction = direction;
}

void CLumoFWRuleBuilder::setProtocol(unsigned short number, bool negate) {
  // The object held here also knows whether the rule is layer 2 or layer 3, so a number alone
  // cannot create it.
  if (!m_protocol) throw CUnsupportedException("no protocol type is set");
  m_protocol->setProtocol(number, negate);
}

void CLumoFWRuleBuilder::setAction(FWRuleAction_t code, std::string policy) {
  switch (code) {
    case FW_ACTION_ACCEPT: m_action = std::make_unique<CLumoFWRuleActionAccept>(); break;
    case FW_ACTION_DROP: m_action = std::make_unique<CLumoFWRuleActionDrop>(); break;
    case FW_ACTION_REJECT: m_action = std::make_unique<CLumoFWRuleActionReject>(); break;
    case FW_ACTION_PUNT: m_action = std::make_unique<CLumoFWRuleActionPunt>(); break;
    case FW_ACTION_DIVERT: m_action = std::make_unique<CLumoFWRuleActionDivert>(); break;
    case FW_ACTION_COPY: m_action = std::make_unique<CLumoFWRuleActionCopy>(); break;
    case FW_ACTION_CLEAR: m_action = std::make_unique<CLumoFWRuleActionClear>(); break;
    case FW_ACTION_IDP_DETECT: m_action = std::make_unique<CLumoFWRuleActionIDPDetect>(); break;
    case FW_ACTION_IDP_PROTECT: m_action = std::make_unique<CLumoFWRuleActionIDPProtect>(); break;
    case FW_ACTION_GOTO_FILTER: m_action = std::make_unique<CLumoFWRuleActionGoToFilter>(); break;
    case FW_ACTION_ENCRYPT:
    case FW_ACTION_PBR:
      // An empty policy is only warned about; the action is still built without one.
      if (policy.empty()) LUMOFW_LOG(kLogWarning, "Adding Empty Key Policy");
      if (code == FW_ACTION_ENCRYPT) m_action = std::make_unique<CLumoFWRuleActionEncrypt>(policy.c_str());
      else m_action = std::make_unique<CLumoFWRuleActionPbr>(policy.c_str());
      break;
    // The action held before, if there is one, stays in place, and nothing is thrown.
    default: break;  // the kinds with parameters have setters of their own
  }
}

void CLumoFWRuleBuilder::setAction(unsigned short type, unsigned short idle, unsigned short close,
                                   const char* options) {
  // Empty options count as none, so the record's options bit stays clear for them.
  if (options != nullptr && options[0] != '\0') m_action = std::make_unique<CLumoFWRuleActionLB>(type, idle, close, options);
  else m_action = std::make_unique<CLumoFWRuleActionLB>(type, idle, close);
}

// The reference is good only until the action is replaced or handed to a rule.
CLumoFWRuleAction& CLumoFWRuleBuilder::heldAction() {
  if (!m_action) throw CUnsupportedException("no action is defined");
  return *m_action;
}

// Throws without an action and also for an application that enableDynamic does not know.
void CLumoFWRuleBuilder::setALG(FWDynamicApp_t app, bool flag) { heldAction().enableDynamic(app, flag); }
void CLumoFWRuleBuilder::setEnableLog() { heldAction().enableLogPacket(); }
void CLumoFWRuleBuilder::setEnableLBRule() { heldAction().enableLBRule(); }
void CLumoFWRuleBuilder::setDisableFlowRecord() { heldAction().enableNoFlow(); }

void CLumoFWRuleBuilder::setTag(const std::string& tag) {
  // Refused rather than cut: a tag is how operators find their rule.
  if (tag.size() > FW_RULE_TAG_MAX) {
    LUMOFW_LOG(kLogWarning, "rule tag is longer than %d chars: %s", int(FW_RULE_TAG_MAX), tag.c_str());
    throw CIDTooLongException(tag.c_str());
  }
  // Reached only by a tag that fits; a refused one leaves the earlier tag in place.
  m_tag = tag;
}

CLumoFWAddress* CLumoFWRuleBuilder::IPv4(unsigned int address, unsigned char prefix) {
  in_addr a{};
  // The value is used unswapped, so the caller passes it in network byte order.
  a.s_addr = address;
  // A full-length prefix becomes a plain host address; shorter ones, 0 included, become a CIDR
  // block. The caller owns the result.
  if (prefix == 32) return new CLumoFWAddressIPv4(a, false);
  return new CLumoFWAddressIPv4CIDR(a, prefix, false);
}

CLumoFWAddress* CLumoFWRuleBuilder::IPv6(const unsigned int* address, unsigned char prefix) {
  in6_addr a{};
  // Reads 16 bytes, so the caller must supply four ints, already in network order.
  std::memcpy(&a, address, sizeof a);
  if (prefix == 128) return new CLumoFWAddressIPv6(a, false);
  return new CLumoFWAddressIPv6CIDR(a, prefix, false);
}

CLumoFWAddress* CLumoFWRuleBuilder::Mac(unsigned long mac) {
  fw_ether_ e;
  // The lowest byte becomes the first octet: 0x060504030201 gives 01:02:03:04:05:06. The shift
  // reaches 40, so unsigned long must be wider than that.
  for (int i = 0; i < 6; ++i) e.octet[i] = uint8_t(mac >> (8 * i));
  return new CLumoFWAddressEther(e, false);
}

CLumoFWAddress* CLumoFWRuleBuilder::Mac(const unsigned char* mac) {
  fw_ether_ e;
  // Takes the octets in the order given; the array must hold six.
  std::memcpy(e.octet, mac, 6);
  return new CLumoFWAddressEther(e, false);
}

void CLumoFWRuleBuilder::setSourcePort(unsigned short port, bool negate) {
  // Drops whatever was held for this side, be it a port, a range or a set; addSourcePort keeps it
  // instead.
  m_srcPort = std::make_unique<CLumoFWProtocolSpecL4Port>(FW_SPEC_DIR_SRC, port, negate);
}
void CLumoFWRuleBuilder::setDestPort(unsigned short port, bool negate) {
  m_dstPort = std::make_unique<CLumoFWProtocolSpecL4Port>(FW_SPEC_DIR_DST, port, negate);
}
void CLumoFWRuleBuilder::setSourcePort(unsigned short low, unsigned short high, bool negate) {
  m_srcPort = std::make_unique<CLumoFWProtocolSpecL4PortRange>(FW_SPEC_DIR_SRC, low, high, negate);
}
void CLumoFWRuleBuilder::setDestPort(unsigned short low, unsigned short high, bool negate) {
  m_dstPort = std::make_unique<CLumoFWProtocolSpecL4PortRange>(FW_SPEC_DIR_DST, low, high, negate);
}

// The held port set; a single port or range held before joins it.
CLumoFWProtocolSpecL4PortSet& CLumoFWRuleBuilder::portSet(std::unique_ptr<CLumoFWProtocolSpec>& held, uint8_t dir) {
  // A set already held is used as it is, including its negation.
  if (auto* set = dynamic_cast<CLumoFWProtocolSpecL4PortSet*>(held.get())) return *set;
  // The new set starts without negation whatever was held before, so negate after the first add,
  // not before it.
  auto set = std::make_unique<CLumoFWProtocolSpecL4PortSet>(dir, false);
  // Carries the earlier port over: setSourcePort(80) followed by addSourcePort(443) ends with both
  // in the set.
  if (auto* p = dynamic_cast<CLumoFWProtocolSpecL4Port*>(held.get())) set->addPort(p->port());
  if (auto* r = dynamic_cast<CLumoFWProtocolSpecL4PortRange*>(held.get())) set->addPortRange(r->low(), r->high());
  // Must follow the two copies above, because it deletes the old match they read from.
  held = std::move(set);
  return static_cast<CLumoFWProtocolSpecL4PortSet&>(*held);
}

// The result is whatever the set's own addPort reports.
bool CLumoFWRuleBuilder::addSourcePort(unsigned short port) { return portSet(m_srcPort, FW_SPEC_DIR_SRC).addPort(port); }
bool CLumoFWRuleBuilder::addSourcePort(unsigned short low, unsigned short high) {
  return portSet(m_srcPort, FW_SPEC_DIR_SRC).addPortRange(low, high);
}
bool CLumoFWRuleBuilder::addDestPort(unsigned short port) { return portSet(m_dstPort, FW_SPEC_DIR_DST).addPort(port); }
bool CLumoFWRuleBuilder::addDestPort(unsigned short low, unsigned short high) {
  return portSet(m_dstPort, FW_SPEC_DIR_DST).addPortRange(low, high);
}

void CLumoFWRuleBuilder::negateSourcePort() {
  if (!m_srcPort) throw CUnsupportedException("no source port is defined");
  // Applies to the held match as a whole, so for a set it covers all its ports together.
  m_srcPort->setNegate(true);
}

void CLumoFWRuleBuilder::negateDestPort() {
  if (!m_dstPort) throw CUnsupportedException("no destination port is defined");
  m_dstPort->setNegate(true);
}

void CLumoFWRuleBuilder::setCategoryId(unsigned char id) {
  m_categoryId = id;
  // The message shows m_id, so it names the right rule only if the id was set first, as the record
  // loader does.
  LUMOFW_DEBUG(kLogRule, 1, "Setting rule %u category id %u", m_id, unsigned(id));
}

void CLumoFWRuleBuilder::setBucketId(unsigned char id) {
  m_bucketId = id;
  LUMOFW_DEBUG(kLogRule, 1, "Setting rule %u bucket id %u", m_id, unsigned(id));
}

void CLumoFWRuleBuilder::setInternal() {
  // Held here until makeRule passes it on to the finished rule.
  m_internal = true;
  LUMOFW_DEBUG(kLogRule, 1, "Setting rule %d as internal rule", int(m_id));
}

}  // namespace LumoFirewall
