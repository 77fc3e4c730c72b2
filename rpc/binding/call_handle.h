// The writing side of a call: a counted handle that reads the call's status,
// cancels it and gives out the stream writer, and the writer that sends
// messages of type T and ends this side. Both only pass each operation to the
// call; the call judges it and reports refusals through its status. Dropping
// either never ends or cancels the call.
#pragma once

#include <boost/core/noncopyable.hpp>
#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>

#include "common/core/ref_counted.h"
#include "rpc/binding/core.h"
#include "rpc/core/kept_blocks.h"

namespace ozn::rpc {

template <class T>
class StreamWriter : public IRefCountable {
 public:
  // Send one message; a side that sends a single message must use Last.
  virtual void Next(const T& message) = 0;
  // Send the last message of this side together with SUCCESS.
  virtual void Last(const T& message) = 0;
  // End this side with SUCCESS and no message.
  virtual void Done() = 0;
  // End this side with `status` and no message.
  virtual void Error(const Status& status) = 0;
};

template <class T>
class CallHandle : public IRefCountable, private boost::noncopyable {
 public:
  // NOT_SET until the call has ended, then its final status.
  virtual Status status() const = 0;
  // Not counted; null on the client side of unary and server-streaming calls.
  virtual StreamWriter<T>* writer() const = 0;
  virtual void Cancel() = 0;
  // What the call's connection holds that its socket has not taken yet, in
  // bytes (all of its streams together); 0 without a connection.
  virtual uint64_t pending_send_bytes() const { return 0; }
  // The call's connection has closed, or it has none: what is written now
  // cannot go.
  virtual bool connection_closed() const { return false; }
  // Runs `ready` once what this side wrote before is with the connection and
  // the connection holds at most `below` bytes for its peer, or once the
  // call or its connection has gone: later, on the user dispatcher.
  virtual void WhenSendable(uint64_t below, const boost::function<void()>& ready) {
    (void)below;
    ready();
  }
};

template <class T>
class StreamWriterImpl : public RefCounted<StreamWriterImpl<T>, StreamWriter<T>>,
                         public KeptObject<StreamWriterImpl<T>> {
 public:
  explicit StreamWriterImpl(boost::intrusive_ptr<Call> call) : call_(std::move(call)) {}

  void Next(const T& message) override { call_->Send(&message); }
  void Last(const T& message) override { call_->Complete(&message, Status(Status::SUCCESS)); }
  void Done() override { call_->Done(Status(Status::SUCCESS)); }
  void Error(const Status& status) override { call_->Done(status); }

 private:
  boost::intrusive_ptr<Call> call_;
};

template <class T>
class CallHandleImpl : public RefCounted<CallHandleImpl<T>, CallHandle<T>>, public KeptObject<CallHandleImpl<T>> {
 public:
  // A handle without a writer: the client of a call whose request went out
  // with the start.
  explicit CallHandleImpl(boost::intrusive_ptr<RpcCall> call) : call_(std::move(call)) {}

  // A handle that owns a new writer on the same call.
  static CallHandleImpl* WithWriter(const boost::intrusive_ptr<RpcCall>& call) {
    auto* handle = new CallHandleImpl(call);
    handle->writer_.reset(new StreamWriterImpl<T>(boost::intrusive_ptr<Call>(call.get())));
    return handle;
  }

  Status status() const override { return call_->status(); }
  StreamWriter<T>* writer() const override { return writer_.get(); }
  void Cancel() override { call_->Cancel(); }
  uint64_t pending_send_bytes() const override {
    const boost::shared_ptr<Connection> connection = call_->call_channel() ? call_->call_channel()->connection() : nullptr;
    return connection ? connection->PendingSendBytes() : 0;
  }
  bool connection_closed() const override {
    const boost::shared_ptr<Connection> connection = call_->call_channel() ? call_->call_channel()->connection() : nullptr;
    return !connection || connection->IsClosed();
  }
  void WhenSendable(uint64_t below, const boost::function<void()>& ready) override {
    call_->WhenSendable(below, ready);
  }

 private:
  // Members end in reverse order: the writer is released before the call.
  boost::intrusive_ptr<RpcCall> call_;
  boost::intrusive_ptr<StreamWriterImpl<T>> writer_;
};

}  // namespace ozn::rpc
