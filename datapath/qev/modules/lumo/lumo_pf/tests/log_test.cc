// Packet log lines on the packet log channel against golden texts, the
// 600-byte limit, connection-end lines, and the host and flag texts.
#include <ctime>
#include <regex>

#include "common/testing/wait.h"
#include "engine_fixture.h"
#include "platform/hxktest/logchannel_reader.h"

namespace lumo::testing {
namespace {

// Compares the text arriving on the packet log channel with exact expected lines, both for frames
// sent through the engine and for direct calls to the packet logger. A reader is attached for each
// fixture test, and the fixture counts the lines already consumed, so a check sees only what came
// after the previous one. Golden comparisons drop the timestamp, which one test checks against the
// host's clock. The last test needs no engine and calls the address and flag formatters directly.
const std::regex kStamp(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z )");

// The line without its timestamp, which must be there.
std::string Body(const std::string& line) {
  std::smatch m;
  // A line without a timestamp fails the test but is still returned whole, so the caller's
  // comparison shows it.
  if (!std::regex_search(line, m, kStamp)) {
    ADD_FAILURE() << "no timestamp: " << line;
    return line;
  }
  return m.suffix();
}

class LogTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    reader_ = std::make_unique<hxk::testing::LogChannelReader>(root(), "dfwpktlogchannel_ozn");
    ASSERT_TRUE(reader_->connected());
  }
  void TearDown() override {
    // The reader was opened on the base fixture's root, so it goes first, in the reverse order of
    // SetUp.
    reader_.reset();
    EngineFixture::TearDown();
  }
  // The next `n` lines written since the last call.
  std::vector<std::string> Next(size_t n) {
    // A timeout is recorded as a failure but does not stop here; the caller then gets fewer than n
    // lines.
    EXPECT_TRUE(reader_->WaitLines(seen_ + n));
    std::vector<std::string> all = reader_->lines();
    std::vector<std::string> out;
    for (size_t i = seen_; i < all.size() && i < seen_ + n; ++i) out.push_back(Body(all[i]));
    // Advances only by the lines really taken, so surplus or late lines are left for the next
    // call.
    seen_ += out.size();
    return out;
  }
  std::unique_ptr<hxk::testing::LogChannelReader> reader_;
  size_t seen_ = 0;
  Ip out{.src = "10.0.0.1", .dst = "10.0.0.2"};
  Ip in{.src = "10.0.0.2", .dst = "10.0.0.1"};
};

TEST_F(LogTest, PacketLinesMatchTheirGoldenTexts) {
  ASSERT_EQ(Load({RuleDesc{.id = 100, .action = PF_PASS, .dir = PF_OUT, .proto = 6, .keep_state = 1, .log = 1,
                           .tag = "web"},
                  RuleDesc{.id = 101, .action = PF_PASS, .dir = PF_OUT, .proto = 1, .log = 1, .tag = "ping"},
                  RuleDesc{.id = 102, .action = PF_PASS, .dir = PF_OUT, .proto = 47, .log = 1, .tag = "gre"},
                  RuleDesc{.id = 103, .action = PF_DROP, .af = PF_AF_INET6, .log = 1, .tag = "v6"},
                  RuleDesc{.id = 104, .action = PF_DROP, .log = 1, .tag = "rest"}}),
            0);
  Send(TcpFrame(out, Tcp{.sport = 40000, .dport = 80, .flags = TH_SYN}), PF_OUT);
  // Logged lengths count from the IP header: 20 + 8 + 3 bytes of payload gives 31 here, and the
  // IPv6 datagram below gives 40 + 8 = 48.
  Send(UdpFrame(in, 53, 5000, {1, 2, 3}), PF_IN);
  Send(IcmpFrame(out, 8, 0, 5, 1), PF_OUT);
  Send(Frame(out, 47, Bytes(8, 0)), PF_OUT);
  // Rules 100 to 102 name other protocols, so this packet falls to rule 103. Its destination has
  // only single zero groups, which are printed in full, while the source's run of zeros is
  // shortened.
  Send(UdpFrame(Ip{.v6 = true, .src = "2001:db8:0:0:0:0:0:1", .dst = "1:0:2:0:3:0:4:0"}, 5, 6, {}), PF_OUT);
  std::vector<std::string> lines = Next(5);
  // Trailing spaces are part of the text: the protocol 47 line ends right after its tag, the
  // others with a space.
  std::vector<std::string> golden = {
      "23456789 INET match PASS 100 OUT 40 TCP 10.0.0.1/40000->10.0.0.2/80 S web ",
      "23456789 INET match DROP 104 IN 31 UDP 10.0.0.2/53->10.0.0.1/5000 rest ",
      "23456789 INET match PASS 101 OUT 28 ICMP 10.0.0.1->10.0.0.2 ping ",
      "23456789 INET match PASS 102 OUT 28 PROTO 47 10.0.0.1->10.0.0.2 gre",
      "23456789 INET6 match DROP 103 OUT 48 UDP 2001:db8::1/5->1:0:2:0:3:0:4:0/6 v6 ",
  };
  EXPECT_EQ(lines, golden);
}

