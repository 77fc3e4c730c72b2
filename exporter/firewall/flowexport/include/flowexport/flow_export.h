// The flow aggregator's export: both tables converted into flow record
// messages and handed as batches to the broker sink, the one-shot dump of
// an export (JSON or length-prefixed messages) with its summary file, and
// the immediate dump of the aggregated table. The aggregator owns one
// FlowExport and calls it with its own lock held, except CheckDumpPath.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "flowexport/pace_components.h"
#include "lumofw/locks.h"

class JsonText;

// The members of a flow's JSON object, in their order.
struct FlowJsonFields {
  uint64_t flowId = 0;
  uint64_t hash = 0;
  int recType = 0;
  std::string vifId;
  std::string vmUuid;
  uint64_t lspUuidLeft = 0;
  uint64_t lspUuidRight = 0;
  std::string peerVmUuid;
  uint32_t vnicIndex = 0;
  std::string srcIp;
  std::string destIp;
  int protocol = 0;
  int af = 0;
  int algType = 0;
  int algFlowType = 0;
  int direction = 0;
  int destIpType = 0;
  uint32_t srcPort = 0;
  uint32_t destPort = 0;
  uint64_t ruleId = 0;
  time_t startTime = 0;
  time_t stopTime = 0;
  uint64_t allowCount = 0;
  uint64_t dropCount = 0;
  uint64_t inPackets = 0;
  uint64_t outPackets = 0;
  uint64_t inBytes = 0;
  uint64_t outBytes = 0;
  uint64_t totalLatency = 0;
  uint64_t inTotalRetransmission = 0;
  uint64_t outTotalRetransmission = 0;
  uint64_t totalDuration = 0;
  int defaultRuleHit = 0;
  int l7RuleHit = 0;
  std::string originalSrcIp;
  std::vector<std::pair<int, uint64_t>> anomaly;
  std::vector<std::pair<int, uint64_t>> terminationReason;
  // Attribute key id and its text.
  std::vector<std::pair<int, std::string>> attribute;
};

// A flow of the aggregator's tables as the export sees it.
class IExportFlow {
 public:
  virtual ~IExportFlow() = default;
  // The flow's message, kept by the flow too; empty when it cannot be made.
  virtual std::shared_ptr<talvor::ozn::pace::FlowRecordMsg> ToFlowRecordMsg(bool l7_attributes) = 0;
  // The flow lets go of its message; a batch keeps its own reference.
  virtual void ReleaseFlowMsg() = 0;
  virtual FlowJsonFields JsonFields() const = 0;
};

using FlowTable = std::map<uint64_t, std::shared_ptr<IExportFlow>>;

class FlowExport {
 public:
  // Counts of a dump: records written and their bytes, without the length
  // prefixes and separators.
  struct Counts {
    uint32_t records = 0;
    uint64_t bytes = 0;
  };

  // The clock that times an export (seconds); the daemon's is time().
  explicit FlowExport(std::function<int64_t()> clock = nullptr);

  // Exports both tables; the sink is taken only while collection is on.
  bool ExportFlows(FlowTable& active, FlowTable& aggregated, bool enabled, bool l7_attributes,
                   const std::shared_ptr<IPaceRecordSink>& sink);
  bool ExportTable(FlowTable& table, bool enabled, bool l7_attributes, const std::shared_ptr<IPaceRecordSink>& sink,
                   std::ostream* stream, Counts& counts);

  // Opens (and truncates) the dump file the way a dump does; false when it
  // cannot. Takes no lock.
  static bool CheckDumpPath(const std::string& path);
  // The dump of the next export.
  void ArmDump(bool json, const std::string& path);
  bool DumpAggregatedFlows(FlowTable& aggregated, bool enabled, bool l7_attributes, bool json,
                           const std::string& path);
  bool ClearDump();
  bool dumpPending() const { return dumpPending_; }
  bool dumpJson() const { return dumpJson_; }
  const std::string& dumpPath() const { return dumpPath_; }

  // The first flow of an export without any private address, logged once
  // at the export's end.
  void NoteNoPrivateIp(const std::string& src, const std::string& dst);

  static uint64_t WriteProtobuf(const talvor::ozn::pace::FlowRecordMsg* msg, std::ostream* stream);
  static bool ToJson(const IExportFlow& flow, JsonText& json);
  static uint64_t WriteJson(const IExportFlow& flow, std::ostream* stream);
  static const char* AppProtocolName(int protocol_type);

 private:
  void WriteSummary(const std::string& path, const Counts& counts);

  std::function<int64_t()> clock_;
  bool dumpPending_ = false;
  bool dumpJson_ = false;
  std::string dumpPath_;
  bool noPrivateIpPending_ = false;
  std::string noPrivateIpSrc_;
  std::string noPrivateIpDst_;
};

// Arms or runs a dump the way the command socket asks for it: the file is
// checked first without the aggregator's lock, then `lock` is held for the
// rest.
bool SetFlowDump(Locks::Mutex& lock, FlowExport& exporter, FlowTable& aggregated, bool enabled, bool l7_attributes,
                 bool now, bool json, const std::string& path);
