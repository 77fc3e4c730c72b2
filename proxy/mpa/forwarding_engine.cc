#include "proxy/mpa/forwarding_engine.h"

#include <boost/chrono.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/thread.hpp>

#include "proxy/mpa/appl_proxy_info_service.h"
#include "proxy/mpa/mpa_log.h"

namespace ozn::mpa {

namespace {

boost::chrono::milliseconds ForBoost(std::chrono::milliseconds value) {
  return boost::chrono::milliseconds(value.count());
}

// The signals belong to the daemon's main provider.
AsioOznProvider::Options OwnProviderOptions() {
  AsioOznProvider::Options options;
  options.stop_on_signals = false;
  return options;
}

}  // namespace

ForwardingEngine::ForwardingEngine(AsioOznProvider& provider, Settings settings)
    : node_uuid_(std::move(settings.node_uuid)),
      voz_config_(std::move(settings.config)),
      queue_capacity_(settings.queue_capacity),
      provider_(provider),
      connection_(std::move(settings.connection)),
      frontend_provider_(settings.frontend),
      appl_proxy_info_endpoint_(std::move(settings.services_endpoint)),
      messaging_endpoint_(std::move(settings.messaging_endpoint)),
      own_provider_(OwnProviderOptions()),
      build_number_(settings.build_number),
      timing_(settings.timing) {}

std::shared_ptr<ForwardingEngine> ForwardingEngine::Create(AsioOznProvider& provider, Settings settings) {
  std::shared_ptr<ForwardingEngine> engine(new ForwardingEngine(provider, std::move(settings)));
  engine->RegisterCallbacks();
  return engine;
}

// The connection object keeps its callbacks for its whole life; an engine
// gone before it must not be reached through them.
void ForwardingEngine::RegisterCallbacks() {
  if (!connection_) return;
  std::weak_ptr<ForwardingEngine> weak = weak_from_this();
  using Handler = void (ForwardingEngine::*)(const std::string&, const net::Endpoint&);
  auto bind = [weak](Handler handler) {
    return [weak, handler](const std::string& uuid, const net::Endpoint& endpoint, unsigned) {
      if (auto engine = weak.lock()) ((*engine).*handler)(uuid, endpoint);
    };
  };
  connection_->RegisterConnectionUpCallback(bind(&ForwardingEngine::ConnectionUp), MPA_MODULE);
  connection_->RegisterConnectionDownCallback(bind(&ForwardingEngine::ConnectionDown), MPA_MODULE);
  connection_->RegisterConnectionFailedCallback(bind(&ForwardingEngine::ConnectionFailed), MPA_MODULE);
}

ForwardingEngine::~ForwardingEngine() {
  try {
    Terminate();
    own_provider_.StopAndWait();
  } catch (...) {
    MPA_LOG(OZN_DEBUG).put("Exception in ForwardingEngine d'tor");
  }
  MPA_LOG(OZN_INFO).put("~ForwardingEngine(): Done");
  // The servers go before the services they serve.
  messaging_server_.reset();
  messaging_service_.reset();
  appl_proxy_info_server_.reset();
  appl_proxy_info_service_.reset();
}

bool ForwardingEngine::SignalEvent(Event event) { return SignalEvent(event, timing_.signal_timeout); }

bool ForwardingEngine::SignalEvent(Event event, std::chrono::milliseconds timeout) {
  MPA_LOG(OZN_INFO).put("ForwardingEngine: Processing SignalEvent(%s)", EventName(event));
  std::unique_lock<boost::recursive_timed_mutex> lock(queue_lock_);
  while (event_queue_.size() >= queue_capacity_) {
    if (not_full_.wait_for(lock, ForBoost(timeout)) == boost::cv_status::timeout &&
        event_queue_.size() >= queue_capacity_) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA0109").put("Event queue is full. Failed to enqueue event.");
      return false;
    }
  }
  event_queue_.push_back(event);
  if (event_queue_.size() == 1) not_empty_.notify_one();
  return true;
}

