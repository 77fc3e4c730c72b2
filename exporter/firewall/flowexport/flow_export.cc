/*
 * Hands flows to a record sink and, when a dump is wanted, writes them to a file as JSON or as
 * length-prefixed protobuf. SetFlowDump either writes the aggregated table at once or arms a dump,
 * which the next ExportFlows carries out and then disarms. ExportFlows runs the active table and
 * then the aggregated one through ExportTable, which converts, batches and dumps the flows and may
 * empty the table. The armed path and form are plain members shared by these calls, and FlowExport
 * takes no lock here; SetFlowDump takes the one it is given.
 */
#include <cerrno>
#include <cstring>
#include <fstream>

#include "exporter/aggsvc/base/agg_log.h"
#include "flowexport/flow_export.h"
#include "flowexport/json_text.h"
#include "talvor/ozn/pace/pace_flows.pb.h"

using ozn::OZN_DEBUG;
using ozn::OZN_ERROR;
using ozn::OZN_INFO;
using ozn::OZN_WARNING;

namespace {

constexpr const char* kSerializeError = "errorCode:MPA11014";
constexpr const char* kNoPrivateIpError = "errorCode:MPA11013";
constexpr const char* kSummarySuffix = ".log";

// The library's asctime form of the local time, newline included.
std::string TimeText(time_t when) {
  // asctime_r needs room for 26 characters. When either call fails, the result is empty text
  // rather than an error.
  struct tm local;
  char text[64];
  if (localtime_r(&when, &local) == nullptr || asctime_r(&local, text) == nullptr) return "";
  return text;
}

std::string UuidText(uint64_t left, uint64_t right) {
  char text[40];
  // The left half gives the first three groups: 0x0011223344556677 and 0x8899aabbccddeeff become
  // 00112233-4455-6677-8899-aabbccddeeff. That is 36 characters and the ending zero, which fit in
  // 40.
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%04x%08x", unsigned(left >> 32), unsigned(left >> 16) & 0xffff,
                unsigned(left) & 0xffff, unsigned(right >> 48), unsigned(right >> 32) & 0xffff, unsigned(right));
  return text;
}

void PutCounts(JsonText& json, const char* name, const std::vector<std::pair<int, uint64_t>>& counts) {
  json.Key(name).BeginArray();
  for (const auto& [type, count] : counts) json.BeginObject().Key("type").Int(type).Key("count").Uint(count).EndObject();
  json.EndArray();
}

// One object of an array, with the comma before it unless it is the first
// written: a flow that cannot be rendered leaves no empty slot behind.
uint64_t WriteJsonItem(const IExportFlow& flow, std::ostream& stream, bool& first) {
  JsonText json;
  if (!FlowExport::ToJson(flow, json)) return 0;
  if (!first) stream << ',';
  first = false;
  stream << json.text();
  return json.text().size();
}

}  // namespace

FlowExport::FlowExport(std::function<int64_t()> clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return int64_t(::time(nullptr)); };
}

// Writes the length in decimal and then the message, so 150 bytes go out as the text 150 and the
// bytes, and 150 is returned without counting the prefix. Returns 0 when nothing was written.
uint64_t FlowExport::WriteProtobuf(const talvor::ozn::pace::FlowRecordMsg* msg, std::ostream* stream) {
  if (msg == nullptr || stream == nullptr) return 0;
  std::string bytes;
  if (!msg->SerializeToString(&bytes)) {
    AGG_LOG(OZN_ERROR).tag(kSerializeError).put("telvane:Failed serialize flow msg.");
    return 0;
  }
  // An empty message is left out, because ReadLengthPrefixed refuses a length of zero.
  if (bytes.empty()) return 0;
  *stream << bytes.size() << bytes;
  return bytes.size();
}

