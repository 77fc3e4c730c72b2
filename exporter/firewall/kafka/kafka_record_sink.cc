/*
 * Hands the flow export's configuration and batches to the shared client, turning away null or
 * empty batches before they reach its queue.
 */
#include "fwkafka/kafka_record_sink.h"

#include <type_traits>

namespace ozn::exporter::firewall {

void KafkaRecordSink::Configure(const talvor::ozn::velkdb::PaceHostConfigMsg& config) {
  // A refused configuration has been logged by the client.
  client_->Configure(config);
}

bool KafkaRecordSink::QueueFlowRecords(const FlowRecordBatch& batch) {
  // The batch is passed on without copying its records, which works because both aliases name the
  // same type.
  static_assert(std::is_same_v<FlowRecordBatch, std::shared_ptr<FlowRecords>>);
  if (!batch || batch->empty()) return false;
  return client_->EnqueueFlows(batch);
}

bool KafkaRecordSink::QueueKifStats(const KifStatsBatch& batch) {
  if (!batch || batch->empty()) return false;
  return client_->EnqueueKifStats(std::make_shared<KifStatsList>(batch->begin(), batch->end()));
}

}  // namespace ozn::exporter::firewall
