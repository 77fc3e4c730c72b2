// What the code on the receiving side of a call implements: one Next per
// message, at most one RemoteStatus when the peer ends its side with success,
// and exactly one CallStatus last. The framework never deletes an observer and
// drops its pointer right after CallStatus, so an observer may delete itself
// there.
#pragma once

#include "rpc/binding/core.h"

namespace ozn::rpc {

template <class M>
class CallObserver {
 public:
  virtual void Next(const M& message) = 0;
  virtual void RemoteStatus(const Status& status) {}
  virtual void CallStatus(const Status& status) = 0;
  virtual ~CallObserver() = default;
};

// An observer of a request stream that keeps what it receives: the server
// binding hands it the message it decoded for it, which it may move from,
// instead of a const view it would have to copy. Anything else that feeds
// it through Next gives it a copy.
template <class M>
class KeepingCallObserver : public CallObserver<M> {
 public:
  virtual void Keep(M&& message) = 0;
  void Next(const M& message) final { Keep(M(message)); }
};

}  // namespace ozn::rpc
