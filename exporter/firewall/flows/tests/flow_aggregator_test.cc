// The aggregator fed with real record buffers: what it takes, folds, masks
// and refuses, and how its configuration and mask change apply.
#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "flow_record_builder.h"
#include "fwflows/flow_aggregator.h"

using fwflows::testing::FlowPlanned;
namespace fw = fwflows;
using talvor::ozn::velkdb::PaceHostConfigMsg;

namespace {

// The fixture's fixed clock. Ages count back from it: a flow 3600 seconds old starts at 96400.
constexpr uint64_t kNow = 100000;

// The VM uuid is written as spaced bytes with a single dash, a form the aggregator has to rewrite;
// UuidTextsAreNormalised holds the expected text.
const fw::FilterFlowSource kFilter{"42 17 c6 b0 57 a3 2a 3c-9a 63 5f 1d 5a 0b 1c 2e", 2, "vif-7f3a",
                                   "01020304-0506-0708-1112-131415161718"};

PaceHostConfigMsg Config(std::initializer_list<std::pair<const char*, int>> prefixes = {{"10.0.0.0", 8}}) {
  PaceHostConfigMsg c;
  c.set_enable_collection(true);
  for (const auto& [text, length] : prefixes) {
    auto* p = c.add_private_ip_prefix();
    in_addr a4;
    in6_addr a6;
    if (inet_pton(AF_INET, text, &a4) == 1) {
      p->set_ipv4(ntohl(a4.s_addr));
    } else if (inet_pton(AF_INET6, text, &a6) == 1) {
      p->set_ipv6(std::string(reinterpret_cast<const char*>(&a6), 16));
    }
    // A negative length leaves the field unset, which is a different input from a length of 0; the
    // masking test uses both.
    if (length >= 0) p->set_prefix_length(uint32_t(length));
  }
  return c;
}

// An aggregator whose hooks record what they are told. The hooks capture this, so a copied or
// moved fixture would leave them pointing at the old object. Setting the mask in the constructor
// is already a change and runs one export, so exports is 1 when a test body starts.
struct Aggregator {
  explicit Aggregator(const PaceHostConfigMsg& config = Config()) : agg(Hooks()) {
    agg.Configure(config);
    agg.SetAggregationMask(fw::kDefaultAggregationMask);
  }
  fw::FlowAggregatorHooks Hooks() {
    fw::FlowAggregatorHooks h;
    h.now = [this] { return now; };
    // Plays an export that takes everything: it counts the call and empties both tables. Without
    // the clearing, the mask test could not tell a flush from a plain call.
    h.exportFlows = [this] {
      ++exports;
      return agg.WithExportState([](fw::FlowExportState& s) {
        s.activeFlows.clear();
        s.aggregatedFlows.clear();
        return true;
      });
    };
    h.setFilterCopyMode = [this](uint8_t mode) { copyModes.push_back(mode); };
    h.exportIntervalChanged = [this](uint16_t minutes) { interval = minutes; };
    return h;
  }
  // The count passed is the true number of records; CutAndCorruptBuffers calls AddRecords itself
  // to pass wrong ones.
  void Add(const std::vector<FlowPlanned>& planned) {
    const auto buffer = fwflows::testing::Records(planned);
    agg.AddRecords(buffer.data(), buffer.size(), uint32_t(planned.size()), kFilter);
  }
  // Returns a copy of the table, made inside WithExportState, whose flow pointers are still shared
  // with the aggregator. Size checks are therefore snapshots, but a flow seen through the copy is
  // the stored one.
  fw::FlowTable Active() {
    return agg.WithExportState([](fw::FlowExportState& s) { return s.activeFlows; });
  }
  fw::FlowTable Aggregated() {
    return agg.WithExportState([](fw::FlowExportState& s) { return s.aggregatedFlows; });
  }
  uint64_t now = kNow;
  int exports = 0;
  std::vector<uint8_t> copyModes;
  // A start value that no test expects, so reading 10 or 0 later proves that the hook was called.
  uint16_t interval = 999;
  // Declared last so that the members its hooks write to are initialised before it is built, and
  // are still alive while it is destroyed.
  CDFWFlowAggregator agg;
};

FlowPlanned Closed(uint64_t id) {
  FlowPlanned s;
  s.id = id;
  return s;
}

// An end of 0 marks the flow as still open, and its age is measured from kNow: 301 seconds gives a
// start of 99699.
FlowPlanned Active(uint64_t id, uint32_t ageSeconds) {
  FlowPlanned s;
  s.id = id;
  s.type = fw::kRecordActive;
  s.end = 0;
  s.start = uint32_t(kNow - ageSeconds);
  return s;
}

// Default configuration: export every 10 minutes, long-lived after 5.
constexpr uint32_t kLongLived = 5 * 60;

// Each case gets a fresh aggregator and a single record, so the two table sizes tell exactly where
// that record went. Rule 0 is refused in both tables. An unknown record type is handled like a
// closed flow and lands in the aggregated table.
TEST(FlowAggregatorIntake, WhatIsTakenAndWhatIsSkipped) {
  struct Case {
    const char* name;
    FlowPlanned planned;
    bool inCycle;
    size_t active, aggregated;
  };
  std::vector<Case> cases;
  // Takes the flow by value, so a change made for one case cannot leak into the next.
  auto with = [](FlowPlanned s, auto&& change) {
    change(s);
    return s;
  };
  cases.push_back({"closed", Closed(1), false, 0, 1});
  cases.push_back({"dropped", with(Closed(1), [](FlowPlanned& s) { s.type = fw::kRecordDrop; }), false, 0, 1});
  cases.push_back({"closed, rule 0", with(Closed(1), [](FlowPlanned& s) { s.ruleId = 0; }), false, 0, 0});
  cases.push_back({"active, rule 0", with(Active(1, 3600), [](FlowPlanned& s) { s.ruleId = 0; }), true, 0, 0});
  // The flow is an hour old and inside a cycle, so it would be taken but for the blocked flag.
  cases.push_back({"active, validator blocked",
                   with(Active(1, 3600), [](FlowPlanned& s) { s.flags |= fw::kFlagDropOrBlocked; }), true, 0, 0});
  // ICMP yields no five-tuple and is dropped, while GRE in the next case has no ports either but
  // is a protocol the tuple knows, so it is kept.
  cases.push_back({"closed icmp", with(Closed(1), [](FlowPlanned& s) { s.protocol = 1; }), false, 0, 0});
  cases.push_back({"closed gre", with(Closed(1), [](FlowPlanned& s) { s.protocol = fw::kIpGre; }), false, 0, 1});
  cases.push_back({"active outside a cycle", Active(1, 3600), false, 0, 0});
  // The limit is strict: with the default of 5 minutes an age of 300 seconds is not yet
  // long-lived, and 301 is.
  cases.push_back({"active exactly long-lived", Active(1, kLongLived), true, 0, 0});
  cases.push_back({"active long-lived", Active(1, kLongLived + 1), true, 1, 0});
  cases.push_back({"record type 9", with(Closed(1), [](FlowPlanned& s) { s.type = 9; }), false, 0, 1});
  for (const auto& c : cases) {
    Aggregator a;
    // Active records are taken only between BeginExport and EndExport; closed and dropped ones
    // need no cycle.
    if (c.inCycle) a.agg.BeginExport();
    a.Add({c.planned});
    EXPECT_EQ(a.Active().size(), c.active) << c.name;
    EXPECT_EQ(a.Aggregated().size(), c.aggregated) << c.name;
  }
}

// An empty configuration message leaves collection off. Both records would otherwise qualify,
// since the cycle is open and the active flow is an hour old.
TEST(FlowAggregatorIntake, NothingIsTakenWhileCollectionIsOff) {
  Aggregator a(PaceHostConfigMsg{});
  a.agg.BeginExport();
  a.Add({Closed(1), Active(2, 3600)});
  EXPECT_TRUE(a.Aggregated().empty());
  EXPECT_TRUE(a.Active().empty());
  // An armed dump takes flows with collection off.
  a.agg.WithExportState([](fw::FlowExportState& s) { return s.dumpPending = 1; });
  // The same two records that were refused above now go in, one to each table, because the pending
  // dump stands in for the collection switch.
  a.agg.BeginExport();
  a.Add({Closed(1), Active(2, 3600)});
  EXPECT_EQ(a.Aggregated().size(), 1u);
  EXPECT_EQ(a.Active().size(), 1u);
}

// A repeat of an active id is neither merged nor allowed to replace the stored flow, unlike closed
// flows, which fold by key.
TEST(FlowAggregatorIntake, AnActiveIdRepeatedInOneCycleKeepsTheFirst) {
  Aggregator a;
  ozn::testing::LogCapture capture(ozn::OZN_WARNING);
  a.agg.BeginExport();
  FlowPlanned first = Active(7, 3600), second = Active(7, 3600);
  // Marks the second record, so the stored 1000 bytes below show that the first was kept and
  // nothing was added to it.
  second.bytes[0] = 999999;
  a.Add({first, second, Active(8, 3600)});
  const std::string log = capture.Stop();
  const auto active = a.Active();
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active.at(7)->in_bytes, 1000u);
  EXPECT_EQ(ozn::testing::CountOf(log, "telvane:Active flow (id = 7) already exists. Skipped."), 1u) << log;
  // Ending the cycle leaves the table as it is but closes the intake: flow 9 is refused and the
  // two earlier flows remain.
  a.agg.EndExport();
  a.Add({Active(9, 3600)});
  EXPECT_EQ(a.Active().size(), 2u);
}

