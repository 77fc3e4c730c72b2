// The rule statement and the names of rule sets.
#include <cstdio>
#include <cstring>

#include "config_actions.h"
#include "lumofw/addrset_cmds.h"
#include "lumofw/util.h"

namespace LumoFirewall {

namespace {

constexpr uint64_t kU32Max = 0xFFFFFFFFu;
constexpr size_t kRuleSetNameMax = 63, kRootNameMax = 60;

// A range's set is named for its role and rule id, qualified by the rule
// set, so equal rule ids in two rule sets do not share a set. A qualified
// name too long for a set id keeps the rule set as a hash of its name.
void RangeSetName(char (&out)[sizeof(FWAddrSetID_t::name)], const char* role, uint32_t id, const char* ruleSet) {
  int written = snprintf(out, sizeof out, "%s.%s%d", ruleSet, role, int32_t(id));
  if (written >= 0 && size_t(written) < sizeof out) return;
  uint32_t hash = 2166136261u;  // FNV-1a
  for (const char* p = ruleSet; *p; ++p) hash = (hash ^ uint8_t(*p)) * 16777619u;
  snprintf(out, sizeof out, "%s%d.%08x", role, int32_t(id), hash);
}

// Replaces a range address by a reference to a new set of its blocks; the
// set's creation goes into the command list ahead of the rule set.
void RangeToSet(std::unique_ptr<CLumoFWAddress>& address, const char* role, RuleClauses& c, CLumoFWCmdList* list) {
  const int type = address->getType();
  if (type != FW_ADDR_IPV4_RANGE && type != FW_ADDR_IPV6_RANGE) return;  // most rules: no name to format
  char name[sizeof(FWAddrSetID_t::name)];
  RangeSetName(name, role, uint32_t(c.id), c.ruleSet);
  bool negated = false;
  CLumoFWCmd* cmd = createRuleIPRangeCmd(nullptr, name, address.get(), &negated);
  if (!cmd) return;
  list->addCmd(cmd);
  address.reset(new CLumoFWAddrSetID(name, negated));
}

void ReplaceNatTarget(RuleClauses& c, CLumoFWCmdList* list) {
  FWRuleAction_t kind = c.action->getAction();
  if (kind != FW_ACTION_SNAT && kind != FW_ACTION_DNAT) return;
  char name[sizeof(FWAddrSetID_t::name)];
  RangeSetName(name, "target", uint32_t(c.id), c.ruleSet);
  auto range = Own(c.action->replaceIPRangeAddress(name));
  if (!range) return;
  bool negated = false;
  CLumoFWCmd* cmd = createRuleIPRangeCmd(nullptr, name, range.get(), &negated);
  if (!cmd) throw CUnsupportedException(FW_STATUS_INTERNAL, "failed to replace NAT rule target ip range");
  list->addCmd(cmd);
}

// The range steps report a library exception's text with the parse's status.
void ReplaceRanges(RuleClauses& c, CLumoFWCmdList* list) {
  try {
    RangeToSet(c.src, "src", c, list);
    RangeToSet(c.dst, "dst", c, list);
    ReplaceNatTarget(c, list);
  } catch (const CParseFailure&) {
    throw;
  } catch (const CLumoFWException& e) {
    throw CParseFailure(FW_STATUS_OK, e.what());
  }
}

// The rule has taken these over.
template <class... Held>
void ReleaseAll(Held&... held) {
  (static_cast<void>(held.release()), ...);
}

bool AllZero(const FWuuid_& id) {
  static const FWuuid_ zero{};
  return memcmp(&id, &zero, sizeof id) == 0;
}

}  // namespace

CLumoFWRule* BuildRule(RuleClauses& c, CLumoFWCmdList* list) {
  if (uint64_t(c.id) > kU32Max) Fail(FW_STATUS_INTEGER_TOO_LARGE, 256, "rule id value overflows");
  if (uint64_t(c.position) > kU32Max) Fail(FW_STATUS_INTEGER_TOO_LARGE, 256, "rule position value overflows");
  c.conn->setDir(FW_SPEC_DIR_CONN);
  c.srcPorts->setDir(FW_SPEC_DIR_SRC);
  c.dstPorts->setDir(FW_SPEC_DIR_DST);
  ReplaceRanges(c, list);
  auto rule = std::make_unique<CLumoFWRule>(uint32_t(c.id), int32_t(c.position), c.direction, c.protocol.get(),
                                            c.conn.get(), c.src.get(), c.srcPorts.get(), c.dst.get(),
                                            c.dstPorts.get(), c.action.get(), true, false, c.extSrc.get(),
                                            c.attrProfile.get(), nullptr, uint8_t(c.category), uint8_t(c.bucket));
  ReleaseAll(c.protocol, c.conn, c.src, c.srcPorts, c.dst, c.dstPorts, c.action, c.extSrc, c.attrProfile);
  Unguarded([&] {
    if (c.af != FW_AF_UNSPEC) rule->setAF(c.af);
  });
  if (c.tag[0] != 0) rule->setTag(c.tag);
  if (c.ids && !AllZero(*c.ids)) rule->setIDSProfileID(*c.ids);
  return rule.release();
}

FWRuleSetID_t CheckedRuleSetID(const char* name) {
  if (strlen(name) > kRuleSetNameMax) Fail(FW_STATUS_ID_TOO_LONG, 256, "ruleset name (%s) is too long", name);
  FWRuleSetID_t id{};
  Strncpy(id.name, name, sizeof id.name);
  return id;
}

// The one-name root form derives the layer-2 root by a suffix.
FWRuleSetID_t RootRuleSetID(const char* name, const char* suffix) {
  if (strlen(name) > kRootNameMax) Fail(FW_STATUS_ID_TOO_LONG, 256, "root ruleset name (%s) is too long", name);
  FWRuleSetID_t id{};
  snprintf(id.name, sizeof id.name, "%s%s", name, suffix);
  return id;
}

}  // namespace LumoFirewall
