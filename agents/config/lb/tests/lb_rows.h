// Store rows of load-balancer objects for the tests: ids are small numbers
// in the right half (left 0), or pairs.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "agents/config/lb/lb_cache.h"
#include "agents/config/statecache/types.h"
#include "talvor/ozn/velkdb/velkdb_common.pb.h"

namespace CfgAgent::testing {

namespace v = talvor::ozn::velkdb;

// Takes a pointer so that it can fill a field from a mutable_ call as well as a new list element
// from an add_ call.
inline void SetId(v::UuidMsg* id, UuidKey key) {
  id->set_left(key.left);
  id->set_right(key.right);
}

// Packs an object as the store delivers it: the serialized id as key, the whole message as value.
// Msg must have an id(). A delete row made here carries the value as well.
template <class Msg>
VelkDBUpdateMsg Row(uint32_t type, const Msg& msg, uint32_t op = OPERATION_UPDATE) {
  return VelkDBUpdateMsg(type, msg.id().SerializeAsString(), op, 0, msg.SerializeAsString());
}

// The servers keep the order given and need not exist anywhere; tests use that to name servers
// before they are cached.
inline v::LbServiceMsg Service(UuidKey id, const std::string& name, std::initializer_list<UuidKey> servers) {
  v::LbServiceMsg m;
  SetId(m.mutable_id(), id);
  m.set_display_name(name);
  m.set_enabled(true);
  for (const UuidKey& s : servers) SetId(m.add_virtual_server_id(), s);
  return m;
}

inline v::LbVirtualServerMsg Server(UuidKey id, const std::string& name, uint32_t ipv4, const std::string& port) {
  v::LbVirtualServerMsg m;
  SetId(m.mutable_id(), id);
  m.set_display_name(name);
  m.set_enabled(true);
  m.mutable_ip_address()->set_ipv4(ipv4);
  m.set_port(port);
  m.set_ip_protocol(v::LbVirtualServerMsg::TCP);
  return m;
}

// An empty list gives a pool without static members. A member group is left for the caller to add.
inline v::LbPoolMsg Pool(UuidKey id, const std::string& name,
                         std::initializer_list<std::pair<uint32_t, std::string>> members) {
  v::LbPoolMsg m;
  SetId(m.mutable_id(), id);
  m.set_display_name(name);
  for (const auto& [ipv4, port] : members) {
    auto* member = m.add_member();
    member->mutable_ip_address()->set_ipv4(ipv4);
    member->set_port(port);
  }
  return m;
}

inline v::ContainerMsg Container(UuidKey id, std::initializer_list<uint32_t> addresses) {
  v::ContainerMsg m;
  SetId(m.mutable_id(), id);
  for (uint32_t a : addresses) m.add_ip_address()->set_ipv4(a);
  return m;
}

// The relation's id is the port's id. The type is the switch port; a test for another kind
// overwrites it afterwards.
inline v::EntityGroupRelationMsg Relation(UuidKey port, std::initializer_list<UuidKey> containers) {
  v::EntityGroupRelationMsg m;
  SetId(m.mutable_id(), port);
  m.set_entity_type(v::EntityGroupRelationMsg::LOG_SWITCH_PORT);
  for (const UuidKey& c : containers) SetId(m.add_container(), c);
  return m;
}

constexpr uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

}  // namespace CfgAgent::testing
