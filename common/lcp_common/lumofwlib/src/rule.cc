// Rules: the checks of their parts, the 952-byte record and their texts.
#define LUMOFW_UNIT "LumoFWRule"
#include "lumofw/rule.h"

#include <arpa/inet.h>

#include <cstring>

#include "lumofw/exceptions.h"
#include "lumofw/log.h"
#include "lumofw/util.h"

namespace LumoFirewall {

namespace {

constexpr int kAddressMismatch = 53, kBadFamily = 57;

enum : uint8_t {
  kHasSrc = 1u << 0,
  kHasDst = 1u << 1,
  kHasProto = 1u << 2,
  kProtoNegated = 1u << 3,
  kLayer3 = 1u << 4,
  kFamilyLow = 1u << 7,
};
enum : uint8_t { kFamilyHigh = 1u << 0 };
enum : uint8_t { kAfFix = 1u << 4 };
constexpr uint16_t kStrictBit = 1u << 11;

bool IsMac(const CLumoFWAddress* a) { return a && a->isMACAddress(); }
bool IsIp(const CLumoFWAddress* a) { return a && a->isIPAddress(); }
bool IsV4(const CLumoFWAddress* a) { return a && a->isIPv4Address(); }
bool IsV6(const CLumoFWAddress* a) { return a && a->isIPv6Address(); }

constexpr uint32_t Bit(FWProtocolSpecType_t type) { return 1u << type; }
constexpr uint32_t kPortTypes = Bit(FW_SPEC_L4PORT) | Bit(FW_SPEC_L4PORT_RANGE) | Bit(FW_SPEC_L4PORT_SET);
constexpr uint32_t kTcpTypes = Bit(FW_SPEC_TCP_FLAGS) | Bit(FW_SPEC_TCP_OPTIONS) | Bit(FW_SPEC_STRICT) | Bit(FW_SPEC_SLOPPY);

unsigned Count(const CLumoFWProtocolSpecList* l, uint32_t types) { return l ? l->countSpecs(types) : 0; }

// The parts' checks, before the rule takes any of them.
void CheckParts(FWRuleDirection_t direction, const CLumoFWProtocol* protocol, const CLumoFWProtocolSpecList* conn,
                const CLumoFWAddress* src, const CLumoFWProtocolSpecList* srcPorts, const CLumoFWAddress* dst,
                const CLumoFWProtocolSpecList* dstPorts, const CLumoFWRuleAction* action) {
  if (protocol == nullptr || action == nullptr) throw CUnsupportedException("rule has no protocol or no action");
  const int code = action->getAction();
  const bool l3 = protocol->layer3();
  if ((code == FW_ACTION_SNAT || code == FW_ACTION_DNAT || code == FW_ACTION_LB) && !l3) {
    throw CUnsupportedException("cannot accept layer2 NAT rule!");
  }
  if (code == FW_ACTION_SNAT && direction != FW_DIR_OUT) throw CUnsupportedException("SNAT rule direction is not out!");
  if (l3 && IsMac(src)) throw CUnsupportedException(kAddressMismatch, "layer3 rule src address is MAC");
  if (l3 && IsMac(dst)) throw CUnsupportedException(kAddressMismatch, "layer3 rule dst address is MAC");
  if (!l3 && IsIp(src)) throw CUnsupportedException(kAddressMismatch, "layer2 rule src address is IP");
  if (!l3 && IsIp(dst)) throw CUnsupportedException(kAddressMismatch, "layer2 rule dst address is IP");
  if ((IsV4(src) && IsV6(dst)) || (IsV6(src) && IsV4(dst))) {
    throw CUnsupportedException(kAddressMismatch, "rule src and dst are different version of IP addresses");
  }
  const bool plain = protocol->defined() && l3 && !protocol->negated();
  const unsigned n = protocol->number();
  const bool tcp = plain && n == 6, udp = plain && n == 17, icmp = plain && (n == 1 || n == 58);
  const unsigned p = Count(conn, kPortTypes), d = Count(srcPorts, kPortTypes) + Count(dstPorts, kPortTypes);
  const unsigned f = Count(conn, kTcpTypes);
  const unsigned i = Count(conn, Bit(FW_SPEC_ICMP));
  if (i > 0 && !icmp) throw CUnsupportedException("cannot accept icmp type while icmp protocol is not specified");
  if (p + d > 0 && !tcp && !udp) {
    throw CUnsupportedException("cannot accept tcp/udp port while tcp/udp protocol is not specified");
  }
  if (f > 0 && !tcp) throw CUnsupportedException("cannot accept tcp flags/options while tcp protocol is not specified");
  if (p > 0 && d > 0) {
    throw CUnsupportedException("cannot accept both connection-level and direction-level specification for port");
  }
}

void WriteProfile(fw_profile_block_& block, const CLumoFWContainerID& id) {
  std::memset(&block, 0, sizeof block);
  const std::string& name = id.getContainerID();
  std::memcpy(block.id, name.data(), std::min(name.size(), sizeof block.id - 1));
}

}  // namespace

CLumoFWRule::CLumoFWRule(uint32_t id, int32_t position, FWRuleDirection_t direction, CLumoFWProtocol* protocol,
                         CLumoFWProtocolSpecList* conn, CLumoFWAddress* src, CLumoFWProtocolSpecList* srcPorts,
                         CLumoFWAddress* dst, CLumoFWProtocolSpecList* dstPorts, CLumoFWRuleAction* action,
                         bool active, bool l7Copy, CLumoFWContainerID* extSrc, CLumoFWContainerID* attrProfile,
                         CLumoFWContainerID* timeProfile, uint8_t categoryId, uint8_t bucketId)
    : m_id(id), m_position(position), m_direction(direction), m_l7Copy(l7Copy), m_categoryId(categoryId),
      m_bucketId(bucketId), m_active(active) {
  if (direction < 0 || direction >= 3) throw CInvalidRuleDirectionException(direction);
  // A refusal leaves every part with the caller: nothing is taken before.
  CheckParts(direction, protocol, conn, src, srcPorts, dst, dstPorts, action);
  m_protocol.reset(protocol);
  m_action.reset(action);
  m_src.reset(src);
  m_dst.reset(dst);
  m_srcPorts.reset(srcPorts);
  m_dstPorts.reset(dstPorts);
  m_conn.reset(conn);
  if (m_srcPorts) m_srcPorts->setPortList(true);
  if (m_dstPorts) m_dstPorts->setPortList(true);
  m_extSrc.reset(extSrc);
  m_attrProfile.reset(attrProfile);
  m_timeProfile.reset(timeProfile);
  if (m_l7Copy) m_profileFlags |= kProfileCopy;
  if (m_extSrc) m_profileFlags |= kProfileExtSrc;
  if (m_attrProfile) m_profileFlags |= kProfileAttr;
  if (m_timeProfile) m_profileFlags |= kProfileTime;
  if (m_profileFlags == 0) m_profileFlags = kProfileNone;
}

CLumoFWRule::~CLumoFWRule() = default;

void CLumoFWRule::setAF(FWRuleAF_t af) {
  LUMOFW_DEBUG(kLogRule, 0, "Setting rule %u address family to %d", m_id, af);
  if (af < 0 || af >= 3) {
    throw CUnsupportedException(kBadFamily, FormatText("unsupported address family %d", af).c_str());
  }
  const CLumoFWAddress* ends[] = {m_src.get(), m_dst.get()};
  for (const CLumoFWAddress* a : ends) {
    if ((af == FW_AF_INET6 && IsV4(a)) || (af == FW_AF_INET && IsV6(a)) || (af != FW_AF_UNSPEC && IsMac(a))) {
      throw CUnsupportedException(kBadFamily, "af conflicts with rule address");
    }
  }
  m_af = af;
}

void CLumoFWRule::setDirection(FWRuleDirection_t direction) {
  if (direction < 0 || direction >= 3) throw CInvalidRuleDirectionException(direction);
  m_direction = direction;
}

void CLumoFWRule::setTag(const char* tag) {
  LUMOFW_DEBUG(kLogRule, 0, "Setting rule %u tag '%s'", m_id, tag ? tag : "");
  m_tag.assign(tag ? tag : "", tag ? strnlen(tag, FW_RULE_TAG_MAX) : 0);
}

void CLumoFWRule::setInternal() {
  LUMOFW_DEBUG(kLogRule, 0, "Setting rule %u as internal rule", m_id);
  m_internal = true;
}

void CLumoFWRule::setIDSProfileID(const FWuuid_& id) {
  m_ids = id;
  m_profileFlags = uint16_t(m_profileFlags | kProfileIds);
}

void CLumoFWRule::setTCPStrict(bool strict) {
  if (m_cacheValid && (m_cache.flags848 & kLayer3) && !(m_cache.flags848 & kProtoNegated) && m_cache.protocol == 6) {
    LUMOFW_DEBUG(kLogRule, 0, "Setting rule %u tcp strict to '%d'", m_id, int(strict));
    if (strict) m_cache.conn.modifiers = uint16_t(m_cache.conn.modifiers | kStrictBit);
    else m_cache.conn.modifiers = uint16_t(m_cache.conn.modifiers & ~kStrictBit);
  }
  const bool tcp = m_protocol->defined() && m_protocol->layer3() && !m_protocol->negated() && m_protocol->number() == 6;
  if (!tcp || !m_conn) return;
  const bool present = m_conn->getSpecCount(FW_SPEC_STRICT) > 0;
  if (strict && !present) {
    LUMOFW_DEBUG(kLogRule, 0, "Setting rule %u to strict", m_id);
    m_conn->addSpec(new CLumoFWProtocolSpecStrict());
  } else if (!strict && present) {
    LUMOFW_DEBUG(kLogRule, 0, "Unsetting rule %u to strict", m_id);
    m_conn->deleteSpec(FW_SPEC_STRICT);
  }
}

bool CLumoFWRule::toMessage(void* buffer, unsigned length, unsigned* written) {
  if (buffer == nullptr || length < FW_RULE_RECORD_SIZE) return false;
  if (m_cacheValid) {
    LUMOFW_DEBUG(kLogRule, 1, "copy cached rule: %d.", int(m_id));
  } else {
    LUMOFW_DEBUG(kLogRule, 0, "wrote rule: %d.", int(m_id));
    FWRule_ r;
    std::memset(&r, 0, sizeof r);
    writeRecord(r);
    m_cache = r;
    m_cacheValid = true;
  }
  std::memcpy(buffer, &m_cache, sizeof m_cache);
  if (written) *written = FW_RULE_RECORD_SIZE;
  return true;
}

void CLumoFWRule::writeRecord(FWRule_& r) {
  r.id = m_id;
  r.position = m_position;
  r.flags848 = uint8_t(((m_direction & 0x3) << 5) | ((m_af & 1) ? kFamilyLow : 0));
  r.flags849 = (m_af & 2) ? kFamilyHigh : 0;
  std::memcpy(r.tag, m_tag.data(), m_tag.size());
  r.categoryId = m_categoryId;
  r.bucketId = m_bucketId;
  if (m_protocol->layer3()) r.flags848 |= kLayer3;
  if (m_protocol->defined()) {
    r.flags848 |= kHasProto;
    r.protocol = m_protocol->layer3() ? m_protocol->number() : htons(m_protocol->number());
    if (m_protocol->negated()) r.flags848 |= kProtoNegated;
  }
  if (m_conn) {
    m_conn->toMessage(&r.conn, sizeof r.conn, nullptr);
    LUMOFW_DEBUG(kLogRule, 1, "wrote rule protocol spec.");
  }
  m_action->toMessage(&r.action, sizeof r.action, nullptr);
  LUMOFW_DEBUG(kLogRule, 1, "wrote rule action: %d.", int(r.action.action));
  if (m_src && m_src->getType() != FW_ADDR_ANY) {
    r.flags848 |= kHasSrc;
    m_src->toMessage(&r.src, sizeof r.src, nullptr);
    LUMOFW_DEBUG(kLogRule, 1, "wrote rule source: %d.", int(r.src.type));
  }
  if (m_dst && m_dst->getType() != FW_ADDR_ANY) {
    r.flags848 |= kHasDst;
    m_dst->toMessage(&r.dst, sizeof r.dst, nullptr);
    LUMOFW_DEBUG(kLogRule, 1, "wrote rule dest: %d.", int(r.dst.type));
  }
  if (m_af == FW_AF_UNSPEC) {
    LUMOFW_DEBUG(kLogRule, 1, "fixing af");
    if (IsV4(m_src.get()) || IsV4(m_dst.get())) {
      r.flags848 |= kFamilyLow;
      r.flags849 = uint8_t(r.flags849 & ~kFamilyHigh);
      r.flags851 |= kAfFix;
      LUMOFW_DEBUG(kLogRule, 1, "af = inet");
    }
    if (IsV6(m_src.get()) || IsV6(m_dst.get())) {
      r.flags848 = uint8_t(r.flags848 & ~kFamilyLow);
      r.flags849 |= kFamilyHigh;
      r.flags851 |= kAfFix;
      LUMOFW_DEBUG(kLogRule, 1, "af = inet6");
    }
  }
  if (m_srcPorts) {
    m_srcPorts->toMessage(&r.srcPort, sizeof r.srcPort, nullptr);
    LUMOFW_DEBUG(kLogRule, 1, "wrote rule source port: %d.", int((r.srcPort.header >> 3) & 0xFF));
  }
  if (m_dstPorts) {
    m_dstPorts->toMessage(&r.dstPort, sizeof r.dstPort, nullptr);
    LUMOFW_DEBUG(kLogRule, 1, "wrote rule dest port: %d.", int((r.dstPort.header >> 3) & 0xFF));
  }
  writeProfiles(r);
}

void CLumoFWRule::writeProfiles(FWRule_& r) const {
  uint32_t flags = 0;
  if (m_extSrc) {
    flags |= kProfileExtSrc;
    WriteProfile(r.extSrc, *m_extSrc);
    LUMOFW_DEBUG(kLogRule, 1, "programming extended src %s", m_extSrc->getContainerID().c_str());
  }
  if (m_attrProfile) {
    flags |= kProfileAttr;
    WriteProfile(r.attrProfile, *m_attrProfile);
    LUMOFW_DEBUG(kLogRule, 1, "programming attribute profile %s", m_attrProfile->getContainerID().c_str());
  }
  if (m_timeProfile) {
    flags |= kProfileTime;
    WriteProfile(r.timeProfile, *m_timeProfile);
    LUMOFW_DEBUG(kLogRule, 1, "programming timer attribute profile %s", m_timeProfile->getContainerID().c_str());
  }
  if (m_profileFlags & kProfileIds) {
    flags |= kProfileIds;
    r.idsProfile = m_ids;
  }
  if ((r.flags848 & 0x17) == kLayer3 && flags == 0 && r.action.action == FW_ACTION_ACCEPT) {
    LUMOFW_DEBUG(kLogRule, 1, "rule qualifies as default rule, set copy mode");
    flags |= kProfileCopy;
  }
  r.profileFlags = flags == 0 ? uint32_t(kProfileNone) : flags;
}

// ---- Texts ----

std::string CLumoFWRule::toString() const {
  static const char* const kDirections[] = {" inout", " in", " out"};
  std::string out = "rule " + std::to_string(m_id);
  if (m_position != -1) out += " at " + std::to_string(m_position);
  out += kDirections[m_direction];
  if (m_af == FW_AF_INET) out += " inet";
  if (m_af == FW_AF_INET6) out += " inet6";
  out += " " + m_protocol->toString();
  if (m_conn && !m_conn->toString().empty()) out += " " + m_conn->toString();
  out += " from " + (m_src ? m_src->toString() : CLumoFWAddressAny().toString());
  if (m_srcPorts && !m_srcPorts->toString().empty()) out += " " + m_srcPorts->toString();
  out += " to " + (m_dst ? m_dst->toString() : CLumoFWAddressAny().toString());
  const std::string dstPorts = m_dstPorts ? m_dstPorts->toString() : "";
  if (!dstPorts.empty()) out += " " + dstPorts;
  if (hasExtSrcProfile() && m_extSrc) out += " with extended src " + m_extSrc->getContainerID();
  if (hasAttributeProfile() && m_attrProfile) out += " with attribute profile " + m_attrProfile->getContainerID();
  if (hasTimeAttributeProfile() && m_timeProfile) {
    out += " with time attribute profile " + m_timeProfile->getContainerID();
  }
  if (m_profileFlags & kProfileCopy) out += " with L7 copy";
  if (hasIDSProfile()) {
    uint64_t halves[2] = {htonll(m_ids.high), htonll(m_ids.low)};
    char text[40];
    out += " with ids profile ";
    out += uuid2normalstr(reinterpret_cast<const uint8_t*>(halves), text, sizeof text) ? text : "INVALID";
  }
  if (m_bucketId != 0) out += " for bucket filter " + std::to_string(m_bucketId);
  out += " " + m_action->toString();
  if (m_protocol->number() == 17 && dstPorts == "port 69") out += " as tftp";
  if (!m_tag.empty()) out += " tag '" + m_tag + "'";
  if (hasTimeAttributeProfile()) out += m_active ? " active" : " inactive";
  out += ";";
  return m_internal ? "# internal # " + out : out;
}

std::string CLumoFWRule::endpointText(const char* label, const CLumoFWAddress* a, const char* excluded) const {
  std::string line = std::string(label) + (a ? a->toString() : CLumoFWAddressAny().toString());
  if (a == nullptr || !a->negated()) return line + "\n";
  const size_t at = line.rfind("not");
  if (at != std::string::npos) line.erase(at, 4);
  return line + "\n" + excluded + "\n";
}

std::string CLumoFWRule::toString2() const {
  static const char* const kDirections[] = {" inout", " in", " out"};
  std::string out = "Rule : " + std::to_string(m_id) + "\n";
  out += "Position : " + std::to_string(m_position) + "\n";
  out += std::string("Direction :") + kDirections[m_direction] + "\n";
  if (m_af == FW_AF_INET) out += "Af : inet\n";
  if (m_af == FW_AF_INET6) out += "Af : inet6\n";
  out += m_protocol->toString2() + "\n";
  if (m_conn && !m_conn->toString().empty()) out += "Conn_Spec : " + m_conn->toString() + "\n";
  out += endpointText("Source : ", m_src.get(), "Source_Excluded : Yes");
  if (m_srcPorts) out += "Source_Port : " + m_srcPorts->toString() + "\n";
  out += endpointText("Destination : ", m_dst.get(), "Destination_Excluded : Yes");
  if (m_dstPorts) out += "Destination_Port : " + m_dstPorts->toString() + "\n";
  out += "Action : " + m_action->toString(0) + "\n";
  return m_internal ? "# internal # " + out : out;
}

bool CLumoFWRule::combineRule(CLumoFWRule* other) {
  if (other == nullptr || m_id != other->m_id || m_af != other->m_af || m_direction != other->m_direction ||
      m_protocol->number() != other->m_protocol->number()) {
    return false;
  }
  if (m_action->dynamic() || other->m_action->dynamic()) return false;
  if (m_action->getAction() != other->m_action->getAction()) return false;
  if (m_attrProfile && other->m_attrProfile &&
      m_attrProfile->getContainerID() != other->m_attrProfile->getContainerID()) {
    return false;
  }
  if (m_srcPorts.get() != other->m_srcPorts.get()) return false;
  if (!m_dstPorts || !other->m_dstPorts) return false;
  return m_dstPorts->mergeSpecList(*other->m_dstPorts);
}

}  // namespace LumoFirewall
