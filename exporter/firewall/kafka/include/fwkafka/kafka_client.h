// The producer that carries the host's firewall flow records and interface
// statistics to the flow-analytics brokers. It is configured from the flow-
// analytics host configuration (brokers, optional TLS with the brokers'
// certificate, two topics), opens the broker port in the host firewall,
// sends queued batches from a thread of its own and serves the library's
// delivery reports from a second one, raising the disconnection alarm on
// delivery time-outs.
//
// Locks: `mutex_` guards the producer, topics, counters, stored
// configuration and flags, and is held through a whole Configure, each send
// and each delivery-report poll (which never waits for reports, so a send
// waits for it only while it serves them); the queue has its own lock, so whoever
// queues data never waits for the brokers. `mutex_` comes first.
#pragma once

#include <librdkafka/rdkafka.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rpc/monitoring/event_source_c.h"

namespace talvor::ozn::pace {
class FlowRecordMsg;
class KifStatsMsg;
}  // namespace talvor::ozn::pace
namespace talvor::ozn::velkdb {
class PaceHostConfigMsg;
}  // namespace talvor::ozn::velkdb

namespace ozn::exporter {
class Feature;
}

namespace ozn::exporter::firewall {

using FlowRecords = std::vector<std::shared_ptr<talvor::ozn::pace::FlowRecordMsg>>;
using KifStatsList = std::vector<std::shared_ptr<talvor::ozn::pace::KifStatsMsg>>;

// Topic slots: flow records, and interface statistics.
inline constexpr uint32_t kFlowTopic = 0;
inline constexpr uint32_t kKifStatsTopic = 1;
inline constexpr uint32_t kTopicSlots = 2;

inline constexpr uint16_t kTelvaneFeatureId = 9;
inline constexpr uint16_t kDisconnectedEventType = 7;
inline constexpr const char* kDisconnectedAlarm = "tn_flow_exporter_disconnected";
inline constexpr const char* kBrokerCertificateFile = "kafka-broker-cert-dfwexporter.pem";
inline constexpr const char* kRulesetFile = "oznTelvaneRuleset.xml";

struct KafkaTopicSlot {
  std::string name;  // empty while the slot has no topic
  rd_kafka_topic_t* handle = nullptr;
  uint64_t itemsSent = 0;     // flow records or statistics messages
  uint64_t messagesSent = 0;  // accepted by the producer
  uint64_t bytesSent = 0;
};

struct ExportItem {
  enum Type : uint32_t { kFlows = 0, kKifStats = 1 };
  uint32_t type = kFlows;
  std::shared_ptr<FlowRecords> flows;
  std::shared_ptr<KifStatsList> kifStats;
};

// Where the client keeps its files and what it asks of the library; the
// defaults are the host's.
struct KafkaClientSettings {
  // Holds the ruleset file that opens the broker port.
  std::string rulesetDir = "/etc/talvor/firewall";
  // The broker certificate's directory when the configuration names none.
  std::string certificateDir = "/etc/talvor/ozn/";
  std::string hostCertificate = "/etc/talvor/ozn/host-cert.pem";
  std::string hostKey = "/etc/talvor/ozn/host-privkey.pem";
  // The library's "debug" contexts (e.g. "broker,security"); empty: none.
  // They log broker and security detail for every connection.
  std::string debugContexts;
  // The host id put in every flow batch; none: empty.
  std::function<std::string()> hostId;
};

// The port of the first broker of a comma-separated list: the leading
// digits after its first ':' (0 when there are none); none without a ':'.
std::optional<uint32_t> BrokerPort(const std::string& brokers);

// The ruleset file's text for the broker port.
std::string BrokerRuleset(uint32_t port);

class CDFWKafkaClient {
 public:
  explicit CDFWKafkaClient(KafkaClientSettings settings = {});
  ~CDFWKafkaClient();
  CDFWKafkaClient(const CDFWKafkaClient&) = delete;
  CDFWKafkaClient& operator=(const CDFWKafkaClient&) = delete;

  bool Configure(const talvor::ozn::velkdb::PaceHostConfigMsg& config);
  bool ConfigureBroker(const std::string& brokers, const std::string& certificate, const std::string& certificateDir);
  bool CreateTopic(uint32_t slot, const std::string& name);
  bool DestroyTopic(uint32_t slot);
  bool DestroyProducer();
  bool EnqueueFlows(std::shared_ptr<FlowRecords> flows);
  bool EnqueueKifStats(std::shared_ptr<KifStatsList> stats);
  // A copy; a slot past the last gives an empty one.
  KafkaTopicSlot GetTopic(uint32_t slot);
  // Releases producer and topics, drops the queue and ends the threads.
  bool Stop();

  uint64_t MessagesSent();
  uint64_t MessagesDelivered();
  std::map<std::string, std::string> EffectiveConfig();
  bool Enabled();
  std::string Brokers();
  uint32_t BrokerPortNumber();
  bool RulesetInstalled();
  bool HasProducer();
  size_t QueuedItems();

  // One delivery report as the library's poll hands it over, for callers
  // outside the poll.
  void ReportDelivery(rd_kafka_resp_err_t error, size_t length, int32_t partition);

  // The alarm framework's event-configuration callback of the feature.
  static int32_t telvaneCfgCb(EventTypeCfgSampleChg* configs, int32_t count);

 private:
  static void DeliveryReport(rd_kafka_t* producer, const rd_kafka_message_t* message, void* opaque);
  // Runs under `mutex_`.
  void OnDelivery(rd_kafka_resp_err_t error, size_t length, int32_t partition);
  void RegisterAlarm();
  void UpdateAlarm(bool raise);

  // Broker set-up, in phases; each false result has been logged.
  bool StopExport();
  rd_kafka_conf_t* NewProducerConfig(const std::string& brokers);
  bool WriteCertificate(const std::string& path, const std::string& text);
  void KeepEffectiveConfig(rd_kafka_conf_t* conf);
  std::string CertificatePath(const std::string& certificateDir) const;
  void RemoveCertificate(const std::string& path);

  void InstallRuleset();
  void RemoveRuleset();

  void StartThreads();
  void deliverReportThread();
  void sendThread();
  bool SendFlowRecords(const FlowRecords& flows);
  bool SendKifStats(const KifStatsList& stats);
  bool Send(uint32_t slot, const std::string& bytes);

  const KafkaClientSettings settings_;

  std::mutex mutex_;
  std::condition_variable stopSignal_;
  bool stop_ = false;
  uint32_t brokerPort_ = 0;
  bool rulesetInstalled_ = false;
  std::string rulesetPath_;
  bool enabled_ = false;
  std::string brokers_;
  std::string certificate_;
  std::string certificateDir_;
  rd_kafka_t* producer_ = nullptr;
  KafkaTopicSlot topics_[kTopicSlots];
  std::thread deliveryThread_;
  std::thread senderThread_;

  std::mutex queueLock_;
  std::condition_variable queueSignal_;
  bool interrupted_ = false;
  std::deque<ExportItem> queue_;

  uint64_t messagesSent_ = 0;
  uint64_t messagesDelivered_ = 0;
  std::map<std::string, std::string> effectiveConfig_;
  std::shared_ptr<Feature> alarmFeature_;
};

// Configure through untyped pointers, for the flow-analytics profile.
bool ConfigureKafkaClient(void* client, const void* config);

}  // namespace ozn::exporter::firewall
