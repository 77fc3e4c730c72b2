// Server side of the bindings: the method object of one rpc of a generated
// service and the handler that runs each call of the rpc on the service
// implementation. The service record, the method objects' base and the
// handler interface belong to the RPC core's registry (rpc/core/service.h).
//
// Single-request rpcs (unary, server streaming) share one handler embedded in
// the method object: it keeps no per-call state. Client-streaming rpcs (and
// the bidirectional one) get a new handler per call, which keeps the observer
// of the request stream that the implementation returned.
#pragma once

#include <utility>

#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/ptr_container/ptr_vector.hpp>

#include "rpc/binding/call_context.h"
#include "rpc/binding/call_handle.h"
#include "rpc/binding/call_observer.h"
#include "rpc/binding/core.h"
#include "rpc/binding/guard.h"

namespace ozn::rpc {

namespace detail {

// Left undefined on purpose of selection: the two specialisations below differ in the shape of the
// bound function and in who owns the handler, and the bool picks one.
template <class Outer, class Traits, bool ClientStreaming>
class RpcServiceMethod;

// One request per call: the implementation receives the decoded message directly, and all calls
// share a single handler.
template <class Outer, class Traits>
class RpcServiceMethod<Outer, Traits, false> : public ::ozn::rpc::RpcServiceMethod {
 public:
  using Service = typename Outer::Service;
  using Request = typename Traits::Request;
  using Response = typename Traits::Response;
  using Function = boost::function<void(Service*, CallContext*, const Request&,
                                        const boost::intrusive_ptr<CallHandle<Response>>&)>;

  // Has only pointers fixed at construction, so one object can serve overlapping calls; whatever
  // belongs to a call lives on RunHandler's stack.
  class Handler : public MethodHandler {
   public:
    Handler(Service* service, const RpcMethod* method, const Function* function)
        : service_object(service), rpc_method(method), function(function) {}

    // Decodes first, so an undecodable request ends as DATA_LOSS without reaching the
    // implementation. The request and the context are locals: an implementation that goes on after
    // it returns must copy what it needs from them, while it may keep the handle, which is
    // counted.
    Status RunHandler(const Parameters& parameters) override {
      Request request;
      if (!binding::Decode(request, parameters.payload, rpc_method->full_method_name)) {
        return Status(Status::DATA_LOSS);
      }
      boost::intrusive_ptr<CallHandle<Response>> handle(CallHandleImpl<Response>::WithWriter(parameters.call));
      CallContext context(parameters.context);
      return binding::Guarded("service implementation for", rpc_method->full_method_name, [&] {
        // An unset function becomes an exception inside the guard, so the call ends with
        // APPLICATION_ERROR and a log record.
        if (function->empty()) throw boost::bad_function_call();
        (*function)(service_object, &context, request, handle);
        // Read only after the implementation has returned, so it must set the callback in the
        // context before returning. If it throws, no callback is installed.
        parameters.call->SetStatusCallback(context.status_callback);
      });
    }

    // A single-request call has no request stream.
    Status RunObserverNext(const array_view<unsigned char>&) override { return Status(Status::INTERNAL); }
    Status RunObserverRemoteStatus(const Status&) override { return Status(Status::INTERNAL); }
    Status RunObserverCallStatus(const Status&) override { return Status(Status::INTERNAL); }

   private:
    Service* service_object;
    const RpcMethod* rpc_method;
    // Points at the function member of the method object, which must therefore outlive its
    // handlers.
    const Function* function;
  };

  RpcServiceMethod(Service* service, Function binding)
      : ::ozn::rpc::RpcServiceMethod(Traits::kPackage, Traits::kService, Traits::kFullService, Traits::kMethod,
                                     Traits::kPath, Traits::kType),
        service_object(service),
        function(std::move(binding)),
        shared_handler(service_object, this, &function) {}

  // The handler is part of this object, so the caller must not delete it.
  MethodHandler* handler() override { return &shared_handler; }

 private:
  Service* service_object;
  Function function;
  // Must stay declared after service_object and function: members are initialised in declaration
  // order, and the constructor reads the one and takes the address of the other. The stored
  // addresses also tie the handler to this very object.
  Handler shared_handler;
};

// A stream of requests per call: the implementation gets no request but returns the observer that
// will receive them.
template <class Outer, class Traits>
class RpcServiceMethod<Outer, Traits, true> : public ::ozn::rpc::RpcServiceMethod {
 public:
  using Service = typename Outer::Service;
  using Request = typename Traits::Request;
  using Response = typename Traits::Response;
  using Function = boost::function<CallObserver<Request>*(Service*, CallContext*,
                                                          const boost::intrusive_ptr<CallHandle<Response>>&)>;

