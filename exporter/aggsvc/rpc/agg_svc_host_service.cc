#include "exporter/aggsvc/rpc/agg_svc_host_service.h"

#include "mpa/channel/mpa_client.h"

namespace ozn {

std::mutex AggSvcHostService::appMapMutex_;
std::shared_ptr<AggSvcHostService> AggSvcHostService::host_service_instance_;
std::unordered_map<std::string, std::shared_ptr<MpaClientAppSpecific>> AggSvcHostService::appMap_;

bool AggSvcHostService::CreateInstance() {
  std::lock_guard<std::mutex> lock(appMapMutex_);
  if (host_service_instance_) return false;
  host_service_instance_ = std::make_shared<AggSvcHostService>();
  return true;
}

std::shared_ptr<AggSvcHostService> AggSvcHostService::GetInstance() {
  std::lock_guard<std::mutex> lock(appMapMutex_);
  return host_service_instance_;
}

void AggSvcHostService::Register(const std::shared_ptr<MpaClientAppSpecific>& client, const std::string& appName) {
  MPACLIENT_LOG(OZN_DEBUG).put("AggSvcHostService Register(App:%s)", appName.c_str());
  std::lock_guard<std::mutex> lock(appMapMutex_);
  appMap_[appName] = client;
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

google::protobuf::Message* AggSvcHostService::GetHostUnifiedMsg(const Unified& unified, std::string& objectType) {
  auto host = std::make_unique<HostUnified>();
  if (!host->ParseFromString(unified.msg())) return nullptr;
  if (host->has_objecttype()) objectType = host->objecttype();
  return host.release();
}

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

std::shared_ptr<MpaClientAppSpecific> AggSvcHostService::GetApp(const std::string& appName) {
  std::lock_guard<std::mutex> lock(appMapMutex_);
  auto it = appMap_.find(appName);
  return it == appMap_.end() ? nullptr : it->second;
}

}  // namespace ozn