// Closed flows fold by key; the default mask leaves the source port out,
// and with aggregation off the key is the flow id.
TEST(FlowAggregatorIntake, ClosedFlowsFoldByTheirKey) {
  struct Case {
    const char* name;
    uint32_t mask;
    void (*change)(FlowPlanned&);
    // 1 means that both records share a key and fold into one flow, 2 that the change made a key
    // of its own.
    size_t flows;
  } cases[] = {
      {"another source port", fw::kDefaultAggregationMask, [](FlowPlanned& s) { s.srcPort = 50000; }, 1},
      {"the same flow id", fw::kDefaultAggregationMask, [](FlowPlanned&) {}, 1},
      {"another destination port", fw::kDefaultAggregationMask, [](FlowPlanned& s) { s.dstPort = 443; }, 2},
      {"the other direction", fw::kDefaultAggregationMask, [](FlowPlanned& s) { s.direction = fw::kVnicIsDestination; },
       2},
      {"another rule", fw::kDefaultAggregationMask, [](FlowPlanned& s) { s.ruleId = 1002; }, 2},
      {"another rule, rule not keyed", fw::kAggregationOn | fw::kKeyDstPort, [](FlowPlanned& s) { s.ruleId = 1002; }, 1},
      {"another process", fw::kDefaultAggregationMask,
       [](FlowPlanned& s) { s.attributes = {LumoFirewall::CLumoFWL7Attribute(LumoFirewall::FW_ATTR_PROCESS_HASH, 9UL, 0)}; },
       2},
      {"aggregation off, another id", 0, [](FlowPlanned& s) { s.srcPort = 50000; }, 2},
      {"aggregation off, the same id again", 0, [](FlowPlanned&) {}, 1},
  };
  for (const auto& c : cases) {
    Aggregator a;
    a.agg.SetAggregationMask(c.mask);
    FlowPlanned one = Closed(1), two = Closed(1);
    c.change(two);
    // With aggregation off the key is the flow id, so the changed port alone would still fold; the
    // second record needs another id to stay apart.
    if (std::string(c.name) == "aggregation off, another id") two.id = 2;
    a.Add({one, two});
    const auto flows = a.Aggregated();
    ASSERT_EQ(flows.size(), c.flows) << c.name;
    // A folded flow must hold both records: 1 + 1 allowed and 10 + 10 packets in. This tells a
    // merge from a second record that was simply thrown away.
    if (c.flows == 1) {
      EXPECT_EQ(flows.begin()->second->allow_count, 2u) << c.name;
      EXPECT_EQ(flows.begin()->second->in_packets, 20u) << c.name;
    }
  }
}

