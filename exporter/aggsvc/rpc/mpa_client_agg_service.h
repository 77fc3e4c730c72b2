// The aggregation service's application client of the manager-channel
// library: which field of the managers' message union a manager-side type
// name selects, the application-initialisation handshake with the master
// appliance proxy, and the observers that hand the managers' answers to the
// application as the bus would.
//
//   mpa_client_agg_service.cc         client, handshake, observers
//   mpa_client_agg_service_types.cc   the manager-side type names
//   mpa_client_agg_service_create.cc  the library's creation step
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mpa/channel/mpa_client_app_layer.h"
#include "mpa/channel/mpa_client_private.h"
#include "talvor/ozn/agg_service/messaging/agg_rpc_service.rpc.pb.h"

namespace ozn {

class MpaClientAggService : public MpaClientAppSpecific, public std::enable_shared_from_this<MpaClientAggService> {
 public:
  typedef talvor::ozn::agg_service::messaging::AggSvcMpService::Stub Stub;
  typedef MpaClientPrivate<Stub> Client;
  typedef talvor::ozn::agg_service::messaging::AggSvcMpUnifiedMsg MpUnified;
  typedef talvor::ozn::agg_service::messaging::AggSvcHostUnifiedMsg HostUnified;

  static constexpr const char* kAppInitType = "com.talvor.ozn.messaging.appinit.AppInitMsg";

  // The applications the process serves on this road.
  static bool IsAggServiceApp(const std::string& appName);
  // The field of the managers' union a manager-side type name selects; 0
  // for a name it does not know.
  static int FieldOfType(const std::string& typeName);
  // Every known name with its field, for tests and tools.
  static std::vector<std::pair<std::string, int>> KnownTypes();

  // Makes the application's library client and registers one maker per
  // application name with the library; call before the applications
  // register.
  static void RegisterApplications();

  MpaClientAggService(const std::string& appName, const std::shared_ptr<MpaClient>& client);
  ~MpaClientAggService() override;

  google::protobuf::Message* GetMpUnifiedMsg(const std::string& typeName) override;
  google::protobuf::Message* GetRequestMsg(google::protobuf::Message* mpUnifiedMsg,
                                           const std::string& typeName) override;
  rpc::CallObserver<Unified>* GetRpcCallObserver(rmqClientMessage* request) override;
  rpc::CallObserver<talvor::ozn::VoidMsg>* GetVoidCallObserver() override;
  bool IsInitHandshakeNeeded() override { return true; }
  bool InitHandshake(uint32_t seq) override;

  class AggServiceObserver;
  class VoidMsgObserver;
};

// One answer of a call this host made on the managers' service.
class MpaClientAggService::AggServiceObserver : public rpc::CallObserver<Unified> {
 public:
  AggServiceObserver(std::weak_ptr<MpaClientAggService> client, uint32_t seq);
  ~AggServiceObserver() override;

  // Fills the observer message from the outgoing request; false when it
  // cannot be.
  bool Populate(rmqClientMessage* request);
  void Next(const Unified& answer) override;
  void CallStatus(const rpc::Status& status) override;

 private:
  // Hands on the request an answer carries; the header document is begun.
  void Deliver(MpaClientAggService& client, const HostUnified& answer);
  // Frees what the observer message holds, once.
  void Release();

  std::shared_ptr<rmqClientMessage> message_;
  std::weak_ptr<MpaClientAggService> client_;
  uint32_t seq_;
};

class MpaClientAggService::VoidMsgObserver : public rpc::CallObserver<talvor::ozn::VoidMsg> {
 public:
  explicit VoidMsgObserver(std::weak_ptr<MpaClientAggService> client);
  void Next(const talvor::ozn::VoidMsg&) override;
  void CallStatus(const rpc::Status& status) override;

 private:
  std::weak_ptr<MpaClientAggService> client_;
};

// The aggregation service's own creation step.
template <>
void MpaClientPrivate<MpaClientAggService::Stub>::CreateAppSpecificInstance(const std::shared_ptr<MpaClient>& self);

}  // namespace ozn
