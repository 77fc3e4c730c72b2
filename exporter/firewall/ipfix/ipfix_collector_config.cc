// A collector configuration of the store: its collectors reconciled on
// every change, and each finished message sent to all of them.
#include <arpa/inet.h>

#include <cstdio>
#include <ctime>
#include <vector>

#include "exporter/aggsvc/base/agg_log.h"
#include "fw_ipfix/ipfix_collector.h"
#include "fw_ipfix/ipfix_wire.h"
#include "fwrunner/uuid_text.h"
#include "talvor/ozn/firewall/firewall_lcp.pb.h"

namespace ozn::exporter::fw {

namespace {

// Keeps the list of collectors in step with the stored configuration and hands finished IPFIX
// messages to each of them. Apply takes over a new configuration message and reconciles the list;
// Send handles single messages, with templates on a schedule, and SendData handles batches. Both
// senders finish the header in network byte order once, then give each collector its own sequence
// number. Apply, the senders and the readers take mutex_, while helpers such as Reconcile and
// TemplateDue rely on it being held already.
constexpr uint32_t kTemplatePeriod = 300;  // seconds between template refreshes of a domain
constexpr uint32_t kPortMin = 1, kPortMax = 65535;

}  // namespace

// A null firewall falls back to the shared default; collectors created later get the one chosen
// here.
CLumoIpfixCollectorConfig::CLumoIpfixCollectorConfig(std::shared_ptr<const IpfixHostFirewall> firewall)
    : firewall_(firewall ? std::move(firewall) : DefaultIpfixHostFirewall()) {
  AGG_LOG(OZN_DEBUG).put("ipfix:>>> %s ctor", "CLumoIpfixCollectorConfig");
}

CLumoIpfixCollectorConfig::~CLumoIpfixCollectorConfig() {
  AGG_LOG(OZN_DEBUG).put("ipfix:<<< %s dtor", "~CLumoIpfixCollectorConfig");
}

void CLumoIpfixCollectorConfig::SetPollInterval(uint32_t seconds) {
  std::lock_guard<std::mutex> hold(mutex_);
  pollInterval_ = seconds;
}

size_t CLumoIpfixCollectorConfig::CollectorCount() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return collectors_.size();
}

// Returns 3 and leaves the old configuration in force when the message is missing or has no
// collector part, 0 otherwise. Refused ports do not change the result.
int CLumoIpfixCollectorConfig::Apply(std::unique_ptr<talvor::ozn::firewall::LcpFirewallMsg> message) {
  if (!message || !message->has_ipfix_collector_config()) {
    AGG_LOG(OZN_WARNING).put("ipfix:Ipfix collector config message has no content.");
    return 3;
  }
  std::lock_guard<std::mutex> hold(mutex_);
  message_ = std::move(message);
  const auto& config = message_->ipfix_collector_config();
  left_ = config.id().left();
  right_ = config.id().right();
  uuidText_ = firewall::UuidToText(left_, right_);
  Reconcile(*message_);
  return 0;
}

// Marks the collectors stale, clears the mark on those still wanted, then erases the rest. A
// collector that stays is the same object, so its sequence numbers and counters run on. An address
// and port listed twice match the collector kept for the first entry, so no second one is added.
void CLumoIpfixCollectorConfig::Reconcile(const talvor::ozn::firewall::LcpFirewallMsg& message) {
  for (auto& c : collectors_) c->stale = true;
  for (const auto& wanted : message.ipfix_collector_config().ipfix_collector()) {
    const uint32_t port = wanted.port();
    // The store's field is 32 bits; the ruleset file and the socket take 16.
    if (port < kPortMin || port > kPortMax) {
      AGG_LOG(OZN_WARNING).tag(kErrBadInput).put("ipfix:Refused collector port %u of %s: outside %u-%u", port,
                                                 uuidText_.c_str(), kPortMin, kPortMax);
      continue;
    }
    bool found = false;
    for (auto& c : collectors_) {
      if (!c->SameAs(wanted.ip_address(), port)) continue;
      AGG_LOG(OZN_DEBUG).put("ipfix:Found existing collector with %s:%u", c->addressText().c_str(), port);
      c->stale = false;
      found = true;
      break;
    }
    if (found) continue;
    collectors_.push_back(std::make_shared<CLumoIpfixCollector>(wanted.ip_address(), port, firewall_));
    // Makes the next template check succeed whatever its count, because a new collector cannot
    // decode data before it has the templates.
    collectorsChanged_ = true;
  }
  for (auto it = collectors_.begin(); it != collectors_.end();) {
    if (!(*it)->stale) {
      ++it;
      continue;
    }
    AGG_LOG(OZN_DEBUG).put("ipfix:Deleting staled collector with %s:%u", (*it)->addressText().c_str(),
                           (*it)->port());
    it = collectors_.erase(it);
  }
}

