#include "rpc/core/service.h"

#include "rpc/core/library_log_level.h"

namespace ozn::rpc {

RpcServiceRegistry::RpcServiceRegistry(unsigned int id)
    : name_("RpcServiceRegistry[" + std::to_string(id) + "]") {}

RpcServiceRegistry::~RpcServiceRegistry() = default;

void RpcServiceRegistry::RegisterService(ServiceBase* service, unsigned long setting) {
  RpcService& record = service->service();
  OZN_RPC_LOG(OZN_INFO).put("%s Registering local service %s", name_.c_str(), record.name);
  std::lock_guard<std::mutex> lock(mutex_);
  services_.emplace(record.name, ServiceInfo(&record, setting));
  for (RpcServiceMethod& method : record.methods) methods_[method.full_method_name] = &method;
}

void RpcServiceRegistry::UnregisterService(ServiceBase* service) {
  RpcService& record = service->service();
  OZN_RPC_LOG(OZN_INFO).put("%s Unregistering local service %s", name_.c_str(), record.name);
  std::lock_guard<std::mutex> lock(mutex_);
  for (RpcServiceMethod& method : record.methods) methods_.erase(method.full_method_name);
  services_.erase(record.name);
}

void RpcServiceRegistry::SetOnStreamOpen(const stream_open_handler& handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_open_ = handler;
}

void RpcServiceRegistry::SetOnStreamClose(const stream_close_handler& handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_close_ = handler;
}

std::vector<std::string> RpcServiceRegistry::GetServiceNames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  for (const auto& entry : services_) names.push_back(entry.first);
  return names;
}

ServiceRegistry::ServiceInfo RpcServiceRegistry::GetServiceInfo(const std::string& service) const {
  OZN_RPC_LOG(OZN_TRACE).put("%s GetService(%s)", name_.c_str(), service.c_str());
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = services_.find(service);
  return it == services_.end() ? ServiceInfo(nullptr, 0) : it->second;
}

RpcServiceMethod* RpcServiceRegistry::GetMethod(const std::string& full_method_name) const {
  OZN_RPC_LOG(OZN_TRACE).put("%s GetMethod(%s)", name_.c_str(), full_method_name.c_str());
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = methods_.find(full_method_name);
  return it == methods_.end() ? nullptr : it->second;
}

ServiceRegistry::stream_open_handler RpcServiceRegistry::GetOnStreamOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return on_open_;
}

ServiceRegistry::stream_close_handler RpcServiceRegistry::GetOnStreamClose() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return on_close_;
}

namespace server::detail {

RpcServiceMethodConsumer<false>::RpcServiceMethodConsumer(RpcServiceMethod* method,
                                                          const boost::intrusive_ptr<RpcCall>& call)
    : method_(method), call_(call) {}

Status RpcServiceMethodConsumer<false>::Prepare(const BaseContext& context) {
  context_ = static_cast<const ServerContext&>(context);
  return Status(Status::SUCCESS);
}

Status RpcServiceMethodConsumer<false>::Next(const array_view<unsigned char>& payload) {
  MethodHandler::Parameters params{call_, context_, payload};
  return method_->handler()->RunHandler(params);
}

Status RpcServiceMethodConsumer<false>::RemoteStatus(const Status&) { return Status(Status::SUCCESS); }
Status RpcServiceMethodConsumer<false>::CallStatus(const Status&) { return Status(Status::SUCCESS); }

RpcServiceMethodConsumer<true>::RpcServiceMethodConsumer(RpcServiceMethod* method,
                                                         const boost::intrusive_ptr<RpcCall>& call)
    : method_(method), call_(call) {}

RpcServiceMethodConsumer<true>::~RpcServiceMethodConsumer() { delete handler_; }

Status RpcServiceMethodConsumer<true>::Prepare(const BaseContext& context) {
  const array_view<unsigned char> empty;
  MethodHandler::Parameters params{call_, static_cast<const ServerContext&>(context), empty};
  MethodHandler* fresh = method_->handler();
  delete handler_;
  handler_ = fresh;
  return handler_->RunHandler(params);
}

Status RpcServiceMethodConsumer<true>::Next(const array_view<unsigned char>& payload) {
  return handler_ ? handler_->RunObserverNext(payload) : Status(Status::INTERNAL);
}

Status RpcServiceMethodConsumer<true>::RemoteStatus(const Status& status) {
  return handler_ ? handler_->RunObserverRemoteStatus(status) : Status(Status::INTERNAL);
}

Status RpcServiceMethodConsumer<true>::CallStatus(const Status& status) {
  return handler_ ? handler_->RunObserverCallStatus(status) : Status(Status::INTERNAL);
}

}  // namespace server::detail
}  // namespace ozn::rpc
