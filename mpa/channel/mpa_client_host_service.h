// The base of a daemon's host service, through which the managers call the
// daemon: each unified message becomes a bus-style record for the daemon's
// callback, and a request's reply handle waits under its correlation id
// until the daemon answers with RespondMsg. An application's host service
// derives from its generated service class and from this.
#pragma once

#include <memory>
#include <string>

#include <google/protobuf/message.h>

#include "mpa/channel/mpa_client_app_layer.h"
#include "rpc/binding/call_context.h"

namespace ozn {

class MpaClientHostService {
 public:
  typedef talvor::ozn::messaging::GenericUnifiedMsg Unified;
  typedef boost::intrusive_ptr<rpc::CallHandle<Unified>> Handle;
  typedef boost::intrusive_ptr<rpc::CallHandle<talvor::ozn::VoidMsg>> VoidHandle;

  MpaClientHostService(const std::shared_ptr<MpaClientAppSpecific>& app, const std::string& name)
      : app_(app), name_(name) {}
  virtual ~MpaClientHostService() = default;

  // Decodes the unified message's `msg` into the application's host message
  // and names its type; the caller owns the result.
  virtual google::protobuf::Message* GetHostUnifiedMsg(const Unified& unified, std::string& type) = 0;
  virtual google::protobuf::Message* GetRequestMsg(google::protobuf::Message* hostUnifiedMsg) = 0;
  // The application type of a host message: the application's own.
  virtual std::string GetAppType(google::protobuf::Message*) { return app_ ? app_->appType() : name_; }
  // A copy the caller holds: a later registration does not free it.
  virtual std::shared_ptr<MpaClientAppSpecific> GetApp(const std::string&) { return app_; }

  void MpaRpcMsgHandler(rpc::CallContext* context, const Unified& unified, const Handle& handle);
  void MpaMsgHandler(rpc::CallContext* context, const Unified& unified, const VoidHandle& handle);
  void MsgHandler(rpc::CallContext* context, const Unified& unified, const std::string& correlationId,
                  const Handle& handle, bool oneWay);
  bool BuildRmqClientMessage(const Unified& unified, rpc::CallContext* context, OznMpa::bson* headers,
                             const std::string& correlationId, rmqClientMessage* message, std::string& appType,
                             bool oneWay);
  static void CleanupRmqClientMessage(OznMpa::bson* headers, rmqClientMessage* message);

 private:
  std::shared_ptr<MpaClientAppSpecific> app_;
  const std::string name_;
};

}  // namespace ozn