// One flow through its states over three polls: taken active in an export
// cycle, then closed, then dropped under the same key.
TEST(FlowAggregatorIntake, AFlowThroughItsStates) {
  Aggregator a;
  // Without an open cycle the active record would be refused and the rest of the test would have
  // nothing to compare with.
  a.agg.BeginExport();
  a.Add({Active(5, 3600)});
  a.agg.EndExport();
  FlowPlanned closed = Closed(5), dropped = Closed(5);
  dropped.type = fw::kRecordDrop;
  // Later than the closed record's end of 1100, so the merged stop time has to move to 1200.
  dropped.end = 1200;
  a.Add({closed});
  a.Add({dropped});
  // The closing record does not remove the active entry with the same id. The two tables are
  // filled independently, and the active flow keeps its own record type.
  ASSERT_EQ(a.Active().size(), 1u);
  EXPECT_EQ(a.Active().at(5)->rec_type, 1u);
  const auto flows = a.Aggregated();
  ASSERT_EQ(flows.size(), 1u);
  const auto& flow = *flows.begin()->second;
  // The merged flow keeps the type of the record that created it, the closed one, although a drop
  // was folded in afterwards.
  EXPECT_EQ(flow.rec_type, 2u);
  EXPECT_EQ(flow.allow_count, 1u);
  EXPECT_EQ(flow.drop_count, 1u);
  EXPECT_EQ(flow.stop_time, 1200u);
  EXPECT_EQ(flow.anomaly.at(1), 1u);  // allowed, then blocked
  // The conversion fills flow_msg, so it has to run before the message is read. The folded flow
  // carries no source port, as the default mask does not key on it; the active flow is not folded
  // and still reports 40000.
  ASSERT_TRUE(flows.begin()->second->ToFlowRecordMsg(true));
  EXPECT_FALSE(flow.flow_msg->has_source_port());
  EXPECT_TRUE(a.Active().at(5)->ToFlowRecordMsg(true));
  EXPECT_EQ(a.Active().at(5)->flow_msg->source_port(), 40000u);
}

