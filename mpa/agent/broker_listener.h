// The thread that receives what the managers send the agent: on the inbound
// connection it consumes the two client queues (binding the first to the
// managers' exchange for heartbeats and configuration updates), lets a
// delivery through when it is the awaited discovery response or comes from
// an account the managers announced, dispatches it by routing key and
// acknowledges it. In discovery mode it consumes nothing itself and ends
// after the first discovery response. The receive blocks holding the
// connection's lock; a stop that does not see the thread end within five
// seconds forces the connection down, which ends the receive.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace OznMpa {

class FE;
class RmqConnection;
class RmqInfo;
class RmqMessage;
class RmqRoutingKeyDispatcher;

inline constexpr const char* kHeartbeatTopic = "com.talvor.ozn.messaging.heartbeat.Heartbeat";
inline constexpr const char* kConfigurationUpdateTopic = "com.talvor.ozn.messaging.configuration.Update";
inline constexpr unsigned kListenerStartSeconds = 10;
inline constexpr unsigned kListenerKillSeconds = 5;

class RmqListener {
 public:
  enum : uint32_t { kNotRunning = 0, kListening = 1, kStopped = 2 };

  // `dispatcher` is the endpoint's and outlives the listener.
  RmqListener(std::weak_ptr<RmqInfo> rmqInfo, RmqRoutingKeyDispatcher* dispatcher);
  virtual ~RmqListener();
  RmqListener(const RmqListener&) = delete;
  RmqListener& operator=(const RmqListener&) = delete;

  // RmqConnectionException "Invalid Connection" without one; false when the
  // thread was not listening within 10 seconds. `engine` outlives the thread.
  virtual bool Start(std::shared_ptr<RmqConnection> connection, FE* engine, bool discovery);
  virtual bool Stop(unsigned seconds);
  virtual bool IsStopped();
  virtual std::shared_ptr<RmqConnection> GetConnection();
  virtual bool IsAcceptable(FE& engine, const std::shared_ptr<RmqMessage>& message);
  virtual bool CheckDiscoveryResponse(FE& engine, const std::shared_ptr<RmqMessage>& message);
  virtual bool IsValidSender(const std::string& userId);
  virtual void Run(FE* engine, bool discovery);
  virtual bool KillConnection();
  virtual void Consume(bool discovery);

  bool WaitForStart(unsigned seconds);
  void NotifyStarted();

 private:
  // One delivery through the checks, the dispatch and the ack; true when
  // it was the discovery response that ends discovery mode.
  bool HandleDelivery(FE& engine, const std::shared_ptr<RmqMessage>& message, bool discovery);
  // The next delivery, or null when it was refused and rejected.
  std::shared_ptr<RmqMessage> ReceiveOne();
  void Exit();
  bool Interrupted();

  uint32_t state_ = kNotRunning;
  std::shared_ptr<RmqConnection> connection_;
  std::weak_ptr<RmqInfo> rmqInfo_;
  RmqRoutingKeyDispatcher* dispatcher_;
  std::mutex stateLock_;
  std::condition_variable startCondition_;
  std::condition_variable stopCondition_;
  std::thread thread_;
  bool interrupted_ = false;
  std::mutex connectionLock_;
};

}  // namespace OznMpa
