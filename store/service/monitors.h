// Monitors: long-lived streams through which clients watch object types of
// one VDb. A monitor starts with the objects its statements select now and
// then hears of every committed transaction that touches them, one batch of
// updates per transaction, parents before children, removals last.
//
// A monitor's state is read when its request arrives; the monitor takes
// effect (subscriptions, state sent) only once every transaction committed
// before it has been notified, so that it hears of each later one exactly
// once and of none its state holds. Requests for one monitor take effect in
// arrival order.
//
// Everything runs on the server's one dispatcher thread: no locks.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "common/metrics/metric_value.h"
#include "common/metrics/registry.h"
#include "rpc/binding/call_context.h"
#include "rpc/binding/call_handle.h"
#include "rpc/core/peer_bytes.h"
#include "store/server/object.h"
#include "store/service/initial_sync.h"
#include "store/service/read_service.h"
#include "store/server/selection.h"
#include "store/server/statements.h"
#include "talvor/ozn/velkdb/velkdb.pb.h"

namespace ozn::velkdb {

class Schema;
class StoreCore;
class SubscriptionsManager;
class VDbRegistry;

// The checked statement of one object type.
struct MonitorStatementEntry {
  std::string type;
  // Select wrapper bytes; empty selects whole objects.
  std::string select;
  bool include_old_values = false;
  std::vector<WhereClause> wheres;
};
using MonitorStatementEntries = std::map<std::string, MonitorStatementEntry>;
// What the added statements and where clauses select now, to be read as the
// monitor's stream takes it.
using InitialClauses = std::vector<InitialSync::TypeClauses>;

// What a monitor's connection may hold for a peer that does not read before
// the monitor ends.
inline constexpr size_t kDefaultMaxMonitorBacklogBytes = size_t{256} << 20;

// 36 characters, lowercase hexadecimal in groups 8-4-4-4-12.
std::string UuidToString(const unsigned char bytes[16]);

class MonitorService {
 public:
  using ResponseHandle = boost::intrusive_ptr<rpc::CallHandle<talvor::ozn::velkdb::MonitorResponseMsg>>;
  using Statements = google::protobuf::RepeatedPtrField<talvor::ozn::velkdb::MonitorStatementMsg>;
  using UpdateStatements = google::protobuf::RepeatedPtrField<talvor::ozn::velkdb::MonitorStatementUpdateMsg>;

  // `metrics` may be null.
  MonitorService(const Schema& schema, StoreCore& core, const VDbRegistry& vdbs, SubscriptionsManager& subscriptions,
                 const ReadService& reads, const ClientCertificateMap& certificates,
                 metrics::MetricRegistry* metrics);
  ~MonitorService();

  void Monitor(rpc::CallContext* context, const talvor::ozn::velkdb::MonitorRequestMsg& request,
               const ResponseHandle& handle);
  void ConfigureMonitor(
      rpc::CallContext* context, const talvor::ozn::velkdb::ConfigureMonitorRequestMsg& request,
      const boost::intrusive_ptr<rpc::CallHandle<talvor::ozn::velkdb::ConfigureMonitorResponseMsg>>& handle);
  void OnMonitorCallStatus(const std::string& monitor_id, const rpc::Status& status);

  Status ValidateMonitorStatements(const std::string& client_id, const std::string& monitor_id,
                                   const Statements& statements, MonitorStatementEntries& entries) const;
  Status AddMonitorStatements(const std::string& client_id, const std::string& monitor_id, VDbId vdb,
                              const Statements& statements, const std::set<std::string>& exempt,
                              MonitorStatementEntries& entries, InitialClauses& initial) const;
  Status UpdateMonitorStatements(const std::string& client_id, const std::string& monitor_id, VDbId vdb,
                                 const UpdateStatements& updates, const std::set<std::string>& deleted,
                                 WhereUpdates& update_entries, InitialClauses& initial) const;
  void ConfigureSubscriptions(const std::string& monitor_id, const MonitorStatementEntries& added,
                              const std::set<std::string>& deleted, const WhereUpdates& updates);

  // After every committed transaction; the lists are reordered in place.
  void NotifyMonitors(uint64_t txn_id, ObjectChanges& updated, ObjectChanges& deleted);
  // A deleted VDb ends its monitors with ABORTED.
  void EndMonitorsOfVDb(VDbId vdb);

  bool HasMonitor(const std::string& monitor_id) const { return monitors_.count(monitor_id) != 0; }
  size_t monitor_count() const { return monitors_.size(); }

  // How the store orders work behind its transactions: `waits` tells whether
  // a committed transaction still waits to be notified; `in_turn` runs work
  // once those have been. Without it, work runs at once.
  struct Order {
    std::function<bool()> waits;
    std::function<void(std::function<void()>)> in_turn;
  };
  void set_order(Order order) { order_ = std::move(order); }

  // A monitor whose connection holds more than this for its peer, with what
  // waits behind its initial objects, is ended with RESOURCE_EXHAUSTED
  // instead of being sent the next transaction.
  void set_max_backlog_bytes(size_t bytes) { max_backlog_bytes_ = bytes; }

