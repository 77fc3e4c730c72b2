#include "agents/config/dispatch/state_cache_observer.h"

#include <type_traits>

#include "agents/config/runtime/logger.h"
#include "talvor/ozn/velkdb/velkdb_ops_l2.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace CfgAgent {

namespace v = talvor::ozn::velkdb;

namespace {

v::ModifyRequestMsg Flush(uint32_t type) {
  v::ModifyRequestMsg request;
  request.add_modify()->mutable_flush()->set_object_type(static_cast<v::ObjectType>(type));
  return request;
}

void Put(v::ModifyRequestMsg& request, uint32_t type, const std::string& body) {
  auto* object = request.add_modify()->mutable_put()->mutable_object();
  object->set_object_type(static_cast<v::ObjectType>(type));
  object->set_object_body(body);
}

void Delete(v::ModifyRequestMsg& request, uint32_t type, const std::string& key) {
  auto* object = request.add_modify()->mutable_delete_()->mutable_object();
  object->set_object_type(static_cast<v::ObjectType>(type));
  object->set_embedded_id(key);
}

void Patch(v::ModifyRequestMsg& request, uint32_t type, const std::string& op, const std::string& value) {
  auto* patch = request.add_modify()->mutable_patch();
  patch->set_object_type(static_cast<v::ObjectType>(type));
  patch->set_op_msg(op);
  patch->set_value(value);
}

v::ModifyRequestMsg VifStateRequest(const VelkDBUpdateMsg& r) {
  v::ModifyRequestMsg request;
  v::VifStateMsg state;
  state.set_id(r.objectId);
  auto patch = [&](v::OpMsg::Operation op) {
    v::VifStateOpMsg marker;
    if (r.propertyType == VIF_IP_DISCOVEREDBINDING) marker.add_discovered_binding()->mutable_self()->set_op(op);
    if (r.propertyType == VIF_MAC) marker.add_vif_mac()->mutable_self()->set_op(op);
    Patch(request, VIF_STATE, marker.SerializeAsString(), r.propertyValue);
  };
  if (r.operation == OPERATION_UPDATE && r.propertyValue.empty() && r.propertyType == INVALID_PROPERTY) {
    CFGAGENT_LOG(LEVEL_INFO, "StateCacheObserver: prepare VIF_STATE Put object (id %1)", r.objectId);
    Put(request, VIF_STATE, state.SerializeAsString());
  } else if (r.operation == OPERATION_UPDATE) {
    CFGAGENT_LOG(LEVEL_DEBUG, "StateCacheObserver: prepare VIF_STATE Patch object (id %1) property SET", r.objectId);
    patch(v::OpMsg::SET);
  } else if (r.operation == OPERATION_DELETE && r.propertyType == INVALID_PROPERTY) {
    CFGAGENT_LOG(LEVEL_INFO, "StateCacheObserver: prepare VIF_STATE Delete object (id %1)", r.objectId);
    Delete(request, VIF_STATE, state.SerializeAsString());
  } else if (r.operation == OPERATION_DELETE) {
    CFGAGENT_LOG(LEVEL_DEBUG, "StateCacheObserver: prepare VIF_STATE Patch object (id %1) property CLEAR",
                 r.objectId);
    patch(v::OpMsg::CLEAR);
  }
  return request;
}

template <class State, class OpState>
v::ModifyRequestMsg L2Request(const VelkDBUpdateMsg& r, const char* typeName) {
  v::ModifyRequestMsg request;
  State state;
  state.mutable_id()->ParsePartialFromString(r.objectId);
  // Text only for lines that are written: a replay builds thousands.
  const auto id = [&r] { return SerializedUuidToString(r.objectId); };
  if (r.propertyValue.empty() && r.operation == OPERATION_UPDATE) {
    CFGAGENT_LOG(LEVEL_INFO, "StateCacheObserver: prepare %1 Put object (id %2)", typeName, id());
    Put(request, r.objectType, state.SerializeAsString());
    return request;
  }
  if (r.propertyType == INVALID_PROPERTY && r.operation == OPERATION_DELETE) {
    CFGAGENT_LOG(LEVEL_INFO, "StateCacheObserver: prepare %1 Delete object (id %2)", typeName, id());
    Delete(request, r.objectType, state.SerializeAsString());
    return request;
  }
  const bool append = r.operation == OPERATION_UPDATE;
  const v::OpMsg::Operation op = append ? v::OpMsg::APPEND : v::OpMsg::REMOVE;
  const char* verb = append ? "APPEND" : "REMOVE";
  OpState marker;
  if constexpr (std::is_same_v<State, v::RoutingDomainVtepMsg>) {
    state.add_vtep()->ParsePartialFromString(r.propertyValue);
    marker.add_vtep()->mutable_self()->set_op(op);
    CFGAGENT_LOG(LEVEL_DEBUG, "StateCacheObserver: prepare ROUTING_DOMAIN_VTEP Patch object (id %1) %2 L2_VTEP", id(),
                 verb);
  } else {
    switch (r.propertyType) {
      case L2_VTEP:
        state.add_vtep()->ParsePartialFromString(r.propertyValue);
        marker.add_vtep()->mutable_self()->set_op(op);
        CFGAGENT_LOG(LEVEL_DEBUG, "StateCacheObserver: prepare LOG_SWITCH_STATE Patch object (id %1) %2 L2_VTEP", id(),
                     verb);
        break;
      case L2_VM_IP:
        state.add_ip()->ParsePartialFromString(r.propertyValue);
        marker.add_ip()->mutable_self()->set_op(op);
        CFGAGENT_LOG(LEVEL_DEBUG, "StateCacheObserver: prepare LOG_SWITCH_STATE Patch object (id %1) %2 L2_VM_IP", id(),
                     verb);
        break;
      case L2_VM_MAC:
        state.add_mac()->ParsePartialFromString(r.propertyValue);
        marker.add_mac()->mutable_self()->set_op(op);
        CFGAGENT_LOG(LEVEL_DEBUG, "StateCacheObserver: prepare LOG_SWITCH_STATE Patch object (id %1) %2 L2_VM_MAC", id(),
                     verb);
        break;
      default:
        break;
    }
    CFGAGENT_LOG(LEVEL_INFO, "StateCacheObserver: prepare LOG_SWITCH_STATE Patch object  (id %1)", id());
  }
  Patch(request, r.objectType, marker.SerializeAsString(), state.SerializeAsString());
  return request;
}

}  // namespace

