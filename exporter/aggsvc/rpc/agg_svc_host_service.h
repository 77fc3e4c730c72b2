// The host side of the aggregation service's unified messaging: the one
// service object of the process that the managers call, through the node
// proxy, for every aggregation-service application. A call becomes the same
// application message the bus delivers and goes to the manager-channel
// client registered under the call's application name; the reply leaves
// later through that client.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "mpa/channel/mpa_client_host_service.h"
#include "talvor/ozn/agg_service/messaging/agg_rpc_service.rpc.pb.h"

namespace ozn {

class AggSvcHostService : public talvor::ozn::agg_service::messaging::AggSvcHostService::Service,
                          public MpaClientHostService {
 public:
  typedef talvor::ozn::messaging::GenericUnifiedMsg Unified;
  typedef talvor::ozn::agg_service::messaging::AggSvcHostUnifiedMsg HostUnified;

  static constexpr const char* kName = "AggSvc";

  // True only for the call that made the instance: that caller serves it.
  static bool CreateInstance();
  // Empty before the first CreateInstance.
  static std::shared_ptr<AggSvcHostService> GetInstance();
  // Inserts or replaces the client of `appName`.
  static void Register(const std::shared_ptr<MpaClientAppSpecific>& client, const std::string& appName);

  AggSvcHostService();
  ~AggSvcHostService() override;

  void RpcMsgHandler(rpc::CallContext* context, const Unified& request,
                     const boost::intrusive_ptr<rpc::CallHandle<Unified>>& handle) override;
  void MsgHandler(rpc::CallContext* context, const Unified& request,
                  const boost::intrusive_ptr<rpc::CallHandle<talvor::ozn::VoidMsg>>& handle) override;

  google::protobuf::Message* GetHostUnifiedMsg(const Unified& unified, std::string& objectType) override;
  google::protobuf::Message* GetRequestMsg(google::protobuf::Message* hostUnifiedMsg) override;
  std::string GetAppType(google::protobuf::Message* hostUnifiedMsg) override;
  std::shared_ptr<MpaClientAppSpecific> GetApp(const std::string& appName) override;

 private:
  // The instance and the map from application name to client, guarded by
  // one mutex. They live until the process ends and are never destroyed:
  // the clients hold their library clients, whose timers run on providers
  // that end before any destructor at exit would run.
  struct ClassState {
    std::mutex appMapMutex_;
    std::shared_ptr<AggSvcHostService> host_service_instance_;
    std::unordered_map<std::string, std::shared_ptr<MpaClientAppSpecific>> appMap_;
  };
  static ClassState& state();
};

}  // namespace ozn
