#include "exporter/aggsvc/transport/agg_svc_mpa_client.h"

#include "exporter/aggsvc/base/agg_log.h"
#include "mpa/channel/mpa_client.h"

namespace ozn::exporter {

std::map<std::string, std::shared_ptr<AggSvcMpaClient>> AggSvcMpaClient::_appToAggSvcMpaClientMap;
std::mutex AggSvcMpaClient::_appToAggSvcMpaClientMapMutex;

namespace {
constexpr int32_t kClientType = 1;
constexpr uint64_t kReconnectWaitUs = 30000000;
constexpr uint64_t kConnectRetryUs = 5000000;
constexpr auto kDropLineInterval = std::chrono::seconds(1);
constexpr uint16_t kStandardAgentPort = 9002;
std::atomic<uint16_t> agentPort{kStandardAgentPort};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

void AggSvcMpaClient::SetAgentPort(uint16_t port) { agentPort = port; }

void AggSvcMpaClient::Connect(MpaClient& channel) {
  // Only the library's custom road dials the port it was given.
  if (agentPort != kStandardAgentPort) {
    channel.ConnectMpaStateTrans_Custom();
  } else {
    channel.ConnectMpaStateTrans();
  }
}

std::shared_ptr<AggSvcMpaClient> AggSvcMpaClient::Create(const std::string& application, AsioOznProvider& provider) {
  // The library calls back under its own lock, which it also takes here:
  // no map mutex while it runs.
  MpaClient::Register(provider, AggSvcMpaClientRxCallbackWrapper, application, "ozn", kClientType, agentPort,
                      kReconnectWaitUs, kConnectRetryUs);
  auto channel = MpaClient::GetInstance(application);
  if (!channel) {
    // The library has no client of its own for this application type: the
    // bus alone carries it.
    channel = std::make_shared<MpaClient>(provider, AggSvcMpaClientRxCallbackWrapper, application, "ozn", kClientType,
                                          agentPort);
    MpaClient::RegisterInstance(channel, kReconnectWaitUs, kConnectRetryUs);
  }
  auto client = std::make_shared<AggSvcMpaClient>(application, channel);
  if (!client->StartRxThread()) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA10051").put("[%s] Failed to start AggSvcMpaClient's RxThread",
                                                     application.c_str());
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(_appToAggSvcMpaClientMapMutex);
  _appToAggSvcMpaClientMap[application] = client;
  return client;
}

AggSvcMpaClient::AggSvcMpaClient(std::string application, std::shared_ptr<MpaClient> channel)
    : application_(std::move(application)), channel_(std::move(channel)) {}

AggSvcMpaClient::~AggSvcMpaClient() {
  Close();
  // However long the thread took to stop, it ends before the memory goes.
  if (thread_.joinable()) thread_.join();
}

void AggSvcMpaClient::RegisterAggServiceClient(std::weak_ptr<AggSvcReceiver> receiver) {
  std::lock_guard<std::mutex> lock(receiverMutex_);
  receiver_ = std::move(receiver);
}

bool AggSvcMpaClient::Open() {
  AGG_LOG(OZN_DEBUG).put("entry: AggSvcMpaClient::Open()\n");
  std::shared_ptr<MpaClient> channel;
  {
    std::lock_guard<std::mutex> lock(channelMutex_);
    channel = channel_;
  }
  if (!channel) return true;
  if (agentPort != kStandardAgentPort) {
    channel->OpenCustom();
  } else {
    channel->Open();
  }
  return true;
}

void AggSvcMpaClient::Close() {
  std::shared_ptr<MpaClient> channel;
  {
    std::lock_guard<std::mutex> lock(channelMutex_);
    channel = std::move(channel_);
    channel_.reset();
  }
  if (!channel) return;
  channel->DisconnectMpa();
  Remove();
}

void AggSvcMpaClient::Remove() {
  AGG_LOG(OZN_INFO).put("Removing AggSvcMpaClient for app: %s", application_.c_str());
  if (!StopRxThread(kStopWaitSeconds)) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA10052").put("[%s] Failed to stop AggSvcMpaClient's RxThread",
                                                     application_.c_str());
  }
  {
    std::lock_guard<std::mutex> lock(_appToAggSvcMpaClientMapMutex);
    auto it = _appToAggSvcMpaClientMap.find(application_);
    // A newer client under the same name stays.
    if (it != _appToAggSvcMpaClientMap.end() && it->second.get() == this) {
      _appToAggSvcMpaClientMap.erase(it);
    } else {
      AGG_LOG(OZN_ERROR).tag("errorCode:MPA10053").put("[%s] Remove failed in AppToAggSvcMpaClientMap",
                                                       application_.c_str());
    }
  }
  MpaClient::UnRegister(application_);
}