StateCacheObserver::StateCacheObserver(const boost::intrusive_ptr<VelkdbClient>& client,
                                       const boost::intrusive_ptr<StateCache>& cache)
    : client_(client), cache_(cache) {}

bool StateCacheObserver::Register() {
  if (!cache_->GetConfigTable()->RegisterRuntimeStateObserver(VIF_STATE, this) ||
      !cache_->GetL2Table()->RegisterRuntimeStateObserver(this)) {
    CFGAGENT_LOG(LEVEL_ERROR, "StateCacheObserver: failed in registering runtime cache");
    return false;
  }
  CFGAGENT_LOG(LEVEL_INFO, "StateCacheObserver: registered config and l2 runtime cache");
  return true;
}

bool StateCacheObserver::Unregister() {
  if (!cache_->GetConfigTable()->UnregisterRuntimeStateObserver(this) ||
      !cache_->GetL2Table()->UnregisterRuntimeStateObserver(this)) {
    CFGAGENT_LOG(LEVEL_ERROR, "StateCacheObserver: failed in unregistering runtime cache");
    return false;
  }
  CFGAGENT_LOG(LEVEL_INFO, "StateCacheObserver: unregistered config and l2 runtime cache");
  return true;
}

void StateCacheObserver::DumpRequest(const v::ModifyRequestMsg& request) {
  CFGAGENT_LOG(LEVEL_DEBUG, "StateCacheObserver: dump %1", request.ShortDebugString());
}

ModifyRequestList StateCacheObserver::BuildVifStateRequests(const UpdateList& changes, bool fullSync) {
  ModifyRequestList requests;
  if (fullSync) {
    CFGAGENT_LOG(LEVEL_INFO, "StateCacheObserver: prepare VIF_STATE Flush object");
    requests.push_back(Flush(VIF_STATE));
  }
  for (const VelkDBUpdateMsg& r : changes) {
    requests.push_back(VifStateRequest(r));
    DumpRequest(requests.back());
  }
  return requests;
}

ModifyRequestList StateCacheObserver::BuildL2Requests(const UpdateList& changes, bool fullSync) {
  ModifyRequestList requests;
  if (fullSync) {
    CFGAGENT_LOG(LEVEL_INFO, "StateCacheObserver: prepare LOG_SWITCH_STATE Flush object");
    requests.push_back(Flush(LOG_SWITCH_STATE));
    CFGAGENT_LOG(LEVEL_INFO, "StateCacheObserver: prepare ROUTING_DOMAIN_VTEP Flush object");
    requests.push_back(Flush(ROUTING_DOMAIN_VTEP));
  }
  for (const VelkDBUpdateMsg& r : changes) {
    if (r.objectType == LOG_SWITCH_STATE) {
      requests.push_back(L2Request<v::LogSwitchStateMsg, v::LogSwitchStateOpMsg>(r, "LOG_SWITCH_STATE"));
    } else if (r.objectType == ROUTING_DOMAIN_VTEP) {
      requests.push_back(L2Request<v::RoutingDomainVtepMsg, v::RoutingDomainVtepOpMsg>(r, "ROUTING_DOMAIN_VTEP"));
    } else {
      requests.emplace_back();  // a row of another type: a request without a modify
    }
    DumpRequest(requests.back());
  }
  return requests;
}

void StateCacheObserver::ProcessConfigRuntimeStateUpdate(const UpdateList& changes, bool fullSync) {
  if (changes.empty() && !fullSync) return;
  client_->PutMessageList(BuildVifStateRequests(changes, fullSync));
  CFGAGENT_LOG(LEVEL_DEBUG, "StateCacheObserver: write local config to VelkDB");
}

void StateCacheObserver::ProcessL2RuntimeStateUpdate(const UpdateList& changes, bool fullSync) {
  if (changes.empty() && !fullSync) return;
  client_->PutMessageList(BuildL2Requests(changes, fullSync));
  CFGAGENT_LOG(LEVEL_DEBUG, "StateCacheObserver: write local l2 to VelkDB");
}

}  // namespace CfgAgent
