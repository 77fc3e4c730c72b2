// The producer and its topics: built from the broker list and certificate,
// rebuilt only when they change.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/firewall/kafka/kafka_errors.h"
#include "fwkafka/kafka_client.h"

namespace ozn::exporter::firewall {
namespace {

constexpr size_t kErrorText = 512;

// `failure` is a log format with one %s, which SetAll fills with the library's own reason.
struct Property {
  const char* name;
  std::string value;
  const char* failure;
};

// Sets the properties in order; false at the first the library refuses.
bool SetAll(rd_kafka_conf_t* conf, const std::vector<Property>& properties) {
  char error[kErrorText];
  for (const Property& p : properties) {
    if (rd_kafka_conf_set(conf, p.name, p.value.c_str(), error, sizeof error) != RD_KAFKA_CONF_OK) {
      AGG_LOG(OZN_ERROR).tag(kErrSetUp).put(p.failure, error);
      return false;
    }
  }
  return true;
}

// The written certificate is what the brokers' certificates are checked against; the host
// certificate and key identify this host to the brokers.
std::vector<Property> TlsProperties(const std::string& caPath, const KafkaClientSettings& settings) {
  return {{"security.protocol", "SSL", "ozntelvane:Failed to set kafka security protocol ssl, error: %s"},
          {"ssl.ca.location", caPath, "ozntelvane:Failed to set kafka ssl ca location, error: %s"},
          {"ssl.certificate.location", settings.hostCertificate,
           "ozntelvane:Failed to set kafka ssl client certificate location, error: %s"},
          {"ssl.key.location", settings.hostKey, "ozntelvane:Failed to set kafka ssl client key location, error: %s"}};
}

void LogFromLibrary(const rd_kafka_t*, int, const char* facility, const char* text) {
  AGG_LOG(OZN_DEBUG).put("rdkafka: %s: %s", facility, text);
}

}  // namespace

// Cuts the list at its first comma before looking for a colon, so a later broker's port is not
// picked up: "a:9093,b:9094" gives 9093, "a,b:9094" gives none and "a:" gives 0. Reading ends at
// the first character that is no digit, so "a:9093x" is 9093 too.
std::optional<uint32_t> BrokerPort(const std::string& brokers) {
  const std::string first = brokers.substr(0, brokers.find(','));
  const size_t colon = first.find(':');
  if (colon == std::string::npos) return std::nullopt;
  uint32_t port = 0;
  for (size_t i = colon + 1; i < first.size() && first[i] >= '0' && first[i] <= '9'; ++i) {
    port = port * 10 + uint32_t(first[i] - '0');
  }
  return port;
}

// The default directory is used as it stands and must end in a slash; a configured one gets a
// slash added. With the default settings an empty argument gives
// /etc/talvor/ozn/kafka-broker-cert-dfwexporter.pem, and "/tmp/c" gives
// /tmp/c/kafka-broker-cert-dfwexporter.pem.
std::string CDFWKafkaClient::CertificatePath(const std::string& certificateDir) const {
  const std::string dir = certificateDir.empty() ? settings_.certificateDir : certificateDir + "/";
  return dir + kBrokerCertificateFile;
}

// Removed by the process itself: a path handed to a host program could be
// read as an option of it.
void CDFWKafkaClient::RemoveCertificate(const std::string& path) {
  const int rc = ::unlink(path.c_str());
  AGG_LOG(OZN_DEBUG).put("ozntelvane:Attempt to remove broker certificate: %s, rc(%d).", path.c_str(), rc);
  if (rc != 0 && errno != ENOENT) {
    AGG_LOG(OZN_WARNING).put("ozntelvane:Unable to remove broker certificate %s: %s", path.c_str(), strerror(errno));
  }
}

// Topics go before the producer they were made from, as the library requires. Failures are just
// logged, so ConfigureBroker reports an emptied broker list as success.
bool CDFWKafkaClient::StopExport() {
  for (uint32_t slot : {kFlowTopic, kKifStatsTopic}) {
    if (!DestroyTopic(slot)) {
      AGG_LOG(OZN_WARNING).put("ozntelvane:Failed to destroy kafka topic object, type: %d.", int(slot));
    }
  }
  if (!DestroyProducer()) {
    AGG_LOG(OZN_WARNING).put("ozntelvane:Failed to destroy kafka broker object.");
  }
  if (rulesetInstalled_) RemoveRuleset();
  AGG_LOG(OZN_INFO).put("ozntelvane:Empty new broker. Export stopped.");
  return true;
}

// The caller owns the result and must destroy it unless rd_kafka_new takes it over; on null there
// is nothing left to free.
rd_kafka_conf_t* CDFWKafkaClient::NewProducerConfig(const std::string& brokers) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  if (conf == nullptr) {
    AGG_LOG(OZN_ERROR).tag(kErrSetUp).put("ozntelvane:Failed to create kafka config object, error: %s.",
                                          rd_kafka_err2str(rd_kafka_last_error()));
    return nullptr;
  }
  if (!settings_.debugContexts.empty()) {
    // A refused debug context is logged and costs no more than the extra logging; the set-up goes
    // on.
    SetAll(conf, {{"debug", settings_.debugContexts, "ozntelvane:Failed to set kafka config debug, error: %s."}});
  }
  rd_kafka_conf_set_log_cb(conf, LogFromLibrary);
  if (!SetAll(conf, {{"bootstrap.servers", brokers, "ozntelvane:Failed to set kafka config brokers, error: %s"},
                     {"broker.address.family", "v4",
                      "ozntelvane:Failed to set kafka config broker address family, error: %s"}})) {
    rd_kafka_conf_destroy(conf);
    return nullptr;
  }
  return conf;
}

