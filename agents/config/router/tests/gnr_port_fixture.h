// Store fixtures of routers and their ports (the L3 and config tables as
// the store fills them) and a router-app stand-in that keeps what the
// instance and LIF handlers hand it, or passes it on to a real app.
#pragma once

#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agents/config/router/gnr_instance.h"
#include "agents/config/router/gnr_port.h"
#include "agents/config/router/l3_app.h"
#include "agents/config/runtime/dataplane_hxklink.h"
#include "agents/config/statecache/state_cache.h"
#include "common/testing/wait.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace CfgAgent::testing {

namespace v3 = talvor::ozn::velkdb;
using Bytes = std::vector<uint8_t>;

inline UuidMsg Uuid(uint64_t left, uint64_t right) {
  UuidMsg id;
  id.set_left(left);
  id.set_right(right);
  return id;
}

// Owns the state cache and fills it through the same update call for each table. The handlers
// under test hold references to its tables, so the store has to outlive them.
class GnrStore {
 public:
  GnrStore() : cache_(new StateCache) {}

  StateCacheL3Table& l3() const { return *cache_->GetL3Table(); }
  StateCacheConfigTable& config() const { return *cache_->GetConfigTable(); }
  StateCache* cache() const { return cache_.get(); }

  // An L3 object is one row that holds the whole message, so no property is named. Writing the
  // same id again stands for an update.
  void L3(uint32_t type, const UuidMsg& id, const google::protobuf::Message& m) {
    l3().UpdateDesiredState({VelkDBUpdateMsg(type, id.SerializeAsString(), OPERATION_UPDATE, INVALID_PROPERTY,
                                             m.SerializeAsString())},
                            false);
  }
  // A config object is stored by property: the first row, without property or value, creates the
  // object and the second sets one property of it. AddSwitch and LinkPort call this more than once
  // for an id, so repeating the first row has to leave earlier properties in place.
  void Config(uint32_t type, const UuidMsg& id, uint32_t property, const google::protobuf::Message& m) {
    config().UpdateDesiredState({VelkDBUpdateMsg(type, id.SerializeAsString(), OPERATION_UPDATE, INVALID_PROPERTY, ""),
                                 VelkDBUpdateMsg(type, id.SerializeAsString(), OPERATION_UPDATE, property,
                                                 m.SerializeAsString())},
                                false);
  }

  // A logical switch with the given properties set (absent: not set).
  struct Switch {
    // The explicit defaults let a test name just the members it needs, as in {.vlan = 100, .zone =
    // kZone}.
    std::optional<uint32_t> vni = std::nullopt, vlan = std::nullopt;
    std::optional<int32_t> binding = std::nullopt, replication = std::nullopt;
    std::optional<UuidMsg> zone = std::nullopt;
  };
  void AddSwitch(const UuidMsg& id, const Switch& s) {
    // Each property gets a fresh message with one field set, as it goes to the table in a row of
    // its own. A switch with no member set writes nothing at all.
    auto prop = [&](uint32_t property, auto set) {
      v3::LogSwitchConfigMsg m;
      set(m);
      Config(LOG_SWITCH_CONFIG, id, property, m);
    };
    // Tests for presence, not for value, so a VNI of 0 is written too.
    if (s.vni) prop(LS_VNI, [&](v3::LogSwitchConfigMsg& m) { m.set_vni(*s.vni); });
    if (s.vlan) prop(LS_VLAN, [&](v3::LogSwitchConfigMsg& m) { m.set_vlan(*s.vlan); });
    if (s.binding)
      prop(LS_TRANSPORT_BINDING,
           [&](v3::LogSwitchConfigMsg& m) { m.set_transport_binding(static_cast<v3::TransportBindingType>(*s.binding)); });
    if (s.replication)
      prop(LS_REPLICATION_MODE, [&](v3::LogSwitchConfigMsg& m) {
        m.set_replication_mode(static_cast<v3::LogSwitchReplicationMode>(*s.replication));
      });
    if (s.zone) prop(LS_TRANSPORT_ZONE_ID, [&](v3::LogSwitchConfigMsg& m) { *m.mutable_transportzone_id() = *s.zone; });
  }
  // A switch port of `switchId` linked to the router port.
  void LinkPort(const UuidMsg& switchPort, const UuidMsg& switchId, const UuidMsg& routerPort) {
    // The switch id and the attachment are two properties, hence two messages. The attachment's
    // peer id is what ties a router port to this switch port, and the switch id leads on to the
    // switch with its VLAN and zone.
    v3::LogSwitchPortConfigMsg m;
    *m.mutable_log_switch_id() = switchId;
    Config(LOG_SWITCH_PORT_CONFIG, switchPort, LSP_SWITCH_ID, m);
    v3::LogSwitchPortConfigMsg a;
    *a.mutable_attachment()->mutable_link_attachment()->mutable_peer_router_port_uuid() = routerPort;
    Config(LOG_SWITCH_PORT_CONFIG, switchPort, LSP_ATTACHMENT, a);
  }
  // This node's transport node with one host switch carrying `zone`.
  void HostSwitch(const std::string& name, const UuidMsg& zone) {
    // The node id is fixed, so a second call writes the same property of the same node and does
    // not add another node. The zone has to be the one given to AddSwitch for the two to match.
    v3::TransportNodeConfigMsg node;
    auto* ts = node.add_transport_switch();
    ts->set_transport_switch_name(name);
    *ts->add_transport_zone_id() = zone;
    Config(TRANSPORT_NODE_CONFIG, Uuid(0xee, 1), TN_TRANSPORT_SWITCHES, node);
  }
  void Router(const UuidMsg& id, std::optional<uint32_t> gnrId) {
    v3::LogRouterConfigMsg m;
    *m.mutable_id() = id;
    // Without a value the field stays unset, which the handlers see as a router that has no kernel
    // id yet.
    if (gnrId) m.set_gnr_id(*gnrId);
    L3(LOG_ROUTER_CONFIG, id, m);
  }

