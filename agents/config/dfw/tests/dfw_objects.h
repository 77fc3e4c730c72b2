// Firewall messages as the message cache keeps them, the cache's tables
// made of them, and the runtime statuses a store client was given.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agents/config/dfw/dfw_msg_cache.h"
#include "agents/config/dfw/tests/dfw_rows.h"
#include "agents/config/store/velkdb_client.h"

namespace CfgAgent::testing {

namespace fw = talvor::ozn::firewall;

// The fixture's ids (see Id) in UUID text form.
inline std::string ObjText(uint64_t n) { return IdText(n); }

// The left half is the same for each id made here. UuidText and ShortIds recognise the fixture's
// ids by it, so the values have to change together.
inline void SetId(talvor::ozn::UuidMsg* id, uint64_t n) {
  id->set_left(0x1111111111111111ull);
  id->set_right(n);
}

inline LcpFirewallMsg SectionMsg(uint64_t n, uint64_t priority) {
  LcpFirewallMsg m;
  fw::LcpRuleSectionMsg* s = m.mutable_section();
  SetId(s->mutable_id(), n);
  s->set_priority(priority);
  s->set_version("1");
  return m;
}

inline LcpFirewallMsg ContainerMsg(uint64_t n) {
  LcpFirewallMsg m;
  SetId(m.mutable_container()->mutable_id(), n);
  return m;
}

// uuid and id are separate: the uuid becomes the key in the rules table, while id is the rule's
// number. Direction, action and type are fixed, so a test that needs others must change the
// returned message.
inline LcpFirewallMsg RuleMsg(uint64_t uuid, uint32_t id, uint64_t section, uint64_t priority) {
  LcpFirewallMsg m;
  fw::LcpRuleMsg* r = m.mutable_rule();
  SetId(r->mutable_uuid(), uuid);
  r->set_id(id);
  SetId(r->mutable_section_id(), section);
  r->set_priority(priority);
  r->set_direction(fw::RD_BOTH);
  r->set_action(fw::RA_PASS);
  r->set_type(fw::RT_LAYER3);
  return m;
}

// The tables own copies of what is put in, so changing a message after Put does not reach them.
// The buckets are not filled by Put or Relate.
struct MsgTables {
  DfwMsgCache::MessageTable sections, containers, rules;
  DfwMsgCache::RelationTable relations;
  std::vector<CategoryBucket> buckets;

  // Under the key the message cache gives it.
  void Put(const LcpFirewallMsg& m) {
    // A message that is neither a section nor a container is taken for a rule. A second Put with
    // the same id replaces the first.
    if (m.has_section()) {
      sections[UuidText(m.section().id())] = std::make_unique<LcpFirewallMsg>(m);
    } else if (m.has_container()) {
      containers[UuidText(m.container().id())] = std::make_unique<LcpFirewallMsg>(m);
    } else {
      rules[UuidText(m.rule().uuid())] = std::make_unique<LcpFirewallMsg>(m);
    }
  }
  // Replaces the port's earlier relation instead of adding to it, so pass the full list of
  // containers in one call. The containers themselves need not be in the table.
  void Relate(uint64_t lsp, const std::vector<uint64_t>& containerIds) {
    auto relation = std::make_unique<v::EntityGroupRelationMsg>();
    *relation->mutable_id() = Id(lsp);
    for (uint64_t c : containerIds) *relation->add_container() = Id(c);
    relations[ObjText(lsp)] = std::move(relation);
  }
  static std::string UuidText(const talvor::ozn::UuidMsg& id) {
    // Ids with another left half share the one key "other", so two of them in a table would
    // overwrite each other.
    return id.left() == 0x1111111111111111ull ? ObjText(id.right()) : "other";
  }
};

// The container must have been Put before, since at() throws for an unknown key.
inline void AddAttribute(MsgTables& t, uint64_t container, const std::string& key, const std::string& value) {
  auto* a = t.containers.at(ObjText(container))->mutable_container()->add_attributes();
  a->set_context_attribute_key(key);
  a->mutable_value()->set_str_value(value);
}

// The fixture's id texts shortened to "#n".
inline std::string ShortIds(std::string text) {
  const std::string prefix = "11111111-1111-1111-";
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at)) {
    // After the prefix come four hex digits, a dash and twelve more, 17 characters in all. Joined
    // without the dash and read as hex they give the number: 0000-00000000001e becomes "#30".
    const std::string hex = text.substr(at + prefix.size(), 4) + text.substr(at + prefix.size() + 5, 12);
    text.replace(at, prefix.size() + 17, "#" + std::to_string(std::stoull(hex, nullptr, 16)));
  }
  return text;
}

// Each runtime status put, taken from the queue: "error text #id...".
inline std::vector<std::string> WrittenStatuses(VelkdbClient& store) {
  std::vector<std::string> out;
  auto& q = *store.GetWriteQueue();
  while (q.size() > 0) {
    std::unique_ptr<ModifyRequestList> list(q.Get());
    for (const auto& request : *list) {
      const auto& object = request.modify(0).put().object();
      // Other objects, such as barriers, are dropped here, and they are gone from the queue too. A
      // test that needs both must read the queue another way.
      if (object.object_type() != v::RUNTIME_STATUS) continue;
      v::RuntimeStatusMsg m;
      m.ParseFromString(object.object_body());
      // Gives one line for each error, so a status without errors adds nothing. The affected ids
      // are cut to their right half, written in decimal.
      for (const auto& error : m.realization_error()) {
        std::string text = std::to_string(error.error_id()) + " " + ShortIds(error.meta_info());
        for (const auto& id : error.affected_entity()) text += " #" + std::to_string(id.right());
        out.push_back(text);
      }
    }
  }
  return out;
}

}  // namespace CfgAgent::testing