bool CDFWKafkaClient::WriteCertificate(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) {
    AGG_LOG(OZN_WARNING).put("ozntelvane:Unable to open file for certificate: %s", path.c_str());
    return false;
  }
  file << text;
  // Forces the buffered text out, so the check below sees a full disk or another write error that
  // the destructor would swallow.
  file.flush();
  if (!file) {
    AGG_LOG(OZN_WARNING).put("ozntelvane:Unable to write certificate: %s", path.c_str());
    return false;
  }
  AGG_LOG(OZN_DEBUG).put("ozntelvane:Successfully saved telvane certificate.");
  return true;
}

void CDFWKafkaClient::KeepEffectiveConfig(rd_kafka_conf_t* conf) {
  size_t count = 0;
  const char** pairs = rd_kafka_conf_dump(conf, &count);
  // The dump is one flat array of names and values, and `count` counts both: with a count of 4,
  // entries 0 and 1 make one pair, 2 and 3 the next.
  for (size_t i = 0; i + 1 < count; i += 2) effectiveConfig_[pairs[i]] = pairs[i + 1];
  rd_kafka_conf_dump_free(pairs, count);
}

// Takes no lock itself; Configure calls it with `mutex_` held. The new producer is complete before
// the old one is released, and the three stored strings change only on success, so a failed
// attempt leaves the old producer in place and the same configuration is tried again next time.
bool CDFWKafkaClient::ConfigureBroker(const std::string& brokers, const std::string& certificate,
                                      const std::string& certificateDir) {
  if (brokers == brokers_ && certificate == certificate_ && certificateDir == certificateDir_) {
    AGG_LOG(OZN_DEBUG).put("ozntelvane:No change in broker info.");
    return true;
  }
  AGG_LOG(OZN_INFO).put("ozntelvane:Broker config changed. Old(%s), new(%s)", brokers_.c_str(), brokers.c_str());
  AGG_LOG(OZN_INFO).put("ozntelvane:Kafka client version: %s", rd_kafka_version_str());
  if (brokers.empty()) return StopExport();

  if (const auto port = BrokerPort(brokers)) brokerPort_ = *port;
  AGG_LOG(OZN_INFO).put("ozntelvane:Broker port number is: %u.", brokerPort_);
  if (!rulesetInstalled_) InstallRuleset();

  rd_kafka_conf_t* conf = NewProducerConfig(brokers);
  if (conf == nullptr) return false;
  const std::string certificatePath = CertificatePath(certificateDir);
  // The configuration may leave TLS out; the plain connection is said, not
  // taken silently.
  if (certificate.empty()) {
    AGG_LOG(OZN_WARNING).put("ozntelvane:No broker certificate: connections to the brokers %s are not encrypted.",
                             brokers.c_str());
  } else if (!WriteCertificate(certificatePath, certificate) ||
             !SetAll(conf, TlsProperties(certificatePath, settings_))) {
    rd_kafka_conf_destroy(conf);
    RemoveCertificate(certificatePath);
    return false;
  }
  // Read now, since a successful rd_kafka_new takes `conf` over and it may not be touched
  // afterwards.
  KeepEffectiveConfig(conf);

  rd_kafka_conf_set_dr_msg_cb(conf, DeliveryReport);
  // DeliveryReport is static and gets the client back from this pointer, so the client must
  // outlive the producer; the destructor's Stop sees to that.
  rd_kafka_conf_set_opaque(conf, this);
  char error[kErrorText];
  rd_kafka_t* producer = rd_kafka_new(RD_KAFKA_PRODUCER, conf, error, sizeof error);
  if (producer == nullptr) {
    AGG_LOG(OZN_ERROR).tag(kErrSetUp).put("ozntelvane:Failed to create kafka producer, error: %s.", error);
    rd_kafka_conf_destroy(conf);
    return false;
  }
  if (producer_ != nullptr) {
    // The topic handles belong to the old producer and are released before it; Configure then
    // makes new ones on the new producer.
    DestroyTopic(kFlowTopic);
    DestroyTopic(kKifStatsTopic);
    rd_kafka_destroy(producer_);
  }
  producer_ = producer;
  brokers_ = brokers;
  certificate_ = certificate;
  certificateDir_ = certificateDir;
  AGG_LOG(OZN_INFO).put("ozntelvane:Successfully created DFW kafka producer.");
  return true;
}

