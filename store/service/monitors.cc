/*
 * Serves long-lived streams that send clients the objects their statements select and then the
 * changes to them. A request is checked in full and its snapshot opened first; subscriptions and
 * streams change only in the work given to InTurn, and a configure request for an id whose earlier
 * work still waits is held in pending_. Initial objects go through a per-stream queue drained by
 * one pump, and a transaction is written directly only when that queue is idle. NotifyMonitors
 * matches changed objects against subscriptions_ and groups the results into messages per monitor.
 * Nothing here takes a lock, so calls must not overlap across threads.
 */
#include "store/service/monitors.h"

#include <algorithm>
#include <optional>

#include <openssl/rand.h>

#include "common/logging/logger.h"
#include "rpc/binding/stream_pump.h"
#include "store/server/log.h"
#include "store/server/patch.h"
#include "store/server/redact.h"
#include "store/service/identity.h"
#include "store/server/schema.h"
#include "store/server/store_core.h"
#include "store/server/subscriptions.h"
#include "store/server/type_order.h"
#include "store/server/vdb_registry.h"
#include "talvor/ozn/velkdb/velkdb_common.pb.h"

namespace ozn::velkdb {

namespace pb = google::protobuf;
namespace msg = talvor::ozn::velkdb;
namespace opt = talvor::ozn::velkdb;

namespace {

// Opens an error record that already carries the subscription error tag; the caller chains put()
// onto it for the text.
#define SUBSCRIPTION_FAILED() OZN_LOG(::ozn::OZN_ERROR).tag("errorCode:ERR_SUBSCRIPTION_FAILED")

Status Invalid(std::string text) { return {Status::INVALID_ARGUMENT, std::move(text)}; }

// Key fields are marked in the schema by an option on the field, not by name or number, and they
// survive the cutting down in MarkUpdates so that a client can tell which object an update is
// about.
bool IsKeyField(const pb::FieldDescriptor* field) { return field->options().GetExtension(opt::key); }

std::string RandomMonitorId() {
  unsigned char bytes[16] = {};
  // Two draws of eight bytes.
  RAND_bytes(bytes, 8);
  // Fills the upper half; the first draw covered bytes 0 to 7.
  RAND_bytes(bytes + 8, 8);
  return UuidToString(bytes);
}

}  // namespace

// Gives 36 characters of lower case hex in groups of 8-4-4-4-12 digits. The bytes are written as
// they are, in order, with no version or variant bits set.
std::string UuidToString(const unsigned char bytes[16]) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    // The dash goes before bytes 4, 6, 8 and 10, so the first group holds four bytes, or eight
    // digits. A byte 0x0a gives "0a": the high half is written first and zeros are kept.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 15];
  }
  return text;
}

// self_ is a shared cell that points back at this service. Callbacks that may outlive the service
// hold it weakly and go through it instead of capturing this alone.
MonitorService::MonitorService(const Schema& schema, StoreCore& core, const VDbRegistry& vdbs,
                               SubscriptionsManager& subscriptions, const ReadService& reads,
                               const ClientCertificateMap& certificates, metrics::MetricRegistry* metrics)
    : schema_(schema), core_(core), vdbs_(vdbs), subscriptions_(subscriptions), reads_(reads),
      certificates_(certificates), self_(std::make_shared<MonitorService*>(this)) {
  // Without a registry the latency metric stays unset, and NotifyMonitors passes that on to its
  // stopwatch.
  if (metrics != nullptr) {
    notify_latency_ = metrics::Metric<metrics::LatencyCounter>(
        *metrics, kMetricRoot + std::string("server/latency/monitor/update/process"));
  }
}

// Clears the cell before any member is destroyed, so a callback set off while the streams and
// handles go away finds null and does nothing, even if another callback still holds the cell
// locked.
MonitorService::~MonitorService() { *self_ = nullptr; }

// An id is used up once taken: a request refused after this point leaves a gap in the sequence.
Status MonitorService::TakeTxnId(uint64_t& txn_id) const {
  if (!core_.GetNextTxnId(&txn_id)) return {Status::INTERNAL, "Unable to generate transaction id"};
  return {};
}

// Sets up a new monitor. All that can be refused is refused before InTurn, while nothing is
// registered yet; the work given to InTurn then registers the monitor and queues its initial
// objects.
void MonitorService::Monitor(rpc::CallContext* context, const msg::MonitorRequestMsg& request,
                             const ResponseHandle& handle) {
  auto fail = [&](const Status& status) { handle->writer()->Error(ToRpcStatus(status)); };
  std::string monitor_id = request.monitor_request_id();
  if (!request.has_monitor_request_id()) {
    monitor_id = RandomMonitorId();
    OZN_LOG(::ozn::OZN_INFO)
        .put("Monitor: monitor_request_id not provided, randomly generated monitor_request_id=%s", monitor_id.c_str());
  }
  // An id in pending_ belongs to a monitor that was accepted but has not taken effect, so it
  // counts as taken too. The status callback is set only further down, so a duplicate refused here
  // cannot take the existing monitor down when its own call fails.
  if (monitors_.count(monitor_id) != 0 || pending_.count(monitor_id) != 0) {
    std::string text = "The operation failed because the monitor with monitor_id '" + monitor_id + "' already exists";
    VKD_LOG(OZN_ERROR, "VKD0302").put("%s", text.c_str());
    return fail(Invalid(text));
  }
  uint64_t txn_id = 0;
  Status status = TakeTxnId(txn_id);
  if (!status.ok()) return fail(status);
  const std::string& client_id = context->server_context.client_id;
  if (rpc::Status identity = AuthenticateCaller(context->server_context, certificates_); !identity.ok()) {
    return handle->writer()->Error(identity);
  }
  VDbId vdb = kMainVDb;
  if (!(status = RequestVDb(vdbs_, request.has_vdb_id(), request.vdb_id(), vdb)).ok()) return fail(status);

  MonitorStatementEntries entries;
  InitialClauses initial;
  // No type is exempt, as a new monitor deletes nothing in the same request. A failure skips the
  // opening of the snapshot and is reported together with a failure of that below.
  status = AddMonitorStatements(client_id, monitor_id, vdb, request.statement(), {}, entries, initial);
  // The state the monitor starts from is read now, as its stream takes it.
  auto sync = std::make_shared<std::unique_ptr<InitialSync>>();
  if (status.ok()) {
    status = InitialSync::Open(schema_, reads_.selector(), reads_.db(), txn_id, vdb, std::move(initial), *sync);
  }
  if (!status.ok()) {
    SUBSCRIPTION_FAILED().put("Monitor operation failed: %s", ToRpcStatus(status).ToString().c_str());
    return fail(status);
  }

  std::weak_ptr<MonitorService*> self = self_;
  // Captures the id by value and the service only through the weak cell, because the call may end
  // long after this method returned or after the service is gone.
  context->status_callback = [self, monitor_id](const rpc::Status& final_status) {
    if (auto alive = self.lock(); alive && *alive) (*alive)->OnMonitorCallStatus(monitor_id, final_status);
  };
  // The sync sits in a shared holder because std::function needs a callable that can be copied,
  // and a unique_ptr captured directly could not be. The client id is copied, since the local name
  // is only a reference into the call's context.
  InTurn(monitor_id, [this, monitor_id, vdb, entries = std::move(entries), sync, handle, txn_id,
                      client_id = client_id] {
    // The call may have ended while this waited, and its status callback then found no monitor to
    // remove. Registering one now would leave an entry that no later callback takes away.
    if (handle->status().is_set()) {
      OZN_LOG(::ozn::OZN_INFO).put("Monitor for monitor_request_id='%s' ended before it took effect", monitor_id.c_str());
      return;
    }
    // Subscriptions and stream are put in place in one go with the queued initial objects. A
    // transaction notified after this finds the stream busy and lines up behind them, so the
    // client does not see a change before the state it applies to.
    subscriptions_.AddMonitor(monitor_id, vdb);
    ConfigureSubscriptions(monitor_id, entries, {}, {});
    auto stream = std::make_shared<MonitorStream>(handle);
    monitors_[monitor_id] = stream;
    Outbound state;
    state.sync = std::move(*sync);
    // Logs success only once the initial objects were handed to the stream; a call that ended
    // before that passes false and logs nothing here.
    state.done = [txn_id, client_id, monitor_id](bool written) {
      if (!written) return;
      OZN_LOG(::ozn::OZN_INFO)
          .put("Monitor: TransactionID='%lu' Client ID=%s: Monitor for monitor_request_id='%s' successfully created",
               static_cast<unsigned long>(txn_id), client_id.c_str(), monitor_id.c_str());
    };
    Enqueue(monitor_id, stream, std::move(state));
  });
}

