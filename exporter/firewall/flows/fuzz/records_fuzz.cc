// One filter's flow record buffer from arbitrary bytes, through the intake
// and the conversion of every flow taken.
//   0 record count | 1 bit 0: export cycle, bit 1: aggregation off | 2 buffer
#include <cstddef>
#include <cstdint>

#include "fwflows/flow_aggregator.h"

namespace {

// Drives the aggregator's intake and message conversion with fuzzer bytes. One aggregator is built
// on first use, configured with private ranges and a port map, and reused for later inputs; it is
// never deleted. Each input sets the mask, may begin an export cycle, adds its records, ends the
// cycle, then converts and clears both tables.
CDFWFlowAggregator& Aggregator() {
  static CDFWFlowAggregator* aggregator = [] {
    fwflows::FlowAggregatorHooks hooks;
    // A fixed clock keeps results independent of when an input is replayed.
    hooks.now = [] { return uint64_t{2000000000}; };
    auto* a = new CDFWFlowAggregator(hooks);
    talvor::ozn::velkdb::PaceHostConfigMsg config;
    config.set_enable_collection(true);
    auto* v4 = config.add_private_ip_prefix();
    v4->set_ipv4(0x0a000000);
    v4->set_prefix_length(8);
    auto* v6 = config.add_private_ip_prefix();
    // The explicit length keeps the zero bytes, at which a plain C string would end.
    v6->set_ipv6(std::string("\xfc\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
    v6->set_prefix_length(7);
    auto* app = config.add_appid_port_map();
    app->set_app_id_type(48);
    auto* ports = app->add_port_map();
    ports->set_type(talvor::ozn::velkdb::PortMapMsg::PROTOCOL_TCP);
    ports->add_port(22);
    a->Configure(config);
    return a;
  }();
  return *aggregator;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kHead = 2;
  if (size < kHead) return 0;
  CDFWFlowAggregator& a = Aggregator();
  a.SetAggregationMask((data[1] & 2) ? 0 : fwflows::kDefaultAggregationMask);
  if (data[1] & 1) a.BeginExport();
  // The count comes from the input and need not match the buffer; intake ends at a record that
  // does not fit.
  a.AddRecords(data + kHead, size - kHead, data[0], fwflows::FilterFlowSource{"x", 1, "vif", "y"});
  a.EndExport();
  a.WithExportState([](fwflows::FlowExportState& s) {
    for (auto* table : {&s.activeFlows, &s.aggregatedFlows}) {
      for (auto& [key, flow] : *table) {
        if (flow->ToFlowRecordMsg(true)) flow->flow_msg->SerializeAsString();
      }
      // The aggregator outlives this input, so flows left here would carry over into the next one.
      table->clear();
    }
    return 0;
  });
  return 0;
}
