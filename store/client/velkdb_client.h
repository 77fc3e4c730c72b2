// The store client every agent links: one logical connection to one store
// server endpoint, over three stubs (store, store operations, daemon
// health) obtained in turn with back-off. Writes are queued and merged into
// one client-streaming Modify call at a time; monitors are one server
// stream per VDb, merged from the statements of every module; reads and VDb
// calls are one-shot.
//
// All state is guarded by one recursive mutex (the caller's or the
// client's own). Stub results, timers, monitor updates, transaction ends,
// channel status and modify completions run on the provider's dispatcher
// with that mutex held; the callbacks of Get, Query, the VDb calls and Echo
// run without it. The client is always owned by a shared pointer, and
// every asynchronous callback holds only a weak reference to it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/uuid/uuid.hpp>

#include "common/core/retry.h"
#include "common/core/timer.h"
#include "common/metrics/metric_key.h"
#include "common/metrics/metric_value.h"
#include "rpc/binding/call_handle.h"
#include "rpc/core/context.h"
#include "rpc/net/endpoint.h"
#include "store/client/velkdb_client_interface.h"
#include "talvor/ozn/daemon/health.rpc.pb.h"
#include "talvor/ozn/velkdb/velkdb.rpc.pb.h"

namespace ozn {
class AsioOznProvider;
namespace rpc {
class AsioOznRpcProvider;
class StubFactory;
enum class StubCreationStatus : int;
}  // namespace rpc
}  // namespace ozn

namespace ozn::velkdb {

class VelkDbClient : public VelkDbClientInterface, public std::enable_shared_from_this<VelkDbClient> {
 public:
  enum State : int {
    NONE = 0,
    INIT = 1,
    CONNECTING = 2,
    REQUEST_OPS_STUB = 3,
    REQUEST_DAEMON_HEALTH_STUB = 4,
    CONNECTED = 5,
    DISCONNECTED = 6,
    ERROR = 7,
  };

  using OnVersionMismatch = std::function<void(const ObjectType&)>;

  static constexpr const char* kPendingRequestGauge = "/ozn/velkdb/client/pending_request/count";
  static constexpr int64_t kMaxRetryDelayMs = 5000;
  static constexpr int64_t kSchemaVersionTimeoutMs = 1000;

  VelkDbClient(const std::string& client_id, const net::Endpoint& endpoint, AsioOznProvider& provider,
               std::recursive_mutex* mutex, bool create_default_session, bool enable_monitor_sessions,
               bool check_schema_version);
  ~VelkDbClient() override;
  VelkDbClient(const VelkDbClient&) = delete;
  VelkDbClient& operator=(const VelkDbClient&) = delete;

  bool RegisterMonitorCallback(uint32_t module_id, const UpdateCallback& on_update,
                               const TransactionEndCallback& on_transaction_end, uint16_t vdb_id) override;
  void AddChannelStatusCallback(const ChannelStatusCallback& cb) override;
  bool AddMonitorSession(uint16_t vdb_id) override;
  bool RemoveMonitorSession(uint16_t vdb_id) override;
  bool EnableMonitorSessionCreation() override;
  bool ConfigureMonitor(const std::vector<MonitorStatementMsg>& add, const std::vector<MonitorStatementMsg>& remove,
                        uint32_t module_id, uint16_t vdb_id) override;
  bool UpdateMonitor(const std::vector<MonitorStatementUpdateMsg>& updates, uint16_t vdb_id) override;
  bool GetServerSchemaVersion(const SchemaVersionCallback& cb) override;
  void Modify(const std::vector<ModifyRequestMsg>& requests, const DoneCallback& done) override;
  // The same, taking the requests without a copy (a large batch is
  // thousands of messages).
  void Modify(std::vector<ModifyRequestMsg>&& requests, const DoneCallback& done);
  void ModifyWithStatus(const std::vector<ModifyRequestMsg>& requests, const StatusDoneCallback& done) override;
  bool Get(const std::vector<ObjectRequestMsg>& requests, const ObjectsCallback& cb, uint16_t vdb_id) override;
  bool Query(const StatementMsg& statement, const ObjectsCallback& cb, uint16_t vdb_id) override;
  bool CreateVDb(const std::string& vdb_name, const CreateVDbCallback& cb) override;
  bool DeleteVDb(const std::string& vdb_name, const StatusCallback& cb, uint16_t vdb_id) override;
  bool GetVDbId(const std::string& vdb_name, const VDbIdCallback& cb) override;
  bool Echo(const std::string& text, const EchoCallback& cb) override;
  // Starts connecting and waits until the client is connected.
  void Start() override;
  // Starts connecting without waiting.
  void StartAsync();

  // False (and the first constraint stays) when the type has one already.
  bool SetVersionConstraint(ObjectType type, const std::string& min_version, const OnVersionMismatch& on_mismatch);
  bool CheckVersionConstraint(ObjectType type);
  void NotifyChannelStatus(bool up);
  bool IsPendingModificationReqEmpty();

  State state();
  std::string server_schema_version();
  // The monitor id of a VDb's session, empty without one.
  std::string MonitorId(uint16_t vdb_id);
  const std::string& client_id() const { return client_id_; }

  static const char* to_string(State state);

  // Ends the process when the server refuses a batch for good (status 1).
  // The default flushes stdio and ends at once, without static destructors
  // that would race the dispatcher threads; a daemon or a test may replace
  // it before any client runs. A replacement that returns leaves the
  // refused batch pending and unsent.
  using ProcessExit = std::function<void(int status)>;
  static void SetProcessExit(ProcessExit exit);
  static void DefaultProcessExit(int status);

