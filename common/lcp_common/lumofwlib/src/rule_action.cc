// Rule actions: flags, texts and the 330-byte action record.
#define LUMOFW_UNIT "LumoFWRuleAction"
#include "lumofw/rule_action.h"

#include <arpa/inet.h>

#include <cstring>

#include "lumofw/exceptions.h"

namespace LumoFirewall {

// Turns rule actions into fixed-size records and into readable text. toMessage zeroes a record,
// writes the action code, lets writeParams fill in what the kind needs and then packs the shared
// flags; the toString methods add the same flags as words through flagToString. Constructors throw
// on names, policies and options that are too long, so the writers can copy without checking
// again. NAT actions own their address and can swap a range in it for a named set.
const char* const CLumoFWRuleAction::rule_action_name[FW_ACTION_COUNT] = {
    "unknown", "accept", "drop",  "reject",  "jumpto", "punt", "divert", "snat",       "dnat",       "macrewrite",
    "copy",    "encrypt", "clear", "pbr",    "lb",     "idp_detect", "idp_protect", "goto_filter"};
// Indexed by the pool option value. The DNAT text reads entries 1 to 5 only, so "none" is not
// printed there.
const char* const CLumoFWRuleAction::rule_poolopt_name[6] = {"none",        "bitmask",    "random",
                                                             "source-hash", "round-robin", "tcp-conn-balance"};

namespace {

// Bit positions in the record's flags. Together they make 0x011F, the mask the record factory
// accepts, so a new bit has to be added in both places.
enum : uint16_t {
  kFlagLog = 1u << 0,
  kFlagCopy = 1u << 1,
  kFlagDynamic = 1u << 2,
  kFlagNoFlow = 1u << 3,
  kFlagRtt = 1u << 4,
  kFlagLBRule = 1u << 8,
};

}  // namespace

// Sets all three dynamic fields together, because toMessage packs the application and its flags
// whenever m_dynamic is set.
bool CLumoFWRuleAction::setDynamic(FWDynamicApp_t app, uint8_t flags) {
  m_dynamic = true;
  m_dynapp = app;
  m_dynapp_flags = flags;
  return true;
}

// Picks the flags from the application alone. The 5 for the two RPC kinds is 1 and 4 combined, the
// values between which the overload with a flag chooses.
bool CLumoFWRuleAction::enableDynamic(FWDynamicApp_t app) {
  switch (app) {
    case FW_DYNAPP_FTP: return setDynamic(app, 3);
    case FW_DYNAPP_ORACLE: return setDynamic(app, 1);
    case FW_DYNAPP_SUNRPC:
    case FW_DYNAPP_DCERPC: return setDynamic(app, 5);
    default: throw CUnsupportedException("unknown dynamic application");
  }
}

// The flag matters for the two RPC kinds only; FTP and Oracle get the same values as above. An
// unknown application throws before any field changes.
bool CLumoFWRuleAction::enableDynamic(FWDynamicApp_t app, bool flag) {
  switch (app) {
    case FW_DYNAPP_FTP: return setDynamic(app, 3);
    case FW_DYNAPP_ORACLE: return setDynamic(app, 1);
    case FW_DYNAPP_SUNRPC:
    case FW_DYNAPP_DCERPC: return setDynamic(app, flag ? 1 : 4);
    default: throw CUnsupportedException("unknown dynamic application");
  }
}

// Returns false where setDynamic returns true, so the result tells whether the action is dynamic
// now.
bool CLumoFWRuleAction::disableDynamic() {
  m_dynamic = false;
  m_dynapp = 0;
  m_dynapp_flags = 0;
  return false;
}

// Throws on every call; the internal mark is kept on the rule, not on the action.
bool CLumoFWRuleAction::isExtraRule() const {
  throw CUnsupportedException("this function should not be called. use FWRule_t.is_internal flag instead");
}

// Builds the suffix for the texts. Log alone gives " with log", log and rtt give " with
// {log,rtt}", and no flag gives nothing; a dynamic application follows, as in " with log as ftp".
std::string CLumoFWRuleAction::flagToString() const {
  const struct {
    bool set;
    const char* name;
  } flags[] = {{m_log, "log"}, {m_copy, "copy"}, {m_noFlow, "noflow"}, {m_rtt, "rtt"}, {m_lbRule, "lbrule"}};
  std::string names;
  int n = 0;
  for (const auto& f : flags) {
    if (!f.set) continue;
    // The old value of n decides the comma, so the first name gets none.
    names += (n++ ? "," : "") + std::string(f.name);
  }
  std::string out = n == 0 ? "" : n == 1 ? " with " + names : " with {" + names + "}";
  static const char* const kApps[] = {"", " as ftp", " as oracle", " as sunrpc", " as dcerpc"};
  // The range check keeps the index inside kApps; another application value adds no text.
  if (m_dynamic && m_dynapp >= 1 && m_dynapp <= 4) out += kApps[m_dynapp];
  return out;
}

// On a null or short buffer nothing is stored, and *written keeps its old value.
bool CLumoFWRuleAction::toMessage(void* buffer, unsigned length, unsigned* written) {
  if (buffer == nullptr || length < FW_ACTION_RECORD_SIZE) return false;
  fw_rule_action_ r;
  // Zeroing first means that fields the kind does not fill, and any padding, go out as zero.
  std::memset(&r, 0, sizeof r);
  r.action = uint8_t(getAction());
  writeParams(r);
  uint16_t flags = 0;
  if (m_log) flags |= kFlagLog;
  if (m_copy) flags |= kFlagCopy;
  if (m_noFlow) flags |= kFlagNoFlow;
  if (m_rtt) flags |= kFlagRtt;
  if (m_lbRule) flags |= kFlagLBRule;
  if (m_dynamic) {
    flags |= kFlagDynamic;
    // Flags take the low four bits and the application the eight above them: application 1 with
    // flags 3 gives 0x13.
    r.dynapp = uint16_t((m_dynapp_flags & 0x0F) | ((m_dynapp & 0xFF) << 4));
  }
  r.flags = flags;
  // The record is built locally and copied bytewise, so the caller's buffer needs no alignment.
  std::memcpy(buffer, &r, sizeof r);
  if (written) *written = FW_ACTION_RECORD_SIZE;
  return true;
}

// ---- Jumpto ----

CLumoFWRuleActionJumpto::CLumoFWRuleActionJumpto(const char* name) {
  // A name as long as the field is refused too, which leaves room for a terminator.
  if (name == nullptr || strlen(name) >= sizeof m_target.name) throw CIDTooLongException(name ? name : "");
  std::memcpy(m_target.name, name, strlen(name));
}

std::string CLumoFWRuleActionJumpto::toString() const {
  // strnlen keeps the read inside the field even when no zero byte follows the name.
  return "jumpto " + std::string(m_target.name, strnlen(m_target.name, sizeof m_target.name)) + flagToString();
}

void CLumoFWRuleActionJumpto::writeParams(fw_rule_action_& r) const {
  std::memcpy(r.u.jumpTarget, m_target.name, sizeof m_target.name);
}

// ---- Address translation ----

namespace {

// Ranges become a reference to the set of that name; the range goes back.
CLumoFWAddress* ReplaceRange(std::unique_ptr<CLumoFWAddress>& address, const char* name) {
  // The name is checked before the type, so a bad name throws even when the address is not a
  // range.
  if (name == nullptr || strlen(name) > FW_ADDRSET_NAME_MAX) throw CIDTooLongException(name ? name : "");
  const int type = address->getType();
  // Null tells the caller that nothing was replaced and the address stays as it was.
  if (type != FW_ADDR_IPV4_RANGE && type != FW_ADDR_IPV6_RANGE) return nullptr;
  std::unique_ptr<CLumoFWAddress> set(new CLumoFWAddrSetID(name, false));
  // The set is built before the swap, so a throw leaves the address untouched. After it, the local
  // pointer holds the old range, which the caller then owns.
  address.swap(set);
  return set.release();
}

void WriteAddress(CLumoFWAddress& address, fw_rule_action_& r) {
  unsigned written = 0;
  address.toMessage(&r.u.p.address, sizeof r.u.p.address, &written);
}

}  // namespace

CLumoFWRuleActionSNAT::CLumoFWRuleActionSNAT(const FWAddress_* record)
    : m_address(CLumoFWAddressFactory::newFromMsgBuf(record)) {}

CLumoFWAddress* CLumoFWRuleActionSNAT::replaceIPRangeAddress(const char* name) { return ReplaceRange(m_address, name); }

// Only the address is written; the port and NAT flag fields stay zero from toMessage.
void CLumoFWRuleActionSNAT::writeParams(fw_rule_action_& r) const { WriteAddress(*m_address, r); }

// Takes ownership of the address. The number of arguments picks the form: three for no port, four
// for one port, five for a range.
CLumoFWRuleActionDNAT::CLumoFWRuleActionDNAT(CLumoFWAddress* address, FWRulePoolOpt_t pool, uint16_t parameter)
    : m_address(address), m_pool(pool), m_parameter(parameter) {}

CLumoFWRuleActionDNAT::CLumoFWRuleActionDNAT(CLumoFWAddress* address, FWRulePoolOpt_t pool, uint16_t port,
                                             uint16_t parameter)
    : m_address(address), m_port(port), m_hasPort(true), m_pool(pool), m_parameter(parameter) {}

CLumoFWRuleActionDNAT::CLumoFWRuleActionDNAT(CLumoFWAddress* address, FWRulePoolOpt_t pool, uint16_t low,
                                             uint16_t high, uint16_t parameter)
    : m_address(address), m_port(low), m_highPort(high), m_hasPort(true), m_hasRange(true), m_pool(pool),
      m_parameter(parameter) {
  // The address is already in m_address here, so the throw frees it. Equal bounds are accepted.
  if (low > high) throw CUnsupportedException("reversed port range");
}

CLumoFWRuleActionDNAT::CLumoFWRuleActionDNAT(const FWAddress_* record, uint16_t pool, uint16_t parameter)
    : CLumoFWRuleActionDNAT(CLumoFWAddressFactory::newFromMsgBuf(record), FWRulePoolOpt_t(pool), parameter) {}

CLumoFWRuleActionDNAT::CLumoFWRuleActionDNAT(const FWAddress_* record, uint16_t pool, uint16_t port,
                                             uint16_t parameter)
    : CLumoFWRuleActionDNAT(CLumoFWAddressFactory::newFromMsgBuf(record), FWRulePoolOpt_t(pool), port, parameter) {}

CLumoFWRuleActionDNAT::CLumoFWRuleActionDNAT(const FWAddress_* record, uint16_t pool, uint16_t low, uint16_t high,
                                             uint16_t parameter)
    : CLumoFWRuleActionDNAT(CLumoFWAddressFactory::newFromMsgBuf(record), FWRulePoolOpt_t(pool), low, high,
                            parameter) {}

CLumoFWAddress* CLumoFWRuleActionDNAT::replaceIPRangeAddress(const char* name) { return ReplaceRange(m_address, name); }

std::string CLumoFWRuleActionDNAT::toString() const {
  std::string out = "dnat " + m_address->toString();
  if (m_hasRange) out += " port " + std::to_string(m_port) + "-" + std::to_string(m_highPort);
  else if (m_hasPort) out += " port " + std::to_string(m_port);
  // Pool 0 prints nothing. Pool 3 with parameter 7 prints " poolopt source-hash 7".
  if (m_pool >= 1 && m_pool <= 5) {
    out += std::string(" poolopt ") + rule_poolopt_name[m_pool];
    if (m_parameter != 0) out += " " + std::to_string(m_parameter);
  } else if (m_pool > 5) {
    // A record's pool field has four bits, so 6 to 15 can arrive here and would run past the name
    // table.
    out += " unknown";
  }
  return out + flagToString();
}

void CLumoFWRuleActionDNAT::writeParams(fw_rule_action_& r) const {
  WriteAddress(*m_address, r);
  // Bit 0 marks a port, bit 1 a range and bits 2 to 5 hold the pool: pool 3 with a range gives 12
  // + 1 + 2 = 0x0F. MakeKind undoes this layout.
  uint8_t nat = uint8_t((m_pool & 0x0F) << 2);
  if (m_hasPort) {
    nat |= 1;
    r.u.p.port = htons(m_port);
  }
  if (m_hasRange) {
    nat |= 2;
    r.u.p.highPort = htons(m_highPort);
  }
  r.u.p.natFlags = nat;
  // Unlike the ports, the parameter is stored without a byte swap, and the factory reads it back
  // the same way.
  r.u.p.poolParam = m_parameter;
}

// ---- Others ----

CLumoFWRuleActionMacRewrite::CLumoFWRuleActionMacRewrite(const uint8_t mac[6]) { std::memcpy(m_mac, mac, 6); }

std::string CLumoFWRuleActionMacRewrite::toString() const {
  char text[32];
  // %x drops leading zeros, so a byte of 0x0a prints as "a". The longest text is 17 characters and
  // fits.
  snprintf(text, sizeof text, "%x:%x:%x:%x:%x:%x", m_mac[0], m_mac[1], m_mac[2], m_mac[3], m_mac[4], m_mac[5]);
  return std::string("macrewrite ") + text + flagToString();
}

void CLumoFWRuleActionMacRewrite::writeParams(fw_rule_action_& r) const { std::memcpy(r.u.mac, m_mac, 6); }

CLumoFWRuleActionKeyPolicy::CLumoFWRuleActionKeyPolicy(const char* policy) {
  // The record holds 36 characters and a terminator: a longer text is
  // refused rather than cut.
  if (policy == nullptr) return;
  if (strlen(policy) > FW_KEY_POLICY_MAX) throw CIDTooLongException(policy);
  m_policy = policy;
}

void CLumoFWRuleActionKeyPolicy::writeParams(fw_rule_action_& r) const {
  // Only the characters are copied; the zeroed record supplies the terminator, and the next line
  // fixes the last byte.
  std::memcpy(r.keyPolicy, m_policy.data(), m_policy.size());
  r.keyPolicy[sizeof r.keyPolicy - 1] = '\0';
}

std::string CLumoFWRuleActionEncrypt::toString() const {
  return "encrypt" + flagToString() + (m_policy.empty() ? "" : " keypolicy " + m_policy);
}

std::string CLumoFWRuleActionPbr::toString() const {
  std::string out = "pbr" + flagToString();
  // The match is exact, so the same policy in capitals would print as an ordinary key policy.
  if (m_policy == "ffffffff-ffff-ffff-ffff-ffffffffffff") return out + " pass-through";
  return out + (m_policy.empty() ? "" : " keypolicy " + m_policy);
}

CLumoFWRuleActionLB::CLumoFWRuleActionLB(uint16_t type, uint16_t idle, uint16_t close)
    : m_lbType(type), m_idle(idle), m_close(close) {
  // Types 0 to 2 pass. toString shows 0 as L4 and both others as L7.
  if (type > 2) throw CUnsupportedException("Invalid LB Type");
}

CLumoFWRuleActionLB::CLumoFWRuleActionLB(uint16_t type, uint16_t idle, uint16_t close, const char* options)
    : CLumoFWRuleActionLB(type, idle, close) {
  // Null leaves m_hasOptions false. An empty text would set it, so the factory and the builder
  // send empty options to the shorter constructor.
  if (options == nullptr) return;
  if (strlen(options) > FW_LB_OPTIONS_MAX) throw CUnsupportedException("Invalid LB Options");
  std::memcpy(m_options, options, strlen(options));
  m_hasOptions = true;
}

std::string CLumoFWRuleActionLB::toString() const {
  std::string out = "lb ";
  out += m_lbType == 0 ? " lbtype L4" : " lbtype L7";
  // A timeout of zero is left out of the text.
  if (m_idle) out += " lbidletimeout " + std::to_string(m_idle);
  if (m_close) out += " lbclosetimeout " + std::to_string(m_close);
  if (m_hasOptions) out += std::string(" lboptions ") + m_options;
  return out + flagToString();
}

void CLumoFWRuleActionLB::writeParams(fw_rule_action_& r) const {
  r.u.p.lbType = uint8_t(m_lbType);
  r.u.p.lbIdle = m_idle;
  r.u.p.lbClose = m_close;
  if (m_hasOptions) {
    std::memcpy(r.u.p.lbOptions, m_options, sizeof m_options);
    // 0x40 lies above the port, range and pool bits that DNAT keeps in this byte.
    r.u.p.natFlags = uint8_t(r.u.p.natFlags | 0x40);
  }
}

}  // namespace LumoFirewall