 private:
  boost::intrusive_ptr<StateCache> cache_;
};

// Keeps what the handlers send, append and reference; with an app, sends
// and appends through it instead.
class RecordingHost : public GnrInstanceHost, public GnrPortHost {
 public:
  // Neither the table nor the app is owned here; the caller keeps both alive for as long as the
  // host is used.
  explicit RecordingHost(const StateCacheL3Table& l3, L3App* app = nullptr) : l3_(l3), app_(app) {}

  void SendToDataplane(uint8_t* message) override {
    if (app_ != nullptr) return app_->SendToDataplane(message);
    // Without an app the host owns the message: it copies as many bytes as the length field
    // states, then frees the buffer. With one, the buffer passes on to the app and nothing is kept
    // here.
    sent.emplace_back(message, message + GetTlvLength(message));
    std::free(message);
  }
  void AppendRecord(RecordBatch& batch, uint8_t* record) override {
    if (app_ != nullptr) return app_->AppendRecord(batch, record);
    // The record is copied and freed and the batch is left untouched, so a batch filled through
    // this class stays empty unless there is an app.
    records.emplace_back(record, record + GetTlvLength(record));
    std::free(record);
  }
  void ReferenceDadProfile(const UuidMsg& profile, const UuidMsg& router) override {
    // References are noted here even when there is an app, which is not told of them.
    refs.push_back("dad " + UuidMsgToString(profile) + " " + UuidMsgToString(router));
  }
  void UnreferenceDadProfile(const UuidMsg& router) override { refs.push_back("undad " + UuidMsgToString(router)); }
  bool ReferenceNdraProfile(const UuidMsg& profile, const UuidMsg& port) override {
    refs.push_back("ndra " + UuidMsgToString(profile) + " " + UuidMsgToString(port));
    // Reports success whatever the profile, so handlers tested with this host do not meet a
    // refusal.
    return true;
  }
  void UnreferenceNdraProfile(const UuidMsg& port) override { refs.push_back("undra " + UuidMsgToString(port)); }
  void ReferencePrefixLists(const v3::LogRouterPortConfigMsg& port, RecordBatch&) override {
    refs.push_back("lists " + UuidMsgToString(port.id()));
  }
  void UnreferencePrefixLists(const v3::LogRouterPortConfigMsg& port) override {
    refs.push_back("unlists " + UuidMsgToString(port.id()));
  }
  void GetPrefixListIndexes(const v3::LogRouterPortConfigMsg& port, std::map<std::string, uint32_t>& out) override {
    for (const auto& policy : port.routing_policy())
      for (const auto& pair : policy.prefixlist_policy_route()) {
        uint32_t index = 0;
        // A prefix list that the table has no index for is left out of the map and gets no zero
        // entry. The keys are serialized ids, and a list named by several policies ends up as one
        // entry.
        if (l3_.GetPrefixListIndex(pair.prefix_list_id(), index))
          out[pair.prefix_list_id().SerializeAsString()] = index;
      }
  }

  std::vector<Bytes> sent, records;
  std::vector<std::string> refs;

 private:
  const StateCacheL3Table& l3_;
  L3App* app_;
};

// An app on the router module's channel, started; `LinkUp` waits until its
// link to the module is up.
inline boost::intrusive_ptr<L3App> StartL3App(StateCache* cache, VelkdbClient* store) {
  boost::property_tree::ptree cfg;
  // The path selects the router module's channel and has to be in the configuration before the app
  // is made.
  cfg.put("hxklink.path", "ozn_gnrb_hxklink");
  boost::intrusive_ptr<L3App> app(new L3App(cfg, cache, store));
  app->Start();
  return app;
}

inline bool LinkUp(L3App& app) {
  // Polls for up to 30 seconds. The cast holds for an app made by StartL3App, whose link is an
  // hxklink one; an app with another kind of link must not be passed in.
  return ozn::testing::Eventually([&] { return static_cast<DataplaneHxklink*>(app.GetLink())->connected(); },
                                  std::chrono::seconds(30));
}

}  // namespace CfgAgent::testing
