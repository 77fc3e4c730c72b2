/*
 * Turns a managers' unified call into an application message and finds the client it is meant for.
 * Both handlers pass the call on to the MpaClientHostService base, while the overrides further
 * down supply the parts specific to this service: unwrapping the union, picking its payload,
 * reading the application name and looking up the client. The instance and the client map are
 * shared by the whole process and are touched only under the one mutex in state().
 */
#include "exporter/aggsvc/rpc/agg_svc_host_service.h"

#include "mpa/channel/mpa_client.h"

namespace ozn {

AggSvcHostService::ClassState& AggSvcHostService::state() {
  static ClassState* state = new ClassState;
  return *state;
}

bool AggSvcHostService::CreateInstance() {
  ClassState& s = state();
  std::lock_guard<std::mutex> lock(s.appMapMutex_);
  // Check and creation share one lock, so of two racing callers just one gets true. The
  // constructor runs with the mutex held, and as the mutex is not recursive it must not call
  // GetInstance, Register or GetApp.
  if (s.host_service_instance_) return false;
  s.host_service_instance_ = std::make_shared<AggSvcHostService>();
  return true;
}

std::shared_ptr<AggSvcHostService> AggSvcHostService::GetInstance() {
  ClassState& s = state();
  std::lock_guard<std::mutex> lock(s.appMapMutex_);
  return s.host_service_instance_;
}

void AggSvcHostService::Register(const std::shared_ptr<MpaClientAppSpecific>& client, const std::string& appName) {
  MPACLIENT_LOG(OZN_DEBUG).put("AggSvcHostService Register(App:%s)", appName.c_str());
  ClassState& s = state();
  std::lock_guard<std::mutex> lock(s.appMapMutex_);
  s.appMap_[appName] = client;
}

AggSvcHostService::AggSvcHostService() : MpaClientHostService(nullptr, kName) {
  MPACLIENT_LOG(OZN_DEBUG).put("AggSvcHostService Ctor");
}

AggSvcHostService::~AggSvcHostService() { MPACLIENT_LOG(OZN_DEBUG).put("AggSvcHostService Dtor"); }

void AggSvcHostService::RpcMsgHandler(rpc::CallContext* context, const Unified& request,
                                      const boost::intrusive_ptr<rpc::CallHandle<Unified>>& handle) {
  MpaRpcMsgHandler(context, request, handle);
}

void AggSvcHostService::MsgHandler(rpc::CallContext* context, const Unified& request,
                                   const boost::intrusive_ptr<rpc::CallHandle<talvor::ozn::VoidMsg>>& handle) {
  MpaMsgHandler(context, request, handle);
}

// The caller owns the returned message. Bytes that do not parse give null, and objectType keeps
// its old value when the union names no type.
google::protobuf::Message* AggSvcHostService::GetHostUnifiedMsg(const Unified& unified, std::string& objectType) {
  auto host = std::make_unique<HostUnified>();
  if (!host->ParseFromString(unified.msg())) return nullptr;
  if (host->has_objecttype()) objectType = host->objecttype();
  return host.release();
}

// The result points into hostUnifiedMsg and is not a separate object: it must not be deleted and
// is valid only as long as the union is.
google::protobuf::Message* AggSvcHostService::GetRequestMsg(google::protobuf::Message* hostUnifiedMsg) {
  auto* host = dynamic_cast<HostUnified*>(hostUnifiedMsg);
  if (!host) {
    MPACLIENT_LOG(OZN_INFO).put("AggSvcHostService::GetRequestMsg: %s invalid type",
                                hostUnifiedMsg ? hostUnifiedMsg->GetTypeName().c_str() : "null");
    return nullptr;
  }
  // When a request carries several, the first in this order counts.
  if (host->has_msg1()) return host->mutable_msg1();
  if (host->has_msg2()) return host->mutable_msg2();
  if (host->has_msg3()) return host->mutable_msg3();
  if (host->has_msg4()) return host->mutable_msg4();
  MPACLIENT_LOG(OZN_INFO).put("AggSvcHostService::GetRequestMsg: %s has empty message", host->GetTypeName().c_str());
  return nullptr;
}

std::string AggSvcHostService::GetAppType(google::protobuf::Message* hostUnifiedMsg) {
  auto* host = dynamic_cast<HostUnified*>(hostUnifiedMsg);
  return host ? host->applicationname() : std::string();
}

// The pointer is copied under the lock, so a client stays alive for its caller even if Register
// replaces the entry meanwhile.
std::shared_ptr<MpaClientAppSpecific> AggSvcHostService::GetApp(const std::string& appName) {
  ClassState& s = state();
  std::lock_guard<std::mutex> lock(s.appMapMutex_);
  auto it = s.appMap_.find(appName);
  return it == s.appMap_.end() ? nullptr : it->second;
}

}  // namespace ozn
