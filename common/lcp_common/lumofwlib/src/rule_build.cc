// Checking and building a rule, loading a builder from a rule record, the
// rule factory and the rule list.
#define LUMOFW_UNIT "LumoFWRuleBuilder"
#include <arpa/inet.h>

#include <cstring>

#include "lumofw/exceptions.h"
#include "lumofw/log.h"
#include "lumofw/rule_builder.h"

namespace LumoFirewall {

namespace {

// Checks the parts gathered in a builder, moves them into a rule, and loads a builder from a rule
// record. On the record path the builder's constructor calls the setters, then buildRule validates
// and builds, and the factory adds the internal mark and address family from the record. buildRule
// turns the library's exceptions into a logged null, but those thrown while the record is being
// loaded reach the factory's caller. The rule list writes its rules one after another and deletes
// them unless it is borrowed.
constexpr int kAddressMismatch = 53;

bool IsPort(const CLumoFWProtocolSpec* s) {
  return s && (s->getSpecType() == FW_SPEC_L4PORT || s->getSpecType() == FW_SPEC_L4PORT_RANGE ||
               s->getSpecType() == FW_SPEC_L4PORT_SET);
}

// A list made for a held port match that the list must not keep
// when the rule refuses it.
struct PortList {
  std::unique_ptr<CLumoFWProtocolSpecList> list;
  PortList(CLumoFWProtocolSpec* match, uint8_t dir) {
    // No match means no list, so the rule receives null for that side.
    if (match == nullptr) return;
    list = std::make_unique<CLumoFWProtocolSpecList>(dir);
    // From here the list and the builder both point to the match, which is why it must leave one
    // of them before both are destroyed.
    list->addSpec(match);
  }
  // Acts only when the rule was not built; on success makeRule has already emptied the pointer.
  // The specs are let go before the list dies, so the builder remains their one owner.
  ~PortList() {
    if (list) list->releaseSpecs();
  }
};

}  // namespace

void CLumoFWRuleBuilder::validateProtocolSpec() const {
  // A negated protocol does not count: "not tcp" cannot carry ports or TCP flags. The pointer is
  // used unchecked, so validateRule must have tested it first.
  const bool plain = m_protocol->defined() && m_protocol->layer3() && !m_protocol->negated();
  const unsigned n = m_protocol->number();
  // IP protocol numbers: 6 is TCP, 17 UDP, 1 ICMP and 58 ICMPv6.
  const bool tcp = plain && n == 6, udp = plain && n == 17, icmp = plain && (n == 1 || n == 58);
  const unsigned i = m_conn->getSpecCount(FW_SPEC_ICMP);
  // Counts port matches in both places they can be: the two held ones and the connection list.
  const unsigned ports = unsigned(IsPort(m_srcPort.get())) + unsigned(IsPort(m_dstPort.get())) +
                         m_conn->getSpecCount(FW_SPEC_L4PORT) + m_conn->getSpecCount(FW_SPEC_L4PORT_RANGE) +
                         m_conn->getSpecCount(FW_SPEC_L4PORT_SET);
  const unsigned f = m_conn->getSpecCount(FW_SPEC_TCP_FLAGS) + m_conn->getSpecCount(FW_SPEC_TCP_OPTIONS);
  if (i > 0 && !icmp) throw CUnsupportedException("cannot accept icmp type while icmp protocol is not specified");
  if (ports > 0 && !tcp && !udp) {
    throw CUnsupportedException("cannot accept tcp/udp port while tcp/udp protocol is not specified");
  }
  // TCP flags need TCP itself, so a UDP rule passes the port check above and still fails here.
  if (f > 0 && !tcp) throw CUnsupportedException("cannot accept tcp flags/options while tcp protocol is not specified");
}

void CLumoFWRuleBuilder::validateRule() const {
  // These two checks come first because the lines below dereference both parts.
  if (!m_protocol) throw CUnsupportedException("no protocol is defined");
  if (!m_action) throw CUnsupportedException("no action is defined");
  const int code = m_action->getAction();
  const bool l3 = m_protocol->layer3();
  if ((code == FW_ACTION_SNAT || code == FW_ACTION_DNAT || code == FW_ACTION_LB) && !l3) {
    throw CUnsupportedException("cannot accept layer2 NAT rule!");
  }
  // The builder starts with FW_DIR_INOUT, which is refused as well, so a SNAT rule needs its
  // direction set explicitly.
  if (code == FW_ACTION_SNAT && m_direction != FW_DIR_OUT) throw CUnsupportedException("SNAT rule direction is not out!");
  // A missing address, or one that is neither MAC nor IP, makes these false and passes the checks
  // below.
  const bool srcMac = m_src && m_src->isMACAddress(), dstMac = m_dst && m_dst->isMACAddress();
  const bool srcIp = m_src && m_src->isIPAddress(), dstIp = m_dst && m_dst->isIPAddress();
  if (l3 && srcMac) throw CUnsupportedException(kAddressMismatch, "layer3 rule src address is MAC");
  if (l3 && dstMac) throw CUnsupportedException(kAddressMismatch, "layer3 rule dst address is MAC");
  if (!l3 && srcIp) throw CUnsupportedException(kAddressMismatch, "layer2 rule src address is IP");
  if (!l3 && dstIp) throw CUnsupportedException(kAddressMismatch, "layer2 rule dst address is IP");
  // Versions are compared only when both sides are IP addresses, so an IPv6 source with no
  // destination is fine.
  if (srcIp && dstIp && m_src->isIPv4Address() != m_dst->isIPv4Address()) {
    throw CUnsupportedException(kAddressMismatch, "rule src and dst are different version of IP addresses");
  }
  validateProtocolSpec();
}

// The parts go to the rule exactly once: the builder lets go of them only
// when the rule exists, and a rule that fails afterwards takes them along.
CLumoFWRule* CLumoFWRuleBuilder::makeRule() {
  // Runs before any part is let go, so a refused rule leaves the builder as it was.
  validateRule();
  std::unique_ptr<CLumoFWRule> rule;
  {
    // The block limits the lists to the building of the rule: if that throws, their destructors
    // run while the builder still owns the port matches.
    PortList src(m_srcPort.get(), FW_SPEC_DIR_SRC), dst(m_dstPort.get(), FW_SPEC_DIR_DST);
    // The parts go in through get(), so a throw here finds them still owned by the builder.
    rule = std::make_unique<CLumoFWRule>(m_id, m_position, m_direction, m_protocol.get(), m_conn.get(), m_src.get(),
                                         src.list.get(), m_dst.get(), dst.list.get(), m_action.get(), m_active,
                                         m_l7Copy, m_extSrc.get(), m_attrProfile.get(), m_timeProfile.get(),
                                         m_categoryId, m_bucketId);
    // The rule owns the lists now; emptying the pointers keeps the destructors from touching them.
    src.list.release();
    dst.list.release();
  }
  // The matches belong to the rule through its lists. Without this, init() below would delete them
  // a second time.
  for (auto* held : {&m_srcPort, &m_dstPort}) held->release();
  m_protocol.release();
  m_conn.release();
  m_src.release();
  m_dst.release();
  m_action.release();
  m_extSrc.release();
  m_attrProfile.release();
  m_timeProfile.release();
  // Copied out because init() resets these members before the rule receives them. It leaves m_tag
  // alone, so the tag needs no copy.
  const FWRuleAF_t af = m_af;
  const bool internal = m_internal, hasIds = m_hasIds;
  const FWuuid_ ids = m_ids;
  // Safe for the rule only after the releases above; it also gives the builder a new connection
  // list for its next use.
  init();
  rule->setAF(af);
  if (!m_tag.empty()) rule->setTag(m_tag.c_str());
  if (internal) rule->setInternal();
  if (hasIds) rule->setIDSProfileID(ids);
  return rule.release();
}

CLumoFWRule* CLumoFWRuleBuilder::buildRule() {
  try {
    return makeRule();
  } catch (const CLumoFWException& e) {
    // Only CLumoFWException ends here; anything else, such as a failed allocation, goes on to the
    // caller.
    LUMOFW_LOG(kLogError, "buildRule error %d: %s", int(e.retcode()), e.what());
    return nullptr;
  }
}

// ---- From a record ----

CLumoFWRuleBuilder::CLumoFWRuleBuilder(const FWRule_* record) {
  // Defaults come first, because the record loader sets optional parts only when they are present
  // and adds specs to the list created here.
  init();
  init(record);
}

void CLumoFWRuleBuilder::init(const FWRule_* record) {
  FWRule_ r;
  std::memcpy(&r, record, sizeof r);
  // Two bits can hold 3, which setDirection refuses by throwing.
  setDirection((r.flags848 >> 5) & 0x3);
  setPosition(r.position);
  setId(r.id);
  setBucketId(r.bucketId);
  setCategoryId(r.categoryId);
  // Must come before setProtocol, which throws while no protocol object is held.
  setType(r.flags848 & 0x10);
  if (r.flags848 & 0x04) {
    uint16_t number = r.protocol;
    if (r.flags848 & 0x10) {
      LUMOFW_DEBUG(kLogRule, 1, "reading rule protocol: %d", int(number));
    } else {
      // An ethertype is stored in network order, while a layer 3 protocol number is used as
      // stored.
      number = ntohs(number);
      LUMOFW_DEBUG(kLogRule, 1, "reading rule ethertype: 0x%04x", unsigned(number));
    }
    setProtocol(number, r.flags848 & 0x08);
  }
  if (r.flags848 & 0x01) {
    LUMOFW_DEBUG(kLogRule, 1, "reading src address: %d", int(r.src.type));
    setSource(CLumoFWAddressFactory::newFromMsgBuf(&r.src));
  }
  if (r.flags848 & 0x02) {
    LUMOFW_DEBUG(kLogRule, 1, "reading dst address: %d", int(r.dst.type));
    setDest(CLumoFWAddressFactory::newFromMsgBuf(&r.dst));
  }
  // A null result means the record has no match for this port, and the builder keeps none.
  if (CLumoFWProtocolSpec* s = CLumoFWProtocolSpecFactory::newFromMsgBuf(&r.srcPort, sizeof r.srcPort)) {
    LUMOFW_DEBUG(kLogRule, 1, "reading src port");
    setSourcePort(s);
  }
  if (CLumoFWProtocolSpec* s = CLumoFWProtocolSpecFactory::newFromMsgBuf(&r.dstPort, sizeof r.dstPort)) {
    LUMOFW_DEBUG(kLogRule, 1, "reading dst port");
    setDestPort(s);
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(&r);
  if (bytes[854] & 0x01) setStateless();
  if (bytes[855] & 0x10) setSloppy();
  if (bytes[855] & 0x08) setStrict();
  // Each element read up to the tag, as its area allows.
  if (CLumoFWProtocolSpec* s = CLumoFWProtocolSpecFactory::newFromMsgBuf(bytes + 858, 910 - 858)) addProtocolSpec(s);
  // This element starts 8 bytes after the first, so its limit is 44 bytes where the first has 52.
  if (CLumoFWProtocolSpec* s = CLumoFWProtocolSpecFactory::newFromMsgBuf(bytes + 866, 910 - 866)) addProtocolSpec(s);
  LUMOFW_DEBUG(kLogRule, 1, "reading rule action");
  setAction(CLumoFWRuleActionFactory::newFromMsgBuf(&r.action));
  LUMOFW_DEBUG(kLogRule, 1, "reading rule tag");
  // The length is bounded by strnlen, so a tag that fills its field needs no terminator.
  if (r.tag[0] != '\0') m_tag.assign(r.tag, strnlen(r.tag, FW_RULE_TAG_MAX));
  if (r.profileFlags & CLumoFWRule::kProfileNone) LUMOFW_DEBUG(kLogRule, 1, "rule has no layer 7 profiles");
  if (r.profileFlags & CLumoFWRule::kProfileExtSrc) {
    setExtendedSource(new CLumoFWContainerID(*reinterpret_cast<const FWAddrSetID_t*>(r.extSrc.id)));
  }
  if (r.profileFlags & CLumoFWRule::kProfileAttr) {
    setAttributeProfile(new CLumoFWContainerID(*reinterpret_cast<const FWAddrSetID_t*>(r.attrProfile.id)));
  }
  if (r.profileFlags & CLumoFWRule::kProfileTime) {
    setTimeAttributeProfile(new CLumoFWContainerID(*reinterpret_cast<const FWAddrSetID_t*>(r.timeProfile.id)));
    if (!(r.flags851 & 0x80)) setActive();
  }
  if (r.profileFlags & CLumoFWRule::kProfileIds) setIDSProfile(r.idsProfile);
  LUMOFW_DEBUG(kLogRule, 1, "before setting l7 copy %x", unsigned(r.profileFlags));
  if (r.profileFlags & CLumoFWRule::kProfileCopy) setL7Copy();
}

CLumoFWRule* CLumoFWRuleFactory::newFromMsgBuf(const FWRule_* record) {
  CLumoFWRuleBuilder builder(record);
  std::unique_ptr<CLumoFWRule> rule(builder.buildRule());
  if (!rule) return nullptr;
  if (record->flags851 & 0x40) rule->setInternal();
  // The family is split over two bytes: bit 7 of flags848 is its low bit and bit 0 of flags849 its
  // high bit. 0x80 with 0x01 gives 3.
  const FWRuleAF_t af = ((record->flags848 >> 7) & 1) | ((record->flags849 & 1) << 1);
  if (af != FW_AF_UNSPEC) {
    // With this bit set the record's family is ignored and the rule keeps FW_AF_UNSPEC from the
    // builder.
    if (!(record->flags851 & 0x10)) {
      LUMOFW_DEBUG(kLogRule, 1, "reading rule af: %d", af);
      rule->setAF(af);
    } else {
      LUMOFW_DEBUG(kLogRule, 1, "ignoring rule af: %d", af);
    }
  }
  return rule.release();
}

// ---- Rule list ----

CLumoFWRuleList::~CLumoFWRuleList() {
  if (!m_borrowed) {
    for (CLumoFWRule* r : m_rules) delete r;
  }
}

unsigned CLumoFWRuleList::getMsgSize() const {
  // Multiplied in 64 bits so that the check below sees the true size before it is narrowed.
  const uint64_t size = uint64_t(m_rules.size()) * FW_RULE_RECORD_SIZE;
  if (size > UINT32_MAX) throw CIntegerOverflowException("too manu rules", long(m_rules.size()));
  return unsigned(size);
}

bool CLumoFWRuleList::toMessage(void* buffer, unsigned length, unsigned* written) {
  // Checks room for the whole list before the first rule is written. An empty list succeeds with
  // zero bytes.
  if (length < getMsgSize()) return false;
  unsigned at = 0;
  if (written) *written = 0;
  for (CLumoFWRule* r : m_rules) {
    unsigned n = 0;
    if (!r->toMessage(static_cast<uint8_t*>(buffer) + at, length - at, &n)) return false;
    at += n;
    // Updated after each rule, so after a failure it tells how many bytes of finished rules are in
    // the buffer.
    if (written) *written = at;
  }
  return true;
}

std::string CLumoFWRuleList::toString() const {
  std::string out;
  for (CLumoFWRule* r : m_rules) out += r->toString() + "\n";
  return out;
}

bool CLumoFWRuleList::addRule(CLumoFWRule* rule) {
  // The pointer is stored as given. A list that is not borrowed deletes each entry, so the same
  // rule must not be added twice.
  m_rules.push_back(rule);
  return true;
}

}  // namespace LumoFirewall