// Adds output to a monitor's stream and makes sure a pump is draining it. An Outbound holds a
// sync, ready messages, or both, plus a done callback that is told whether all of it was written.
void MonitorService::Enqueue(const std::string& monitor_id, const StreamPtr& stream, Outbound outbound) {
  // Only ready messages count towards the backlog. A sync is read batch by batch as the stream
  // takes it, so it holds no comparable memory up front.
  for (const auto& message : outbound.messages) stream->queued.Grow(message.ByteSizeLong());
  stream->queue.push_back(std::move(outbound));
  // One pump at a time per stream: a running one will reach the new entry by itself, and a second
  // would mix the order of the messages.
  if (stream->pumping) return;
  // Set before Start, so that anything which calls back into Enqueue while the pump starts sees it
  // as running.
  stream->pumping = true;
  std::weak_ptr<MonitorService*> self = self_;
  // Both callbacks hold the stream itself, which keeps its queue and handle alive until the pump
  // ends even if Forget has erased the monitor meanwhile.
  rpc::StreamPump<msg::MonitorResponseMsg>::Start(
      stream->handle,
      [self, stream](msg::MonitorResponseMsg& message) {
        auto alive = self.lock();
        return alive && *alive && (*alive)->NextOutbound(*stream, message);
      },
      [self, monitor_id, stream](bool all_written) {
        if (auto alive = self.lock(); alive && *alive) (*alive)->EndOutbound(monitor_id, stream, all_written);
      });
}

// Feeds the pump its next message; false means the queue has run dry. Entries are used up in
// order, and within an entry the sync comes before the ready messages. Entries that yield nothing,
// such as a sync without clauses, are finished and passed over in the same call.
bool MonitorService::NextOutbound(MonitorStream& stream, msg::MonitorResponseMsg& message) {
  while (!stream.queue.empty()) {
    Outbound& front = stream.queue.front();
    if (front.sync && front.sync->Next(message)) return true;
    if (front.next < front.messages.size()) {
      message = std::move(front.messages[front.next++]);
      // The size is taken from the moved message, which is the same amount Enqueue added, so the
      // count returns to zero once all queued messages are out.
      stream.queued.Shrink(message.ByteSizeLong());
      return true;
    }
    // The callback is moved out and the entry popped before it runs, because it may add to this
    // queue and front no longer refers to anything after the pop. It runs when the pump comes back
    // for more, thus after the entry's last message was handed over.
    std::function<void(bool)> done = std::move(front.done);
    stream.queue.pop_front();
    if (done) done(true);
  }
  return false;
}

// Called when the pump stops. If all was written the monitor stays and the next Enqueue starts a
// new pump; otherwise the call is over and the rest of the queue is given up.
void MonitorService::EndOutbound(const std::string& monitor_id, const StreamPtr& stream, bool all_written) {
  stream->pumping = false;
  if (all_written) return;
  // The call ended: what waited for it goes too.
  std::deque<Outbound> left;
  // Taken out of the stream first, so callbacks that run below see an empty queue and cannot
  // disturb this loop.
  left.swap(stream->queue);
  stream->queued.Release();
  for (Outbound& outbound : left) {
    // Tells each waiting entry that it was not written; a ConfigureMonitor waiting for its
    // statements' objects is answered with an error this way instead of being left open.
    if (outbound.done) outbound.done(false);
  }
  auto it = monitors_.find(monitor_id);
  // The id may already belong to a newer monitor with another stream, so the entry is removed only
  // if it still holds the stream that ended.
  if (it != monitors_.end() && it->second == stream) Forget(monitor_id);
}

// Runs work at once when order_ reports nothing waiting, otherwise hands it over to run in its
// turn. Returns true only when the work was put off, in which case Release is called after it;
// callers use this to know whether the id is still busy.
bool MonitorService::InTurn(const std::string& monitor_id, std::function<void()> work) {
  if (!order_.waits || !order_.waits()) {
    work();
    return false;
  }
  // Creates the entry, or keeps the one there with its queued requests. Its mere presence marks
  // the id as busy: Monitor refuses the id and ConfigureMonitor queues behind it.
  pending_[monitor_id];
  std::weak_ptr<MonitorService*> self = self_;
  order_.in_turn([self, monitor_id, work = std::move(work)] {
    auto alive = self.lock();
    if (!alive || !*alive) return;
    work();
    (*alive)->Release(monitor_id);
  });
  return true;
}

// Starts the requests held back for an id, one after another, until one is put off again or none
// is left. The entry stays in place while a request runs, so requests arriving meanwhile still
// join the queue; it is erased only when the queue is empty.
void MonitorService::Release(const std::string& monitor_id) {
  for (;;) {
    auto it = pending_.find(monitor_id);
    if (it == pending_.end()) return;
    if (it->second.empty()) {
      pending_.erase(it);
      return;
    }
    // Moved out and removed before it is called, since the call can reach InTurn and change
    // pending_ for the same id.
    std::function<bool()> start = std::move(it->second.front());
    it->second.pop_front();
    // False means the request was refused or has already run, so the next one can start now. True
    // means it waits in order_, and starting another would let that one overtake it.
    if (start()) return;  // it releases the next in its turn
  }
}