// A folded flow stands for many, so a field outside the key has no single true value and is
// zeroed. Here the mask keys on the destination port alone: port 80 survives while source address,
// rule and direction read 0. The active flow, taken under the same mask, keeps its rule and source
// port.
TEST(FlowAggregatorIntake, UnkeyedFieldsOfClosedFlowsAreZero) {
  Aggregator a;
  a.agg.SetAggregationMask(fw::kAggregationOn | fw::kKeyDstPort);
  a.agg.BeginExport();
  a.Add({Closed(1), Active(2, 3600)});
  const auto closed = a.Aggregated().begin()->second;
  EXPECT_EQ(closed->src_ip.family, 0u);
  EXPECT_EQ(closed->rule_id, 0u);
  EXPECT_EQ(closed->direction, 0u);
  EXPECT_EQ(closed->dest_port, 80u);
  const auto active = a.Active().at(2);
  EXPECT_EQ(active->rule_id, 1001u);
  EXPECT_EQ(active->src_port, 40000u);
}

// The limit is checked before the key is looked up. Flows 1 and 2 fill the table of two; the third
// has a new key and is refused, and so is the last closed record, although its key matches flow 1.
TEST(FlowAggregatorIntake, FullTablesRefuseEvenKnownKeys) {
  PaceHostConfigMsg config = Config();
  config.set_max_inactive_flow_count(2);
  config.set_max_active_flow_count(1);
  Aggregator a(config);
  ozn::testing::LogCapture capture(ozn::OZN_WARNING);
  FlowPlanned third = Closed(3), known = Closed(1);
  third.dstPort = 3;
  FlowPlanned second = Closed(2);
  second.dstPort = 2;
  a.agg.BeginExport();
  a.Add({Closed(1), second, third, known, Active(10, 3600), Active(11, 3600)});
  const std::string log = capture.Stop();
  const auto flows = a.Aggregated();
  ASSERT_EQ(flows.size(), 2u);
  // A count of 2 would mean that the known key had still been merged into the full table.
  for (const auto& [key, flow] : flows) EXPECT_EQ(flow->allow_count, 1u);
  EXPECT_EQ(a.Active().size(), 1u);
  // Two closed records were refused but the warning appears once, so a full table does not flood
  // the log.
  EXPECT_EQ(ozn::testing::CountOf(log, "telvane:Max aggregated flows (2) reached. Skipped."), 1u) << log;
  EXPECT_EQ(ozn::testing::CountOf(log, "telvane:Max active flows (1) reached. Skipped."), 1u) << log;
}

