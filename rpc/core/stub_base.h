// Base of every generated stub: the client name, endpoint text, default
// client context and channel of one service binding. Copies share one state,
// so every copy of a stub talks on the same channel.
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
  StubBase(const std::string& service, const std::string& endpoint, const ClientContext& context,
           const boost::shared_ptr<Channel>& channel);
  StubBase(const StubBase& other);
  StubBase& operator=(const StubBase& other);
  virtual ~StubBase();

  const boost::shared_ptr<Channel>& channel() const;
  const ClientContext& context() const;
  const std::string& endpoint() const;
  boost::uuids::uuid stream_id() const;
  // Called with the close reason when the stub's stream goes down.
  void SetOnStreamDown(const boost::function<void(CloseReason)>& handler);

 private:
  struct State {
    std::string service;
    std::string endpoint;
    ClientContext context;
    boost::shared_ptr<Channel> channel;
  };
  boost::shared_ptr<State> State_() const;

  mutable std::mutex mutex_;
  boost::shared_ptr<State> state_;
};

}  // namespace ozn::rpc
