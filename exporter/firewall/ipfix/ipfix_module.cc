// A profile's export cycle: records in at each poll, messages out at the end.
#include "fw_ipfix/ipfix_module.h"

#include <cstring>
#include <iterator>
#include <vector>

#include "exporter/aggsvc/base/agg_log.h"
#include "fw_ipfix/ipfix_collector.h"
#include "fw_ipfix/ipfix_packet.h"
#include "fw_ipfix/ipfix_template.h"
#include "fw_ipfix/ipfix_wire.h"
#include "lumofw/exceptions.h"

namespace ozn::exporter::fw {

namespace {
// Turns the flow records of each poll into IPFIX messages at the end of the cycle. AddRecords
// checks the raw records, and AddRecord files each flow in eventTable_ or updateTable_ with deltas
// against the totals of its last export. ExportProfile then sends templates and tables through the
// profile's collector configuration. Two maps carry the memory between cycles: sentFlows_ holds
// what was exported, and TakePrevious moves a flow to seenSentFlows_ once it is reported, until
// consolidateSentRecords merges the two.
constexpr uint8_t kForgetAge = 2;  // unseen cycles after an export before a flow counts as new again
constexpr uint32_t kSecondsPerMinute = 60;

// The outer map is keyed by template type, so its own size would count types and not flows.
size_t CountRecords(const CLumoIpfixModule::Table& table) {
  size_t n = 0;
  for (const auto& [type, flows] : table) n += flows.size();
  return n;
}

// A total below the earlier one is taken as a counter that started over, so the whole new value
// counts: 150 after 100 gives 50, 30 after 100 gives 30.
uint64_t Delta(uint64_t now, uint64_t before) { return now >= before ? now - before : now; }
}  // namespace

// What was last exported of a flow. For an unknown flow it keeps its zeros, which makes the first
// deltas equal the full totals.
struct CLumoIpfixModule::Previous {
  bool exported = false;
  time_t lastExportTime = 0;
  uint64_t packets[2] = {};
  uint64_t octets[2] = {};
};

CLumoIpfixModule::CLumoIpfixModule(IpfixModuleProfile& profile, std::function<time_t()> now)
    : profile_(profile), now_(now ? std::move(now) : [] { return ::time(nullptr); }) {
  AGG_LOG(OZN_DEBUG).put("ipfix:>>> %s ctor: for profile %s", "CLumoIpfixModule", profile_.uuidText().c_str());
}

CLumoIpfixModule::~CLumoIpfixModule() {
  AGG_LOG(OZN_DEBUG).put("ipfix:<<< %s dtor: for profile %s", "~CLumoIpfixModule", profile_.uuidText().c_str());
  ClearTables();
}

uint32_t CLumoIpfixModule::GetTemplateType(const KernelFlowRecord* flow) { return fw::GetTemplateType(flow); }

// When bytes is 0 the buffer is taken as count records of the fixed size. Records without traffic,
// of an unsupported family or with rule 0 are dropped before TakePrevious, so an entry in
// sentFlows_ stays there and ages as unseen.
void CLumoIpfixModule::AddRecords(const uint8_t* records, uint32_t count, const std::string& vifId,
                                  uint32_t activeTimeout, size_t bytes) {
  if (!profile_.collectorConfig()) {
    AGG_LOG(OZN_DEBUG).put("ipfix:No collector config found for this profile: %s. Ignored action",
                           profile_.uuidText().c_str());
    return;
  }
  AGG_LOG(OZN_DEBUG).put("ipfix:AddRecords() flowCount: %d for %s", int(count), vifId.c_str());
  if (records == nullptr) return;
  const size_t size = bytes != 0 ? bytes : size_t(count) * kKernelFlowRecordSize;
  uint8_t vif[16];
  VifIdBytes(vifId, vif);
  uint32_t unsupported = 0, zeroRule = 0;
  size_t at = 0;
  for (uint32_t k = 0; k < count; ++k) {
    // A record's own length can carry at past the end; testing that first keeps the unsigned
    // subtraction from wrapping round.
    if (at > size || size - at < kKernelFlowRecordSize) {
      AGG_LOG(OZN_WARNING).put("ipfix:Flow record %u of %u runs past its buffer of %zu bytes; rest ignored",
                               k + 1, count, size);
      break;
    }
    KernelFlowRecord flow;
    std::memcpy(&flow, records + at, sizeof flow);
    // A non-zero length gives the step to the next record. Length 0 is treated as an array of
    // fixed-size records, where the next one starts k + 1 sizes from the buffer's start.
    at = flow.length != 0 ? at + flow.length : size_t(k + 1) * kKernelFlowRecordSize;
    if (flow.packets[0] + flow.packets[1] + flow.bytes[0] + flow.bytes[1] == 0) {
      AGG_LOG(OZN_DEBUG).put("ipfix:Record id (%lu) has zero pkt/byte. Ignored", (unsigned long)flow.flowId);
      continue;
    }
    const uint32_t type = GetTemplateType(&flow);
    if (type == kTemplateUnsupported || flow.ruleId == 0) {
      unsupported += type == kTemplateUnsupported;
      zeroRule += flow.ruleId == 0;
      continue;
    }
    AddRecord(flow, vif, activeTimeout, type);
  }
  if (unsupported != 0 || zeroRule != 0) {
    AGG_LOG(OZN_DEBUG).put("ipfix:Skipped unsupported type flows: %d, zero rule ID flows: %d", int(unsupported),
                           int(zeroRule));
  }
}

// False when the flow was already handled in this poll.
bool CLumoIpfixModule::TakePrevious(uint64_t flowId, Previous& previous) {
  if (!sentFlows_) return true;
  auto it = sentFlows_->find(flowId);
  if (it == sentFlows_->end()) {
    // The entry has already moved to the seen map, so the flow came up earlier since the last
    // export. A second record would be measured against zero totals and count its traffic again.
    if (seenSentFlows_ && seenSentFlows_->count(flowId)) {
      AGG_LOG(OZN_WARNING).put("ipfix:Found duplicate flow for id (%lu) in this poll. Ignored.",
                               (unsigned long)flowId);
      return false;
    }
    return true;
  }
  const SentFlowInfo& info = it->second;
  previous.exported = true;
  previous.lastExportTime = info.lastExportTime;
  for (int d = 0; d < 2; ++d) {
    previous.packets[d] = info.packetTotal[d];
    previous.octets[d] = info.octetTotal[d];
  }
  // The move keeps the entry from ageing in the next consolidation. Its age is carried over as it
  // is; a new export sets it back to 0.
  if (!seenSentFlows_) seenSentFlows_ = std::make_unique<SentFlows>();
  (*seenSentFlows_)[flowId] = info;
  sentFlows_->erase(it);
  return true;
}

void CLumoIpfixModule::AddRecord(const KernelFlowRecord& flow, const uint8_t vifId[16], uint32_t activeTimeout,
                                 uint32_t type) {
  Previous previous;
  if (!TakePrevious(flow.flowId, previous)) return;
  uint64_t packets[2], octets[2];
  for (int d = 0; d < 2; ++d) {
    packets[d] = Delta(flow.packets[d], previous.packets[d]);
    octets[d] = Delta(flow.bytes[d], previous.octets[d]);
  }
  // Anything but an active flow that was exported before is an event, so new flows and those that
  // ended or were denied land here.
  if (flow.state != kFlowStateActive || !previous.exported) {
    InsertRecord(eventTable_, type, flow.flowId, CLumoIpfixRecord(flow, vifId, packets, octets, false));
    return;
  }
  // No traffic is lost by waiting, as the kept totals are still those of the last export. With a
  // timeout of 60 and an export at 1000, a record at 1030 is passed over and one at 1060 carries
  // the deltas of the whole 60 seconds.
  if (now_() - previous.lastExportTime < time_t(activeTimeout)) return;  // waits in seenSentFlows
  InsertRecord(updateTable_, type, flow.flowId, CLumoIpfixRecord(flow, vifId, packets, octets, true));
}

void CLumoIpfixModule::InsertRecord(Table& table, uint32_t type, uint64_t flowId, const CLumoIpfixRecord& record) {
  // Flows mostly come in id order: try the end first.
  auto& flows = table[type];
  const size_t before = flows.size();
  // The hinted try_emplace returns only an iterator and leaves an existing entry untouched, so the
  // changed size is what shows an insertion.
  auto it = flows.try_emplace(flows.end(), flowId, record);
  if (flows.size() != before) return;
  // Only the latest record of a flow stays; a denied one sums the deltas
  // since the table was last sent.
  CLumoIpfixRecord latest = record;
  if (latest.firewallEvent == kEventDenied) latest.Accumulate(it->second);
  it->second = latest;
}

void CLumoIpfixModule::ExportProfile(uint32_t domain) {
  auto config = profile_.collectorConfig();
  if (!config) {
    AGG_LOG(OZN_WARNING).put("ipfix:No collector config found for this profile: %s. Ignored export action",
                             profile_.uuidText().c_str());
    ClearTables();
    return;
  }
  if (!profile_.isUsed()) {
    AGG_LOG(OZN_DEBUG).put("ipfix:This profile is not being used: %s. Ignored export action",
                           profile_.uuidText().c_str());
    return;
  }
  SendTemplates(*config, domain);
  // Has to run before the exports. After them it would bring back a deleted flow from
  // seenSentFlows_ that Export had just erased from sentFlows_, and it would age the entries just
  // written.
  consolidateSentRecords();
  Export(*config, updateTable_, domain, "Update");
  ++exportCount_;
  const size_t events = CountRecords(eventTable_);
  const uint32_t interval = profile_.pollInterval();
  const uint32_t cyclesPerMinute = interval == 0 ? 0 : kSecondsPerMinute / interval;
  // Updates go out each cycle, events about once a minute: an interval of 20 gives 3 cycles, so
  // every third count sends them. An interval of 0 or above 30 gives 0 or 1 and sends events each
  // time, and a backlog above the limit does not wait.
  if (cyclesPerMinute <= 1 || exportCount_ % cyclesPerMinute == 0 || events > kEventBacklog)
    Export(*config, eventTable_, domain, "Event");
}

// The message is built on each export, and the configuration's Send decides whether it is due. A
// firewall exception is only logged, so the data export still follows.
void CLumoIpfixModule::SendTemplates(CLumoIpfixCollectorConfig& config, uint32_t domain) {
  try {
    CLumoIpfixPacket message(profile_.templateV4(), profile_.templateV6());
    message.AddTemplateSet(domain);
    config.Send(message.buffer(), message.length(), true, domain);
  } catch (const LumoFirewall::CLumoFWException& e) {
    AGG_LOG(OZN_WARNING).put("ipfix:error %d: %s", int(e.retcode()), e.what());
  }
}

void CLumoIpfixModule::consolidateSentRecords() {
  if (!sentFlows_) return;
  const size_t old = sentFlows_->size();
  size_t kept = 0;
  for (auto& [flowId, info] : *sentFlows_) {
    // What is left in sentFlows_ was not reported since the last export. An entry of age 0
    // survives two such rounds, leaving them with age 1 and 2, and is dropped in the third.
    if (info.age >= kForgetAge) continue;
    ++info.age;
    if (!seenSentFlows_) seenSentFlows_ = std::make_unique<SentFlows>();
    (*seenSentFlows_)[flowId] = info;
    ++kept;
  }
  // An empty result is stored as null, the state in which TakePrevious takes each flow as new.
  sentFlows_ = seenSentFlows_ && !seenSentFlows_->empty() ? std::move(seenSentFlows_) : nullptr;
  seenSentFlows_.reset();
  AGG_LOG(OZN_DEBUG).put("%s Old: %d, Kept: %d, New:%d", "consolidateSentRecords", int(old), int(kept),
                         int(sentFlows_ ? sentFlows_->size() : 0));
}

void CLumoIpfixModule::Export(CLumoIpfixCollectorConfig& config, Table& table, uint32_t domain, const char* name) {
  const size_t records = CountRecords(table);
  if (records == 0) return;
  AGG_LOG(OZN_DEBUG).put("ipfix:Export(domain: %d) %s table size: %d", int(domain), name, int(records));
  sendRecords(config, table, domain);
  const time_t now = now_();
  for (const auto& [type, flows] : table) {
    // The table is walked in id order: each entry goes in just before the
    // one after the last, without a search from the root.
    SentFlows::iterator next = sentFlows_ ? sentFlows_->begin() : SentFlows::iterator();
    for (const auto& [flowId, record] : flows) {
      // Such a record ends the following of its flow: the entry goes, and the same id counts as
      // new if it comes up again.
      if (!record.IsCreateOrUpdate()) {
        if (!sentFlows_) continue;
        auto it = sentFlows_->find(flowId);
        if (it == sentFlows_->end()) continue;
        next = std::next(it);
        sentFlows_->erase(it);
        continue;
      }
      if (!sentFlows_) {
        sentFlows_ = std::make_unique<SentFlows>();
        next = sentFlows_->end();
      }
      auto at = sentFlows_->try_emplace(next, flowId);
      next = std::next(at);
      SentFlowInfo& info = at->second;  // replaces what was followed before
      info.lastExportTime = now;
      for (int d = 0; d < 2; ++d) {
        info.packetTotal[d] = record.packetTotal[d];
        info.octetTotal[d] = record.octetTotal[d];
      }
      info.age = 0;
    }
  }
  table.clear();
}

namespace {

// Finished data messages kept until there are enough to hand each collector
// in one go.
class MessageBatch {
 public:
  explicit MessageBatch(CLumoIpfixCollectorConfig& config) : config_(config), bytes_(kMessages * kIpfixMessageMax) {}

