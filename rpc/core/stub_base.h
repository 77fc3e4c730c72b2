// Base of every generated stub: the client name, endpoint text, default
// client context and channel of one service binding. Copies share one state,
// so every copy of a stub talks on the same channel.
//
// The stream-down handler is the holder's own: a copy carries the handler of
// the stub it was made from until it is given one of its own, which then
// replaces nothing but its own. The stream's end reaches each handler that a
// live copy holds, once.
#pragma once

#include <mutex>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/uuid/uuid.hpp>

#include "rpc/core/context.h"
#include "rpc/core/core_interfaces.h"
#include "rpc/core/status.h"

namespace ozn::rpc {

class StubBase {
 public:
  typedef boost::function<void(CloseReason)> down_handler;

  StubBase(const std::string& service, const std::string& endpoint, const ClientContext& context,
           const boost::shared_ptr<Channel>& channel);
  StubBase(const StubBase& other);
  StubBase& operator=(const StubBase& other);
  virtual ~StubBase();

  const boost::shared_ptr<Channel>& channel() const;
  const ClientContext& context() const;
  const std::string& endpoint() const;
  boost::uuids::uuid stream_id() const;
  // Called with the close reason when the stub's stream goes down (at once
  // when it is down already), as long as this copy, or a copy made from it
  // afterwards, lives. An empty handler drops this copy's.
  void SetOnStreamDown(const down_handler& handler);

  struct State;
  struct DownSlot;

 private:
  boost::shared_ptr<State> State_() const;

  mutable std::mutex mutex_;
  boost::shared_ptr<State> state_;
  boost::shared_ptr<DownSlot> down_;
};

}  // namespace ozn::rpc
