// The per-vertical client of the managers' aggregation service: holds the
// vertical's callbacks (one adapter per host-side message type), answers the
// four pulls through them and sends every answer through its own dispatcher
// thread, so that the receive thread never waits for the bus.
//
//   agg_service_client.cc            life, set-up, dispatcher, version
//   agg_service_client_register.cc   adapters and callback registration
//   agg_service_client_pull.cc       receive entry; status, overwrite and
//                                    on-demand pulls
//   agg_service_client_summation.cc  the summation pull
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <google/protobuf/message_lite.h>

#include "exporter/aggsvc/base/delta_worker.h"
#include "exporter/aggsvc/base/message_client.h"
#include "exporter/aggsvc/base/request_keys.h"
#include "exporter/aggsvc/stores/diff_store.h"
#include "exporter/aggsvc/base/task_thread.h"
#include "exporter/verticals/vertical.h"

namespace talvor::ozn::agg_service::messaging {
class SummationStatsResponseMsg;
}

namespace ozn {
class AsioOznProvider;
}

namespace ozn::exporter {

using SummationStatsResponseMsg = talvor::ozn::agg_service::messaging::SummationStatsResponseMsg;
using PullTargetList = std::vector<std::shared_ptr<PullTarget>>;
using TargetContextList = std::vector<std::shared_ptr<TargetContext>>;
using TargetContextNewList = std::vector<std::shared_ptr<TargetContextNew>>;
using PollStatsCb = std::function<void(PollStatType, std::shared_ptr<IStatsStoreFactory>)>;
using OnDemandStatsCb = std::function<void(const TargetContextList&, std::shared_ptr<IStatsStoreFactory>)>;
using OnDemandStatsNewCb = std::function<void(const TargetContextNewList&, std::shared_ptr<IStatsStoreFactory>)>;

// Callers detect failure with rc < 0, as the handlers do after queuing an answer, so each failure
// value has to stay negative. AGG_NO_DISPATCHER, -1007, is passed up that way unchanged.
enum AggClientStatus : int32_t {
  AGG_OK = 0,
  AGG_FAILED = -1,
  AGG_BAD_DELTA_STATUS = -1000,
  AGG_UNKNOWN_TYPE = -1001,
  AGG_BAD_BODY = -1002,
  AGG_NO_ADAPTER = -1003,
  AGG_NO_TARGET_TYPE = -1004,
  AGG_ALREADY_REGISTERED = -1005,
  AGG_BAD_ARGS = -1006,
  AGG_NO_DISPATCHER = -1007,
  AGG_NO_SEQUENCE = -1008,
  AGG_DISPATCHER_START_FAILED = -1009,
  AGG_DISPATCHER_EXISTS = -1010,
  AGG_NO_USABLE_TARGET = -3003,
  AGG_COLLECTION_FAILED = -3004,
  AGG_SERIALIZE_FAILED = -3005,
  AGG_NO_DIFF_STORE = -3006,
};

// Must be held by a std::shared_ptr, since set-up hands out a weak pointer to it. Subclasses can
// replace the set-up, open, close and send steps and hook into pulls through OnPullRequest.
class AggServiceClient : public AggSvcReceiver, public std::enable_shared_from_this<AggServiceClient> {
 public:
  // Hides the status message type T, so that adapters for different message types fit in one map
  // and the handlers can call them without knowing T.
  class Adapter {
   public:
    virtual ~Adapter() = default;
    // Each throws std::bad_function_call when its callback is empty.
    virtual void RunVerticalCb(const PullTargetList& targets, std::vector<std::string>& payloads) = 0;
    virtual void RunPollStatsCb(PollStatType type, std::shared_ptr<IStatsStoreFactory> factory) = 0;
    virtual void RunOnDemandStatsCb(const TargetContextList& targets, std::shared_ptr<IStatsStoreFactory> factory) = 0;
    virtual void RunOnDemandStatsNewCb(const TargetContextNewList& targets,
                                       std::shared_ptr<IStatsStoreFactory> factory) = 0;
    // Lets a handler refuse a status pull up front, where RunVerticalCb would throw.
    virtual bool HasStatusCb() const = 0;
  };

  // Holds up to four callbacks for one message type. RegisterStatusHandler sets statusCb alone and
  // leaves the other three empty, so their Run methods throw on such an adapter.
  template <typename T>
  class VerticalAdapter : public Adapter {
   public:
    using StatusCb = std::function<void(const PullTargetList&, std::vector<std::shared_ptr<T>>&)>;

    void RunVerticalCb(const PullTargetList& targets, std::vector<std::string>& payloads) override;
    void RunPollStatsCb(PollStatType type, std::shared_ptr<IStatsStoreFactory> factory) override {
      // The factory is the callback's output: the vertical writes its statistics into it, and the
      // caller encodes the same object once the callback is back.
      pollStatsCb(type, std::move(factory));
    }
    void RunOnDemandStatsCb(const TargetContextList& targets, std::shared_ptr<IStatsStoreFactory> factory) override {
      onDemandStatsCb(targets, std::move(factory));
    }
    void RunOnDemandStatsNewCb(const TargetContextNewList& targets,
                               std::shared_ptr<IStatsStoreFactory> factory) override {
      onDemandStatsNewCb(targets, std::move(factory));
    }
    bool HasStatusCb() const override { return bool(statusCb); }

    StatusCb statusCb;
    PollStatsCb pollStatsCb;
    OnDemandStatsCb onDemandStatsCb;
    OnDemandStatsNewCb onDemandStatsNewCb;
  };

  // The vertical must not be null: its name and settings are read later without a test.
  explicit AggServiceClient(std::shared_ptr<Vertical> vertical);
  ~AggServiceClient() override;
  AggServiceClient(const AggServiceClient&) = delete;
  AggServiceClient& operator=(const AggServiceClient&) = delete;

