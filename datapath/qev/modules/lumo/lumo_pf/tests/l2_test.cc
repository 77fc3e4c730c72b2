// Layer-2 filtering through the filter entry: rules on MAC addresses and
// ethertypes, the result cache and its generation, MAC spoof protection
// and the ARP check against the spoofguard addresses.
#include <cstring>

#include "engine_fixture.h"
#include "hxk/pkt_host.h"

namespace lumo::testing {
namespace {

using Mac = std::array<uint8_t, 6>;
const Mac kVm = {0x02, 0, 0, 0, 0, 0x01};  // the source of Frame()'s frames
const Mac kPeer = {0x02, 0, 0, 0, 0, 0x02};
const Mac kOther = {0x02, 0, 0, 0, 0, 0x09};

Bytes EthFrame(const Mac& dst, const Mac& src, uint16_t type, const Bytes& payload) {
  Bytes f(dst.begin(), dst.end());
  f.reserve(f.size() + src.size());
  f.insert(f.end(), src.begin(), src.end());
  f.push_back(uint8_t(type >> 8));
  f.push_back(uint8_t(type));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// An ARP packet: hardware type and length, operation, sender MAC and IPv4.
Bytes Arp(uint16_t hrd, uint8_t hln, uint16_t op, const Mac& sha, const std::string& spa) {
  Bytes a = {uint8_t(hrd >> 8), uint8_t(hrd), 0x08, 0x00, hln, 4, uint8_t(op >> 8), uint8_t(op)};
  a.reserve(a.size() + sha.size());
  a.insert(a.end(), sha.begin(), sha.end());
  pf_addr ip = Addr(spa);
  a.insert(a.end(), reinterpret_cast<uint8_t*>(&ip), reinterpret_cast<uint8_t*>(&ip) + 4);
  a.insert(a.end(), 6, 0);
  pf_addr target = Addr("10.0.0.2");
  a.insert(a.end(), reinterpret_cast<uint8_t*>(&target), reinterpret_cast<uint8_t*>(&target) + 4);
  return a;
}

struct L2Rule {
  uint32_t id;
  uint8_t action = PF_DROP;
  uint8_t dir = 0;
  uint16_t ethertype = 0;  // host order; 0 any
  bool ethertype_not = false;
  const Mac* src = nullptr;
  bool src_not = false;
  const Mac* dst = nullptr;
  bool own_mac = false;  // the destination is the filter's own MAC
  uint8_t quick = 1;
  uint8_t log = 0;
};

pf_rule MakeL2(const L2Rule& d) {
  pf_rule r = MakeRule({.id = d.id, .action = d.action, .dir = d.dir, .af = PF_AF_LINK, .log = d.log,
                        .quick = d.quick});
  r.ethertype = pf_htons(d.ethertype);
  r.ethertype_not = d.ethertype_not;
  auto mac = [](pf_rule_addr* ep, const Mac* m) {
    if (!m) return;
    ep->addr.type = PF_ADDR_ADDRMASK;
    memset(&ep->addr.v.a, 0, sizeof ep->addr.v.a);
    memcpy(&ep->addr.v.a.addr, m->data(), 6);
    memset(&ep->addr.v.a.mask, 0xff, 6);
  };
  mac(&r.src, d.src);
  r.src.neg = d.src_not;
  mac(&r.dst, d.dst);
  if (d.own_mac) r.dst.addr.iflags |= PFI_AFLAG_OWN_MAC;
  return r;
}

class L2Test : public EngineFixture {
 protected:
  int LoadL2(const std::vector<L2Rule>& l2) {
    std::vector<pf_rule> rules;
    for (const auto& d : l2) rules.push_back(MakeL2(d));
    return CommitRules(kif(), {MakeRule({.id = 100, .action = PF_PASS, .af = 0})}, true, rules);
  }
  uint64_t Reported() { return glue_->l2_reported; }
  Bytes Ipv4(const Mac& src) {
    Bytes f = TcpFrame(Ip{.src = "10.0.0.1", .dst = "10.0.0.2"}, Tcp{});
    memcpy(f.data() + 6, src.data(), 6);
    return f;
  }
  void Guard() {
    struct {
      pfioc_sg_addrs h;
      pfr_addr a[1];
    } sg{};
    memcpy(sg.h.mac, kVm.data(), 6);
    sg.h.count = 1;
    sg.h.esize = sizeof(pfr_addr);
    sg.a[0] = AddrRec("10.0.0.1");
    ASSERT_EQ(pfioctl(kif(), nullptr, DIOCSETSPOOFGUARDADDRS, &sg, 2, nullptr), 0);
    pfioc_sg_ctl ctl{};
    ctl.enable = 1;
    ASSERT_EQ(pfioctl(kif(), nullptr, DIOCSETSPOOFGUARDCTL, &ctl, 2, nullptr), 0);
  }
};

// Rules match MAC addresses and ethertypes; drops and passed non-IP frames
// are reported, passed IP frames are not.
TEST_F(L2Test, RulesMatchMacsAndEthertypes) {
  ASSERT_EQ(LoadL2({{.id = 1, .ethertype = 0x88cc},
                    {.id = 2, .src = &kOther},
                    {.id = 3, .dir = PF_IN, .dst = &kOther},
                    {.id = 4, .ethertype = 0x88b5, .ethertype_not = true, .src = &kPeer},
                    {.id = 5, .action = PF_PASS}}),
            0);
  EXPECT_TRUE(kif()->flags & PF_KIF_FLAG_L2_RULES_PRESENT);
  struct Case {
    const char* what;
    Bytes frame;
    int dir;
    uint32_t disp;
    uint32_t rule;
    bool reported;
  };
  const Case cases[] = {
      {"IPv4 from the VM", Ipv4(kVm), PF_OUT, PF_DISP_PASS, 100, false},
      {"LLDP", EthFrame(kPeer, kVm, 0x88cc, Bytes(46, 0)), PF_OUT, PF_DISP_DROP, 1, true},
      {"802.3 length misses the ethertype rule", EthFrame(kPeer, kVm, 46, Bytes(46, 0)), PF_OUT, PF_DISP_PASS, 5,
       true},
      {"IPv4 from a blocked MAC", Ipv4(kOther), PF_IN, PF_DISP_DROP, 2, true},
      {"to a blocked MAC, inbound", EthFrame(kOther, kPeer, 0x88b5, Bytes(46, 0)), PF_IN, PF_DISP_DROP, 3, true},
      {"to a blocked MAC, outbound", EthFrame(kOther, kVm, 0x88b5, Bytes(46, 0)), PF_OUT, PF_DISP_PASS, 5, true},
      {"negated ethertype, other type", EthFrame(kVm, kPeer, 0x88b6, Bytes(46, 0)), PF_IN, PF_DISP_DROP, 4, true},
      {"negated ethertype, that type", EthFrame(kVm, kPeer, 0x88b5, Bytes(46, 0)), PF_IN, PF_DISP_PASS, 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t before = Reported();
    Verdict v = Send(c.frame, c.dir);
    EXPECT_EQ(v.disposition, c.disp);
    EXPECT_EQ(v.rule_id, c.rule);
    EXPECT_EQ(Reported() - before, c.reported ? 1u : 0u);
  }
  // Lookup-only probes and service-insertion filters skip the layer.
  lumo_pkt_result res{};
  hxk_PktList list;
  hxk_PktListInit(&list);
  Bytes lldp = EthFrame(kPeer, kVm, 0x88cc, Bytes(46, 0));
  hxk_PktListAppendPkt(&list, hxk::net::PacketFromBytes(lldp));
  ASSERT_EQ(PFFilterPacket(glue_, &list, PF_OUT, 0, &res, 1, nullptr), HXK_OK);
  EXPECT_EQ(res.disposition, PF_DISP_PASS);
  while (hxk_Pkt* p = hxk_PktListPopFirstPkt(&list)) hxk_PktRelease(p);
  // Without layer-2 rules the flag goes and nothing is filtered there.
  ASSERT_EQ(LoadL2({}), 0);
  EXPECT_FALSE(kif()->flags & PF_KIF_FLAG_L2_RULES_PRESENT);
  EXPECT_EQ(Send(lldp, PF_OUT).disposition, PF_DISP_PASS);
}

// A repeated frame is answered from the cache; a commit makes the cached
// answers stale.
TEST_F(L2Test, CachedResultsLastUntilTheNextCommit) {
  ASSERT_EQ(LoadL2({{.id = 1, .ethertype = 0x88cc}, {.id = 2, .action = PF_PASS}}), 0);
  Bytes lldp = EthFrame(kPeer, kVm, 0x88cc, Bytes(46, 0));
  auto evaluations = [&] {
    pf_ruleset* rs = pf_find_ruleset(kif(), kL2Anchor);
    return rs ? rs->rules[PF_RULESET_FILTER].active.ptr->first->evaluations : 0;
  };
  EXPECT_EQ(Send(lldp, PF_OUT).disposition, PF_DISP_DROP);
  uint64_t walked = evaluations();
  EXPECT_EQ(Send(lldp, PF_OUT).disposition, PF_DISP_DROP);
  EXPECT_EQ(Send(lldp, PF_OUT).disposition, PF_DISP_DROP);
  EXPECT_EQ(evaluations(), walked) << "answered from the cache";
  EXPECT_EQ(Send(lldp, PF_IN).disposition, PF_DISP_DROP);
  EXPECT_EQ(evaluations(), walked + 1) << "the direction is part of the key";

  ASSERT_EQ(LoadL2({{.id = 1, .action = PF_PASS, .ethertype = 0x88cc}, {.id = 2}}), 0);
  Verdict v = Send(lldp, PF_OUT);
  EXPECT_EQ(v.disposition, PF_DISP_PASS);
  EXPECT_EQ(v.rule_id, 1u);
}

// With spoof protection on, a foreign source MAC is dropped before the
// rules, and outbound ARP must name the VM's MAC and one of its addresses.
TEST_F(L2Test, SpoofProtectionChecksMacsAndArp) {
  ASSERT_EQ(LoadL2({{.id = 1, .action = PF_PASS, .log = 1}}), 0);
  Guard();
  const uint64_t* arp = kif()->arp_counters;
  struct Case {
    const char* what;
    Bytes frame;
    uint32_t disp;
    uint32_t rule;
    int counter;  // the ARP counter raised
  };
  const Case cases[] = {
      {"reply from the VM", EthFrame(kPeer, kVm, 0x0806, Arp(1, 6, 2, kVm, "10.0.0.1")), PF_DISP_PASS, 1, 4},
      {"foreign sender MAC", EthFrame(kPeer, kVm, 0x0806, Arp(1, 6, 2, kOther, "10.0.0.1")), PF_DISP_DROP, 11, 2},
      {"foreign sender IP", EthFrame(kPeer, kVm, 0x0806, Arp(1, 6, 1, kVm, "10.0.0.7")), PF_DISP_DROP, 12, 3},
      {"IEEE 802 with 8-byte addresses", EthFrame(kPeer, kVm, 0x0806, Arp(6, 8, 1, kOther, "10.0.0.7")),
       PF_DISP_PASS, 1, 1},
      {"Ethernet with 8-byte addresses", EthFrame(kPeer, kVm, 0x0806, Arp(1, 8, 1, kVm, "10.0.0.1")), PF_DISP_DROP,
       10, 0},
      {"cut short", EthFrame(kPeer, kVm, 0x0806, Bytes{0, 1, 8, 0}), PF_DISP_DROP, 10, 0},
      // Dropped for its source MAC; the ARP check still looks at it.
      {"foreign source MAC", EthFrame(kPeer, kOther, 0x0806, Arp(1, 6, 2, kVm, "10.0.0.1")), PF_DISP_DROP, 11, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t counts[5];
    memcpy(counts, arp, sizeof counts);
    Verdict v = Send(c.frame, PF_OUT);
    EXPECT_EQ(v.disposition, c.disp);
    EXPECT_EQ(v.rule_id, c.rule);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(arp[i] - counts[i], i == c.counter ? 1u : 0u) << i;
  }
  EXPECT_EQ(kif()->l2_spoofguard_drops, 1u);
  EXPECT_EQ(Reason(PFRES_SPOOFGUARD), 1u) << "the MAC drop; ARP refusals count in their own counters";
  // Inbound ARP is not checked.
  EXPECT_EQ(Send(EthFrame(kVm, kOther, 0x0806, Arp(1, 6, 2, kOther, "10.0.0.7")), PF_IN).disposition, PF_DISP_PASS);
  // An IPv4 frame from a foreign MAC, too.
  EXPECT_EQ(Send(Ipv4(kOther), PF_OUT).disposition, PF_DISP_DROP);
  EXPECT_EQ(kif()->l2_spoofguard_drops, 2u);
}

// A destination flagged as the filter's own MAC is its spoofguard MAC, not
// the frame's destination; a new own MAC makes cached answers stale.
TEST_F(L2Test, OwnMacStandsForTheFilter) {
  ASSERT_EQ(LoadL2({{.id = 1, .dir = PF_IN, .dst = &kVm, .own_mac = true}, {.id = 2, .action = PF_PASS}}), 0);
  Bytes to_peer = EthFrame(kPeer, kOther, 0x88b5, Bytes(46, 0));
  EXPECT_EQ(Send(to_peer, PF_IN).disposition, PF_DISP_PASS) << "no own MAC yet";
  Guard();
  EXPECT_EQ(Send(to_peer, PF_IN).disposition, PF_DISP_DROP) << "the frame's own destination does not matter";
  pfioc_sg_ctl ctl{};
  ctl.enable = 1;
  memcpy(ctl.mac, kOther.data(), 6);
  ASSERT_EQ(pfioctl(kif(), nullptr, DIOCSETSPOOFGUARDCTL, &ctl, 2, nullptr), 0);
  EXPECT_EQ(Send(to_peer, PF_IN).disposition, PF_DISP_PASS) << "the MAC moved on";
}

}  // namespace
}  // namespace lumo::testing
