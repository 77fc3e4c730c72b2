// The send thread, which drains the queue into the topics, and the
// delivery-report thread, which serves the library's reports.
#include <chrono>

#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/firewall/kafka/kafka_errors.h"
#include "fwkafka/kafka_client.h"
#include "talvor/ozn/pace/pace_flows.pb.h"
#include "talvor/ozn/pace/pace_kifstats.pb.h"

namespace ozn::exporter::firewall {
namespace {

// The poll runs under the client lock, so it serves what has come and does
// not wait: a waiting poll held every send up for as long as it waited.
constexpr int kPollMs = 0;
// The wait between polls, so a report, and the alarm change it brings, can come about two seconds
// late.
constexpr auto kReportPause = std::chrono::seconds(2);
constexpr int kRecordsPerMessage = 10;

// Covers a message that expired before delivery, a local operation that timed out and a time-out
// reported by a broker.
bool IsTimeOut(rd_kafka_resp_err_t error) {
  return error == RD_KAFKA_RESP_ERR__MSG_TIMED_OUT || error == RD_KAFKA_RESP_ERR__TIMED_OUT ||
         error == RD_KAFKA_RESP_ERR_REQUEST_TIMED_OUT;
}

}  // namespace

// Runs under Configure's lock. The `joinable` checks make a repeated Configure keep the threads it
// has rather than start a second pair.
void CDFWKafkaClient::StartThreads() {
  if (!deliveryThread_.joinable()) deliveryThread_ = std::thread([this] { deliverReportThread(); });
  if (!senderThread_.joinable()) senderThread_ = std::thread([this] { sendThread(); });
}

// Called from inside rd_kafka_poll, whose caller already holds `mutex_`, so it goes to OnDelivery
// without locking; `opaque` is the client that ConfigureBroker stored.
void CDFWKafkaClient::DeliveryReport(rd_kafka_t*, const rd_kafka_message_t* message, void* opaque) {
  static_cast<CDFWKafkaClient*>(opaque)->OnDelivery(message->err, message->len, message->partition);
}

// Must not be called with `mutex_` held: the mutex is not recursive, and the thread would block on
// itself.
void CDFWKafkaClient::ReportDelivery(rd_kafka_resp_err_t error, size_t length, int32_t partition) {
  std::lock_guard<std::mutex> lock(mutex_);
  OnDelivery(error, length, partition);
}

// Time-outs raise the alarm, a single delivery clears it, and other errors are logged without
// changing it.
void CDFWKafkaClient::OnDelivery(rd_kafka_resp_err_t error, size_t length, int32_t partition) {
  if (error != RD_KAFKA_RESP_ERR_NO_ERROR) {
    AGG_LOG(OZN_ERROR).tag(kErrSend).put("ozntelvane:Kafka message delivery failed, error: %s",
                                         rd_kafka_err2str(error));
    if (IsTimeOut(error)) {
      AGG_LOG(OZN_DEBUG).put("TelvaneAlarm: set alarm kafka");
      UpdateAlarm(true);
    }
    return;
  }
  AGG_LOG(OZN_DEBUG).put("ozntelvane:Kafka message delivered (%d bytes, partition %d)", int(length), int(partition));
  ++messagesDelivered_;
  AGG_LOG(OZN_DEBUG).put("TelvaneAlarm: clear alarm");
  UpdateAlarm(false);
}

void CDFWKafkaClient::deliverReportThread() {
  AGG_LOG(OZN_INFO).put("ozntelvane:Starting %s.", "deliverReportThread");
  // Held from here on except during the pause, when wait_for releases it and sends and Configure
  // get their turn.
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    // An emptied broker list leaves no producer while the thread runs on.
    if (producer_ != nullptr) {
      const int served = rd_kafka_poll(producer_, kPollMs);
      if (served > 0) {
        AGG_LOG(OZN_DEBUG).put("DR thread processed %d events.", served);
      }
    }
    // The pause ends early for Stop only.
    stopSignal_.wait_for(lock, kReportPause, [this] { return stop_; });
  }
  AGG_LOG(OZN_INFO).put("ozntelvane:Exiting %s.", "deliverReportThread");
}

