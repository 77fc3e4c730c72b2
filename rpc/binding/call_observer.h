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

}  // namespace ozn::rpc
