// The load balancer's trace lines (each protocol's text, and when the
// engine writes decision and packet lines as the trace levels say), and
// the persistence-table query through the command channel.
#include <netinet/in.h>

#include <cstring>

#include "lb_fixture.h"

namespace lumo::testing {
namespace {

// Checks the load balancer's trace text by handing hand-built packet descriptors straight to the
// trace writer, then checks when the engine itself writes such lines by sending SYN frames under
// changing trace levels. Both read the result back from the host log. The persistence part passes
// one flow through a virtual server with a persist timeout, then queries the table in two passes
// over one record, where the second pass relies on the counts left by the first. The tests that
// send frames end by moving the clock three days on and purging.
const l4lb_uuid kLbs = LbUuid(1, 7), kVs = LbUuid(2, 7), kPool = LbUuid(3, 7), kPort = LbUuid(9, 7);

class LbOpsTest : public LbFilterFixture {
 protected:
  LbOpsTest() : LbFilterFixture(kPort) {}
  void SetUp() override {
    LbFilterFixture::SetUp();
    // The rule keeps state, which the persistence test needs: its entry shows the whole timeout
    // because the flow still holds it.
    ASSERT_EQ(Load({{.id = 1, .action = PF_PASS, .keep_state = 1}}), 0);
  }
  // The trace lines written since the last call, from their own text on.
  std::vector<std::string> Traces() {
    std::vector<std::string> out;
    for (const std::string& l : host().logLines()) {
      // Cutting at the marker drops whatever prefix the log puts before it, so expected strings
      // start at the marker. Lines without it are skipped.
      size_t at = l.find("[TRACE] lb: ");
      if (at != std::string::npos) out.push_back(l.substr(at));
    }
    // Clearing the whole log is what makes each call return only newer lines; tests also call this
    // just to discard earlier output.
    host().clearLog();
    return out;
  }
  // Command 5: a trace level for the service (or, without one, globally).
  void SetTrace(uint8_t level, bool service) {
    // The command takes a fixed 6630-byte record: the level in the low bits of byte 0, 0x10 there
    // to address the service, and the zero-terminated uuid text from byte 1. Level 2 for the
    // service is thus 0x12. The uuid is filled in for a global setting too, where the 0x10 bit is
    // clear.
    std::vector<uint8_t> rec(6630, 0);
    rec[0] = uint8_t(level | (service ? 0x10 : 0));
    std::string text = LbUuidText(kLbs);
    memcpy(rec.data() + 1, text.c_str(), text.size() + 1);
    ASSERT_EQ(pflb_lb_set_trace(rec.data(), rec.size()), 0);
  }
};

// Room for a TCP header without options. Cases give only the leading bytes and the rest stay zero.
struct Header {
  uint8_t bytes[20] = {};
};

TEST_F(LbOpsTest, EachProtocolTracesItsOwnText) {
  l4lb_vs vs{};
  vs.port = pf_htons(80);
  l4lb_pm pm{};
  pm.addr = Addr("10.1.0.9");
  pm.af = PF_AF_INET;
  // Mode 1 adds the VS-MATCH and SERVER-SELECTED fields for TCP and UDP, while mode 2 stops after
  // the interface; ICMP lines lack those fields even in mode 1. Ports are the first header bytes
  // in network order: 0x9c, 0x40 is 40000. For ICMP the same two bytes are type and code, so type
  // 3 code 1 prints as 0x0301, or 769.
  struct Case {
    int mode;
    bool v6;
    uint8_t proto;
    Header h;
    bool with_vs, with_pm;
    int dir;
    std::string want;
  } cases[] = {
      {2, false, IPPROTO_TCP, {{0x9c, 0x40, 0, 80, 0, 0, 0, 0, 0, 0, 0, 0, 0x50, TH_SYN | TH_ACK}}, false, false, PF_IN,
       "[TRACE] lb: TCP src: 10.0.0.1:40000 dest: 192.0.2.80:80 tcp flags: SA from IN on kif K"},
      {2, false, IPPROTO_TCP, {{0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0x50, 0xff}}, false, false, PF_OUT,
       "[TRACE] lb: TCP src: 10.0.0.1:1 dest: 192.0.2.80:2 tcp flags: UPRSFCEA from OUT on kif K"},
      {1, false, IPPROTO_TCP, {{0x9c, 0x40, 0, 80, 0, 0, 0, 0, 0, 0, 0, 0, 0x50, TH_SYN}}, true, true, PF_OUT,
       "[TRACE] lb: TCP src: 10.0.0.1:40000 dest: 192.0.2.80:80 tcp flags: S from OUT on kif K VS-MATCH: YES "
       "SERVER-SELECTED: 10.1.0.9:80"},
      {1, false, IPPROTO_UDP, {{0x13, 0x88, 0, 53}}, false, false, PF_OUT,
       "[TRACE] lb: UDP src: 10.0.0.1:5000 dest: 192.0.2.80:53 from OUT on kif K VS-MATCH: NO SERVER-SELECTED: NONE"},
      {1, false, IPPROTO_UDP, {{0x13, 0x88, 0, 53}}, true, false, PF_OUT,
       "[TRACE] lb: UDP src: 10.0.0.1:5000 dest: 192.0.2.80:53 from OUT on kif K VS-MATCH: YES SERVER-SELECTED: NONE"},
      {2, false, IPPROTO_UDP, {{0x13, 0x88, 0, 53}}, false, false, PF_IN,
       "[TRACE] lb: UDP src: 10.0.0.1:5000 dest: 192.0.2.80:53 from IN on kif K"},
      {2, false, IPPROTO_ICMP, {{8, 0, 0, 0}}, false, false, PF_OUT,
       "[TRACE] lb: ICMP type: OTHER(8) src: 10.0.0.1:2048 dest: 192.0.2.80 from OUT on kif K"},
      {1, false, IPPROTO_ICMP, {{3, 1, 0, 0}}, true, true, PF_OUT,
       "[TRACE] lb: ICMP type: UNREACH(3) src: 10.0.0.1:769 dest: 192.0.2.80 from OUT on kif K"},
      {2, true, IPPROTO_ICMPV6, {{2, 0, 0, 0}}, false, false, PF_OUT,
       "[TRACE] lb: ICMPV6 type: PACKET_TOO_BIG(2) src: 2001:db8::1[512] dest: 2001:db8::50 from OUT on kif K"},
      {2, true, IPPROTO_TCP, {{0, 80, 0, 81, 0, 0, 0, 0, 0, 0, 0, 0, 0x50, TH_FIN}}, false, false, PF_IN,
       "[TRACE] lb: TCP src: 2001:db8::1[80] dest: 2001:db8::50[81] tcp flags: F from IN on kif K"},
      {2, false, 47, {}, false, false, PF_OUT, "[TRACE] lb: PROTO-47 src: 10.0.0.1 dest: 192.0.2.80 from OUT on kif K"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.want);
    pf_addr src = Addr(c.v6 ? "2001:db8::1" : "10.0.0.1"), dst = Addr(c.v6 ? "2001:db8::50" : "192.0.2.80");
    pf_pdesc pd{};
    pd.src = &src;
    pd.dst = &dst;
    pd.af = c.v6 ? PF_AF_INET6 : PF_AF_INET;
    pd.proto = c.proto;
    // Protocol 47 has no header to offer, so its line must be built from the addresses alone.
    pd.hdr.any = c.proto == 47 ? nullptr : c.h.bytes;
    Traces();
    pflb_trace(c.mode, "K", c.dir, &pd, c.with_vs ? &vs : nullptr, c.with_pm ? &pm : nullptr);
    EXPECT_EQ(Traces(), std::vector<std::string>{c.want});
  }
}

// Levels decide what a SYN to the virtual address traces: nothing at 0;
// the decision from level 1 on (service or global); every packet, as it
// came, from 2.
TEST_F(LbOpsTest, TraceLevelsDecideWhatTheEngineWrites) {
  ASSERT_EQ(LbMsg()
                .Lbs(kLbs, 100, {kPort})
                .Pool(kPool, {kLbs}, {{"10.1.0.1", 8080}})
                .Vs({.uuid = kVs, .lbs = kLbs, .pool = kPool})
                .Send(),
            0u);
  const std::string name = kif()->pfik_name;
  // The % stands for the last digit of the source port, which differs at each step: step 2 turns
  // 4000% into 40002. One digit is enough for up to ten steps.
  const std::string decision = "[TRACE] lb: TCP src: 10.0.0.1:4000% dest: 192.0.2.80:80 tcp flags: S from OUT on kif " +
                               name + " VS-MATCH: YES SERVER-SELECTED: 10.1.0.1:8080";
  const std::string packet = "[TRACE] lb: TCP src: 10.0.0.1:4000% dest: 192.0.2.80:80 tcp flags: S from OUT on kif " +
                             name;
  auto with = [](std::string s, int n) { return s.replace(s.find('%'), 1, std::to_string(n)); };
  using Lines = std::vector<std::string>;
  // Each step is a level, whether it is set on the service, and the number of lines expected.
  // Global level 3 still gives two lines, as level 2 does.
  std::vector<std::pair<std::pair<uint8_t, bool>, int>> steps = {{{0, true}, 0}, {{1, true}, 1}, {{2, true}, 2},
                                                                 {{0, true}, 0}, {{1, false}, 1}, {{3, false}, 2}};
  int sport = 0;
  for (const auto& [setting, kind] : steps) {
    SCOPED_TRACE(::testing::Message() << "level " << int(setting.first) << " service " << setting.second);
    SetTrace(setting.first, setting.second);
    // With the service's own level at 0, any line in this step must come from the global level.
    if (!setting.second) SetTrace(0, true);
    Traces();
    Bytes out;
    // A new source port makes each SYN a new flow, so it does not meet the state kept for an
    // earlier step's connection.
    Verdict v = Send(TcpFrame(Ip{.src = "10.0.0.1", .dst = "192.0.2.80"}, Tcp{.sport = uint16_t(40000 + sport)}),
                     PF_OUT, 0, &out);
    EXPECT_EQ(v.disposition, uint32_t(PF_DISP_PASS));
    Lines want;
    // The packet line is expected before the decision line, as the comparison is ordered.
    if (kind >= 2) want.push_back(with(packet, sport));
    if (kind >= 1) want.push_back(with(decision, sport));
    EXPECT_EQ(Traces(), want);
    ++sport;
    // The global level is put back to 0, or it would add lines to a later step that sets only the
    // service.
    SetTrace(0, false);
  }
  Advance(3 * 86400);
  Purge();
}

// The filter layer of this host for the persistence query: the one filter,
// by its name or when all are asked for.
uint32_t PersistFilters(const char* name, const char*, bool all, pflb_persist_fill_fn fill, void* rec, size_t len) {
  // The hook is a plain function pointer with no fixture object, so it reaches the filter through
  // the fixture's static member.
  pfi_kif* kif = LbFilterFixture::carrier;
  // A name that does not match reports success without calling fill, so the query finds nothing
  // instead of failing.
  if (!all && name != std::string(kif->pfik_name)) return 0;
  return fill(kif, kif->pfik_name, rec, len);
}

// The record is a fixed part of 4265 bytes followed by 425 bytes for each entry.
constexpr size_t kPersistRec = 4265, kPersistEntry = 425;

// Command 9 as the channel carries it: a size pass, then a fill pass into
// the room it made.
TEST_F(LbOpsTest, PersistenceTableIsCountedThenFilled) {
  ASSERT_EQ(LbMsg()
                .Lbs(kLbs, 100, {kPort})
                .Pool(kPool, {kLbs}, {{"10.1.0.1", 8080}})
                .Vs({.uuid = kVs, .lbs = kLbs, .pool = kPool, .persist = 300})
                .Send(),
            0u);
  pflb_set_persistence_filters(PersistFilters);
  EXPECT_EQ(Send(TcpFrame(Ip{.src = "10.0.0.1", .dst = "192.0.2.80"}, Tcp{.sport = 40000}), PF_OUT).disposition,
            uint32_t(PF_DISP_PASS));
  // The message is two 32-bit words, the command and the total length, followed by the record. The
  // answer comes back in the same buffer and is copied over the record, so the next pass starts
  // from the counts this one left.
  auto command = [](std::vector<uint8_t>& rec) {
    std::vector<uint8_t> msg(8 + rec.size());
    uint32_t head[2] = {9, uint32_t(msg.size())};
    memcpy(msg.data(), head, sizeof head);
    memcpy(msg.data() + 8, rec.data(), rec.size());
    EXPECT_EQ(LUMOLBProcessIoctl(msg.data(), msg.size()), 0u);
    memcpy(rec.data(), msg.data() + 8, rec.size());
  };
  // Copied out byte by byte because offsets such as 265 are not aligned for a 32-bit read.
  auto u32 = [](const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    memcpy(&v, b.data() + at, 4);
    return v;
  };
  auto text = [](const std::vector<uint8_t>& b, size_t at) { return std::string(reinterpret_cast<const char*>(&b[at])); };

  // Room for two entries where one is expected, so that a write past the first would show.
  std::vector<uint8_t> rec(kPersistRec + 2 * kPersistEntry, 0);
  command(rec);
  EXPECT_EQ(u32(rec, 4), 1u) << "one port counted";
  EXPECT_EQ(u32(rec, 265), 1u) << "one entry on it";

  rec[108] = 0x01;  // fill
  command(rec);
  EXPECT_EQ(u32(rec, 257), 1u);
  EXPECT_EQ(u32(rec, 261), 1u);
  // The first entry starts right after the fixed part; the offsets below are relative to it.
  const size_t e = kPersistRec;
  l4lb_uuid lbs;
  memcpy(&lbs, &rec[e], sizeof lbs);
  EXPECT_EQ(LbUuidText(lbs), LbUuidText(kLbs));
  EXPECT_EQ(text(rec, e + 16), kif()->pfik_name);
  EXPECT_EQ(text(rec, e + 116), "192.0.2.80");
  EXPECT_EQ(text(rec, e + 166), "80");
  EXPECT_EQ(rec[e + 266], 6);
  EXPECT_EQ(text(rec, e + 267), "10.1.0.1");
  EXPECT_EQ(text(rec, e + 317), "8080");
  EXPECT_EQ(u32(rec, e + 417), 300u) << "held by its flow: the whole timeout";
  EXPECT_EQ(u32(rec, e + 421), 1u);
  EXPECT_EQ(rec[e + kPersistEntry], 0) << "nothing past the counted entry";

  // A port past those counted is refused; a record without room for the
  // entry writes none.
  EXPECT_EQ(pflb_persist_table_fill(kif(), "f", rec.data(), rec.size()), kLbFailure);
  std::vector<uint8_t> tight(kPersistRec, 0);
  memcpy(tight.data(), rec.data(), kPersistRec);
  // Both counters stood at 1 after the fill. Clearing their low bytes lets the port be taken as
  // the first again, so only the missing room can stop the entry.
  tight[257] = 0;
  tight[261] = 0;
  EXPECT_EQ(pflb_persist_table_fill(kif(), "f", tight.data(), tight.size()), 0u);
  EXPECT_EQ(u32(tight, 265), 0u);

  // Another service's uuid counts nothing; a short record is refused.
  std::vector<uint8_t> other(kPersistRec, 0);
  // This flag limits the query to the service whose uuid text follows at byte 109. The uuid given
  // is the virtual server's, well formed but not that of a service.
  other[108] = 0x02;
  std::string wrong = LbUuidText(kVs);
  memcpy(&other[109], wrong.c_str(), wrong.size() + 1);
  command(other);
  EXPECT_EQ(u32(other, 4), 0u);
  EXPECT_EQ(pflb_lb_get_persistence(other.data(), kPersistRec - 1), EINVAL);
  // The hook reads the fixture's filter, so it is removed before the fixture goes away.
  pflb_set_persistence_filters(nullptr);
  Advance(3 * 86400);
  Purge();
}

}  // namespace
}  // namespace lumo::testing
