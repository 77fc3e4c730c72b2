// The rule builder, rules read back from records and the rule list.
#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lumofw/exceptions.h"
#include "lumofw/log.h"
#include "lumofw/rule_builder.h"

namespace LumoFirewall {
namespace {

using Rule = std::unique_ptr<CLumoFWRule>;

// A builder is filled through its setters, turned into a rule by buildRule, and the rule is
// written to a record, read back by CLumoFWRuleFactory and written once more. When buildRule fails
// it returns null and only logs the reason, so Capture collects the log lines in g_log, which the
// table test clears before each row. The other tests cover text widths, what a builder keeps after
// a build, flag bits changed by hand in a record, and a list that writes its records back to back.
std::vector<std::string> g_log;
// Matches the logger callback, with the level ignored. vsnprintf cuts a line at 511 characters, so
// an expected error text has to lie within that.
void Capture(int, const char* format, va_list args) {
  char text[512];
  vsnprintf(text, sizeof text, format, args);
  g_log.push_back(text);
}

// inet_addr returns the address in network byte order, and the setters take it in that form.
unsigned V4(const char* text) { return inet_addr(text); }

// The record is not filled beforehand, so the byte comparison in the table also depends on
// toMessage writing all of its bytes.
FWRule_ Record(CLumoFWRule& rule) {
  FWRule_ r;
  unsigned written = 0;
  EXPECT_TRUE(rule.toMessage(&r, sizeof r, &written));
  return r;
}

// One row per way of filling the builder: the rule's text, or the error
// buildRule logs.
TEST(FwRuleBuilder, Table) {
  struct Case {
    const char* what;
    std::function<void(CLumoFWRuleBuilder&)> fill;
    std::string result;
  } cases[] = {
      {"host and prefix", [](CLumoFWRuleBuilder& b) {
         // A prefix of 32 prints as a plain host, while 24 is kept in the text. No position is
         // set, which prints as "at 0", and without setDirection the rule is inout.
         b.setId(1);
         b.setType(true);
         b.setProtocol(6, false);
         b.setSource(V4("10.0.0.1"), 32);
         b.setDest(V4("10.1.0.0"), 24);
         b.setDestPort(443, false);
         b.setAction(FW_ACTION_ACCEPT, "");
       }, "rule 1 at 0 inout protocol tcp from ip 10.0.0.1 to ip 10.1.0.0/24 port 443 accept;"},
      {"protocol by number, ipv6, range", [](CLumoFWRuleBuilder& b) {
         // inet_pton writes 16 bytes, which fill the four words. The last argument of
         // setSourcePort negates the range, and a destination that is never set prints as any.
         b.setId(2);
         b.setType(true);
         b.setProtocol(17, false);
         b.setDirection(FW_DIR_OUT);
         unsigned v6[4];
         inet_pton(AF_INET6, "2001:db8::", v6);
         b.setSource(v6, 64);
         b.setSourcePort(1000, 2000, true);
         b.setAction(FW_ACTION_DROP, "");
         b.setEnableLog();
       }, "rule 2 at 0 out protocol udp from ip 2001:db8::/64 not port 1000-2000 to any drop with log;"},
      {"address set, tag at its width", [](CLumoFWRuleBuilder& b) {
         // setType(true) by itself is enough for "protocol any"; the "no protocol" row leaves out
         // even that call and fails.
         b.setId(3);
         b.setType(true);
         b.setSource("web-servers");
         b.negateSource();
         b.setAction(FW_ACTION_REJECT, "");
         b.setTag(std::string(31, 't'));
       }, "rule 3 at 0 inout protocol any from not addrset web-servers to any reject tag '" + std::string(31, 't') + "';"},
      {"layer 2", [](CLumoFWRuleBuilder& b) {
         // With setType(false) the protocol number is an ethertype and addresses are MACs. The
         // address is passed as an integer with its first byte lowest, so 0x554433221100 prints as
         // 00:11:22:33:44:55.
         b.setId(4);
         b.setType(false);
         b.setProtocol(0x0806, false);
         b.setSource(0x554433221100ul);
         b.setAction(FW_ACTION_ACCEPT, "");
       }, "rule 4 at 0 inout ethertype 0x0806 from mac 00:11:22:33:44:55 to any accept;"},
      {"icmp", [](CLumoFWRuleBuilder& b) {
         b.setId(5);
         b.setType(true);
         b.setProtocol(1, false);
         b.addICMPTypeCode(3, 4, false);
         b.setAction(FW_ACTION_ACCEPT, "");
       }, "rule 5 at 0 inout protocol icmp typecode 3:4 from any to any accept;"},
      {"no protocol", [](CLumoFWRuleBuilder& b) { b.setAction(FW_ACTION_ACCEPT, ""); },
       "buildRule error 7: no protocol is defined"},
      {"jumpto needs its own setter", [](CLumoFWRuleBuilder& b) {
         // The generic setter does not throw for a jump; it leaves the builder without an action,
         // and that shows only in buildRule.
         b.setType(true);
         b.setAction(FW_ACTION_JUMPTO, "target");
       }, "buildRule error 7: no action is defined"},
      {"ports without tcp or udp", [](CLumoFWRuleBuilder& b) {
         // The protocol is any here, which does not count as tcp or udp.
         b.setType(true);
         b.setDestPort(80, false);
         b.setAction(FW_ACTION_ACCEPT, "");
       }, "buildRule error 7: cannot accept tcp/udp port while tcp/udp protocol is not specified"},
      {"family against the addresses", [](CLumoFWRuleBuilder& b) {
         // The setters accept the mismatch of an IPv4 source with the family chosen by true;
         // buildRule is where it is found. Status 57 is also what CLumoFWRule::setAF throws for
         // such a conflict.
         b.setType(true);
         b.setSource(V4("10.0.0.1"), 32);
         b.setInetAF(true);
         b.setAction(FW_ACTION_ACCEPT, "");
       }, "buildRule error 57: af conflicts with rule address"},
  };
  for (const Case& c : cases) {
    // Without this, a line left by an earlier row could satisfy the check on g_log.back().
    g_log.clear();
    FW_RegisterLogger(Capture, 6);
    CLumoFWRuleBuilder b;
    c.fill(b);
    Rule rule(b.buildRule());
    // Capture is removed before the checks, so only lines from filling and building are collected.
    FW_UnregisterLogger();
    // Null or not decides how the expected result is read: as the whole text of the rule or as
    // part of the last log line. A row that should fail but builds is caught by the text
    // comparison.
    if (rule) {
      EXPECT_EQ(rule->toString(), c.result) << c.what;
      FWRule_ r = Record(*rule);
      Rule back(CLumoFWRuleFactory::newFromMsgBuf(&r));
      ASSERT_NE(back, nullptr) << c.what;
      EXPECT_EQ(back->toString(), c.result) << c.what;
      FWRule_ again = Record(*back);
      EXPECT_EQ(std::memcmp(&r, &again, sizeof r), 0) << c.what;
    } else {
      ASSERT_FALSE(g_log.empty()) << c.what;
      // A search rather than a comparison, because the logger may put its own text around the
      // message.
      EXPECT_NE(g_log.back().find(c.result), std::string::npos) << c.what << ": " << g_log.back();
    }
  }
}

// Each refused length is one past the longest that fits: 31 characters for a tag, 36 for a key
// policy, 127 for load balancing options, 37 for profile and address set names. These setters
// throw at once, unlike the conflicts between fields that buildRule logs.
TEST(FwRuleBuilder, TextFieldsPastTheirWidthAreRefused) {
  CLumoFWRuleBuilder b;
  EXPECT_THROW(b.setTag(std::string(32, 't')), CIDTooLongException);
  EXPECT_THROW(b.setAction(FW_ACTION_ENCRYPT, std::string(37, 'k')), CIDTooLongException);
  EXPECT_THROW(b.setAction(0, 0, 0, std::string(128, 'o').c_str()), CUnsupportedException);
  EXPECT_THROW(b.setAttributeProfile(new CLumoFWContainerID(std::string(38, 'p'))), CInvalidContainerNameException);
  EXPECT_THROW(b.setSource(std::string(38, 's').c_str()), CIDTooLongException);
  EXPECT_NO_THROW(b.setSource(std::string(37, 's').c_str()));
}

TEST(FwRuleBuilder, PortsTagsAndReuse) {
  CLumoFWRuleBuilder b;
  for (uint16_t p = 1; p <= 15; ++p) EXPECT_TRUE(b.addDestPort(p));
  // Fifteen ports are the limit of one set; the sixteenth throws instead of returning false.
  EXPECT_THROW(b.addDestPort(16), CTooManyL4PortException);
  // Replaces the full set, which is why another port can be added right after it.
  b.setDestPort(80, false);
  EXPECT_TRUE(b.addDestPort(443));  // the single port joins the set
  b.setType(true);
  b.setProtocol(6, false);
  b.setTag("first");
  b.setAction(FW_ACTION_ACCEPT, "");
  Rule one(b.buildRule());
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->destinationPorts()->toString(), "port {80, 443}");
  b.setType(true);
  // Only type and action are set again. The ports went to the first rule and have to be given anew
  // for each build, whereas the tag carries over.
  b.setAction(FW_ACTION_DROP, "");
  Rule two(b.buildRule());
  ASSERT_NE(two, nullptr);
  EXPECT_NE(two->toString().find("tag 'first'"), std::string::npos);  // the tag stays
  EXPECT_EQ(two->destinationPorts(), nullptr);
}

TEST(FwRuleFactory, RecordsBackToRules) {
  CLumoFWRuleBuilder b;
  b.setId(9);
  b.setType(true);
  b.setProtocol(6, false);
  // A TCP maximum segment size option: kind 2, length 4, value 0x05b4, which is 1460.
  const uint8_t options[] = {2, 4, 5, 0xb4};
  b.addProtocolSpec(new CLumoFWProtocolSpecTCPOptions(0, options, 4, false));
  b.setStrict();
  b.setDest(V4("10.0.0.1"), 32);
  b.setTimeAttributeProfile(new CLumoFWContainerID(std::string("office-hours")));
  b.setAction(FW_ACTION_ACCEPT, "");
  Rule rule(b.buildRule());
  ASSERT_NE(rule, nullptr);
  FWRule_ r = Record(*rule);
  EXPECT_EQ(r.flags851 & 0x10, 0x10);  // the family came from the address
  for (uint8_t active : {0x00, 0x80}) {
    // Only bit 0x80 changes, so bit 0x10 stays set and both passes differ in nothing but active or
    // inactive.
    r.flags851 = uint8_t((r.flags851 & ~0x80) | active);
    Rule back(CLumoFWRuleFactory::newFromMsgBuf(&r));
    ASSERT_NE(back, nullptr);
    const std::string text = back->toString();
    // Modifiers are read before the elements.
    EXPECT_NE(text.find("with {strict, tcpoptions 0x020405b4}"), std::string::npos) << text;
    EXPECT_NE(text.find(active ? " active;" : " inactive;"), std::string::npos) << text;
    // Bit 0x10 marks a family derived from the addresses, so the reader does not report it as one
    // set by the user.
    EXPECT_EQ(back->af(), FW_AF_UNSPEC);
  }
  // The whole byte is overwritten, which also clears 0x10; the same record now yields FW_AF_INET.
  r.flags851 = 0x40;  // internal, family given
  Rule internal(CLumoFWRuleFactory::newFromMsgBuf(&r));
  ASSERT_NE(internal, nullptr);
  EXPECT_EQ(internal->af(), FW_AF_INET);
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(internal->toString().rfind("# internal # ", 0), 0u);
}

TEST(FwRuleList, RecordsOneAfterAnother) {
  CLumoFWRuleList list(false);
  EXPECT_EQ(list.getMsgSize(), 0u);
  for (unsigned id = 1; id <= 3; ++id) {
    CLumoFWRuleBuilder b;
    b.setId(id);
    b.setType(true);
    b.setAction(FW_ACTION_ACCEPT, "");
    list.addRule(b.buildRule());
  }
  // Three records of 952 bytes with nothing in front or between them.
  ASSERT_EQ(list.getMsgSize(), 2856u);
  std::vector<uint8_t> out(2856, 0xEE);
  unsigned written = 7;
  // One byte short is refused before the first byte is touched, as the 0xEE below confirms.
  EXPECT_FALSE(list.toMessage(out.data(), 2855, &written));
  EXPECT_EQ(out[0], 0xEE);
  ASSERT_TRUE(list.toMessage(out.data(), 2856, &written));
  EXPECT_EQ(written, 2856u);
  uint32_t third;
  // The third record starts at 2 * 952 = 1904, and a record opens with the rule id. The copy
  // avoids reading a uint32_t through a byte pointer.
  std::memcpy(&third, out.data() + 2 * 952, 4);
  EXPECT_EQ(third, 3u);
  const std::string text = list.toString();
  // The list ends each rule's text with a line break.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
}

}  // namespace
}  // namespace LumoFirewall
