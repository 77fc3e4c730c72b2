// The agent's one client of the local configuration store ("cfg-agent",
// module 101, virtual database 1).
//
// Following the store: Start registers 40 monitor statements (a 41st,
// CORVANE_CHANNEL_VIF_CONFIG, joins after every corvane global update). Each
// monitor update runs its type's decoder and the rows go to the pending
// batch of every component its type feeds. At the end of each store
// transaction the batch is finished (reverse updates cancel, group
// relations become container rows, config rows deletes first) and pushed on
// the dispatcher queue; the first one after the channel comes up is the full
// synchronisation and names all nine components.
//
// Writing back: PutMessageList and the typed writers copy (or move) their
// requests to the write queue and return; one work item (WriteMessageList) hands the
// lists to the library's Modify in order.
//
// Concurrency contract:
// - The library calls MonitorUpdateCB, MonitorBarrierCB and ChannelStatusCB
//   on its threads with its recursive mutex held, one at a time, in stream
//   order. That mutex is this object's (held in a guard the callbacks share,
//   so it outlives the object while the library may still call): the
//   pending batch, the container map and the statement list are touched
//   only under it. RegisterCorvaneVifMonitor re-enters the library under it.
// - Stop takes the same mutex: once it returns no callback runs and none
//   will touch this object; the write queue is closed, so the write loop
//   ends after handing over what was queued.
// - PutMessageList and the writers may be called from any thread.
// - The dispatcher queue is the only hand-over to the dispatcher's thread;
//   every pushed batch is a copy owned by the queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "agents/config/runtime/msg_queue.h"
#include "agents/config/statecache/component.h"
#include "common/core/ref_counted.h"
#include "rpc/core/status.h"
#include "talvor/ozn/velkdb/velkdb.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_l3.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_realization.pb.h"

namespace ozn {
class AsioOznProvider;
namespace velkdb {
class VelkDbClient;
class VelkDbClientInterface;
}  // namespace velkdb
}  // namespace ozn

namespace CfgAgent {

using DispatchQueue = MsgQueue<Batch>;
using ModifyRequestList = std::list<talvor::ozn::velkdb::ModifyRequestMsg>;
using WriteQueue = MsgQueue<ModifyRequestList>;
using BatchMap = std::map<ComponentType, UpdateList>;

// What components that only write to the store hold.
class IVelkdbClient {
 public:
  virtual void PutMessageList(const ModifyRequestList& requests) = 0;
  // A list the caller no longer needs: the queue takes it without a copy.
  virtual void PutMessageList(ModifyRequestList&& requests) {
    PutMessageList(static_cast<const ModifyRequestList&>(requests));
  }
  virtual void RegisterCorvaneVifMonitor() = 0;
  virtual ~IVelkdbClient() = default;
};

class VelkdbClient : public ozn::RefCounted<VelkdbClient, ozn::IRefCountable>, public IVelkdbClient {
 public:
  static constexpr const char* CLIENT_ID = "cfg-agent";
  static constexpr const char* STORE_ENDPOINT = "tcp://127.0.0.1:2480";
  static constexpr uint32_t MODULE_ID = 101;
  static constexpr uint16_t VDB_ID = 1;
  using EchoCallback = std::function<void(const std::string&, const ozn::rpc::Status&)>;

  // Without a provider there is no store connection (tests of the intake
  // and the writers): written lists stay in the write queue.
  VelkdbClient(std::shared_ptr<DispatchQueue> queue, ozn::AsioOznProvider* provider,
               const std::string& endpoint = STORE_ENDPOINT);
  ~VelkdbClient() override;

  void Start();
  void Stop();

  // Writing back (never waits for the store).
  void PutMessageList(const ModifyRequestList& requests) override;
  void PutMessageList(ModifyRequestList&& requests) override;
  void WriteProcessedBarrier(uint32_t verticalId, uint64_t barrierNumber);
  void WriteRuntimeStatus(uint32_t componentId, const std::list<talvor::ozn::velkdb::RealizationErrorMsg>& errors);
  void WriteSiServiceVmStatus(const std::string& vif, bool active);
  void PutObject(const talvor::ozn::velkdb::LogRouterPortDadStateMsg& state);
  void DeleteObject(const talvor::ozn::velkdb::LogRouterPortDadStateMsg& state);
  void PatchDadState(const talvor::ozn::velkdb::LogRouterPortDadStateMsg& state);
  // The write loop (a work item for the life of the client).
  void WriteMessageList();

  void RegisterCorvaneVifMonitor() override;
  bool Echo(const std::string& text, const EchoCallback& callback);
  // Steady-clock seconds of the last transaction end; 0 before the first.
  uint64_t GetLastUpdateTime() const { return lastUpdateTime_; }

  // The library's callbacks (called with the guard's mutex held).
  void MonitorUpdateCB(const talvor::ozn::velkdb::MonitorUpdateMsg& update);
  void MonitorBarrierCB();
  void ChannelStatusCB(bool up);

  // Transaction-end finishing of a batch, in this order.
  void MergeUpdates(BatchMap& batch);
  void RevertUPMContainerMapping(BatchMap& batch);
  static void SortConfigCacheUpdates(BatchMap& batch);
  static bool CompareVelkDBUpdateMsg(const VelkDBUpdateMsg& a, const VelkDBUpdateMsg& b);
  static bool IsReverseOperation(uint32_t earlier, uint32_t later);

  // The statements Start registers, in order.
  static std::vector<talvor::ozn::velkdb::MonitorStatementMsg> BuildMonitorStatements();
  size_t RegisteredStatementCount();

  std::shared_ptr<ozn::velkdb::VelkDbClientInterface> GetClientInterface() const;
  const std::shared_ptr<WriteQueue>& GetWriteQueue() const { return writeQueue_; }
  const std::shared_ptr<DispatchQueue>& GetDispatchQueue() const { return queue_; }

 private:
  using Lock = std::lock_guard<std::recursive_mutex>;

  // What the library's callbacks hold: the mutex it runs them under, and
  // this object until it stops.
  struct CallbackGuard {
    std::recursive_mutex mutex;
    VelkdbClient* self = nullptr;
  };

  void RegisterMonitors();
  // Adds the rows to the component's pending list; `last`: they are moved.
  void AppendComponentRows(UpdateList& rows, ComponentType component, bool last);

  const uint32_t moduleId_ = MODULE_ID;
  std::atomic<bool> connected_{false};
  std::atomic<bool> fullSyncDone_{false};
  std::vector<talvor::ozn::velkdb::MonitorStatementMsg> registeredStatements_;  // under the guard's mutex
  BatchMap pendingBatch_;                                                        // under the guard's mutex
  std::shared_ptr<CallbackGuard> guard_;
  std::shared_ptr<ozn::velkdb::VelkDbClient> client_;
  std::shared_ptr<DispatchQueue> queue_;
  // Container key -> its member ports, across transactions; under the guard's mutex.
  std::unordered_map<std::string, std::list<std::string>> containerMembers_;
  std::atomic<uint64_t> lastUpdateTime_{0};
  std::shared_ptr<WriteQueue> writeQueue_;
  bool stopped_ = false;  // under the guard's mutex
};

}  // namespace CfgAgent