// On false, json may hold half an object, so the callers drop it; both write the text only after a
// true.
bool FlowExport::ToJson(const IExportFlow& flow, JsonText& json) {
  try {
    const FlowJsonFields f = flow.JsonFields();
    json.BeginObject();
    json.Key("flow_id").String(std::to_string(f.flowId)).Key("hash").String(std::to_string(f.hash));
    json.Key("rec_type").Int(f.recType).Key("vif_id").String(f.vifId).Key("vm_uuid").String(f.vmUuid);
    json.Key("lsp_uuid").String(UuidText(f.lspUuidLeft, f.lspUuidRight)).Key("peer_vm_uuid").String(f.peerVmUuid);
    json.Key("vnic_index").Uint(f.vnicIndex).Key("src_ip").String(f.srcIp).Key("dest_ip").String(f.destIp);
    json.Key("protocol").Int(f.protocol).Key("af").Int(f.af).Key("alg_type").Int(f.algType);
    json.Key("alg_flow_type").Int(f.algFlowType).Key("direction").Int(f.direction);
    json.Key("dest_ip_type").Int(f.destIpType).Key("src_port").Uint(f.srcPort).Key("dest_port").Uint(f.destPort);
    json.Key("rule_id").Uint(f.ruleId).Key("start_time").String(TimeText(f.startTime));
    json.Key("stop_time").String(TimeText(f.stopTime)).Key("allow_count").Uint(f.allowCount);
    json.Key("drop_count").Uint(f.dropCount).Key("in_packets").Uint(f.inPackets);
    json.Key("out_packets").Uint(f.outPackets).Key("in_bytes").Uint(f.inBytes).Key("out_bytes").Uint(f.outBytes);
    json.Key("total_latency").Uint(f.totalLatency).Key("in_total_retransmission").Uint(f.inTotalRetransmission);
    json.Key("out_total_retransmission").Uint(f.outTotalRetransmission);
    json.Key("total_duration").Uint(f.totalDuration).Key("default_rule_hit").Int(f.defaultRuleHit);
    json.Key("l7_rule_hit").Int(f.l7RuleHit).Key("original_src_ip").String(f.originalSrcIp);
    PutCounts(json, "anomaly", f.anomaly);
    PutCounts(json, "termination_reason", f.terminationReason);
    json.Key("attribute").BeginArray();
    for (const auto& [key, value] : f.attribute) {
      json.BeginObject().Key("key").Int(key).Key("value").String(value).EndObject();
    }
    json.EndArray().EndObject();
  } catch (const std::exception& e) {
    AGG_LOG(OZN_INFO).put("telvane:Dump JSON Caught std exception %s", e.what());
    return false;
  } catch (...) {
    AGG_LOG(OZN_WARNING).put("telvane:Dump JSON Caught unknown exception");
    return false;
  }
  return true;
}

uint64_t FlowExport::WriteJson(const IExportFlow& flow, std::ostream* stream) {
  if (stream == nullptr) return 0;
  JsonText json;
  if (!ToJson(flow, json)) return 0;
  *stream << json.text();
  return json.text().size();
}

const char* FlowExport::AppProtocolName(int protocol_type) {
  switch (protocol_type) {
    case 1: return "any";
    case 2: return "tcp";
    case 3: return "udp";
    case 4: return "sctp";
    default: return nullptr;
  }
}

// One failed flow does not stop the rest: a failed conversion or a dump that throws turns the
// result false and the loop goes on. A refusal by the sink is only logged and does not change the
// result.
bool FlowExport::ExportTable(FlowTable& table, bool enabled, bool l7_attributes,
                             const std::shared_ptr<IPaceRecordSink>& sink, std::ostream* stream, Counts& counts) {
  FlowRecordBatch batch;
  if (enabled && sink) batch = std::make_shared<FlowRecordBatch::element_type>();
  const bool json = dumpJson_;
  if (stream != nullptr && json) *stream << '[';
  bool result = true;
  bool firstWritten = true;
  for (auto& [key, flow] : table) {
    auto msg = flow->ToFlowRecordMsg(l7_attributes);
    if (!msg) {
      AGG_LOG(OZN_DEBUG).put("telvane:Export conversion failed for key: %lu.", static_cast<unsigned long>(key));
      result = false;
      continue;
    }
    if (batch) batch->push_back(msg);
    if (stream != nullptr) {
      const char* form = json ? "JSON" : "PB";
      // The guard is around one flow's write only. When there is a batch, a flow that throws here
      // is already in it and still goes to the sink.
      try {
        uint64_t written = 0;
        if (json) {
          written = WriteJsonItem(*flow, *stream, firstWritten);
        } else {
          written = WriteProtobuf(msg.get(), stream);
        }
        if (written != 0) {
          ++counts.records;
          counts.bytes += written;
        }
      } catch (const std::exception& e) {
        AGG_LOG(OZN_INFO).put("telvane:Dump %s Caught std exception %s", form, e.what());
        result = false;
      } catch (...) {
        AGG_LOG(OZN_INFO).put("telvane:Dump %s Caught unknown exception", form);
        result = false;
      }
    }
    flow->ReleaseFlowMsg();
  }
  if (stream != nullptr && json) *stream << ']';
  if (enabled) {
    // Nothing went to the sink: keep the flows for the next export.
    if (!batch || batch->empty()) return result;
    if (!sink->QueueFlowRecords(batch)) {
      AGG_LOG(OZN_DEBUG).put("telvane:Export flow records failed.");
    }
  }
  // Reached when the batch was queued or refused, and also when export is off and the table was
  // only dumped; the flows are gone from the table in each case.
  table.clear();
  return result;
}