ForwardingEngine::Event ForwardingEngine::WaitForEvent(std::chrono::milliseconds quiet) {
  std::unique_lock<boost::recursive_timed_mutex> lock(queue_lock_);
  while (event_queue_.empty()) {
    if (not_empty_.wait_for(lock, ForBoost(quiet)) == boost::cv_status::timeout && event_queue_.empty()) {
      SignalEvent(Event::IDLE);
    }
  }
  const Event event = event_queue_.front();
  event_queue_.pop_front();
  if (event_queue_.size() == queue_capacity_ - 1) not_full_.notify_one();
  return event;
}

size_t ForwardingEngine::queued_events() {
  std::lock_guard<boost::recursive_timed_mutex> lock(queue_lock_);
  return event_queue_.size();
}

ForwardingEngine::State ForwardingEngine::GetState() {
  boost::unique_lock<boost::recursive_timed_mutex> lock(state_lock_, boost::defer_lock);
  if (!lock.try_lock_for(ForBoost(timing_.state_timeout))) {
    MPA_LOG(OZN_WARNING).put("Unable to acquire state lock in %u secs. Returning BUSY state",
                             static_cast<unsigned>(timing_.state_timeout.count() / 1000));
    return State::BUSY;
  }
  return state_;
}

ForwardingEngine::State ForwardingEngine::SetState(State state, State* old) {
  std::lock_guard<boost::recursive_timed_mutex> lock(state_lock_);
  const State before = state_;
  if (old) *old = before;
  state_ = state;
  MPA_LOG(OZN_INFO).put("ForwardingEngine: State transition '%s' -> '%s'", StateName(before), StateName(state));
  return state;
}

void ForwardingEngine::Finish() {
  std::lock_guard<boost::recursive_timed_mutex> lock(state_lock_);
  MPA_LOG(OZN_INFO).put("%s (current state: %d). Terminating mpa", "", static_cast<int>(state_));
  state_ = State::FIN;
}

void ForwardingEngine::UnexpectedEvent(Event event, State state) {
  MPA_LOG(OZN_ERROR).tag("errorCode:MPA0010").put("Unexpected event %s at state %s", EventName(event),
                                                 StateName(state));
}

void ForwardingEngine::Run() {
  InitializeServices();
  if (!SignalEvent(Event::START)) return;
  try {
    Dispatch();
  } catch (const boost::thread_interrupted&) {
    throw;
  } catch (const std::exception& e) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA0101").put(
        "Fatal generic exception caught in ForwardingEngine: %s. Stopping ForwardingEngine", e.what());
  }
}

void ForwardingEngine::Dispatch() {
  for (;;) {
    {
      std::lock_guard<boost::recursive_timed_mutex> lock(state_lock_);
      if (state_ == State::FIN) return;
    }
    const Event event = WaitForEvent(timing_.idle_timeout);
    const State state = HandleEvent(event);
    MPA_LOG(OZN_DEBUG).put("Got event %s, Complete transition to %s", EventName(event), StateName(state));
  }
}

bool ForwardingEngine::Terminate() {
  {
    std::lock_guard<boost::recursive_timed_mutex> lock(queue_lock_);
    event_queue_.clear();
    not_full_.notify_one();
    event_queue_.push_back(Event::TERM);
    not_empty_.notify_one();
  }
  boost::unique_lock<boost::recursive_timed_mutex> lock(state_lock_, boost::defer_lock);
  if (!lock.try_lock_for(ForBoost(timing_.state_timeout))) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA0010").put("ForwardingEngine dispatch not returning during termination");
    return false;
  }
  return true;
}

void ForwardingEngine::SendResetSignal() {
  MPA_LOG(OZN_DEBUG).put("ForwardingEngine: Sending RESET Signal");
  if (!SignalEvent(Event::RESET)) {
    MPA_LOG(OZN_ERROR).put("Failed to send RESET event to FE.");
  }
}

}  // namespace ozn::mpa
