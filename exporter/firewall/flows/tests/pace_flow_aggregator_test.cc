// The aggregator behind the export manager's interface: its tables leave
// through the export to the sink, on a mask change as at a cycle's end, and
// an armed dump is written from the aggregator's own flows.
#include "fwflows/pace_flow_aggregator.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "common/testing/files.h"
#include "common/testing/temp_dir.h"
#include "flow_record_builder.h"
#include "talvor/ozn/pace/pace_flows.pb.h"

namespace fwflows {
namespace {

struct Sink : IPaceRecordSink {
  void Configure(const talvor::ozn::velkdb::PaceHostConfigMsg&) override {}
  bool QueueFlowRecords(const FlowRecordBatch& batch) override {
    batches.push_back(batch);
    return true;
  }
  bool QueueKifStats(const KifStatsBatch&) override { return true; }
  std::vector<FlowRecordBatch> batches;
};

struct Bed {
  Bed() {
    PaceAggregatorLinks links;
    links.sink = [this] { return sink; };
    links.now = [] { return uint64_t(5000); };
    pace = std::make_unique<PaceFlowAggregator>(links);
  }
  void Configure(bool enabled) {
    talvor::ozn::velkdb::PaceHostConfigMsg c;
    c.set_enable_collection(enabled);
    auto* p = c.add_private_ip_prefix();
    p->set_ipv4(0x0a000000);
    p->set_prefix_length(8);
    pace->Configure(c);
    pace->SetAggregationMask(kDefaultAggregationMask);
  }
  // Two closed flows to port 80 from two source ports fold into one; the
  // one to port 443 stays apart.
  void AddClosed() {
    std::vector<testing::FlowPlanned> planned(3);
    for (uint64_t i = 0; i < 3; ++i) {
      planned[i].id = i + 1;
      planned[i].srcPort = uint16_t(40000 + i);
    }
    planned[2].dstPort = 443;
    const auto records = testing::Records(planned);
    pace->aggregator().AddRecords(records.data(), records.size(), 3, {"vm", 2, "vif-1", ""});
  }
  size_t Stored() {
    return pace->aggregator().WithExportState(
        [](FlowExportState& s) { return s.activeFlows.size() + s.aggregatedFlows.size(); });
  }

  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  std::unique_ptr<PaceFlowAggregator> pace;
};

TEST(PaceFlowAggregator, TablesLeaveThroughTheExportToTheSink) {
  Bed bed;
  bed.Configure(true);
  bed.AddClosed();
  ASSERT_EQ(bed.Stored(), 2u);

  // A new mask exports what was folded under the old one.
  bed.pace->SetAggregationMask(kDefaultAggregationMask | kKeySrcPort);
  ASSERT_EQ(bed.sink->batches.size(), 1u);
  std::multiset<std::string> seen;
  for (const auto& m : *bed.sink->batches[0]) {
    seen.insert(std::to_string(m->dest_port()) + " " + std::to_string(m->source_ip_address().ipv4()));
  }
  EXPECT_EQ(seen, (std::multiset<std::string>{"443 167772161", "80 167772161"}));
  EXPECT_EQ(bed.Stored(), 0u);

  // Collection off: nothing reaches the sink and the flows stay.
  bed.Configure(false);
  bed.AddClosed();
  const size_t kept = bed.Stored();
  EXPECT_FALSE(bed.pace->ExportFlows());
  EXPECT_EQ(bed.sink->batches.size(), 1u);
  EXPECT_EQ(bed.Stored(), kept);
}

TEST(PaceFlowAggregator, AnArmedDumpIsWrittenFromTheAggregatorsFlows) {
  ozn::testing::TempDir dir("fwwire-dump");
  const std::string path = dir.file("flows.json");
  Bed bed;
  bed.Configure(true);
  bed.AddClosed();
  EXPECT_FALSE(bed.pace->SetFlowDump(false, true, dir.file("none/flows.json")));
  ASSERT_TRUE(bed.pace->SetFlowDump(false, true, path));
  ASSERT_TRUE(bed.pace->ExportFlows());
  const std::string dump = ozn::testing::ReadFileIfAny(path);
  EXPECT_EQ(dump.rfind("{\"aggregated flows\":[{", 0), 0u) << dump;
  EXPECT_NE(dump.find("\"src_ip\":\"10.0.0.1\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("\"dest_port\":443"), std::string::npos) << dump;
  // The summary counts the objects' bytes, not the brackets and commas.
  EXPECT_EQ(ozn::testing::ReadFileIfAny(path + ".log"),
            "Dumped 2 flows\nDumped " + std::to_string(dump.size() - 24) + " bytes\n");
  bed.pace->aggregator().WithExportState([](FlowExportState& s) {
    EXPECT_EQ(s.dumpPending, 0);
    EXPECT_TRUE(s.dumpPath.empty());
    return 0;
  });
  EXPECT_EQ(bed.sink->batches.size(), 1u);

  // At once: the aggregated table as it stands, kept for the export.
  bed.AddClosed();
  const std::string now = dir.file("now.json");
  ASSERT_TRUE(bed.pace->SetFlowDump(true, true, now));
  EXPECT_NE(ozn::testing::ReadFileIfAny(now).find("\"dest_port\":443"), std::string::npos);
  EXPECT_EQ(bed.Stored(), 2u);
}

}  // namespace
}  // namespace fwflows
