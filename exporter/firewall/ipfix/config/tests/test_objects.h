// Store objects of the IPFIX configuration for the tests, and the updates a
// store monitor delivers for them.
#pragma once

#include <string>

#include "ipfix_config/uuid_key.h"
#include "talvor/ozn/velkdb/velkdb.pb.h"
#include "talvor/ozn/velkdb/velkdb_ops_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_firewall.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_group.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"
#include "talvor/ozn/velkdb/velkdb_types.pb.h"

namespace ozn::exporter::fw::testobj {

namespace v = talvor::ozn::velkdb;

// The first byte compared is the low byte of `left`: `n` orders the ids.
inline v::UuidMsg Id(uint64_t n, uint64_t kind = 0x1f) {
  v::UuidMsg id;
  id.set_left(n);
  id.set_right(kind << 48 | 0x5e5e);
  return id;
}
inline UuidKey Key(uint64_t n, uint64_t kind = 0x1f) { return UuidKeyOf(Id(n, kind)); }

// Kinds keep the ids of different object types apart.
constexpr uint64_t kSwitch = 0x11, kPort = 0x22, kContainer = 0x33, kCollector = 0x44, kProfile = 0x55;

inline v::LogSwitchConfigMsg Switch(uint64_t n,
                                    v::LogSwitchConfigMsg::LogSwitchType type = v::LogSwitchConfigMsg::DEFAULT) {
  v::LogSwitchConfigMsg ls;
  *ls.mutable_id() = Id(n, kSwitch);
  ls.set_type(type);
  return ls;
}

inline v::LogSwitchPortConfigMsg Port(uint64_t n, uint64_t sw, const std::string& vif,
                                      v::LogSwitchPortVifAttachmentMsg::VifType type =
                                          v::LogSwitchPortVifAttachmentMsg::INDEPENDENT) {
  v::LogSwitchPortConfigMsg port;
  *port.mutable_id() = Id(n, kPort);
  *port.mutable_log_switch_id() = Id(sw, kSwitch);
  auto* attachment = port.mutable_attachment()->mutable_vif_attachment();
  attachment->set_vif_id(vif);
  attachment->set_type(type);
  return port;
}

inline v::EntityGroupRelationMsg Relation(uint64_t port, std::initializer_list<v::UuidMsg> containers) {
  v::EntityGroupRelationMsg relation;
  *relation.mutable_id() = Id(port, kPort);
  for (const auto& c : containers) *relation.add_container() = c;
  return relation;
}

inline v::ContainerMsg Container(uint64_t n, uint64_t kind = kContainer) {
  v::ContainerMsg container;
  *container.mutable_id() = Id(n, kind);
  return container;
}

inline v::IpfixCollectorConfigMsg Collectors(uint64_t n, uint32_t ipv4, std::initializer_list<uint32_t> ports) {
  v::IpfixCollectorConfigMsg config;
  *config.mutable_id() = Id(n, kCollector);
  for (uint32_t port : ports) {
    auto* collector = config.add_collector();
    collector->mutable_ip_address()->set_ipv4(ipv4);
    collector->set_port(port);
  }
  return config;
}

inline v::IpfixDfwConfigMsg Profile(uint64_t n, uint32_t priority) {
  v::IpfixDfwConfigMsg config;
  *config.mutable_id() = Id(n, kProfile);
  config.set_priority(priority);
  return config;
}

inline std::string OpOf(v::OpMsg::Operation op) {
  v::ContainerOpMsg wrapper;  // every wrapper carries its operation at the same field
  wrapper.mutable_self()->set_op(op);
  return wrapper.SerializeAsString();
}

// What the monitor delivers for a write of `object` (with its old value for
// a modification) and for its removal.
inline v::MonitorUpdateMsg SetUpdate(v::ObjectType type, const google::protobuf::Message& object,
                                     const google::protobuf::Message* old = nullptr) {
  v::MonitorUpdateMsg update;
  update.set_object_type(type);
  update.set_value(object.SerializeAsString());
  update.set_op_msg(OpOf(v::OpMsg::SET));
  if (old != nullptr) update.set_old_object_body(old->SerializeAsString());
  return update;
}

inline v::MonitorUpdateMsg ClearUpdate(v::ObjectType type, const google::protobuf::Message& old) {
  v::MonitorUpdateMsg update;
  update.set_object_type(type);
  update.set_value(old.SerializeAsString());
  update.set_op_msg(OpOf(v::OpMsg::CLEAR));
  update.set_old_object_body(old.SerializeAsString());
  return update;
}

}  // namespace ozn::exporter::fw::testobj
