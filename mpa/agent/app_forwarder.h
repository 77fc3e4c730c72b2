// Decouples the listener thread from the brokers: the listener queues each
// application message with its connection's descriptor, the forwarder's
// thread publishes them in order through the broker endpoint. A message
// that cannot be published costs its application the connection: the
// forwarder tells the listener through a pipe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

#include "mpa/agent/app_message.h"
#include "mpa/agent/app_mp_sender.h"
#include "mpa/agent/app_worker.h"

namespace OznMpa {

class FE;

// What the forwarder writes into the pipe, host byte order.
struct __attribute__((packed)) CloseClientMsg {
  int32_t descriptor;
  int32_t errorCode;
};
static_assert(sizeof(CloseClientMsg) == 8);
inline constexpr int32_t kCloseOnForwardError = -1600;

using AsyncMsgItem = std::pair<int32_t, std::shared_ptr<AppMessage>>;

class AsyncMsgQueue {
 public:
  AsyncMsgQueue(uint32_t capacity, bool waitWhenFull)
      : capacity_(capacity), waitWhenFull_(waitWhenFull) {}
  // False when full past `wait` (or at once when the queue does not wait).
  bool Push(AsyncMsgItem item, std::chrono::milliseconds wait);
  // Empty item when `stop` was requested while waiting.
  AsyncMsgItem Pop(std::stop_token stop);
  size_t Size();

 private:
  const uint32_t capacity_;
  const bool waitWhenFull_;
  std::deque<AsyncMsgItem> items_;
  std::condition_variable_any notEmpty_;
  std::condition_variable_any notFull_;
  std::mutex lock_;
};

class AsyncAppMsgForwarder {
 public:
  static constexpr uint32_t kQueueCapacity = 256;
  // How long one application may wait for room before it is dropped: the
  // listener serves every application on one thread.
  static constexpr std::chrono::milliseconds kEnqueueWait{1000};

  // AppException when the pipe cannot be made.
  explicit AsyncAppMsgForwarder(std::weak_ptr<MpSender> endpoint,
                                std::chrono::milliseconds enqueueWait = kEnqueueWait);
  virtual ~AsyncAppMsgForwarder();
  AsyncAppMsgForwarder(const AsyncAppMsgForwarder&) = delete;
  AsyncAppMsgForwarder& operator=(const AsyncAppMsgForwarder&) = delete;

  virtual int GetPipeReadFd() const { return pipe_[0]; }
  // False, with the MPA103 line, when the queue stayed full: the caller
  // drops that application.
  virtual bool Enqueue(int32_t descriptor, const std::shared_ptr<AppMessage>& message);
  virtual bool Start(const std::weak_ptr<FE>& engine);
  virtual bool WaitForStart(unsigned seconds) { return worker_.WaitForStart(seconds); }
  virtual bool Stop(unsigned seconds) { return worker_.Stop(seconds); }
  virtual bool IsStopped() { return worker_.IsStopped(); }
  virtual bool ForwardToMp(const std::shared_ptr<AppMessage>& message);
  // 0, or -1503 when the notice could not be written.
  virtual int NotifyListenerClose(int32_t descriptor, int32_t errorCode);

  // Applications dropped because the queue stayed full.
  uint64_t DroppedOnFull() const { return droppedOnFull_.load(); }
  size_t Pending() { return queue_.Size(); }

 private:
  void Run(std::stop_token stop, FE& engine);
  void ForwardOne(const AsyncMsgItem& item);

  std::weak_ptr<MpSender> endpoint_;
  const std::chrono::milliseconds enqueueWait_;
  AsyncMsgQueue queue_{kQueueCapacity, true};
  AppWorker worker_{{"errorCode:MPA105", "Timeout waiting for app msg forwarder to start",
                     "Timeout waiting for app msg forwarder to end"}};
  int pipe_[2] = {-1, -1};
  std::atomic<uint64_t> droppedOnFull_{0};
};

}  // namespace OznMpa
