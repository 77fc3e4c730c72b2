// Store rows of the firewall's object types, as the decoder hands them to
// the firewall's component.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "agents/config/statecache/types.h"
#include "talvor/ozn/velkdb/velkdb_schema_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_firewall.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_group.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_host.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_realization.pb.h"

namespace CfgAgent::testing {

namespace v = talvor::ozn::velkdb;

// Ids whose text ends in the given number.
inline v::UuidMsg Id(uint64_t n) {
  // The left half is fixed, so two ids are equal exactly when their numbers are.
  v::UuidMsg id;
  id.set_left(0x1111111111111111ull);
  id.set_right(n);
  return id;
}
// Gives the text of Id(n): the top 16 bits of n fill the fourth group and the lower 48 the last,
// so 99 ends in 0000-000000000063. The 36 characters and the terminator fit the buffer of 40.
inline std::string IdText(uint64_t n) {
  char text[40];
  std::snprintf(text, sizeof text, "11111111-1111-1111-%04llx-%012llx", static_cast<unsigned long long>(n >> 48),
                static_cast<unsigned long long>(n & 0xffffffffffffull));
  return text;
}

// The type and the message class must belong together; nothing here checks the pair.
inline VelkDBUpdateMsg Row(uint32_t type, const google::protobuf::Message& m, uint32_t op = OPERATION_UPDATE) {
  return VelkDBUpdateMsg(type, "", op, 0, m.SerializeAsString());
}
// The value goes in as given, so a row can also carry bytes that are no valid message.
inline VelkDBUpdateMsg RawRow(uint32_t type, const std::string& value, uint32_t op = OPERATION_UPDATE) {
  return VelkDBUpdateMsg(type, "", op, 0, value);
}

// The numeric id doubles as the priority, so rules with different ids differ in priority too.
inline VelkDBUpdateMsg Rule(uint64_t uuid, uint32_t id, uint64_t section, uint32_t op = OPERATION_UPDATE) {
  v::RuleMsg m;
  *m.mutable_uuid() = Id(uuid);
  m.set_id(id);
  *m.mutable_section_id() = Id(section);
  m.set_type(v::RT_LAYER3);
  m.set_action(v::RA_PASS);
  m.set_direction(v::RD_BOTH);
  m.set_priority(id);
  return Row(RULE, m, op);
}
// Sections made here share priority and version and differ by uuid alone.
inline VelkDBUpdateMsg Section(uint64_t uuid, uint32_t op = OPERATION_UPDATE) {
  v::RuleSectionMsg m;
  *m.mutable_id() = Id(uuid);
  m.set_priority(10);
  m.set_version("1");
  return Row(RULE_SECTION, m, op);
}
inline VelkDBUpdateMsg Container(uint64_t uuid, uint32_t op = OPERATION_UPDATE) {
  v::ContainerMsg m;
  *m.mutable_id() = Id(uuid);
  m.add_vif("vif-in-container");
  return Row(CONTAINER, m, op);
}
// The row's own id is that of the entity, and it lists a single container.
inline VelkDBUpdateMsg Relation(uint64_t lsp, uint64_t container, uint32_t op = OPERATION_UPDATE,
                                v::EntityGroupRelationMsg::EntityType type = v::EntityGroupRelationMsg::LOG_SWITCH_PORT) {
  v::EntityGroupRelationMsg m;
  *m.mutable_id() = Id(lsp);
  m.set_entity_type(type);
  *m.add_container() = Id(container);
  return Row(ENTITY_GROUP_RELATION, m, op);
}
// The id is the same for all barriers; the number travels as the desired state version.
inline VelkDBUpdateMsg Barrier(uint64_t number) {
  v::BarrierMsg m;
  *m.mutable_id() = Id(99);
  m.set_desired_state_version(number);
  return Row(BARRIER, m);
}
// A global configuration; negative: the field absent.
inline VelkDBUpdateMsg Global(int major, int minor, int globalAddr, int fastpath) {
  v::GlobalConfigMsg m;
  *m.mutable_id() = Id(98);
  // A negative major leaves out the whole version, and minor is then ignored.
  if (major >= 0) {
    m.mutable_mp_version()->set_major(major);
    m.mutable_mp_version()->set_minor(minor);
  }
  // Zero is a field present and false, unlike a negative value. With both flags negative the
  // firewall part stays absent, because mutable_firewall_global_config() would create it.
  if (globalAddr >= 0) m.mutable_firewall_global_config()->set_global_addrset_mode_enabled(globalAddr != 0);
  if (fastpath >= 0) m.mutable_firewall_global_config()->set_global_fastpath_mode_enabled(fastpath != 0);
  return Row(GLOBAL_CONFIG, m);
}
inline VelkDBUpdateMsg Span(v::ConfigSpanMsg::FilterType filter, const std::vector<std::string>& vifs,
                            bool excludeAll) {
  v::ConfigSpanMsg m;
  *m.mutable_id() = Id(97);
  m.set_filter(filter);
  // With no vifs the exclude list is never created, so it stays absent rather than empty.
  for (const auto& vif : vifs) m.mutable_exclude()->add_vif(vif);
  m.set_exclude_all(excludeAll);
  return Row(CONFIG_SPAN, m);
}
inline VelkDBUpdateMsg HostConfig(v::DrammClusterHostConfigMsg::IdfwMode idfw, uint32_t op = OPERATION_UPDATE) {
  v::DrammClusterHostConfigMsg m;
  *m.mutable_id() = Id(96);
  m.set_idfw_mode(idfw);
  return Row(DRAMM_CLUSTER_HOST_CONFIG, m, op);
}

}  // namespace CfgAgent::testing