// The timestamp is the host's UTC time to the millisecond.
TEST_F(LogTest, TheTimestampIsTheHostsCalendarTime) {
  ASSERT_EQ(Load({RuleDesc{.id = 7, .action = PF_DROP, .log = 1}}), 0);
  AdvanceMs(1234);
  hxk_TimeVal tv;
  hxk_GetTimeOfDay(&tv);
  Send(UdpFrame(out, 1, 2, {}), PF_OUT);
  // Reads the raw line, since Next would strip the timestamp under test.
  ASSERT_TRUE(reader_->WaitLines(1));
  time_t secs = time_t(tv.sec);
  tm utc;
  gmtime_r(&secs, &utc);
  char want[40];
  // Microseconds are cut, not rounded, to milliseconds: 234999 prints as 234.
  snprintf(want, sizeof want, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
           utc.tm_hour, utc.tm_min, utc.tm_sec, int(tv.usec / 1000));
  EXPECT_EQ(reader_->lines()[0].substr(0, strlen(want)), want);
}

// Drops for malformed packets print DROP whatever rule matched, in the
// short form; a connection's end is logged once, with its counters.
TEST_F(LogTest, ShortPacketsAndConnectionEnds) {
  ASSERT_EQ(Load({RuleDesc{.id = 300, .action = PF_PASS, .proto = 6, .keep_state = 1, .log = 1, .tag = "t"}}), 0);
  Bytes frame = TcpFrame(out, Tcp{.flags = TH_SYN});
  // Byte 12 of the TCP header holds the data offset in its upper half: 15 words claim 60 bytes
  // where only 20 are present.
  frame[14 + 20 + 12] = 0xf0;  // data offset past the packet
  Send(frame, PF_OUT);
  Send(TcpFrame(out, Tcp{.sport = 40000, .dport = 80, .flags = TH_SYN}), PF_OUT);
  // The first line to arrive belongs to the second frame, so the malformed one wrote none.
  EXPECT_EQ(Next(1), std::vector<std::string>{"23456789 INET match PASS 300 OUT 40 TCP 10.0.0.1/40000->10.0.0.2/80 S t "});
  Advance(121);
  Purge();
  // The counters read out/in: one packet of 40 bytes went out and nothing came back.
  EXPECT_EQ(Next(1),
            std::vector<std::string>{"23456789 INET TERM 300 OUT TCP TIMEOUT 10.0.0.1/40000->10.0.0.2/80 1/0 40/0 t"});
  // A logged drop of a malformed packet: DROP, rule of the default.
  ASSERT_EQ(Load({RuleDesc{.id = 301, .action = PF_PASS, .af = PF_AF_INET, .log = 1, .tag = "u"}}), 0);
  // One byte short of the smallest IPv4 header. Rule 301 would pass IPv4, yet the line must say
  // DROP.
  Send(FromHex("020000000002020000000001080045000000000000000000000000000000000000"), PF_OUT);  // 19 bytes
  std::vector<std::string> l = Next(1);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_NE(l[0].find(" INET short DROP "), std::string::npos) << l[0];
}

