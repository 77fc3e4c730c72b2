// The seven write rpcs. A call collects its request messages until the
// client ends its side; then the whole stream is one transaction: one id,
// the checks of every item, one batch with its log units, one answer, and
// the monitors after the answer.
#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/metrics/metric_value.h"
#include "store/server/codec.h"
#include "store/server/log.h"
#include "store/server/updates_builder.h"
#include "store/server/write_requests.h"
#include "rpc/core/peer_bytes.h"
#include "store/service/velkdb_server.h"

namespace ozn::velkdb {

namespace msg = talvor::ozn::velkdb;

namespace {

// Items of one request message: the entries of its one repeated message
// field, from the compiled accessors where the request is of our types.
size_t ItemCount(const google::protobuf::Message& request) {
  if (const auto* put = dynamic_cast<const msg::PutRequestMsg*>(&request)) return put->put_size();
  if (const auto* modify = dynamic_cast<const msg::ModifyRequestMsg*>(&request)) return modify->modify_size();
  if (const auto* patch = dynamic_cast<const msg::PatchRequestMsg*>(&request)) return patch->patch_size();
  if (const auto* del = dynamic_cast<const msg::DeleteRequestMsg*>(&request)) return del->delete__size();
  if (const auto* flush = dynamic_cast<const msg::FlushRequestMsg*>(&request)) return flush->flush_size();
  if (const auto* copy = dynamic_cast<const msg::CopyRequestMsg*>(&request)) return copy->copy_size();
  if (const auto* block = dynamic_cast<const msg::FlushByBlockIdRequestMsg*>(&request)) return block->flush_size();
  const google::protobuf::Descriptor* type = request.GetDescriptor();
  const google::protobuf::Reflection* reflection = request.GetReflection();
  size_t count = 0;
  for (int i = 0; i < type->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* field = type->field(i);
    if (field->is_repeated() && field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
      count += static_cast<size_t>(reflection->FieldSize(request, field));
    }
  }
  return count;
}

std::string MetricPath(const char* operation, const char* rest) {
  std::string path = kMetricRoot;
  path += "server/";
  path += rest;
  const size_t slot = path.find("%s");
  if (slot != std::string::npos) path.replace(slot, 2, operation);
  return path;
}

// "FlushByBlockId" -> "flush_by_block_id".
std::string MetricName(const char* operation) {
  std::string out;
  for (const char* c = operation; *c != '\0'; ++c) {
    if (std::isupper(static_cast<unsigned char>(*c))) {
      if (!out.empty()) out += '_';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    } else {
      out += *c;
    }
  }
  return out;
}

template <class Req, class Resp>
class WriteStreamProcessor : public rpc::KeepingCallObserver<Req> {
 public:
  WriteStreamProcessor(const char* operation, std::string client_id, VelkDbServer* server,
                       boost::intrusive_ptr<rpc::CallHandle<Resp>> handle)
      : operation_(operation), client_id_(std::move(client_id)), server_(server), handle_(std::move(handle)) {}

  // The binding hands over the message it decoded: a large transaction's
  // request is kept without a second copy.
  void Keep(Req&& request) override {
    if (refused_) return;
    const size_t size = request.ByteSizeLong();
    bytes_ += size;
    // Held whole until the end, an unbounded stream would take the server's
    // memory, and streams together its budget for peers: refuse it now
    // rather than at the end.
    std::string text;
    if (bytes_ > server_->max_write_stream_bytes()) {
      text = std::string(operation_) + " stream from " + client_id_ + " exceeds " +
             std::to_string(server_->max_write_stream_bytes()) + " bytes";
    } else if (!held_.TryGrow(size)) {
      text = rpc::PeerBytes::OverText(std::string(operation_) + " stream from " + client_id_);
    }
    if (!text.empty()) {
      refused_ = true;
      pending_.clear();
      held_.Release();
      VKD_LOG(OZN_ERROR, "VKD0006").put("%s", text.c_str());
      handle_->writer()->Error(rpc::Status(rpc::Status::RESOURCE_EXHAUSTED, text));
      return;
    }
    pending_.push_back(std::make_unique<Req>(std::move(request)));
  }

  void RemoteStatus(const rpc::Status& status) override {
    if (refused_) return;
    if (!status.ok()) {
      VKD_LOG(OZN_ERROR, "VKD0006").put("Received an error for %s: %s", operation_, status.ToString().c_str());
      pending_.clear();
      held_.Release();
      return;
    }
    server_->ProcessWrites(operation_, client_id_, handle_, std::move(pending_));
    held_.Release();
  }

  void CallStatus(const rpc::Status&) override { delete this; }

