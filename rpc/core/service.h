// Services as the server side sees them: the service record a generated
// service hands out, its per-rpc method objects and their handlers, and the
// process's registry of services, from which new server calls find their
// method.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/ptr_container/ptr_vector.hpp>

#include "common/core/array_view.h"
#include "rpc/core/call.h"
#include "rpc/core/context.h"
#include "rpc/core/status.h"
#include "rpc/core/types.h"

namespace ozn::rpc {

// Runs the calls of one rpc for a service implementation. The parameters
// are valid only during RunHandler.
class MethodHandler {
 public:
  struct Parameters {
    boost::intrusive_ptr<RpcCall> call;
    ServerContext context;
    const array_view<unsigned char>& payload;
  };

  virtual ~MethodHandler() = default;
  virtual Status RunHandler(const Parameters& params) = 0;
  virtual Status RunObserverNext(const array_view<unsigned char>& payload) = 0;
  virtual Status RunObserverRemoteStatus(const Status& status) = 0;
  virtual Status RunObserverCallStatus(const Status& status) = 0;
};

// The server's record of one rpc (side SERVER).
class RpcServiceMethod : public RpcMethod {
 public:
  RpcServiceMethod(const char* package, const char* service, const char* full_service,
                   const char* method, const char* full_method, RpcMethodType type)
      : RpcMethod(package, service, full_service, method, full_method, type, CallSide::SERVER) {}
  virtual ~RpcServiceMethod() = default;
  virtual MethodHandler* handler() = 0;
};

struct RpcService {
  explicit RpcService(const char* name = "") : name(name) {}

  const char* name;
  boost::ptr_vector<RpcServiceMethod> methods;
};

class ServiceBase {
 public:
  virtual RpcService& service() = 0;
  virtual ~ServiceBase() = default;

 protected:
  std::string name_;
};

class ServiceRegistry {
 public:
  typedef boost::function<void(const StreamInfo&)> stream_open_handler;
  typedef boost::function<void(const StreamInfo&, CloseReason)> stream_close_handler;
  // The service record and its stream receive window; null record when the
  // service is not registered.
  typedef std::pair<RpcService*, uint64_t> ServiceInfo;

  virtual ~ServiceRegistry() = default;
  virtual std::vector<std::string> GetServiceNames() const = 0;
  virtual ServiceInfo GetServiceInfo(const std::string& service) const = 0;
  virtual RpcServiceMethod* GetMethod(const std::string& full_method_name) const = 0;
  virtual stream_open_handler GetOnStreamOpen() const = 0;
  virtual stream_close_handler GetOnStreamClose() const = 0;
};

class RpcServiceRegistry : public ServiceRegistry {
 public:
  explicit RpcServiceRegistry(unsigned int id);
  ~RpcServiceRegistry() override;

  // `setting` is the service's stream receive window.
  void RegisterService(ServiceBase* service, unsigned long setting);
  void UnregisterService(ServiceBase* service);
  void SetOnStreamOpen(const stream_open_handler& handler);
  void SetOnStreamClose(const stream_close_handler& handler);

  std::vector<std::string> GetServiceNames() const override;
  ServiceInfo GetServiceInfo(const std::string& service) const override;
  RpcServiceMethod* GetMethod(const std::string& full_method_name) const override;
  stream_open_handler GetOnStreamOpen() const override;
  stream_close_handler GetOnStreamClose() const override;

  const std::string& name() const { return name_; }

 private:
  const std::string name_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, ServiceInfo> services_;
  std::unordered_map<std::string, RpcServiceMethod*> methods_;
  stream_open_handler on_open_;
  stream_close_handler on_close_;
};

namespace server::detail {

// The consumer of a server call: hands the call to the rpc's handler.
template <bool ClientStreaming>
class RpcServiceMethodConsumer;

template <>
class RpcServiceMethodConsumer<false> : public MessageConsumer {
 public:
  RpcServiceMethodConsumer(RpcServiceMethod* method, const boost::intrusive_ptr<RpcCall>& call);
  Status Prepare(const BaseContext& context) override;
  Status Next(const array_view<unsigned char>& payload) override;
  Status RemoteStatus(const Status& status) override;
  Status CallStatus(const Status& status) override;

 private:
  RpcServiceMethod* const method_;
  boost::intrusive_ptr<RpcCall> call_;
  ServerContext context_;
};

template <>
class RpcServiceMethodConsumer<true> : public MessageConsumer {
 public:
  RpcServiceMethodConsumer(RpcServiceMethod* method, const boost::intrusive_ptr<RpcCall>& call);
  ~RpcServiceMethodConsumer() override;
  Status Prepare(const BaseContext& context) override;
  Status Next(const array_view<unsigned char>& payload) override;
  Status RemoteStatus(const Status& status) override;
  Status CallStatus(const Status& status) override;

 private:
  RpcServiceMethod* const method_;
  boost::intrusive_ptr<RpcCall> call_;
  MethodHandler* handler_ = nullptr;
};

}  // namespace server::detail
}  // namespace ozn::rpc
