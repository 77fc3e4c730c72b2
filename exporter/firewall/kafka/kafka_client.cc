/*
 * Turns a host configuration into a running broker client and gives callers its queue, counters
 * and shutdown. Configure joins the broker list, lets ConfigureBroker build the producer, fills
 * the topic slots and starts the two threads; the enqueue methods then pass batches to the send
 * thread through `queue_`. Stop releases producer and topics and tells both threads to end, and
 * the destructor waits for them. The disconnection alarm is registered at construction and is
 * optional: without an alarm manager the client runs without it.
 */
#include "fwkafka/kafka_client.h"

#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/core/alarm_manager.h"
#include "exporter/firewall/kafka/kafka_errors.h"
#include "talvor/ozn/velkdb/velkdb_schema_upm.pb.h"

namespace ozn::exporter::firewall {

namespace v = talvor::ozn::velkdb;

namespace {

// The store's topic types that fill the two slots.
std::optional<uint32_t> SlotOfTopicType(int type) {
  if (type == v::KAFKA_TOPIC_FLOW) return kFlowTopic;
  if (type == v::KAFKA_TOPIC_FLOW_METRICS) return kKifStatsTopic;
  return std::nullopt;
}

// Servers "a:1" and "b:2" give "a:1,b:2"; no servers give an empty string, which ConfigureBroker
// takes as the order to stop exporting.
std::string JoinBrokers(const v::PaceHostConfigMsg& config) {
  std::string brokers;
  for (const std::string& b : config.bootstrap_server()) {
    if (!brokers.empty()) brokers += ",";
    brokers += b;
  }
  return brokers;
}

}  // namespace

CDFWKafkaClient::CDFWKafkaClient(KafkaClientSettings settings) : settings_(std::move(settings)) {
  AGG_LOG(OZN_DEBUG).put("TelvaneAlarm: KafkaClient");
  RegisterAlarm();
}

CDFWKafkaClient::~CDFWKafkaClient() {
  Stop();
  // Joined after Stop has given up `mutex_`, which both threads need to finish; destroying a
  // thread that is still joinable would end the process.
  if (deliveryThread_.joinable()) deliveryThread_.join();
  if (senderThread_.joinable()) senderThread_.join();
}

void CDFWKafkaClient::RegisterAlarm() {
  AlarmManager* manager = AlarmManager::GetInstance();
  if (manager == nullptr) return;
  FeatureConfig config;
  config.featureId = kTelvaneFeatureId;
  config.configCallback = &CDFWKafkaClient::telvaneCfgCb;
  config.configMap[kDisconnectedEventType] = EventTypeConfig{kDisconnectedEventType, false, 0};
  alarmFeature_ = manager->RegisterFeature(config);
  if (alarmFeature_ == nullptr) return;
  alarmFeature_->RegisterInstance(kDisconnectedEventType, kDisconnectedAlarm);
  alarmFeature_->Run();
}

void CDFWKafkaClient::UpdateAlarm(bool raise) {
  if (alarmFeature_ != nullptr) alarmFeature_->UpdateStatus(kDisconnectedEventType, kDisconnectedAlarm, "", raise);
}

// The callback gets no client, so it passes the entries to the manager from GetInstance; a null
// array or a count of zero changes nothing and still returns 0.
int32_t CDFWKafkaClient::telvaneCfgCb(EventTypeCfgSampleChg* configs, int32_t count) {
  AGG_LOG(OZN_DEBUG).put("TelvaneAlarmCfg: Received config cb with %d configs", count);
  AlarmManager* manager = AlarmManager::GetInstance();
  for (int32_t i = 0; configs != nullptr && i < count; ++i) {
    const EventTypeCfgSampleChg& c = configs[i];
    AGG_LOG(OZN_DEBUG).put("TelvaneAlarmCfg: Event type: %u", unsigned(c.eventTypeId));
    AGG_LOG(OZN_DEBUG).put("TelvaneAlarmCfg: isDisabled: %u", unsigned(c.isDisabled));
    AGG_LOG(OZN_DEBUG).put("TelvaneAlarmCfg: thresholdValue: %u", unsigned(c.threshold));
    if (manager != nullptr) {
      manager->UpdateEventCfg(kTelvaneFeatureId, c.eventTypeId, c.isDisabled, uint32_t(c.threshold));
    }
  }
  return 0;
}

bool CDFWKafkaClient::Configure(const v::PaceHostConfigMsg& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  enabled_ = config.enable_collection();
  // An absent certificate or trust store becomes an empty string, which ConfigureBroker reads as
  // no TLS and as the default directory.
  const std::string certificate = config.has_broker_certificate() ? config.broker_certificate() : "";
  const std::string certificateDir = config.has_trust_store() ? config.trust_store() : "";
  if (!ConfigureBroker(JoinBrokers(config), certificate, certificateDir)) {
    AGG_LOG(OZN_ERROR).tag(kErrSetUp).put("ozntelvane:Failed to init DFW kafka broker object.");
    return false;
  }
  // After an empty broker list there is no producer to make topics from, so they are skipped and
  // the call still succeeds.
  if (producer_ != nullptr) {
    for (const v::KafkaTopicMsg& topic : config.topic()) {
      const auto slot = SlotOfTopicType(topic.topic_type());
      if (!slot) continue;
      // With two entries of one type the last one stays, since CreateTopic replaces the slot.
      if (!CreateTopic(*slot, topic.topic_name())) {
        AGG_LOG(OZN_ERROR).tag(kErrSetUp).put("ozntelvane:Failed to init kafka topic type %d: %s.",
                                              int(topic.topic_type()), topic.topic_name().c_str());
        return false;
      }
    }
  }
  StartThreads();
  return true;
}

// The casts check nothing: the pointers must be to a CDFWKafkaClient and a PaceHostConfigMsg.
bool ConfigureKafkaClient(void* client, const void* config) {
  if (client == nullptr || config == nullptr) return false;
  return static_cast<CDFWKafkaClient*>(client)->Configure(*static_cast<const v::PaceHostConfigMsg*>(config));
}

// Takes `queueLock_` alone, so it does not wait for a send in progress. A null batch is queued
// too, and sendThread logs it as failed.
bool CDFWKafkaClient::EnqueueFlows(std::shared_ptr<FlowRecords> flows) {
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    queue_.push_back(ExportItem{ExportItem::kFlows, std::move(flows), nullptr});
  }
  queueSignal_.notify_one();
  return true;
}

