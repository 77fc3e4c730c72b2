// Reply records laid out by their byte offsets, as the firewall module
// writes them, and the stores the vertical fills from them.
#include "exporter/verticals/lb/dlb_reply.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/testing/log_capture.h"
#include "exporter/aggsvc/stores/proto_store.h"
#include "exporter/verticals/lb/dlb_exporter.h"

namespace ozn::exporter::dlb {
namespace {

// The no-value mark: all 64 bits set, read as a signed entry.
constexpr int64_t kNa = -1;

// Builds a reply buffer one record at a time. Record() appends a zeroed record and the setters
// write at offsets from its start, so calls chain and whatever is not set stays zero. A field must
// lie within the record added last.
struct Bytes {
  std::vector<uint8_t> b;
  size_t base = 0;
  Bytes& Record(size_t len) {
    base = b.size();
    b.resize(b.size() + len);
    return *this;
  }
  Bytes& U64(size_t at, uint64_t v) {
    // Copied bytewise because counters may sit at odd offsets, such as 167.
    std::memcpy(b.data() + base + at, &v, 8);
    return *this;
  }
  Bytes& U8(size_t at, uint8_t v) {
    b[base + at] = v;
    return *this;
  }
  Bytes& Text(size_t at, const std::string& t) {
    // No terminator is written; the zeroed bytes behind the text end it.
    std::memcpy(b.data() + base + at, t.data(), t.size());
    return *this;
  }
  // Id bytes of words w0 and w1.
  Bytes& Id(uint64_t w0, uint64_t w1) { return U64(0, w0).U64(8, w1); }
};

// For n = 1 the counters are 11 to 14 at offsets 167, 175, 183 and 191, then 15 at 215 and 16 at
// 223. The sixteen bytes from 199 stay zero. As the values differ, a wrong one shows which offset
// was read.
Bytes& VServer(Bytes& b, uint64_t n, uint8_t protocol) {
  b.Record(440).Id(n, n).Text(16, "vs-" + std::to_string(n)).Text(66, "80").U8(166, protocol);
  for (int i = 0; i < 4; ++i) b.U64(167 + 8 * i, 10 * n + i + 1);
  return b.U64(215, 10 * n + 5).U64(223, 10 * n + 6);
}

// For n = 1 the counters are 101 to 104 at offsets 16 to 40. Bit 0x02 in the closing byte says
// that no member records follow this pool.
Bytes& Pool(Bytes& b, uint64_t n, bool empty = false) {
  b.Record(161).Id(n << 32, 0);
  for (int i = 0; i < 4; ++i) b.U64(16 + 8 * i, 100 * n + i + 1);
  return b.U8(160, empty ? 0x02 : 0);
}

// Bit 0x02 in the closing byte marks the last member of its pool. `base` keeps members apart: 0
// gives counters 1 to 6, and 10 gives 11 to 16.
Bytes& Member(Bytes& b, const std::string& name, uint64_t base, bool last, const std::string& second = "8080") {
  b.Record(311).Text(0, name).Text(50, second);
  for (int i = 0; i < 4; ++i) b.U64(150 + 8 * i, base + i + 1);
  return b.U64(198, base + 5).U64(206, base + 6).U8(310, last ? 0x02 : 0);
}

// A reply repeats the request's fields, with the counts saying how many records follow; fields not
// set here stay zero.
DlbStatsRequest Reply(uint8_t flags, uint32_t vs, uint32_t pools, uint32_t members) {
  DlbStatsRequest r{};
  r.flags = flags;
  r.vservers = vs;
  r.pools = pools;
  r.members = members;
  return r;
}

TEST(DlbReply, RequestFieldsSitWhereTheModuleReadsThem) {
  EXPECT_EQ(offsetof(DlbStatsRequest, serviceId) + sizeof(DlbCommandHead), 20u);
  EXPECT_EQ(offsetof(DlbStatsRequest, targetId), 76u);
  EXPECT_EQ(offsetof(DlbStatsRequest, flags), 140u);
  // The counts are packed without alignment: the first starts at the odd offset 157, and 165 for
  // the last leaves four bytes for each of the two before it.
  EXPECT_EQ(offsetof(DlbStatsRequest, vservers), 157u);
  EXPECT_EQ(offsetof(DlbStatsRequest, members), 165u);
  // 22149 + 880 + 161 + 933 = 24123 bytes, with the same record sizes as the builders above.
  EXPECT_EQ(StatsDataLength(Reply(0, 2, 1, 3)), 22149u + 2 * 440 + 161 + 3 * 311);
  // So many virtual servers would take about 1.9 * 10^12 bytes; the result is 0 rather than a
  // wrapped length that looks usable.
  EXPECT_EQ(StatsDataLength(Reply(0, 0xffffffffu, 0, 0)), 0u) << "beyond the command's length";
}

TEST(DlbReply, IdsReadAsTwoLittleEndianWords) {
  uint8_t id[16];
  // The low half of each word is printed before its high half: w0 gives 33334444, then 1111-2222;
  // w1 gives 7777-8888, then 55556666.
  const uint64_t w0 = 0x1111222233334444ull, w1 = 0x5555666677778888ull;
  std::memcpy(id, &w0, 8);
  std::memcpy(id + 8, &w1, 8);
  EXPECT_EQ(DlbUuidToText(id), "33334444-1111-2222-7777-888855556666");
}

TEST(DlbReply, VirtualServersAndPoolsWithTheirMembers) {
  Bytes b;
  VServer(b, 1, 6);
  VServer(b, 2, 132);
  Pool(b, 1);
  Member(b, "10.0.0.1", 0, false);
  // The empty second text leaves the suffix off this member's store name, checked at the end.
  Member(b, "10.0.0.2", 10, true, "");
  Pool(b, 2, true);  // no members: the next record is a pool
  Pool(b, 3);
  for (int i = 0; i < 3; ++i) Member(b, "10.0.3." + std::to_string(i), 0, i == 2);
  std::vector<DlbVServerStats> vs;
  std::vector<DlbPoolStats> pools;
  // The count of five covers the members of all the pools, 2 + 0 + 3. It does not say how they
  // divide, so the flags in the records decide which pool a member belongs to.
  ASSERT_TRUE(ParseDlbRecords(Reply(kVServerQuery | kPoolQuery, 2, 3, 5), b.b.data(), b.b.size(), vs, pools));
  ASSERT_EQ(vs.size(), 2u);
  EXPECT_EQ(vs[0].protocol, "TCP");
  // Protocol 132 gets no name of its own, and that must not fail the parse.
  EXPECT_EQ(vs[1].protocol, "unknown");
  EXPECT_EQ(vs[0].name, "vs-1");
  EXPECT_EQ(vs[0].second, "80");
  EXPECT_EQ(vs[0].kind, "l4");
  // The record's fifth and sixth counters, 15 and 16, land in entries 1 and 3. The first four run
  // backwards: 11 is in entry 7 and 14 in entry 4.
  EXPECT_EQ(MakeCounterVector(vs[0].counters),
            (std::vector<int64_t>{kNa, 15, kNa, 16, 14, 13, 12, 11, kNa, kNa, kNa, kNa, kNa, kNa, kNa, kNa}));
  ASSERT_EQ(pools.size(), 3u);
  EXPECT_EQ(pools[0].members.size(), 2u);
  EXPECT_EQ(pools[1].members.size(), 0u);
  EXPECT_EQ(pools[2].members.size(), 3u);
  // A member with M1 to M6 = 1 to 6.
  EXPECT_EQ(MakeCounterVector(pools[0].members[0].counters),
            (std::vector<int64_t>{kNa, 5, kNa, 6, 4, 3, 2, 1, kNa, kNa, kNa, kNa, kNa, kNa, kNa, kNa}));
  // The pool: P1 to P4 and the members' sums of M5 and M6.
  EXPECT_EQ(MakeCounterVector(pools[0].counters),
            (std::vector<int64_t>{kNa, 5 + 15, kNa, 6 + 16, 104, 103, 102, 101, kNa, kNa, kNa, kNa, kNa, kNa, kNa,
                                  kNa}));
  EXPECT_EQ(MemberStoreName(pools[0], pools[0].members[0]), pools[0].id + "__10.0.0.1__8080");
  EXPECT_EQ(MemberStoreName(pools[0], pools[0].members[1]), pools[0].id + "__10.0.0.2");
}

TEST(DlbReply, MemberWalksStopAtTheCountAndCountsStopAtTheBuffer) {
  Bytes b;
  Pool(b, 1);
  Member(b, "a", 0, false);
  Member(b, "b", 0, false);  // never flagged last: the count ends it
  std::vector<DlbVServerStats> vs;
  std::vector<DlbPoolStats> pools;
  // One pool and two members take 161 + 2 * 311 = 783 bytes. With no last flag, the walk has to
  // end once two members are read, not go on past the buffer.
  ASSERT_TRUE(ParseDlbRecords(Reply(kPoolQuery, 0, 1, 2), b.b.data(), b.b.size(), vs, pools));
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_EQ(pools[0].members.size(), 2u);

  // Counts that ask for more than the buffer holds read nothing.
  struct Case {
    const char* what;
    // Measured against the 783 bytes, two pools with two members need 944 and two virtual servers
    // need 880.
    DlbStatsRequest reply;
  } const cases[] = {
      {"one pool too many", Reply(kPoolQuery, 0, 2, 2)},
      {"members beyond the end", Reply(kPoolQuery, 0, 1, 9)},
      {"virtual servers in pool bytes", Reply(kVServerQuery, 2, 0, 0)},
  };
  for (const Case& c : cases) {
    vs.clear();
    pools.clear();
    Bytes shorter = b;
    // Adds a third member and cuts its last byte, so the buffer ends inside a record: 1093 bytes,
    // where nine members need 2960. Member() runs before the size is read, so the byte comes off
    // the lengthened buffer.
    if (c.reply.members == 9) Member(shorter, "c", 0, false).b.resize(shorter.b.size() - 1);
    EXPECT_FALSE(ParseDlbRecords(c.reply, shorter.b.data(), shorter.b.size(), vs, pools)) << c.what;
    // A failed parse must not hand back the records it could still read.
    EXPECT_TRUE(vs.empty() && pools.empty()) << c.what;
  }
}

// An agent that answers from what the test gives it.
class GivenAgent : public DlbAgentIf {
 public:
  // Null until a test sets it, which the exporter treats as a failed query.
  std::shared_ptr<DlbStats> given;
  std::vector<std::string> calls;
  std::shared_ptr<DlbStats> GetLbsStats(const std::string& s) override { return Note("lbs " + s); }
  std::shared_ptr<DlbStats> GetVServersStats(const std::string& s) override { return Note("vservers " + s); }
  std::shared_ptr<DlbStats> GetVServerStats(const std::string& s, const std::string& v) override {
    return Note("vserver " + s + " " + v);
  }
  std::shared_ptr<DlbStats> GetPoolsStats(const std::string& s) override { return Note("pools " + s); }
  std::shared_ptr<DlbStats> GetPoolStats(const std::string& s, const std::string& p) override {
    return Note("pool " + s + " " + p);
  }