void MonitorService::ConfigureMonitor(
    rpc::CallContext* context, const msg::ConfigureMonitorRequestMsg& request,
    const boost::intrusive_ptr<rpc::CallHandle<msg::ConfigureMonitorResponseMsg>>& handle) {
  if (!request.has_monitor_request_id()) {
    VKD_LOG(OZN_ERROR, "VKD0208").put("Invalid argument; monitor_request_id is required");
    return handle->writer()->Error(ToRpcStatus(Invalid("ConfigureMonitor failed: monitor_request_id not provided")));
  }
  // An entry exists from the moment work for this id was put off until its last queued request is
  // done, so requests for one monitor take effect in the order they came.
  auto waiting = pending_.find(request.monitor_request_id());
  if (waiting == pending_.end()) {
    StartConfigure(context->server_context, request, handle);
    return;
  }
  // Checked against what the monitor is once the request before it took
  // effect.
  waiting->second.push_back([this, caller = context->server_context, request, handle] {
    return StartConfigure(caller, request, handle);
  });
}

// Checks the request against the monitor as it now stands and applies it through InTurn. Returns
// InTurn's answer, or false when the request is refused, which lets Release carry on with the
// next. Each refusal must answer the handle before returning.
bool MonitorService::StartConfigure(const rpc::ServerContext& caller, const msg::ConfigureMonitorRequestMsg& request,
                                    const boost::intrusive_ptr<rpc::CallHandle<msg::ConfigureMonitorResponseMsg>>& handle) {
  auto fail = [&](const Status& status) {
    handle->writer()->Error(ToRpcStatus(status));
    return false;
  };
  const std::string& monitor_id = request.monitor_request_id();
  // Owns a copy of the id because the deferred work and the done callback use it after the request
  // is gone. Each call also writes a log record, so it is called only when the error is really
  // sent.
  auto not_found = [monitor_id] {
    std::string text = "The operation failed because a monitor with request_id '" + monitor_id + "' was not found";
    VKD_LOG(OZN_ERROR, "VKD0009").put("%s", text.c_str());
    return Invalid("ConfigureMonitor operation failed: " + text);
  };
  if (monitors_.count(monitor_id) == 0) return fail(not_found());
  uint64_t txn_id = 0;
  Status status = TakeTxnId(txn_id);
  if (!status.ok()) return fail(status);
  const std::string& client_id = caller.client_id;
  if (rpc::Status identity = AuthenticateCaller(caller, certificates_); !identity.ok()) {
    handle->writer()->Error(identity);
    return false;
  }
  const uint32_t requested = request.has_vdb_id() ? request.vdb_id() : kMainVDb;
  VDbId recorded = 0;
  if (!subscriptions_.GetMonitorVDbId(monitor_id, recorded)) {
    VKD_LOG(OZN_ERROR, "VKD0305").put("Unable to find corresponding vdb_id");
    return fail({Status::INTERNAL, "Unable to find corresponding vdb_id"});
  }
  // The range is tested before the cast: narrowed to 16 bits, 65537 would become 1 and match a
  // monitor of that vdb. A request without a vdb_id is held to the main one, so a monitor of
  // another vdb must name it each time.
  if (requested > 65535 || static_cast<VDbId>(requested) != recorded) {
    std::string text = "vdb_id (" + std::to_string(requested) + ") does not match stored vdb_id (" +
                       std::to_string(recorded) + ") for monitor " + monitor_id;
    OZN_LOG(::ozn::OZN_INFO).put("%s", text.c_str());
    return fail(Invalid(text));
  }

  auto refuse = [&](const Status& failed) {
    SUBSCRIPTION_FAILED().put("ConfigureMonitor operation failed: %s", ToRpcStatus(failed).ToString().c_str());
    return fail(failed);
  };
  // Deletes are read first because the other two depend on them: an update of a deleted type is
  // refused, while an add may replace it. All three lists are checked before anything changes, so
  // a refused request leaves the monitor as it was.
  MonitorStatementEntries deleted_entries, added;
  status = ValidateMonitorStatements(client_id, monitor_id, request.delete_statement(), deleted_entries);
  if (!status.ok()) return refuse(status);
  std::set<std::string> deleted;
  for (const auto& [type, entry] : deleted_entries) deleted.insert(type);
  WhereUpdates updates;
  InitialClauses initial;
  status = UpdateMonitorStatements(client_id, monitor_id, recorded, request.update_statement(), deleted, updates,
                                   initial);
  if (!status.ok()) return refuse(status);
  status = AddMonitorStatements(client_id, monitor_id, recorded, request.add_statement(), deleted, added, initial);
  if (!status.ok()) return refuse(status);
  auto sync = std::make_shared<std::unique_ptr<InitialSync>>();
  // One sync covers both the clauses added by updates and the new statements, so the client gets
  // their objects under this request's transaction id.
  status = InitialSync::Open(schema_, reads_.selector(), reads_.db(), txn_id, recorded, std::move(initial), *sync);
  if (!status.ok()) return refuse(status);

  return InTurn(monitor_id, [this, monitor_id, added = std::move(added), deleted = std::move(deleted),
                             updates = std::move(updates), sync, handle, txn_id, not_found] {
    // Looked up again here and not carried over from the check above, since the monitor may have
    // ended or been replaced while the work waited.
    auto monitor = monitors_.find(monitor_id);
    // The monitor ended while this waited.
    if (monitor == monitors_.end()) return handle->writer()->Error(ToRpcStatus(not_found()));
    ConfigureSubscriptions(monitor_id, added, deleted, updates);
    msg::ConfigureMonitorResponseMsg response;
    // Read after the subscriptions changed, so the answer lists the statements as this request
    // left them. It is kept until the stream has taken the initial objects.
    reads_.statements().GetMonitorStatements(subscriptions_, monitor_id, &response);
    // Answered once what the new statements select went on the monitor's
    // stream.
    Outbound state;
    state.sync = std::move(*sync);
    state.done = [handle, response = std::move(response), txn_id, monitor_id, not_found](bool written) {
      // The stream broke before the objects were out, and EndOutbound drops the monitor in that
      // case, so the client is told it was not found.
      if (!written) return handle->writer()->Error(ToRpcStatus(not_found()));
      handle->writer()->Last(response);
      OZN_LOG(::ozn::OZN_INFO)
          .put("ConfigureMonitor: TransactionID='%lu': Monitor for monitor_request_id='%s' successfully updated",
               static_cast<unsigned long>(txn_id), monitor_id.c_str());
    };
    Enqueue(monitor_id, monitor->second, std::move(state));
  });
}

