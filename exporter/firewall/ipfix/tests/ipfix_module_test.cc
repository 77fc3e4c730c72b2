// The export module through a collector configuration to a UDP socket of
// the test: what leaves at which cycle, with which counts.
#include <arpa/inet.h>
#include <endian.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "common/testing/udp.h"
#include "fw_ipfix/ipfix_module.h"
#include "ipfix_test_support.h"

namespace ozn::exporter::fw {
namespace {

using ozn::testing::CountOf;
using testing::Flow;
using testing::MakeFlow;

// Empty reads of 50 ms after which what is still missing counts as lost.
constexpr int kQuietRounds = 100;
// Offsets of the IPv4 record with every field on.
constexpr size_t kStart = 15, kOctets = 23, kPackets = 31, kEvent = 39, kDirection = 40, kFlowId = 47;

struct Sent {
  uint64_t flow;
  int event, direction;
  uint64_t octets, packets;
  uint32_t start;
  bool operator==(const Sent&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Sent& s) {
  return o << "{flow " << s.flow << " event " << s.event << " dir " << s.direction << " octets " << s.octets
           << " packets " << s.packets << " start " << s.start << "}";
}

template <typename T>
T At(const std::string& r, size_t at) {
  T v;
  std::memcpy(&v, r.data() + at, sizeof v);
  return v;
}

class IpfixModuleTest : public ::testing::Test {
 protected:
  IpfixModuleTest()
      : host(tmp.file("host")),
        config(std::make_shared<CLumoIpfixCollectorConfig>(host.Firewall())),
        profile(config),
        module(profile, [this] { return now; }) {
    config->Apply(testing::CollectorConfig(1, 2, {"127.0.0.1:" + std::to_string(collector.port())}));
  }

  void Poll(const std::vector<Flow>& flows, uint32_t timeout = 60) {
    std::vector<KernelFlowRecord> records;
    for (const Flow& f : flows) records.push_back(MakeFlow(f));
    auto bytes = testing::Records(records);
    module.AddRecords(bytes.data(), uint32_t(records.size()), vif, timeout);
  }
  uint64_t BytesSent() const {
    const IpfixCollectorConfigView view = config->Snapshot();
    return view.collectors.empty() ? 0 : view.collectors[0].bytesSent;
  }
  // One export cycle; the data records that reached the collector.
  std::vector<Sent> Cycle() {
    // Read while the module sends: a burst outruns the socket's buffer. On a
    // loaded machine loopback delivers late, so the reader waits for every
    // byte the collector says it sent, not for a quiet moment.
    std::vector<std::string> datagrams;
    std::atomic<bool> exported{false};
    std::atomic<uint64_t> expected{0};
    const uint64_t before = BytesSent();
    std::thread reader([&] {
      uint64_t got = 0;
      for (int quiet = 0; !exported || (got < expected && quiet < kQuietRounds);) {
        std::string d = collector.Receive(50);
        if (d.empty()) {
          quiet += exported ? 1 : 0;
          continue;
        }
        quiet = 0;
        got += d.size();
        datagrams.push_back(std::move(d));
      }
    });
    module.ExportProfile(kDomain);
    expected = BytesSent() - before;
    exported = true;
    reader.join();
    now += 10;
    std::vector<Sent> sent;
    for (const std::string& d : datagrams) {
      auto m = testing::Decode(d, {{288, 96}, {289, 120}});
      EXPECT_TRUE(m.ok) << m.error;
      EXPECT_LE(d.size(), 1452u);
      EXPECT_EQ(m.domain, kDomain);
      if (m.templateIds.empty()) {
        EXPECT_EQ(m.sequence, records) << "sequence of the domain";
        records += uint32_t(m.records[288].size() + m.records[289].size());
      }
      ++messages;
      for (auto& [id, list] : m.records) {
        for (const std::string& r : list) {
          const size_t shift = id == 289 ? 24 : 0;  // the two IPv6 addresses are 24 bytes longer
          sent.push_back({be64toh(At<uint64_t>(r, kFlowId + shift)), At<uint8_t>(r, kEvent + shift),
                          At<uint8_t>(r, kDirection + shift), be64toh(At<uint64_t>(r, kOctets + shift)),
                          be64toh(At<uint64_t>(r, kPackets + shift)), ntohl(At<uint32_t>(r, kStart + shift))});
        }
      }
    }
    return sent;
  }
  // Cycles until the minute's event export (every sixth), returning all.
  std::vector<Sent> CyclesToEvents() {
    std::vector<Sent> all;
    do {
      auto s = Cycle();
      all.insert(all.end(), s.begin(), s.end());
    } while (module.exportCount() % 6 != 0);
    return all;
  }
  static Flow Active(uint64_t id, uint64_t packets, uint64_t bytes) {
    Flow f;
    f.id = id;
    f.packets[0] = packets;
    f.packets[1] = 0;
    f.bytes[0] = bytes;
    f.bytes[1] = 0;
    return f;
  }