 private:
  // The answer is the same for all calls, so `calls` is what shows which one the exporter chose,
  // and in what order.
  std::shared_ptr<DlbStats> Note(const std::string& call) {
    calls.push_back(call);
    return given;
  }
};

std::shared_ptr<TargetContextNew> Target(const std::string& id, int32_t type, const std::string& parent) {
  return std::make_shared<TargetContextNew>(TargetContextNew{id, TargetMetaDataNew(type, parent)});
}

// Null when nothing is stored under this type, parent and id. The store belongs to the factory, so
// the pointer must not outlive it.
const TargetStatsMap* Store(ProtoStoreFactoryImpl& f, int32_t kind, const std::string& parent, const std::string& id) {
  auto coll = f.CurStatsMapNew()->find(TargetMetaDataNew(kind, parent));
  if (coll == f.CurStatsMapNew()->end() || coll->second->count(id) == 0) return nullptr;
  return dynamic_cast<const TargetStatsMap*>(coll->second->at(id).get());
}

TEST(DlbExporter, KindsChooseTheAgentCallAndUnservedKindsAreSaid) {
  auto agent = std::make_shared<GivenAgent>();
  DlbExporter exporter(agent);
  auto factory = std::make_shared<ProtoStoreFactoryImpl>();
  testing::LogCapture capture(OZN_INFO);
  // Of the nine entries, five reach the agent, three (types 2, 9 and 3) are logged as unserved,
  // and the null one is passed over without ending the loop.
  exporter.UpdateOnDemandStatistics(
      TargetContextNewList{Target("x", 2, "lbs"), Target("vs-1", 4, "lbs"), Target("y", 9, "lbs"), nullptr,
                           Target("p", 6, "lbs"), Target("", 1, "lbs"), Target("", 5, "lbs"), Target("", 7, "lbs"),
                           Target("", 3, "lbs")},
      factory);
  const std::string text = capture.Stop();
  // Calls follow the order of the list. Types 4 and 6 pass the target's id on; types 1, 5 and 7,
  // with empty ids here, name the service alone.
  EXPECT_EQ(agent->calls, (std::vector<std::string>{"vserver lbs vs-1", "pool lbs p", "lbs lbs", "vservers lbs",
                                                   "pools lbs"}));
  EXPECT_NE(text.find("[DLBExporter][HAStatsHandler] Do not support HA stats query[2] for DLB"), std::string::npos)
      << text;
  EXPECT_NE(text.find("[DLBExporter][NullStatsHandler] Unexpected stats type 9 for DLBS"), std::string::npos);
  EXPECT_NE(text.find("[DLBExporter][ServiceStatsHandler] Do not support Service stats query[3] for LBS"),
            std::string::npos);
  EXPECT_EQ(testing::CountOf(text, "errorCode=\"MPA12004\""), 3u);
  EXPECT_NE(text.find("[DLBExporter][VServerStatsHandler] Cannot get stats for vserver with DLB: lbs VServer: vs-1"),
            std::string::npos);
  // `given` is null here, so the five served queries fail with one error apiece and no store is
  // made.
  EXPECT_EQ(testing::CountOf(text, "errorCode=\"MPA12003\""), 5u);
  EXPECT_TRUE(factory->CurStatsMapNew()->empty());
}

TEST(DlbExporter, AServiceFillsItsStoresUnderTheServiceAsParent) {
  auto stats = std::make_shared<DlbStats>();
  stats->serviceId = "lbs-1";
  stats->service = std::make_shared<DlbServiceStats>();
  stats->vservers.resize(2);
  stats->vservers[0].id = "vs-a";
  stats->vservers[1].id = "vs-b";
  // Word 0 of the block must come out as entry 1 of the store, as entry 0 has no word behind it.
  stats->vservers[1].counters[0] = 7;
  DlbPoolStats pool;
  pool.id = "pool-1";
  for (const char* m : {"m1", "m2", "m3"}) pool.members.push_back(DlbMemberStats{m, "", {}});
  pool.members[2].second = "443";
  stats->pools.push_back(pool);
  auto agent = std::make_shared<GivenAgent>();
  agent->given = stats;
  DlbExporter exporter(agent);
  auto factory = std::make_shared<ProtoStoreFactoryImpl>();
  testing::LogCapture capture(OZN_DEBUG);
  exporter.UpdateOnDemandStatistics(TargetContextNewList{Target("", 1, "lbs-1")}, factory);
  const std::string text = capture.Stop();
  const TargetStatsMap* service = Store(*factory, 3, "lbs-1", "lbs-1");
  ASSERT_NE(service, nullptr);
  // The service's words are zero, yet its nine entries have no value: the words show up in the log
  // line and not in the store.
  EXPECT_EQ(*service->statsVector, std::vector<int64_t>(9, kNa));
  ASSERT_NE(Store(*factory, 4, "lbs-1", "vs-a"), nullptr);
  EXPECT_EQ(Store(*factory, 4, "lbs-1", "vs-b")->statsVector->at(1), 7);
  for (const char* id : {"pool-1__m1", "pool-1__m2", "pool-1__m3__443", "pool-1"}) {
    EXPECT_NE(Store(*factory, 6, "lbs-1", id), nullptr) << id;
  }
  // The pool and its three members share one collection: 1 + 3 = 4.
  EXPECT_EQ(factory->CurStatsMapNew()->at(TargetMetaDataNew(6, "lbs-1"))->size(), 4u);
  // The line prints eleven of a block's fifteen words, and all eight of the service's.
  EXPECT_NE(text.find("DLB LBS stats: lbs: lbs-1 lbs stats{ [0,0,0,0,0,0,0,0] } servers stats{ server: vs-a "
                      "[0,0,0,0,0,0,0,0,0,0,0] server: vs-b [7,0,0,0,0,0,0,0,0,0,0] } pools stats{ pool: pool-1 "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" mem: pool-1__m3__443 [0,"), std::string::npos);
}

}  // namespace
}  // namespace ozn::exporter::dlb
