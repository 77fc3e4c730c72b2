// Services as the server side sees them: the service record a generated
// service hands out, its per-rpc method objects and their handlers, and the
// process's registry of services, from which new server calls find their
// method.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/ptr_container/ptr_vector.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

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
    const ServerContext& context;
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

// Keeps the code of one registered service object from running once it is
// unregistered. Everything a server call does in the service (its handler,
// its request observer, its status callback) goes in through the gate;
// Seal refuses every later entry, waits until no other thread is inside,
// and ends the calls still live: each observer and status callback hears
// UNAVAILABLE once, on the sealing thread, and so does each call's peer.
// After Seal returns the object may go.
class ServiceGate {
 public:
  // What one live server call holds for the gate: its request observer's
  // handler (client-streaming calls own one each) and its status callback.
  struct CallSlot {
    std::mutex mutex;
    bool ended = false;
    MethodHandler* handler = nullptr;  // owned when `owns_handler`
    bool owns_handler = false;
    boost::function<void(const Status&)> status_callback;
    boost::intrusive_ptr<RpcCall> call;
    ~CallSlot();
  };

  // One entry; false once the gate is sealed.
  class Entry {
   public:
    explicit Entry(ServiceGate* gate);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    explicit operator bool() const { return entered_; }

   private:
    ServiceGate* const gate_;
    const bool entered_;
  };

  ServiceGate() = default;
  ServiceGate(const ServiceGate&) = delete;
  ServiceGate& operator=(const ServiceGate&) = delete;

  void Track(const boost::shared_ptr<CallSlot>& slot);
  void Seal();
  bool sealed() const { return sealed_.load(); }

 private:
  bool Enter();
  void Leave();
  void Out();

  std::atomic<int> inside_{0};
  std::atomic<bool> sealed_{false};
  std::mutex mutex_;
  std::condition_variable left_;
  std::vector<boost::weak_ptr<CallSlot>> slots_;
  size_t swept_size_ = 0;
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
  // The method and the gate of the object that serves it, taken together:
  // the method may be used only inside the gate.
  struct MethodEntry {
    RpcServiceMethod* method = nullptr;
    boost::shared_ptr<ServiceGate> gate;
  };
  virtual MethodEntry FindMethod(const std::string& full_method_name) const {
    return MethodEntry{GetMethod(full_method_name), boost::shared_ptr<ServiceGate>()};
  }
  virtual stream_open_handler GetOnStreamOpen() const = 0;
  virtual stream_close_handler GetOnStreamClose() const = 0;
};

class RpcServiceRegistry : public ServiceRegistry {
 public:
  explicit RpcServiceRegistry(unsigned int id);
  ~RpcServiceRegistry() override;

  // `setting` is the service's stream receive window.
  void RegisterService(ServiceBase* service, unsigned long setting);
  // No new call reaches the object once this returns, and no call already
  // made runs any of its code any more (ServiceGate::Seal): it waits for
  // the threads that are in the object's code, so it must not be called
  // while holding what they wait for.
  void UnregisterService(ServiceBase* service);
  void SetOnStreamOpen(const stream_open_handler& handler);
  void SetOnStreamClose(const stream_close_handler& handler);

  std::vector<std::string> GetServiceNames() const override;
  ServiceInfo GetServiceInfo(const std::string& service) const override;
  RpcServiceMethod* GetMethod(const std::string& full_method_name) const override;
  MethodEntry FindMethod(const std::string& full_method_name) const override;
  stream_open_handler GetOnStreamOpen() const override;
  stream_close_handler GetOnStreamClose() const override;

  const std::string& name() const { return name_; }

 private:
  const std::string name_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, ServiceInfo> services_;
  std::unordered_map<std::string, MethodEntry> methods_;
  std::unordered_map<ServiceBase*, boost::shared_ptr<ServiceGate>> gates_;
  stream_open_handler on_open_;
  stream_close_handler on_close_;
};

namespace server::detail {

// The consumer of a server call: hands the call to the rpc's handler, through
// the gate of the service object when there is one.
template <bool ClientStreaming>
class RpcServiceMethodConsumer;

class GatedConsumer : public MessageConsumer {
 public:
  GatedConsumer(RpcServiceMethod* method, const boost::intrusive_ptr<RpcCall>& call,
                const boost::shared_ptr<ServiceGate>& gate);
  ~GatedConsumer() override;

 protected:
  // After the handler ran: its status callback goes into the slot, and the
  // call gets one that reaches it only through the gate.
  void TakeStatusCallback();

  RpcServiceMethod* const method_;
  boost::intrusive_ptr<RpcCall> call_;
  const boost::shared_ptr<ServiceGate> gate_;
  const boost::shared_ptr<ServiceGate::CallSlot> slot_;
};

template <>
class RpcServiceMethodConsumer<false> : public GatedConsumer {
 public:
  using GatedConsumer::GatedConsumer;
  Status Prepare(const BaseContext& context) override;
  Status Next(const array_view<unsigned char>& payload) override;
  Status RemoteStatus(const Status& status) override;
  Status CallStatus(const Status& status) override;
};

template <>
class RpcServiceMethodConsumer<true> : public GatedConsumer {
 public:
  using GatedConsumer::GatedConsumer;
  Status Prepare(const BaseContext& context) override;
  Status Next(const array_view<unsigned char>& payload) override;
  Status RemoteStatus(const Status& status) override;
  Status CallStatus(const Status& status) override;
};

}  // namespace server::detail
}  // namespace ozn::rpc
