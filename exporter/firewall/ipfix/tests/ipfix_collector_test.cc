// Collectors against UDP sockets of the test and the host-tool stand-in's
// firewall refresh, in a temporary host root.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "common/testing/files.h"
#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "common/testing/udp.h"
#include "fw_ipfix/ipfix_collector.h"
#include "fw_ipfix/ipfix_packet.h"
#include "fw_ipfix/ipfix_record.h"
#include "ipfix_test_support.h"
#include "talvor/ozn/firewall/firewall_lcp.pb.h"

namespace ozn::exporter::fw {
namespace {

using ozn::testing::CountOf;
using ozn::testing::UdpReceiver;
using testing::CollectorConfig;
using testing::Decode;

// Builds the address and port text that CollectorConfig takes, pointing at a receiver on loopback.
std::string Local(const UdpReceiver& r) { return "127.0.0.1:" + std::to_string(r.port()); }

// Directory iteration has no defined order, so the names are sorted to make results comparable.
// The directory must exist, since this iterator throws when it cannot open it.
std::vector<std::string> Rulesets(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets a new host root, firewall and collector configuration, so refresh counts and
// sequence numbers start at zero. The tests send through config, read the datagrams back from
// their own sockets and compare them with the snapshot, the ruleset directory and the refresh log.
class IpfixCollectors : public ::testing::Test {
 protected:
  // Members are built in the order of their declaration, not of this list: tmp before host, host
  // before firewall, firewall before config. Moving a declaration below one that uses it would
  // hand over an unbuilt object.
  IpfixCollectors() : host(tmp.file("host")), firewall(host.Firewall()), config(firewall) {}

  // A data message of `records` IPv4 records of `domain`, sent.
  void SendData(uint32_t domain, int records) {
    // One packet holds at most 14 IPv4 records: 16 + 4 + 14 * 96 = 1364 bytes. A larger count
    // makes AddRecord throw.
    CLumoIpfixPacket m(&profile.v4, &profile.v6);
    CLumoIpfixRecord r;
    for (int i = 0; i < records; ++i) m.AddRecord(kTemplateV4, 0, r, domain);
    // The last argument is 0 for data, yet sequences are kept under the domain given to AddRecord.
    // ASSERT in a helper leaves only the helper, so the calling test runs on after a failure.
    ASSERT_EQ(config.Send(m.buffer(), m.length(), false, 0), 0);
  }
  void SendTemplates(uint32_t domain) {
    CLumoIpfixPacket m(&profile.v4, &profile.v6);
    m.AddTemplateSet(domain);
    // Send also returns 0 when the templates are not due and nothing leaves, so whether they went
    // out has to be read from the socket.
    ASSERT_EQ(config.Send(m.buffer(), m.length(), true, domain), 0);
  }
  // The map gives the record length of each template id with every field on: 96 bytes for IPv4
  // (288), 120 for IPv6 (289). Decode needs it to cut the sets into records.
  testing::Decoded Next(UdpReceiver& r) { return Decode(r.Receive(5000), {{288, 96}, {289, 120}}); }
  // The text counted stops before the exit status, so failed refreshes count as well as successful
  // ones.
  size_t Refreshes() const { return CountOf(host.RefreshLog(), "network firewall refresh -> "); }
  std::string RulesetDir() const { return firewall->rulesetDir; }

  ozn::testing::TempDir tmp{"ipfix-collectors"};
  testing::HostRoot host;
  std::shared_ptr<IpfixHostFirewall> firewall;
  testing::FakeProfile profile;
  CLumoIpfixCollectorConfig config;
};

// Follows three collectors through a change of the list from a, b to b, c. What b has counted must
// survive, a must be gone with its ruleset, and c must start from zero.
TEST_F(IpfixCollectors, ReconcilingKeepsSameCollectorsAndDropsTheOthers) {
  UdpReceiver a, b, c;
  ASSERT_EQ(config.Apply(CollectorConfig(1, 2, {Local(a), Local(b)})), 0);
  // The two numbers are the high and the low 64 bits of the uuid, printed in hex.
  EXPECT_EQ(config.uuidText(), "00000000-0000-0001-0000-000000000002");
  SendTemplates(7);  // the first one of a domain always goes
  for (UdpReceiver* r : {&a, &b}) EXPECT_EQ(Next(*r).templateIds, (std::vector<uint16_t>{288, 289}));
  SendData(7, 14);
  for (UdpReceiver* r : {&a, &b}) {
    auto d = Next(*r);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.sequence, 0u);
    EXPECT_EQ(d.domain, 7u);
    EXPECT_EQ(d.records[288].size(), 14u);
  }
  EXPECT_EQ(Rulesets(RulesetDir()).size(), 2u);
  // One refresh for each collector, although each has been sent two datagrams by now.
  EXPECT_EQ(Refreshes(), 2u);

  ASSERT_EQ(config.Apply(CollectorConfig(1, 2, {Local(b), Local(c)})), 0);
  auto view = config.Snapshot();
  ASSERT_EQ(view.collectors.size(), 2u);
  EXPECT_EQ(view.collectors[0].port, b.port());
  // b moved from second to first place and kept its 14, so collectors are matched by their address
  // and port, not by their position.
  EXPECT_EQ(view.collectors[0].sequenceNumbers.at(7), 14u);
  EXPECT_EQ(view.collectors[1].port, c.port());
  // c has no file yet because nothing has been sent to it.
  EXPECT_EQ(Rulesets(RulesetDir()).size(), 1u);  // a's file gone, and refreshed
  EXPECT_EQ(Refreshes(), 3u);
  SendTemplates(7);  // forced by the new collector although not due
  // One template message leaves with different sequence numbers: b continues at 14, c begins at 0.
  // The header is therefore set for each collector.
  EXPECT_EQ(Next(b).sequence, 14u);
  EXPECT_EQ(Next(c).sequence, 0u);
  EXPECT_TRUE(a.Receive(200).empty());

  // The same list again changes nothing and forces nothing.
  ASSERT_EQ(config.Apply(CollectorConfig(1, 2, {Local(b), Local(c)})), 0);
  SendTemplates(7);
  EXPECT_TRUE(b.Receive(200).empty());
}

TEST_F(IpfixCollectors, SequencesAreCountedPerObservationDomain) {
  UdpReceiver a, b;
  ASSERT_EQ(config.Apply(CollectorConfig(1, 2, {Local(a), Local(b)})), 0);
  // Domain 7 gets 14 and then 2 records with 3 of domain 8 in between. The sequence in a header is
  // the count before that message, so the three carry 0, 0 and 14, and the totals end at 16 and 3.
  SendData(7, 14);
  SendData(8, 3);
  SendData(7, 2);
  for (UdpReceiver* r : {&a, &b}) {
    EXPECT_EQ(Next(*r).sequence, 0u);
    auto other = Next(*r);
    EXPECT_EQ(other.domain, 8u);
    EXPECT_EQ(other.sequence, 0u);
    EXPECT_EQ(Next(*r).sequence, 14u);
  }
  SendTemplates(8);
  EXPECT_EQ(Next(a).sequence, 3u);  // a template message carries the next record's number
  auto view = config.Snapshot();
  EXPECT_EQ(view.collectors[1].sequenceNumbers, (std::map<uint32_t, uint32_t>{{7, 16}, {8, 3}}));
}

TEST_F(IpfixCollectors, TemplatesOfADomainGoOutEveryThirtiethTime) {
  UdpReceiver a;
  ASSERT_EQ(config.Apply(CollectorConfig(1, 2, {Local(a)})), 0);
  std::vector<int> sent;
  for (int call = 1; call <= 61; ++call) {
    SendTemplates(3);
    // Only the calls expected to send are given time to deliver. The others just poll, which keeps
    // 58 calls from waiting; a datagram sent out of turn still shows up as a wrong call number.
    if (!a.Receive(call == 1 || call == 31 || call == 61 ? 5000 : 0).empty()) sent.push_back(call);
  }
  EXPECT_EQ(sent, (std::vector<int>{1, 31, 61}));
  EXPECT_EQ(config.Snapshot().templateSendCount, 60u);
}

// The port field is 32 bits wide. Cut to 16 bits, 65536 would turn into 0 and 4294967295 into the
// valid 65535, so the range has to be checked on the full value.
TEST_F(IpfixCollectors, PortsOutsideTheUdpRangeAreRefused) {
  struct {
    uint32_t port;
    bool taken;
  } cases[] = {{0, false}, {1, true}, {65535, true}, {65536, false}, {4294967295u, false}};
  for (const auto& c : cases) {
    // A new configuration for each case keeps a collector of the case before from being counted.
    CLumoIpfixCollectorConfig one(firewall);
    auto msg = CollectorConfig(3, 4, {"127.0.0.1:9"});
    msg->mutable_ipfix_collector_config()->mutable_ipfix_collector(0)->set_port(c.port);
    // A refused port does not fail the message: Apply still returns 0 and the collector is merely
    // left out.
    ASSERT_EQ(one.Apply(std::move(msg)), 0);
    EXPECT_EQ(one.CollectorCount(), c.taken ? 1u : 0u) << c.port;
  }
  EXPECT_TRUE(Rulesets(RulesetDir()).empty());
}

TEST_F(IpfixCollectors, RulesetFileOpensThePortAtTheFirstDatagram) {
  UdpReceiver a;
  ASSERT_EQ(config.Apply(CollectorConfig(1, 2, {Local(a)})), 0);
  EXPECT_TRUE(Rulesets(RulesetDir()).empty());  // nothing before the first datagram
  SendData(1, 1);
  // The second datagram must not refresh again; the log below holds exactly one line.
  SendData(1, 1);
  auto names = Rulesets(RulesetDir());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].rfind("KestIpfixC", 0) == 0 && names[0].find("Ruleset.xml") != std::string::npos) << names[0];
  EXPECT_EQ(ozn::testing::ReadFile(RulesetDir() + "/" + names[0]),
            "<!-- Firewall configuration information -->\n"
            "<ConfigRoot>\n"
            "<!-- dfw ipfix services -->\n"
            "\n"
            "  <service id='0000'>\n"
            "   <id>dfwipfix</id>\n"
            "   <rule id='000'>\n"
            "      <direction>outbound</direction>\n"
            "      <protocol>udp</protocol>\n"
            "      <porttype>dst</porttype>\n"
            "      <port>" + std::to_string(a.port()) + "</port>\n"
            "   </rule>\n"
            "   <enabled>true</enabled>\n"
            "   <required>false</required>\n"
            "  </service>\n"
            "</ConfigRoot>\n");
  EXPECT_EQ(host.RefreshLog(), "network firewall refresh -> 0\n");
  // Collector numbers are not reused: a new one gets the next file.
  ASSERT_EQ(config.Apply(CollectorConfig(1, 2, {"127.0.0.1:" + std::to_string(a.port() ^ 1)})), 0);
  SendData(1, 1);
  auto next = Rulesets(RulesetDir());
  ASSERT_EQ(next.size(), 1u);
  EXPECT_NE(next[0], names[0]);
}

