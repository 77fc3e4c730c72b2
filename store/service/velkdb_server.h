// The store service VelkDb: every rpc handler of the store belongs to this
// one object, which also holds the store's state between calls (transaction
// id and log size in the core, VDbs, subscriptions).
//
// Construction is the store's start-up recovery: the transaction id, log size
// and statistics, the VDb names, then the flush of the ephemeral types, all
// before any client can connect. A recovery that would let transaction ids
// run backwards throws instead.
//
// Everything runs on the provider's one dispatcher thread: no member is
// locked.
//
// Handlers live in files by area: write streams (write_streams.cc), VDbs and
// the log (vdb_log_handlers.cc), reads, monitors and notification
// (read_handlers.cc, which also defines the read side's own state).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/metrics/metric_key.h"
#include "common/metrics/metric_value.h"
#include "common/metrics/registry.h"
#include "store/server/db_access.h"
#include "store/server/object.h"
#include "store/server/schema.h"
#include "store/server/store_core.h"
#include "store/server/subscriptions.h"
#include "store/server/vdb_registry.h"
#include "store/server/write_requests.h"
#include "store/service/identity.h"
#include "store/service/log_syncer.h"
#include "talvor/ozn/velkdb/velkdb.rpc.pb.h"

namespace ozn::velkdb {

inline constexpr char kStoreServerClientId[] = "store-server";
inline constexpr uint32_t kHighestVDbId = 65535;
// A write stream is held whole until the client ends it; past this many
// request bytes the call is refused.
inline constexpr size_t kDefaultMaxWriteStreamBytes = size_t{256} << 20;

// State of the read side (monitors and their calls), defined with its handlers.
class ReadSide;
class ReadService;
class MonitorService;
struct ReadSideDeleter {
  void operator()(ReadSide* side) const;
};

class VelkDbServer : public talvor::ozn::velkdb::VelkDb::Service {
 public:
  template <class Resp>
  using Handle = boost::intrusive_ptr<rpc::CallHandle<Resp>>;

  VelkDbServer(Schema& schema, DbAccess& db, uint64_t max_log_size, metrics::MetricRegistry& metrics,
               ClientCertificateMap& certificates, bool disable_flush_ephemeral, uint32_t highest_vdb_id);
  ~VelkDbServer() override;
  VelkDbServer(const VelkDbServer&) = delete;
  VelkDbServer& operator=(const VelkDbServer&) = delete;

  // Write streams: each call becomes one transaction when the client ends it.
  rpc::CallObserver<talvor::ozn::velkdb::PutRequestMsg>* Put(
      rpc::CallContext* context, const Handle<talvor::ozn::velkdb::PutResponseMsg>& handle) override;
  rpc::CallObserver<talvor::ozn::velkdb::DeleteRequestMsg>* Delete(
      rpc::CallContext* context, const Handle<talvor::ozn::velkdb::DeleteResponseMsg>& handle) override;
  rpc::CallObserver<talvor::ozn::velkdb::FlushRequestMsg>* Flush(
      rpc::CallContext* context, const Handle<talvor::ozn::velkdb::FlushResponseMsg>& handle) override;
  rpc::CallObserver<talvor::ozn::velkdb::PatchRequestMsg>* Patch(
      rpc::CallContext* context, const Handle<talvor::ozn::velkdb::PatchResponseMsg>& handle) override;
  rpc::CallObserver<talvor::ozn::velkdb::CopyRequestMsg>* Copy(
      rpc::CallContext* context, const Handle<talvor::ozn::velkdb::CopyResponseMsg>& handle) override;
  rpc::CallObserver<talvor::ozn::velkdb::FlushByBlockIdRequestMsg>* FlushByBlockId(
      rpc::CallContext* context, const Handle<talvor::ozn::velkdb::FlushByBlockIdResponseMsg>& handle) override;
  rpc::CallObserver<talvor::ozn::velkdb::ModifyRequestMsg>* Modify(
      rpc::CallContext* context, const Handle<talvor::ozn::velkdb::ModifyResponseMsg>& handle) override;

  // Reads and monitors (read_handlers.cc).
  void Get(rpc::CallContext* context, const talvor::ozn::velkdb::GetRequestMsg& request,
           const Handle<talvor::ozn::velkdb::GetResponseMsg>& handle) override;
  void Query(rpc::CallContext* context, const talvor::ozn::velkdb::QueryRequestMsg& request,
             const Handle<talvor::ozn::velkdb::QueryResponseMsg>& handle) override;
  void Monitor(rpc::CallContext* context, const talvor::ozn::velkdb::MonitorRequestMsg& request,
               const Handle<talvor::ozn::velkdb::MonitorResponseMsg>& handle) override;
  void ConfigureMonitor(rpc::CallContext* context, const talvor::ozn::velkdb::ConfigureMonitorRequestMsg& request,
                        const Handle<talvor::ozn::velkdb::ConfigureMonitorResponseMsg>& handle) override;