void MonitorService::OnMonitorCallStatus(const std::string& monitor_id, const rpc::Status& status) {
  if (status.ok()) return;
  OZN_LOG(::ozn::OZN_INFO).put("%s disconnected, Unsubscribing corresponding subscriptions", monitor_id.c_str());
  Forget(monitor_id);
}

// Takes the monitor out of both places that know it. It does not end the call: a caller that wants
// the client to hear of it must take a copy of the handle first and send the error itself. A pump
// still running keeps the stream alive on its own.
void MonitorService::Forget(const std::string& monitor_id) {
  monitors_.erase(monitor_id);
  subscriptions_.DeleteSubscriptions(monitor_id, "");
}

// Ends the monitors of a deleted vdb. The ids are gathered into a set of their own first, because
// the loop removes the very subscriptions they were found by.
void MonitorService::EndMonitorsOfVDb(VDbId vdb) {
  std::unordered_set<std::string> ids;
  subscriptions_.GetMonitorsOfVDb(vdb, ids);
  for (const std::string& id : ids) {
    auto it = monitors_.find(id);
    if (it != monitors_.end()) {
      // Copied because Forget erases the map entry, after which the iterator is invalid and the
      // stream may be gone.
      ResponseHandle handle = it->second->handle;
      Forget(id);
      handle->writer()->Error(rpc::Status(rpc::Status::ABORTED, "vdb_id " + std::to_string(vdb) + " deleted"));
    } else {
      subscriptions_.DeleteSubscriptions(id, "");
    }
  }
}

// Turns request statements into one entry per object type and is used for adds and deletes alike.
// It stops at the first bad statement, possibly with earlier entries already filled in, so callers
// must not use entries after a failure. Types are taken from the object, and the read permission
// is checked before the select or any clause is decoded.
Status MonitorService::ValidateMonitorStatements(const std::string& client_id, const std::string& monitor_id,
                                                 const Statements& statements,
                                                 MonitorStatementEntries& entries) const {
  const Schema& schema = schema_;
  for (const msg::MonitorStatementMsg& statement : statements) {
    if (!statement.has_object()) {
      OZN_LOG(::ozn::OZN_INFO)
          .put("Monitor: Empty subscription request for monitor_request_id %s", monitor_id.c_str());
      // A statement without an object is skipped with a log line, not refused, so a request can be
      // valid and yet yield no entries.
      continue;
    }
    const msg::StatementMsg& object = statement.object();
    const std::string type = schema.GetObjectType(object);
    if (type.empty()) return Invalid("Unrecognized object type " + object.DebugString());
    if (!schema.HasReadPermission(client_id, type)) {
      return {Status::PERMISSION_DENIED, client_id + " does not have read permission for " + type};
    }
    if (entries.count(type) != 0) return Invalid("Multiple monitor statement for object type " + type + " provided");
    MonitorStatementEntry entry;
    entry.type = type;
    if (object.has_select() && object.select().has_op_msg()) {
      auto select = schema.ParseMessage(Schema::GetOpMsgTypeName(type), object.select().op_msg());
      if (!select) return Invalid("Unable to parse SelectMsg in monitor statement for object type " + type);
      if (!reads_.statements().ValidateSelect(*select, false)) {
        return Invalid("Invalid SelectMsg in monitor statement for object type " + type);
      }
      // The bytes are kept as the client sent them, not the parsed message. NotifyUpdates later
      // compares these texts to find monitors that share a select, so two equal selects encoded
      // differently are merely worked out twice.
      entry.select = object.select().op_msg();
    }
    entry.include_old_values = statement.include_old_values();
    auto decode = [&](const msg::WhereMsg& where) -> Status {
      WhereClause clause;
      Status status = reads_.statements().DecodeWhereMsg(type, where, clause);
      if (!status.ok()) return status;
      if (!reads_.statements().IsSingleAttribute(*clause.first->GetMessage(schema))) {
        return Invalid("Multiple attributes set in the where clause for object type " + type);
      }
      entry.wheres.push_back(std::move(clause));
      return {};
    };
    // Without a where clause an empty one is decoded in its place. The entry thus has at least one
    // clause; with none, the type would get neither initial objects nor a subscription.
    if (object.where_size() == 0) {
      Status status = decode(msg::WhereMsg());
      if (!status.ok()) return status;
    }
    for (const msg::WhereMsg& where : object.where()) {
      Status status = decode(where);
      if (!status.ok()) return status;
    }
    entries.emplace(type, std::move(entry));
  }
  return {};
}

// Validates new statements, then refuses a type the monitor already has a statement for. Types in
// exempt are let through because the same request deletes them first. The subscriptions are only
// read here.
Status MonitorService::AddMonitorStatements(const std::string& client_id, const std::string& monitor_id, VDbId vdb,
                                            const Statements& statements, const std::set<std::string>& exempt,
                                            MonitorStatementEntries& entries, InitialClauses& initial) const {
  Status status = ValidateMonitorStatements(client_id, monitor_id, statements, entries);
  if (!status.ok()) return status;
  for (const auto& [type, entry] : entries) {
    if (exempt.count(type) == 0 && subscriptions_.HasTypeStatement(monitor_id, type)) {
      return Invalid("An existing monitor statement for object type " + type + " already exist for monitor_id " +
                     monitor_id);
    }
  }
  // Filled only after every type passed, so the initial clauses match the accepted entries. It
  // appends, as ConfigureMonitor has already put the clauses of its updates there.
  for (const auto& [type, entry] : entries) initial.push_back({type, entry.select, entry.wheres});
  return {};
}

// Decodes changes to the clauses of existing statements. A type must have a statement that the
// same request does not delete, else the whole request is refused.
Status MonitorService::UpdateMonitorStatements(const std::string& client_id, const std::string& monitor_id,
                                               VDbId vdb, const UpdateStatements& updates,
                                               const std::set<std::string>& deleted, WhereUpdates& update_entries,
                                               InitialClauses& initial) const {
  Status status = reads_.statements().DecodeMonitorWhereUpdates(client_id, updates, update_entries);
  if (!status.ok()) return status;
  for (const auto& [type, update] : update_entries) {
    if (deleted.count(type) != 0 || !subscriptions_.HasTypeStatement(monitor_id, type)) {
      return Invalid("Monitor statement for object type " + type + " not found for monitor_id " + monitor_id);
    }
  }
  for (const auto& [type, update] : update_entries) {
    // Only added clauses bring initial objects, and these are cut by the select stored for the
    // type, since an update changes clauses and not the select.
    initial.push_back({type, subscriptions_.GetTypeStatement(monitor_id, type), update.adds});
  }
  return {};
}