void AggSvcMpaClient::AggSvcMpaClientRxCallbackWrapper(rmqClientMessage* message) {
  static constexpr const char* kOp = "AggSvcMpaClientRxCallbackWrapper";
  if (message == nullptr) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA10055").put("[%s] NULL RMQCLIENT_Message received from MPA\n", kOp);
    return;
  }
  const char* app = message->appType != nullptr ? message->appType : "";
  std::lock_guard<std::mutex> lock(_appToAggSvcMpaClientMapMutex);
  auto it = _appToAggSvcMpaClientMap.find(app);
  if (it == _appToAggSvcMpaClientMap.end()) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA10056").put("[%s] No callback function available for app: %s\n", kOp, app);
    return;
  }
  it->second->AggSvcMpaClientRxCallback(message);
}

void AggSvcMpaClient::AggSvcMpaClientRxCallback(rmqClientMessage* message) {
  static constexpr const char* kOp = "AggSvcMpaClientRxCallback";
  if (message == nullptr) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA10055").put("[%s][%s] Received NULL message from MPA", kOp,
                                                     application_.c_str());
    return;
  }
  auto copy = std::make_shared<ReceivedMessage>(*message);
  if (copy->headers) {
    AGG_LOG(OZN_DEBUG).put("In %s, typeId:%s, correelationId%s, relyTo:%s", kOp, copy->headers->typeId.c_str(),
                           copy->headers->correlationId.c_str(), copy->headers->replyTo.c_str());
  }
  AGG_LOG(OZN_DEBUG).put("[%s][%s] Callback enqueueing msg", kOp, application_.c_str());
  if (queue_.Push(std::move(copy))) {
    AGG_LOG(OZN_DEBUG).put("[%s][%s] Successfully enqueued msg", kOp, application_.c_str());
  } else {
    CountDrop();
  }
}

// A client that falls behind drops what it cannot queue; under a flood one
// line a second reports how many went.
void AggSvcMpaClient::CountDrop() {
  const uint64_t total = ++dropped_;
  const int64_t now = NowMs();
  int64_t last = lastDropLineMs_;
  const int64_t interval = std::chrono::duration_cast<std::chrono::milliseconds>(kDropLineInterval).count();
  if (last != 0 && now - last < interval) return;
  if (!lastDropLineMs_.compare_exchange_strong(last, now)) return;
  const uint64_t since = total - droppedAtLastLine_.exchange(total);
  AGG_LOG(OZN_ERROR)
      .tag("errorCode:MPA10058")
      .put("[%s][%s] Unable to enqueue msg, dropping it (%llu dropped since the last report, %llu in all)",
           "AggSvcMpaClientRxCallback", application_.c_str(), static_cast<unsigned long long>(since),
           static_cast<unsigned long long>(total));
}

bool AggSvcMpaClient::StartRxThread() {
  running_ = true;
  {
    std::lock_guard<std::mutex> lock(threadMutex_);
    threadState_ = NOT_STARTED;
  }
  thread_ = std::thread([this] { DequeueRxCallbackMsg(); });
  return WaitForStartCompletion(kStartWaitSeconds);
}

bool AggSvcMpaClient::WaitForStartCompletion(unsigned seconds) {
  std::unique_lock<std::mutex> lock(threadMutex_);
  if (started_.wait_for(lock, std::chrono::seconds(seconds), [&] { return threadState_ != NOT_STARTED; })) {
    return threadState_ == STARTED;
  }
  AGG_LOG(OZN_ERROR).tag("errorCode:MPA10063").put("[%s] Failed to start DequeueRxCallbackMsg thread",
                                                   "WaitForStartCompletion");
  return false;
}

bool AggSvcMpaClient::StopRxThread(unsigned seconds) {
  running_ = false;
  queue_.Close();
  std::unique_lock<std::mutex> lock(threadMutex_);
  terminated_.notify_all();  // ends a pause of close handling
  if (threadState_ == STARTED &&
      !terminated_.wait_for(lock, std::chrono::seconds(seconds), [&] { return threadState_ == TERMINATED; })) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA10061").put("[%s] Timeout waiting for dequeue thread to end",
                                                     application_.c_str());
    return false;
  }
  lock.unlock();
  if (thread_.joinable()) thread_.join();
  AGG_LOG(OZN_INFO).put("[%s] Successfully stopped dequeue thread", application_.c_str());
  return IsRxThreadTerminated();
}

bool AggSvcMpaClient::IsRxThreadTerminated() {
  std::lock_guard<std::mutex> lock(threadMutex_);
  return threadState_ == TERMINATED || threadState_ == NOT_STARTED;
}

bool AggSvcMpaClient::PauseUnlessStopped(std::chrono::milliseconds pause) {
  std::unique_lock<std::mutex> lock(threadMutex_);
  return !terminated_.wait_for(lock, pause, [&] { return !running_; });
}

}  // namespace ozn::exporter