// Goes next to the dump, so /tmp/flows gets /tmp/flows.log, and replaces an earlier summary.
// Failing to open it is logged and nothing more.
void FlowExport::WriteSummary(const std::string& path, const Counts& counts) {
  std::ofstream summary(path + kSummarySuffix, std::ios::trunc);
  if (!summary) {
    AGG_LOG(OZN_WARNING).put("telvane:Dump flows log file open failed: %s", std::strerror(errno));
    return;
  }
  summary << "Dumped " << counts.records << " flows\n" << "Dumped " << counts.bytes << " bytes\n";
}

// Runs when export is on or a dump is armed. Exceptions end here as a log line, so the caller sees
// only the result reached so far.
bool FlowExport::ExportFlows(FlowTable& active, FlowTable& aggregated, bool enabled, bool l7_attributes,
                             const std::shared_ptr<IPaceRecordSink>& sink) {
  if (!enabled && !dumpPending_) {
    AGG_LOG(OZN_DEBUG).put("telvane:PACE is not enabled. Export request ignored.");
    return false;
  }
  bool result = true;
  try {
    // With export off the sink is withheld, so a pass made only for a dump sends nothing.
    const std::shared_ptr<IPaceRecordSink> client = enabled ? sink : nullptr;
    std::ofstream dump;
    std::ostream* stream = nullptr;
    if (dumpPending_) {
      dump.open(dumpPath_, std::ios::binary | std::ios::trunc);
      stream = &dump;
      if (dumpJson_) dump << '{';
    }
    const int64_t started = clock_();
    Counts counts;
    // Decides the comma between the two keys: an empty active table writes no key, and the
    // aggregated one must then not begin with a comma.
    bool activeWritten = false;
    if (!active.empty()) {
      if (stream != nullptr && dumpJson_) dump << "\"active flows\":";
      activeWritten = true;
      const size_t size = active.size();
      result = ExportTable(active, enabled, l7_attributes, client, stream, counts);
      if (result) {
        AGG_LOG(OZN_DEBUG).put("telvane:Exported %u active flow records.", unsigned(size));
      }
    }
    if (!aggregated.empty()) {
      if (stream != nullptr && dumpJson_) dump << (activeWritten ? "," : "") << "\"aggregated flows\":";
      const size_t size = aggregated.size();
      result = ExportTable(aggregated, enabled, l7_attributes, client, stream, counts);
      if (result) {
        AGG_LOG(OZN_DEBUG).put("telvane:Exported %u aggregated flow records.", unsigned(size));
      }
    }
    AGG_LOG(OZN_DEBUG).put("telvane:Export took %u seconds.", unsigned(clock_() - started));
    if (stream != nullptr) {
      if (dumpJson_) dump << '}';
      // Closing first writes out what the stream still buffers, ahead of the summary. ClearDump
      // comes last because it empties dumpPath_, which WriteSummary needs.
      dump.close();
      WriteSummary(dumpPath_, counts);
      ClearDump();
    }
    if (noPrivateIpPending_) {
      noPrivateIpPending_ = false;
      AGG_LOG(OZN_ERROR)
          .tag(kNoPrivateIpError)
          .put("telvane:No private IPs configured for src(%s) and dest(%s)", noPrivateIpSrc_.c_str(),
               noPrivateIpDst_.c_str());
    }
  } catch (const std::exception& e) {
    AGG_LOG(OZN_INFO).put("telvane:Export Caught std exception %s", e.what());
  } catch (...) {
    AGG_LOG(OZN_WARNING).put("telvane:Export Caught unknown exception");
  }
  return result;
}

