// Fragment reassembly: fragments made by scapy, fed in the order a case
// names, and the datagram that comes back compared byte for byte with the
// one scapy fragmented; bad fragments, limits and expiry on the manual
// clock.
#include <algorithm>
#include <map>
#include <sstream>

#include "common/testing/hex.h"
#include "common/testing/python.h"
#include "common/testing/subprocess.h"
#include "engine_fixture.h"
#include "hxk/pkt_host.h"
#include "lumo_pf/pf_norm.h"

namespace lumo::testing {
namespace {

// Each line: name, the whole datagram, then its fragments.
constexpr const char* kScript = R"PY(
import warnings
warnings.filterwarnings('ignore')
from scapy.all import *
def v4(n, proto=UDP, **kw):
    return IP(src='10.0.0.1', dst='192.0.2.7', id=0x4242, **kw)/proto(sport=4000, dport=53)/Raw((bytes(range(256))*(n//256+1))[:n])
def v6(n, ext=None):
    base = IPv6(src='2001:db8::1', dst='2001:db8::7')
    if ext is not None:
        base = base/ext
    return base, UDP(sport=4000, dport=53)/Raw((bytes(range(256))*(n//256+1))[:n])
def f6(ext, n, size):
    base, up = v6(n, ext)
    return base/up, fragment6(base/IPv6ExtHdrFragment(id=0x77)/up, size)
out = {}
big = v4(3000)
out['v4'] = (big, fragment(big, 1008))
out['v4tcp'] = (v4(1500, TCP), fragment(v4(1500, TCP), 512))
out['v4tiny'] = (v4(60), fragment(v4(60), 8))
out['v4big'] = (v4(20000), fragment(v4(20000), 1480))
out['v4options'] = (v4(700, options=[IPOption_NOP()]*4), fragment(v4(700, options=[IPOption_NOP()]*4), 256))
out['v6'] = f6(None, 3000, 1280)
out['v6destopt'] = f6(IPv6ExtHdrDestOpt(), 2000, 800)
out['v6hop'] = f6(IPv6ExtHdrHopByHop(), 2000, 800)
for name, (whole, frags) in out.items():
    print(name, bytes(whole).hex(), ' '.join(bytes(f).hex() for f in frags))
)PY";

using Bytes = std::vector<uint8_t>;
struct Sample {
  Bytes whole;
  std::vector<Bytes> frags;
};

const std::map<std::string, Sample>& Samples() {
  static const auto* samples = [] {
    auto* out = new std::map<std::string, Sample>;
    std::string py = ozn::testing::FindPython3With("scapy.all");
    if (py.empty()) return out;
    std::istringstream in(ozn::testing::OutputOrFail({py, "-c", kScript}));
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string name, hex;
      words >> name >> hex;
      auto bytes = [](const std::string& h) {
        std::string b = ozn::testing::FromHex(h);
        return Bytes(b.begin(), b.end());
      };
      Sample& s = (*out)[name];
      s.whole = bytes(hex);
      while (words >> hex) s.frags.push_back(bytes(hex));
    }
    return out;
  }();
  return *samples;
}

class FragTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    if (Samples().empty()) GTEST_SKIP() << "scapy is not installed";
  }
  void TearDown() override {
    for (mbuf* m : done_) pf_free_copy_mbuf(m);
    done_.clear();
    if (kif()) {
      pf_purge_expired_fragments(kif(), 1);
      pf_purge_expired_fragments6(kif(), 1);
    }
    EngineFixture::TearDown();
  }
  struct Out {
    int action;
    uint16_t reason;
    Bytes whole;  // empty while the datagram waits
  };
  Out Feed(const Bytes& packet, int dir = PF_IN) {
    mbuf* copy = pf_copy_mbuf(packet.data(), uint32_t(packet.size()));
    copy->m_kif = kif();
    mbuf* m = copy;
    uint16_t reason = 0;
    pf_pdesc pd;
    memset(&pd, 0, sizeof pd);
    rw_rlock(&kif()->lock);
    int action = (packet[0] >> 4) == 6 ? pf_normalize_ip6(&m, dir, kif(), &reason, &pd)
                                      : pf_normalize_ip(&m, dir, kif(), &reason, &pd);
    rw_runlock(&kif()->lock);
    Out o{action, reason, {}};
    if (m && m != copy) {
      o.whole.assign(m->m_data, m->m_data + m->m_pkthdr_len);
      done_.push_back(m);
    } else if (m == copy && action == PF_PASS) {
      o.whole = packet;
    }
    pf_free_copy_mbuf(copy);
    return o;
  }
  uint32_t Queued() { return kif()->frent_cnt + kif()->frent6_cnt; }
  std::vector<mbuf*> done_;
};

Bytes WithOffset(Bytes f, uint16_t off8, bool mf) {
  uint16_t v = uint16_t((mf ? IP_MF : 0) | off8);
  f[6] = uint8_t(v >> 8);
  f[7] = uint8_t(v);
  f[10] = f[11] = 0;
  uint32_t sum = 0;
  for (int i = 0; i < (f[0] & 15) * 4; i += 2) sum += uint32_t(f[i] << 8 | f[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  f[10] = uint8_t(~sum >> 8);
  f[11] = uint8_t(~sum);
  return f;
}

// Every order completes only with the last missing piece and gives back
// the datagram scapy fragmented, headers and checksums included.
TEST_F(FragTest, ReassemblesInAnyOrder) {
  struct Case {
    const char* sample;
    std::vector<int> order;  // indexes into the fragments; -1 all in order, -2 the last first
  };
  const Case cases[] = {
      {"v4", {-1}},        {"v4", {2, 1, 0}},         {"v4", {1, 2, 0}},   {"v4tcp", {2, 0, 1}},
      {"v4tiny", {-1}},    {"v4tiny", {8, 7, 6, 5, 4, 3, 2, 1, 0}},         {"v4options", {1, 0, 2}},
      {"v6", {-1}},        {"v6", {2, 0, 1}},         {"v6destopt", {1, 2, 0}}, {"v6hop", {2, 1, 0}},
      // The last fragment, far out, waits in a copy of its own while the
      // others fill the datagram's buffer as they come.
      {"v4big", {-1}},     {"v4big", {-2}},
  };
  for (const Case& c : cases) {
    const Sample& s = Samples().at(c.sample);
    std::vector<int> order = c.order;
    if (order[0] < 0) {
      bool last_first = order[0] == -2;
      order.clear();
      if (last_first) order.push_back(int(s.frags.size()) - 1);
      for (size_t i = 0; i + (last_first ? 1 : 0) < s.frags.size(); ++i) order.push_back(int(i));
    }
    SCOPED_TRACE(std::string(c.sample) + " in " + std::to_string(order.size()) + " pieces, first " +
                 std::to_string(order[0]));
    ASSERT_EQ(order.size(), s.frags.size());
    for (size_t i = 0; i < order.size(); ++i) {
      Out o = Feed(s.frags[size_t(order[i])]);
      if (i + 1 < order.size()) {
        EXPECT_EQ(o.action, PF_DROP);
        EXPECT_EQ(o.reason, s.whole[0] >> 4 == 6 ? PFRES_FRAGQ6 : PFRES_FRAGQ4);
        EXPECT_TRUE(o.whole.empty());
      } else {
        EXPECT_EQ(o.action, PF_PASS);
        EXPECT_EQ(o.whole, s.whole);
      }
    }
    EXPECT_EQ(Queued(), 0u);
    EXPECT_EQ(kif()->frag_buf_bytes, 0u);
  }
}

// The UDP length of a first fragment only sizes the datagram's buffer: one
// that is too short, too long or impossible still gives back the datagram
// as it came, in order or with the last fragment first.  Lone first
// fragments that announce 64 KB get such buffers only within the
// instance's budget, and every buffer is given back.
TEST_F(FragTest, AnnouncedLengthsOnlySizeTheBuffer) {
  const Sample& s = Samples().at("v4big");  // 20000 bytes of UDP data in 1480-byte fragments
  const uint16_t real = uint16_t(s.whole[24] << 8 | s.whole[25]);
  for (uint16_t announced : {real, uint16_t(real - 3000), uint16_t(real + 3000), uint16_t(0xffff), uint16_t(9)}) {
    for (bool last_first : {false, true}) {
      SCOPED_TRACE(std::to_string(announced) + (last_first ? " last first" : " in order"));
      std::vector<Bytes> frags = s.frags;
      Bytes whole = s.whole;
      frags[0][24] = whole[24] = uint8_t(announced >> 8);
      frags[0][25] = whole[25] = uint8_t(announced);
      if (last_first) std::rotate(frags.begin(), frags.end() - 1, frags.end());
      Out o;
      for (const Bytes& f : frags) o = Feed(f);
      EXPECT_EQ(o.action, PF_PASS);
      EXPECT_EQ(o.whole, whole);
      EXPECT_EQ(kif()->frag_buf_bytes, 0u);
    }
  }

  Bytes first = s.frags[0];
  first[24] = 0xfd, first[25] = 0xe8;  // 65000
  constexpr uint32_t kLone = 40;
  for (uint32_t id = 0; id < kLone; ++id) {
    first[4] = 0x70, first[5] = uint8_t(id);
    ASSERT_EQ(Feed(WithOffset(first, 0, true)).reason, PFRES_FRAGQ4);
  }
  // A megabyte for the announced lengths, four times the bytes held for
  // the rest.
  EXPECT_LE(kif()->frag_buf_bytes, (1u << 20) + kLone * 4 * 1480);
  pf_purge_expired_fragments(kif(), 1);
  EXPECT_EQ(kif()->frag_buf_bytes, 0u);
}

// Data already held wins over a later fragment covering it: a copy of
// the first fragment with another transport header is a duplicate, and a
// fragment overlapping two others gives only the bytes between them.
TEST_F(FragTest, OverlapsKeepWhatCameFirst) {
  const Sample& s = Samples().at("v4");
  Bytes forged = s.frags[0];
  for (size_t i = 20; i < 28; ++i) forged[i] ^= 0xff;
  EXPECT_EQ(Feed(s.frags[0]).reason, PFRES_FRAGQ4);
  EXPECT_EQ(Feed(forged).reason, PFRES_FRAGQ4);
  EXPECT_EQ(Queued(), 1u);

  // A fragment of the datagram's own bytes 496..1496 overlaps the first
  // fragment (it is cut) and the second (which is cut in turn).
  const Bytes& w = s.whole;
  Bytes mid(w.begin(), w.begin() + 20);
  mid.insert(mid.end(), w.begin() + 20 + 496, w.begin() + 20 + 1496);
  mid[2] = uint8_t((20 + 1000) >> 8);
  mid[3] = uint8_t(20 + 1000);
  mid = WithOffset(mid, 496 / 8, true);
  EXPECT_EQ(Feed(s.frags[2]).reason, PFRES_FRAGQ4);
  EXPECT_EQ(Feed(mid).reason, PFRES_FRAGQ4);
  Out o = Feed(s.frags[1]);
  ASSERT_EQ(o.action, PF_PASS);
  EXPECT_EQ(o.whole, s.whole);
  EXPECT_EQ(Queued(), 0u);

  // The same over data held in copies of their own: a fragment ending inside
  // the far last fragment cuts it, and the fragments before fill the rest.
  const Sample& b = Samples().at("v4big");
  const Bytes& last = b.frags.back();
  uint32_t last_off = uint32_t((last[6] << 8 | last[7]) & IP_OFFMASK) * 8;
  Bytes cover(b.whole.begin(), b.whole.begin() + 20);
  cover.insert(cover.end(), b.whole.begin() + 20 + last_off - 512, b.whole.begin() + 20 + last_off + 256);
  cover[2] = uint8_t((20 + 768) >> 8);
  cover[3] = uint8_t(20 + 768);
  cover = WithOffset(cover, uint16_t((last_off - 512) / 8), true);
  EXPECT_EQ(Feed(last).reason, PFRES_FRAGQ4);
  EXPECT_EQ(Feed(cover).reason, PFRES_FRAGQ4);
  for (size_t i = 0; i + 1 < b.frags.size(); ++i) o = Feed(b.frags[i]);
  ASSERT_EQ(o.action, PF_PASS);
  EXPECT_EQ(o.whole, b.whole);
  EXPECT_EQ(Queued(), 0u);

  // IPv6: a piece of the datagram's own bytes between the fragments cuts
  // its front where an earlier fragment holds the bytes, cuts the next one
  // or takes the place of one it covers.
  const Sample& s6 = Samples().at("v6");
  auto off6 = [](const Bytes& f) { return uint32_t((f[42] << 8 | f[43]) & 0xfff8); };
  const uint32_t o1 = off6(s6.frags[1]), o2 = off6(s6.frags[2]), a = (o1 / 2) & ~7u;
  auto piece6 = [&](uint32_t off, uint32_t len) {
    Bytes f(s6.frags[1].begin(), s6.frags[1].begin() + 48);
    f.reserve(f.size() + len);
    f.insert(f.end(), s6.whole.begin() + 40 + off, s6.whole.begin() + 40 + off + len);
    f[4] = uint8_t((8 + len) >> 8);
    f[5] = uint8_t(8 + len);
    f[42] = uint8_t(off >> 8);
    f[43] = uint8_t(off | 1);  // more fragments
    return f;
  };
  struct Case6 {
    const char* name;
    std::vector<Bytes> feed;  // all but the last wait
  };
  const Case6 cases6[] = {
      {"cut front and next", {s6.frags[0], s6.frags[1], piece6(a, o1), s6.frags[2]}},
      {"covers the next", {s6.frags[1], piece6(a, o2 - a), s6.frags[0], s6.frags[2]}},
  };
  for (const Case6& c : cases6) {
    SCOPED_TRACE(c.name);
    for (size_t i = 0; i + 1 < c.feed.size(); ++i) EXPECT_EQ(Feed(c.feed[i]).reason, PFRES_FRAGQ6) << i;
    o = Feed(c.feed.back());
    ASSERT_EQ(o.action, PF_PASS);
    EXPECT_EQ(o.whole, s6.whole);
    EXPECT_EQ(Queued(), 0u);
  }
}

// Fragments no datagram can hold are dropped as bad; one beyond the end
// that the last fragment fixed throws the whole datagram away.
TEST_F(FragTest, BadFragmentsAreDropped) {
  const Sample& s = Samples().at("v4");
  Bytes odd(s.frags[0].begin(), s.frags[0].end() - 3);
  odd[2] = uint8_t(odd.size() >> 8);
  odd[3] = uint8_t(odd.size());
  odd = WithOffset(odd, 0, true);  // more fragments, length not a multiple of 8
  Out o = Feed(odd);
  EXPECT_EQ(o.action, PF_DROP);
  EXPECT_EQ(o.reason, PFRES_FRAG);

  Bytes far = WithOffset(s.frags[1], 0x1fff, false);  // ends past 65535
  EXPECT_EQ(Feed(far).reason, PFRES_FRAG);

  Bytes hdr_short = s.frags[0];
  hdr_short[0] = 0x44;  // a 16-byte header
  EXPECT_EQ(Feed(hdr_short).reason, PFRES_NORM);
  EXPECT_EQ(Queued(), 0u);

  EXPECT_EQ(Feed(s.frags[0]).reason, PFRES_FRAGQ4);
  EXPECT_EQ(Feed(s.frags[2]).reason, PFRES_FRAGQ4);  // the last: the end is fixed
  Bytes beyond = WithOffset(s.frags[1], uint16_t(3000 / 8), true);
  EXPECT_EQ(Feed(beyond).reason, PFRES_FRAG);
  EXPECT_EQ(Queued(), 0u) << "the datagram goes with the bad fragment";
  EXPECT_EQ(Feed(s.frags[1]).reason, PFRES_FRAGQ4);  // starts a datagram afresh

  // IPv6: a fragment ending after the last is bad, and the rest waits.
  const Sample& s6 = Samples().at("v6");
  EXPECT_EQ(Feed(s6.frags[2]).reason, PFRES_FRAGQ6);
  Bytes past = s6.frags[1];
  past[40 + 3] = uint8_t(past[40 + 3] | 1);
  past[40 + 2] = 0x1f;  // offset far past the last fragment's end
  o = Feed(past);
  EXPECT_EQ(o.action, PF_DROP);
  EXPECT_EQ(o.reason, PFRES_FRAG);
  EXPECT_EQ(kif()->frent6_cnt, 1u);
}

// Incomplete datagrams expire by the fragment timeout on the purge; the
// entry limit drops fragments beyond it until the purge makes room.
TEST_F(FragTest, ExpiryAndLimit) {
  const Sample& s = Samples().at("v4");
  const Sample& s6 = Samples().at("v6");
  Feed(s.frags[0]);
  Feed(s6.frags[0]);
  Advance(20);
  pf_purge_expired_fragments(kif(), 0);
  pf_purge_expired_fragments6(kif(), 0);
  EXPECT_EQ(Queued(), 2u);
  Advance(11);
  pf_purge_expired_fragments(kif(), 0);
  pf_purge_expired_fragments6(kif(), 0);
  EXPECT_EQ(Queued(), 0u);
  // The rest alone does not complete the expired datagram.
  EXPECT_EQ(Feed(s.frags[1]).reason, PFRES_FRAGQ4);
  EXPECT_EQ(Feed(s.frags[2]).reason, PFRES_FRAGQ4);
  pf_purge_expired_fragments(kif(), 1);

  // First fragments of datagrams 0 to 4999, then one more, which the
  // entry limit refuses.
  auto fill = [&] {
    Bytes f = s.frags[0];
    for (uint32_t id = 0; id <= 5000; ++id) {
      f[4] = uint8_t(id >> 8);
      f[5] = uint8_t(id);
      if (kif()->frent_cnt == 5000) return Feed(WithOffset(f, 0, true)).reason;
      if (Feed(WithOffset(f, 0, true)).reason != PFRES_FRAGQ4) return uint16_t(0xffff);
    }
    return uint16_t(0);
  };
  EXPECT_EQ(fill(), PFRES_MEMORY);
  EXPECT_EQ(kif()->frent_cnt, 5000u);
  Advance(31);
  pf_purge_expired_fragments(kif(), 0);
  EXPECT_EQ(kif()->frent_cnt, 0u);
  // Entries the purge kept for reuse still count against the limit once
  // taken again: the limit is where it was.
  EXPECT_GT(kif()->frent_spare_cnt, 0u);
  EXPECT_EQ(fill(), PFRES_MEMORY);
  EXPECT_EQ(kif()->frent_cnt, 5000u);
  EXPECT_EQ(pf_frent_pl->inuse, 5000u);
}

// Through the filter entry: the fragments before the last are dropped as
// queued; the rules see the whole datagram with its ports (a rule on the
// UDP port passes it and its state takes it), and it leaves cut again into
// the fragments it came in, byte for byte.
TEST_F(FragTest, FilterSeesWholeDatagramsAndPassesThemCutAgain) {
  ASSERT_EQ(Load({{.id = 1, .action = PF_PASS, .proto = 17, .dport_op = PF_OP_EQ, .dport = {53, 0}, .keep_state = 1},
                  {.id = 2, .action = PF_PASS, .af = PF_AF_INET6, .proto = 17, .dport_op = PF_OP_EQ,
                   .dport = {53, 0}, .keep_state = 1},
                  {.id = 3, .action = PF_DROP}}),
            0);
  Bytes eth4 = UdpFrame(Ip{.src = "10.0.0.1", .dst = "192.0.2.7"}, 1, 2, {});
  Bytes eth6 = UdpFrame(Ip{.v6 = true, .src = "2001:db8::1", .dst = "2001:db8::7"}, 1, 2, {});
  for (const char* name : {"v4", "v6", "v6destopt"}) {
    SCOPED_TRACE(name);
    const Sample& smp = Samples().at(name);
    bool v6 = smp.whole[0] >> 4 == 6;
    const Bytes& eth = v6 ? eth6 : eth4;
    auto framed = [&](const Bytes& ip) {
      Bytes f(eth.begin(), eth.begin() + 14);
      f.insert(f.end(), ip.begin(), ip.end());
      return f;
    };
    uint64_t queued = Reason(v6 ? PFRES_FRAGQ6 : PFRES_FRAGQ4);
    for (size_t i = 0; i + 1 < smp.frags.size(); ++i) {
      EXPECT_EQ(Send(framed(smp.frags[i]), PF_IN).disposition, uint32_t(PF_DISP_DROP));
    }
    EXPECT_EQ(Reason(v6 ? PFRES_FRAGQ6 : PFRES_FRAGQ4), queued + smp.frags.size() - 1);

    hxk_PktList list;
    hxk_PktListInit(&list);
    hxk_PktListAppendPkt(&list, hxk::net::PacketFromBytes(framed(smp.frags.back())));
    lumo_pkt_result result{};
    lumo_flow_record flow{};
    ASSERT_EQ(PFFilterPacket(glue_, &list, PF_IN, 0, &result, 0, &flow), HXK_OK);
    EXPECT_EQ(result.disposition, uint32_t(PF_DISP_PASS));
    EXPECT_EQ(result.rule_id, v6 ? 2u : 1u);
    std::vector<Bytes> out;
    while (hxk_Pkt* p = hxk_PktListPopFirstPkt(&list)) {
      out.push_back(hxk::net::PacketBytes(p));
      hxk_PktRelease(p);
    }
    ASSERT_EQ(out.size(), smp.frags.size());
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], framed(smp.frags[i])) << "piece " << i;
  }
  EXPECT_EQ(States(), 2u);  // the two IPv6 datagrams are one UDP flow
  EXPECT_EQ(Queued(), 0u);
}

// Scrub rules loaded by command: the first that matches decides.  One
// clears the don't-fragment bit and raises the TTL of a host's packets
// (the header checksum follows), one exempts another host, whose
// fragments then reach the filter unreassembled; the default scrubs the
// rest.
TEST_F(FragTest, ScrubRulesChooseTheTreatment) {
  pf_rule tune = MakeRule({.id = 10, .action = PF_SCRUB, .src = "10.0.0.1/32"});
  tune.rule_flag |= PFRULE_NODF;
  tune.min_ttl = 100;
  pf_rule exempt = MakeRule({.id = 11, .action = PF_NOSCRUB, .src = "10.0.0.2/32"});
  ASSERT_EQ(CommitScrub(kif(), {tune, exempt}), 0);

  Bytes sent = UdpFrame(Ip{.src = "10.0.0.1", .dst = "192.0.2.7", .ttl = 3, .frag = IP_DF}, 4000, 53, {1, 2, 3});
  ASSERT_EQ(Load({{.id = 1, .action = PF_PASS}}), 0);
  Bytes out;
  ASSERT_EQ(Send(sent, PF_OUT, 0, &out).disposition, uint32_t(PF_DISP_PASS));
  Bytes rebuilt = UdpFrame(Ip{.src = "10.0.0.1", .dst = "192.0.2.7", .ttl = 100}, 4000, 53, {1, 2, 3});
  EXPECT_EQ(out, rebuilt);

  // The exempt host's fragment is not queued; another's is.
  const Sample& s = Samples().at("v4");
  Bytes frag = s.frags[0];
  memcpy(&frag[12], "\x0a\x00\x00\x02", 4);
  frag = WithOffset(frag, 0, true);
  EXPECT_EQ(Feed(frag).action, PF_PASS);
  EXPECT_EQ(Feed(s.frags[0]).reason, PFRES_FRAGQ4);
  EXPECT_EQ(Queued(), 1u);

  // A scrub that crops fragments queues none of them.
  pf_rule crop = MakeRule({.id = 12, .action = PF_SCRUB});
  crop.rule_flag |= PFRULE_FRAGCROP;
  ASSERT_EQ(CommitScrub(kif(), {crop}), 0);
  Out o = Feed(s.frags[1]);
  EXPECT_EQ(o.action, PF_DROP);
  EXPECT_EQ(o.reason, PFRES_NORM);
  EXPECT_EQ(Queued(), 1u);
}

}  // namespace
}  // namespace lumo::testing