  // Returns AGG_OK or a negative status. Comes before OpenAggServiceClient, which fails while
  // there is no message client.
  virtual int32_t SetupAggServiceClient(AsioOznProvider& provider);
  virtual int32_t OpenAggServiceClient();
  virtual void CloseAggServiceClient();
  void SetMPVersion(uint32_t major, uint32_t minor) override;
  int32_t ProcessReceivedMessage(const uint8_t* data, int32_t length, const MsgMetadata& metadata) override;
  // The message client of the vertical's application; empty on failure.
  virtual std::shared_ptr<AggSvcMessageClient> CreateMpaClientStub(AsioOznProvider& provider);
  // AGG_OK means that the message was queued; sending happens later on the dispatcher thread.
  virtual int32_t CreateAndEnqueueMpaMessageTask(const std::string& payload, const MsgMetadata& metadata);
  // Hook for subclasses, called with the raw request just before a vertical's callback runs. A
  // status pull calls it once for each entry that reaches its callback, so one request can trigger
  // it several times.
  virtual void OnPullRequest(const uint8_t* data, int32_t length, const MsgMetadata& metadata) {}

  // T cannot be deduced from the callback and has to be named in the call.
  template <typename T>
  int32_t RegisterStatusHandler(typename VerticalAdapter<T>::StatusCb callback);
  int32_t RegisterPollStatsHandler(PollStatsCb callback);
  // The first callback serves targets given by type and parent, the second those given by a stat
  // type. A single pull runs at most one of them.
  int32_t RegisterOnDemandStatsHandler(OnDemandStatsCb callback, OnDemandStatsNewCb callback_new);

  const std::shared_ptr<Vertical>& vertical() const { return vertical_; }
  const DeltaWorker& deltaWorker() const { return deltaWorker_; }
  // Null until a summation response has been stored. The result refers to the member itself, so
  // copy the pointer to keep the response.
  const std::shared_ptr<SummationStatsResponseMsg>& lastSummationResponse() const { return lastResponse_; }

 private:
  int32_t StartMpaDispatcherThread();
  void StopMpaDispatcherThread();
  // Takes over the task. A null task or a missing dispatcher gives AGG_NO_DISPATCHER, and the task
  // is then destroyed with the argument.
  int32_t DispatchMpaMessageTask(std::unique_ptr<MpaMessageTask> task);
  bool GetResponse(const uint8_t* data, int32_t length, const MsgMetadata& metadata, Adapter& adapter,
                   std::shared_ptr<SummationStatsResponseMsg>& response, bool keep_as_baseline);
  // Callers treat null as "nothing registered under this key".
  Adapter* FindAdapter(const std::string& key) const;
  void FillTypeTable();

  int32_t VerticalPullRequestHandler(const uint8_t* data, int32_t length, const MsgMetadata& metadata);
  int32_t SummationStatsRequestHandler(const uint8_t* data, int32_t length, const MsgMetadata& metadata);
  int32_t OverwriteStatsRequestHandler(const uint8_t* data, int32_t length, const MsgMetadata& metadata);
  int32_t OnDemandStatsRequestHandler(const uint8_t* data, int32_t length, const MsgMetadata& metadata);
  int32_t SummationResponseFor(int32_t status, const uint8_t* data, int32_t length, const MsgMetadata& metadata,
                               Adapter& adapter, std::shared_ptr<SummationStatsResponseMsg>& response);
  int32_t SummationDelta(const uint8_t* data, int32_t length, const MsgMetadata& metadata, Adapter& adapter,
                         std::shared_ptr<SummationStatsResponseMsg>& response);
  // The handler argument serves the log lines only; type becomes the message type of the answer.
  int32_t EnqueueStatsResponse(const char* handler, const char* type, const google::protobuf::MessageLite& response,
                               const MsgMetadata& request);
  // Points into the vertical's own string, so it is valid only while that name lives and is
  // unchanged.
  const char* name() const { return vertical_->name.c_str(); }

  // Shared with the code that passed it in: SetMPVersion writes the version into this object,
  // where other holders see it too.
  std::shared_ptr<Vertical> vertical_;
  std::shared_ptr<AggSvcMessageClient> messageClient_;
  // Keyed by message type name, with one adapter for each name; the map owns the adapters.
  std::unordered_map<std::string, std::unique_ptr<Adapter>> handlers_;
  DeltaWorker deltaWorker_;
  // The baseline for deltas. Set-up starts it from baselineNewTargets alone, GetResponse may
  // replace it with freshly collected maps, and SetMPVersion resets it. It is null before set-up,
  // hence the test there.
  std::shared_ptr<DiffStoreFactoryImpl> diffStore_;
  std::shared_ptr<SummationStatsResponseMsg> lastResponse_;
  // Starts as an invalid request; closing the client sets it to DELTA_MP_FIRST_OR_RESET_REQUEST,
  // so the state from before a close is not carried over.
  int32_t lastResponseStatus_ = DELTA_INVALID_REQUEST;
  // Null means that no dispatcher runs; start, stop and dispatch all decide by this, so use it
  // only with dispatcherMutex_ held.
  std::unique_ptr<TaskThread> mpaDispatcherThread_;
  // The receive thread queues answers while the owner's thread may stop the
  // dispatcher (a close during a pull).
  std::mutex dispatcherMutex_;
  // Maps a requested target type to the key of its adapter in handlers_. A type without an entry
  // serves as its own key.
  std::map<std::string, std::string> typeTable_;
};

}  // namespace ozn::exporter

#include "exporter/aggsvc/agg_service_client_inl.h"
