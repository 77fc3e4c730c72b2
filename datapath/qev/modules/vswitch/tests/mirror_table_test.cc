/*
 * Runs the session table check over small edits of one valid table and compares both the returned
 * status and the log line. Each entry of kCases changes a fresh Base table, a fresh FakeEnv or
 * both; the table is then turned into bytes and passed to SessionTableSanityCheck, as a caller
 * would hand it over. Many cases come in pairs on either side of a limit, such as VLAN 4094 and
 * 4095, so a shifted bound fails one of the two. A last test covers the byte length, which is
 * checked against the counts in the header.
 */
#include <gtest/gtest.h>

#include <functional>

#include "mirror_fixture.h"

namespace ozn::vswitch::mirror {
namespace {

using namespace testing;

EntityRec ZV(const char* id) { return Ent(kEntZVPort, id); }
EntityRec Up(const char* name) { return Ent(kEntUplink, name); }

// A port-to-port session from p1 to p2: the base every case changes.
Table Base() {
  Table t;
  // This makes three entity records, with the destination p2 at index 0. The cases that touch
  // entities[0] or overrun the records count on that.
  t.Add(Session("s1", kZVPort), {ZV("p2")}, {ZV("p1")}, {ZV("p1")});
  return t;
}

struct Case {
  const char* name;
  // Edits the table and environment in place. Cases that begin with t = Table() drop the base
  // session first, so that the session they add is judged alone.
  std::function<void(Table&, FakeEnv&)> change;
  HXK_ReturnStatus want;
  const char* line;  // a log line holds this; "" for no line
};

const Case kCases[] = {
    {"base passes", [](Table&, FakeEnv&) {}, HXK_OK, ""},
    {"second promiscuous session",
     [](Table& t, FakeEnv&) {
       // One promiscuous session is allowed in a table, so both need the flag for the check to
       // object.
       t.sessions[0].flags |= kFlagPromisc;
       auto s = Session("s2", kZVPort);
       s.flags |= kFlagPromisc;
       t.Add(s, {}, {}, {});
     },
     HXK_BAD_PARAM, "both session name-s1 and name-s2 are promisc session"},
    {"empty sid", [](Table& t, FakeEnv&) { t.sessions[0].sid[0] = 0; }, HXK_BAD_PARAM, "session id can't be empty"},
    {"duplicate sid", [](Table& t, FakeEnv&) { t.Add(Session("s1", kZVPort), {}, {}, {}); }, HXK_BAD_PARAM,
     "session id s1 is not unique"},
    {"sid of 32 characters compared whole",
     [](Table& t, FakeEnv&) {
       // Both ids fill 32 characters and differ in the last one, 'a' against 'b'. A compare that
       // stopped one short would report a duplicate.
       std::memset(t.sessions[0].sid, 'a', 32);
       auto s = Session("", kZVPort);
       std::memset(s.sid, 'a', 31);
       s.sid[31] = 'b';
       t.Add(s, {}, {}, {});
     },
     HXK_OK, ""},
    {"encap VLAN without its flag", [](Table& t, FakeEnv&) { t.sessions[0].type = kMIXDst, t.sessions[0].encapVlan = 5; },
     HXK_BAD_PARAM, "specifies an encapsulation VLAN of 5, but the encapsulation flag is not set"},
    {"encap VLAN on a port-to-port session",
     [](Table& t, FakeEnv&) { t.sessions[0].encapVlan = 5, t.sessions[0].flags |= kFlagEncapVlan; }, HXK_BAD_PARAM,
     "encap vlan is not applicable for ZVPort sessions"},
    {"encap VLAN 4094 passes",
     [](Table& t, FakeEnv&) {
       // 4094 is the highest VLAN ID usable on the wire; 802.1Q reserves 4095, which the next case
       // refuses.
       t.sessions[0].type = kMIXDst, t.sessions[0].encapVlan = 4094, t.sessions[0].flags |= kFlagEncapVlan;
     },
     HXK_OK, ""},
    {"encap VLAN 4095",
     [](Table& t, FakeEnv&) {
       t.sessions[0].type = kMIXDst, t.sessions[0].encapVlan = 4095, t.sessions[0].flags |= kFlagEncapVlan;
     },
     HXK_BAD_PARAM, "encap vlan 4095 is not valid"},
    {"encap flag without a VLAN", [](Table& t, FakeEnv&) { t.sessions[0].flags |= kFlagEncapVlan; }, HXK_BAD_PARAM,
     "specifies an encapsulation VLAN of 0, but the encapsulation flag is set"},
    {"remote source without encap VLAN",
     [](Table& t, FakeEnv&) {
       // This session type cannot do without an encapsulation VLAN, whereas for a port-to-port
       // session having one is the error.
       t = Table();
       t.Add(Session("r", kRMirrorSrc), {Up("uplink1")}, {ZV("p1")}, {});
     },
     HXK_BAD_PARAM, "session name-r is RMirrorSrc session, but no encap vlan is configured"},
    {"sampling rate 0", [](Table& t, FakeEnv&) { t.sessions[0].samplingRate = 0; }, HXK_BAD_PARAM,
     "sampling rate can't be 0"},
    {"sampling rate 2 on a port-to-port session", [](Table& t, FakeEnv&) { t.sessions[0].samplingRate = 2; }, HXK_OK,
     ""},
    {"sampling rate 2 on a local mixed session",
     [](Table& t, FakeEnv&) { t.sessions[0].type = kMIXDst, t.sessions[0].samplingRate = 2; }, HXK_BAD_PARAM,
     "MIXDst session can only use the default sampling rate 1"},
    {"GRE key on a port-to-port session", [](Table& t, FakeEnv&) { t.sessions[0].greKey = 9; }, HXK_BAD_PARAM,
     "can only use the default GRE key value 0"},
    {"uplink filter 6", [](Table& t, FakeEnv&) { t.sessions[0].uplinkFilter = 6; }, HXK_BAD_PARAM,
     "ZVPort uplink filter type error"},
    {"snapLen 59", [](Table& t, FakeEnv&) { t.sessions[0].snapLen = 59; }, HXK_BAD_PARAM,
     "snapLen 59 is less than the min vswitch frame size 60"},
    {"snapLen 60", [](Table& t, FakeEnv&) { t.sessions[0].snapLen = 60; }, HXK_OK, ""},
    {"session type 6", [](Table& t, FakeEnv&) { t.sessions[0].type = 6; }, HXK_BAD_PARAM, "unknown session type 6"},
    {"remote destination with a sourceOut entity",
     [](Table& t, FakeEnv&) {
       // The destination and the VLAN source are valid, so what is left to refuse is the sourceOut
       // entity.
       t = Table();
       t.Add(Session("d", kRMirrorDst), {ZV("p2")}, {Vlan(10)}, {ZV("p1")});
     },
     HXK_BAD_PARAM, "entity type ZVPort can't be used as sourceOut for RMirrorDst sessions"},
    {"remote destination VLAN 4095",
     [](Table& t, FakeEnv&) {
       // The upper VLAN bound holds for a VLAN used as a source entity too, not just for the
       // encapsulation VLAN.
       t = Table();
       t.Add(Session("d", kRMirrorDst), {ZV("p2")}, {Vlan(4095)}, {});
     },
     HXK_BAD_PARAM, "invalid entity value"},
    {"same ZVPort as destination and sourceIn",
     [](Table& t, FakeEnv&) {
       // A port that is both source and destination would have its copies mirrored again. The two
       // directions are checked apart, so the sourceOut case follows.
       t = Table();
       t.Add(Session("s", kZVPort), {ZV("p1")}, {ZV("p1")}, {});
     },
     HXK_BAD_PARAM, "SrcIn entity can't be Dst"},
    {"same ZVPort as destination and sourceOut",
     [](Table& t, FakeEnv&) {
       t = Table();
       t.Add(Session("s", kZVPort), {ZV("p1")}, {}, {ZV("p1")});
     },
     HXK_BAD_PARAM, "SrcOut entity can't be Dst"},
    {"duplicated sourceIn entity",
     [](Table& t, FakeEnv&) {
       // The repeat counts within one role: the base session has p1 as sourceIn and as sourceOut
       // and passes.
       t = Table();
       t.Add(Session("s", kZVPort), {ZV("p2")}, {ZV("p1"), ZV("p1")}, {});
     },
     HXK_BAD_PARAM, "duplicated sourceIn entity"},
    {"entity type 9",
     [](Table& t, FakeEnv&) { t.entities[0].type = 9; }, HXK_BAD_PARAM,
     "entity type unknown can't be used as destination"},
    {"ZVPort of an uplink as port-to-port destination",
     [](Table&, FakeEnv& e) { e.zvPortAlias["p2"] = "uplink1"; }, HXK_BAD_PARAM,
     "uplink ZVPort p2 can't be used as destination for ZVPort sessions."},
    {"ZVPort of an uplink as local mixed destination",
     [](Table& t, FakeEnv& e) { t.sessions[0].type = kMIXDst, e.zvPortAlias["p2"] = "uplink1"; }, HXK_OK, ""},
    {"uplink destination by alias",
     [](Table& t, FakeEnv&) {
       // The name is looked up among the uplinks of the portset, so this passes while pnic9 in the
       // next case is not found.
       t = Table();
       t.Add(Session("s", kMIXDst), {Up("uplink2")}, {ZV("p1")}, {});
     },
     HXK_OK, ""},
    {"unknown uplink destination",
     [](Table& t, FakeEnv&) {
       t = Table();
       t.Add(Session("s", kMIXDst), {Up("pnic9")}, {ZV("p1")}, {});
     },
     HXK_BAD_PARAM, "invalid entity value"},
    {"version 2 on a switch of version 7 names the device",
     [](Table& t, FakeEnv& e) {
       // With this pairing the name in the table is a device, and deviceAlias has to turn pnic0
       // into uplink1 before it can be found among the uplinks.
       t = Table();
       t.version = 2;
       t.Add(Session("s", kMIXDst), {Up("pnic0")}, {ZV("p1")}, {});
       e.deviceAlias["pnic0"] = "uplink1";
     },
     HXK_OK, ""},
    {"version 2 on a switch of version 6 names the alias",
     [](Table& t, FakeEnv& e) {
       // The same table version on an older switch carries the alias itself, so no deviceAlias
       // entry is set up and none is needed.
       t = Table();
       t.version = 2;
       t.Add(Session("s", kMIXDst), {Up("uplink1")}, {ZV("p1")}, {});
       e.gnsVersion = 6;
     },
     HXK_OK, ""},
    {"table version 3",
     [](Table& t, FakeEnv&) {
       // uplink1 is a known alias, so the refusal comes from the table version and not from the
       // name.
       t = Table();
       t.version = 3;
       t.Add(Session("s", kMIXDst), {Up("uplink1")}, {ZV("p1")}, {});
     },
     HXK_BAD_PARAM, "invalid entity value"},
    // A failed lookup must not pass as "is an uplink": the ZVPort destination
    // of a port-to-port session is then taken for an ordinary port.
    {"switch version lookup fails: not an uplink",
     [](Table&, FakeEnv& e) { e.zvPortAlias["p2"] = "uplink1", e.versionStatus = HXK_FAILURE; }, HXK_OK,
     "Failed to get gns version on ps DvsPortset-0"},
    {"uplink list unreadable: not an uplink",
     [](Table&, FakeEnv& e) { e.zvPortAlias["p2"] = "uplink1", e.uplinksStatus = HXK_NOT_FOUND; }, HXK_OK,
     "No uplinks in ps : DvsPortset-0"},
    {"uplink list unreadable: uplink destination refused",
     [](Table& t, FakeEnv& e) {
       // The same failed lookup works the other way here: an uplink that cannot be confirmed is
       // refused, while a ZVPort that cannot be shown to be an uplink passes.
       t = Table();
       t.Add(Session("s", kMIXDst), {Up("uplink1")}, {ZV("p1")}, {});
       e.uplinksStatus = HXK_NOT_FOUND;
     },
     HXK_BAD_PARAM, "invalid entity value"},
    {"multicast MAC destination",
     [](Table& t, FakeEnv&) {
       // The lowest bit of the first byte marks a group address, and 01 has it set.
       t = Table();
       t.Add(Session("l", kLogicalSPAN), {Mac({1, 0, 0x5e, 0, 0, 1})}, {ZV("p1")}, {});
     },
     HXK_BAD_PARAM, "01:00:5e:00:00:01 is not an unicast mac"},
    {"zero MAC destination",
     [](Table& t, FakeEnv&) {
       // A zero address has the group bit clear, so the unicast test alone would let it through.
       t = Table();
       t.Add(Session("l", kLogicalSPAN), {Mac({0, 0, 0, 0, 0, 0})}, {ZV("p1")}, {});
     },
     HXK_BAD_PARAM, "invalid entity value"},
    {"IPv4 destination 0.0.0.0",
     [](Table& t, FakeEnv&) {
       t = Table();
       t.Add(Session("e", kERMirrorSrc), {IPv4(0, 0, 0, 0)}, {ZV("p1")}, {});
     },
     HXK_BAD_PARAM, "invalid entity value"},
    {"ERSPAN session passes",
     [](Table& t, FakeEnv&) {
       t = Table();
       // The id is at its upper limit, as 1024 is refused below. The GRE key is allowed here,
       // unlike on a port-to-port session.
       auto s = Session("e", kERMirrorSrc);
       s.encapType = kEncapERSPAN3, s.erspanID = 1023, s.erspanCOS = 7, s.erspanGra = 1, s.greKey = 5;
       t.Add(s, {IPv4(10, 0, 0, 1)}, {ZV("p1")}, {});
     },
     HXK_OK, ""},
    {"encap type 3",
     [](Table& t, FakeEnv&) {
       t = Table();
       auto s = Session("e", kERMirrorSrc);
       // The plain number 3 is not kEncapERSPAN3, which passes in the case before; it lies outside
       // the three header kinds named in the message.
       s.encapType = 3;
       t.Add(s, {IPv4(10, 0, 0, 1)}, {ZV("p1")}, {});
     },
     HXK_BAD_PARAM, "can only be encapsulate with GRE/ERSPAN2/ERSPAN3 header"},
    {"ERSPAN id 1024",
     [](Table& t, FakeEnv&) {
       t = Table();
       auto s = Session("e", kERMirrorSrc);
       s.erspanID = 1024;
       t.Add(s, {IPv4(10, 0, 0, 1)}, {ZV("p1")}, {});
     },
     HXK_BAD_PARAM, "erspanID key 1024 is not valid"},
    {"mirror stack missing",
     [](Table& t, FakeEnv& e) {
       t = Table();
       auto s = Session("e", kERMirrorSrc);
       // The session asks for the dedicated stack, and the status of the failed lookup is returned
       // unchanged instead of HXK_BAD_PARAM.
       s.stack = 1;
       t.Add(s, {IPv4(10, 0, 0, 1)}, {ZV("p1")}, {});
       e.stack = HXK_NOT_FOUND;
     },
     HXK_NOT_FOUND, "Mirror session name-e needs dedicated mirror stack - mirror"},
    {"nine sessions on the enhanced datapath",
     [](Table& t, FakeEnv& e) {
       // With s1 from the base table this makes nine. The added sessions have no entities, which
       // is valid, so the limit is the one thing left to object to.
       for (int i = 2; i <= 9; ++i) t.Add(Session(("s" + std::to_string(i)).c_str(), kZVPort), {}, {}, {});
       e.quillan = true;
     },
     HXK_LIMIT_EXCEEDED, "requested sessions: 9, maximum supported sessions: 8"},
    {"eight sessions on the enhanced datapath",
     [](Table& t, FakeEnv& e) {
       for (int i = 2; i <= 8; ++i) t.Add(Session(("s" + std::to_string(i)).c_str(), kZVPort), {}, {}, {});
       e.quillan = true;
     },
     HXK_OK, ""},
    {"nine sessions without it",
     [](Table& t, FakeEnv&) {
       // quillan stays unset, and the same nine sessions pass: the limit of 8 belongs to the
       // enhanced datapath.
       for (int i = 2; i <= 9; ++i) t.Add(Session(("s" + std::to_string(i)).c_str(), kZVPort), {}, {}, {});
     },
     HXK_OK, ""},
    {"ICMP rule", [](Table& t, FakeEnv&) { t.Add(Session("f", kZVPort), {}, {}, {}, {Rule(kHasProtocol, 1)}); },
     HXK_BAD_PARAM, "unsupported filter protocol 1"},
    {"rule matching nothing", [](Table& t, FakeEnv&) { t.Add(Session("f", kZVPort), {}, {}, {}, {Rule(0, 6)}); },
     HXK_BAD_PARAM, "invalid filter rule. Reject"},
    {"rule action 2",
     [](Table& t, FakeEnv&) { t.Add(Session("f", kZVPort), {}, {}, {}, {Rule(kHasProtocol, 6, 2)}); }, HXK_BAD_PARAM,
     "invalid filter rule action 2"},
    {"port range 80..79 with its bit clear",
     [](Table& t, FakeEnv&) {
       // The rule matches on the protocol and does not set the port bit, yet the range is still
       // checked, so a reversed range is refused even where it is not used.
       auto r = Rule(kHasProtocol, 6);
       r.dstPorts = {80, 79};
       t.Add(Session("f", kZVPort), {}, {}, {}, {r});
     },
     HXK_BAD_PARAM, "DstPort begin 80 is bigger than end 79"},
    {"IPv4 prefix /32 passes",
     [](Table& t, FakeEnv&) {
       // No match bit is set, but one prefix is enough to give the rule something to match. The
       // rule of protocol 6 without its bit, further up, had nothing and was refused.
       auto r = Rule(0, 0);
       r.numSrcIPs = 1;
       t.ips.push_back(Prefix4(10, 0, 0, 1, 32));
       t.Add(Session("f", kZVPort), {}, {}, {}, {r});
     },
     HXK_OK, ""},
    {"IPv4 prefix /33",
     [](Table& t, FakeEnv&) {
       // Counted as a destination prefix here and as a source prefix in the case before, so both
       // kinds are read from the same records.
       auto r = Rule(0, 0);
       r.numDstIPs = 1;
       t.ips.push_back(Prefix4(10, 0, 0, 1, 33));
       t.Add(Session("f", kZVPort), {}, {}, {}, {r});
     },
     HXK_BAD_PARAM, "IPv4 prefix length 33 is over 32"},
    // Indices from outside must stay inside the table.
    {"entities past the entity records",
     [](Table& t, FakeEnv&) { t.sessions[0].numSrcOutEntities = 2; }, HXK_BAD_PARAM,
     "entities 0..4 lie outside the 3 entity records"},
    {"entity count that wraps",
     [](Table& t, FakeEnv&) { t.sessions[0].numDstEntities = 0xffffffffu; }, HXK_BAD_PARAM, "lie outside"},
    {"rules past the rule records",
     [](Table& t, FakeEnv&) { t.sessions[0].numFilterRules = 1; }, HXK_BAD_PARAM,
     "filter rules 0..1 lie outside the 0 rule records"},
    {"prefixes past the prefix records",
     [](Table& t, FakeEnv&) {
       // The count claims one prefix while the table has none, so the range 0..1 ends past the
       // records.
       auto r = Rule(0, 0);
       r.numSrcIPs = 1;
       t.Add(Session("f", kZVPort), {}, {}, {}, {r});
     },
     HXK_BAD_PARAM, "filter prefixes 0..1 lie outside the 0 prefix records"},
};

TEST(MirrorTableTest, SessionTablesAreCheckedWhole) {
  // A fresh table and environment for each case keep one case's edits and log lines out of the
  // next. The checks do not stop the loop, so a failing case does not hide later ones.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Table t = Base();
    FakeEnv env;
    c.change(t, env);
    auto b = t.Bytes();
    EXPECT_EQ(SessionTableSanityCheck(env, b.data(), b.size()), c.want) << env.Last();
    // An empty line demands silence: a table that passes must not log anything either. Cases with
    // HXK_OK and a line are those where a lookup failed and the check went on.
    if (*c.line == 0) {
      EXPECT_TRUE(env.lines.empty()) << env.Last();
    } else {
      bool found = false;
      // The expected text may be in any of the lines, since a check can log more than one before
      // it returns.
      for (const auto& l : env.lines) found = found || l.second.find(c.line) != std::string::npos;
      EXPECT_TRUE(found) << env.Last();
    }
  }
}

TEST(MirrorTableTest, LengthMustCoverWhatTheHeaderCounts) {
  Table t = Base();
  // With a rule and a prefix added, the table holds each kind of record, so each has a part in the
  // implied length of 449 bytes.
  t.rules.push_back(Rule(kHasProtocol, 6));
  t.ips.push_back(Prefix4(10, 0, 0, 0, 8));
  auto b = t.Bytes();
  FakeEnv env;
  EXPECT_EQ(SessionTableSanityCheck(env, b.data(), b.size()), HXK_OK) << env.Last();
  // One byte short is enough to be refused.
  EXPECT_EQ(SessionTableSanityCheck(env, b.data(), b.size() - 1), HXK_BAD_PARAM);
  EXPECT_NE(env.Last().find("The length should be 449, while actually it's 448"), std::string::npos) << env.Last();
  // Counts near 2^32 must not wrap the implied length to something small.
  TableHeader h{0, 4, 0x80000000u, 0x80000000u, 0, 0};
  // The buffer holds nothing but the header, so the check has to refuse it before reading a
  // record. In 32 bits, 0x80000000 records of an even size multiply to 0, which would make the
  // header look like a complete table.
  EXPECT_EQ(SessionTableSanityCheck(env, reinterpret_cast<const uint8_t*>(&h), sizeof h), HXK_BAD_PARAM);
  // The bytes are those of the valid table, but 19 of them are too few, and the length has to be
  // tested before the counts are relied on.
  EXPECT_EQ(SessionTableSanityCheck(env, b.data(), 19), HXK_BAD_PARAM);
}

}  // namespace
}  // namespace ozn::vswitch::mirror
