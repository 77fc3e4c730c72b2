// One poll's worth of closed flows (100k records of one filter) through the
// intake, the conversion and serialisation, against a bare loop that turns
// the same records straight into messages.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "common/logging/logger.h"
#include "fwflows/flow_aggregator.h"
#include "exporter/firewall/flows/tests/flow_record_builder.h"

namespace {

// Both benchmarks handle this many records per iteration, and both report it as the item count, so
// their rates can be compared directly.
constexpr int kFlows = 100000;
// The VM UUID is in the spaced form that NormalizeVmUuidLocked has to rewrite; the last field is
// the LSP UUID in its plain dashed form.
const fwflows::FilterFlowSource kFilter{"42 17 c6 b0 57 a3 2a 3c-9a 63 5f 1d 5a 0b 1c 2e", 2, "vif-7f3a",
                                        "01020304-0506-0708-1112-131415161718"};

// Built on the first call and kept for the process. Both benchmarks fetch it before their timed
// loop, so building the records is not measured.
const std::vector<uint8_t>& Buffer() {
  static const std::vector<uint8_t> buffer = fwflows::testing::ClosedPass(kFlows);
  return buffer;
}

void BM_AggregatorPass(benchmark::State& state) {
  const auto& buffer = Buffer();
  talvor::ozn::velkdb::PaceHostConfigMsg config;
  // Without this AddRecords returns at once and the pass would measure an empty intake.
  config.set_enable_collection(true);
  // Twice the record count, so 100000 records can create at most 100000 flows and the limit of
  // 200000 is not reached.
  config.set_max_inactive_flow_count(2 * kFlows);
  auto* p = config.add_private_ip_prefix();
  p->set_ipv4(0x0a000000);
  p->set_prefix_length(8);
  size_t bytes = 0;
  for (auto _ : state) {
    // A new aggregator per iteration starts with no stored flows; a reused one would merge the
    // same records into the flows of the pass before. Its construction and configuration are
    // therefore part of the timing.
    CDFWFlowAggregator aggregator;
    aggregator.Configure(config);
    aggregator.SetAggregationMask(fwflows::kDefaultAggregationMask);
    aggregator.AddRecords(buffer.data(), buffer.size(), kFlows, kFilter);
    aggregator.WithExportState([&](fwflows::FlowExportState& s) {
      for (auto& [key, flow] : s.aggregatedFlows) {
        flow->ToFlowRecordMsg(true);
        bytes += flow->flow_msg->SerializeAsString().size();
      }
      return 0;
    });
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * kFlows);
}

void BM_BareConversion(benchmark::State& state) {
  const auto& buffer = Buffer();
  size_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < kFlows; ++i) {
      fwflows::KernelFlowRecord r;
      // Steps by the fixed record size, whereas AddRecords steps by each record's own length. The
      // two agree only for records that carry no attributes.
      std::memcpy(&r, buffer.data() + size_t(i) * sizeof r, sizeof r);
      talvor::ozn::pace::FlowRecordMsg m;
      m.set_rec_type(talvor::ozn::pace::FlowRecordMsg::RECORD_TYPE_INACTIVE);
      // The normalised form of kFilter's VM UUID, written out so that this loop pays nothing for
      // the conversion.
      m.set_vm_uuid("4217c6b0-57a3-2a3c-9a63-5f1d5a0b1c2e");
      m.set_vnic_index(r.vnicIndex);
      uint32_t word;
      std::memcpy(&word, r.u.v4.src, 4);
      m.mutable_source_ip_address()->set_ipv4(ntohl(word));
      std::memcpy(&word, r.u.v4.dst, 4);
      m.mutable_dest_ip_address()->set_ipv4(ntohl(word));
      m.set_dest_port(ntohs(r.u.v4.p.dstPort));
      m.set_vif_uuid(kFilter.vifId);
      m.set_start_time(r.startTime);
      m.set_end_time(r.endTime);
      m.set_protocol(talvor::ozn::pace::FlowRecordMsg::PROTOCOL_TCP);
      m.set_af(talvor::ozn::pace::FlowRecordMsg::AF_V4);
      m.set_in_packets(r.inPackets);
      m.set_out_packets(r.outPackets);
      m.set_in_bytes(r.inBytes);
      m.set_out_bytes(r.outBytes);
      m.set_rule_id(r.ruleId);
      m.set_allow_count(1);
      bytes += m.SerializeAsString().size();
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * kFlows);
}

BENCHMARK(BM_AggregatorPass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareConversion)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Set before the benchmarks run, because the descriptor logs a debug line on construction and on
  // destruction of each flow.
  ozn::Logger::logLevel.store(ozn::OZN_WARNING);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