TEST_F(IpfixCollectors, AFailingRefreshIsRetriedWithBackOff) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The firewall reads the time through this reference, so adding to now moves its clock and the
  // waits need no sleeping.
  firewall->clock = [&now] { return now; };
  UdpReceiver a;
  ASSERT_EQ(config.Apply(CollectorConfig(1, 2, {Local(a)})), 0);
  host.FailRefresh(true);
  ozn::testing::LogCapture log(OZN_WARNING);
  for (int i = 0; i < 5; ++i) SendData(1, 1);
  // All five sends fall on the same instant, so only the first one tries the refresh.
  EXPECT_EQ(Refreshes(), 1u);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(a.Receive(5000).empty());  // the export goes on meanwhile
  now += std::chrono::seconds(10);
  SendData(1, 1);
  EXPECT_EQ(Refreshes(), 2u);
  now += std::chrono::seconds(10);  // the wait is 20 s now
  SendData(1, 1);
  EXPECT_EQ(Refreshes(), 2u);
  host.FailRefresh(false);
  // This is 30 s after the first failure and 20 s after the second, so the doubled wait is over.
  // The refresh succeeds, and the send after it asks for no other: three attempts, two of them
  // failed.
  now += std::chrono::seconds(10);
  SendData(1, 1);
  SendData(1, 1);
  EXPECT_EQ(Refreshes(), 3u);
  EXPECT_EQ(CountOf(host.RefreshLog(), "-> 1"), 2u);
  EXPECT_EQ(CountOf(log.Text(), "Error while enabling firewall rules for IPFIX collector ports"), 2u);
  EXPECT_EQ(CountOf(log.Text(), "errorCode=\"MPA11006\""), 2u);
}