// Buffers that end early or carry lengths that cannot be: the records that
// fit are taken, nothing is read past the buffer, the call returns.
TEST(FlowAggregatorIntake, CutAndCorruptBuffers) {
  // The destination ports 80, 2 and 3 give the records different keys, so the table size equals
  // the number of records taken.
  const auto whole = fwflows::testing::Records({Closed(1), [] {
                                                 FlowPlanned s = Closed(2);
                                                 s.dstPort = 2;
                                                 return s;
                                               }(),
                                                [] {
                                                  FlowPlanned s = Closed(3);
                                                  s.dstPort = 3;
                                                  return s;
                                                }()});
  // The records carry no attributes, so each is exactly this long and record i starts at i times
  // this size.
  const size_t rec = fw::kKernelFlowRecordSize;
  struct Case {
    const char* name;
    size_t bytes;
    uint32_t count;
    int lengthOf;  // record whose length is overwritten, -1 none
    uint16_t length;
    // Counts the records ahead of the first bad one. A bad length in the second also loses the
    // third, because the length is what tells where the next record starts.
    size_t taken;
  } cases[] = {
      {"all", whole.size(), 3, -1, 0, 3},
      {"count above the records", whole.size(), 50, -1, 0, 3},
      {"cut in the third", whole.size() - 1, 3, -1, 0, 2},
      {"cut in the first", rec - 1, 3, -1, 0, 0},
      {"empty", 0, 3, -1, 0, 0},
      {"second of length 0", whole.size(), 3, 1, 0, 1},
      {"second shorter than a record", whole.size(), 3, 1, 259, 1},
      {"second longer than the buffer", whole.size(), 3, 1, 4000, 1},
      {"count 0", whole.size(), 0, -1, 0, 0},
  };
  for (const auto& c : cases) {
    Aggregator a;
    std::vector<uint8_t> buffer(whole.begin(), whole.begin() + std::ptrdiff_t(c.bytes));
    // The length is the first two bytes of a record, so this overwrites nothing else.
    if (c.lengthOf >= 0) std::memcpy(buffer.data() + size_t(c.lengthOf) * rec, &c.length, 2);
    // A copy of exactly the bytes handed over, so ASan sees any read past them.
    auto exact = std::make_unique<uint8_t[]>(buffer.size() + 1);
    if (!buffer.empty()) std::memcpy(exact.get(), buffer.data(), buffer.size());
    // The empty case hands over a null pointer and size 0 with a count of 3: the size has to bound
    // the walk, not the count.
    a.agg.AddRecords(buffer.empty() ? nullptr : exact.get(), buffer.size(), c.count, kFilter);
    EXPECT_EQ(a.Aggregated().size(), c.taken) << c.name;
  }
}

