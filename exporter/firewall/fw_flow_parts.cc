// Flow analytics as the vertical reaches it: the poll's export-cycle
// boundaries and stop on the flow export manager, and the filter table's
// flow and interface-statistics records handed to its aggregator and
// interface statistics.
#include <cstring>
#include <utility>

#include "exporter/firewall/fw_flow_parts.h"
#include "exporter/firewall/fw_pace_views.h"
#include "flowexport/pace_manager.h"
#include "fwchannel/flow_wire.h"
#include "fwfilters/filter_table.h"
#include "fwflows/pace_flow_aggregator.h"
#include "fwkafka/kafka_record_sink.h"

namespace ozn::exporter::firewall {
namespace {

// Copies the bytes instead of casting the pointer, so `filterRecord` needs no alignment; it must
// point to at least sizeof(LumoFilterRecord) readable bytes.
LumoFilterRecord FilterOf(const uint8_t* filterRecord) {
  LumoFilterRecord record;
  std::memcpy(&record, filterRecord, sizeof record);
  return record;
}

constexpr size_t kTextMax = 1024;

// Adds no state or locking of its own: each call goes straight to the manager, so two calls in a
// row may return different objects, or null.
class PaceAnalytics : public FlowAnalytics {
 public:
  explicit PaceAnalytics(CDFWPaceManager& manager) : manager_(manager) {}
  bool BeginPoll() override { return manager_.BeginExportCycle(); }
  bool EndPoll() override { return manager_.EndExportCycle(); }
  bool Stop() override { return manager_.Stop(); }
  // Taken from the manager at each command: start and stop replace them.
  std::shared_ptr<FlowAggregatorView> Aggregator() override { return PaceAggregatorView(manager_); }
  std::shared_ptr<KifStatsView> KifStats() override { return PaceKifStatsView(manager_); }
  std::shared_ptr<PaceProfileView> Profile() override { return PaceProfileViewOf(manager_); }
  // Reaches the broker client through the manager's record sink. The cast gives null both for a
  // missing sink and for a sink of another type, so either case ends as "no client".
  std::shared_ptr<CDFWKafkaClient> Kafka() override {
    auto sink = std::dynamic_pointer_cast<KafkaRecordSink>(manager_.KafkaClient());
    return sink != nullptr ? sink->client() : nullptr;
  }

 private:
  CDFWPaceManager& manager_;
};

}  // namespace

std::shared_ptr<FlowAnalytics> PaceFlowAnalytics(CDFWPaceManager& manager) {
  return std::make_shared<PaceAnalytics>(manager);
}

// The links keep only the manager's address and look its objects up at each call. They can
// therefore be set before the manager starts and stay valid across its start and stop, but the
// manager must outlive them.
void LinkFlowAnalytics(FilterTableLinks& links, CDFWPaceManager& manager) {
  CDFWPaceManager* m = &manager;
  links.aggregatorAddFlows = [m](const uint8_t* records, uint32_t count, uint32_t bytes, const uint8_t* filterRecord) {
    // The local shared pointer keeps the aggregator alive until AddRecords returns, even if the
    // manager lets go of it meanwhile. Without an aggregator the records are dropped.
    auto aggregator = std::dynamic_pointer_cast<fwflows::PaceFlowAggregator>(m->FlowAggregator());
    if (aggregator == nullptr) return;
    const LumoFilterRecord filter = FilterOf(filterRecord);
    fwflows::FilterFlowSource source;
    source.vmUuid = RecordText(filter.vmUuid, sizeof filter.vmUuid, kTextMax);
    source.vnicIndex = filter.vnicIndex;
    source.vifId = FilterVifId(filter);
    source.lspUuid = RecordText(filter.lspId, sizeof filter.lspId, kTextMax);
    // AddRecords takes bytes before count, the reverse of this link's own parameters; both are
    // uint32_t, so the compiler would accept them swapped.
    aggregator->aggregator().AddRecords(records, bytes, count, source);
  };
  links.exportCycleOpen = [m] { return m->CycleActive(); };
  // Gives an empty name while there is no Kafka sink or no client behind it.
  links.kifTopicName = [m] {
    auto sink = std::dynamic_pointer_cast<KafkaRecordSink>(m->KafkaClient());
    return sink != nullptr && sink->client() != nullptr ? sink->client()->GetTopic(kKifStatsTopic).name : std::string();
  };
  links.kifAddStats = [m](const uint8_t* filterRecord, const uint8_t* block) {
    auto kif = m->KifStats();
    if (kif == nullptr) return;
    const LumoFilterRecord filter = FilterOf(filterRecord);
    KifFilter source;
    source.vmUuid = RecordText(filter.vmUuid, sizeof filter.vmUuid, kTextMax);
    source.vnicIndex = filter.vnicIndex;
    source.vifId = FilterVifId(filter);
    // `block` must hold kKifStatsSize bytes. `source` lives in this call's frame, so its address
    // is valid only until the call returns.
    kif->AddKifStats(&source, block, kKifStatsSize);
  };
}

// Makes nothing itself: it stores factories for the manager to call later, which is why their
// captures must still be alive then.
void SetPaceMakers(CDFWPaceManager& manager, CLumoFilterTable& table, DFWSystemAggregator& aggregator) {
  CDFWPaceManager* m = &manager;
  CDFWPaceManager::Makers makers;
  makers.aggregator = [m, &table]() -> std::shared_ptr<IPaceFlowAggregator> {
    fwflows::PaceAggregatorLinks links;
    // Handed over as a lookup, not as a fixed pointer, so the aggregator gets whichever client the
    // manager holds at that moment.
    links.sink = [m] { return m->KafkaClient(); };
    links.setFilterCopyMode = [&table](uint8_t mode) { table.SetCopyMode(mode); };
    links.exportIntervalChanged = [m](uint16_t minutes) { m->SetExportInterval(minutes); };
    return std::make_shared<fwflows::PaceFlowAggregator>(std::move(links));
  };
  makers.sink = [m]() -> std::shared_ptr<IPaceRecordSink> {
    KafkaClientSettings settings;
    // A callable too: the node uuid is read when the client asks for it, not fixed when the client
    // is made.
    settings.hostId = [m] { return m->NodeUuid(); };
    return std::make_shared<KafkaRecordSink>(std::make_shared<CDFWKafkaClient>(std::move(settings)));
  };
  makers.filterNames = [&aggregator] {
    std::vector<std::string> names;
    aggregator.GetFilterNames(names);
    return names;
  };
  manager.SetMakers(std::move(makers));
}

}  // namespace ozn::exporter::firewall