// Applies checked changes to the subscriptions. Deletes must come before adds: a type may be in
// both to replace its statement, and the other order would wipe what was just added.
void MonitorService::ConfigureSubscriptions(const std::string& monitor_id, const MonitorStatementEntries& added,
                                            const std::set<std::string>& deleted, const WhereUpdates& updates) {
  for (const std::string& type : deleted) subscriptions_.DeleteSubscriptions(monitor_id, type);
  for (const auto& [type, update] : updates) {
    for (const auto& [op, value] : update.adds) {
      // The request is already accepted at this point, so a failure is logged and the remaining
      // changes still go in.
      if (!subscriptions_.AddSubscription(monitor_id, type, *op, *value)) {
        SUBSCRIPTION_FAILED().put("ConfigureSubscriptions: update to add subscription on object_type %s failed",
                                  type.c_str());
      }
    }
    for (const auto& [op, value] : update.deletes) {
      if (!subscriptions_.DeleteSubscription(monitor_id, type, *op, *value)) {
        SUBSCRIPTION_FAILED().put("ConfigureSubscriptions: update to del subscription on object_type %s failed",
                                  type.c_str());
      }
    }
  }
  for (const auto& [type, entry] : added) {
    subscriptions_.SetTypeStatement(monitor_id, type, entry.select);
    subscriptions_.SetIncludeOldValues(monitor_id, type, entry.include_old_values);
    for (const auto& [op, value] : entry.wheres) {
      if (!subscriptions_.AddSubscription(monitor_id, type, *op, *value)) {
        SUBSCRIPTION_FAILED().put("ConfigureSubscriptions: add subscription on object_type %s failed", type.c_str());
      }
    }
  }
}

// ---- change notification ----------------------------------------------------------

void MonitorService::NotifyMonitors(uint64_t txn_id, ObjectChanges& updated, ObjectChanges& deleted) {
  metrics::LatencyStopwatch timer(notify_latency_.get());
  Batches batches;
  // Without subscriptions no record can match; the writer's answer waits in
  // the send queue until this returns, so large transactions skip the walk.
  if (!subscriptions_.empty()) {
    SortUpdatesByDependencies(schema_, false, updated);
    SortUpdatesByDependencies(schema_, true, deleted);
    NotifyUpdates(txn_id, updated, batches);
    NotifyDeletes(txn_id, deleted, batches);
  }
  OZN_LOG(::ozn::OZN_INFO).put("Notifying updates to %lu clients", static_cast<unsigned long>(batches.size()));
  for (auto& [monitor_id, batch] : batches) {
    auto it = monitors_.find(monitor_id);
    if (it == monitors_.end()) {
      VKD_LOG(OZN_ERROR, "VKD0009")
          .put("The operation failed because a client with monitor_id '%s' was not found", monitor_id.c_str());
      continue;
    }
    // A copy that keeps the stream and its handle usable after Forget erases the map entry in the
    // branches below.
    StreamPtr stream = it->second;
    ResponseHandle handle = stream->handle;
    // A stream that has ended took nothing of this transaction: the client
    // must start over, so the monitor goes now rather than later.
    if (handle->status().is_set()) {
      VKD_LOG(OZN_ERROR, "VKD0009")
          .put("Monitor %s lost transaction %lu: its stream has ended (%s)", monitor_id.c_str(),
               static_cast<unsigned long>(txn_id), handle->status().ToString().c_str());
      Forget(monitor_id);
      continue;
    }
    // A peer that stops reading would have the server hold every later
    // transaction for it, whatever window it announced: past the bound the
    // monitor ends as one whose window ran out, and its client starts over.
    if (const uint64_t backlog = handle->pending_send_bytes() + stream->queued.bytes(); backlog > max_backlog_bytes_) {
      const std::string text = "Monitor " + monitor_id + " ended: its client has not read " + std::to_string(backlog) +
                               " bytes sent to it (at most " + std::to_string(max_backlog_bytes_) + " wait)";
      VKD_LOG(OZN_ERROR, "VKD0009")
          .put("Monitor %s lost transaction %lu: %s", monitor_id.c_str(), static_cast<unsigned long>(txn_id),
               text.c_str());
      Forget(monitor_id);
      handle->writer()->Error(rpc::Status(rpc::Status::RESOURCE_EXHAUSTED, text));
      continue;
    }
    // NextUpdate creates messages with the end mark off, so only the last is marked here: three
    // messages go out as false, false, true. A batch exists only if NextUpdate was called for it,
    // so there is always a last message.
    batch.messages.back().mutable_transaction()->set_transaction_end(true);
    // Behind initial objects still being read, the transaction waits its turn.
    if (stream->pumping || !stream->queue.empty()) {
      Enqueue(monitor_id, stream, Outbound{std::move(batch.messages), 0, nullptr, nullptr});
      continue;
    }
    for (const auto& message : batch.messages) handle->writer()->Next(message);
    // The status was unset before the writes, so a failure found now came from them. Part of the
    // transaction may have gone out without its end, and the stream cannot go on from there.
    if (handle->status().is_set() && !handle->status().ok()) {
      VKD_LOG(OZN_ERROR, "VKD0009")
          .put("Monitor %s lost transaction %lu: its stream refused it (%s); ending the monitor", monitor_id.c_str(),
               static_cast<unsigned long>(txn_id), handle->status().ToString().c_str());
      Forget(monitor_id);
      handle->writer()->Error(rpc::Status(rpc::Status::INTERNAL, "monitor stream refused an update"));
    }
  }
}

// Gives the update slot to fill for a monitor, opening a new message when there is none or the
// current one is past the limit. The pointer is meant to be filled before the next call for the
// same monitor, which may add to the same containers.
msg::MonitorUpdateMsg* MonitorService::NextUpdate(const std::string& monitor_id, uint64_t txn_id,
                                                  Batches& batches) const {
  Batch& batch = batches[monitor_id];
  // Tested before adding, so a message can pass kBatchBytes by the last object put in it, and an
  // object larger than the limit still fits in a message. The callers add the sizes of the bodies;
  // the masks are not counted.
  if (batch.messages.empty() || batch.bytes > kBatchBytes) {
    batch.messages.emplace_back();
    auto* transaction = batch.messages.back().mutable_transaction();
    transaction->set_transaction_id(txn_id);
    transaction->set_transaction_end(false);
    batch.bytes = 0;
  }
  return batch.messages.back().add_object();
}