  static constexpr uint32_t kDomain = 9;
  time_t now = 1700000000;
  std::string vif = "00112233-4455-6677-8899-aabbccddeeff";
  ozn::testing::TempDir tmp{"ipfix-module"};
  testing::HostRoot host;
  ozn::testing::UdpReceiver collector;
  std::shared_ptr<CLumoIpfixCollectorConfig> config;
  testing::FakeProfile profile;
  CLumoIpfixModule module;
  uint32_t records = 0, messages = 0;
};

TEST_F(IpfixModuleTest, OnlyExportableFlowsReachTheTables) {
  Flow zero = Active(1, 0, 0), family1 = Active(2, 1, 60), rule0 = Active(3, 1, 60), v6 = Active(4, 1, 60);
  family1.family = 1;
  rule0.rule = 0;
  v6.family = kFlowFamilyV6Alt;
  v6.src = "2001:db8::1";
  v6.dst = "2001:db8::2";
  ozn::testing::LogCapture log(OZN_DEBUG);
  Poll({zero, family1, rule0, v6});
  EXPECT_EQ(CountOf(log.Text(), "ipfix:Record id (1) has zero pkt/byte. Ignored"), 1u);
  EXPECT_EQ(CountOf(log.Text(), "ipfix:Skipped unsupported type flows: 1, zero rule ID flows: 1"), 1u);
  ASSERT_EQ(module.eventTable().size(), 1u);
  EXPECT_EQ(module.eventTable().begin()->first, uint32_t(kTemplateV6));
  // Direction 1 has no packets: only a new-flow record still carries it.
  EXPECT_EQ(CyclesToEvents(), (std::vector<Sent>{{4, 1, 0, 60, 1, 1600000000}, {4, 1, 1, 0, 0, 1600000000}}));
}

TEST_F(IpfixModuleTest, NewFlowLeavesOnceAMinuteWithItsLatestCounts) {
  for (uint64_t poll = 1; poll <= 5; ++poll) {
    Poll({Active(7, poll, poll * 100)});
    EXPECT_TRUE(Cycle().empty()) << poll;
  }
  Poll({Active(7, 6, 600)});
  EXPECT_EQ(Cycle(), (std::vector<Sent>{{7, 1, 0, 600, 6, 1600000000}, {7, 1, 1, 0, 0, 1600000000}}));
  // Now followed: an update once 60 s have passed since that export, with
  // the counts since it; a counter that went back counts from zero.
  for (int poll = 0; poll < 5; ++poll) {
    Poll({Active(7, 8, 800)});
    EXPECT_TRUE(Cycle().empty()) << poll;
  }
  Poll({Active(7, 9, 900)});
  EXPECT_EQ(Cycle(), (std::vector<Sent>{{7, 5, 0, 300, 3, 1600000000}}));
  for (int poll = 0; poll < 5; ++poll) {
    Poll({Active(7, 9, 900)});
    Cycle();
  }
  Poll({Active(7, 2, 200)});
  EXPECT_EQ(Cycle(), (std::vector<Sent>{{7, 5, 0, 200, 2, 1600000000}}));
}

TEST_F(IpfixModuleTest, DuplicatesInOnePoll) {
  // Not exported yet: the second record replaces the first.
  Poll({Active(1, 1, 10), Active(1, 2, 20)});
  EXPECT_EQ(CyclesToEvents(), (std::vector<Sent>{{1, 1, 0, 20, 2, 1600000000}, {1, 1, 1, 0, 0, 1600000000}}));
  // Exported: the second is skipped with a warning.
  ozn::testing::LogCapture log(OZN_WARNING);
  Poll({Active(1, 3, 30), Active(1, 4, 40)}, 0);
  EXPECT_EQ(CountOf(log.Text(), "ipfix:Found duplicate flow for id (1) in this poll. Ignored."), 1u);
  EXPECT_EQ(Cycle(), (std::vector<Sent>{{1, 5, 0, 10, 1, 1600000000}}));
}

TEST_F(IpfixModuleTest, DeniedFlowSumsItsDeltasUntilSent) {
  Poll({Active(5, 4, 400)});
  CyclesToEvents();
  Flow denied = Active(5, 6, 600);
  denied.state = kFlowStateDenied;
  denied.start = 1600000100;
  Poll({denied});
  Cycle();
  denied.packets[0] = 9;
  denied.bytes[0] = 900;
  denied.start = 1600000200;
  Poll({denied});
  // 2 + 3 packets since the export at 4 (the second poll's delta is against
  // the same export), from the first denied record's start.
  auto sent = CyclesToEvents();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (Sent{5, 3, 0, 200 + 500, 2 + 5, 1600000100}));
  EXPECT_EQ(module.sentFlows(), nullptr);  // an ended flow is no longer followed
}

TEST_F(IpfixModuleTest, FlowsUnseenForThreeCyclesAreNewAgain) {
  Poll({Active(3, 1, 100)});
  CyclesToEvents();
  ASSERT_NE(module.sentFlows(), nullptr);
  Cycle();
  Cycle();
  ASSERT_NE(module.sentFlows(), nullptr);
  EXPECT_EQ(module.sentFlows()->at(3).age, 2);
  Poll({Active(3, 2, 200)}, 0);  // seen after two cycles: still followed, an update
  EXPECT_EQ(Cycle(), (std::vector<Sent>{{3, 5, 0, 100, 1, 1600000000}}));
  for (int i = 0; i < 3; ++i) Cycle();
  EXPECT_EQ(module.sentFlows(), nullptr);
  Poll({Active(3, 3, 300)}, 0);
  EXPECT_EQ(module.eventTable().size(), 1u);  // new again: an event waiting for the minute
}

TEST_F(IpfixModuleTest, ABacklogOfEventsLeavesAtOnceInFullMessages) {
  std::vector<Flow> flows;
  for (uint64_t id = 1; id <= 2501; ++id) flows.push_back(Active(id, 1, 64));
  Poll(flows);
  auto sent = Cycle();
  EXPECT_EQ(module.exportCount(), 1u);
  EXPECT_EQ(sent.size(), 2 * 2501u);
  EXPECT_EQ(records, 2 * 2501u);
  EXPECT_EQ(messages, 1 + (2 * 2501 + 13) / 14);  // templates, then 14 records a message
}

TEST_F(IpfixModuleTest, ProfileStatesAndAVanishingCollectorConfiguration) {
  Poll({Active(1, 1, 10)});
  profile.used = false;
  EXPECT_TRUE(Cycle().empty());
  EXPECT_EQ(module.eventTable().size(), 1u);  // kept while unused
  EXPECT_EQ(module.exportCount(), 0u);
  profile.used = true;
  CyclesToEvents();
  ASSERT_NE(module.sentFlows(), nullptr);
  profile.config = nullptr;
  ozn::testing::LogCapture log(OZN_DEBUG);
  Poll({Active(1, 2, 20)});
  module.ExportProfile(kDomain);
  EXPECT_EQ(CountOf(log.Text(), "ipfix:No collector config found for this profile"), 2u);
  EXPECT_EQ(module.sentFlows(), nullptr);
  profile.config = config;
  Poll({Active(1, 3, 30)}, 0);
  EXPECT_EQ(module.eventTable().size(), 1u);  // every flow starts as new
}

TEST_F(IpfixModuleTest, RecordsAreWalkedByTheirLengthWithinTheBuffer) {
  // Two records of which the first carries 40 bytes of attributes.
  std::vector<uint8_t> bytes(2 * kKernelFlowRecordSize + 40);
  KernelFlowRecord a = MakeFlow(Active(1, 1, 10)), b = MakeFlow(Active(2, 1, 10));
  a.length = kKernelFlowRecordSize + 40;
  std::memcpy(bytes.data(), &a, sizeof a);
  std::memcpy(bytes.data() + a.length, &b, sizeof b);
  module.AddRecords(bytes.data(), 2, vif, 60, bytes.size());
  EXPECT_EQ(module.eventTable().at(kTemplateV4).size(), 2u);
  // A length that points past the buffer ends the walk there.
  ozn::testing::LogCapture log(OZN_WARNING);
  a.length = 0xffff;
  std::memcpy(bytes.data(), &a, sizeof a);
  module.AddRecords(bytes.data(), 2, vif, 60, bytes.size());
  EXPECT_EQ(CountOf(log.Text(), "runs past its buffer"), 1u);
}

}  // namespace
}  // namespace ozn::exporter::fw