 private:
  const char* operation_;
  std::string client_id_;
  VelkDbServer* server_;
  boost::intrusive_ptr<rpc::CallHandle<Resp>> handle_;
  std::vector<std::unique_ptr<google::protobuf::Message>> pending_;
  size_t bytes_ = 0;
  rpc::HeldBytes held_;
  bool refused_ = false;
};

template <class Req, class Resp>
rpc::CallObserver<Req>* OpenWriteStream(VelkDbServer* server, const char* operation, rpc::CallContext* context,
                                        const boost::intrusive_ptr<rpc::CallHandle<Resp>>& handle) {
  rpc::Status identity = AuthenticateCaller(context->server_context, server->certificates());
  if (!identity.ok()) {
    VKD_LOG(OZN_ERROR, "VKD0007").put("%s operation failed: %s", operation, identity.message.c_str());
    handle->writer()->Error(identity);
    // A stream that the call refuses still needs an observer for its end.
    struct Drain : rpc::CallObserver<Req> {
      void Next(const Req&) override {}
      void CallStatus(const rpc::Status&) override { delete this; }
    };
    return new Drain;
  }
  return new WriteStreamProcessor<Req, Resp>(operation, context->server_context.client_id, server, handle);
}

}  // namespace

template <class Resp>
void VelkDbServer::ProcessWrites(const char* operation, const std::string& client_id, const Handle<Resp>& handle,
                                 std::vector<std::unique_ptr<google::protobuf::Message>> requests) {
  AnswerSynced();
  uint64_t txn_id = 0;
  if (!core_.GetNextTxnId(&txn_id)) {
    handle->writer()->Error(rpc::Status(rpc::Status::INTERNAL, "Unable to generate transaction id"));
    return;
  }
  OZN_LOG(OZN_INFO).put("%s: TransactionID='%lu' Client ID=%s", operation, static_cast<unsigned long>(txn_id),
                        client_id.c_str());
  VelkDbUpdateLog::Transaction txn(schema_, client_id, txn_id);
  UpdatesBuilder builder(schema_, db_);
  WriteContext context{schema_, vdbs_, client_id, txn, builder, false, &decoders_};
  bool sync = false;
  Status status;
  WriteMetrics& counters = write_metrics(operation);
  {
    metrics::LatencyStopwatch timer(counters.preprocess.get());
    // Handed over: the bodies of the puts move into the builder.
    std::vector<google::protobuf::Message*> views;
    size_t items = 0;
    for (const auto& request : requests) {
      views.push_back(request.get());
      items += ItemCount(*request);
    }
    status = PreprocessOwnedWrites(context, views, sync);
    if (status.ok()) counters.count->update(static_cast<unsigned long>(items));
  }
  // The builder and the log record hold what they need of the requests.
  requests.clear();
  if (!status.ok()) {
    OZN_LOG(OZN_INFO).put("%s preprocessing failed with %s", operation, status.message.c_str());
    handle->writer()->Error(ToRpcStatus(status));
    return;
  }
  ObjectChanges updated, deleted;
  uint64_t log_bytes = 0;
  // A shared sync follows when there is a syncer.
  const bool sync_later = sync && syncer_ != nullptr;
  status = core_.CommitTransaction(sync && !sync_later, builder, txn, counters.process.get(), updated, deleted,
                                   &log_bytes);
  if (!status.ok()) {
    OZN_LOG(OZN_INFO).put("%s processing failed with %s", operation, status.message.c_str());
    handle->writer()->Error(ToRpcStatus(status));
    return;
  }
  counters.size->update(static_cast<unsigned long>(log_bytes));
  core_.UpdateStatistics(updated, deleted);
  Finish(sync_later, [this, handle, txn_id, updated = std::move(updated),
                      deleted = std::move(deleted)](const rpc::Status& synced) mutable {
    if (!synced.ok()) return handle->writer()->Error(synced);
    handle->writer()->Last(Resp());
    NotifyMonitors(txn_id, std::move(updated), std::move(deleted));
  });
}

namespace {

const char* const kWriteOperations[] = {"Put", "Delete", "Flush", "Patch", "Copy", "FlushByBlockId", "Modify"};

}  // namespace

void VelkDbServer::MakeWriteMetrics() {
  // Made in the order the metric listing shows them: every operation's
  // preprocess latency, then process latency, then request counts and sizes.
  using Latency = metrics::Metric<metrics::LatencyCounter>;
  using Units = metrics::Metric<metrics::UnitCounter>;
  for (const char* operation : kWriteOperations) {
    write_metrics_[operation].preprocess =
        Latency(metrics_, MetricPath(MetricName(operation).c_str(), "latency/%s/preprocess"));
  }
  for (const char* operation : kWriteOperations) {
    write_metrics_[operation].process =
        Latency(metrics_, MetricPath(MetricName(operation).c_str(), "latency/%s/process"));
  }
  for (const char* operation : kWriteOperations) {
    write_metrics_[operation].count =
        Units(metrics_, MetricPath(MetricName(operation).c_str(), "transaction/%s/request/count"));
  }
  for (const char* operation : kWriteOperations) {
    write_metrics_[operation].size = Units(
        metrics_, MetricPath(MetricName(operation).c_str(), "transaction/%s/request/size"), std::string("bytes"));
  }
}

VelkDbServer::WriteMetrics& VelkDbServer::write_metrics(const char* operation) {
  return write_metrics_.find(std::string_view(operation))->second;
}

void VelkDbServer::set_deferred_runner(Runner runner) {
  syncer_.reset();
  defer_ = std::move(runner);
  if (!defer_) return;
  syncer_ = std::make_unique<LogSyncer>(db_, [this](uint64_t mark, const DbStatus& synced) {
    defer_([this, mark, synced] {
      syncer_reported_ = std::max(syncer_reported_, mark);
      CompleteSync(mark, synced);
    });
  });
}

void VelkDbServer::Finish(bool synced, std::function<void(const rpc::Status&)> finish) {
  if (!synced && awaiting_sync_.empty()) return finish(rpc::Status(rpc::Status::SUCCESS));
  // The mark is taken after the transaction's write returned: a sync asked
  // for from here on covers it.
  const uint64_t mark = ++marks_;
  awaiting_sync_.push_back(Waiting{synced, mark, std::move(finish)});
  if (!synced || sync_start_posted_) return;
  if (syncer_asked_ > syncer_reported_ || last_batch_ > 1) {
    // Writers overlap: the syncer's next sync takes this one along.
    syncer_asked_ = mark;
    syncer_->Request(mark);
    return;
  }
  // Requests the loop already holds commit before the choice is made.
  sync_start_posted_ = true;
  defer_([this] { StartSync(); });
}

void VelkDbServer::StartSync() {
  sync_start_posted_ = false;
  // Every one waiting is still to be synced: a sync answers all it covers.
  const size_t unsynced = static_cast<size_t>(
      std::count_if(awaiting_sync_.begin(), awaiting_sync_.end(), [](const Waiting& w) { return w.synced; }));
  if (unsynced == 0) return;
  if (syncer_ != nullptr && (unsynced > 1 || syncer_asked_ > syncer_reported_)) {
    syncer_asked_ = marks_;
    syncer_->Request(marks_);
    return;
  }
  // Every write up to marks_ returned before this sync starts.
  CompleteSync(marks_, db_.SyncLog());
}

void VelkDbServer::AnswerSynced() {
  if (syncer_ == nullptr) return;
  const uint64_t durable = syncer_->durable();
  if (durable <= syncer_reported_) return;
  syncer_reported_ = durable;
  CompleteSync(durable, DbStatus());
}

void VelkDbServer::CompleteSync(uint64_t mark, const DbStatus& synced) {
  if (!synced.ok()) {
    VKD_LOG(OZN_ERROR, "VKD0103").put("Syncing %zu transactions failed: %s", awaiting_sync_.size(),
                                      synced.message.c_str());
  }
  // Written but not known to be durable: the writers learn it failed.
  const rpc::Status outcome = synced.ok() ? rpc::Status(rpc::Status::SUCCESS) : ToRpcStatus(LevelDbStatusText(synced));
  size_t batch = 0;
  // Those that waited only for their turn did not need the sync.
  while (!awaiting_sync_.empty() && (awaiting_sync_.front().mark <= mark || !awaiting_sync_.front().synced)) {
    Waiting done = std::move(awaiting_sync_.front());
    awaiting_sync_.pop_front();
    if (done.synced) ++batch;
    done.finish(done.synced ? outcome : rpc::Status(rpc::Status::SUCCESS));
  }
  // A report that found its transactions answered already says nothing of
  // how writers overlap.
  if (batch > 0) last_batch_ = batch;
}

#define OZN_VELKDB_WRITE_RPC(Rpc)                                                                          \
  rpc::CallObserver<msg::Rpc##RequestMsg>* VelkDbServer::Rpc(rpc::CallContext* context,                    \
                                                            const Handle<msg::Rpc##ResponseMsg>& handle) { \
    return OpenWriteStream<msg::Rpc##RequestMsg, msg::Rpc##ResponseMsg>(this, #Rpc, context, handle);     \
  }

OZN_VELKDB_WRITE_RPC(Put)
OZN_VELKDB_WRITE_RPC(Delete)
OZN_VELKDB_WRITE_RPC(Flush)
OZN_VELKDB_WRITE_RPC(Patch)
OZN_VELKDB_WRITE_RPC(Copy)
OZN_VELKDB_WRITE_RPC(FlushByBlockId)
OZN_VELKDB_WRITE_RPC(Modify)

#undef OZN_VELKDB_WRITE_RPC

}  // namespace ozn::velkdb