// Appends one changed object to the monitor's batch. The old body goes along only if the type's
// statement asked for old values and there is one, so a new object carries none.
void MonitorService::NotifyUpdate(const std::string& monitor_id, uint64_t txn_id, const std::string& type,
                                  const std::string& value, const std::string& previous, const std::string& op_msg,
                                  Batches& batches) const {
  msg::MonitorUpdateMsg* update = NextUpdate(monitor_id, txn_id, batches);
  const bool old_values = subscriptions_.IncludeOldValues(monitor_id, type);
  // Bodies reach the log only through RedactedText; any new log line with object content has to do
  // the same.
  VKD_DEBUG().put("Notifying monitor_id='%s': update: object_type='%s', object_body='%s', old_object_body='%s'",
                  monitor_id.c_str(), type.c_str(), RedactedText(schema_, type, value).c_str(),
                  old_values ? RedactedText(schema_, type, previous).c_str() : "");
  schema_.SetObjectType(type, update);
  Batch& batch = batches[monitor_id];
  if (old_values && !previous.empty()) {
    update->set_old_object_body(previous);
    batch.bytes += previous.size();
  }
  // Value and op_msg go together: with an empty value the update names the type and, where asked
  // for, the old body.
  if (!value.empty()) {
    update->set_op_msg(op_msg);
    update->set_value(value);
    batch.bytes += value.size();
  }
}

// Appends one removed object: value holds its key fields, and the body it had goes along only
// where old values were asked for. Unlike NotifyUpdate, value and op_msg are set even when empty.
void MonitorService::NotifyDelete(const std::string& monitor_id, uint64_t txn_id, const std::string& type,
                                  const std::string& value, const std::string& previous, const std::string& op_msg,
                                  Batches& batches) const {
  msg::MonitorUpdateMsg* update = NextUpdate(monitor_id, txn_id, batches);
  const bool old_values = subscriptions_.IncludeOldValues(monitor_id, type);
  VKD_DEBUG().put("Notifying monitor_id='%s': delete: object_type='%s', object_body='%s'", monitor_id.c_str(),
                  type.c_str(), RedactedText(schema_, type, value).c_str());
  schema_.SetObjectType(type, update);
  Batch& batch = batches[monitor_id];
  if (old_values) {
    update->set_old_object_body(previous);
    batch.bytes += previous.size();
  }
  update->set_op_msg(op_msg);
  update->set_value(value);
  batch.bytes += value.size();
}

// Parses a select once per batch of changes. Empty text gives null, and so does text that fails to
// parse; that failure is remembered as well and not tried again.
const pb::Message* MonitorService::MemoSelect(NoticeMemo& memo, const std::string& wrapper_type,
                                              const std::string& text) const {
  if (text.empty()) return nullptr;
  // The zero byte keeps type and text apart in the key. A type name holds none, so the first one
  // ends it and two different pairs cannot run together into the same key.
  auto [it, added] = memo.selects.try_emplace(wrapper_type + '\0' + text);
  if (added) it->second = schema_.ParseMessage(wrapper_type, text);
  return it->second.get();
}

// The mask for an object sent whole carries the operation on the wrapper's "self" field alone. It
// depends only on type and operation, so it is built and serialized once for each pair. Null means
// the wrapper type could not be created.
const std::string* MonitorService::MemoWholeMask(NoticeMemo& memo, const std::string& wrapper_type, int op) const {
  auto [it, added] = memo.whole_masks.try_emplace(wrapper_type + '\0' + std::to_string(op));
  if (added) {
    if (auto mask = schema_.NewMessage(wrapper_type)) {
      const pb::FieldDescriptor* self = mask->GetDescriptor()->FindFieldByName("self");
      if (self != nullptr) schema_.SetOperation(self, op, mask.get());
      it->second = std::make_unique<std::string>(mask->SerializeAsString());
    }
  }
  return it->second.get();
}

// Whether an empty body decodes into the type (not when it has required fields).
bool MonitorService::MemoEmptyParses(NoticeMemo& memo, const std::string& type) const {
  // Asked for each new object, so the answer is kept per type.
  auto [it, added] = memo.empty_parses.try_emplace(type);
  if (added) it->second = schema_.ParseMessage(type, "") != nullptr;
  return it->second;
}

// Serializes a mask with the same operation on each of the given fields. The key is the select's
// address, the operation and then the field numbers; with operation op and fields 2 and 5 the
// numbers are {op, 2, 5}. The address can stand for the select because the memo owns the parsed
// message and keeps it for as long as the masks.
const std::string* MonitorService::MemoMarkedMask(NoticeMemo& memo, const std::string& wrapper_type,
                                                  const pb::Message* select, int op,
                                                  const std::vector<const pb::FieldDescriptor*>& fields) const {
  std::vector<int> numbers{op};
  numbers.reserve(fields.size() + 1);
  for (const pb::FieldDescriptor* g : fields) numbers.push_back(g->number());
  auto [it, added] = memo.marked_masks.try_emplace({select, std::move(numbers)});
  if (added) {
    if (auto mask = schema_.NewMessage(wrapper_type)) {
      for (const pb::FieldDescriptor* g : fields) schema_.SetOperation(g, op, mask.get());
      it->second = std::make_unique<std::string>(mask->SerializeAsString());
    }
  }
  return it->second.get();
}

