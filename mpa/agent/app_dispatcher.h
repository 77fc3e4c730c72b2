// Delivers the managers' messages to the local applications: the broker
// side hands each message to Dispatch, which only queues it; the worker
// thread takes every waiting message at once and writes each to the
// application the message names, outside the queue lock, so a slow
// application never holds up a broker listener.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "mpa/agent/app_mp_sender.h"
#include "mpa/agent/app_registry.h"
#include "mpa/agent/app_worker.h"
#include "mpa/agent/rmq_message.h"

namespace OznMpa {

class FE;
class MpaConfig;

// What takes messages of one kind off a broker listener's thread.
template <typename T>
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual bool Dispatch(std::shared_ptr<T> message) = 0;
};

inline constexpr const char* kAppInitConfigType = "com.talvor.ozn.messaging.appinit.AppInitConfigMsg";

class AppDispatcher : public Dispatcher<RmqMessage> {
 public:
  using Queue = std::deque<std::shared_ptr<RmqMessage>>;

  AppDispatcher(std::weak_ptr<MpSender> endpoint, std::weak_ptr<MpaConfig> config);
  ~AppDispatcher() override;

  // Never refuses a message.
  bool Dispatch(std::shared_ptr<RmqMessage> message) override;
  virtual bool Start(const std::weak_ptr<FE>& engine);
  virtual bool WaitForStart(unsigned seconds) { return worker_.WaitForStart(seconds); }
  // Empties the registry once the worker has ended.
  virtual bool Stop(unsigned seconds);
  virtual bool IsStopped() { return worker_.IsStopped(); }
  // One pass: wait for messages, take them all, deliver them. False when
  // the stop was asked for while waiting.
  virtual bool DispatchAndSend(std::stop_token stop);
  virtual std::shared_ptr<AppRegistry> GetAppRegistry() const { return registry_; }
  // The registration acknowledgement to the manager, when it asked for one.
  virtual bool ReplySyncResponse(const std::shared_ptr<RmqMessage>& message, bool success,
                                 const std::string& errorText);

 private:
  void Run(std::stop_token stop, FE& engine);
  void DeliverOne(const std::shared_ptr<RmqMessage>& message);
  void SendToApp(const std::shared_ptr<RmqMessage>& message, AppRegistryEntry& entry);

  std::weak_ptr<MpSender> endpoint_;
  std::weak_ptr<MpaConfig> config_;
  std::shared_ptr<AppRegistry> registry_ = std::make_shared<AppRegistry>();
  std::mutex queueLock_;
  std::condition_variable_any messageReady_;
  Queue inbound_;
  // Taken from the inbound queue, not yet delivered; kept across workers.
  Queue work_;
  AppWorker worker_{{"errorCode:MPA15", "Timeout waiting for app dispatcher to start",
                     "Timeout waiting for App dispatcher to end"}};
};

}  // namespace OznMpa