// Which side of a flow is masked: the side away from the vNIC when it is
// outside the private ranges and (destination) a unicast address.
TEST(FlowAggregatorPrepare, AddressesOutsideThePrivateRangesAreMasked) {
  struct Case {
    const char* name;
    const char *src, *dst;
    uint8_t direction;
    const char *srcAfter, *dstAfter;
    // 1 is unicast, 2 multicast and 3 broadcast.
    uint32_t destType;
  } cases[] = {
      {"vNIC as source, public destination", "10.0.0.1", "8.8.8.8", fw::kVnicIsSource, "10.0.0.1", "255.255.255.255", 1},
      {"vNIC as destination, public source", "8.8.8.8", "10.0.0.1", fw::kVnicIsDestination, "255.255.255.255",
       "10.0.0.1", 1},
      {"vNIC as source, public source kept", "8.8.8.8", "10.0.0.1", fw::kVnicIsSource, "8.8.8.8", "10.0.0.1", 1},
      {"vNIC as destination, public destination kept", "10.0.0.1", "8.8.8.8", fw::kVnicIsDestination, "10.0.0.1",
       "8.8.8.8", 1},
      {"unknown direction, both public", "8.8.8.8", "9.9.9.9", 0, "255.255.255.255", "255.255.255.255", 1},
      {"subnet broadcast", "8.8.8.8", "10.255.255.255", fw::kVnicIsSource, "8.8.8.8", "10.255.255.255", 3},
      {"limited broadcast", "10.0.0.1", "255.255.255.255", fw::kVnicIsSource, "10.0.0.1", "255.255.255.255", 3},
      {"multicast", "10.0.0.1", "224.0.0.5", fw::kVnicIsSource, "10.0.0.1", "224.0.0.5", 2},
      {"a /32 is its own broadcast", "10.0.0.1", "192.0.2.7", fw::kVnicIsSource, "10.0.0.1", "192.0.2.7", 3},
      {"private host address", "10.0.0.1", "198.51.100.9", fw::kVnicIsSource, "10.0.0.1", "198.51.100.9", 1},
      {"IPv6 in the prefix", "fd00::1", "2001:db8::1", fw::kVnicIsSource, "fd00::1", "ff00::", 1},
      {"IPv6 public source", "2001:db8::1", "fd00::1", fw::kVnicIsDestination, "ff00::", "fd00::1", 1},
      {"IPv6 outside by one bit", "fe00::1", "fd00::1", fw::kVnicIsDestination, "ff00::", "fd00::1", 1},
      {"IPv6 host", "2001:db8::77", "fd00::1", fw::kVnicIsDestination, "2001:db8::77", "fd00::1", 1},
      {"IPv6 multicast", "fd00::1", "ff02::1", fw::kVnicIsSource, "fd00::1", "ff02::1", 2},
  };
  for (const auto& c : cases) {
    Aggregator a(Config({{"10.0.0.0", 8}, {"192.0.2.7", 32}, {"198.51.100.9", -1}, {"fc00::", 7},
                         {"2001:db8::77", 0}}));
    // With aggregation on, unkeyed fields are zeroed and would hide what the masking did; mask 0
    // leaves the fields alone.
    a.agg.SetAggregationMask(0);
    FlowPlanned s = Closed(1);
    s.src = c.src;
    s.dst = c.dst;
    s.direction = c.direction;
    s.family = std::strchr(c.src, ':') ? fw::kFamilyIPv6 : fw::kFamilyIPv4;
    s.protocol = fw::kIpUdp;
    a.Add({s});
    const auto flows = a.Aggregated();
    ASSERT_EQ(flows.size(), 1u) << c.name;
    const auto& flow = *flows.begin()->second;
    EXPECT_EQ(CDFWFlowDescriptor::AddressToString(flow.src_ip), c.srcAfter) << c.name;
    EXPECT_EQ(CDFWFlowDescriptor::AddressToString(flow.dest_ip), c.dstAfter) << c.name;
    EXPECT_EQ(flow.dest_ip_type, c.destType) << c.name;
  }
}

