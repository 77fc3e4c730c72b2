// Rebuilding an action from its 330-byte record.
#define LUMOFW_UNIT "LumoFWRuleAction"
#include <arpa/inet.h>

#include <cstring>
#include <memory>

#include "lumofw/exceptions.h"
#include "lumofw/log.h"
#include "lumofw/rule_action.h"

namespace LumoFirewall {

namespace {

// Rebuilds an action object from its record, reversing what toMessage writes. The buffer overload
// checks pointer and length, the record overload copies the record and checks its flags, MakeKind
// creates the kind with its parameters, and the flags are then switched on one by one. A missing
// or short buffer gives null, while bad content throws. The caller owns the result.
constexpr uint16_t kKnownFlags = 0x011F;

CLumoFWRuleAction* MakeKind(const fw_rule_action_& r) {
  const fw_action_params_& p = r.u.p;
  switch (r.action) {
    case FW_ACTION_ACCEPT: return new CLumoFWRuleActionAccept();
    case FW_ACTION_DROP: return new CLumoFWRuleActionDrop();
    case FW_ACTION_REJECT: return new CLumoFWRuleActionReject();
    case FW_ACTION_PUNT: return new CLumoFWRuleActionPunt();
    case FW_ACTION_DIVERT: return new CLumoFWRuleActionDivert();
    case FW_ACTION_COPY: return new CLumoFWRuleActionCopy();
    case FW_ACTION_CLEAR: return new CLumoFWRuleActionClear();
    case FW_ACTION_IDP_DETECT: return new CLumoFWRuleActionIDPDetect();
    case FW_ACTION_IDP_PROTECT: return new CLumoFWRuleActionIDPProtect();
    case FW_ACTION_GOTO_FILTER: return new CLumoFWRuleActionGoToFilter();
    case FW_ACTION_JUMPTO: {
      FWRuleSetID_t id;
      std::memcpy(id.name, r.u.jumpTarget, sizeof id.name);
      // Forcing the last byte to zero also keeps the name short enough for the constructor's
      // length check.
      id.name[sizeof id.name - 1] = '\0';  // a record's name is the module's word
      return new CLumoFWRuleActionJumpto(&id);
    }
    case FW_ACTION_SNAT: return new CLumoFWRuleActionSNAT(&p.address);
    case FW_ACTION_DNAT: {
      // Reverses the DNAT writer: 0x0F gives pool 3 with the port and range bits set.
      const uint16_t pool = (p.natFlags >> 2) & 0x0F;
      // The port bit is tested first, so a range bit without it is ignored.
      if (!(p.natFlags & 1)) return new CLumoFWRuleActionDNAT(&p.address, pool, p.poolParam);
      if (!(p.natFlags & 2)) return new CLumoFWRuleActionDNAT(&p.address, pool, ntohs(p.port), p.poolParam);
      return new CLumoFWRuleActionDNAT(&p.address, pool, ntohs(p.port), ntohs(p.highPort), p.poolParam);
    }
    case FW_ACTION_MACREWRITE: return new CLumoFWRuleActionMacRewrite(r.u.mac);
    case FW_ACTION_ENCRYPT:
    case FW_ACTION_PBR: {
      char policy[sizeof r.keyPolicy];
      std::memcpy(policy, r.keyPolicy, sizeof policy);
      // Terminated in a local copy, since the field may be filled to its last byte.
      policy[sizeof policy - 1] = '\0';
      if (r.action == FW_ACTION_ENCRYPT) return new CLumoFWRuleActionEncrypt(policy);
      return new CLumoFWRuleActionPbr(policy);
    }
    case FW_ACTION_LB: {
      // One byte larger than the field and zeroed, so options that fill the field still end in a
      // zero.
      char options[sizeof p.lbOptions + 1] = {};
      std::memcpy(options, p.lbOptions, sizeof p.lbOptions);
      // The neighbouring byte becomes the high half of the type, so a nonzero value there, such as
      // 1 giving 257 for type 1, is refused by the constructor.
      const uint16_t type = uint16_t(p.lbType | (p.zero149 << 8));
      if (options[0] == '\0') return new CLumoFWRuleActionLB(type, p.lbIdle, p.lbClose);
      return new CLumoFWRuleActionLB(type, p.lbIdle, p.lbClose, options);
    }
    default: throw CInvalidRuleActionException(r.action);
  }
}

}  // namespace

CLumoFWRuleAction* CLumoFWRuleActionFactory::newFromMsgBuf(const fw_rule_action_* record) {
  fw_rule_action_ r;
  // The copy allows a record at any alignment.
  std::memcpy(&r, record, sizeof r);
  // Refuses unknown bits, such as 0x0020, before anything is allocated.
  if (r.flags & ~kKnownFlags) throw CInvalidRuleActionException(r.action);
  // Held by a smart pointer because enableDynamic below throws on an unknown application.
  std::unique_ptr<CLumoFWRuleAction> a(MakeKind(r));
  if (r.flags & (1u << 0)) a->enableLogPacket();
  if (r.flags & (1u << 1)) a->enableCopyPacket();
  if (r.flags & (1u << 3)) a->enableNoFlow();
  if (r.flags & (1u << 4)) a->enableRtt();
  if (r.flags & (1u << 8)) a->enableLBRule();
  if (r.flags & (1u << 2)) {
    // Only the application is taken from the field; enableDynamic derives the flags from it.
    a->enableDynamic((r.dynapp >> 4) & 0xFF);
    LUMOFW_DEBUG(kLogRule, 1, "m_dynapp_flags: 0x%x, m_dynapp: %d", unsigned(a->dynappFlags()), int(a->dynapp()));
  }
  return a.release();
}

CLumoFWRuleAction* CLumoFWRuleActionFactory::newFromMsgBuf(const void* buffer, unsigned length, unsigned* used) {
  if (buffer == nullptr || length < FW_ACTION_RECORD_SIZE) {
    if (used) *used = 0;
    return nullptr;
  }
  // Set before parsing, so it holds the full record size even when the parsing throws.
  if (used) *used = FW_ACTION_RECORD_SIZE;
  return newFromMsgBuf(static_cast<const fw_rule_action_*>(buffer));
}

}  // namespace LumoFirewall