bool CDFWKafkaClient::EnqueueKifStats(std::shared_ptr<KifStatsList> stats) {
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    queue_.push_back(ExportItem{ExportItem::kKifStats, nullptr, std::move(stats)});
  }
  queueSignal_.notify_one();
  return true;
}

// Each flag is set under the lock its waiting thread uses, so neither wake-up is lost. Batches
// still queued are dropped, and the threads may still be running when this returns.
bool CDFWKafkaClient::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stop_ = true;
  DestroyTopic(kFlowTopic);
  DestroyTopic(kKifStatsTopic);
  DestroyProducer();
  {
    std::lock_guard<std::mutex> queueLock(queueLock_);
    interrupted_ = true;
    queue_.clear();
  }
  queueSignal_.notify_all();
  stopSignal_.notify_all();
  if (rulesetInstalled_) RemoveRuleset();
  messagesSent_ = 0;
  messagesDelivered_ = 0;
  return true;
}

KafkaTopicSlot CDFWKafkaClient::GetTopic(uint32_t slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  return slot < kTopicSlots ? topics_[slot] : KafkaTopicSlot{};
}

uint64_t CDFWKafkaClient::MessagesSent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return messagesSent_;
}

uint64_t CDFWKafkaClient::MessagesDelivered() {
  std::lock_guard<std::mutex> lock(mutex_);
  return messagesDelivered_;
}

std::map<std::string, std::string> CDFWKafkaClient::EffectiveConfig() {
  std::lock_guard<std::mutex> lock(mutex_);
  return effectiveConfig_;
}

bool CDFWKafkaClient::Enabled() {
  std::lock_guard<std::mutex> lock(mutex_);
  return enabled_;
}

std::string CDFWKafkaClient::Brokers() {
  std::lock_guard<std::mutex> lock(mutex_);
  return brokers_;
}

uint32_t CDFWKafkaClient::BrokerPortNumber() {
  std::lock_guard<std::mutex> lock(mutex_);
  return brokerPort_;
}

bool CDFWKafkaClient::RulesetInstalled() {
  std::lock_guard<std::mutex> lock(mutex_);
  return rulesetInstalled_;
}

bool CDFWKafkaClient::HasProducer() {
  std::lock_guard<std::mutex> lock(mutex_);
  return producer_ != nullptr;
}

// Counts batches, not records, and leaves out those sendThread has already taken.
size_t CDFWKafkaClient::QueuedItems() {
  std::lock_guard<std::mutex> lock(queueLock_);
  return queue_.size();
}

}  // namespace ozn::exporter::firewall
