#include "agents/config/dfw/dfw_store_objects.h"

#include <optional>
#include <utility>

#include "agents/config/dfw/dfw_log.h"
#include "agents/config/statecache/types.h"
#include "talvor/ozn/velkdb/velkdb_schema_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_contextprofile.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_firewall.pb.h"

namespace CfgAgent {

namespace v = talvor::ozn::velkdb;
namespace fw = talvor::ozn::firewall;

namespace {

constexpr const char* kIdsAttributeKey = "IDS";
constexpr const char* kParseError = "errorCode:LCP01153";

// Store value to firewall value; a store value without a row maps to nothing.
struct EnumRow {
  int stored;
  int firewall;
};

constexpr EnumRow kTypes[] = {
    {v::RT_LAYER2, fw::RT_LAYER2}, {v::RT_LAYER3, fw::RT_LAYER3}, {v::RT_L3REDIRECT, fw::RT_L3REDIRECT},
    {v::RT_NAT, fw::RT_NAT},       {v::RT_IDS, fw::RT_IDS},
};
constexpr EnumRow kActions[] = {
    {v::RA_DROP, fw::RA_DROP},
    {v::RA_PASS, fw::RA_PASS},
    {v::RA_REJECT, fw::RA_REJECT},
    {v::RA_SNAT, fw::RA_SNAT},
    {v::RA_DNAT, fw::RA_DNAT},
    {v::RA_NO_NAT, fw::RA_NO_NAT},
    {v::RA_REFLEXIVE, fw::RA_REFLEXIVE},
    {v::RA_ENCRYPT, fw::RA_ENCRYPT},
    {v::RA_CLEAR, fw::RA_CLEAR},
    {v::RA_LB, fw::RA_LB},
    {v::RA_REDIRECTPOLICY, fw::RA_REDIRECTPOLICY},
    {v::RA_DETECT, fw::RA_DETECT},
    {v::RA_ALLOW_CONTINUE, fw::RA_ALLOW_CONTINUE},
};
constexpr EnumRow kEtherTypes[] = {
    {v::ET_BOTH, fw::ET_BOTH}, {v::ET_IPV4, fw::ET_IPV4}, {v::ET_IPV6, fw::ET_IPV6}};
constexpr EnumRow kDirections[] = {{v::RD_IN, fw::RD_IN}, {v::RD_OUT, fw::RD_OUT}, {v::RD_BOTH, fw::RD_BOTH}};
constexpr EnumRow kLbTypes[] = {{v::NAT_LB_L4, fw::NAT_LB_L4}, {v::NAT_LB_L7, fw::NAT_LB_L7}};

template <size_t N>
std::optional<int> Mapped(const EnumRow (&table)[N], std::optional<int> stored) {
  if (!stored) return std::nullopt;
  for (const EnumRow& row : table) {
    if (row.stored == *stored) return row.firewall;
  }
  return std::nullopt;
}

// The store rule's enumerations, taken out before its bytes are read as the
// firewall's: the four of the rule stay present as 0, the load balancer's
// type goes.
struct StoredEnums {
  std::optional<int> type, action, etherType, direction, lbType;
};

StoredEnums TakeEnumsAside(v::RuleMsg& stored) {
  StoredEnums aside;
  if (stored.has_type()) {
    aside.type = stored.type();
    stored.set_type(v::RT_INVALID);
  }
  if (stored.has_action()) {
    aside.action = stored.action();
    stored.set_action(v::RA_INVALID);
  }
  if (stored.has_ether_type()) {
    aside.etherType = stored.ether_type();
    stored.set_ether_type(v::ET_INVALID);
  }
  if (stored.has_direction()) {
    aside.direction = stored.direction();
    stored.set_direction(v::RD_INVALID);
  }
  if (stored.has_nat() && stored.nat().has_lbspec() && stored.nat().lbspec().has_lbtype()) {
    aside.lbType = stored.nat().lbspec().lbtype();
    stored.mutable_nat()->mutable_lbspec()->clear_lbtype();
  }
  return aside;
}

void SetEnums(const StoredEnums& aside, fw::LcpRuleMsg& rule) {
  if (auto type = Mapped(kTypes, aside.type)) rule.set_type(static_cast<fw::RuleType>(*type));
  if (auto action = Mapped(kActions, aside.action)) rule.set_action(static_cast<fw::RuleAction>(*action));
  if (auto ether = Mapped(kEtherTypes, aside.etherType)) rule.set_ether_type(static_cast<fw::EtherType>(*ether));
  if (auto direction = Mapped(kDirections, aside.direction)) {
    rule.set_direction(static_cast<fw::RuleDirection>(*direction));
  }
  if (auto lbType = Mapped(kLbTypes, aside.lbType)) {
    rule.mutable_nat()->mutable_lbspec()->set_lbtype(static_cast<fw::NATLBType>(*lbType));
  }
}

ParseResult ParseStoreRule(const std::string& value, LcpFirewallMsg& message) {
  v::RuleMsg stored;
  if (!stored.ParseFromString(value)) {
    DFW_LOG(LEVEL_ERROR, "dfw: Unable to parse the velkdb rule").tag(kParseError);
    return ParseResult::FAILED;
  }
  DFW_LOG(LEVEL_DEBUG, "dfw: Content of velkdb rule: %1", stored.ShortDebugString());
  std::unique_ptr<fw::LcpRuleMsg> rule = convertStoreRule(stored);
  if (!rule) return ParseResult::FAILED;
  if (!rule->has_id() || !rule->has_section_id()) {
    DFW_LOG(LEVEL_ERROR, "dfw: bad rule with no id or section id").tag(kParseError);
    return ParseResult::FAILED;
  }
  message.set_allocated_rule(rule.release());
  return ParseResult::OK;
}

// Sections, containers and spans are the store's bytes as they are.
ParseResult ParseAsIs(google::protobuf::Message& part, const std::string& value, const char* failure,
                      const char* content) {
  if (!part.ParseFromString(value)) {
    DFW_LOG(LEVEL_ERROR, failure).tag(kParseError);
    return ParseResult::FAILED;
  }
  DFW_LOG(LEVEL_DEBUG, content, part.ShortDebugString());
  return ParseResult::OK;
}

ParseResult ProfileFailed() {
  DFW_LOG(LEVEL_ERROR, "dfw: Unable to parse context profile").tag(kParseError);
  return ParseResult::FAILED;
}

// One attribute of the container per value, in the profile's order.
ParseResult FlattenContextProfile(const std::string& value, LcpFirewallMsg& message) {
  v::ContextProfileMsg profile;
  // What did read is used even when the rest did not.
  (void)profile.ParseFromString(value);
  fw::LcpContainerMsg* container = message.mutable_container();
  container->mutable_id()->set_left(profile.id().left());
  container->mutable_id()->set_right(profile.id().right());
  for (const v::ContextAttributeKeyValueMsg& attribute : profile.attribute()) {
    if (!attribute.has_context_attribute_key()) {
      DFW_LOG(LEVEL_TRACE, "dfw: attribute key is empty");
      return ProfileFailed();
    }
    const std::string& key = attribute.context_attribute_key();
    if (attribute.value_size() == 0) {
      DFW_LOG(LEVEL_TRACE, "dfw: attribute key %1 value is empty", key);
      return ProfileFailed();
    }
    if (key == kIdsAttributeKey) {
      DFW_LOG(LEVEL_TRACE, "dfw: skipping context profile (%1, %2) with IDS attribute key",
              static_cast<unsigned long long>(profile.id().left()),
              static_cast<unsigned long long>(profile.id().right()));
      return ParseResult::SKIPPED;
    }
    for (const v::ContextAttributeValueMsg& one : attribute.value()) {
      fw::LcpSingleAttrKeyValueMsg* entry = container->add_attributes();
      entry->set_context_attribute_key(key);
      if (!entry->mutable_value()->ParseFromString(one.SerializeAsString())) return ProfileFailed();
    }
  }
  DFW_LOG(LEVEL_DEBUG, "dfw: content of dfw context profile: %1", container->ShortDebugString());
  return ParseResult::OK;
}

ParseResult ParseInto(uint32_t type, const std::string& value, LcpFirewallMsg& message) {
  switch (type) {
    case RULE:
      return ParseStoreRule(value, message);
    case RULE_SECTION:
      return ParseAsIs(*message.mutable_section(), value, "dfw: Unable to parse the section",
                       "dfw: content of dfw sect: %1");
    case CONTAINER:
      return ParseAsIs(*message.mutable_container(), value, "dfw: Unable to parse the container",
                       "dfw: content of dfw cont: %1");
    case CONFIG_SPAN:
      return ParseAsIs(*message.mutable_config_span(), value, "dfw: Unable to parse config span",
                       "dfw: content of dfw config span: %1");
    case CONTEXT_PROFILE:
      return FlattenContextProfile(value, message);
    default:
      DFW_LOG(LEVEL_ERROR, "dfw: unexpected velkdb object type %1", type).tag("errorCode:LCP01154");
      return ParseResult::FAILED;
  }
}

template <class Uuid>
bool Given(bool present, const Uuid& id) {
  return present && id.has_left() && id.has_right();
}

// The message cache's intake of one type: parsed, and keyed by its id.
ParseResult Intake(uint32_t type, const std::string& value, LcpFirewallMsg& out, const char* kind) {
  std::unique_ptr<LcpFirewallMsg> message;
  const ParseResult parsed = parseStoreObject(type, value, message);
  if (parsed != ParseResult::OK) return parsed;
  const bool keyed = type == RULE           ? Given(message->rule().has_uuid(), message->rule().uuid())
                     : type == RULE_SECTION ? Given(message->section().has_id(), message->section().id())
                                            : Given(message->container().has_id(), message->container().id());
  if (!keyed) {
    DFW_LOG(LEVEL_ERROR, "dfw: bad %1 with no id", kind).tag(kParseError);
    return ParseResult::FAILED;
  }
  out = std::move(*message);
  return ParseResult::OK;
}

}  // namespace

std::unique_ptr<fw::LcpRuleMsg> convertStoreRule(v::RuleMsg& stored) {
  auto rule = std::make_unique<fw::LcpRuleMsg>();
  const StoredEnums aside = TakeEnumsAside(stored);
  if (!rule->ParseFromString(stored.SerializeAsString())) {
    DFW_LOG(LEVEL_ERROR, "dfw: Unable to convert the velkdb rule to dfw Rule").tag(kParseError);
    return nullptr;
  }
  SetEnums(aside, *rule);
  return rule;
}

ParseResult parseStoreObject(uint32_t type, const std::string& value, std::unique_ptr<LcpFirewallMsg>& out) {
  out.reset();
  auto message = std::make_unique<LcpFirewallMsg>();
  const ParseResult parsed = ParseInto(type, value, *message);
  if (parsed == ParseResult::OK) out = std::move(message);
  return parsed;
}

ParseResult ParseRule(const std::string& value, LcpFirewallMsg& out) { return Intake(RULE, value, out, "rule"); }
ParseResult ParseSection(const std::string& value, LcpFirewallMsg& out) {
  return Intake(RULE_SECTION, value, out, "section");
}
ParseResult ParseContainer(const std::string& value, LcpFirewallMsg& out) {
  return Intake(CONTAINER, value, out, "container");
}
ParseResult ParseContextProfile(const std::string& value, LcpFirewallMsg& out) {
  return Intake(CONTEXT_PROFILE, value, out, "context profile");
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
