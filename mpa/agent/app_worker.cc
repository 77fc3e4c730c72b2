#include "mpa/agent/app_worker.h"

#include <chrono>

#include "mpa/agent/engine.h"
#include "mpa/agent/exceptions.h"
#include "mpa/busclient/mpa_log.h"

namespace OznMpa {

AppWorker::~AppWorker() {
  // The thread refers to its owner: it must not outlive it.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

bool AppWorker::Start(std::function<void(std::stop_token)> body) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    state_ = 0;
  }
  // A thread left by a stop that timed out is asked again and awaited
  // before its successor runs.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  thread_ = std::jthread(std::move(body));
  return WaitForStart(kStartSeconds);
}

bool AppWorker::Start(const std::weak_ptr<FE>& engine,
                      std::function<void(std::stop_token, FE&)> body) {
  FE* raw = LockOrThrow(engine).get();
  return Start([raw, body = std::move(body)](std::stop_token stop) { body(stop, *raw); });
}

bool AppWorker::WaitForStart(unsigned seconds) {
  std::unique_lock<std::mutex> hold(lock_);
  if (state_ == 2) return false;
  if (state_ == 1) return true;
  if (started_.wait_for(hold, std::chrono::seconds(seconds), [this] { return state_ != 0; })) {
    return state_ == 1;
  }
  MPA_LOG(OZN_ERROR).tag(texts_.tag).put("%s", texts_.startTimeout);
  return false;
}

void AppWorker::NotifyStarted() {
  std::lock_guard<std::mutex> hold(lock_);
  state_ = 1;
  started_.notify_one();
}

bool AppWorker::NotifyStopped() {
  std::lock_guard<std::mutex> hold(lock_);
  state_ = 2;
  started_.notify_all();
  stopped_.notify_one();
  return true;
}

bool AppWorker::Stop(unsigned seconds) {
  thread_.request_stop();
  std::unique_lock<std::mutex> hold(lock_);
  if (state_ == 0 && !thread_.joinable()) return true;
  if (state_ == 2) {
    hold.unlock();
    if (thread_.joinable()) thread_.join();
    return true;
  }
  if (!stopped_.wait_for(hold, std::chrono::seconds(seconds), [this] { return state_ == 2; })) {
    MPA_LOG(OZN_ERROR).tag(texts_.tag).put("%s", texts_.stopTimeout);
    return false;
  }
  hold.unlock();
  // Past NotifyStopped the thread only returns; the join is short.
  thread_.join();
  return IsStopped();
}

bool AppWorker::IsStopped() {
  std::lock_guard<std::mutex> hold(lock_);
  return state_ == 2;
}

uint32_t AppWorker::State() {
  std::lock_guard<std::mutex> hold(lock_);
  return state_;
}

}  // namespace OznMpa