// With a poll interval of 60, every is 5, so a domain's template goes out at counts 0, 5 and 10.
// An interval of 0, or one above 300, makes every 1 and each call due. The count covers calls, not
// sends.
bool CLumoIpfixCollectorConfig::TemplateDue(uint32_t domain) {
  auto [it, first] = templateSendCounts_.try_emplace(domain, 0);
  if (!first) ++it->second;
  const uint32_t every = pollInterval_ == 0 ? 1 : std::max<uint32_t>(1, kTemplatePeriod / pollInterval_);
  if (!collectorsChanged_ && it->second % every != 0) return false;
  collectorsChanged_ = false;
  return true;
}

bool CLumoIpfixCollectorConfig::ValidMessage(const uint8_t* buffer, uint32_t length) const {
  if (buffer != nullptr && length >= sizeof(IpfixMessageHeader) && length <= kIpfixMessageMax) return true;
  AGG_LOG(OZN_WARNING).put("ipfix:Invalid/null buff for sending by %s.", uuidText_.c_str());
  return false;
}

// On entry the sequence field holds the message's record count, as CLumoIpfixPacket fills it, so
// it is read out before a real sequence number replaces it. The byte swaps are done in place, so a
// message may pass through here only once.
void CLumoIpfixCollectorConfig::FinishHeader(IpfixMessageHeader& header, uint32_t& records, uint32_t& domain) {
  // Sequences are kept per observation domain of each collector: the
  // header's domain is the one the records were added with.
  records = header.sequence;
  domain = header.domain;
  header.version = htons(header.version);
  header.length = htons(header.length);
  header.exportTime = htonl(uint32_t(::time(nullptr)));
  header.domain = htonl(domain);
}

int CLumoIpfixCollectorConfig::Send(uint8_t* buffer, uint32_t length, bool isTemplate, uint32_t domain) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!ValidMessage(buffer, length)) return 3;
  if (isTemplate && !TemplateDue(domain)) return 0;
  auto* header = reinterpret_cast<IpfixMessageHeader*>(buffer);
  uint32_t records = 0, messageDomain = 0;
  FinishHeader(*header, records, messageDomain);
  for (auto& c : collectors_) {
    // Read before Advance, so the header carries the number of data records sent ahead of this
    // message. A template message has counted no records and advances by 0.
    const uint32_t sequence = c->Sequence(messageDomain);
    header->sequence = htonl(sequence);
    c->SendTo(buffer, length);
    AGG_LOG(OZN_DEBUG).put("ipfix:Sent to %s port %u len(%d) with begin seq#(%u).", c->addressText().c_str(),
                           c->port(), int(length), sequence);
    c->Advance(messageDomain, records);
  }
  return 0;
}

int CLumoIpfixCollectorConfig::SendData(uint8_t* const* buffers, const uint32_t* lengths, size_t count) {
  std::lock_guard<std::mutex> hold(mutex_);
  int result = 0;
  std::vector<IpfixMessageHeader> headers;
  std::vector<const uint8_t*> bodies;
  std::vector<uint32_t> sizes, records, domains;
  headers.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    if (!ValidMessage(buffers[i], lengths[i])) {
      result = 3;
      continue;
    }
    auto* header = reinterpret_cast<IpfixMessageHeader*>(buffers[i]);
    uint32_t n = 0, domain = 0;
    FinishHeader(*header, n, domain);
    // The copies take the per-collector sequence numbers, so the buffers need no rewriting for
    // each collector. The five vectors share one index, which differs from that of buffers once an
    // invalid message was skipped.
    headers.push_back(*header);
    bodies.push_back(buffers[i]);
    sizes.push_back(lengths[i]);
    records.push_back(n);
    domains.push_back(domain);
  }
  for (auto& c : collectors_) {
    for (size_t i = 0; i < headers.size(); ++i) {
      headers[i].sequence = htonl(c->Sequence(domains[i]));
      // Advancing inside the loop numbers the batch in a row: starting from 100, messages of 30
      // and 20 records carry 100 and 130.
      c->Advance(domains[i], records[i]);
    }
    c->SendAll(headers.data(), bodies.data(), sizes.data(), headers.size());
    AGG_LOG(OZN_DEBUG).put("ipfix:Sent %u messages to %s port %u.", unsigned(headers.size()),
                           c->addressText().c_str(), c->port());
  }
  return result;
}

// Filled under one lock, so the parts belong to the same state. With several domains, the count
// shown is that of the map's first entry.
IpfixCollectorConfigView CLumoIpfixCollectorConfig::Snapshot() const {
  std::lock_guard<std::mutex> hold(mutex_);
  IpfixCollectorConfigView view;
  view.uuidText = uuidText_;
  if (!templateSendCounts_.empty()) view.templateSendCount = templateSendCounts_.begin()->second;
  for (const auto& c : collectors_)
    view.collectors.push_back({c->addressText(), c->port(), c->sequenceNumbers(), c->bytesSent(), c->sendFailures()});
  return view;
}

}  // namespace ozn::exporter::fw
