// Client side of a call: the consumer that the RPC core feeds, the invoker
// that decodes responses for the caller's observer, and the two call-start
// templates behind every generated stub operation.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "rpc/binding/call_handle.h"
#include "rpc/binding/call_observer.h"
#include "rpc/binding/core.h"
#include "rpc/binding/guard.h"
#include "rpc/core/kept_blocks.h"

namespace ozn::rpc {

class CallObserverInvoker {
 public:
  virtual ~CallObserverInvoker() = default;
  virtual Status RunNext(const array_view<unsigned char>& payload) = 0;
  virtual Status RunRemoteStatus(const Status& status) = 0;
  virtual Status RunCallStatus(const Status& status) = 0;
};

template <class Resp>
class CallObserverInvokerImpl : public CallObserverInvoker {
 public:
  CallObserverInvokerImpl(CallObserver<Resp>* observer, const RpcMethod& method)
      : observer_(observer), rpc_method_(&method) {}

  Status RunNext(const array_view<unsigned char>& payload) override {
    Resp response;
    if (!binding::Decode(response, payload, rpc_method_->full_method_name)) return Status(Status::DATA_LOSS);
    return binding::Guarded("Observer::Next for", rpc_method_->full_method_name, [&] { observer_->Next(response); });
  }

  Status RunRemoteStatus(const Status& status) override {
    return binding::Guarded("Observer::RemoteStatus for", rpc_method_->full_method_name,
                            [&] { observer_->RemoteStatus(status); });
  }

  // The observer may delete itself in CallStatus: it is forgotten before
  // anything else happens, on every path.
  Status RunCallStatus(const Status& status) override {
    CallObserver<Resp>* observer = observer_;
    observer_ = nullptr;
    return binding::Guarded("Observer::CallStatus for", rpc_method_->full_method_name,
                            [&] { observer->CallStatus(status); });
  }

 private:
  CallObserver<Resp>* observer_;
  const RpcMethod* rpc_method_;
};

namespace client {
namespace detail {

template <class Resp>
class StreamConsumer : public MessageConsumer, public CallObserverInvokerImpl<Resp> {
 public:
  StreamConsumer(CallObserver<Resp>* observer, const RpcMethod& method)
      : CallObserverInvokerImpl<Resp>(observer, method) {}

  Status Prepare(const BaseContext&) override { return Status(Status::SUCCESS); }
  Status Next(const array_view<unsigned char>& payload) override { return Invoker().RunNext(payload); }
  Status RemoteStatus(const Status& status) override { return Invoker().RunRemoteStatus(status); }
  Status CallStatus(const Status& status) override { return Invoker().RunCallStatus(status); }

 private:
  CallObserverInvoker& Invoker() { return *this; }
};

template <class Req, class Resp>
boost::intrusive_ptr<RpcCall> StartCall(const boost::shared_ptr<Channel>& channel, const RpcMethod& method,
                                        const ClientContext& context, CallObserver<Resp>* observer) {
  boost::intrusive_ptr<RpcCall> call = channel->NewCall(method);
  boost::shared_ptr<MessageConsumer> consumer =
      boost::allocate_shared<StreamConsumer<Resp>>(KeptAllocator<StreamConsumer<Resp>>(), observer, method);
  call->Start(context, consumer);
  return call;
}

}  // namespace detail

// Unary and server-streaming rpcs: the one request is serialized here and
// queued after the start; the handle has no writer.
template <class Req, class Resp>
boost::intrusive_ptr<CallHandle<Req>> AsyncSimpleCall(const boost::shared_ptr<Channel>& channel,
                                                      const RpcMethod& method, const ClientContext& context,
                                                      const Req& request, CallObserver<Resp>* observer) {
  boost::intrusive_ptr<RpcCall> call = detail::StartCall<Req, Resp>(channel, method, context, observer);
  boost::intrusive_ptr<CallHandle<Req>> handle(new CallHandleImpl<Req>(call));
  call->Send(&request);
  return handle;
}

// Client- and bidirectional-streaming rpcs: nothing is sent until the caller
// writes through the handle's writer.
template <class Req, class Resp>
boost::intrusive_ptr<CallHandle<Req>> AsyncStreamingCall(const boost::shared_ptr<Channel>& channel,
                                                         const RpcMethod& method, const ClientContext& context,
                                                         CallObserver<Resp>* observer) {
  boost::intrusive_ptr<RpcCall> call = detail::StartCall<Req, Resp>(channel, method, context, observer);
  return boost::intrusive_ptr<CallHandle<Req>>(CallHandleImpl<Req>::WithWriter(call));
}

}  // namespace client
}  // namespace ozn::rpc