TEST(FlowAggregatorPrepare, TheFirstFlowWithoutPrivateAddressIsNoted) {
  Aggregator a(Config({}));
  FlowPlanned s = Closed(1), t = Closed(2);
  s.src = "8.8.8.8";
  s.dst = "9.9.9.9";
  t.src = "1.1.1.1";
  t.dstPort = 9;
  a.Add({s, t});
  a.agg.WithExportState([](fw::FlowExportState& st) {
    EXPECT_EQ(st.noPrivateIpPending, 1);
    EXPECT_EQ(st.noPrivateIpSrc, "8.8.8.8");
    EXPECT_EQ(st.noPrivateIpDst, "9.9.9.9");
    return 0;
  });
}

// First an empty message, which must give the defaults, then a message whose values are partly out
// of range. Bad prefixes are skipped one by one with a warning and do not stop the rest of the
// configuration.
TEST(FlowAggregatorConfig, SettingsDefaultsAndRefusedPrefixes) {
  Aggregator a(PaceHostConfigMsg{});
  auto s = a.agg.GetSettings();
  EXPECT_EQ(s.enabled, 0);
  EXPECT_EQ(s.exportInterval, 10);
  EXPECT_EQ(s.longLivedInterval, 5);
  EXPECT_EQ(s.maxActiveFlows, 25000u);
  EXPECT_EQ(s.maxAggregatedFlows, 50000u);
  EXPECT_EQ(a.interval, 10);
  ASSERT_FALSE(a.copyModes.empty());
  EXPECT_EQ(a.copyModes.back(), 0);

  PaceHostConfigMsg c = Config({{"10.0.0.0", 33}, {"fc00::", 200}, {"192.168.0.0", 16}});
  // An interval set to 0 is taken as given and not replaced by the default 10. The long-lived
  // interval then becomes 2, not 0.
  c.set_flow_collection_interval(0);
  c.set_enable_l7_always_on(false);
  // The fourth entry, hence index 3 in the warning; 5 bytes cannot be an IPv6 address.
  c.add_private_ip_prefix()->set_ipv6("short");
  ozn::testing::LogCapture capture(ozn::OZN_WARNING);
  a.agg.Configure(c);
  const std::string log = capture.Stop();
  s = a.agg.GetSettings();
  EXPECT_EQ(s.enabled, 1);
  EXPECT_EQ(s.exportInterval, 0);
  EXPECT_EQ(s.longLivedInterval, 2);
  EXPECT_EQ(a.interval, 0);
  EXPECT_EQ(a.copyModes.back(), 0);
  EXPECT_EQ(ozn::testing::CountOf(log, "telvane:V4 mask error"), 1u) << log;
  EXPECT_EQ(ozn::testing::CountOf(log, "telvane:V6 mask error"), 1u) << log;
  EXPECT_EQ(ozn::testing::CountOf(log, "telvane:Private IPv6 prefix 3 of 5 bytes skipped."), 1u) << log;
  bool broadcast = true;
  EXPECT_FALSE(a.agg.IsPrivateIPv4(htonl(0x0a000001), &broadcast));
  EXPECT_TRUE(a.agg.IsPrivateIPv4(htonl(0xc0a8ffff), &broadcast));
  EXPECT_TRUE(broadcast);
}

