#include "rpc/core/stub_base.h"

#include <atomic>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

namespace ozn::rpc {

// One holder's handler; copies of the holder share it.
struct StubBase::DownSlot {
  explicit DownSlot(const down_handler& handler) : handler(handler) {}
  const down_handler handler;
  std::atomic<bool> told{false};
};

struct StubBase::State {
  State(const std::string& service, const std::string& endpoint, const ClientContext& context,
        const boost::shared_ptr<Channel>& channel)
      : service(service), endpoint(endpoint), context(context), channel(channel) {}

  // The one listener on the channel hands the end to every slot still held.
  static void Down(const boost::weak_ptr<State>& weak, CloseReason reason) {
    boost::shared_ptr<State> state = weak.lock();
    if (!state) return;
    std::vector<boost::shared_ptr<DownSlot>> live;
    {
      std::lock_guard<std::mutex> lock(state->slots_mutex);
      for (const auto& slot : state->slots) {
        if (boost::shared_ptr<DownSlot> held = slot.lock()) live.push_back(held);
      }
    }
    for (const auto& slot : live) {
      if (!slot->told.exchange(true) && slot->handler) slot->handler(reason);
    }
  }

  void Add(const boost::shared_ptr<DownSlot>& slot, const boost::shared_ptr<State>& self) {
    {
      std::lock_guard<std::mutex> lock(slots_mutex);
      std::vector<boost::weak_ptr<DownSlot>> kept;
      for (const auto& s : slots) {
        if (!s.expired()) kept.push_back(s);
      }
      kept.push_back(slot);
      slots.swap(kept);
    }
    // Set again each time: on a stream that is down already the channel
    // calls the listener at once, and only the new slot is untold.
    boost::weak_ptr<State> weak = self;
    channel->SetOnChannelDown([weak](CloseReason reason) { Down(weak, reason); });
  }

  const std::string service;
  const std::string endpoint;
  const ClientContext context;
  const boost::shared_ptr<Channel> channel;
  std::mutex slots_mutex;
  std::vector<boost::weak_ptr<DownSlot>> slots;
};

StubBase::StubBase(const std::string& service, const std::string& endpoint, const ClientContext& context,
                   const boost::shared_ptr<Channel>& channel)
    : state_(boost::make_shared<State>(service, endpoint, context, channel)) {}

StubBase::StubBase(const StubBase& other) {
  std::lock_guard<std::mutex> lock(other.mutex_);
  state_ = other.state_;
  down_ = other.down_;
}

StubBase& StubBase::operator=(const StubBase& other) {
  if (this != &other) {
    boost::shared_ptr<State> state;
    boost::shared_ptr<DownSlot> down;
    {
      std::lock_guard<std::mutex> lock(other.mutex_);
      state = other.state_;
      down = other.down_;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    state_.swap(state);
    down_.swap(down);
  }
  return *this;
}

StubBase::~StubBase() {
  boost::shared_ptr<State> state;
  boost::shared_ptr<DownSlot> down;
  std::lock_guard<std::mutex> lock(mutex_);
  state.swap(state_);
  down.swap(down_);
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

void StubBase::SetOnStreamDown(const down_handler& handler) {
  boost::shared_ptr<DownSlot> slot = handler ? boost::make_shared<DownSlot>(handler) : nullptr;
  boost::shared_ptr<State> state;
  boost::shared_ptr<DownSlot> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state = state_;
    old.swap(down_);
    down_ = slot;
  }
  if (slot) state->Add(slot, state);
}

}  // namespace ozn::rpc