 private:
  // A monitor's stream, and what waits to go on it in order: the initial
  // objects of statements it was given, read as the stream takes them, and
  // the transactions committed meanwhile, which must follow them.
  struct Outbound {
    std::vector<talvor::ozn::velkdb::MonitorResponseMsg> messages;
    size_t next = 0;
    std::unique_ptr<InitialSync> sync;
    // Once the sync was written (true) or the monitor ended before (false).
    std::function<void(bool written)> done;
  };
  struct MonitorStream {
    explicit MonitorStream(ResponseHandle handle) : handle(std::move(handle)) {}
    ResponseHandle handle;
    std::deque<Outbound> queue;
    rpc::HeldBytes queued;  // of the messages waiting in the queue
    bool pumping = false;
  };
  using StreamPtr = std::shared_ptr<MonitorStream>;
  // Writes on the stream in order; the sync's `done` runs once it is written.
  void Enqueue(const std::string& monitor_id, const StreamPtr& stream, Outbound outbound);
  bool NextOutbound(MonitorStream& stream, talvor::ozn::velkdb::MonitorResponseMsg& message);
  void EndOutbound(const std::string& monitor_id, const StreamPtr& stream, bool all_written);

  struct Batch {
    uint64_t bytes = 0;
    std::vector<talvor::ozn::velkdb::MonitorResponseMsg> messages;
  };
  using Batches = std::unordered_map<std::string, Batch>;
  // The three strings one select gives for one object; reused while
  // consecutive monitors share the select.
  struct SelectCache {
    bool valid = false;
    std::string select;
    std::string value;
    std::string previous;
    std::string op_msg;
  };

  // What one transaction's notices share across its objects: each select
  // parsed once, and the masks of whole-object selects, which are the same
  // for every object of a type.
  struct NoticeMemo {
    std::unordered_map<std::string, std::unique_ptr<google::protobuf::Message>> selects;
    std::unordered_map<std::string, std::unique_ptr<std::string>> whole_masks;
    std::unordered_map<std::string, bool> empty_parses;
    // Masks of selects that keep objects whole, by the fields they mark.
    std::map<std::pair<const google::protobuf::Message*, std::vector<int>>, std::unique_ptr<std::string>> marked_masks;
  };
  // Null for an empty select or one that does not parse: the whole object.
  const google::protobuf::Message* MemoSelect(NoticeMemo& memo, const std::string& wrapper_type,
                                              const std::string& text) const;
  // The mask marking the whole object with `op`; null when the type has no mask.
  const std::string* MemoWholeMask(NoticeMemo& memo, const std::string& wrapper_type, int op) const;
  bool MemoEmptyParses(NoticeMemo& memo, const std::string& type) const;
  // The mask marking `fields` with `op`; null when the type has no mask.
  const std::string* MemoMarkedMask(NoticeMemo& memo, const std::string& wrapper_type,
                                    const google::protobuf::Message* select, int op,
                                    const std::vector<const google::protobuf::FieldDescriptor*>& fields) const;

  void NotifyUpdates(uint64_t txn_id, const ObjectChanges& changes, Batches& batches) const;
  void NotifyDeletes(uint64_t txn_id, const ObjectChanges& changes, Batches& batches) const;
  void NotifyUpdate(const std::string& monitor_id, uint64_t txn_id, const std::string& type, const std::string& value,
                    const std::string& previous, const std::string& op_msg, Batches& batches) const;
  void NotifyDelete(const std::string& monitor_id, uint64_t txn_id, const std::string& type, const std::string& value,
                    const std::string& previous, const std::string& op_msg, Batches& batches) const;
  talvor::ozn::velkdb::MonitorUpdateMsg* NextUpdate(const std::string& monitor_id, uint64_t txn_id,
                                                    Batches& batches) const;
  // Marks what changed between the two copies under `select`; clears the
  // unchanged non-key fields of both. True when anything was marked.
  bool MarkUpdates(const google::protobuf::Message& select, google::protobuf::Message* previous,
                   google::protobuf::Message* next, google::protobuf::Message* mask) const;
  void MarkRepeatedEdits(const google::protobuf::FieldDescriptor* field, const google::protobuf::FieldDescriptor* mask_field,
                         google::protobuf::Message* previous, google::protobuf::Message* next,
                         google::protobuf::Message* mask) const;
  // Drops a monitor whose stream is gone, with its subscriptions.
  void Forget(const std::string& monitor_id);
  // Runs `work` for `monitor_id` in its turn (see Order); true when it waits.
  bool InTurn(const std::string& monitor_id, std::function<void()> work);
  // The monitor's request in its turn ran: starts the next that waited.
  void Release(const std::string& monitor_id);
  // A configuration past its arrival checks; true when it waits its turn.
  bool StartConfigure(const rpc::ServerContext& caller, const talvor::ozn::velkdb::ConfigureMonitorRequestMsg& request,
                      const boost::intrusive_ptr<rpc::CallHandle<talvor::ozn::velkdb::ConfigureMonitorResponseMsg>>& handle);
  Status TakeTxnId(uint64_t& txn_id) const;

  const Schema& schema_;
  StoreCore& core_;
  const VDbRegistry& vdbs_;
  SubscriptionsManager& subscriptions_;
  const ReadService& reads_;
  const ClientCertificateMap& certificates_;
  metrics::Metric<metrics::LatencyCounter> notify_latency_;
  std::unordered_map<std::string, StreamPtr> monitors_;
  Order order_;
  size_t max_backlog_bytes_ = kDefaultMaxMonitorBacklogBytes;
  // Monitors with a request waiting for its turn, and the requests that
  // arrived behind it (each starts, and says whether it waits in turn).
  std::unordered_map<std::string, std::deque<std::function<bool()>>> pending_;
  // Call-status callbacks that outlive the service find it gone.
  std::shared_ptr<MonitorService*> self_;
};

}  // namespace ozn::velkdb