  // VDbs and the log (vdb_log_handlers.cc).
  void CreateVDb(rpc::CallContext* context, const talvor::ozn::velkdb::CreateVDbRequestMsg& request,
                 const Handle<talvor::ozn::velkdb::CreateVDbResponseMsg>& handle) override;
  void DeleteVDb(rpc::CallContext* context, const talvor::ozn::velkdb::DeleteVDbRequestMsg& request,
                 const Handle<talvor::ozn::velkdb::DeleteVDbResponseMsg>& handle) override;
  void GetVDbId(rpc::CallContext* context, const talvor::ozn::velkdb::GetVDbIdRequestMsg& request,
                const Handle<talvor::ozn::velkdb::GetVDbIdResponseMsg>& handle) override;
  void GetTransactionLogs(rpc::CallContext* context, const talvor::ozn::velkdb::GetTransactionLogsRequestMsg& request,
                          const Handle<talvor::ozn::velkdb::GetTransactionLogsResponseMsg>& handle) override;
  void GetMerkleTree(rpc::CallContext* context, const talvor::ozn::velkdb::GetMerkleTreeRequestMsg& request,
                     const Handle<talvor::ozn::velkdb::GetMerkleTreeResponseMsg>& handle) override;

  // Tells the monitors what a committed transaction changed; runs after the
  // writer has been answered (read_handlers.cc).
  // Consumes the lists (notification orders them in place).
  void NotifyMonitors(uint64_t txn_id, ObjectChanges updated, ObjectChanges deleted);
  // A deleted VDb ends its monitors with ABORTED (read_handlers.cc).
  void EndMonitorsOfVDb(VDbId vdb);

  // The write path of one ended stream: one transaction over `requests`.
  // The status goes to the caller; on success the monitors are told after.
  template <class Resp>
  void ProcessWrites(const char* operation, const std::string& client_id, const Handle<Resp>& handle,
                     std::vector<std::unique_ptr<google::protobuf::Message>> requests);

  Schema& schema() { return schema_; }
  DbAccess& db() { return db_; }
  metrics::MetricRegistry& metrics() { return metrics_; }
  ClientCertificateMap& certificates() { return certificates_; }
  StoreCore& core() { return core_; }
  VDbRegistry& vdbs() { return vdbs_; }
  SubscriptionsManager& subscriptions() { return subscriptions_; }
  ReadSide& read_side() { return *read_side_; }
  ReadService& reads();
  MonitorService& monitors();
  uint32_t highest_vdb_id() const { return highest_vdb_id_; }

  size_t max_write_stream_bytes() const { return max_write_stream_bytes_; }
  void set_max_write_stream_bytes(size_t bytes) { max_write_stream_bytes_ = bytes; }

  // Runs work later on the server's dispatcher thread; it is called from
  // other threads too. With a runner, synced transactions share syncs: each
  // is written at once (later transactions read it) and answered once a sync
  // of the database log has made it durable; the sync runs on a thread of its
  // own while the dispatcher goes on when writers overlap, and on the
  // dispatcher for a lone one. Without one, each synced write syncs alone.
  using Runner = std::function<void(std::function<void()>)>;
  void set_deferred_runner(Runner runner);

 private:
  // The write path's metrics of one operation, all made at construction.
  struct WriteMetrics {
    metrics::Metric<metrics::LatencyCounter> preprocess, process;
    metrics::Metric<metrics::UnitCounter> count, size;
  };
  void MakeWriteMetrics();
  WriteMetrics& write_metrics(const char* operation);

  static std::unique_ptr<ReadSide, ReadSideDeleter> NewReadSide(VelkDbServer& server);
  void FlushEphemeralObjects();
  // Answers (and notifications) in commit order: after the pending sync, if any.
  void Finish(bool synced, std::function<void(const rpc::Status&)> finish);
  // Runs behind the work that the loop already holds: a synced transaction
  // found alone there, with no sync under way, is synced on this thread,
  // sparing the two thread hand-offs of the syncer; more go to the syncer.
  void StartSync();
  // A sync covering the writes up to `mark` ended.
  void CompleteSync(uint64_t mark, const DbStatus& synced);
  // Answers what a sync of the syncer made durable, before its report, which
  // waits behind the requests that the loop holds, arrives.
  void AnswerSynced();

  Schema& schema_;
  DbAccess& db_;
  metrics::MetricRegistry& metrics_;
  ClientCertificateMap& certificates_;
  const uint32_t highest_vdb_id_;
  StoreCore core_;
  VDbRegistry vdbs_;
  SubscriptionsManager subscriptions_;
  BodyDecoders decoders_;
  size_t max_write_stream_bytes_ = kDefaultMaxWriteStreamBytes;
  std::map<std::string, WriteMetrics, std::less<>> write_metrics_;
  Runner defer_;
  struct Waiting {
    bool synced;  // needs a sync; otherwise waits only for its turn
    uint64_t mark;
    std::function<void(const rpc::Status&)> finish;
  };
  // In commit order.
  std::deque<Waiting> awaiting_sync_;
  uint64_t marks_ = 0;
  // Marks handed to the syncer and the highest it reported: a sync of its
  // own is under way while they differ.
  uint64_t syncer_asked_ = 0, syncer_reported_ = 0;
  // Synced transactions the last sync covered: more than one means writers
  // overlap, and their syncs are shared on the syncer.
  size_t last_batch_ = 0;
  bool sync_start_posted_ = false;
  std::unique_ptr<ReadSide, ReadSideDeleter> read_side_;
  // Last: its thread ends before the state that its results reach.
  std::unique_ptr<LogSyncer> syncer_;
};

}  // namespace ozn::velkdb