// Opening for a test also creates the file or empties an old one, so the path holds an empty file
// until the dump is written.
bool FlowExport::CheckDumpPath(const std::string& path) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) {
    AGG_LOG(OZN_WARNING).put("telvane:Dump flows file open failed: %s", std::strerror(errno));
    return false;
  }
  return true;
}

// Only one dump can wait; arming again replaces the form and path of the one before.
void FlowExport::ArmDump(bool json, const std::string& path) {
  dumpJson_ = json;
  dumpPending_ = true;
  dumpPath_ = path;
}

bool FlowExport::ClearDump() {
  dumpPending_ = false;
  dumpJson_ = false;
  dumpPath_.clear();
  return true;
}

// Keeps the first pair until an export logs it; pairs noted meanwhile are dropped, which limits
// the log to one such line for each export.
void FlowExport::NoteNoPrivateIp(const std::string& src, const std::string& dst) {
  if (noPrivateIpPending_) return;
  noPrivateIpPending_ = true;
  noPrivateIpSrc_ = src;
  noPrivateIpDst_ = dst;
}

// JSON only reads the table. The protobuf form goes through ExportTable without a sink: with
// enabled set the missing batch makes it keep the flows, and with enabled off it clears them.
bool FlowExport::DumpAggregatedFlows(FlowTable& aggregated, bool enabled, bool l7_attributes, bool json,
                                     const std::string& path) {
  Counts counts;
  bool result = true;
  try {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (json) {
      file << "{\"aggregated flows\":[";
      bool first = true;
      for (const auto& [key, flow] : aggregated) {
        if (const uint64_t written = WriteJsonItem(*flow, file, first); written != 0) {
          ++counts.records;
          counts.bytes += written;
        }
      }
      file << "]}";
    } else {
      // The table's own dump form is the one ExportTable writes.
      const bool savedJson = dumpJson_;
      // A dump armed earlier may still be waiting with its own form in dumpJson_, so the value is
      // put back after this protobuf pass.
      dumpJson_ = false;
      result = ExportTable(aggregated, enabled, l7_attributes, nullptr, &file, counts);
      dumpJson_ = savedJson;
      if (result) {
        AGG_LOG(OZN_DEBUG).put("telvane:Dumped %u aggregated flow records.", counts.records);
      }
    }
  } catch (const std::exception& e) {
    AGG_LOG(OZN_INFO).put("telvane:Dump flows to file Caught std exception %s", e.what());
  } catch (...) {
    AGG_LOG(OZN_WARNING).put("telvane:Dump flows to file Caught unknown exception");
  }
  WriteSummary(path, counts);
  return result;
}

bool SetFlowDump(Locks::Mutex& lock, FlowExport& exporter, FlowTable& aggregated, bool enabled, bool l7_attributes,
                 bool now, bool json, const std::string& path) {
  try {
    // Checked before the lock is taken, so a bad path is refused without waiting for it, and is
    // reported now and not at some later export.
    if (!FlowExport::CheckDumpPath(path)) return false;
    Locks::ScopedLock guard(lock);
    if (now) return exporter.DumpAggregatedFlows(aggregated, enabled, l7_attributes, json, path);
    // True here means the dump is armed, not that it has been written.
    exporter.ArmDump(json, path);
    return true;
  } catch (const std::exception& e) {
    AGG_LOG(OZN_INFO).put("telvane:Dump flows Caught std exception %s", e.what());
  } catch (...) {
    AGG_LOG(OZN_WARNING).put("telvane:Dump flows Caught unknown exception");
  }
  return false;
}