  // Serves exactly one call. RunHandler must have succeeded before any RunObserver method is
  // called, as they use the observer without a null check, and none may follow
  // RunObserverCallStatus.
  class Handler : public MethodHandler {
   public:
    Handler(Service* service, const RpcMethod* method, const Function* function)
        : service_object(service), rpc_method(method), function(function) {}

    Status RunHandler(const Parameters& parameters) override {
      boost::intrusive_ptr<CallHandle<Response>> handle(CallHandleImpl<Response>::WithWriter(parameters.call));
      CallContext context(parameters.context);
      Status result = binding::Guarded("service method implementation of", rpc_method->full_method_name, [&] {
        if (function->empty()) throw boost::bad_function_call();
        observer = (*function)(service_object, &context, handle);
        // The cast is done once per call instead of per message. A null observer gives a null
        // keeper, and the null check after the guard deals with it.
        keeper = dynamic_cast<KeepingCallObserver<Request>*>(observer);
        parameters.call->SetStatusCallback(context.status_callback);
      });
      // When the implementation threw, result already holds APPLICATION_ERROR; this catches the
      // implementation that returned normally but without an observer.
      if (result.ok() && observer == nullptr) {
        OZN_RPC_BINDING_LOG(OZN_ERROR).tag("errorCode:RPC106")
            .put("Service method implementation returned no observer for %s", rpc_method->full_method_name);
        return Status(Status::APPLICATION_ERROR);
      }
      return result;
    }

    Status RunObserverNext(const array_view<unsigned char>& payload) override {
      Request request;
      if (!binding::Decode(request, payload, rpc_method->full_method_name)) return Status(Status::DATA_LOSS);
      return binding::Guarded("Observer::Next for", rpc_method->full_method_name, [&] {
        // The request is a local that nobody reads afterwards, so a keeping observer may take its
        // contents; any other observer gets a const view that ends with this call.
        if (keeper != nullptr) {
          keeper->Keep(std::move(request));
        } else {
          observer->Next(request);
        }
      });
    }

    Status RunObserverRemoteStatus(const Status& status) override {
      return binding::Guarded("Observer::RemoteStatus for", rpc_method->full_method_name,
                              [&] { observer->RemoteStatus(status); });
    }

    // The observer may delete itself in CallStatus.
    Status RunObserverCallStatus(const Status& status) override {
      // Both members are cleared before the callback runs, so no dangling pointer stays behind
      // even if CallStatus throws after the observer has deleted itself.
      CallObserver<Request>* last = observer;
      observer = nullptr;
      keeper = nullptr;
      return binding::Guarded("Observer::CallStatus for", rpc_method->full_method_name, [&] { last->CallStatus(status); });
    }

   private:
    Service* service_object;
    const RpcMethod* rpc_method;
    const Function* function;
    // Set by RunHandler and not owned here.
    CallObserver<Request>* observer = nullptr;
    // The observer again when it keeps its messages.
    KeepingCallObserver<Request>* keeper = nullptr;
  };

  RpcServiceMethod(Service* service, Function binding)
      : ::ozn::rpc::RpcServiceMethod(Traits::kPackage, Traits::kService, Traits::kFullService, Traits::kMethod,
                                     Traits::kPath, Traits::kType),
        service_object(service),
        function(std::move(binding)) {}

  // Each call needs its own observer, hence a new object each time. This object keeps no pointer
  // to it, so deleting it falls to the caller.
  MethodHandler* handler() override { return new Handler(service_object, this, &function); }

 private:
  Service* service_object;
  Function function;
};

}  // namespace detail

// What generated code instantiates: the traits of the rpc select the specialisation, and with it
// the signature that the implementation must have.
template <class Outer, class Traits>
class RpcServiceMethodT : public detail::RpcServiceMethod<Outer, Traits, Traits::kClientStreaming> {
  using Base = detail::RpcServiceMethod<Outer, Traits, Traits::kClientStreaming>;

 public:
  // A pointer to a member function is wrapped so that the Service pointer becomes its first
  // argument. A null member pointer gives an empty function, which RunHandler reports when the rpc
  // is called.
  template <class Member>
  RpcServiceMethodT(typename Outer::Service* service, Member member) : Base(service, typename Base::Function(member)) {}
};

}  // namespace ozn::rpc