  // 0, or what the configuration answered for the last messages handed on.
  int Add(const CLumoIpfixPacket& message) {
    // Copied because the caller resets and refills its message. A slot has the size of the
    // packet's own buffer, so a message cannot outgrow it.
    std::memcpy(bytes_.data() + size_t(count_) * kIpfixMessageMax, message.buffer(), message.length());
    lengths_[count_++] = message.length();
    return count_ == kMessages ? Flush() : result_;
  }
  int Flush() {
    // Reached with nothing to send when Add has just emptied a full batch; the last answer then
    // stands.
    if (count_ == 0) return result_;
    uint8_t* buffers[kMessages];
    for (uint32_t i = 0; i < count_; ++i) buffers[i] = bytes_.data() + size_t(i) * kIpfixMessageMax;
    result_ = config_.SendData(buffers, lengths_, count_);
    count_ = 0;
    return result_;
  }

 private:
  static constexpr uint32_t kMessages = 32;
  CLumoIpfixCollectorConfig& config_;
  std::vector<uint8_t> bytes_;
  uint32_t lengths_[kMessages] = {};
  uint32_t count_ = 0;
  int result_ = 0;
};

}  // namespace

int CLumoIpfixModule::sendRecords(CLumoIpfixCollectorConfig& config, const Table& table, uint32_t domain) {
  AGG_LOG(OZN_DEBUG).put("ipfix:%s domain(%u), table size(%u)", "sendRecords", domain, unsigned(table.size()));
  int result = 0;
  MessageBatch batch(config);
  try {
    CLumoIpfixPacket message(profile_.templateV4(), profile_.templateV6());
    for (const auto& [type, flows] : table) {
      for (const auto& [flowId, record] : flows) {
        for (int d = 0; d < 2; ++d) {
          // A created flow is written for both directions even if one has no packets; other events
          // only for directions with packets. With totals of 5 and 0, a create gives two data
          // records and an update gives one.
          if (record.packetTotal[d] == 0 && record.firewallEvent != kEventCreated) {
            AGG_LOG(OZN_DEBUG).put("ipfix:%s idx(%d) zero total packet cnt. Ignored.", "sendRecords", d);
            continue;
          }
          // An unknown type also counts as having room, so it reaches AddRecord, which throws.
          if (!message.HasRoomFor(int32_t(type))) {
            AGG_LOG(OZN_DEBUG).put("ipfix:%s full packet len(%u)", "sendRecords", message.length());
            result = batch.Add(message);
            message.Reset();
          }
          message.AddRecord(int32_t(type), d, record, domain);
        }
      }
    }
    if (message.length() > sizeof(IpfixMessageHeader)) {
      AGG_LOG(OZN_DEBUG).put("ipfix:%s packet len(%u)", "sendRecords", message.length());
      batch.Add(message);
    }
    result = batch.Flush();
  } catch (const LumoFirewall::CLumoFWException& e) {
    AGG_LOG(OZN_WARNING).put("ipfix:error %d: %s", int(e.retcode()), e.what());
    batch.Flush();  // the messages finished before it still go
    result = int(e.retcode());
  }
  return result;
}

// Dropping the sent maps as well makes each flow count as new, with its full totals as the next
// deltas.
void CLumoIpfixModule::ClearTables() {
  updateTable_.clear();
  eventTable_.clear();
  sentFlows_.reset();
  seenSentFlows_.reset();
}

void CLumoIpfixModule::Dump() const {
  AGG_LOG(OZN_INFO).put("IpfixModule::Dump(): UpdateTable size(%u), EventTable size(%u)",
                        unsigned(updateTable_.size()), unsigned(eventTable_.size()));
}

}  // namespace ozn::exporter::fw
