/*
 * Takes one vertical's client through its life: set-up makes the message client and the dispatcher
 * thread, open and close act on the connection, and destruction ends the thread. Answers leave by
 * one path: a payload becomes a task, the task goes to the dispatcher thread, and the caller
 * learns whether it was queued, not whether it was sent. Set-up has to succeed before an answer
 * can be queued, since it starts the dispatcher. The dispatcher pointer is tested and changed
 * under dispatcherMutex_. A version change drops the baseline and sequence state held for delta
 * answers, and GetResponse can put a new baseline in place.
 */
#include "exporter/aggsvc/agg_service_client.h"

#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/aggsvc/base/exception.h"
#include "exporter/aggsvc/stores/response_arena.h"
#include "exporter/aggsvc/transport/agg_svc_mpa_client.h"
#include "talvor/ozn/agg_service/messaging/agg_service.pb.h"

namespace ozn::exporter {

AggServiceClient::AggServiceClient(std::shared_ptr<Vertical> vertical) : vertical_(std::move(vertical)) {
  // The pull handlers translate target types through this table, so it is filled before the object
  // can receive a message.
  FillTypeTable();
}

AggServiceClient::~AggServiceClient() {
  handlers_.clear();
  // Tasks hold a plain reference to the message client: the thread ends
  // before the message client goes.
  StopMpaDispatcherThread();
}

// Needs an object already owned by a std::shared_ptr, because shared_from_this() is called at the
// end; it cannot run from a constructor.
int32_t AggServiceClient::SetupAggServiceClient(AsioOznProvider& provider) {
  static constexpr const char* kOp = "SetupAggServiceClient";
  AGG_LOG(OZN_INFO).put("[%s] Setting up AggServiceClient for app: %s", kOp, name());
  messageClient_ = CreateMpaClientStub(provider);
  if (!messageClient_) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA10008").put("[%s][%s]: Failed to create MpaClient stub\n", kOp, name());
    return AGG_FAILED;
  }
  diffStore_ = std::make_shared<DiffStoreFactoryImpl>(vertical_->baselineNewTargets);
  int32_t rc = StartMpaDispatcherThread();
  if (rc < 0) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA10001").put("[%s][%s]: Failed to start dispatcher thread\n", kOp, name());
    return rc;
  }
  // Registration comes last, so a set-up that failed above leaves no receiver behind. The receiver
  // is handed over as a weak pointer because this object already owns the message client, and a
  // strong pointer back would keep both alive for good.
  messageClient_->RegisterAggServiceClient(std::weak_ptr<AggSvcReceiver>(shared_from_this()));
  return AGG_OK;
}

std::shared_ptr<AggSvcMessageClient> AggServiceClient::CreateMpaClientStub(AsioOznProvider& provider) {
  return AggSvcMpaClient::Create(vertical_->name, provider);
}

int32_t AggServiceClient::OpenAggServiceClient() {
  return messageClient_ && messageClient_->Open() ? AGG_OK : AGG_FAILED;
}

// The dispatcher ends first, so no queued task still uses the message client while it closes. A
// second call is harmless to the thread: it is already gone and only a warning is logged.
void AggServiceClient::CloseAggServiceClient() {
  StopMpaDispatcherThread();
  if (messageClient_) messageClient_->Close();
  lastResponseStatus_ = DELTA_MP_FIRST_OR_RESET_REQUEST;
}

int32_t AggServiceClient::StartMpaDispatcherThread() {
  static constexpr const char* kOp = "StartMpaDispatcherThread";
  std::lock_guard<std::mutex> lock(dispatcherMutex_);
  // A second start is refused and the running thread stays as it is.
  if (mpaDispatcherThread_) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA10021").put("[%s][%s]: mpaDispatcherThread already created\n", kOp, name());
    return AGG_DISPATCHER_EXISTS;
  }
  try {
    mpaDispatcherThread_ = std::make_unique<TaskThread>();
    mpaDispatcherThread_->Start();
  } catch (const Exception& e) {
    // Without the reset a thread that failed to start would look like a running one: the next
    // start would return AGG_DISPATCHER_EXISTS, and tasks would be queued on it.
    mpaDispatcherThread_.reset();
    AGG_LOG(OZN_ERROR)
        .tag("errorCode:MPA10001")
        .put("[%s][%s]: Failed to start mpaDispatcherThread: %s\n", kOp, name(), e.Text().c_str());
    return AGG_DISPATCHER_START_FAILED;
  }
  AGG_LOG(OZN_DEBUG).put("[%s][%s]: Started mpaDispatcherThread\n", kOp, name());
  return AGG_OK;
}

void AggServiceClient::StopMpaDispatcherThread() {
  static constexpr const char* kOp = "StopMpaDispatcherThread";
  // The lock is held through Join(), so a concurrent dispatch waits and then finds no dispatcher.
  // Code running on the dispatcher thread must therefore not call this method or
  // DispatchMpaMessageTask, or the join would never end.
  std::lock_guard<std::mutex> lock(dispatcherMutex_);
  if (!mpaDispatcherThread_) {
    AGG_LOG(OZN_WARNING).put("[%s][%s]: MpaDispatcherThread already deleted\n", kOp, name());
    return;
  }
  mpaDispatcherThread_->RequestStop();
  AGG_LOG(OZN_INFO).put("[%s][%s]: Waiting for mpaDispatcherThread [%p] to stop\n", kOp, name(),
                        static_cast<void*>(mpaDispatcherThread_.get()));
  mpaDispatcherThread_->Join();
  mpaDispatcherThread_.reset();
  AGG_LOG(OZN_INFO).put("[%s][%s]: deleted mpaDispatcherThread\n", kOp, name());
}

