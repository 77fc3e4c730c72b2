// The broker client as the flow export's record sink: flow batches go to
// the client's queue as they are, interface statistics are copied into the
// client's list form.
#pragma once

#include <memory>

#include "flowexport/pace_components.h"
#include "fwkafka/kafka_client.h"

namespace ozn::exporter::firewall {

class KafkaRecordSink : public IPaceRecordSink {
 public:
  explicit KafkaRecordSink(std::shared_ptr<CDFWKafkaClient> client) : client_(std::move(client)) {}

  void Configure(const talvor::ozn::velkdb::PaceHostConfigMsg& config) override;
  bool QueueFlowRecords(const FlowRecordBatch& batch) override;
  bool QueueKifStats(const KifStatsBatch& batch) override;

  const std::shared_ptr<CDFWKafkaClient>& client() const { return client_; }

 private:
  std::shared_ptr<CDFWKafkaClient> client_;
};

}  // namespace ozn::exporter::firewall