// Lines of more than 600 characters are dropped whole; one of exactly 600
// is written without its last character.
TEST_F(LogTest, LinesAreLimitedTo600Bytes) {
  pf_rule r = MakeRule({.id = 1, .action = PF_PASS, .proto = 6, .tag = "x"});
  Bytes frame = TcpFrame(out, Tcp{.flags = TH_SYN});
  mbuf* m = pf_copy_mbuf(frame.data() + 14, uint32_t(frame.size() - 14));
  pf_tcphdr th;
  // The TCP header starts at 34: 14 bytes of Ethernet and 20 of IPv4.
  memcpy(&th, frame.data() + 34, sizeof th);
  pf_addr src = Addr("10.0.0.1"), dst = Addr("10.0.0.2");
  pf_pdesc pd{};
  pd.af = PF_AF_INET;
  pd.proto = 6;
  pd.src = &src;
  pd.dst = &dst;
  pd.hdr.tcp = &th;
  // The line without attribute text, to size the attribute text.
  ASSERT_EQ(pflog_packet(kif(), m, PF_AF_INET, PF_OUT, 0, &r, nullptr, nullptr, &pd, "", nullptr), 0);
  ASSERT_TRUE(reader_->WaitLines(1));
  size_t base = reader_->lines()[0].size() + 1;  // with its line feed
  // The rest of the line has a constant length, so the attribute text alone sets the total. With a
  // base of 100, 500 letters make exactly 600 and 501 make 601.
  std::string exact(600 - base, 'a'), over(601 - base, 'b');
  // The overlong line goes first: once the later one has arrived, the absence of any b shows that
  // this one was dropped and is not merely late.
  pflog_packet(kif(), m, PF_AF_INET, PF_OUT, 0, &r, nullptr, nullptr, &pd, over.c_str(), nullptr);
  pflog_packet(kif(), m, PF_AF_INET, PF_OUT, 0, &r, nullptr, nullptr, &pd, exact.c_str(), nullptr);
  // Waits on the raw text size, because the cut line has no line feed to mark its end.
  EXPECT_TRUE(ozn::testing::Eventually([&] { return reader_->text().size() >= base + 599; }));
  std::string all = reader_->text();
  EXPECT_EQ(all.size(), base + 599);
  EXPECT_EQ(all.find('b'), std::string::npos);
  EXPECT_EQ(all.back(), 'a');  // cut before its line feed
  // ENCRYPT rules are never logged.
  r.action = PF_ENCRYPT;
  pflog_packet(kif(), m, PF_AF_INET, PF_OUT, 0, &r, nullptr, nullptr, &pd, "", nullptr);
  pf_free_copy_mbuf(m);
}

TEST(HostText, Ipv6CompressionAndPorts) {
  struct Row {
    const char* addr;
    uint16_t port;
    const char* text;
  };
  // The longest run of zero groups becomes a double colon, and the first one wins a tie, as in
  // 1::2:0:0:3:4. A single zero group is never shortened, and port 0 prints no port.
  const Row rows[] = {
      {"2001:db8:0:0:0:0:0:1", 0, "2001:db8::1"},
      {"1:0:2:0:3:0:4:0", 0, "1:0:2:0:3:0:4:0"},
      {"1:0:0:2:0:0:0:3", 0, "1:0:0:2::3"},
      {"1:0:0:2:0:0:3:4", 0, "1::2:0:0:3:4"},
      {"::1", 0, "::1"},
      {"fe80::", 0, "fe80::"},
      {"::", 0, "::"},
      {"2001:db8::1", 443, "2001:db8::1[443]"},
  };
  for (const Row& row : rows) {
    pf_addr a = Addr(row.addr);
    char buf[64];
    pf_snprintf_host(buf, sizeof buf, &a, pf_htons(row.port), PF_AF_INET6);
    EXPECT_STREQ(buf, row.text) << row.addr;
  }
  pf_addr v4 = Addr("192.168.1.7");
  char buf[64];
  pf_snprintf_host(buf, sizeof buf, &v4, pf_htons(8080), PF_AF_INET);
  EXPECT_STREQ(buf, "192.168.1.7:8080");
  // A family that is neither IPv4 nor IPv6 gives length 0 and still terminates the buffer, wiping
  // the earlier text.
  EXPECT_EQ(pf_snprintf_host(buf, sizeof buf, &v4, 0, PF_AF_LINK), 0);
  EXPECT_STREQ(buf, "");
  char flags[16];
  pf_snprintf_tcp_flags(flags, sizeof flags, TH_SYN | TH_ACK | TH_CWR);
  // The text brings its own leading space and is empty without flags, so it can be appended to a
  // line as it is.
  EXPECT_STREQ(flags, " SAW");
  pf_snprintf_tcp_flags(flags, sizeof flags, 0);
  EXPECT_STREQ(flags, "");
}

}  // namespace
}  // namespace lumo::testing