// Works out, for each changed object, who is to be told and what part of it. The work is shared on
// three levels: the memo for the whole transaction, the whole bodies for one object, and the cache
// for monitors in a row with the same select.
void MonitorService::NotifyUpdates(uint64_t txn_id, const ObjectChanges& changes, Batches& batches) const {
  NoticeMemo memo;
  for (const ObjectChange& change : changes) {
    const std::string& type = *change.new_object.type();
    const std::string& old_body = change.old_object.body().value_or("");
    // Matching parses both bodies; what it parsed is used below.
    const VelkDbObject old_object(type, change.new_object.id().value_or(""), old_body);
    std::unordered_set<std::string> monitors;
    subscriptions_.MatchTypeSubscriptions(change.new_object, change.vdb_ids, monitors);
    // Monitors are matched by the old state too. An object changed so that it no longer fits a
    // clause would otherwise vanish from that monitor's view without a word.
    if (!old_body.empty()) subscriptions_.MatchTypeSubscriptions(old_object, change.vdb_ids, monitors);
    // Parsed only for someone to tell: most objects have no subscriber.
    if (monitors.empty()) continue;
    const pb::Message* next = change.new_object.GetMessage(schema_);
    const pb::Message* previous = old_body.empty() ? nullptr : old_object.GetMessage(schema_);
    // only a damaged database holds such a body
    if (next == nullptr || (old_body.empty() ? !MemoEmptyParses(memo, type) : previous == nullptr)) continue;
    SelectCache cache;
    // The whole object goes unchanged to every monitor that selects it whole.
    std::optional<std::string> whole_value, whole_previous;
    std::vector<const pb::FieldDescriptor*> marked;
    const std::string wrapper_type = Schema::GetOpMsgTypeName(type);
    for (const std::string& monitor_id : monitors) {
      std::string select_text = subscriptions_.GetTypeStatement(monitor_id, type);
      // Only the latest select is kept. A branch that cannot build its mask leaves the loop step
      // before touching the cache, so what it holds stays consistent with the select it is filed
      // under.
      if (!cache.valid || cache.select != select_text) {
        const pb::Message* select = MemoSelect(memo, wrapper_type, select_text);
        // The branches below dereference select, so an absent one has to be caught here as
        // selecting the whole object.
        if (ObjectSelector::SelectsWholeObject(select)) {
          const std::string* mask = MemoWholeMask(memo, wrapper_type, kOpSet);
          if (mask == nullptr) continue;
          // Serialized for the first monitor that needs it and reused for the others; a monitor
          // with a narrow select does not pay for it.
          if (!whole_value) whole_value = next->SerializeAsString();
          if (!whole_previous) whole_previous = previous != nullptr ? previous->SerializeAsString() : std::string();
          cache.op_msg = *mask;
          cache.value = *whole_value;
          cache.previous = *whole_previous;
        } else if (previous == nullptr && reads_.selector().KeepsWhole(*select, *next, marked)) {
          // A new object the select keeps whole: no copy to cut down.
          const std::string* mask = MemoMarkedMask(memo, wrapper_type, select, kOpSet, marked);
          if (mask == nullptr) continue;
          if (!whole_value) whole_value = next->SerializeAsString();
          cache.op_msg = *mask;
          cache.value = *whole_value;
          cache.previous.clear();
        } else {
          // Works on copies, as the parsed objects are shared by all monitors of this change and
          // the calls below cut fields out.
          std::unique_ptr<pb::Message> next_copy(next->New());
          next_copy->CopyFrom(*next);
          auto mask = schema_.NewMessage(wrapper_type);
          if (!mask) continue;
          cache.previous.clear();
          if (previous != nullptr) {
            std::unique_ptr<pb::Message> previous_copy(previous->New());
            previous_copy->CopyFrom(*previous);
            // After this the two copies hold only key fields and the selected fields that differ,
            // and the mask says what happened to each.
            MarkUpdates(*select, previous_copy.get(), next_copy.get(), mask.get());
            cache.previous = previous_copy->SerializeAsString();
          } else {
            reads_.selector().ApplySelect(select, next_copy.get(), mask.get());
          }
          cache.op_msg = mask->SerializeAsString();
          cache.value = next_copy->SerializeAsString();
        }
        cache.select = std::move(select_text);
        cache.valid = true;
      }
      // An empty mask means that nothing this monitor selects has changed, so it gets no update
      // even though the object matched.
      if (cache.op_msg.empty()) continue;
      NotifyUpdate(monitor_id, txn_id, type, cache.value, cache.previous, cache.op_msg, batches);
    }
  }
}

// The counterpart of NotifyUpdates for removed objects. There is only an old state to match, the
// operation in the masks is kOpClear, and the old body is what the select is applied to.
void MonitorService::NotifyDeletes(uint64_t txn_id, const ObjectChanges& changes, Batches& batches) const {
  NoticeMemo memo;
  for (const ObjectChange& change : changes) {
    const std::string& type = *change.old_object.type();
    std::unordered_set<std::string> monitors;
    subscriptions_.MatchTypeSubscriptions(change.old_object, change.vdb_ids, monitors);
    if (monitors.empty()) continue;
    const pb::Message* removed = change.old_object.GetMessage(schema_);
    if (removed == nullptr) continue;
    SelectCache cache;
    // Each monitor is sent the removed object's key, whatever it selects.
    std::optional<std::string> key_only_value, whole_previous;
    std::vector<const pb::FieldDescriptor*> marked;
    const std::string wrapper_type = Schema::GetOpMsgTypeName(type);
    for (const std::string& monitor_id : monitors) {
      std::string select_text = subscriptions_.GetTypeStatement(monitor_id, type);
      if (!cache.valid || cache.select != select_text) {
        const pb::Message* select = MemoSelect(memo, wrapper_type, select_text);
        // A select that keeps the object whole marks the same fields for
        // every object that has them.
        const bool whole = ObjectSelector::SelectsWholeObject(select);
        // Asked only when the select does not take the whole object, since select may be null in
        // that case. It fills marked with the fields the shared mask needs.
        const bool kept = !whole && reads_.selector().KeepsWhole(*select, *removed, marked);
        std::unique_ptr<pb::Message> mask;
        const std::string* shared_mask = nullptr;
        if (whole || kept) {
          shared_mask = whole ? MemoWholeMask(memo, wrapper_type, kOpClear)
                             : MemoMarkedMask(memo, wrapper_type, select, kOpClear, marked);
          if (shared_mask == nullptr) continue;
        } else if (!(mask = schema_.NewMessage(wrapper_type))) {
          continue;
        }
        // The key is the same for each monitor, so it is cut out once per object and only if
        // someone needs it.
        if (!key_only_value) {
          std::unique_ptr<pb::Message> key_only(removed->New());
          key_only->CopyFrom(*removed);
          Schema::ClearNonKeyFields(key_only.get());
          key_only_value = key_only->SerializeAsString();
        }
        cache.value = *key_only_value;
        if (whole || kept) {
          if (!whole_previous) whole_previous = removed->SerializeAsString();
          cache.previous = *whole_previous;
          cache.op_msg = *shared_mask;
        } else {
          std::unique_ptr<pb::Message> previous(removed->New());
          previous->CopyFrom(*removed);
          // Cuts the copy down to the selected fields and marks each as cleared in the mask; the
          // whole body must not go to a monitor that selected a part of it.
          reads_.selector().ProjectSelectedFields(*select, kOpClear, previous.get(), mask.get());
          cache.previous = previous->SerializeAsString();
          cache.op_msg = mask->SerializeAsString();
        }
        cache.select = std::move(select_text);
        cache.valid = true;
      }
      if (cache.op_msg.empty()) continue;
      NotifyDelete(monitor_id, txn_id, type, cache.value, cache.previous, cache.op_msg, batches);
    }
  }
}