TEST_F(IpfixCollectors, ARemovedCollectorTakesItsUnloadedRulesetAlong) {
  UdpReceiver a;
  ASSERT_EQ(config.Apply(CollectorConfig(1, 2, {Local(a)})), 0);
  host.FailRefresh(true);
  SendData(1, 1);
  ASSERT_EQ(Rulesets(RulesetDir()).size(), 1u);  // written, never loaded
  host.FailRefresh(false);
  // An empty list removes the collector. Its file goes even though no refresh had succeeded with
  // it, and the removal runs a refresh of its own, the second line of the log.
  ASSERT_EQ(config.Apply(CollectorConfig(1, 2, {})), 0);
  EXPECT_TRUE(Rulesets(RulesetDir()).empty());
  EXPECT_EQ(host.RefreshLog(), "network firewall refresh -> 1\nnetwork firewall refresh -> 0\n");
}

TEST_F(IpfixCollectors, FailedSendsAdvanceTheSequenceAndCount) {
  int v6 = ::socket(AF_INET6, SOCK_DGRAM, 0);
  ASSERT_GE(v6, 0);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_loopback;
  // The port is left at 0, so the kernel picks a free one, which getsockname then reads back.
  ASSERT_EQ(::bind(v6, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  socklen_t len = sizeof any;
  ::getsockname(v6, reinterpret_cast<sockaddr*>(&any), &len);
  auto msg = CollectorConfig(1, 2, {"[::1]:" + std::to_string(ntohs(any.sin6_port)), "none:2055"});
  // "[::1]" is no text inet_pton takes: give the bytes directly.
  msg->mutable_ipfix_collector_config()->mutable_ipfix_collector(0)->mutable_ip_address()->set_ipv6(
      std::string(reinterpret_cast<const char*>(&in6addr_loopback), 16));
  ASSERT_EQ(config.Apply(std::move(msg)), 0);
  SendData(4, 2);
  char buffer[2000];
  // With a time limit a lost datagram makes recv return -1 and the check fail, instead of hanging
  // the test.
  timeval wait{5, 0};
  ::setsockopt(v6, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // Message header, set header and two IPv4 records: 212 bytes, the same number bytesSent must
  // show.
  EXPECT_EQ(::recv(v6, buffer, sizeof buffer, 0), 16 + 4 + 2 * 96);
  ::close(v6);
  auto view = config.Snapshot();
  ASSERT_EQ(view.collectors.size(), 2u);
  EXPECT_EQ(view.collectors[0].address, "::1");
  EXPECT_EQ(view.collectors[0].bytesSent, 212u);
  EXPECT_EQ(view.collectors[1].sendFailures, 1u);
  EXPECT_EQ(view.collectors[1].bytesSent, 0u);
  // The failed collector still moves on by 2 records, so the gap in its numbering shows the loss
  // to whoever reads a later message.
  EXPECT_EQ(view.collectors[1].sequenceNumbers.at(4), 2u);
}

// Messages handed over together reach each collector whole and in their
// order, numbered as one by one; a refused one does not stop the rest, and a
// collector without a socket counts every message it missed.
TEST_F(IpfixCollectors, AMessageBatchGoesToEachCollectorInOrder) {
  UdpReceiver a, b;
  ASSERT_EQ(config.Apply(CollectorConfig(1, 2, {Local(a), "none:2055", Local(b)})), 0);
  const std::vector<std::pair<uint32_t, int>> batch = {{7, 14}, {8, 3}, {7, 2}};
  // The packets are held until after SendData, because buffers keeps only raw pointers obtained
  // from them.
  std::vector<std::unique_ptr<CLumoIpfixPacket>> messages;
  std::vector<uint8_t*> buffers;
  std::vector<uint32_t> lengths;
  std::vector<std::string> bodies;
  for (const auto& [domain, records] : batch) {
    messages.push_back(std::make_unique<CLumoIpfixPacket>(&profile.v4, &profile.v6));
    CLumoIpfixRecord r;
    for (int i = 0; i < records; ++i) {
      // Rule ids run from 700 to 713 in the first message and from 800 to 802 in the second, so
      // records that were mixed up or reordered show in the body.
      r.ruleId = htonl(uint32_t(100 * domain + i));
      messages.back()->AddRecord(kTemplateV4, i % 2, r, domain);
    }
    buffers.push_back(messages.back()->buffer());
    lengths.push_back(messages.back()->length());
    // The body is copied from byte 16 on, without the message header, whose sequence number is set
    // only on sending.
    bodies.emplace_back(reinterpret_cast<const char*>(buffers.back()) + 16, lengths.back() - 16);
    if (buffers.size() == 1) {  // a refused one in between
      buffers.push_back(nullptr);
      lengths.push_back(100);
    }
  }
  EXPECT_EQ(config.SendData(buffers.data(), lengths.data(), buffers.size()), 3);
  const uint32_t sequences[] = {0, 0, 14};
  for (UdpReceiver* r : {&a, &b}) {
    for (size_t i = 0; i < batch.size(); ++i) {
      const std::string d = r->Receive(5000);
      ASSERT_EQ(d.size(), 16 + bodies[i].size()) << "message " << i;
      EXPECT_EQ(d.substr(16), bodies[i]) << "message " << i;
      auto m = Decode(d, {{288, 96}, {289, 120}});
      ASSERT_TRUE(m.ok) << m.error;
      EXPECT_EQ(m.length, d.size());
      EXPECT_EQ(m.domain, batch[i].first);
      EXPECT_EQ(m.sequence, sequences[i]);
      EXPECT_EQ(m.records[288].size(), size_t(batch[i].second));
    }
    EXPECT_TRUE(r->Receive(200).empty());
  }
  auto view = config.Snapshot();
  ASSERT_EQ(view.collectors.size(), 3u);
  const std::map<uint32_t, uint32_t> advanced{{7, 16}, {8, 3}};
  // Bodies of 1348, 292 and 196 bytes and three headers of 16 make 1884.
  EXPECT_EQ(view.collectors[0].bytesSent, 3 * 16 + bodies[0].size() + bodies[1].size() + bodies[2].size());
  EXPECT_EQ(view.collectors[0].sendFailures, 0u);
  // Three and not four: the null entry is no message that this collector missed.
  EXPECT_EQ(view.collectors[1].sendFailures, 3u);
  EXPECT_EQ(view.collectors[1].bytesSent, 0u);
  for (const auto& c : view.collectors) EXPECT_EQ(c.sequenceNumbers, advanced);
}

TEST_F(IpfixCollectors, MessagesWithoutContentAreRefused) {
  EXPECT_EQ(config.Apply(std::make_unique<talvor::ozn::firewall::LcpFirewallMsg>()), 3);
  EXPECT_EQ(config.Apply(nullptr), 3);
  EXPECT_EQ(config.Send(nullptr, 100, false, 0), 3);
}

}  // namespace
}  // namespace ozn::exporter::fw
