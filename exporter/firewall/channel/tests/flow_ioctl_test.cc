// The flow channel on a scripted device: what it asks the module, and what
// it believes of the answers: counts that change between count and fetch,
// replies that claim more than the buffer holds, truncated records, and a
// rule set of 2,500 rules read a thousand at a time.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "common/testing/log_capture.h"
#include "fwchannel/flow_ioctl.h"
#include "scripted_device.h"

namespace ozn::exporter {
namespace {

using testing::Data;
using testing::ScriptedChannel;

// Drives the flow channel against scripted answers and checks both the requests it sends and the
// results it accepts. In the device tests a callback receives each ioctl, edits the request record
// in place and returns the ioctl's result. FlowScript and Play do this for flow requests,
// RuleModule for the rule-statistics messages. Callbacks capture their script by reference, so the
// script has to live as long as the channel uses it. The counter-parsing test works on a plain
// byte vector, and the library test uses the real channel class. The filter records built here are
// zeroed first, so unset fields read as empty text.
std::vector<uint8_t> FilterRecord(const char* name, const char* vif) {
  std::vector<uint8_t> r(kFilterRecordSize, 0);
  auto& f = *reinterpret_cast<LumoFilterRecord*>(r.data());
  strcpy(f.name, name);
  strcpy(f.agent, kFilterAgent);
  strcpy(f.vmUuid, "vm-1");
  strcpy(f.vifId, vif);
  return r;
}

TEST(FlowIoctlFilterListTest, NoFiltersIsOneIoctl) {
  ScriptedChannel ch;
  ch.device = [](unsigned long cmd, lumo_ioctl_record_& rec) {
    EXPECT_EQ(rec.dataLength, 116u);
    EXPECT_STREQ(Data<LumoFilterListRequest>(rec).agent, "talvor-sfw");
    Data<LumoFilterListRequest>(rec).count = 0;
    return 0;
  };
  // The outputs start with junk, so the checks below prove that the call overwrites them.
  uint8_t* records = reinterpret_cast<uint8_t*>(1);
  uint32_t count = 9;
  EXPECT_EQ(ch.GetFilterList(&records, &count), 0u);
  EXPECT_EQ(records, nullptr);
  EXPECT_EQ(count, 0u);
  // Only the count command was sent: with zero filters there is nothing to fetch.
  EXPECT_EQ(ch.calls, std::vector<unsigned long>{20});
  EXPECT_EQ(ch.GetFilterList(nullptr, &count), 3u);
}

// Filters that came between the count and the fetch do not fit the buffer
// sized by the count: the count taken is the smaller one.
TEST(FlowIoctlFilterListTest, CountGrowingBetweenCountAndFetch) {
  struct Case {
    // The number told by command 20, the number command 21 leaves in the request, and the smaller
    // of the two.
    uint32_t counted, left, want;
  } cases[] = {{2, 5, 2}, {3, 1, 1}, {2, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left);
    ScriptedChannel ch;
    ch.device = [&](unsigned long cmd, lumo_ioctl_record_& rec) {
      auto& req = Data<LumoFilterListRequest>(rec);
      if (cmd == 20) {
        req.count = c.counted;
        return 0;
      }
      EXPECT_EQ(req.length, c.counted * kFilterRecordSize);
      // The script writes no more records than the counted size holds; writing all 5 into a buffer
      // for 2 would overrun it.
      for (uint32_t i = 0; i < std::min(c.counted, c.left); ++i) {
        auto r = FilterRecord(("f" + std::to_string(i)).c_str(), "vif");
        memcpy(reinterpret_cast<uint8_t*>(uintptr_t(req.addr)) + i * kFilterRecordSize, r.data(), r.size());
      }
      req.count = c.left;
      return 0;
    };
    uint8_t* records = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(ch.GetFilterList(&records, &count), 0u);
    EXPECT_EQ(count, c.want);
    // An empty list is given as a null pointer, also when the fetch itself succeeded.
    EXPECT_EQ(records != nullptr, c.want != 0);
    // Multiplied in 64 bits so that a wrongly large count could not wrap and pass.
    EXPECT_LE(uint64_t(count) * kFilterRecordSize, ch.capacity());
  }
}

TEST(FlowIoctlFilterListTest, FailuresAreCode19) {
  ScriptedChannel ch;
  ch.device = [](unsigned long cmd, lumo_ioctl_record_& rec) {
    // A count of 1 is needed to make the channel go on to the fetch, which is the command that
    // fails.
    Data<LumoFilterListRequest>(rec).count = 1;
    return cmd == 21 ? -1 : 0;
  };
  uint8_t* records = nullptr;
  uint32_t count = 0;
  ozn::testing::LogCapture capture(OZN_ERROR);
  EXPECT_EQ(ch.GetFilterList(&records, &count), 19u);
  EXPECT_NE(capture.Stop().find("Failed to get filter list: errno ="), std::string::npos);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(records, nullptr);
}

// `records` flow records of `size` bytes each, their lengths in front.
void FillRecords(uint8_t* at, uint32_t records, uint16_t size) {
  // Only the 16-bit length in front of each record is written, since that is what the walk over
  // the reply steps by.
  for (uint32_t i = 0; i < records; ++i) memcpy(at + size_t(i) * size, &size, sizeof size);
}

struct FlowScript {
  LumoFlowBlock active, inactive, dropped;
  // What the retrieval leaves in the blocks and writes; -1: what was asked.
  int64_t leftRecords = -1;
  // The default means as many records as the request asks for; Play cuts it down.
  uint32_t written = UINT32_MAX;
  uint16_t recordSize = kFlowRecordSize;
  LumoFlowRequest asked{};
};

// Answers both halves of a flow read: the count operation gets the scripted blocks, and any other
// operation is recorded and gets records written. The script is held by reference and changed by
// the callback.
void Play(ScriptedChannel& ch, FlowScript& s) {
  ch.device = [&s](unsigned long cmd, lumo_ioctl_record_& rec) {
    EXPECT_EQ(cmd, 22u);
    auto& req = Data<LumoFlowRequest>(rec);
    if (req.operation == kFlowCount) {
      EXPECT_EQ(req.withAttributes, 1);
      EXPECT_EQ(marrow_port_type(&req.filter), 7u);
      EXPECT_STREQ(req.agent, "talvor-sfw");
      EXPECT_STREQ(req.filter.agent, "") << "the flow request names the filter only";
      req.active = s.active;
      req.inactive = s.inactive;
      req.dropped = s.dropped;
      return 0;
    }
    // Copied before the blocks are overwritten below, so the tests see what was asked and not what
    // was answered.
    s.asked = req;
    uint32_t total = req.active.records + req.inactive.records + req.dropped.records;
    uint32_t written = std::min<uint32_t>(s.written, total);
    // The first 32 bytes of the buffer are the reply head. Records that do not fit whole after it
    // are not written, whatever the script says.
    written = std::min<uint32_t>(written, (req.length - 32) / s.recordSize);
    FillRecords(reinterpret_cast<uint8_t*>(uintptr_t(req.addr)) + 32, written, s.recordSize);
    if (s.leftRecords >= 0) {
      // The scripted count is put in the inactive block alone, so the sum of the three blocks
      // equals it exactly.
      req.active = {};
      req.dropped = {};
      req.inactive.records = uint32_t(s.leftRecords);
    }
    return 0;
  };
}

LumoFlowBlock Block(uint32_t records, uint32_t attrPerRecord = 0) {
  // Block(10, 20) gives 10 records, 200 attribute bytes and 10 * (kFlowRecordSize + 20) bytes in
  // total.
  return {records, 0, records * attrPerRecord, records * (kFlowRecordSize + attrPerRecord)};
}

TEST(FlowIoctlFlowsTest, WhatIsAskedForUnderTheMaximum) {
  struct Case {
    const char* what;
    uint32_t active, inactive, dropped, max;
    // With 40000, 5000 and 100 counted and a maximum of 30000, the active flows go and the other
    // 5100 fit. With 70000 inactive and 60000 dropped under 100000, inactive is kept whole and
    // dropped gets the remaining 30000. The last number does not include active flows: it stays 0
    // in the second row although 40000 of them are left unread.
    uint32_t wantActive, wantInactive, wantDropped, givenUp;
  } cases[] = {
      {"all fit", 40000, 5000, 100, 100000, 40000, 5000, 100, 0},
      {"active given up", 40000, 5000, 100, 30000, 0, 5000, 100, 0},
      {"inactive and dropped cut to the maximum", 10, 70000, 60000, 100000, 0, 70000, 30000, 30000},
      {"inactive alone over it", 0, 120000, 5, 100000, 0, 100000, 0, 20005},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedChannel ch;
    FlowScript s{Block(c.active), Block(c.inactive), Block(c.dropped)};
    // Far fewer records are written than asked for, so the returned count can only come from
    // reading the buffer.
    s.written = 3;
    Play(ch, s);
    auto filter = FilterRecord("vm1.eth0", "vif-1");
    uint8_t* records = nullptr;
    uint32_t count = 0, bytes = 0;
    ASSERT_EQ(ch.GetFlowRecords(filter.data(), c.max, &records, &count, &bytes), 0u);
    EXPECT_EQ(s.asked.active.records, c.wantActive);
    EXPECT_EQ(s.asked.inactive.records, c.wantInactive);
    EXPECT_EQ(s.asked.dropped.records, c.wantDropped);
    EXPECT_EQ(s.asked.length, 32 + (c.wantActive + c.wantInactive + c.wantDropped) * kFlowRecordSize);
    EXPECT_EQ(ch.flowsGivenUp(), c.givenUp);
    EXPECT_EQ(count, 3u) << "what the buffer holds";
    EXPECT_EQ(bytes, 3 * kFlowRecordSize);
  }
}

// A count whose byte total no records could fill does not size the buffer.
TEST(FlowIoctlFlowsTest, ByteTotalsBeyondWhatRecordsCanHoldAreBounded) {
  ScriptedChannel ch;
  // Two records are said to fill 2900000000 bytes, and no records at all 5000 bytes.
  FlowScript s{Block(0), LumoFlowBlock{2, 0, 100, 2900000000u}, LumoFlowBlock{0, 0, 0, 5000}};
  Play(ch, s);
  auto filter = FilterRecord("vm1.eth0", "vif-1");
  uint8_t* records = nullptr;
  uint32_t count = 0, bytes = 0;
  ASSERT_EQ(ch.GetFlowRecords(filter.data(), 100000, &records, &count, &bytes), 0u);
  // A record's length is a 16-bit number, so two records can fill at most 2 * 65535 = 131070
  // bytes; zero records can fill none.
  EXPECT_EQ(s.asked.inactive.totalBytes, 2u * UINT16_MAX);
  EXPECT_EQ(s.asked.dropped.totalBytes, 0u);
  EXPECT_EQ(s.asked.length, 32 + 2u * UINT16_MAX);
  EXPECT_EQ(count, 2u);
}

// The counts the module leaves are believed only as far as the buffer holds
// whole records.
TEST(FlowIoctlFlowsTest, RepliesClaimingMoreThanTheyHoldAndTruncatedRecords) {
  struct Case {
    const char* what;
    // What the module says it left, against what it wrote and the size in each record: the lowest
    // believable number wins. 500 said for 10 asked gives 10, and 10 said with 4 written gives 4,
    // because the fifth length reads as 0.
    int64_t left;
    uint32_t written;
    uint16_t recordSize;
    uint32_t want;
  } cases[] = {
      {"more left than asked", 500, UINT32_MAX, kFlowRecordSize, 10},
      {"fewer written than said", 10, 4, kFlowRecordSize, 4},
      {"fewer said than written", 6, UINT32_MAX, kFlowRecordSize, 6},
      {"records shorter than a record", 10, UINT32_MAX, 100, 0},
      {"records with attributes", 10, UINT32_MAX, kFlowRecordSize + 20, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedChannel ch;
    // Only records longer than the fixed size count as having attributes. For the 100-byte case
    // the request is still sized for full records, and the walk has to stop at the first length.
    const uint32_t attr = c.recordSize > kFlowRecordSize ? c.recordSize - kFlowRecordSize : 0;
    FlowScript s{Block(0), Block(10, attr), Block(0)};
    s.leftRecords = c.left;
    s.written = c.written;
    s.recordSize = c.recordSize;
    Play(ch, s);
    auto filter = FilterRecord("vm1.eth0", "vif-1");
    uint8_t* records = nullptr;
    uint32_t count = 0, bytes = 0;
    ASSERT_EQ(ch.GetFlowRecords(filter.data(), 100000, &records, &count, &bytes), 0u);
    EXPECT_EQ(count, c.want);
    EXPECT_EQ(bytes, c.want * c.recordSize);
    // The reply head and the accepted records together must lie inside the channel's buffer.
    EXPECT_LE(32 + bytes, ch.capacity());
  }
}

TEST(FlowIoctlFlowsTest, FailuresLeaveTheOutputsEmpty) {
  ScriptedChannel ch;
  int calls = 0;
  ch.device = [&](unsigned long, lumo_ioctl_record_& rec) {
    // Two inactive records are reported so that a retrieval follows the count; the second call is
    // the one that fails.
    Data<LumoFlowRequest>(rec).inactive = Block(2);
    return ++calls == 2 ? -1 : 0;
  };
  auto filter = FilterRecord("vm1.eth0", "vif-1");
  uint8_t* records = nullptr;
  uint32_t count = 7, bytes = 7;
  EXPECT_EQ(ch.GetFlowRecords(filter.data(), 100, &records, &count, &bytes), 19u);
  EXPECT_EQ(records, nullptr);
  // One sum checks both: from small unsigned values it is 0 only if each is 0.
  EXPECT_EQ(count + bytes, 0u);
  EXPECT_EQ(ch.GetFlowRecords(nullptr, 100, &records, &count, &bytes), 3u);
}

// A module with rule sets of given rule ids and counters, answering the
// four rule-statistics commands over command 15.
struct RuleModule {
  std::vector<std::vector<uint32_t>> sets;  // rule ids per rule set
  // A listed command is answered with this status in its header while the ioctl itself succeeds.
  std::map<uint16_t, uint32_t> failWith;    // command code -> status
  std::vector<uint32_t> runs;               // rules asked per command 11
  std::vector<uint32_t> lengths;            // message length per command 11

  // Checks the envelope, then answers in place by command code. The rule set is found from the
  // number in the descriptor, which the by-index command hands out first.
  int Answer(unsigned long cmd, lumo_ioctl_record_& rec) {
    EXPECT_EQ(cmd, 15u);
    auto& data = Data<lumo_ioctl_fw_data_>(rec);
    EXPECT_STREQ(data.port.identifier, "vm1.eth0");
    EXPECT_STREQ(data.port.agent, "talvor-sfw");
    auto* msg = reinterpret_cast<uint8_t*>(uintptr_t(data.message));
    lumo_msg_hdr_ h;
    memcpy(&h, msg, sizeof h);
    // The message header's length leaves out its own 20 bytes.
    EXPECT_EQ(h.bodyLength + 20, data.messageLength);
    uint8_t* c = msg + 20;
    lumo_cmd_hdr_ head;
    memcpy(&head, c, sizeof head);
    // The command's length also leaves out its own 12 bytes. For 500 rules the message is 478128
    // bytes, the payload 478108 and the command body 478096.
    EXPECT_EQ(head.bodyLength + 12 + 20, data.messageLength);
    if (failWith.count(head.command)) {
      head.status = failWith[head.command];
      memcpy(c, &head, sizeof head);
      return 0;
    }
    switch (head.command) {
      case kRuleSetCount: {
        uint32_t n = uint32_t(sets.size());
        memcpy(c + 12, &n, 4);
        break;
      }
      case kRuleSetByIndex: {
        auto& b = *reinterpret_cast<LumoRuleSetByIndex*>(c);
        // The digits after "set" are the index, which the two later commands read back from
        // position 3.
        snprintf(b.descriptor, sizeof b.descriptor, "set%u", b.index);
        break;
      }
      case kRuleCount: {
        auto& b = *reinterpret_cast<LumoRuleCount*>(c);
        b.count = uint32_t(sets.at(atoi(b.descriptor + 3)).size());
        break;
      }
      case kRuleCounters: {
        auto& b = *reinterpret_cast<LumoRuleCountersHead*>(c);
        runs.push_back(b.wanted);
        lengths.push_back(data.messageLength);
        const auto& ids = sets.at(atoi(b.descriptor + 3));
        b.returned = int32_t(b.wanted);
        for (uint32_t i = 0; i < b.wanted; ++i) {
          // Rules are picked by position, not by id, so first + wanted must stay within the set.
          uint32_t id = ids[b.first + i];
          memcpy(c + 92 + 4 * i, &id, 4);
          LumoRuleCounterBlock k{};
          // Odd ids get counters that differ per field, so a mixed-up field shows. Rule 7 has 7
          // hits, 14 sessions, 3 + 7 packets and 100 + 70 bytes. Even ids stay all zero.
          if (id % 2) k = {0, 0, id, 2 * id, {3, id}, {100, 10 * id}};
          // The blocks start after the whole id array, whose size follows the wanted count: for
          // 1000 rules at 92 + 4000 = 4092.
          memcpy(c + 92 + 4 * b.wanted + 64 * i, &k, sizeof k);
        }
        break;
      }
    }
    return 0;
  }
};

TEST(FlowIoctlRulesTest, TwoThousandFiveHundredRulesInOneRuleSet) {
  RuleModule m;
  m.sets.resize(1);
  // The ids run from 1000 to 3499, so an id is never equal to its position.
  for (uint32_t i = 0; i < 2500; ++i) m.sets[0].push_back(1000 + i);
  ScriptedChannel ch;
  ch.device = [&](unsigned long cmd, lumo_ioctl_record_& rec) { return m.Answer(cmd, rec); };
  auto filter = FilterRecord("vm1.eth0", "vif-1");
  DFWRuleStatsMap stats;
  ozn::testing::LogCapture capture(OZN_DEBUG);
  ASSERT_EQ(ch.GetRuleStats(filter.data(), &stats), 0u);
  std::string log = capture.Stop();
  EXPECT_EQ(m.runs, (std::vector<uint32_t>{1000, 1000, 500}));
  // Each message has 956 bytes per rule, 108 for the command and 20 for the message header, hence
  // the 128.
  EXPECT_EQ(m.lengths, (std::vector<uint32_t>{1000 * 956 + 128, 1000 * 956 + 128, 500 * 956 + 128}));
  ASSERT_EQ(stats.size(), 2500u);
  // The two packet numbers and the two byte numbers are each summed: 3 + 1001 = 1004 and 100 +
  // 10010 = 10110. The order here is packets, bytes, sessions, hits.
  EXPECT_EQ(stats[1001], (DFWRuleCounters{3 + 1001, 100 + 10010, 2002, 1001}));
  EXPECT_EQ(stats[1000], DFWRuleCounters{}) << "all-zero counters still have an entry";
  EXPECT_NE(log.find("Updating rule (1001) stats: packets(1004)"), std::string::npos);
  // A rule whose counters are all zero gets its map entry but no log line.
  EXPECT_EQ(log.find("Updating rule (1000) stats"), std::string::npos);
}

TEST(FlowIoctlRulesTest, ARuleInTwoRuleSetsIsSummedAndStatusesAreReturned) {
  RuleModule m;
  // Rule 9 is in both sets and has 9 hits in each, so its total is 18; rule 7 is counted once.
  m.sets = {{7, 9}, {9}};
  ScriptedChannel ch;
  ch.device = [&](unsigned long cmd, lumo_ioctl_record_& rec) { return m.Answer(cmd, rec); };
  auto filter = FilterRecord("vm1.eth0", "vif-1");
  DFWRuleStatsMap stats;
  ASSERT_EQ(ch.GetRuleStats(filter.data(), &stats), 0u);
  EXPECT_EQ(stats[9].hitCount, 18u);
  EXPECT_EQ(stats[7].hitCount, 7u);
  // Each of the four commands fails in turn, and its status has to come back unchanged wherever in
  // the sequence it occurs.
  for (uint16_t code : {kRuleSetCount, kRuleSetByIndex, kRuleCount, kRuleCounters}) {
    SCOPED_TRACE(code);
    m.failWith = {{code, 26}};
    DFWRuleStatsMap partial;
    EXPECT_EQ(ch.GetRuleStats(filter.data(), &partial), 26u);
  }
  // Here the ioctl itself fails, so there is no status to pass on and the channel's own code 19 is
  // returned.
  ch.device = [](unsigned long, lumo_ioctl_record_&) { return -1; };
  DFWRuleStatsMap none;
  EXPECT_EQ(ch.GetRuleStats(filter.data(), &none), 19u);
}

// A counters answer is read only as far as it was asked and as it holds.
TEST(FlowIoctlRulesTest, CounterAnswersOutOfBounds) {
  const uint32_t asked = 4;
  // Room for four rules is 4 * 956 + 108 = 3932 bytes, all zero, so every rule id read from it is
  // 0.
  std::vector<uint8_t> cmd(RuleCountersCommandSize(asked), 0);
  auto& head = *reinterpret_cast<LumoRuleCountersHead*>(cmd.data());
  struct Case {
    const char* what;
    int32_t returned;
    // The blocks are located by this field of the answer. With 2^30 the id array would take 2^32
    // bytes, which wraps to 0 in 32 bits and would make the blocks seem to lie inside the answer;
    // 0 rules must be read.
    uint32_t wanted;
    // 92 + 16 + 128 is the head, four ids and two blocks of 64 bytes, so two of the four rules can
    // be read.
    uint32_t length;
    uint32_t want;
  } cases[] = {
      {"as asked", 4, 4, uint32_t(cmd.size()), 4},
      {"more returned than asked", 50, 4, uint32_t(cmd.size()), 4},
      {"negative", -3, 4, uint32_t(cmd.size()), 0},
      {"wanted rewritten past the answer", 4, 1u << 30, uint32_t(cmd.size()), 0},
      {"answer cut after two blocks", 4, 4, 92 + 16 + 128, 2},
      {"shorter than its head", 4, 4, 50, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    head.returned = c.returned;
    head.wanted = c.wanted;
    DFWRuleStatsMap m;
    EXPECT_EQ(AddRuleCounters(cmd.data(), c.length, asked, &m), c.want);
    // The rules read share id 0 and fall into one map entry; when none is read, no entry may
    // appear.
    EXPECT_EQ(m.size(), c.want ? 1u : 0u) << "ids all 0";
  }
}

// The library's requests need no device of their own: without a library
// handle they fail with the library's code, the descriptor left closed.
TEST(FlowIoctlLibraryTest, WithoutAHandleTheyFailAndTheDeviceStaysClosed) {
  CLumoFlowIoctlQEV ch;
  auto filter = FilterRecord("vm1.eth0", "vif-1");
  std::vector<uint8_t> block(kKifStatsSize);
  ozn::testing::LogCapture capture(OZN_WARNING);
  uint32_t rc = ch.GetFilterStats(filter.data(), block.data());
  uint32_t mode = ch.SetCopyMode(filter.data(), 1);
  std::string log = capture.Stop();
  // The library's exact code is left open here; only failure is required.
  EXPECT_NE(rc, 0u);
  EXPECT_NE(mode, 0u);
  EXPECT_EQ(ch.fd(), -1);
  EXPECT_NE(log.find("Failed to get filter (vm1.eth0) stats"), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to set filter (vm1.eth0) copy mode to 1"), std::string::npos) << log;
  // Null arguments give the channel's own code 3.
  EXPECT_EQ(ch.GetFilterStats(filter.data(), nullptr), 3u);
  EXPECT_EQ(ch.SetCopyMode(nullptr, 1), 3u);
}

}  // namespace
}  // namespace ozn::exporter
