/*
 * Tests FlowExport and the flow dumps with fake flows, a recording sink and files in a temporary
 * directory. Each test fills an active and an aggregated table, runs an export or asks for a dump,
 * then looks at the sink, the written files and what is left in the tables. Dumps come in two
 * forms, JSON and serialised messages, and are either armed for the next export or written at
 * once.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "flowexport/dump_files.h"
#include "flowexport/flow_export.h"
#include "flowexport/json_text.h"
#include "pace_fakes.h"

namespace {

using talvor::ozn::pace::FlowRecordMsg;

std::string ReadFile(const std::string& path) {
  // Binary mode keeps the bytes as written, which the serialised dumps need.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

constexpr uint64_t kUnrenderable = 13;

// A flow whose fields derive from its id, so that a test can recognise it in a batch or dump. With
// converts false it yields no message, and with the id kUnrenderable its JSON fields throw.
struct TestFlow : IExportFlow {
  TestFlow(uint64_t id, bool converts) : id(id), converts(converts) {}
  std::shared_ptr<FlowRecordMsg> ToFlowRecordMsg(bool l7) override {
    l7Asked = l7;
    if (!converts) return nullptr;
    msg = std::make_shared<FlowRecordMsg>();
    msg->set_rec_type(FlowRecordMsg::RECORD_TYPE_INACTIVE);
    msg->set_vm_uuid("vm-" + std::to_string(id));
    msg->set_source_port(uint32_t(id));
    return msg;
  }
  // Drops only the flow's own reference; a batch that shares the message keeps it alive.
  void ReleaseFlowMsg() override { msg.reset(); }
  FlowJsonFields JsonFields() const override {
    if (id == kUnrenderable) throw std::runtime_error("no fields");
    FlowJsonFields f;
    f.flowId = id;
    // Flow 4 therefore shows hash 28 in the expected JSON.
    f.hash = id * 7;
    f.vmUuid = "vm-" + std::to_string(id);
    f.lspUuidLeft = 0x0011223344556677ull;
    f.lspUuidRight = 0x8899aabbccddeeffull;
    // One day after the epoch, so the year reads 1970 in any time zone.
    f.startTime = 86400;
    f.anomaly = {{1, 2}};
    f.attribute = {{5, "ssh"}};
    return f;
  }
  uint64_t id;
  bool converts;
  bool l7Asked = false;
  std::shared_ptr<FlowRecordMsg> msg;
};

// The state one test needs: two tables, a sink that remembers its batches, the exporter and a
// directory for dumps.
struct Tables {
  FlowTable active;
  FlowTable aggregated;
  std::shared_ptr<flowexp_test::RecordingSink> sink = std::make_shared<flowexp_test::RecordingSink>();
  FlowExport exporter{[] { return int64_t(100); }};
  ozn::testing::TempDir dir{"flowexp-flows"};

  static FlowTable Of(std::initializer_list<std::pair<uint64_t, bool>> flows) {
    FlowTable table;
    for (const auto& [id, converts] : flows) table[id] = std::make_shared<TestFlow>(id, converts);
    return table;
  }
  // The summary lies beside the dump, under the same name with .log added.
  std::string Summary(const std::string& name) const { return ReadFile(dir.file(name) + ".log"); }
};

TEST(FlowExport, JsonDumpOfAnExportFollowsTheTables) {
  struct Case {
    const char* name;
    std::initializer_list<std::pair<uint64_t, bool>> active, aggregated;
    std::string prefix;
    // Left empty where the summary is not compared.
    std::string summary;
  } cases[] = {
      {"empty", {}, {}, "{}", "Dumped 0 flows\nDumped 0 bytes\n"},
      {"aggregated", {}, {{4, true}}, "{\"aggregated flows\":[{\"flow_id\":\"4\",\"hash\":\"28\"", ""},
      {"failing", {{1, false}}, {{2, true}}, "{\"active flows\":[],\"aggregated flows\":[{\"flow_id\":\"2\"", ""},
      // A flow that cannot be rendered leaves no empty slot in the array.
      {"unrenderable", {}, {{kUnrenderable, true}, {14, true}}, "{\"aggregated flows\":[{\"flow_id\":\"14\"", ""},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so no armed dump or leftover flow carries over.
    Tables t;
    t.active = Tables::Of(c.active);
    t.aggregated = Tables::Of(c.aggregated);
    t.exporter.ArmDump(true, t.dir.file(c.name));
    t.exporter.ExportFlows(t.active, t.aggregated, true, true, t.sink);
    const std::string dump = ReadFile(t.dir.file(c.name));
    // Only the start is compared, as a flow object has many more fields; the closing brace shows
    // that the text was finished.
    EXPECT_EQ(dump.substr(0, c.prefix.size()), c.prefix) << c.name;
    EXPECT_EQ(dump.back(), '}') << c.name;
    if (!c.summary.empty()) {
      EXPECT_EQ(t.Summary(c.name), c.summary) << c.name;
    }
    // The export has used up the armed dump.
    EXPECT_FALSE(t.exporter.dumpPending()) << c.name;
  }
}

TEST(FlowExport, FlowObjectCarriesItsMembersInOrder) {
  TestFlow flow(9, true);
  JsonText json;
  ASSERT_TRUE(FlowExport::ToJson(flow, json));
  const std::string& text = json.text();
  // The left and right 64-bit halves are joined into 16 bytes and printed in groups of 8-4-4-4-12
  // digits.
  EXPECT_NE(text.find("\"lsp_uuid\":\"00112233-4455-6677-8899-aabbccddeeff\""), std::string::npos);
  // asctime's form ends with a newline, escaped in the text.
  EXPECT_NE(text.find("\"start_time\":\""), std::string::npos);
  // The doubled backslash looks for a backslash and an n in the text, not for a real line break.
  EXPECT_NE(text.find("1970\\n\",\"stop_time\""), std::string::npos);
  EXPECT_NE(text.find("\"anomaly\":[{\"type\":1,\"count\":2}],\"termination_reason\":[],"
                      "\"attribute\":[{\"key\":5,\"value\":\"ssh\"}]}"),
            std::string::npos);
  EXPECT_LT(text.find("\"rule_id\""), text.find("\"start_time\""));
  EXPECT_EQ(FlowExport::AppProtocolName(2), std::string("tcp"));
  // Numbers without a name give null, so callers have to test the result before using it as text.
  EXPECT_EQ(FlowExport::AppProtocolName(0), nullptr);
  EXPECT_EQ(FlowExport::AppProtocolName(5), nullptr);
}

TEST(FlowExport, BatchesGoToTheSinkAndEmptyTheTables) {
  Tables t;
  t.active = Tables::Of({{1, true}, {2, false}});
  t.aggregated = Tables::Of({{3, true}});
  EXPECT_TRUE(t.exporter.ExportFlows(t.active, t.aggregated, true, false, t.sink));
  // One batch for each table, the active one first.
  ASSERT_EQ(t.sink->flowBatches.size(), 2u);
  // Flow 2 yields no message and is missing from the batch, yet it leaves the table along with
  // flow 1.
  EXPECT_EQ(t.sink->flowBatches[0]->size(), 1u);
  EXPECT_EQ((*t.sink->flowBatches[1])[0]->source_port(), 3u);
  EXPECT_TRUE(t.active.empty());
  EXPECT_TRUE(t.aggregated.empty());

  // Collection on without a sink keeps every flow for a later export.
  t.aggregated = Tables::Of({{5, true}});
  // Returns true because collection is on, even though nothing could be sent.
  EXPECT_TRUE(t.exporter.ExportFlows(t.active, t.aggregated, true, false, nullptr));
  EXPECT_EQ(t.aggregated.size(), 1u);
  // Off and nothing armed: nothing happens.
  EXPECT_FALSE(t.exporter.ExportFlows(t.active, t.aggregated, false, false, t.sink));
  EXPECT_EQ(t.aggregated.size(), 1u);
}

TEST(FlowExport, ArmedDumpWhileOffWritesOnceAndSendsNothing) {
  Tables t;
  // Flow 9 does not convert, so two of the three flows reach the dump.
  t.aggregated = Tables::Of({{7, true}, {8, true}, {9, false}});
  // The third flag asks for a dump at once and the fourth for JSON, so this arms a serialised dump
  // for the next export. The first flag says that collection is off.
  ASSERT_TRUE(SetFlowDump(*std::make_unique<Locks::Mutex>(), t.exporter, t.aggregated, false, true, false, false,
                          t.dir.file("pb")));
  // The result tells whether collection is on, not whether a dump was written. With collection
  // off, the dump still empties the table.
  EXPECT_FALSE(t.exporter.ExportFlows(t.active, t.aggregated, false, true, t.sink));
  EXPECT_TRUE(t.sink->flowBatches.empty());
  EXPECT_TRUE(t.aggregated.empty());
  std::string error;
  const auto back = ReadFlowDump(ReadFile(t.dir.file("pb")), error);
  ASSERT_TRUE(back) << error;
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1].vm_uuid(), "vm-8");
  // The byte count in the summary is the sum of the message sizes; the length in front of each
  // record is not included.
  const size_t bytes = (*back)[0].ByteSizeLong() + (*back)[1].ByteSizeLong();
  EXPECT_EQ(t.Summary("pb"), "Dumped 2 flows\nDumped " + std::to_string(bytes) + " bytes\n");
  // With the file gone, its absence after the next export proves that the dump was not written
  // again.
  std::filesystem::remove(t.dir.file("pb"));
  t.aggregated = Tables::Of({{1, true}});
  t.exporter.ExportFlows(t.active, t.aggregated, true, true, t.sink);
  EXPECT_FALSE(std::filesystem::exists(t.dir.file("pb")));
}

// Dumps written by SetFlowDump itself, without an export. JSON leaves the table untouched even
// while collection is off; the serialised form does not.
TEST(FlowExport, ImmediateDumps) {
  Locks::Mutex lock;
  Tables t;
  t.aggregated = Tables::Of({{1, true}, {2, true}});
  ASSERT_TRUE(SetFlowDump(lock, t.exporter, t.aggregated, false, true, true, true, t.dir.file("now.json")));
  const std::string json = ReadFile(t.dir.file("now.json"));
  EXPECT_EQ(json.substr(0, 34), "{\"aggregated flows\":[{\"flow_id\":\"1");
  EXPECT_EQ(json.substr(json.size() - 2), "]}");
  EXPECT_EQ(t.aggregated.size(), 2u);
  // A dump written at once leaves nothing armed for the next export.
  EXPECT_FALSE(t.exporter.dumpPending());
  // The message form empties the table while collection is off, keeps it on.
  ASSERT_TRUE(SetFlowDump(lock, t.exporter, t.aggregated, true, true, true, false, t.dir.file("on.pb")));
  EXPECT_EQ(t.aggregated.size(), 2u);
  ASSERT_TRUE(SetFlowDump(lock, t.exporter, t.aggregated, false, true, true, false, t.dir.file("off.pb")));
  EXPECT_TRUE(t.aggregated.empty());
  std::string error;
  EXPECT_EQ(ReadFlowDump(ReadFile(t.dir.file("off.pb")), error)->size(), 2u);

  ozn::testing::LogCapture log;
  // The path fails when the dump is asked for, so the caller learns of it right away instead of at
  // the next export.
  EXPECT_FALSE(SetFlowDump(lock, t.exporter, t.aggregated, false, true, false, true, t.dir.file("no/such/dir")));
  EXPECT_NE(log.Text().find("telvane:Dump flows file open failed: No such file or directory"), std::string::npos);
  EXPECT_FALSE(t.exporter.dumpPending());
}

TEST(FlowExport, NoPrivateAddressIsReportedOncePerExport) {
  ozn::testing::LogCapture log;
  Tables t;
  t.exporter.NoteNoPrivateIp("1.1.1.1", "2.2.2.2");
  // The first pair noted is the one reported; this one is dropped.
  t.exporter.NoteNoPrivateIp("3.3.3.3", "4.4.4.4");
  t.exporter.ExportFlows(t.active, t.aggregated, true, true, t.sink);
  // No address was noted since the previous export, so this one must add no second line.
  t.exporter.ExportFlows(t.active, t.aggregated, true, true, t.sink);
  const std::string text = log.Text();
  const std::string line = "telvane:No private IPs configured for src(1.1.1.1) and dest(2.2.2.2)";
  ASSERT_NE(text.find(line), std::string::npos);
  // Searching from just past the first match finds a repeat if there is one.
  EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos);
  EXPECT_EQ(text.find("3.3.3.3"), std::string::npos);
}

}  // namespace
