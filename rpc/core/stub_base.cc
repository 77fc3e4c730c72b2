#include "rpc/core/stub_base.h"

#include <boost/make_shared.hpp>

namespace ozn::rpc {

StubBase::StubBase(const std::string& service, const std::string& endpoint, const ClientContext& context,
                   const boost::shared_ptr<Channel>& channel)
    : state_(boost::make_shared<State>(State{service, endpoint, context, channel})) {}

StubBase::StubBase(const StubBase& other) : state_(other.State_()) {}

StubBase& StubBase::operator=(const StubBase& other) {
  if (this != &other) {
    boost::shared_ptr<State> state = other.State_();
    std::lock_guard<std::mutex> lock(mutex_);
    state_.swap(state);
  }
  return *this;
}

StubBase::~StubBase() {
  boost::shared_ptr<State> state;
  std::lock_guard<std::mutex> lock(mutex_);
  state.swap(state_);
}

boost::shared_ptr<StubBase::State> StubBase::State_() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

// The state outlives the reference: it is replaced only by assignment, which
// a caller does not race with its own reads.
const boost::shared_ptr<Channel>& StubBase::channel() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_->channel;
}

const ClientContext& StubBase::context() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_->context;
}

const std::string& StubBase::endpoint() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_->endpoint;
}

boost::uuids::uuid StubBase::stream_id() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_->channel->stream_id();
}

void StubBase::SetOnStreamDown(const boost::function<void(CloseReason)>& handler) {
  boost::shared_ptr<State> state = State_();
  state->channel->SetOnChannelDown(handler);
}

}  // namespace ozn::rpc