bool CDFWKafkaClient::DestroyProducer() {
  if (producer_ == nullptr) return true;
  rd_kafka_destroy(producer_);
  // Needs `certificateDir_`, so it comes before the clearing below.
  RemoveCertificate(CertificatePath(certificateDir_));
  producer_ = nullptr;
  // With these emptied, the same broker list counts as a change next time and builds a new
  // producer.
  brokers_.clear();
  certificate_.clear();
  certificateDir_.clear();
  messagesSent_ = 0;
  messagesDelivered_ = 0;
  AGG_LOG(OZN_INFO).put("ozntelvane:Destroyed kafka broker object");
  UpdateAlarm(false);
  return true;
}

// Replaces rather than updates: the old topic goes first, so a failure leaves the slot empty, and
// the slot's counters start from zero even for an unchanged name. An empty name just ends the
// export on that slot.
bool CDFWKafkaClient::CreateTopic(uint32_t slot, const std::string& name) {
  if (slot >= kTopicSlots) {
    AGG_LOG(OZN_ERROR).tag(kErrSetUp).put("ozntelvane:Bad Kafka topic type: %d. Ignored.", int(slot));
    return false;
  }
  if (name.empty()) {
    DestroyTopic(slot);
    AGG_LOG(OZN_INFO).put("ozntelvane:Empty new topic for type %d. Export stopped.", int(slot));
    return true;
  }
  DestroyTopic(slot);
  rd_kafka_topic_t* handle = producer_ != nullptr ? rd_kafka_topic_new(producer_, name.c_str(), nullptr) : nullptr;
  if (handle == nullptr) {
    AGG_LOG(OZN_ERROR).tag(kErrSetUp).put("ozntelvane:Failed to create kafka topic object, error: %s",
                                          rd_kafka_err2str(rd_kafka_last_error()));
    return false;
  }
  topics_[slot] = KafkaTopicSlot{name, handle, 0, 0, 0};
  AGG_LOG(OZN_INFO).put("ozntelvane:Successfully created kafka topic(%p) type %d: %s", static_cast<void*>(handle),
                        int(slot), name.c_str());
  return true;
}

// A slot without a topic is no failure, so repeated calls do no harm. Resetting the whole slot
// drops name and counters along with the handle, and Send then finds no topic.
bool CDFWKafkaClient::DestroyTopic(uint32_t slot) {
  if (slot >= kTopicSlots) {
    AGG_LOG(OZN_ERROR).tag(kErrSetUp).put("ozntelvane:Bad Kafka topic type: %d. Ignored.", int(slot));
    return false;
  }
  KafkaTopicSlot& topic = topics_[slot];
  if (topic.handle != nullptr) {
    rd_kafka_topic_destroy(topic.handle);
    topic = KafkaTopicSlot{};
    AGG_LOG(OZN_INFO).put("ozntelvane:Destroyed kafka topic type: %d", int(slot));
  }
  return true;
}

}  // namespace ozn::exporter::firewall
