// What the road's controller writes into a host's store and reads back: the
// objects of one logical switch with a VM port, the host as a transport
// node, the controller's session, and the store calls that carry them.
// Shared by the road and the lab program (lab_main.cc).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "store/client/velkdb_client.h"
#include "talvor/ozn/velkdb/velkdb.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_session.pb.h"

namespace l2road {

namespace v = talvor::ozn::velkdb;

constexpr uint32_t kVni = 5001;

inline v::UuidMsg Id(uint64_t n) {
  v::UuidMsg id;
  id.set_left(0x2222);
  id.set_right(n);
  return id;
}
const v::UuidMsg kSwitch = Id(1), kZone = Id(800);

// The host as a transport node: its host switch (the portset's gnsId) in the
// switch's zone, with one tunnel endpoint on the hxknic `vtepDevice`.
v::TransportNodeConfigMsg TransportNode(const v::UuidMsg& id, const std::string& hostSwitch,
                                        const std::string& vtepDevice, uint32_t label,
                                        v::TransportBindingType encap = v::TRANSPORT_BINDING_VXLAN_STANDARD);
// The logical switch kSwitch, VNI kVni, replicated by the source node.
v::LogSwitchConfigMsg LogicalSwitch();
// A port of kSwitch attached to the VIF `vifId`.
v::LogSwitchPortConfigMsg LogicalPort(const v::UuidMsg& id, const std::string& vifId);
// The host's proxy connected to its controller, as the master session.
v::VurSessionMsg ControllerSession();

// Whole objects put, or objects deleted by their keys, in one transaction;
// false with the store's answer when it refuses.
bool Write(ozn::velkdb::VelkDbClient& store, const std::vector<const google::protobuf::Message*>& objects,
           bool erase, std::string* why);
// One object of the store by its key; false while there is none.
bool ReadObject(ozn::velkdb::VelkDbClient& store, v::ObjectType type, const google::protobuf::Message& key,
                google::protobuf::Message* object);
// The switch's runtime state; false while there is none.
bool ReadState(ozn::velkdb::VelkDbClient& store, v::LogSwitchStateMsg* state);

}  // namespace l2road
