#include "agents/config/dfw/dfw_store_objects.h"

#include "agents/config/dfw/dfw_log.h"
#include "agents/config/dfw/dfw_text.h"
#include "talvor/ozn/velkdb/velkdb_schema_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_contextprofile.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_firewall.pb.h"

namespace CfgAgent {

namespace v = talvor::ozn::velkdb;
namespace fw = talvor::ozn::firewall;

namespace {

constexpr const char* kIdsAttributeKey = "IDS";

template <class Uuid>
bool Given(bool present, const Uuid& id) {
  return present && id.has_left() && id.has_right();
}

ParseResult Failed(const char* kind) {
  DFW_LOG(LEVEL_ERROR, "dfw: failed to parse a %1 from velkdb", kind).tag("errorCode:LCP01153");
  return ParseResult::FAILED;
}

// The store's three rule enumerations sit one above the firewall's.
template <class Enum>
bool ShiftedDown(int stored, bool (*valid)(int), Enum& out) {
  if (stored <= 0 || !valid(stored - 1)) return false;
  out = static_cast<Enum>(stored - 1);
  return true;
}

}  // namespace

ParseResult ParseRule(const std::string& value, LcpFirewallMsg& out) {
  v::RuleMsg stored;
  if (!stored.ParseFromString(value) || !Given(stored.has_uuid(), stored.uuid())) return Failed("rule");
  // The enumerations travel apart; the rest is the same on the wire.
  v::RuleMsg rest = stored;
  rest.clear_type();
  rest.clear_action();
  rest.clear_direction();
  rest.clear_ether_type();
  fw::LcpRuleMsg* rule = out.mutable_rule();
  if (!rule->ParseFromString(rest.SerializeAsString())) return Failed("rule");
  fw::RuleType type;
  if (stored.has_type() && ShiftedDown(stored.type(), fw::RuleType_IsValid, type)) rule->set_type(type);
  fw::RuleAction action;
  if (stored.has_action() && ShiftedDown(stored.action(), fw::RuleAction_IsValid, action)) rule->set_action(action);
  fw::RuleDirection direction;
  if (stored.has_direction() && ShiftedDown(stored.direction(), fw::RuleDirection_IsValid, direction)) {
    rule->set_direction(direction);
  }
  if (stored.has_ether_type()) {
    const int ether = stored.ether_type();
    if (ether == v::ET_BOTH) {
      rule->set_ether_type(fw::ET_BOTH);
    } else if (fw::EtherType_IsValid(ether) && ether != fw::ET_BOTH) {
      rule->set_ether_type(static_cast<fw::EtherType>(ether));
    }
  }
  return ParseResult::OK;
}

ParseResult ParseSection(const std::string& value, LcpFirewallMsg& out) {
  v::RuleSectionMsg stored;
  if (!stored.ParseFromString(value) || !Given(stored.has_id(), stored.id())) return Failed("section");
  if (!out.mutable_section()->ParseFromString(value)) return Failed("section");
  return ParseResult::OK;
}

ParseResult ParseContainer(const std::string& value, LcpFirewallMsg& out) {
  v::ContainerMsg stored;
  if (!stored.ParseFromString(value) || !Given(stored.has_id(), stored.id())) return Failed("container");
  if (!out.mutable_container()->ParseFromString(value)) return Failed("container");
  return ParseResult::OK;
}

ParseResult ParseContextProfile(const std::string& value, LcpFirewallMsg& out) {
  v::ContextProfileMsg stored;
  if (!stored.ParseFromString(value) || !Given(stored.has_id(), stored.id())) return Failed("context profile");
  for (const auto& attribute : stored.attribute()) {
    if (attribute.context_attribute_key() == kIdsAttributeKey) return ParseResult::SKIPPED;
  }
  fw::LcpContainerMsg* container = out.mutable_container();
  container->mutable_id()->set_left(stored.id().left());
  container->mutable_id()->set_right(stored.id().right());
  for (const auto& attribute : stored.attribute()) {
    for (const auto& one : attribute.value()) {
      fw::LcpSingleAttrKeyValueMsg* entry = container->add_attributes();
      entry->set_context_attribute_key(attribute.context_attribute_key());
      if (!entry->mutable_value()->ParseFromString(one.SerializeAsString())) return Failed("context profile");
    }
  }
  return ParseResult::OK;
}

bool ParseConfigSpan(const std::string& value, ConfigSpan& out) {
  v::ConfigSpanMsg stored;
  if (!stored.ParseFromString(value)) return false;
  out.filter = stored.has_filter() ? static_cast<uint32_t>(stored.filter()) : kSpanFirewall;
  out.excludeAll = stored.exclude_all();
  out.hasExclude = stored.has_exclude();
  for (const std::string& vif : stored.exclude().vif()) out.excludeVifs.insert(vif);
  for (const auto& b : stored.category_bucket()) out.buckets.push_back({b.bucket(), b.start_range(), b.end_range()});
  return true;
}

}  // namespace CfgAgent
