#include "mpa/busclient/listener.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "mpa/busclient/mpa_log.h"

namespace OznMpa {

namespace {

// Waits for `stop` or for the idle sleep to pass, whichever comes first.
void IdleSleep(const std::atomic<bool>& running, int milliseconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (running && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

MpaLibListener::MpaLibListener(MpaLibRegistry* registry, bool bcMode)
    : registry_(registry), bcMode_(bcMode) {}

MpaLibListener::~MpaLibListener() {
  MPA_LOG(OZN_DEBUG).put("%sDestroying listener", prefix_);
  StopLoop(true);
  if (thread_.joinable()) thread_.join();
}

bool MpaLibListener::IsRunning() {
  std::lock_guard<std::recursive_mutex> hold(loopLock_);
  return running_;
}

bool MpaLibListener::StartLoop() {
  std::unique_lock<std::recursive_mutex> hold(loopLock_);
  if (registry_ == nullptr) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA136").put("%sNo registry detected; unable to start loop", prefix_);
    throw NoRegistryError();
  }
  if (running_) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA138")
        .put("%sAttempted to start a loop thread when one already exists\n", prefix_);
    throw ExistingSelect();
  }
  MPA_LOG(OZN_INFO).put("%sStarting listener loop", prefix_);
  running_ = true;
  {
    std::lock_guard<std::mutex> state(stateMutex_);
    loopExited_ = false;
  }
  if (bcMode_) {
    hold.unlock();
    ListenLoop();
    return false;
  }
  // A thread that ran before has ended (StopLoop joined it or it failed).
  if (thread_.joinable()) thread_.join();
  thread_ = std::thread([this] { ListenLoop(); });
  return true;
}

void MpaLibListener::ListenLoop() {
  MPA_LOG(OZN_DEBUG).put("%sStarting MpaLibListener\n", prefix_);
  MPA_LOG(OZN_DEBUG).put("%sEntering loop\n", prefix_);
  std::vector<pollfd> entries;
  std::vector<int> descriptors;
  while (running_) {
    try {
      int fdmax = -1;
      registry_->GetFDSet(descriptors, fdmax);
      if (descriptors.empty()) {
        IdleSleep(running_, kIdleSleepMs);
        continue;
      }
      entries.clear();
      for (int descriptor : descriptors) entries.push_back(pollfd{descriptor, POLLIN, 0});
      const int result = Select(entries, kSelectTimeoutMs);
      if (result < 0) {
        const int err = errno;
        MPA_LOG(OZN_WARNING).put("%sRecieved error on select call (%d): errno(%d) = %s\n", prefix_,
                                 result, err, std::strerror(err));
        continue;
      }
      if (result == 0) continue;
      for (const pollfd& entry : entries) {
        if (entry.revents == 0) continue;
        MPA_LOG(OZN_DEBUG).put("%sReceived Message on Socket fd = %d\n", prefix_, entry.fd);
        ProcessInboundMessage(entry.fd);
      }
    } catch (const std::exception& e) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA101").put("%s%s", prefix_, e.what());
      running_ = false;
      MPA_LOG(OZN_INFO).put("%sClosing all registry entries", prefix_);
      if (registry_ != nullptr) registry_->Clear(true);
    }
  }
  MPA_LOG(OZN_DEBUG).put("%sExiting loop", prefix_);
  std::lock_guard<std::mutex> state(stateMutex_);
  loopExited_ = true;
  stateCondition_.notify_one();
}

void MpaLibListener::ProcessInboundMessage(int descriptor) {
  MPA_LOG(OZN_DEBUG).put("%sProcessing inbound message\n", prefix_);
  try {
    std::shared_ptr<MpaLibClient> client = registry_->Get(descriptor);
    if (!client) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA136")
          .put("%sFailed to find client with index %d in registry", prefix_, descriptor);
      registry_->Remove(descriptor, true);
      return;
    }
    if (client->OnMessageReceived() < 0) registry_->Remove(descriptor, true);
  } catch (const std::exception& e) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA101").put("%s%s", prefix_, e.what());
    registry_->Remove(descriptor, true);
  }
}

int MpaLibListener::Select(std::vector<pollfd>& entries, int timeoutMs) {
  return ::poll(entries.data(), entries.size(), timeoutMs);
}

bool MpaLibListener::StopLoop(bool closeClients) {
  std::lock_guard<std::recursive_mutex> hold(loopLock_);
  if (!running_) {
    MPA_LOG(OZN_WARNING).put("%sListen loop not running in seperate thread; no-op\n", prefix_);
    return true;
  }
  MPA_LOG(OZN_DEBUG).put("%sStopping listener thread\n", prefix_);
  running_ = false;
  bool stopped = false;
  std::unique_lock<std::mutex> state(stateMutex_);
  const bool ended = stateCondition_.wait_for(state, std::chrono::seconds(kStopWaitSeconds),
                                              [this] { return loopExited_; });
  state.unlock();
  if (!bcMode_) {
    if (ended && thread_.joinable()) {
      thread_.join();
      MPA_LOG(OZN_DEBUG).put("%sListener thread successfully stopped\n", prefix_);
      stopped = true;
    } else if (!ended) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA137").put("%sListen loop still running; timed join failed", prefix_);
    } else {
      MPA_LOG(OZN_WARNING).put("%sListener thread not joinable", prefix_);
    }
  } else if (ended) {
    MPA_LOG(OZN_DEBUG).put("BC mode is true. listener loop exited");
    stopped = true;
  } else {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA116").put("Time out waiting for listen loop to exit in BC mode");
  }
  if (registry_ != nullptr) {
    registry_->Clear(closeClients);
  } else {
    MPA_LOG(OZN_INFO).put("%sNot manually closing registry", prefix_);
  }
  return stopped;
}

}  // namespace OznMpa