// Compares two states of an object under a select, cutting both down to keys and differing
// selected fields and recording the operations in mask. Returns whether any selected field
// differs. The recursion uses this to drop empty submasks; NotifyUpdates looks at the serialized
// mask instead.
bool MonitorService::MarkUpdates(const pb::Message& select, pb::Message* previous, pb::Message* next,
                                 pb::Message* mask) const {
  bool any = false;
  const pb::Descriptor* type = next->GetDescriptor();
  const pb::Reflection* r = next->GetReflection();
  for (int i = 0; i < type->field_count(); ++i) {
    const pb::FieldDescriptor* f = type->field(i);
    // Fields of object and select are paired by name, as they belong to different message types; f
    // is used on the object, g on select and mask.
    const pb::FieldDescriptor* g = select.GetDescriptor()->FindFieldByName(f->name());
    const bool selected = g != nullptr && Schema::HasField(&select, g);
    if (!selected || Schema::FieldEquals(f, *previous, *next)) {
      // Neither selected nor changed, so it leaves both copies, unless it is a key. A kept key
      // gets no mark in the mask.
      if (!IsKeyField(f)) {
        r->ClearField(previous, f);
        r->ClearField(next, f);
      }
      continue;
    }
    const pb::Message* sub = SubMessageOf(select, g);
    const bool both = Schema::HasField(previous, f) && Schema::HasField(next, f);
    // Goes down a level only if both states have the submessage and the select names parts of it.
    // If it exists on one side only there is nothing to compare, and it is set or cleared as one
    // field below.
    if (!f->is_repeated() && f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE && both && sub != nullptr &&
        !schema_.IsOpMsg(*sub) && !g->is_repeated() && !ObjectSelector::SelectsWholeObject(sub)) {
      if (MarkUpdates(*sub, r->MutableMessage(previous, f), r->MutableMessage(next, f),
                      mask->GetReflection()->MutableMessage(mask, g))) {
        any = true;
      } else {
        // MutableMessage created the submask just by being called. Left in place, it would make
        // the mask non-empty and cause an update that reports no change.
        mask->GetReflection()->ClearField(mask, g);
      }
      continue;
    }
    any = true;
    if (f->is_repeated()) {
      const bool now = Schema::HasField(next, f), before = Schema::HasField(previous, f);
      // A list that appears or disappears is set or cleared as a whole; edits are worked out only
      // when both states have elements. Both being empty counts as equal and was handled above.
      if (now && !before) {
        schema_.SetOperation(g, kOpSet, mask);
      } else if (!now && before) {
        schema_.SetOperation(g, kOpClear, mask);
      } else {
        MarkRepeatedEdits(f, g, previous, next, mask);
      }
    } else {
      // A single field that changed from 3 to 5 is marked kOpSet, and one that was 3 and is now
      // absent is marked kOpClear.
      schema_.SetOperation(g, Schema::HasField(next, f) ? kOpSet : kOpClear, mask);
    }
  }
  return any;
}

// Describes the change of a list as a shortest series of edits, found by edit distance over whole
// elements. The lists in both copies are then replaced by the elements that the edits refer to.
// Time and memory grow with m times n, so long lists are costly.
void MonitorService::MarkRepeatedEdits(const pb::FieldDescriptor* f, const pb::FieldDescriptor* g,
                                       pb::Message* previous, pb::Message* next, pb::Message* mask) const {
  const int m = previous->GetReflection()->FieldSize(*previous, f);
  const int n = next->GetReflection()->FieldSize(*next, f);
  std::vector<FieldValue> a(m), b(n);
  for (int i = 0; i < m; ++i) a[i] = Schema::GetRepeatedFieldValue(*previous, f, i);
  for (int j = 0; j < n; ++j) b[j] = Schema::GetRepeatedFieldValue(*next, f, j);
  // d[i][j] is the least number of edits that turn the first i old elements into the first j new
  // ones. Row and column zero are pure insertions and removals.
  std::vector<std::vector<int>> d(m + 1, std::vector<int>(n + 1));
  for (int i = 0; i <= m; ++i) d[i][0] = i;
  for (int j = 0; j <= n; ++j) d[0][j] = j;
  for (int i = 1; i <= m; ++i) {
    for (int j = 1; j <= n; ++j) {
      d[i][j] = a[i - 1] == b[j - 1] ? d[i - 1][j - 1]
                                     : 1 + std::min({d[i][j - 1], d[i - 1][j], d[i - 1][j - 1]});
    }
  }
  // Walks back from the full lists to the empty ones, to the cheapest neighbour each time. The
  // path is collected from the end and turned round afterwards, because positions have to be
  // counted from the front.
  std::vector<std::pair<int, int>> path{{m, n}};
  for (int i = m, j = n; i > 0 || j > 0;) {
    if (i == 0) {
      --j;
    } else if (j == 0) {
      --i;
    } else {
      // The diagonal is tried first and the others must be strictly better, so a tie gives an
      // update in place: [A] to [B] is one update at 0, not a removal and an insertion.
      int bi = i - 1, bj = j - 1, best = d[i - 1][j - 1];
      if (d[i - 1][j] < best) bi = i - 1, bj = j, best = d[i - 1][j];
      if (d[i][j - 1] < best) bi = i, bj = j - 1;
      i = bi;
      j = bj;
    }
    path.emplace_back(i, j);
  }
  std::reverse(path.begin(), path.end());
  std::unique_ptr<pb::Message> old_list(previous->New()), new_list(next->New());
  // p is the position in the list as edited so far, not in the old list, and length is the size of
  // that list. A receiver therefore has to apply the operations in the order given.
  uint32_t p = 0, length = static_cast<uint32_t>(m);
  for (size_t k = 1; k < path.size(); ++k) {
    const auto [i0, j0] = path[k - 1];
    const auto [i1, j1] = path[k];
    if (i1 > i0 && j1 > j0) {
      // A diagonal step that costs nothing joins two equal elements: only the position moves on
      // and neither list gets an entry.
      if (d[i1][j1] != d[i0][j0]) {
        AddRepeatedFieldOperation(schema_, g, kOpUpdate, p, mask);
        Schema::AppendRepeatedElement(*previous, f, i0, old_list.get());
        Schema::AppendRepeatedElement(*next, f, j0, new_list.get());
      }
      ++p;
    } else if (j1 > j0) {
      // From [A, C] to [A, B, C], A moves p to 1, and B is inserted at 1 as the length is 2. From
      // [A] to [A, B], p is 1 and the length is 1, so B is appended and needs no position.
      if (p < length) {
        AddRepeatedFieldOperation(schema_, g, kOpInsert, p, mask);
      } else {
        schema_.SetOperation(g, kOpAppend, mask);
      }
      Schema::AppendRepeatedElement(*next, f, j0, new_list.get());
      ++p;
      ++length;
    } else {
      AddRepeatedFieldOperation(schema_, g, kOpRemove, p, mask);
      Schema::AppendRepeatedElement(*previous, f, i0, new_list.get());
      // p stays where it is, since the element after the removed one moves into its place.
      --length;
    }
  }
  // Done only now, because the loop still read its elements from both full lists. Clearing first
  // matters as well: the edit lists are appended, and would otherwise follow the old contents.
  previous->GetReflection()->ClearField(previous, f);
  next->GetReflection()->ClearField(next, f);
  Schema::AppendRepeatedField(*old_list, f, previous);
  Schema::AppendRepeatedField(*new_list, f, next);
}

}  // namespace ozn::velkdb