TEST(FlowAggregatorConfig, ApplicationPortMap) {
  PaceHostConfigMsg c = Config();
  auto add = [&](uint32_t app, std::initializer_list<std::pair<int, std::vector<uint32_t>>> maps) {
    auto* e = c.add_appid_port_map();
    e->set_app_id_type(app);
    for (const auto& [type, ports] : maps) {
      auto* m = e->add_port_map();
      m->set_type(static_cast<talvor::ozn::velkdb::PortMapMsg::ProtocolType>(type));
      for (uint32_t p : ports) m->add_port(p);
    }
  };
  add(48, {{2, {22}}});
  add(45, {{1, {21}}});
  add(65, {{2, {53}}, {3, {53}}});
  add(74, {{3, {1}}, {3, {67, 68}}});  // the later list of a type wins
  add(99, {{2, {}}});                  // an entry with an empty protocol map
  add(98, {});                         // no port maps: nothing
  Aggregator a(c);
  // Applications 48, 45, 65, 74 and 99 have entries; 98 came without port maps and adds none.
  EXPECT_EQ(a.agg.WithExportState([](fw::FlowExportState& s) { return s.appIdPortMap.size(); }), 5u);
  // A mismatch needs a port list for the flow's protocol that lacks the port. Application 48 lists
  // port 22 for protocol 6, so 2222 mismatches there but not under protocol 17, which has no list.
  // For 74 the later list replaced the first, so port 1 mismatches and 68 does not. An empty list
  // and an unknown application never count as mismatches here.
  struct Case {
    uint32_t app;
    uint8_t protocol;
    uint16_t port;
    bool mismatch;
  } cases[] = {
      {48, 6, 22, false}, {48, 6, 2222, true}, {48, 17, 2222, false}, {45, 6, 2121, true},  {45, 132, 21, false},
      {65, 17, 53, false}, {65, 17, 54, true},  {74, 17, 1, true},     {74, 17, 68, false}, {99, 6, 1, false},
      {98, 6, 1, false},   {7, 6, 1, false},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(a.agg.IsAppPortMismatch(k.app, k.protocol, k.port), k.mismatch) << k.app << " " << k.port;
  }
  // The fill counts the mismatch of the flow's application id once.
  FlowPlanned s = Closed(1);
  // The flow claims application 48 but goes to port 2222, which its list does not hold.
  s.dstPort = 2222;
  s.attributes = {LumoFirewall::CLumoFWL7Attribute(LumoFirewall::FW_ATTR_APP_ID, 48L, 0)};
  a.Add({s});
  EXPECT_EQ(a.Aggregated().begin()->second->anomaly.at(5), 1u);
}

// A VM text that cannot be read as a uuid is returned unchanged, whereas an unreadable LSP text
// gives a message with both halves 0.
TEST(FlowAggregatorConfig, UuidTextsAreNormalised) {
  Aggregator a;
  EXPECT_EQ(a.agg.NormalizeVmUuid(kFilter.vmUuid), "4217c6b0-57a3-2a3c-9a63-5f1d5a0b1c2e");
  EXPECT_EQ(a.agg.NormalizeVmUuid("not a uuid"), "not a uuid");
  const auto lsp = a.agg.NormalizeLspUuid(kFilter.lspUuid);
  // The first eight bytes of the text form the left half, most significant byte first.
  EXPECT_EQ(lsp.left(), 0x0102030405060708ull);
  EXPECT_EQ(lsp.right(), 0x1112131415161718ull);
  const auto bad = a.agg.NormalizeLspUuid("xyz");
  EXPECT_EQ(bad.left(), 0u);
  EXPECT_EQ(bad.right(), 0u);
  // Repeats the check on a stored flow, to show that intake applies the same rewriting as the
  // direct calls.
  a.Add({Closed(1)});
  const auto flow = a.Aggregated().begin()->second;
  EXPECT_EQ(flow->vm_uuid, "4217c6b0-57a3-2a3c-9a63-5f1d5a0b1c2e");
  EXPECT_EQ(flow->lsp_uuid.left(), 0x0102030405060708ull);
  EXPECT_EQ(flow->vif_id, "vif-7f3a");
}

// Flows folded under one mask must not mix with keys of another, so a changed mask exports what is
// stored. Setting the mask already in force exports nothing and keeps the flow.
TEST(FlowAggregatorMask, AChangeFlushesBeforeTheNewMaskApplies) {
  Aggregator a;
  ASSERT_EQ(a.exports, 1);  // the start's mask change
  a.Add({Closed(1)});
  a.agg.SetAggregationMask(fw::kDefaultAggregationMask);
  EXPECT_EQ(a.exports, 1);
  EXPECT_EQ(a.Aggregated().size(), 1u);
  // The second export is the flush; the fixture's hook empties the tables, so the flow folded
  // under the old mask is gone.
  a.agg.SetAggregationMask(0);
  EXPECT_EQ(a.exports, 2);
  EXPECT_TRUE(a.Aggregated().empty());
  EXPECT_EQ(a.agg.GetAggregationMask(), 0u);
}

}  // namespace
