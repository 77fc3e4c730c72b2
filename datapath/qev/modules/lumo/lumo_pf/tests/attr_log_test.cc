// What the engine tells of a connection's attributes: its first ICMP
// packet found by hosts alone (both families), the values a logging rule
// matched in its log line, and the console dump of an interface's
// connections.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <regex>

#include "engine_fixture.h"
#include "lumo_pf/pf_attr.h"
#include "platform/hxktest/logchannel_reader.h"

namespace lumo::testing {
namespace {

class AttrLogTest : public EngineFixture {
 protected:
  // Rules: pass the protocol when the connection carries the profile's
  // value (logged when asked), drop the rest.
  void ProfileRules(uint8_t af, int proto, const Bytes& value, uint8_t log = 0) {
    Bytes v = value;
    ASSERT_EQ(ReplaceTable(kif(), "prof", {SidAddr(v)}, "", PFR_TFLAG_PERSIST), 0);
    pf_rule l7 = MakeRule({.id = 1, .action = PF_PASS, .af = af, .proto = proto, .keep_state = 1, .log = log,
                           .tag = "l7"});
    l7.attr_flags = PF_ATTR_L7;
    hxk_Strlcpy(l7.profile[1].name, "prof", sizeof l7.profile[1].name);
    ASSERT_EQ(Load({l7, MakeRule({.id = 2, .action = PF_DROP, .af = af})}), 0);
  }
  static StateAttrRequest Announce(bool v6, const std::string& src, uint16_t sport, const std::string& dst,
                                   uint16_t dport, const Bytes& value, uint8_t proto) {
    StateAttrRequest req = TupleAttrRequest(src, sport, dst, dport, value, proto);
    if (v6) req.head.af = PF_AF_INET6;
    return req;
  }
  // The log lines from the first one holding `marker` on.
  std::vector<std::string> LinesFrom(const std::string& marker) {
    std::vector<std::string> out;
    bool on = false;
    for (const std::string& line : host().logLines()) {
      on = on || line.find(marker) != std::string::npos;
      if (on) out.push_back(line);
    }
    return out;
  }
};

// An ICMP connection is announced without ports and found so by its first
// packet, whichever the family; another destination is not it.
TEST_F(AttrLogTest, IcmpConnectionsOfBothFamiliesAreFoundByTheirHosts) {
  struct Case {
    bool v6;
    const char* src;
    const char* dst;
    const char* other;
    uint8_t proto;
    uint8_t echo;
  } cases[] = {
      {false, "10.0.0.1", "10.0.0.2", "10.0.0.3", IPPROTO_ICMP, 8},
      {true, "2001:db8::1", "2001:db8::2", "2001:db8::3", IPPROTO_ICMPV6, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    Bytes proc = NumberValue(10, PFA_VALUE_UINT, 42);
    uint8_t af = c.v6 ? PF_AF_INET6 : PF_AF_INET;
    ProfileRules(af, c.proto, proc);
    ASSERT_EQ(SetStateAttr(kif(), Announce(c.v6, c.src, 0, c.dst, 0, proc, c.proto)), 0);
    Ip other{.v6 = c.v6, .src = c.src, .dst = c.other};
    EXPECT_EQ(Send(IcmpFrame(other, c.echo, 0, 9, 1), PF_OUT).disposition, PF_DISP_DROP);
    Verdict v = Send(IcmpFrame(Ip{.v6 = c.v6, .src = c.src, .dst = c.dst}, c.echo, 0, 9, 1), PF_OUT);
    EXPECT_EQ(v.disposition, PF_DISP_PASS);
    EXPECT_EQ(v.rule_id, 1u);
  }
}

// A logging rule's line names the values its profile matched; a rule
// that matched none names nothing.
TEST_F(AttrLogTest, ALoggingRulesLineNamesTheMatchedValues) {
  hxk::testing::LogChannelReader reader(root(), "dfwpktlogchannel_ozn");
  ASSERT_TRUE(reader.connected());
  Bytes proc = NumberValue(10, PFA_VALUE_UINT, 42);
  ProfileRules(PF_AF_INET, IPPROTO_TCP, proc, 1);
  ASSERT_EQ(SetStateAttr(kif(), TupleAttrRequest("10.0.0.1", 40000, "10.0.0.2", 80, proc)), 0);
  Ip out{.src = "10.0.0.1", .dst = "10.0.0.2"};
  EXPECT_EQ(Send(TcpFrame(out, Tcp{.sport = 40000, .dport = 80}), PF_OUT).disposition, PF_DISP_PASS);
  ASSERT_TRUE(reader.WaitLines(1));
  const std::string line = reader.lines()[0];
  EXPECT_TRUE(std::regex_search(line, std::regex(R"( 10\.0\.0\.1/40000->10\.0\.0\.2/80 S l7 42   $)"))) << line;

  // The same rule without the profile logs an empty attribute text.
  ASSERT_EQ(Load({RuleDesc{.id = 1, .action = PF_PASS, .proto = IPPROTO_TCP, .keep_state = 1, .log = 1,
                           .tag = "l7"}}),
            0);
  Send(TcpFrame(out, Tcp{.sport = 40001, .dport = 80}), PF_OUT);
  ASSERT_TRUE(reader.WaitLines(2));
  EXPECT_TRUE(std::regex_search(reader.lines()[1], std::regex(R"(->10\.0\.0\.2/80 S l7 $)"))) << reader.lines()[1];
}

// The dump names each connection's counts and every value of its global
// context by key, kind, length and text.
TEST_F(AttrLogTest, TheDumpListsEachConnectionsValuesByKey) {
  Bytes proc = NumberValue(10, PFA_VALUE_UINT, 42);
  Bytes app = NumberValue(0, PFA_VALUE_ENC, 81);
  Bytes sid = SidValue(MakeSid(500));
  Bytes fqdn = UuidValue(7, {0xab, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "web");
  pfa_attr_desc list[] = {{0, 2, uint32_t(proc.size()), proc.data()},
                          {0, 2, uint32_t(app.size()), app.data()},
                          {0, 2, uint32_t(sid.size()), sid.data()},
                          {0, 2, uint32_t(fqdn.size()), fqdn.data()}};
  pfa_attrconn* ac = pfa_attrconn_alloc();
  ASSERT_NE(ac, nullptr);
  ASSERT_EQ(pfa_attrconn_add_attributes(kif(), ac, list, 4), 0);
  pf_addr src = Addr("10.0.0.1"), dst = Addr("10.0.0.2");
  pfa_attrconn_key key;
  pfa_attrconn_build_key(kif(), &src, pf_htons(1), &dst, pf_htons(2), IPPROTO_TCP, PF_AF_INET, PF_OUT, &key);
  pfa_attrconn_add(kif(), &key, ac);

  pfa_dump_attributes(kif());
  std::vector<std::string> lines = LinesFrom("ac: active = ");
  ASSERT_FALSE(lines.empty());
  // Everything after the message's own text: the log's prefix is the host's.
  size_t at = lines[0].find("ac: active = ");
  std::vector<std::string> body;
  for (const std::string& l : lines) body.push_back(l.substr(at));
  std::regex pointer("global_ctx = 0x[0-9a-f]+");
  for (std::string& l : body) l = std::regex_replace(l, pointer, "global_ctx = P");
  std::vector<std::string> golden = {
      "ac: active = 1",
      "    refcnt = 0",
      "    state_id = 0",
      "    creatorid = 0",
      "    global_ctx = P",
      "        num_attrs = 4",
      "        attr_size = " + std::to_string(proc.size() + app.size() + sid.size() + fqdn.size()),
      "             key = APP_ID (0), num_values = 1",
      "                 value_type = INT (2), keyID = 0",
      "                 length = 18",
      "                 value = APP_HTTP",
      "             key = FQDN (7), num_values = 1",
      "                 value_type = UUID (3), keyID = 7",
      "                 length = 32",
      "                 value = web(ab000000-0000-0000-0000-000000000001)",
      "             key = WIN_SID (8), num_values = 1",
      "                 value_type = SID (4), keyID = 8",
      "                 length = 82",
      "                 value = S-1-5-21-500",
      "             key = PROCESS_HASH (10), num_values = 1",
      "                 value_type = UINT (1), keyID = 10",
      "                 length = 18",
      "                 value = 42",
  };
  EXPECT_EQ(body, golden);
  pfa_purge_expired_attr_conn(kif(), 1);
}

}  // namespace
}  // namespace lumo::testing