int32_t AggServiceClient::CreateAndEnqueueMpaMessageTask(const std::string& payload, const MsgMetadata& metadata) {
  static constexpr const char* kOp = "CreateAndEnqueueMpaMessageTask";
  // Empty is a legal payload: a protobuf message with no field set serializes to zero bytes, and
  // the requester still gets its answer.
  if (payload.empty()) {
    AGG_LOG(OZN_WARNING)
        .put("[%s][%s]: Empty payload from vertical, still sending message - messageType: %s & correlationId: %s",
             kOp, name(), metadata.GetMsgType().c_str(), metadata.GetCorrelationId().c_str());
  }
  AGG_LOG(OZN_DEBUG).put("[%s][%s]: Filled payload of length %zd\n", kOp, name(), ssize_t(payload.size()));
  // Without a message client there is nothing to build a task on; the null task makes the dispatch
  // log the error and return AGG_NO_DISPATCHER.
  if (!messageClient_) return DispatchMpaMessageTask(nullptr);
  auto task = std::make_unique<MpaMessageTask>(*messageClient_, payload, metadata.GetMsgType(),
                                               metadata.GetCorrelationId(), metadata.GetReplyTo());
  AGG_LOG(OZN_DEBUG).put("[%s][%s]: Enqueue task to mpaDispatcherThread\n", kOp, name());
  return DispatchMpaMessageTask(std::move(task));
}

int32_t AggServiceClient::DispatchMpaMessageTask(std::unique_ptr<MpaMessageTask> task) {
  static constexpr const char* kOp = "DispatchMpaMessageTask";
  std::lock_guard<std::mutex> lock(dispatcherMutex_);
  if (!mpaDispatcherThread_ || !task) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA10020").put("[%s][%s]: mpaDispatcherThread was not initialized \n", kOp,
                                                     name());
    return AGG_NO_DISPATCHER;
  }
  // Check and hand-over happen under one lock, so the thread cannot be stopped between them.
  // release() gives up ownership; the task must not be touched here afterwards.
  mpaDispatcherThread_->AddTask(task.release());
  AGG_LOG(OZN_DEBUG).put("[%s][%s]: Task queued on mpaDispatcherThread\n", kOp, name());
  return AGG_OK;
}

void AggServiceClient::SetMPVersion(uint32_t major, uint32_t minor) {
  static constexpr const char* kOp = "SetMPVersion";
  // 0.0 is not taken as a version: the stored one and the statistics state stay as they were.
  if (major == 0 && minor == 0) {
    AGG_LOG(OZN_WARNING).put("[%s][%s]: mpMajorVersion and mpMinorVersion should not be both 0", kOp, name());
    return;
  }
  // Either part differing is enough. With 4.1 stored, a call with 4.2 resets both the diff store
  // and the delta worker; a repeated 4.2 resets nothing. The comparison has to come before the two
  // assignments below, which would make it always equal.
  if (major != vertical_->mpMajorVersion || minor != vertical_->mpMinorVersion) {
    if (diffStore_) diffStore_->ResetAll();
    deltaWorker_.Reset();
    AGG_LOG(OZN_INFO).put("[%s][%s]: summation/delta stats and seqNum reset due to MP version difference ", kOp,
                          name());
  }
  vertical_->mpMajorVersion = major;
  vertical_->mpMinorVersion = minor;
  AGG_LOG(OZN_INFO).put("<%s> SetMpVersion Major Version: %d Minor Version %d in %s", kOp, int(major), int(minor),
                        name());
}

// Has the vertical fill a new store and encodes that into a new response. On false, response
// already points to the new message, but diffStore_ is unchanged, so a failed collection never
// becomes the baseline.
bool AggServiceClient::GetResponse(const uint8_t* data, int32_t length, const MsgMetadata& metadata,
                                   Adapter& adapter, std::shared_ptr<SummationStatsResponseMsg>& response,
                                   bool keep_as_baseline) {
  auto factory = std::make_shared<ProtoStoreFactoryImpl>();
  OnPullRequest(data, length, metadata);
  adapter.RunPollStatsCb(POLL_STAT_SUMMATION, factory);
  response = NewArenaResponse<SummationStatsResponseMsg>();
  bool ok = factory->EncodeResponse(response->mutable_stats());
  // The maps just collected replace the old diff store as a whole, and later deltas are measured
  // from them.
  if (ok && keep_as_baseline) {
    diffStore_ = std::make_shared<DiffStoreFactoryImpl>(factory->CurStatsMap(), factory->CurStatsMapNew(),
                                                        vertical_->baselineNewTargets);
  }
  return ok;
}

}  // namespace ozn::exporter
