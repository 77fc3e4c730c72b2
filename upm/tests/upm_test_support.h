// Builders of the store updates the profile library reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "talvor/ozn/velkdb/velkdb.pb.h"
#include "talvor/ozn/velkdb/velkdb_ops_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_group.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_l3.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_upm.pb.h"

namespace ozn::upm::testing {

namespace pb = talvor::ozn::velkdb;

// Both halves follow from n, so distinct numbers give distinct ids: Uuid(1) has left 0x1001 and
// right 1.
inline pb::UuidMsg Uuid(uint64_t n) {
  pb::UuidMsg uuid;
  uuid.set_left(0x1000 + n);
  uuid.set_right(n);
  return uuid;
}
// The encoded UuidMsg is the form in which queries and ProfileUpdate::id name a port or a
// transport node.
inline std::string Id(uint64_t n) { return Uuid(n).SerializeAsString(); }

// Every wrapper starts with `self`: one SelfOpMsg stands for all of them.
inline std::string Op(pb::OpMsg::Operation op) {
  pb::SelfOpMsg wrapper;
  wrapper.mutable_self()->set_op(op);
  return wrapper.SerializeAsString();
}

// Wraps one object as a store update: type, operation wrapper and encoded body. The old body stays
// unset when `old` is null, so a caller that wants a change with a previous state must pass it.
inline pb::MonitorUpdateMsg Update(pb::ObjectType type, const google::protobuf::Message& now, pb::OpMsg::Operation op,
                                   const google::protobuf::Message* old = nullptr) {
  pb::MonitorUpdateMsg update;
  update.set_object_type(type);
  update.set_op_msg(Op(op));
  update.set_value(now.SerializeAsString());
  if (old) update.set_old_object_body(old->SerializeAsString());
  return update;
}

inline pb::MonitorUpdateMsg Port(uint64_t n, pb::OpMsg::Operation op = pb::OpMsg::SET, bool with_old = false) {
  pb::LogSwitchPortConfigMsg port;
  *port.mutable_id() = Uuid(n);
  // A CLEAR always carries the old body, equal to the value; a SET does so only with with_old. The
  // || binds before the ?:, so either condition picks &port.
  return Update(pb::LOG_SWITCH_PORT_CONFIG, port, op, with_old || op == pb::OpMsg::CLEAR ? &port : nullptr);
}

inline pb::MonitorUpdateMsg TransportNode(uint64_t n) {
  pb::TransportNodeConfigMsg tn;
  *tn.mutable_id() = Uuid(n);
  return Update(pb::TRANSPORT_NODE_CONFIG, tn, pb::OpMsg::SET);
}

// A CLEAR brings the container itself as its old body; a SET never has one.
inline pb::MonitorUpdateMsg Container(uint64_t n, pb::ContainerMsg::ContainerType type = pb::ContainerMsg::CONTAINER,
                                      pb::OpMsg::Operation op = pb::OpMsg::SET) {
  pb::ContainerMsg container;
  *container.mutable_id() = Uuid(n);
  container.set_container_type(type);
  return Update(pb::CONTAINER, container, op, op == pb::OpMsg::CLEAR ? &container : nullptr);
}

// Says which containers an entity belongs to; an empty list gives a relation without containers. A
// test can build the previous relation with this and hand it to Member as `old`.
inline pb::EntityGroupRelationMsg Membership(uint64_t entity, std::vector<uint64_t> containers,
                                             pb::EntityGroupRelationMsg::EntityType type =
                                                 pb::EntityGroupRelationMsg::LOG_SWITCH_PORT) {
  pb::EntityGroupRelationMsg relation;
  *relation.mutable_id() = Uuid(entity);
  relation.set_entity_type(type);
  for (uint64_t c : containers) *relation.add_container() = Uuid(c);
  return relation;
}

inline pb::MonitorUpdateMsg Member(uint64_t entity, std::vector<uint64_t> containers,
                                   const pb::EntityGroupRelationMsg* old = nullptr) {
  return Update(pb::ENTITY_GROUP_RELATION, Membership(entity, containers), pb::OpMsg::SET, old);
}

// Targets of a profile by number: {{}, {1}} means no containers and port 1.
struct Applied {
  std::vector<uint64_t> containers;
  std::vector<uint64_t> ports;
};

inline pb::ProfileMsg Profile(uint64_t n, pb::ProfileType type, uint32_t priority, const Applied& applied) {
  pb::ProfileMsg profile;
  *profile.mutable_id() = Uuid(n);
  profile.set_profile_type(type);
  profile.set_priority(priority);
  // mutable_applied_to() sets the field even when both lists are empty, so the profile then has an
  // empty applied_to rather than none.
  auto* to = profile.mutable_applied_to();
  for (uint64_t c : applied.containers) *to->add_container() = Uuid(c);
  for (uint64_t p : applied.ports) *to->add_logical_switch_port() = Uuid(p);
  return profile;
}

inline pb::MonitorUpdateMsg ProfileSet(const pb::ProfileMsg& profile, const pb::ProfileMsg* old = nullptr) {
  return Update(pb::PROFILE, profile, pb::OpMsg::SET, old);
}

inline pb::MonitorUpdateMsg ProfileClear(const pb::ProfileMsg& profile) {
  return Update(pb::PROFILE, profile, pb::OpMsg::CLEAR, &profile);
}

}  // namespace ozn::upm::testing
