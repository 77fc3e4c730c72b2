/*
 * Connects the flow aggregator to the flow exporter. The aggregator owns both flow tables, and
 * this code reaches them only inside WithExportState: a callback wraps a table in ExportedFlow
 * views, hands them to the exporter, and clears the table when its view comes back empty. A dump
 * asked for later is parked in that same state; the next ExportFlows arms the exporter with it and
 * drops the request once the exporter has nothing pending.
 */
#include "fwflows/pace_flow_aggregator.h"

#include <ctime>

namespace fwflows {

namespace {

// The export's view of one of the aggregator's tables.
::FlowTable ViewOf(const FlowTable& table) {
  ::FlowTable view;
  // The end hint makes insertion cheap when the keys arrive in ascending order. The wrapper shares
  // the aggregator's flow and does not copy it.
  for (const auto& [key, flow] : table) view.emplace_hint(view.end(), key, std::make_shared<ExportedFlow>(flow));
  return view;
}

// The export empties a view whose flows it took; the table follows.
void Settle(FlowTable& table, const ::FlowTable& view) {
  // A view with even one flow left keeps the whole table, so those flows are offered again next
  // time.
  if (view.empty()) table.clear();
}

std::vector<std::pair<int, uint64_t>> Counts(const std::map<uint8_t, uint32_t>& counts) {
  return {counts.begin(), counts.end()};
}

}  // namespace

// The message is the descriptor's own flow_msg, shared with the caller; null means the conversion
// failed.
std::shared_ptr<talvor::ozn::pace::FlowRecordMsg> ExportedFlow::ToFlowRecordMsg(bool l7_attributes) {
  if (!flow_->ToFlowRecordMsg(l7_attributes)) return nullptr;
  return flow_->flow_msg;
}

FlowJsonFields ExportedFlow::JsonFields() const {
  const CDFWFlowDescriptor& d = *flow_;
  FlowJsonFields f;
  f.flowId = d.flow_id;
  f.hash = d.hash;
  f.recType = int(d.rec_type);
  f.vifId = d.vif_id;
  f.vmUuid = d.vm_uuid;
  f.lspUuidLeft = d.lsp_uuid.left();
  f.lspUuidRight = d.lsp_uuid.right();
  f.peerVmUuid = d.peer_vm_uuid;
  f.vnicIndex = d.vnic_index;
  f.srcIp = CDFWFlowDescriptor::AddressToString(d.src_ip);
  f.destIp = CDFWFlowDescriptor::AddressToString(d.dest_ip);
  f.protocol = int(d.protocol);
  f.af = int(d.af);
  f.algType = int(d.alg_type);
  f.algFlowType = int(d.alg_flow_type);
  f.direction = int(d.direction);
  f.destIpType = int(d.dest_ip_type);
  f.srcPort = d.src_port;
  f.destPort = d.dest_port;
  f.ruleId = d.rule_id;
  f.startTime = time_t(d.start_time);
  f.stopTime = time_t(d.stop_time);
  f.allowCount = d.allow_count;
  f.dropCount = d.drop_count;
  f.inPackets = d.in_packets;
  f.outPackets = d.out_packets;
  f.inBytes = d.in_bytes;
  f.outBytes = d.out_bytes;
  f.totalLatency = d.total_latency;
  f.inTotalRetransmission = d.in_total_retransmission;
  f.outTotalRetransmission = d.out_total_retransmission;
  f.totalDuration = d.total_duration;
  f.defaultRuleHit = int(d.default_rule_hit);
  f.l7RuleHit = int(d.l7_rule_hit);
  // Without a recorded original source the field keeps its default, so no address text is made up
  // for family kAddrNone.
  if (d.original_src_ip.family != kAddrNone) f.originalSrcIp = CDFWFlowDescriptor::AddressToString(d.original_src_ip);
  f.anomaly = Counts(d.anomaly);
  f.terminationReason = Counts(d.termination_reason);
  for (const auto& a : d.attribute) f.attribute.emplace_back(int(a.getKeyID()), a.toStringValue());
  return f;
}

// Reads links_ at once and keeps the raw self pointer, so links_ must be constructed already and
// the object must stay where it is.
FlowAggregatorHooks PaceFlowAggregator::Hooks(PaceFlowAggregator* self) {
  FlowAggregatorHooks hooks;
  hooks.exportFlows = [self] { return self->ExportFlows(); };
  hooks.setFilterCopyMode = self->links_.setFilterCopyMode;
  hooks.exportIntervalChanged = self->links_.exportIntervalChanged;
  hooks.now = self->links_.now;
  return hooks;
}

// links_ has to be declared ahead of export_ and aggregator_, since both initialisers read it. An
// unset clock becomes an empty function, not a lambda that would throw when called.
PaceFlowAggregator::PaceFlowAggregator(PaceAggregatorLinks links)
    : links_(std::move(links)),
      export_(links_.now ? std::function<int64_t()>([now = links_.now] { return int64_t(now()); })
                         : std::function<int64_t()>()),
      aggregator_(Hooks(this)) {}

int PaceFlowAggregator::Configure(const talvor::ozn::velkdb::PaceHostConfigMsg& config) {
  return aggregator_.Configure(config);
}

bool PaceFlowAggregator::ExportFlows() {
  // Asked for before the aggregator's lock: the manager's lock comes first.
  const std::shared_ptr<IPaceRecordSink> sink = links_.sink ? links_.sink() : nullptr;
  return aggregator_.WithExportState([&](FlowExportState& s) {
    if (s.dumpPending) export_.ArmDump(s.dumpJson != 0, s.dumpPath);
    // Passed on once; the reset keeps the same pair from being noted again at the next export.
    if (s.noPrivateIpPending) {
      export_.NoteNoPrivateIp(s.noPrivateIpSrc, s.noPrivateIpDst);
      s.noPrivateIpPending = 0;
    }
    ::FlowTable active = ViewOf(s.activeFlows);
    ::FlowTable aggregated = ViewOf(s.aggregatedFlows);
    const bool result = export_.ExportFlows(active, aggregated, s.enabled, s.l7AttributeExport, sink);
    Settle(s.activeFlows, active);
    Settle(s.aggregatedFlows, aggregated);
    // While the exporter still waits with its dump, the request stays and is armed again on the
    // next export.
    if (!export_.dumpPending()) {
      s.dumpPending = 0;
      s.dumpJson = 0;
      s.dumpPath.clear();
    }
    return result;
  });
}

// The path is checked before the state is touched, so a refusal changes nothing. With now set the
// result is the dump's own; otherwise true means just that the request is stored, replacing an
// earlier one.
bool PaceFlowAggregator::SetFlowDump(bool now, bool json, const std::string& path) {
  if (!FlowExport::CheckDumpPath(path)) return false;
  return aggregator_.WithExportState([&](FlowExportState& s) {
    if (now) {
      ::FlowTable aggregated = ViewOf(s.aggregatedFlows);
      const bool result = export_.DumpAggregatedFlows(aggregated, s.enabled, s.l7AttributeExport, json, path);
      Settle(s.aggregatedFlows, aggregated);
      return result;
    }
    s.dumpPending = 1;
    s.dumpJson = json ? 1 : 0;
    s.dumpPath = path;
    return true;
  });
}

// Both halves go under one lock: a request left in the state would arm the exporter again.
void PaceFlowAggregator::ClearFlowDump() {
  aggregator_.WithExportState([&](FlowExportState& s) {
    s.dumpPending = 0;
    s.dumpJson = 0;
    s.dumpPath.clear();
    export_.ClearDump();
  });
}

std::vector<FlowJsonFields> PaceFlowAggregator::CopyFlowFields(bool active) {
  return aggregator_.WithExportState([&](FlowExportState& s) {
    const FlowTable& table = active ? s.activeFlows : s.aggregatedFlows;
    std::vector<FlowJsonFields> flows;
    flows.reserve(table.size());
    for (const auto& [key, flow] : table) {
      // JsonFields dereferences the pointer, so null entries are left out and the result can be
      // shorter than the table.
      if (flow != nullptr) flows.push_back(ExportedFlow(flow).JsonFields());
    }
    return flows;
  });
}

}  // namespace fwflows
