// Rule actions: their flags, key policies and translation ports.
#include <cstring>

#include "config_actions.h"
#include "lumofw/log.h"
#include "lumofw/util.h"

#define LUMOFW_UNIT "lumofw_parser"

namespace LumoFirewall {

namespace {

constexpr uint32_t kPortMax = 65535;
constexpr size_t kMessageShort = 64;
constexpr size_t kUuidBytes = 16;

enum : uint16_t {
  kFlagLog = 0x0001,
  kFlagCopy = 0x0002,
  kFlagDynamic = 0x0004,
  kFlagNoFlow = 0x0008,
  kFlagRtt = 0x0010,
  kFlagLBRule = 0x0100,
};

uint16_t CheckedNatPort(uint32_t port) {
  if (port > kPortMax) Fail(kStatusInvalidPort, kMessageShort, "TCP/UDP port number (%d) is invalid", int32_t(port));
  return uint16_t(port);
}

}  // namespace

const char* KeyPolicyText(const char* text, fw_text_arena_& texts) {
  uint8_t uuid[kUuidBytes];
  if (!normalstr2uuid(uuid, text)) Fail(FW_STATUS_INVALID_ARGUMENT, kMessageShort, "bad uuid (%s)", text);
  return texts.copy(text, strlen(text), FW_KEY_POLICY_MAX);
}

uint16_t AddActionFlag(uint16_t word, uint16_t bit, const char* name) {
  if (word & bit) LUMOFW_LOG(kLogWarning, "duplicate rule action flag: %s\n", name);
  return uint16_t(word | bit);
}

CLumoFWRuleAction* ApplyActionFlags(CLumoFWRuleAction* action, uint16_t flags, uint16_t app) {
  if (flags & kFlagLog) action->enableLogPacket();
  if (flags & kFlagCopy) action->enableCopyPacket();
  if (flags & kFlagNoFlow) action->enableNoFlow();
  if (flags & kFlagRtt) action->enableRtt();
  if (flags & kFlagLBRule) action->enableLBRule();
  if ((flags & kFlagDynamic) && app != 0) action->enableDynamic(app);
  return action;
}

uint16_t DnatPort(int64_t number) { return CheckedNatPort(uint32_t(number)); }

// The ordered forms refuse equal bounds; the pool form only reversed ones.
void DnatRange(int32_t low, int32_t high, bool orderCheck) {
  CheckedNatPort(uint32_t(low));
  CheckedNatPort(uint32_t(high));
  if (orderCheck && low >= high) throw CEscaped(FW_STATUS_PARSING, "invalid port range");
  if (!orderCheck && low > high) throw CEscaped(FW_STATUS_NOT_SUPPORTED, "reversed port range");
}

}  // namespace LumoFirewall
