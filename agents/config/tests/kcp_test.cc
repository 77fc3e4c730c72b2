// The port-control channel: the golden messages built by the agent's
// encoders and read back by the test peer's parser, the cutting of large
// updates at the 10240-byte budget, and the text dump (bounded, and safe on
// messages whose lengths lie).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "agents/config/kcp/kcp_msg.h"
#include "agents/config/kcp/kcp_msg_convertor.h"
#include "agents/config/switching/marrow_prop_convertor.h"
#include "agents/config/tests/kcp_fixtures.h"
#include "agents/config/tests/kcp_peer.h"
#include "common/testing/log_capture.h"

namespace CfgAgent {
namespace {

using testing::Bytes;

// The owner the converter hands its messages to: it keeps copies.
class Capture : public IConfigApp {
 public:
  // Takes ownership of `msg`: the bytes are copied by the length in the message's own header, then
  // the buffer is released with free, so it must come from malloc.
  void SendToDataplane(uint8_t* msg) override {
    messages.emplace_back(msg, msg + KcpGet16(msg + 2));
    std::free(msg);
  }
  // Leaves `messages` empty, so the next check sees just what was sent after this call.
  std::vector<Bytes> Take() { return std::exchange(messages, {}); }
  std::vector<Bytes> messages;
};

PortPropertyValue U32(uint16_t key, uint32_t v) {
  uint8_t b[4];
  KcpPut32(b, v);
  return PortPropertyValue(key, b, 4);
}

// EXPECT lets the test go on after an empty fixture; the comparison that follows then works on no
// bytes.
Bytes Fixture(const char* name) {
  const auto& f = kcp_fixtures::Get(name);
  EXPECT_FALSE(f.bytes.empty()) << name;
  return f.bytes;
}

// Each case names the fixtures in the order the messages must come out. The whole vectors are
// compared, so a message too many, a missing one or a changed byte fails the case.
TEST(KcpFixturesTest, TheAgentBuildsTheGoldenMessages) {
  const std::string port = kcp_fixtures::kPortId;
  struct Case {
    std::vector<const char*> fixtures;
    std::function<void(KCPMsgConvertor&, Capture&)> build;
  };
  const std::vector<Case> cases = {
      {{"SessionOpen"},
       [](KCPMsgConvertor&, Capture& c) { c.SendToDataplane(BuildKcpSessionOpen(kcp_fixtures::kSessionId)); }},
      {{"DpStatusQuery"}, [](KCPMsgConvertor&, Capture& c) { c.SendToDataplane(BuildKcpDpStatusQuery()); }},
      {{"PortPropertyUpdate"},
       [&](KCPMsgConvertor& k, Capture&) {
         // The text value travels with its terminating zero: "true" is 5 bytes and its property 9.
         // The element is then 4 + 1 + 48 + 2 + 8 + 9 = 72 bytes long.
         MarrowEntityUpdate u;
         u.ports[port] = {U32(1, 5001), PortPropertyValue(101, std::string("true"))};
         EXPECT_TRUE(k.SendUpdate(u));
       }},
      {{"HxknicPropertyUpdate"},
       [](KCPMsgConvertor& k, Capture&) {
         MarrowEntityUpdate u;
         u.targetKind = MarrowEntityUpdate::KIND_HXKNIC;
         u.ports["vmk10"] = {U32(1, 7)};
         EXPECT_TRUE(k.SendUpdate(u));
       }},
      {{"GnsVurSessionDown", "GnsVurSessionDown"},
       [](KCPMsgConvertor& k, Capture& c) {
         // Two ways to the same bytes: the ready-made session state message and the general
         // property update for switch "" must both equal the one fixture.
         c.SendToDataplane(MarrowPropConvertor::BuildVurSessionStateMsg(false));
         std::list<GnsPropertyItem> items{MakeGnsPropertyItem("", 1, "down", 5)};
         EXPECT_TRUE(k.SendGnsPropertyUpdate(KCP_OP_UPDATE, items));
       }},
      {{"EmptyContainerList", "PortListFullSync"},
       [](KCPMsgConvertor& k, Capture&) { EXPECT_TRUE(k.SendPortListFullSync({}, {"port-a", "port-b"}, {})); }},
      {{"GnsListFullSync"}, [](KCPMsgConvertor& k, Capture&) { EXPECT_TRUE(k.SendGnsListFullSync({"hs0"})); }},
      {{"ContainerUpdate"},
       [](KCPMsgConvertor& k, Capture&) {
         CorvaneVifEntry e{"cif-1", "cport-1", "vmport-1", 100, {0, 0x50, 0x56, 0xaa, 0xbb, 0xcc}};
         // The list holds pointers to an entry on the stack, so the converter must not free it. It
         // does empty the list, as checked below.
         std::list<CorvaneVifEntry*> entries{&e};
         EXPECT_TRUE(k.BuildCorvaneVifMsg(entries));
         EXPECT_TRUE(entries.empty());
       }},
      {{"PortContainerList"},
       [](KCPMsgConvertor& k, Capture&) {
         std::list<std::string> ids{"cport-1"};
         EXPECT_TRUE(k.BuildCifListMsg(ids, "vport-1"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixtures.front());
    Capture capture;
    // A new capture and converter for each case, so nothing carries over from the one before.
    KCPMsgConvertor kcp(&capture);
    c.build(kcp, capture);
    std::vector<Bytes> want;
    for (const char* f : c.fixtures) want.push_back(Fixture(f));
    EXPECT_EQ(capture.Take(), want);
  }
}

// One model takes the agent's fixtures in turn; Receive ignores those that are not updates. A
// missing id or key reads as an empty string through operator[], so it shows up as a failed
// comparison and not as a crash.
TEST(KcpFixturesTest, ThePeerReadsTheAgentsMessages) {
  testing::KcpModel model;
  for (const auto& f : kcp_fixtures::All()) {
    if (f.direction == kcp_fixtures::Direction::AGENT_TO_MODULE) model.Receive(f.bytes);
  }
  const std::string port = kcp_fixtures::kPortId;
  EXPECT_EQ(model.ports[port][1], std::string("\0\0\x13\x89", 4));
  EXPECT_EQ(model.ports[port][101], std::string("true", 5));
  EXPECT_EQ(model.hxknics["vmk10"][1], std::string("\0\0\0\x07", 4));
  EXPECT_EQ(model.gns[""][1], std::string("down", 5));
  EXPECT_EQ(model.portList, (std::vector<std::string>{"port-a", "port-b"}));
  EXPECT_TRUE(model.containerList.empty());
  EXPECT_EQ(model.gnsList, std::vector<std::string>{"hs0"});
  EXPECT_EQ(model.portContainers["vport-1"], std::vector<std::string>{"cport-1"});
  EXPECT_EQ(model.containers.size(), 1u);
}

TEST(KcpFixturesTest, DumpsOfTheModulesMessages) {
  struct Case {
    const char* fixture;
    std::string text;
  };
  // The lengths can be checked by hand. The connect's 275 is 216 for header, operation and fixed
  // record, plus 5 + 16 + 38 for its properties; the delete has no properties and stays at 216.
  // The uplink's 218 is 4 + 1 + 213. The session id 16909060 is 0x01020304.
  const std::vector<Case> cases = {
      {"SessionOpenAck",
       "KCP Message:\n\tVIF Session control: len = 11\n\tVIF Session control type: Session Open ACK, sessionID: "
       "16909060\n"},
      {"VifUpdateConnect",
       "KCP Message:\n\tVIF Update: len = 275\n\tOperation: UPDATE\n\tVIF ID: vif-1\n\tType: VNIC\n\tPort ID: "
       "11111111-2222-3333-4444-555555555555\n\tSwitch ID: hs0\n\t\tStatus property: len = 5, status = CONNECT\n"
       "\t\tMAC property: len = 16, MAC number = 2\n\t\tMAC: 00:50:56:01:02:03\n\t\tMAC: 00:50:56:01:02:04\n"
       "\tDiscovered Bindings property: len = 38, total number = 1\n\tIP: 10.0.0.5\tMAC: 00:50:56:01:02:03\tVLAN: "
       "100\t, DISCOVERYMETHOD: 2\t,TIMESTAMP: 72623859790382856\n"},
      {"VifUpdateDelete",
       "KCP Message:\n\tVIF Update: len = 216\n\tOperation: DELETE\n\tVIF ID: vif-1\n\tType: VNIC\n\tPort ID: "
       "11111111-2222-3333-4444-555555555555\n\tSwitch ID: hs0\n"},
      {"UplinkUpdate", "KCP Message:\n\tUpdate: unsupported data type 11, len 218"},
      {"DpStatusOutOfSync", "KCP Message:\n\tDP Status Notification: len = 5\n\tStatus: OutOfSync\n"},
      {"PortContainerFullSync",
       "KCP Message:\n\tPort container valtry fullSync Notification: len = 54\n\tPort ID: "
       "11111111-2222-3333-4444-555555555555\n\tSync type: Sync both port container list and port properties(3)\n"},
      {"PortPropertyUpdate",
       "KCP Message:\n\tPort Property Update: len = 72\n\tOperation: UPDATE\n\tPort ID: "
       "11111111-2222-3333-4444-555555555555\n\t\tProperty: len = 8 key = 1\n\t\tProperty: len = 9 key = 101\n"},
      {"GnsVurSessionDown",
       "KCP Message:\n\tGNS Property Update: len = 80\n\tGNS ID:  Operation: UPDATE\n\t\tProperty: len = 9 key = 1\n"},
      {"EmptyContainerList", "KCP Message:\n\tContainerList Update: num = 0 len = 4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    const Bytes b = Fixture(c.fixture);
    EXPECT_EQ(KcpMessageText(b.data(), b.size()), c.text);
  }
}

// ---- cutting at the budget ------------------------------------------------------------------

struct Sent {
  uint16_t len;
  bool more;
  // Four less than the length in each property's header, so a cut value shows up as the sizes of
  // its slices.
  std::vector<size_t> values;  // value lengths of every property, in order
};

// Reads the messages back with the agent's own walkers, not with the test peer, and reduces them
// to what the cutting decides: length, more flag and value sizes.
std::vector<Sent> Describe(const std::vector<Bytes>& messages) {
  std::vector<Sent> out;
  for (const Bytes& m : messages) {
    Sent s{KcpGet16(m.data() + 2), (m[4] & 0x80) != 0, {}};
    const KcpMsgView view(m.data(), m.size());
    for (const uint8_t* e = KcpFirstUpdateElement(view); e; e = KcpNextElement(view, e)) {
      // Anything but a port element is taken to have 16-byte ids, so this fits property updates of
      // ports and hxknics, not lists or switch properties.
      const size_t idWidth = KcpGet16(e) == KCP_UPDATE_PORT_PROP ? 48 : 16;
      for (const uint8_t* r = KcpFirstRecord(e, 1, idWidth + 2, idWidth); r; r = KcpNextRecord(e, r, idWidth + 2, idWidth)) {
        for (const uint8_t* p = KcpFirstProperty(r, idWidth + 2, idWidth); p; p = KcpNextProperty(r, p, idWidth)) {
          s.values.push_back(KcpGet16(p + 2) - 4u);
        }
      }
    }
    out.push_back(s);
  }
  return out;
}

bool operator==(const Sent& a, const Sent& b) { return a.len == b.len && a.more == b.more && a.values == b.values; }
// gtest finds this by its name and prints a failed comparison in readable form instead of as raw
// bytes.
void PrintTo(const Sent& s, std::ostream* os) {
  *os << "{len " << s.len << (s.more ? " more" : "") << " values";
  for (size_t v : s.values) *os << " " << v;
  *os << "}";
}

TEST(KcpSplitTest, UpdatesAreCutAtTheBudget) {
  auto value = [](size_t n) { return PortPropertyValue(1, std::string(n, 'v').data(), n); };
  struct Case {
    const char* name;
    std::map<std::string, std::list<PortPropertyValue>> ports;
    std::vector<Sent> want;
  };
  // Each message spends 10 bytes on its header, flags, element header and operation, and each
  // record 50 on its id and length. With the 4-byte property header, 10240 - 10 - 50 - 4 = 10176
  // value bytes remain. In the third case the 100-byte value would fit behind the second 6000
  // (6064 + 104 = 6168), yet it is expected in a message of its own.
  const std::vector<Case> cases = {
      {"10180 bytes of properties fill one message exactly", {{"p", {value(10176)}}}, {{10240, false, {10176}}}},
      {"one 25000-byte value: three slices, each alone",
       {{"p", {value(25000)}}},
       {{10240, true, {10176}}, {10240, true, {10176}}, {4712, false, {4648}}}},
      {"a second property that no longer fits starts the next message; the rest after it",
       {{"p", {value(6000), value(6000), value(100)}}},
       {{10 + 50 + 6004, true, {6000}}, {10 + 50 + 6004, true, {6000}}, {10 + 50 + 104, false, {100}}}},
      {"small entities share a message", {{"a", {value(10)}}, {"b", {value(10)}}}, {{10 + 2 * 64, false, {10, 10}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capture capture;
    KCPMsgConvertor kcp(&capture);
    MarrowEntityUpdate u;
    u.ports = c.ports;
    EXPECT_TRUE(kcp.SendUpdate(u));
    EXPECT_EQ(Describe(capture.Take()), c.want);
  }

  Capture capture;
  KCPMsgConvertor kcp(&capture);
  MarrowEntityUpdate full;
  full.operation = 7;
  full.ports["p"] = {value(1)};
  kcp.SendUpdate(full);
  // Index 9 is the operation: four bytes of message header, one of flags and four of element
  // header come before it.
  EXPECT_EQ(capture.messages.at(0)[9], KCP_OP_FULL_SYNC) << "any operation but 1 and 2 is a full sync";
  capture.Take();
  EXPECT_TRUE(kcp.SendUpdate(MarrowEntityUpdate()));
  EXPECT_TRUE(capture.messages.empty()) << "an empty update sends nothing";

  // A 48-character id fills the record field; in a list it is cut to 47.
  const std::string id48(48, 'x');
  MarrowEntityUpdate wide;
  wide.ports[id48] = {value(1)};
  kcp.SendUpdate(wide);
  // The record starts right after the operation, so its id fills bytes 10 to 57, with no room for
  // a terminator.
  EXPECT_EQ(std::string(capture.messages.at(0).begin() + 10, capture.messages.at(0).begin() + 58), id48);
  capture.Take();
  kcp.SendPortListFullSync({}, {id48}, {});
  // Message 0 is the container list, which goes out first even when empty. In the port list the
  // entries start at 9, as there is no operation byte.
  EXPECT_EQ(KcpText(capture.messages.at(1).data() + 9, 48), std::string(47, 'x'));
}

TEST(KcpSplitTest, ListsAndSwitchPropertiesAreCut) {
  Capture capture;
  KCPMsgConvertor kcp(&capture);
  auto lens = [&] {
    std::vector<std::pair<uint16_t, bool>> out;
    for (const Bytes& m : capture.Take()) out.emplace_back(KcpGet16(m.data() + 2), (m[4] & 0x80) != 0);
    return out;
  };
  using L = std::vector<std::pair<uint16_t, bool>>;
  // A list message has 10240 - 9 = 10231 bytes for entries, which is 213 ids of 48 bytes, so 214
  // is the smallest number that needs a second message. The leading 9-byte message is the empty
  // container list, a batch of its own.
  std::list<std::string> ports(214, "p");
  kcp.SendPortListFullSync({}, ports, {});
  EXPECT_EQ(lens(), (L{{9, false}, {9 + 213 * 48, true}, {9 + 48, false}}));
  // By the same sum 639 names of 16 bytes fit, and the 640th moves on. The empty port list sends
  // no message here.
  kcp.SendPortListFullSync({"c"}, {}, std::list<std::string>(640, "n"));
  EXPECT_EQ(lens(), (L{{9 + 48, false}, {9 + 639 * 16, true}, {9 + 16, false}}));
  // 67 entries of 152 bytes take 10184 of the 10231 bytes, so the 68th goes alone.
  std::vector<CorvaneVifEntry> entries(68);
  std::list<CorvaneVifEntry*> list;
  for (auto& e : entries) list.push_back(&e);
  kcp.BuildCorvaneVifMsg(list);
  EXPECT_EQ(lens(), (L{{9 + 67 * 152, false}, {9 + 152, false}})) << "container messages are never chained";
  // The VIF port's own id takes 48 bytes more, 57 in front of the entries, which leaves room for
  // 212 container ports.
  std::list<std::string> cifs(213, "c");
  kcp.BuildCifListMsg(cifs, "vif");
  EXPECT_EQ(lens(), (L{{57 + 212 * 48, true}, {57 + 48, false}}));
  // The first call emptied `cifs`, so the same variable now passes an empty list.
  kcp.BuildCifListMsg(cifs, "vif");
  EXPECT_EQ(lens(), (L{{57, false}})) << "no container ports: the VIF port alone";

  // A switch property has 76 bytes in front of it: 9 up to the element's body, 64 for the id, 1
  // for the operation and 2 for the block length. With its own header, 76 + 4 + 10160 = 10240
  // fills the message, and one byte more goes into a second message of 76 + 5.
  std::string big(10160, 'g');
  std::list<GnsPropertyItem> items{MakeGnsPropertyItem("hs0", 5, big.data(), 10160)};
  kcp.SendGnsPropertyUpdate(1, items);
  EXPECT_EQ(lens(), (L{{10240, false}})) << "10164 bytes go unsplit";
  items = {MakeGnsPropertyItem("hs0", 5, big.data(), 10161)};
  kcp.SendGnsPropertyUpdate(1, items);
  EXPECT_EQ(lens(), (L{{10240, true}, {76 + 5, false}}));

  ozn::testing::LogCapture log;
  // The id field has 64 bytes, so a 65-character id is refused. The call then returns false
  // although the second item is sent.
  items = {MakeGnsPropertyItem(std::string(65, 's'), 5, "x", 1), MakeGnsPropertyItem("hs0", 5, "x", 1)};
  EXPECT_FALSE(kcp.SendGnsPropertyUpdate(1, items));
  EXPECT_NE(log.Stop().find("errorCode=\"LCP00502\""), std::string::npos);
  EXPECT_EQ(lens(), (L{{76 + 5, false}})) << "the other switch's property still goes, as a batch of its own";
}

// The encoder against the peer's parser: what the model ends up holding is
// what was sent, whatever the cutting.
TEST(KcpRoundTripTest, ThePeerJoinsWhatTheEncoderCut) {
  // The fixed seed repeats the same sequence on each run, so a failing round can be run again.
  std::mt19937 rng(20261227);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Capture capture;
    KCPMsgConvertor kcp(&capture);
    MarrowEntityUpdate u;
    u.targetKind = round % 3 == 0 ? MarrowEntityUpdate::KIND_HXKNIC : MarrowEntityUpdate::KIND_PORT;
    std::map<std::string, testing::KcpModel::Properties> want;
    const int entities = 1 + static_cast<int>(rng() % 30);
    for (int e = 0; e < entities; ++e) {
      const std::string id = "e" + std::to_string(e);
      const int props = 1 + static_cast<int>(rng() % 4);
      for (int p = 0; p < props; ++p) {
        // Keys differ within an entity, because the peer would take two one-property records with
        // the same id and key for slices of one value.
        const uint16_t key = static_cast<uint16_t>(10 + p);
        // The sizes sit around the cut: 10176 just fills a message, 10177 leaves one byte over and
        // 30000 needs three slices. An empty value must still arrive as a property.
        const size_t sizes[] = {0, 1, 700, 3000, 10176, 10177, 30000};
        std::string value(sizes[rng() % 7], static_cast<char>('a' + rng() % 26));
        // Varies the bytes within a value, so slices joined in the wrong order do not pass as
        // equal.
        for (char& ch : value) ch = static_cast<char>(ch + (rng() % 3));
        u.ports[id].push_back(PortPropertyValue(key, value.data(), value.size()));
        want[id][key] = value;
      }
    }
    ASSERT_TRUE(kcp.SendUpdate(u));
    testing::KcpModel model;
    size_t last = 0;
    for (const Bytes& m : capture.Take()) {
      ASSERT_LE(m.size(), 10240u);
      model.Receive(m);
      // `batches` grows when a message without the more flag arrives, so 1 after the last message
      // means that the slices and entities of the call were applied together.
      last = model.batches;
    }
    EXPECT_EQ(last, 1u) << "one call, one batch";
    EXPECT_EQ(u.targetKind == MarrowEntityUpdate::KIND_PORT ? model.ports : model.hxknics, want);
  }
  // Switch-wide values of any size, too.
  Capture capture;
  KCPMsgConvertor kcp(&capture);
  std::string big(25000, 'z');
  // The odd byte lies in the second slice, 12345 - 10160 = 2185 bytes in, so a slice lost or
  // joined out of order moves it.
  big[12345] = 'q';
  std::list<GnsPropertyItem> items{MakeGnsPropertyItem("hs0", 2, big.data(), big.size()),
                                   MakeGnsPropertyItem("hs1", 5, "true", 5)};
  ASSERT_TRUE(kcp.SendGnsPropertyUpdate(1, items));
  testing::KcpModel model;
  for (const Bytes& m : capture.Take()) model.Receive(m);
  EXPECT_EQ(model.gns["hs0"][2], big);
  EXPECT_EQ(model.gns["hs1"][5], std::string("true", 5));
}

// ---- the dump -------------------------------------------------------------------------------

TEST(KcpDumpTest, BoundedAndSafeOnLyingLengths) {
  Capture capture;
  KCPMsgConvertor kcp(&capture);
  kcp.SendPortListFullSync({}, std::list<std::string>(213, "some-port-id"), {});
  // Message 1 is the port list, behind the empty container list. Its element is 4 + 213 * 48 =
  // 10228 bytes long, far more text than the dump's buffer takes.
  const Bytes list = capture.messages.at(1);
  const std::string text = KcpMessageText(list.data(), list.size());
  EXPECT_EQ(text.size(), 1023u) << "cut where the 1024-byte buffer ends";
  EXPECT_EQ(text.substr(0, 53), "KCP Message:\n\tPortList Update: num = 213 len = 10228\n");

  struct Case {
    const char* name;
    Bytes msg;
    std::string text;
  };
  auto msg = [](std::initializer_list<uint8_t> b) { return Bytes(b); };
  // Each message claims a length that its bytes do not bear out, or a type or control the dump
  // does not know. The dump prints what it read up to that point; with an element length of 2,
  // below the header's 4, it must stop, as the walk could not move on properly.
  const std::vector<Case> cases = {
      {"element shorter than its header", msg({0, 2, 0, 12, 0, 0, 3, 0, 2, 0, 0, 0}), "KCP Message:\n"},
      {"element past the message", msg({0, 2, 0, 12, 0, 0, 3, 0, 64, 0, 0, 0}), "KCP Message:\n"},
      {"header longer than the bytes", msg({0, 3, 0xff, 0xff, 0, 1, 0, 5, 1}),
       "KCP Message:\n\tDP Status Notification: len = 5\n\tStatus: OutOfSync\n"},
      {"VIF record longer than its element",
       [] {
         Bytes b = kcp_fixtures::Get("VifUpdateDelete").bytes;
         // The record starts at 10 and its length field lies 48 + 48 + 64 + 48 + 1 = 209 bytes in.
         // Raising it from 211 to 2000 makes the record overrun its element, so just the element's
         // length and operation are printed.
         KcpPut16(b.data() + 10 + 209, 2000);
         return b;
       }(),
       "KCP Message:\n\tVIF Update: len = 216\n\tOperation: DELETE\n"},
      {"control type 9", testing::KcpSessionCtrl(9, kcp_fixtures::kSessionId), ""},
      {"truncated session control", msg({0, 5, 0, 8, 0, 1, 0, 4}),
       "KCP Message:\n\tVIF Session control: unsupported data type 1, len 4\n"},
      {"unknown type", msg({0, 9, 0, 4}), "KCP Message:\nUnsupported message type 9, len 4"},
      {"shorter than a header", msg({0, 2, 0}), "KCP Message:\nUnsupported message type 2, len 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An exact copy, so a read past the end is a sanitizer error.
    auto* copy = static_cast<uint8_t*>(std::malloc(c.msg.size()));
    std::memcpy(copy, c.msg.data(), c.msg.size());
    const std::string text = KcpMessageText(copy, c.msg.size());
    std::free(copy);
    // An empty text marks the control type 9 case: here it just has to run through, and its
    // wording is checked after the loop.
    if (!c.text.empty()) {
      EXPECT_EQ(text, c.text);
    }
  }
  const Bytes nine = testing::KcpSessionCtrl(9, kcp_fixtures::kSessionId);
  EXPECT_NE(KcpMessageText(nine.data(), nine.size()).find("type: Invalid, sessionID: 16909060"), std::string::npos);
}

}  // namespace
}  // namespace CfgAgent