 private:
  // A caller's callback as given: plain ones hear of acceptance only.
  struct ModifyDone {
    DoneCallback accepted;
    StatusDoneCallback answered;
  };
  struct PendingModification {
    std::vector<ModifyRequestMsg> requests;
    std::vector<ModifyDone> done;
    bool sent = false;
  };
  struct MonitorSession {
    std::string id;
    // Told apart from its predecessors, whose late answers are ignored.
    uint64_t generation = 0;
    boost::intrusive_ptr<rpc::CallHandle<talvor::ozn::velkdb::MonitorRequestMsg>> call;
    // Back-off of set-ups the server ended at once.
    RetryPolicy retry_policy{std::chrono::milliseconds(kMaxRetryDelayMs)};
    boost::shared_ptr<Timer> retry_timer;
  };
  class ModifyResponseObserver;
  class MonitorResponseObserver;
  class ConfigureMonitorResponseObserver;
  class SchemaVersionObserver;
  using Lock = std::lock_guard<std::recursive_mutex>;
  using Weak = std::weak_ptr<VelkDbClient>;

  // Connection state machine; the lock is held.
  void ChangeState(State next);
  void OnEnter(State state);
  void OnExit(State state);
  void FinishConnection();
  void RequestStub();
  void RequestOpsStub();
  void RequestDaemonHealthStub();
  void ScheduleStubRetry(const char* failure_line, bool warning, void (*retry)(const Weak&));
  void SetStub(const boost::optional<talvor::ozn::velkdb::VelkDb::Stub>& stub, rpc::StubCreationStatus status);
  void SetOpsStub(const boost::optional<talvor::ozn::velkdb::VelkDbOps::Stub>& stub, rpc::StubCreationStatus status);
  void SetDaemonHealthStub(const boost::optional<talvor::ozn::daemon::DaemonHealth::Stub>& stub,
                           rpc::StubCreationStatus status);
  static void OnRpcStreamDown_(const Weak& self, const boost::uuids::uuid& stream, rpc::CloseReason reason);
  void VelkDbServerSchemaVersionHandler(const std::string& version, const rpc::Status& status);
  void GetServerSchemaVersionTimeoutHandler();
  bool AllStubsHeld() const;

  // Writes; the lock is held.
  void EnqueueModification(std::vector<ModifyRequestMsg> requests, ModifyDone done);
  void SendModifyRequest();
  void ModifyMsgVersionCheck(std::vector<ModifyRequestMsg>* requests);
  // The answer to the sent batch at the front of the queue.
  void OnModifyStatus(const rpc::Status& status);
  void ScheduleModifyResend();
  void PurgeVDbFromPending(uint16_t vdb_id);

  // Monitors; the lock is held.
  void GenerateMonitorId(uint16_t vdb_id);
  void SetupMonitors();
  void SetupMonitor(uint16_t vdb_id);
  void ScheduleMonitorSetup(uint16_t vdb_id);
  void OnMonitorResponse(uint16_t vdb_id, uint64_t generation, const talvor::ozn::velkdb::MonitorResponseMsg& msg);
  void OnMonitorStatus(uint16_t vdb_id, uint64_t generation, const rpc::Status& status);
  void NotifyModules(uint16_t vdb_id, const MonitorUpdateMsg& update);
  bool HasSessionOrDefault(uint16_t vdb_id);
  void SendMonitorConfiguration(talvor::ozn::velkdb::ConfigureMonitorRequestMsg* request, uint16_t vdb_id);

  std::string client_id_;
  net::Endpoint endpoint_;
  rpc::ClientContext context_;
  std::unordered_map<uint16_t, MonitorSession> monitor_sessions_;
  TimerFactory& timers_;
  rpc::AsioOznRpcProvider& rpc_;
  // Shared with every creation in flight, which may end after the client.
  std::shared_ptr<rpc::StubFactory> stub_factory_;
  boost::optional<talvor::ozn::velkdb::VelkDb::Stub> store_stub_;
  boost::optional<talvor::ozn::velkdb::VelkDbOps::Stub> ops_stub_;
  boost::optional<talvor::ozn::daemon::DaemonHealth::Stub> health_stub_;
  boost::shared_ptr<Timer> retry_timer_;
  RetryPolicy retry_policy_;
  std::unordered_map<uint16_t, std::unordered_map<uint32_t, UpdateCallback>> update_callbacks_;
  std::unordered_map<uint16_t, std::unordered_map<uint32_t, TransactionEndCallback>> transaction_end_callbacks_;
  std::vector<ChannelStatusCallback> channel_status_callbacks_;
  std::unordered_map<uint16_t, std::map<int, std::string>> monitor_statements_;
  std::unordered_map<uint16_t, std::unordered_map<int, std::set<uint32_t>>> monitored_types_;
  std::unordered_map<uint16_t, std::set<uint32_t>> notified_modules_;
  std::list<PendingModification> pending_modification_requests_;
  metrics::Metric<metrics::UnitCounterT<unsigned long>> pending_gauge_;
  // Back-off of batches whose stream was lost while the store stub is still
  // held; reset by a success or a new connection.
  RetryPolicy modify_retry_policy_;
  boost::shared_ptr<Timer> modify_retry_timer_;
  std::recursive_mutex* mutex_;
  bool owns_mutex_;
  bool create_default_session_;
  bool monitor_session_creation_enabled_;
  std::condition_variable_any connected_;
  bool check_schema_version_;
  boost::shared_ptr<Timer> schema_version_timer_;
  std::string server_schema_version_;
  std::unordered_map<int, std::pair<std::string, OnVersionMismatch>> version_constraints_;
  State state_ = NONE;
  State next_state_ = NONE;
};

}  // namespace ozn::velkdb
