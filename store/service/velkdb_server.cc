/*
 * Brings the store service up in its constructor: the core recovers first, the VDb names are read
 * next, the read side follows, and the monitors' ordering is tied to the queue of transactions
 * awaiting a sync. Unless disabled, a last step deletes the objects of the ephemeral types in one
 * transaction of the server's own. That step takes the same preprocess and commit path as client
 * writes, but answers no caller and notifies no monitors.
 */
#include "store/service/velkdb_server.h"

#include <stdexcept>

#include "common/metrics/metric_value.h"
#include "store/server/log.h"
#include "store/server/updates_builder.h"
#include "store/server/write_requests.h"
#include "store/service/monitors.h"

namespace ozn::velkdb {

namespace msg = talvor::ozn::velkdb;

// The limit is capped before the cast to VDbId, so 70000 becomes 65535. Members initialize in
// declaration order, which has the capped value and core_ ready for vdbs_.
VelkDbServer::VelkDbServer(Schema& schema, DbAccess& db, uint64_t max_log_size, metrics::MetricRegistry& metrics,
                           ClientCertificateMap& certificates, bool disable_flush_ephemeral,
                           uint32_t highest_vdb_id)
    : schema_(schema),
      db_(db),
      metrics_(metrics),
      certificates_(certificates),
      highest_vdb_id_(highest_vdb_id > kHighestVDbId ? kHighestVDbId : highest_vdb_id),
      core_(schema, db, max_log_size, &metrics),
      vdbs_(schema, db, core_, static_cast<VDbId>(highest_vdb_id_)),
      subscriptions_(schema, &metrics) {
  // Must precede the ephemeral flush, whose write_metrics("Flush") dereferences the map lookup
  // unchecked.
  MakeWriteMetrics();
  Status recovered = core_.Recover();
  if (!recovered.ok()) {
    // Serving on would hand out transaction ids that the log already holds.
    throw std::runtime_error("store recovery failed: " + recovered.message);
  }
  OZN_LOG(OZN_INFO).put("Recovered transaction id %lu, transaction-log size %lu bytes",
                        static_cast<unsigned long>(core_.txn_id()),
                        static_cast<unsigned long>(core_.current_log_size()));
  // A failure leaves the maps as far as they were read; the registry logs it.
  vdbs_.Init();
  read_side_ = NewReadSide(*this);
  // Monitors take effect behind the transactions still waiting for a sync,
  // as those transactions' notifications do.
  monitors().set_order({[this] { return !awaiting_sync_.empty(); },
                        [this](std::function<void()> work) {
                          // The status can be ignored: an entry queued with false always finishes
                          // with SUCCESS, even when the sync ahead of it failed.
                          Finish(false, [work = std::move(work)](const rpc::Status&) { work(); });
                        }});
  if (!disable_flush_ephemeral) FlushEphemeralObjects();
}

VelkDbServer::~VelkDbServer() = default;

// Failures here only return, so start-up goes on, unlike a failed recovery.
void VelkDbServer::FlushEphemeralObjects() {
  uint64_t txn_id = 0;
  if (!core_.GetNextTxnId(&txn_id)) {
    OZN_LOG(OZN_INFO).put("Unable to generate transaction id to wipe ephemeral objects");
    return;
  }
  const std::vector<uint32_t>& types = schema_.GetEphemeralTypes();
  if (types.empty()) return;
  msg::FlushRequestMsg request;
  const auto vdbs = vdbs_.GetVDbIds({});
  // One flush entry per type, each listing every VDb id found: 3 types and 2 VDbs give 3 entries
  // of 2 ids.
  for (uint32_t type : types) {
    msg::FlushMsg* flush = request.add_flush();
    schema_.SetObjectType(schema_.TypeName(type), flush);
    for (const auto& [name, id] : vdbs) flush->add_vdb_id(id);
  }
  VelkDbUpdateLog::Transaction txn(schema_, kStoreServerClientId, txn_id);
  UpdatesBuilder builder(schema_, db_);
  WriteContext context{schema_, vdbs_, kStoreServerClientId, txn, builder, true};
  // Filled by preprocessing but not consulted: the commit below passes true regardless.
  bool sync = false;
  if (!PreprocessWrites(context, {&request}, sync).ok()) return;
  ObjectChanges updated, deleted;
  // The wipe must be on disk before clients see the store without it.
  if (!core_.CommitTransaction(true, builder, txn, write_metrics("Flush").process.get(), updated, deleted).ok()) {
    OZN_LOG(OZN_INFO).put("Unable to wipe ephemeral objects");
    return;
  }
  core_.UpdateStatistics(updated, deleted);
  OZN_LOG(OZN_INFO).put("Wiped %zu ephemeral objects in transaction %lu", deleted.size(),
                        static_cast<unsigned long>(txn_id));
}

}  // namespace ozn::velkdb
