/*
 * Builds the store objects of a one-switch overlay as protobuf messages and carries them to and
 * from a store through its asynchronous client. The builders take the switch and zone ids from
 * shared constants, so the node, the switch and its ports refer to one another without the caller
 * matching them up. The store calls turn a callback into a blocking bool: the callback fills a
 * shared answer, the caller polls it until a timeout, then reads the result.
 */
#include "tests/l2_road/controller.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "common/testing/wait.h"
#include "store/service/tests/modify_request.h"

namespace l2road {

using namespace std::chrono_literals;
using ozn::testing::Eventually;

v::TransportNodeConfigMsg TransportNode(const v::UuidMsg& id, const std::string& hostSwitch,
                                        const std::string& vtepDevice, uint32_t label,
                                        v::TransportBindingType encap) {
  v::TransportNodeConfigMsg tn;
  *tn.mutable_id() = id;
  auto* sw = tn.add_transport_switch();
  sw->set_transport_switch_name(hostSwitch);
  *sw->add_transport_zone_id() = kZone;
  auto* vtep = sw->add_vtep_label();
  vtep->set_dev_name(vtepDevice);
  vtep->set_label(label);
  sw->set_overlay_encap(encap);
  return tn;
}

v::LogSwitchConfigMsg LogicalSwitch() {
  v::LogSwitchConfigMsg ls;
  *ls.mutable_id() = kSwitch;
  ls.set_vni(kVni);
  ls.set_replication_mode(v::REPLICATION_MODE_SOURCE_NODE);
  ls.set_admin_state_up(true);
  *ls.mutable_transportzone_id() = kZone;
  ls.set_type(v::LogSwitchConfigMsg::DEFAULT);
  return ls;
}

v::LogSwitchPortConfigMsg LogicalPort(const v::UuidMsg& id, const std::string& vifId) {
  v::LogSwitchPortConfigMsg p;
  *p.mutable_id() = id;
  *p.mutable_log_switch_id() = kSwitch;
  p.mutable_attachment()->mutable_vif_attachment()->set_vif_id(vifId);
  p.mutable_attachment()->mutable_vif_attachment()->set_type(v::LogSwitchPortVifAttachmentMsg::INDEPENDENT);
  p.set_admin_state_up(true);
  return p;
}

v::VurSessionMsg ControllerSession() {
  v::VurSessionMsg s;
  *s.mutable_vur_id() = Id(700);
  s.mutable_ip()->set_ipv4(0x0a090064);  // 10.9.0.100: no controller listens there
  s.set_server_port(1235);
  s.set_state(v::VurSessionMsg::CONNECTED);
  s.set_master(true);
  return s;
}

bool Write(ozn::velkdb::VelkDbClient& store, const std::vector<const google::protobuf::Message*>& objects,
           bool erase, std::string* why) {
  struct Answer {
    std::atomic<bool> done{false};
    std::mutex mutex;
    ozn::rpc::Status status;
  };
  // The callback holds its own reference, so an answer that comes after the 60 s wait has given up
  // still writes to live memory, not to a frame that has returned.
  auto answer = std::make_shared<Answer>();
  store.ModifyWithStatus({ozn::velkdb::test::ModifyOf(objects, erase)}, [answer](const ozn::rpc::Status& status) {
    std::lock_guard<std::mutex> lock(answer->mutex);
    answer->status = status;
    // Set after the status, so whoever sees done finds the status already filled in.
    answer->done = true;
  });
  if (!Eventually([&] { return answer->done.load(); }, 60s)) {
    *why = "the write was not answered";
    return false;
  }
  std::lock_guard<std::mutex> lock(answer->mutex);
  // On success why is left as the caller passed it; only a timeout or a refusal writes it.
  if (!answer->status.ok()) *why = "the store refused the write: " + answer->status.message;
  return answer->status.ok();
}

bool ReadObject(ozn::velkdb::VelkDbClient& store, v::ObjectType type, const google::protobuf::Message& key,
                google::protobuf::Message* object) {
  struct Answer {
    std::atomic<bool> done{false};
    std::mutex mutex;
    std::string body;
  };
  v::ObjectRequestMsg request;
  request.set_object_type(type);
  request.set_embedded_id(key.SerializeAsString());
  auto answer = std::make_shared<Answer>();
  // A Get that returns false ends the read at once, with no wait for a callback.
  if (!store.Get(
          {request},
          [answer](const std::vector<v::TypedObjectMsg>& objects, const ozn::rpc::Status& status) {
            std::lock_guard<std::mutex> lock(answer->mutex);
            // A failed status and an empty result both leave the body empty, which the last line
            // turns into false.
            if (status.ok() && !objects.empty()) answer->body = objects.front().object_body();
            answer->done = true;
          },
          0))
    return false;
  if (!Eventually([&] { return answer->done.load(); }, 30s)) return false;
  std::lock_guard<std::mutex> lock(answer->mutex);
  return !answer->body.empty() && object->ParseFromString(answer->body);
}

bool ReadState(ozn::velkdb::VelkDbClient& store, v::LogSwitchStateMsg* state) {
  // Only the id is set, since the serialized message serves as the lookup key.
  v::LogSwitchStateMsg key;
  *key.mutable_id() = kSwitch;
  return ReadObject(store, v::LOG_SWITCH_STATE, key, state);
}

}  // namespace l2road