void CDFWKafkaClient::sendThread() {
  AGG_LOG(OZN_INFO).put("ozntelvane:Starting %s.", "sendThread");
  for (;;) {
    std::deque<ExportItem> items;
    {
      std::unique_lock<std::mutex> lock(queueLock_);
      queueSignal_.wait(lock, [this] { return interrupted_ || !queue_.empty(); });
      if (interrupted_) {
        AGG_LOG(OZN_INFO).put("ozntelvane:Thread stopping due to interruption");
        break;
      }
      // Swapping empties the queue in one step, so callers can queue more while these items are
      // sent without `queueLock_`. Items taken just before a Stop are still walked through, but
      // once the topics are gone Send drops them.
      items.swap(queue_);
    }
    AGG_LOG(OZN_DEBUG).put("ozntelvane:Reveived %d items in queue.", int(items.size()));
    for (const ExportItem& item : items) {
      if (item.type == ExportItem::kFlows) {
        if (item.flows == nullptr || !SendFlowRecords(*item.flows)) {
          AGG_LOG(OZN_WARNING).put("ozntelvane:Send failed for flows.");
        }
      } else if (item.type == ExportItem::kKifStats) {
        if (item.kifStats == nullptr || !SendKifStats(*item.kifStats)) {
          AGG_LOG(OZN_WARNING).put("ozntelvane:Send failed for kif stats.");
        }
      } else {
        AGG_LOG(OZN_ERROR).tag(kErrSend).put("ozntelvane:Unknown item type (%d) for export. Ignored.", int(item.type));
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) break;
  }
  AGG_LOG(OZN_INFO).put("ozntelvane:Exiting %s.", "sendThread");
}

// Splits a batch into messages of at most ten records, each carrying the host id: 23 records
// become messages of 10, 10 and 3. Null records are passed over.
bool CDFWKafkaClient::SendFlowRecords(const FlowRecords& flows) {
  talvor::ozn::pace::FlowRecordPaceMsg message;
  message.set_host_id(settings_.hostId ? settings_.hostId() : std::string());
  bool result = true;
  const auto flush = [&] {
    std::string bytes;
    if (!message.SerializeToString(&bytes)) {
      AGG_LOG(OZN_ERROR).tag(kErrSend).put("ozntelvane:Failed serialize flow msg.");
    } else if (!bytes.empty()) {
      result = Send(kFlowTopic, bytes);
    }
    // Clears the records alone; the host id stays for the next message.
    message.clear_record();
  };
  for (const auto& record : flows) {
    if (record != nullptr) *message.add_record() = *record;
    if (message.record_size() == kRecordsPerMessage) flush();
  }
  if (message.record_size() > 0) flush();
  if (result) {
    std::lock_guard<std::mutex> lock(mutex_);
    topics_[kFlowTopic].itemsSent += flows.size();
    AGG_LOG(OZN_DEBUG).put("ozntelvane:Sent %d flow records.", int(flows.size()));
  }
  return result;
}

// Each statistics message goes out as a Kafka message of its own, without the grouping used for
// flows.
bool CDFWKafkaClient::SendKifStats(const KifStatsList& stats) {
  bool result = true;
  for (const auto& one : stats) {
    if (one == nullptr) continue;
    std::string bytes;
    if (!one->SerializeToString(&bytes)) {
      AGG_LOG(OZN_ERROR).tag(kErrSend).put("ozntelvane:Failed serialize kif stats msg.");
    } else if (!bytes.empty()) {
      result = Send(kKifStatsTopic, bytes);
    }
  }
  if (result) {
    std::lock_guard<std::mutex> lock(mutex_);
    topics_[kKifStatsTopic].itemsSent += stats.size();
    AGG_LOG(OZN_DEBUG).put("ozntelvane:Sent %d kif stats messages.", int(stats.size()));
  }
  return result;
}

// Locks for one message at a time, so Configure, Stop and the report poll can run between the
// messages of a batch. The topic may therefore vanish midway; data without a topic is dropped with
// a warning and counts as success.
bool CDFWKafkaClient::Send(uint32_t slot, const std::string& bytes) {
  if (slot >= kTopicSlots) {
    AGG_LOG(OZN_ERROR).tag(kErrSend).put("ozntelvane:Bad Kafka topic type: %d. Ignored.", int(slot));
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  KafkaTopicSlot& topic = topics_[slot];
  if (topic.handle == nullptr) {
    AGG_LOG(OZN_WARNING).put("ozntelvane:Topic object (type %d) does not exist. Data (size=%u) is not sent.", int(slot),
                             unsigned(bytes.size()));
    return true;
  }
  // The library copies the bytes, so the caller's string may go away at once, and it picks the
  // partition itself. Zero means the library has queued the message, not that it arrived;
  // OnDelivery counts the arrivals.
  if (rd_kafka_produce(topic.handle, RD_KAFKA_PARTITION_UA, RD_KAFKA_MSG_F_COPY, const_cast<char*>(bytes.data()),
                       bytes.size(), nullptr, 0, nullptr) != 0) {
    AGG_LOG(OZN_ERROR).tag(kErrSend).put("ozntelvane:Failed to send message to kafka topic %s: error %s",
                                         topic.name.c_str(), rd_kafka_err2str(rd_kafka_last_error()));
    return false;
  }
  AGG_LOG(OZN_DEBUG).put("ozntelvane:Successfully sent flow msg over kafka using topic: %s, size: %u",
                         topic.name.c_str(), unsigned(bytes.size()));
  ++topic.messagesSent;
  topic.bytesSent += bytes.size();
  ++messagesSent_;
  return true;
}

}  // namespace ozn::exporter::firewall
