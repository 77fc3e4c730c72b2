/*
 * Tests how raw KIF counters become messages, when the table accepts them, and how they are
 * exported and dumped. Records are built by hand from zeroed memory and added to a CDFWKifStats
 * inside an enabled cycle; Export then passes them to a recording sink and writes an armed dump.
 * The serialised dump is read back by ReadKifDump and by Python, so the format is checked by two
 * separate readers. The last test feeds that reader malformed input.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "common/testing/log_capture.h"
#include "common/testing/python.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "flowexport/dump_files.h"
#include "flowexport/kif_stats.h"
#include "pace_fakes.h"

namespace {

using talvor::ozn::pace::KifStatsMsg;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

KifStatsRecord ZeroRecord() {
  KifStatsRecord record;
  // The record has no initial values of its own, so a counter left unset would hold garbage and
  // could appear as an entry.
  std::memset(&record, 0, sizeof record);
  return record;
}

KifStatsMsg Filled(const KifStatsRecord& record) {
  KifStatsMsg msg;
  CDFWKifStats::FillKifStatsMsg(record, msg);
  return msg;
}

TEST(KifStatsRecord, CountersBecomeStatisticsEntries) {
  const KifStatsMsg zero = Filled(ZeroRecord());
  // The four statistics messages are present even for a zero record; only their entry lists are
  // empty, since zero counters are left out.
  EXPECT_TRUE(zero.has_v4_packet_stat() && zero.has_v4_byte_stat() && zero.has_v6_packet_stat() &&
              zero.has_v6_byte_stat());
  EXPECT_EQ(zero.v4_packet_stat().stat_in_size(), 0);
  EXPECT_EQ(zero.drop_packet_stat_list_size(), 0);
  std::ostringstream json;
  CDFWKifStats::ToJson(json, zero);
  EXPECT_EQ(json.str(),
            "{\"sessions\":0,\"states\":0,\"rules\":0,\"v4_packets\":{\"in\":[],\"out\":[]},"
            "\"v4_bytes\":{\"in\":[],\"out\":[]},\"v6_packets\":{\"in\":[],\"out\":[]},"
            "\"v6_bytes\":{\"in\":[],\"out\":[]},\"drop_packets\":[]}");

  KifStatsRecord record = ZeroRecord();
  // The indexes are address family (0 is v4, 1 is v6), direction (0 is in, 1 is out) and action,
  // where 0 is pass and 1 is drop.
  record.packets[0][0][0] = 5;
  record.packets[0][0][1] = 3;
  record.bytes[0][0][0] = 500;
  record.bytes[0][0][1] = 300;
  record.packets[0][0][11] = 9;  // no counterpart
  record.packets[1][1][20] = 9;  // no counterpart
  record.packets[1][1][14] = 4;  // a second kind of pass
  record.packets[1][1][0] = 2;
  record.drops[12] = 7;
  record.drops[36] = 1;  // not reported
  // Needs more than 32 bits, so a narrowed field would show up as a wrong value.
  record.sessions = 1ull << 40;
  record.states = 11;
  record.rules = 12;
  const KifStatsMsg msg = Filled(record);
  // Three inbound v4 slots were filled, but slot 11 has no action type in the message and is left
  // out.
  ASSERT_EQ(msg.v4_packet_stat().stat_in_size(), 2);
  EXPECT_EQ(msg.v4_packet_stat().stat_in(0).type(), talvor::ozn::pace::ACTION_TYPE_PASS);
  EXPECT_EQ(msg.v4_packet_stat().stat_in(0).packet_count(), 5u);
  EXPECT_EQ(msg.v4_packet_stat().stat_in(1).type(), talvor::ozn::pace::ACTION_TYPE_DROP);
  ASSERT_EQ(msg.v4_byte_stat().stat_in_size(), 2);
  EXPECT_EQ(msg.v4_byte_stat().stat_in(1).byte_count(), 300u);
  // Slots 0 and 14 both report as pass. They stay separate entries in slot order, with counts 2
  // and 4, and are not added up.
  ASSERT_EQ(msg.v6_packet_stat().stat_out_size(), 2);
  EXPECT_EQ(msg.v6_packet_stat().stat_out(0).packet_count(), 2u);
  EXPECT_EQ(msg.v6_packet_stat().stat_out(1).type(), talvor::ozn::pace::ACTION_TYPE_PASS);
  ASSERT_EQ(msg.drop_packet_stat_list_size(), 1);
  EXPECT_EQ(msg.drop_packet_stat_list(0).type(), talvor::ozn::pace::DROP_REASON_MAXSTATES);
  EXPECT_EQ(msg.sessions(), 1ull << 40);
  EXPECT_EQ(msg.states(), 11u);
  EXPECT_EQ(msg.rules(), 12u);
  std::ostringstream text;
  CDFWKifStats::ToJson(text, msg);
  EXPECT_NE(text.str().find("\"drop_packets\":[{\"type\":\"maxstates\",\"count\":7}]"), std::string::npos);
  EXPECT_NE(text.str().find("\"v4_packets\":{\"in\":[{\"type\":\"pass\",\"count\":5},{\"type\":\"drop\",\"count\":3}]"),
            std::string::npos);
}

// A table with its sink. Tests enable the table and start the cycle themselves, as some check what
// happens without these steps.
struct Cycle {
  CDFWKifStats table;
  std::shared_ptr<flowexp_test::RecordingSink> sink = std::make_shared<flowexp_test::RecordingSink>();

  void Add(const std::string& vif, uint32_t vnic, uint64_t sessions) {
    KifStatsRecord record = ZeroRecord();
    record.sessions = sessions;
    // The outbound v4 drop count is one more than the sessions, so 42 sessions give 43 packets and
    // the two values cannot be confused.
    record.packets[0][1][1] = sessions + 1;
    const KifFilter filter{"vm-" + vif, vnic, vif};
    table.AddKifStats(&filter, &record, sizeof record);
  }
};

TEST(KifStatsTable, RecordsCountOnlyInsideAnEnabledCycle) {
  ozn::testing::LogCapture log(ozn::OZN_DEBUG);
  Cycle c;
  c.Add("a", 1, 1);
  c.table.SetEnabled(true);
  // Enabled but with no cycle started, so this record is ignored like the first one.
  c.Add("a", 1, 1);
  EXPECT_EQ(c.table.Size(), 0u);
  EXPECT_NE(log.Text().find("telvane:Export is not enabled or in-progress. Add KIF stats ignored."),
            std::string::npos);
  c.table.StartCycle();
  c.Add("a", 1, 1);
  // A second record for the same vif replaces the first: one entry remains, with 2 sessions.
  c.Add("a", 1, 2);
  EXPECT_EQ(c.table.Size(), 1u);
  EXPECT_EQ(c.table.Find("a")->sessions(), 2u);
  // A short read is refused, not read past.
  KifStatsRecord record = ZeroRecord();
  const KifFilter filter{"vm", 1, "b"};
  // One byte less than the exported size is enough for a refusal.
  c.table.AddKifStats(&filter, &record, kKifStatsExported - 1);
  EXPECT_EQ(c.table.Find("b"), nullptr);
  // Disabling in the middle of a cycle empties the table and stops further records at once.
  c.table.SetEnabled(false);
  EXPECT_EQ(c.table.Size(), 0u);
  c.Add("a", 1, 3);
  EXPECT_EQ(c.table.Size(), 0u);
}

TEST(KifStatsTable, ExportQueuesTheTableAndWritesAnArmedDumpOnce) {
  ozn::testing::TempDir dir("flowexp-kif");
  Cycle c;
  c.table.SetEnabled(true);
  c.table.StartCycle();
  // Without a sink the export reports failure.
  EXPECT_FALSE(c.table.Export(nullptr));
  // An empty table queues nothing but still fills an armed JSON dump.
  c.table.SetDump(false, true, dir.file("empty"));
  EXPECT_TRUE(c.table.Export(c.sink));
  EXPECT_TRUE(c.sink->kifBatches.empty());
  EXPECT_EQ(ReadFile(dir.file("empty_kif")), "[]");

  // Added in reverse, so the order in the dump below shows that entries are sorted and not kept as
  // they arrived.
  c.Add("b", 2, 20);
  c.Add("a", 1, 10);
  c.table.SetDump(true, true, dir.file("now"));
  // Takes the place of the request before it, which leaves no file.
  c.table.SetDump(false, true, dir.file("json"));
  EXPECT_TRUE(c.table.Export(c.sink));
  ASSERT_EQ(c.sink->kifBatches.size(), 1u);
  EXPECT_EQ(c.sink->kifBatches[0]->size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(dir.file("now_kif")));
  const std::string json = ReadFile(dir.file("json_kif"));
  EXPECT_EQ(json.front(), '[');
  EXPECT_EQ(json.back(), ']');
  EXPECT_LT(json.find("\"vm_uuid\":\"vm-a\""), json.find("},{\"vm_uuid\":\"vm-b\""));
  // Removed so that a second write would be noticed after the next export.
  std::filesystem::remove(dir.file("json_kif"));
  EXPECT_TRUE(c.table.Export(c.sink));
  EXPECT_FALSE(std::filesystem::exists(dir.file("json_kif")));
  // Export leaves the table filled; EndCycle is what empties it.
  EXPECT_EQ(c.table.Size(), 2u);
  c.table.EndCycle();
  EXPECT_EQ(c.table.Size(), 0u);
}

// The serialised dump read back by this code and by the protobuf runtime
// of python, from the message definitions themselves.
TEST(KifStatsTable, SerialisedDumpDecodesInPython) {
  ozn::testing::TempDir dir("flowexp-kifpb");
  Cycle c;
  c.table.SetEnabled(true);
  c.table.StartCycle();
  c.Add("vif-1", 3, 41);
  c.Add("vif-2", 4, 42);
  // The second flag chooses JSON, so false gives the serialised form. The file name gets _kif
  // added.
  c.table.SetDump(false, false, dir.file("pb"));
  ASSERT_TRUE(c.table.Export(c.sink));
  const std::string dump = ReadFile(dir.file("pb_kif"));
  std::string error;
  const auto back = ReadKifDump(dump, error);
  ASSERT_TRUE(back) << error;
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1].vnic_index(), 4u);
  EXPECT_EQ((*back)[1].v4_packet_stat().stat_out(0).packet_count(), 43u);

  // The check with ReadKifDump has already run, so a machine without Python skips only the second
  // reader.
  const std::string python = ozn::testing::FindPython3WithProtobuf();
  if (python.empty()) GTEST_SKIP() << "no python3 with google.protobuf";
  // Generates the Python message classes into the temporary directory, which the script puts on
  // its import path.
  ozn::testing::OutputOrFail({"protoc", "-I", PACE_PROTO_DIR, "--python_out=" + dir.path().string(),
                              std::string(PACE_PROTO_DIR) + "/talvor/ozn/pace/pace_kifstats.proto"});
  // Each record is a decimal length followed directly by that many message bytes. With no
  // separator, the length ends at the first byte that is not a digit, so a message must not begin
  // with one.
  const char* script = R"(
import re, sys
sys.path.insert(0, sys.argv[1])
from talvor.ozn.pace import pace_kifstats_pb2 as k
data = open(sys.argv[2], 'rb').read()
at = 0
while at < len(data):
    m = re.match(rb'[0-9]+', data[at:])
    n = int(m.group(0)); at += len(m.group(0))
    msg = k.KifStatsMsg(); msg.ParseFromString(data[at:at + n]); at += n
    out = msg.v4_packet_stat.stat_out[0]
    print(msg.vm_uuid, msg.vnic_index, msg.sessions, k.ActionType.Name(out.type), out.packet_count)
)";
  const std::string out = ozn::testing::OutputOrFail({python, "-c", script, dir.path().string(), dir.file("pb_kif")});
  EXPECT_EQ(out, "vm-vif-1 3 41 ACTION_TYPE_DROP 42\nvm-vif-2 4 42 ACTION_TYPE_DROP 43\n");
}

TEST(DumpFiles, MalformedDumpsAreRefusedWithWhere) {
  // Byte positions count from the start of the dump. In 5abc the length takes byte 0, so the
  // record starts at byte 1 with 3 bytes left. Of eleven nines, ten are read as the length and one
  // remains. In the last case the first record is valid, and the literal is split so that the 1 is
  // not read as part of the hex escape.
  struct Case {
    std::string data;
    std::string error;
  } cases[] = {
      {"x", "no record length at byte 0"},
      {"5abc", "record at byte 1 needs 5 bytes, 3 left"},
      {"0", "no record length at byte 0"},
      {"99999999999", "record at byte 10 needs 9999999999 bytes, 1 left"},
      {"2\x08\x01" "1\xff", "record 2 is not a KifStatsMsg"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(ReadKifDump(c.data, error)) << c.data;
    EXPECT_EQ(error, c.error) << c.data;
  }
  std::string error;
  // An empty dump is valid and holds no records, unlike a record of length 0.
  EXPECT_TRUE(ReadKifDump("", error));
}

}  // namespace
