// The message client of one aggregation-service application: registers the
// application with the manager-channel library, copies every received
// message onto a bounded queue on the library's thread (never waiting), and
// hands requests to the receiver on a dequeue thread of its own. Sends build
// a bus message with the "__TypeId__" and "amqp_correlationId" headers.
//
//   agg_svc_mpa_client.cc          create, the process map, receive, close
//   agg_svc_mpa_client_process.cc  the dequeue thread's handling
//   agg_svc_mpa_client_send.cc     sending
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "exporter/aggsvc/base/message_client.h"
#include "exporter/aggsvc/transport/cp_queue.h"
#include "exporter/aggsvc/transport/received_message.h"

struct rmqClientMessage;

namespace ozn {
class AsioOznProvider;
class MpaClient;
}  // namespace ozn

namespace ozn::exporter {

class AggSvcMpaClient : public AggSvcMessageClient, public std::enable_shared_from_this<AggSvcMpaClient> {
 public:
  static constexpr uint32_t kQueueCapacity = 1024;
  static constexpr unsigned kStartWaitSeconds = 10;
  static constexpr unsigned kStopWaitSeconds = 30;

  // Registers the application with the library and starts the dequeue
  // thread; empty when the thread does not start.
  static std::shared_ptr<AggSvcMpaClient> Create(const std::string& application, AsioOznProvider& provider);
  // The library's receive callback, for every application of the process.
  static void AggSvcMpaClientRxCallbackWrapper(rmqClientMessage* message);
  // The local port of the management-plane agent (9002 unless a test or
  // the command line names another).
  static void SetAgentPort(uint16_t port);

  AggSvcMpaClient(std::string application, std::shared_ptr<MpaClient> channel);
  ~AggSvcMpaClient() override;
  AggSvcMpaClient(const AggSvcMpaClient&) = delete;
  AggSvcMpaClient& operator=(const AggSvcMpaClient&) = delete;

  bool SendMsgToMpaWrapper(const std::string& payload, const std::string& type, const std::string& correlation_id,
                           const std::string& routing_key) override;
  void RegisterAggServiceClient(std::weak_ptr<AggSvcReceiver> receiver) override;
  virtual bool SendMsg(const uint8_t* data, int32_t length, const std::string& type,
                       const std::string& correlation_id, const std::string& routing_key);
  bool Open() override;
  void Close() override;

  // Received copies dropped because the queue was full.
  uint64_t Dropped() const { return dropped_; }
  const std::string& application() const { return application_; }

 private:
  // Registration with the agent on the port set above.
  static void Connect(MpaClient& channel);
  using Copy = std::shared_ptr<ReceivedMessage>;

  void AggSvcMpaClientRxCallback(rmqClientMessage* message);
  void CountDrop();
  bool StartRxThread();
  bool WaitForStartCompletion(unsigned seconds);
  void DequeueRxCallbackMsg();
  bool ProcessRxCallbackMsg(const Copy& copy);
  bool ProcessRequest(const Copy& copy, AggSvcReceiver& receiver);
  void ProcessRegistrationAck(const Copy& copy, AggSvcReceiver& receiver);
  void HandleCloseMsg(int32_t cookie);
  void LogMessage(const ReceivedMessage& copy) const;
  bool StopRxThread(unsigned seconds);
  bool IsRxThreadTerminated();
  void Remove();
  // Sleeps unless the client stops meanwhile; false when it stopped.
  bool PauseUnlessStopped(std::chrono::milliseconds pause);

  enum ThreadState : int32_t { NOT_STARTED = 0, STARTED = 1, TERMINATED = 2 };

  std::weak_ptr<AggSvcReceiver> receiver_;
  std::mutex receiverMutex_;
  const std::string application_;
  std::shared_ptr<MpaClient> channel_;
  std::mutex channelMutex_;
  std::thread thread_;
  std::mutex threadMutex_;
  std::condition_variable started_;
  std::condition_variable terminated_;
  std::atomic<bool> running_{false};
  ThreadState threadState_ = NOT_STARTED;
  CPQueue<Copy> queue_{kQueueCapacity};

  std::atomic<uint64_t> dropped_{0};
  std::atomic<int64_t> lastDropLineMs_{0};
  std::atomic<uint64_t> droppedAtLastLine_{0};

  static std::map<std::string, std::shared_ptr<AggSvcMpaClient>> _appToAggSvcMpaClientMap;
  static std::mutex _appToAggSvcMpaClientMapMutex;
};

}  // namespace ozn::exporter
