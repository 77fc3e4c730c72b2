// Address translation: incremental rewrites against frames built afresh
// with the new addresses, address choice from pools, and port choice
// against the states of real traffic.
#include <arpa/inet.h>

#include <atomic>
#include <set>
#include <thread>
#include <string>

#include "engine_fixture.h"
#include "lumo_pf/pf_lb.h"

namespace lumo::testing {
namespace {

constexpr size_t kL3 = 14;

pf_addr* AddrAt(Bytes& f, size_t off) { return reinterpret_cast<pf_addr*>(&f[off]); }
uint16_t* WordAt(Bytes& f, size_t off) { return reinterpret_cast<uint16_t*>(&f[off]); }

std::string Text(const pf_addr& a, uint8_t af) {
  char buf[64];
  inet_ntop(af == PF_AF_INET ? AF_INET : AF_INET6, &a, buf, sizeof buf);
  return buf;
}

// Rewriting source or destination address and port in place gives the
// same bytes as building the frame with the new values: IP header and
// transport checksums included.  A UDP datagram without a checksum keeps
// none.
TEST(NatRewrite, ChangeApEqualsRebuiltFrame) {
  struct Case {
    const char* name;
    bool v6;
    uint8_t proto;
    bool rewrite_src;
    bool udp_zero_sum;
  };
  const Case cases[] = {
      {"tcp4 source", false, 6, true, false},   {"tcp4 destination", false, 6, false, false},
      {"udp4 source", false, 17, true, false},  {"udp4 without checksum", false, 17, true, true},
      {"tcp6 source", true, 6, true, false},    {"udp6 destination", true, 17, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ip before{.v6 = c.v6, .src = c.v6 ? "2001:db8::1" : "10.0.0.1", .dst = c.v6 ? "2001:db8:1::2" : "192.0.2.7"};
    Ip after = before;
    std::string moved = c.v6 ? "2001:db8:ffff::abcd" : "203.0.113.250";
    (c.rewrite_src ? after.src : after.dst) = moved;
    uint16_t sport = 40000, dport = 443, nport = 61000;
    Tcp t{.sport = sport, .dport = dport, .flags = TH_SYN | TH_ACK, .payload = {1, 2, 3, 4, 5}};
    Tcp t2 = t;
    (c.rewrite_src ? t2.sport : t2.dport) = nport;
    Bytes f = c.proto == 6 ? TcpFrame(before, t) : UdpFrame(before, sport, dport, {9, 8, 7});
    Bytes want = c.proto == 6 ? TcpFrame(after, t2)
                              : UdpFrame(after, c.rewrite_src ? nport : sport, c.rewrite_src ? dport : nport, {9, 8, 7});
    size_t l4 = kL3 + (c.v6 ? 40 : 20);
    size_t sum_off = l4 + (c.proto == 6 ? 16 : 6);
    if (c.udp_zero_sum) {
      f[sum_off] = f[sum_off + 1] = 0;
      want[sum_off] = want[sum_off + 1] = 0;
    }
    size_t addr_off = kL3 + (c.v6 ? (c.rewrite_src ? 8 : 24) : (c.rewrite_src ? 12 : 16));
    size_t port_off = l4 + (c.rewrite_src ? 0 : 2);
    pf_addr na = Addr(moved);
    pf_change_ap(AddrAt(f, addr_off), WordAt(f, port_off), c.v6 ? nullptr : WordAt(f, kL3 + 10), WordAt(f, sum_off),
                 &na, pf_htons(nport), c.proto == 17, c.v6 ? PF_AF_INET6 : PF_AF_INET);
    EXPECT_EQ(f, want);
  }
}

// With the must-checksum mark the transport field holds the pseudo-header
// sum the platform completes later: it follows the addresses, not the port.
TEST(NatRewrite, PartialChecksumFollowsPseudoHeader) {
  auto pseudo = [](const pf_addr& s, const pf_addr& d, uint16_t len) {
    uint32_t sum = 0;
    for (int i = 0; i < 2; ++i) sum += pf_ntohs(s.addr16[i]) + pf_ntohs(d.addr16[i]);
    sum += 6 + len;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return pf_htons(uint16_t(sum));
  };
  pf_addr s = Addr("10.0.0.1"), d = Addr("198.51.100.9"), n = Addr("100.64.3.4");
  uint16_t field = pseudo(s, d, 20);
  uint16_t port = pf_htons(1234), ipsum = 0;
  pf_change_ap(&s, &port, &ipsum, &field, &n, pf_htons(4321), 0, PF_AF_INET, M_MUSTCSUM);
  EXPECT_EQ(field, pseudo(n, d, 20));
  EXPECT_EQ(port, pf_htons(4321));
}

// The rewrite fixes each checksum in one step; it must leave the very bits
// the fix of one changed word after another leaves, over every value of
// the checksum field, so that 0x0000 and 0xffff (both zero in one's
// complement) never come apart.  Rewrites whose words are all ones or all
// zeros, and one that changes nothing, are where they could.
TEST(NatRewrite, OneStepFixEqualsWordByWordFix) {
  struct Rewrite {
    const char *from, *to;
    uint16_t port_from, port_to;
  };
  const Rewrite v4[] = {{"10.0.0.1", "203.0.113.250", 40000, 61000},
                        {"255.255.255.255", "0.0.0.0", 0xffff, 0},
                        {"0.0.0.0", "255.255.255.255", 0, 0xffff},
                        {"192.0.2.80", "192.0.2.80", 80, 80}};
  const Rewrite v6[] = {{"2001:db8::1", "2001:db8:ffff::abcd", 40000, 61000},
                        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "::", 0xffff, 0},
                        {"::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 0, 0xffff},
                        {"2001:db8::80", "2001:db8::80", 80, 80}};
  // The fix as one call per changed word.
  auto by_word = [](uint16_t sum, const pf_addr& o, const pf_addr& n, int words, uint8_t udp, uint8_t partial) {
    for (int i = 0; i < words; ++i) sum = pf_cksum_fixup(sum, o.addr16[i], n.addr16[i], udp, partial);
    return sum;
  };
  for (bool is_v6 : {false, true}) {
    const uint8_t af = is_v6 ? PF_AF_INET6 : PF_AF_INET;
    const int words = is_v6 ? 8 : 2;
    for (const Rewrite& w : is_v6 ? v6 : v4) {
      const pf_addr from = Addr(w.from), to = Addr(w.to);
      const uint16_t po = pf_htons(w.port_from), pn = pf_htons(w.port_to);
      for (uint8_t udp : {0, 1}) {
        for (uint32_t mflags : {0u, uint32_t(M_MUSTCSUM)}) {
          SCOPED_TRACE(std::string(w.from) + " -> " + w.to + (udp ? " udp" : " tcp") + (mflags ? " partial" : ""));
          const uint8_t partial = mflags ? 1 : 0;
          int wrong = 0;
          pf_addr a = from;
          uint16_t port = po;
          for (uint32_t c = 0; c <= 0xffff && wrong < 3; ++c) {
            a = from;
            port = po;
            const uint16_t ip_before = uint16_t(c ^ 0x5a5a);
            uint16_t ip_sum = ip_before, sum = uint16_t(c);
            pf_change_ap(&a, &port, &ip_sum, &sum, &to, pn, udp, af, mflags);
            // IPv6 has no header checksum: the field is left alone.
            const uint16_t want_ip = is_v6 ? ip_before : by_word(ip_before, from, to, 2, 0, 0);
            uint16_t want = by_word(uint16_t(c), from, to, words, udp, partial);
            if (!partial) want = pf_cksum_fixup(want, po, pn, udp, 0);
            if (sum != want || ip_sum != want_ip) {
              ++wrong;
              ADD_FAILURE() << "field " << c << ": transport " << sum << " want " << want << ", ip " << ip_sum
                            << " want " << want_ip;
            }
          }
          EXPECT_EQ(0, memcmp(&a, &to, is_v6 ? 16 : 4));
          EXPECT_EQ(port, pn);
        }
      }
    }
  }
}

// An ICMP error quoting a translated UDP datagram: the quoted source and
// port and the outer destination are put back; the outer and quoted IP
// checksums equal those of the frame built with the original addresses and
// the ICMP checksum holds.  The quoted UDP checksum follows the port only
// (the quote is often cut short, so its pseudo-header is not redone).
TEST(NatRewrite, ChangeIcmpEqualsRebuiltError) {
  auto error_frame = [](const std::string& inner_src, uint16_t inner_sport, const std::string& outer_dst) {
    Bytes quoted = UdpFrame(Ip{.src = inner_src, .dst = "192.0.2.53"}, inner_sport, 53, {1, 2, 3, 4});
    Bytes payload(quoted.begin() + 14, quoted.end());
    return IcmpFrame(Ip{.src = "192.0.2.53", .dst = outer_dst}, 3, 3, 0, 0, payload);
  };
  Bytes f = error_frame("203.0.113.1", 50000, "203.0.113.1");  // as it arrives, translated
  Bytes want = error_frame("10.0.0.5", 1025, "10.0.0.5");
  ASSERT_TRUE(TransportChecksumOk(f));
  size_t icmp = kL3 + 20, inner = icmp + 8, inner_l4 = inner + 20;
  pf_addr orig = Addr("10.0.0.5");
  pf_change_icmp(AddrAt(f, inner + 12), WordAt(f, inner_l4), AddrAt(f, kL3 + 16), &orig, pf_htons(1025),
                 WordAt(f, inner_l4 + 6), WordAt(f, inner + 10), WordAt(f, icmp + 2), WordAt(f, kL3 + 10), 1,
                 PF_AF_INET);
  EXPECT_TRUE(TransportChecksumOk(f));
  for (size_t off : {icmp + 2, inner_l4 + 6}) {
    for (size_t i = off; i < off + 2; ++i) want[i] = f[i];
  }
  EXPECT_EQ(f, want);
}

TEST(NatRewrite, PoolMaskAndIncrement) {
  struct Case {
    const char* pool;
    const char* mask;
    const char* addr;
    const char* masked;
    const char* next;  // addr + 1
  };
  const Case cases[] = {
      {"192.0.2.0", "255.255.255.0", "10.1.2.3", "192.0.2.3", "10.1.2.4"},
      {"192.0.2.0", "255.255.255.255", "10.255.255.255", "192.0.2.0", "11.0.0.0"},
      {"0.0.0.0", "0.0.0.0", "255.255.255.255", "255.255.255.255", "0.0.0.0"},
      {"2001:db8::", "ffff:ffff::", "fe80::1:ffff:ffff", "2001:db8::1:ffff:ffff", "fe80::2:0:0"},
      {"2001:db8::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:0", "fe80::ffff", "2001:db8::ffff", "fe80::1:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    uint8_t af = strchr(c.pool, ':') ? PF_AF_INET6 : PF_AF_INET;
    pf_addr pool = Addr(c.pool), mask = Addr(c.mask), a = Addr(c.addr), out{};
    pf_poolmask(&out, &pool, &mask, &a, af);
    EXPECT_EQ(Text(out, af), c.masked);
    pf_addr_inc(&a, af);
    EXPECT_EQ(Text(a, af), c.next);
  }
}

class NatTest : public EngineFixture {
 protected:
  void TearDown() override {
    for (pf_pooladdr* pa : owned_) delete pa;
    EngineFixture::TearDown();
  }
  // A rule whose pool holds the given entries ("a/n", "<table>", "noroute").
  pf_rule PoolRule(uint8_t type, const std::vector<std::string>& entries, uint8_t action = PF_NAT) {
    pf_rule r;
    memset(&r, 0, sizeof r);
    r.action = action;
    r.rpool.opts = type;
    r.rpool.tblidx = -1;
    memcpy(r.rpool.key, "0123456789abcdef", 16);
    auto* list = reinterpret_cast<pf_palist*>(&r.rpool.list);
    for (const std::string& e : entries) {
      auto* pa = new pf_pooladdr();
      owned_.push_back(pa);
      if (e == "noroute") {
        pa->addr.type = PF_ADDR_NOROUTE;
      } else if (e[0] == '<') {
        pa->addr.type = PF_ADDR_TABLE;
        pfr_table rec = TableRec(e.substr(1, e.size() - 2));
        pa->addr.p.tbl = pfr_lookup_table(kif(), &rec);
        EXPECT_NE(pa->addr.p.tbl, nullptr) << e;
      } else {
        pfr_addr rec = AddrRec(e);
        pa->addr.type = PF_ADDR_ADDRMASK;
        memcpy(&pa->addr.v.a.addr, &rec.pfra_u, 16);
        int bits = rec.pfra_net;
        for (int w = 0; w < 4; ++w) {
          int b = std::min(32, std::max(0, bits - 32 * w));
          pa->addr.v.a.mask.addr32[w] = b ? pf_htonl(uint32_t(0xffffffffull << (32 - b))) : 0;
        }
      }
      list->insert_tail(pa);
    }
    r.rpool.cur = list->first;
    if (!entries.empty() && r.rpool.cur->addr.type == PF_ADDR_ADDRMASK) r.rpool.counter = r.rpool.cur->addr.v.a.addr;
    return r;
  }
  std::string Map(pf_rule& r, const std::string& src) {
    pf_addr s = Addr(src), n{};
    uint8_t af = src.find(':') != std::string::npos ? PF_AF_INET6 : PF_AF_INET;
    if (pf_map_addr(kif(), af, &r, &s, &n, nullptr, nullptr) != 0) return "none";
    return Text(n, af);
  }
  std::vector<pf_pooladdr*> owned_;
};

// Each pool type over address entries, and the failures.
TEST_F(NatTest, PoolTypesChooseAddresses) {
  pf_rule fixed = PoolRule(PF_POOL_NONE, {"192.0.2.9/32"});
  EXPECT_EQ(Map(fixed, "10.0.0.1"), "192.0.2.9");

  pf_rule bitmask = PoolRule(PF_POOL_BITMASK, {"192.0.2.0/24"});
  EXPECT_EQ(Map(bitmask, "10.7.8.9"), "192.0.2.9");

  // Source hash: one answer per source, inside the pool, and spread.
  pf_rule hash = PoolRule(PF_POOL_SRCHASH, {"198.51.100.0/24"});
  std::set<std::string> seen;
  for (int i = 1; i <= 32; ++i) {
    std::string src = "10.0.0." + std::to_string(i);
    std::string got = Map(hash, src);
    EXPECT_EQ(got, Map(hash, src));
    EXPECT_EQ(got.rfind("198.51.100.", 0), 0u) << got;
    seen.insert(got);
  }
  EXPECT_GT(seen.size(), 16u);

  // Round robin walks the network, then the next entry, then wraps.
  pf_rule rr = PoolRule(PF_POOL_ROUNDROBIN, {"192.0.2.0/31", "203.0.113.5/32"});
  std::vector<std::string> got;
  for (int i = 0; i < 5; ++i) got.push_back(Map(rr, "10.0.0.1"));
  EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.0", "192.0.2.1", "203.0.113.5", "192.0.2.0", "192.0.2.1"}));

  pf_rule v6rr = PoolRule(PF_POOL_ROUNDROBIN, {"2001:db8::fe/127"});
  v6rr.rpool.counter = Addr("2001:db8::fe");
  EXPECT_EQ(Map(v6rr, "2001:db8:1::1"), "2001:db8::fe");
  EXPECT_EQ(Map(v6rr, "2001:db8:1::1"), "2001:db8::ff");
  EXPECT_EQ(Map(v6rr, "2001:db8:1::1"), "2001:db8::fe");

  pf_rule noroute = PoolRule(PF_POOL_NONE, {"noroute"});
  EXPECT_EQ(Map(noroute, "10.0.0.1"), "none");
  pf_rule empty = PoolRule(PF_POOL_NONE, {});
  EXPECT_EQ(Map(empty, "10.0.0.1"), "none");
}

// Table entries of a pool: round robin walks the table, random and fewest
// connections stay inside it, and other pool types are refused.  A rule
// with hold minutes keeps its address while it has states and for that
// long after, then moves on.
TEST_F(NatTest, TablePoolsAndKeptAddress) {
  ASSERT_EQ(ReplaceTable(kif(), "pool", {AddrRec("192.0.2.1"), AddrRec("192.0.2.2")}, "", PFR_TFLAG_PERSIST), 0);
  rw_wlock(&kif()->lock);
  pf_rule rr = PoolRule(PF_POOL_ROUNDROBIN, {"<pool>"});
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) got.push_back(Map(rr, "10.0.0.1"));
  EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.1", "192.0.2.2"}));
  for (uint8_t type : {PF_POOL_RANDOM, PF_POOL_LEASTCONN}) {
    pf_rule r = PoolRule(type, {"<pool>"});
    for (int i = 0; i < 8; ++i) {
      std::string a = Map(r, "10.0.0.1");
      EXPECT_TRUE(a == "192.0.2.1" || a == "192.0.2.2") << int(type) << " " << a;
    }
  }
  for (uint8_t type : {PF_POOL_NONE, PF_POOL_BITMASK, PF_POOL_SRCHASH}) {
    pf_rule r = PoolRule(type, {"<pool>"});
    EXPECT_EQ(Map(r, "10.0.0.1"), "none") << int(type);
  }

  pf_rule held = PoolRule(PF_POOL_ROUNDROBIN, {"<pool>"});
  held.rpool.hold_minutes = 2;
  held.idle_since = uint32_t(pf_time_second());
  std::string first = Map(held, "10.0.0.1");
  held.states = 1;
  EXPECT_EQ(Map(held, "10.0.0.9"), first);
  held.states = 0;
  EXPECT_EQ(Map(held, "10.0.0.9"), first);  // idle, but not for two minutes
  rw_wunlock(&kif()->lock);
  Advance(121);
  rw_wlock(&kif()->lock);
  EXPECT_NE(Map(held, "10.0.0.9"), first);
  rw_wunlock(&kif()->lock);
}

// A sticky look-up beside a purge that frees the source's node at every
// turn: the kept address is read while the node still exists (ASan sees
// any read of a freed node).
TEST_F(NatTest, StickyLookupBesidePurge) {
  pf_rule r = PoolRule(PF_POOL_ROUNDROBIN | PF_POOL_STICKYADDR, {"192.0.2.0/24"});
  r.src_nodes = 1;  // the purge never takes the rule's last node count: the rule is not released
  const pf_addr src = Addr("10.0.0.1"), kept = Addr("198.51.100.7");
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> turns{0};
  std::thread purger([&] {
    hxk::Host::Scope scope(host());
    while (!stop.load()) {
      pf_src_node* sn = nullptr;
      if (pf_insert_src_node(kif(), &sn, &r, &src, PF_AF_INET) == 0) {
        mtx_lock(&kif()->state_list_lock);
        sn->raddr = kept;
        mtx_unlock(&kif()->state_list_lock);
      }
      pf_purge_expired_src_nodes(kif(), 1);
      turns.fetch_add(1);
    }
  });
  // Either the kept address or one of the pool's.
  uint32_t wrong = 0;
  for (uint32_t i = 0; i < 2000000 && (i < 1000 || turns.load() < 200000); ++i) {
    pf_src_node* none = nullptr;
    pf_addr got{};
    bool ok = pf_map_addr(kif(), PF_AF_INET, &r, &src, &got, nullptr, &none) == 0;
    uint32_t host = pf_ntohl(got.addr32[0]);
    wrong += !ok || !(host == 0xc6336407u || (host >> 8) == 0xc00002u);
  }
  stop = true;
  purger.join();
  EXPECT_EQ(wrong, 0u);
}

// Port choice against the states of real traffic: a port pair some state
// holds towards the same remote end is skipped; a full range fails; the
// random-cut search still covers the whole range.
TEST_F(NatTest, SourcePortSkipsPairsInUse) {
  ASSERT_EQ(Load({{.id = 1, .action = PF_PASS, .proto = 17, .keep_state = 1}}), 0);
  // Two flows from 10.0.0.1 ports 1024 and 1025 to 192.0.2.53:53.
  for (uint16_t sp : {1024, 1025}) {
    ASSERT_EQ(Send(UdpFrame(Ip{.src = "10.0.0.1", .dst = "192.0.2.53"}, sp, 53, {1}), PF_OUT).disposition,
              uint32_t(PF_DISP_PASS));
  }
  ASSERT_EQ(States(), 2u);
  rw_rlock(&kif()->lock);
  pf_rule r = PoolRule(PF_POOL_NONE, {"10.0.0.1/32"});
  pf_addr src = Addr("10.0.0.99"), dst = Addr("192.0.2.53"), n{};
  uint16_t port = pf_htons(5555);
  struct Case {
    uint16_t low, high;
    uint16_t dport;
    int want_rc;
    uint16_t want_port;  // host order; 0: any in [low, high] not in use
  };
  const Case cases[] = {
      {1024, 1025, 53, 1, 0},       // both pairs taken
      {1025, 1024, 53, 1, 0},       // bounds swapped
      {1024, 1026, 53, 0, 1026},    // the one free port, wherever the cut falls
      {1024, 1024, 54, 0, 1024},    // another remote port: the pair is free
      {0, 0, 53, 0, 5555},          // keep the source port
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.low) + "-" + std::to_string(c.high));
    for (int round = 0; round < 8; ++round) {
      port = pf_htons(5555);
      int rc = pf_get_sport(kif(), PF_AF_INET, 17, &r, &src, &dst, pf_htons(c.dport), &n, &port, c.low, c.high,
                            nullptr);
      ASSERT_EQ(rc, c.want_rc);
      if (rc == 0) {
        EXPECT_EQ(pf_ntohs(port), c.want_port);
        EXPECT_EQ(Text(n, PF_AF_INET), "10.0.0.1");
      }
    }
  }
  // Keeping the source port that a state holds fails over to no address.
  port = pf_htons(1024);
  EXPECT_EQ(pf_get_sport(kif(), PF_AF_INET, 17, &r, &src, &dst, pf_htons(53), &n, &port, 0, 0, nullptr), 1);
  rw_runlock(&kif()->lock);
}

}  // namespace
}  // namespace lumo::testing

namespace lumo::testing {
namespace {

class NatPathTest : public NatTest {
 protected:
  void Install(const pf_rule& desc, int rs_num, uint32_t flag) {
    ASSERT_NE(InstallTranslation(kif(), desc, rs_num, flag), nullptr);
  }
  // A family's outbound packets leave from one pool address.
  void InstallSourceNat(const std::string& pool, uint8_t af) {
    pf_rule nat = PoolRule(PF_POOL_NONE, {pool}, PF_NAT);
    nat.direction = PF_OUT;
    nat.af = af;
    Install(nat, PF_RULESET_NAT, PF_KIF_FLAG_SNAT_RULES_PRESENT);
  }
};

// Source translation of an outbound TCP connection: the first packet and
// the later ones leave with the pool address and port, replies come back
// to the original host and port, every checksum right; a REJECT answers
// the address the sender used.
TEST_F(NatPathTest, NatTranslatesBothWays) {
  ASSERT_EQ(Load({{.id = 1, .action = PF_PASS, .proto = 6, .dport_op = PF_OP_EQ, .dport = {80, 0}, .keep_state = 1},
                  {.id = 2, .action = PF_REJECT, .proto = 6, .dport_op = PF_OP_EQ, .dport = {81, 0}}}),
            0);
  pf_rule nat = PoolRule(PF_POOL_NONE, {"203.0.113.1/32"}, PF_NAT);
  nat.direction = PF_OUT;
  nat.rpool.proxy_port[0] = nat.rpool.proxy_port[1] = 50000;
  Install(nat, PF_RULESET_NAT, PF_KIF_FLAG_SNAT_RULES_PRESENT);

  Ip lan{.src = "10.0.0.1", .dst = "192.0.2.7"}, wan{.src = "10.0.0.1", .dst = "192.0.2.7"};
  wan.src = "203.0.113.1";
  Bytes out;
  Verdict v = Send(TcpFrame(lan, Tcp{.sport = 40000, .dport = 80, .seq = 100, .flags = TH_SYN}), PF_OUT, 0, &out);
  ASSERT_EQ(v.disposition, uint32_t(PF_DISP_PASS));
  EXPECT_EQ(out, TcpFrame(wan, Tcp{.sport = 50000, .dport = 80, .seq = 100, .flags = TH_SYN}));
  ASSERT_EQ(States(), 1u);

  Ip back{.src = "192.0.2.7", .dst = "203.0.113.1"}, home{.src = "192.0.2.7", .dst = "10.0.0.1"};
  v = Send(TcpFrame(back, Tcp{.sport = 80, .dport = 50000, .seq = 900, .ack = 101, .flags = TH_SYN | TH_ACK}), PF_IN,
           0, &out);
  ASSERT_EQ(v.disposition, uint32_t(PF_DISP_PASS));
  EXPECT_EQ(out, TcpFrame(home, Tcp{.sport = 80, .dport = 40000, .seq = 900, .ack = 101, .flags = TH_SYN | TH_ACK}));

  v = Send(TcpFrame(lan, Tcp{.sport = 40000, .dport = 80, .seq = 101, .ack = 901, .flags = TH_ACK}), PF_OUT, 0, &out);
  ASSERT_EQ(v.disposition, uint32_t(PF_DISP_PASS));
  EXPECT_EQ(out, TcpFrame(wan, Tcp{.sport = 50000, .dport = 80, .seq = 101, .ack = 901, .flags = TH_ACK}));
  EXPECT_TRUE(TransportChecksumOk(out));

  // Revalidated under a new generation (translation looks up states beside
  // the one being validated), the connection keeps its translation.
  pfi_kif_inc_ruleset_gen(kif());
  v = Send(TcpFrame(lan, Tcp{.sport = 40000, .dport = 80, .seq = 101, .ack = 901, .flags = TH_ACK}), PF_OUT, 0, &out);
  ASSERT_EQ(v.disposition, uint32_t(PF_DISP_PASS));
  EXPECT_EQ(out, TcpFrame(wan, Tcp{.sport = 50000, .dport = 80, .seq = 101, .ack = 901, .flags = TH_ACK}));
  EXPECT_EQ(kif()->state_list.first->nat_rule->action, PF_NAT);
  EXPECT_EQ(kif()->state_list.first->ruleset_gen, kif()->ruleset_gen);

  // Port 50000 towards 192.0.2.7:80 is taken: a second host's connection
  // to the same server finds no port and is dropped.
  Ip other{.src = "10.0.0.2", .dst = "192.0.2.7"};
  v = Send(TcpFrame(other, Tcp{.sport = 40001, .dport = 80, .flags = TH_SYN}), PF_OUT);
  EXPECT_EQ(v.disposition, uint32_t(PF_DISP_DROP));
  EXPECT_EQ(States(), 1u);

  // A router's unreachable quoting the translated SYN reaches the client
  // quoting what the client sent; one quoting a port no state holds is
  // left as it is.
  auto unreachable = [](const std::string& to, const Ip& quoted_ip, uint16_t qsport) {
    Bytes q = TcpFrame(quoted_ip, Tcp{.sport = qsport, .dport = 80, .seq = 100, .flags = TH_SYN});
    Bytes quote(q.begin() + 14, q.begin() + 14 + 28);
    return IcmpFrame(Ip{.src = "198.51.100.1", .dst = to}, 3, 1, 0, 0, quote);
  };
  v = Send(unreachable("203.0.113.1", wan, 50000), PF_IN, 0, &out);
  EXPECT_EQ(v.disposition, uint32_t(PF_DISP_PASS));
  EXPECT_EQ(out, unreachable("10.0.0.1", lan, 40000));
  Bytes forged = unreachable("203.0.113.1", wan, 50001);
  Send(forged, PF_IN, 0, &out);
  EXPECT_EQ(out, forged);

  // Rejected: the packet is put back as it was sent.
  Bytes sent = TcpFrame(lan, Tcp{.sport = 40002, .dport = 81, .flags = TH_SYN});
  v = Send(sent, PF_OUT, 0, &out);
  EXPECT_EQ(v.rule_id, 2u);
  EXPECT_NE(v.disposition, uint32_t(PF_DISP_PASS));
  EXPECT_EQ(out, sent);
}

// A reject of a translated echo request answers it as translated: only
// TCP and UDP get their address and port back, the ICMP header stays whole.
TEST_F(NatPathTest, RejectedIcmpQueryStaysTranslated) {
  ASSERT_EQ(Load({{.id = 3, .action = PF_REJECT, .proto = 1}}), 0);
  InstallSourceNat("203.0.113.1/32", PF_AF_INET);
  Bytes out;
  Verdict v = Send(IcmpFrame(Ip{.src = "10.0.0.1", .dst = "192.0.2.7"}, 8, 0, 77, 1, {5, 6}), PF_OUT, 0, &out);
  EXPECT_EQ(v.rule_id, 3u);
  EXPECT_EQ(v.disposition, uint32_t(PF_DISP_REJECT));
  ASSERT_EQ(out.size(), 14u + 20 + 10);
  uint16_t id = uint16_t(out[14 + 24] << 8 | out[14 + 25]);
  EXPECT_EQ(out, IcmpFrame(Ip{.src = "203.0.113.1", .dst = "192.0.2.7"}, 8, 0, id, 1, {5, 6}));
}

// Echo through a NAT rule with a port range: the request leaves with the
// pool address and a new identifier, the reply comes back to the host's
// own address and identifier; IPv6 echo moves the address only.
TEST_F(NatPathTest, IcmpQueriesAreTranslated) {
  ASSERT_EQ(Load({{.id = 1, .action = PF_PASS, .proto = 1, .keep_state = 1},
                  {.id = 2, .action = PF_PASS, .af = PF_AF_INET6, .proto = 58, .keep_state = 1}}),
            0);
  InstallSourceNat("203.0.113.1/32", PF_AF_INET);
  InstallSourceNat("2001:db8:ff::1/128", PF_AF_INET6);

  Bytes out;
  Verdict v = Send(IcmpFrame(Ip{.src = "10.0.0.1", .dst = "192.0.2.7"}, 8, 0, 77, 1, {5, 6}), PF_OUT, 0, &out);
  ASSERT_EQ(v.disposition, uint32_t(PF_DISP_PASS));
  ASSERT_EQ(out.size(), 14u + 20 + 10);
  uint16_t id = uint16_t(out[14 + 24] << 8 | out[14 + 25]);
  EXPECT_EQ(out, IcmpFrame(Ip{.src = "203.0.113.1", .dst = "192.0.2.7"}, 8, 0, id, 1, {5, 6}));
  v = Send(IcmpFrame(Ip{.src = "192.0.2.7", .dst = "203.0.113.1"}, 0, 0, id, 1, {5, 6}), PF_IN, 0, &out);
  ASSERT_EQ(v.disposition, uint32_t(PF_DISP_PASS));
  EXPECT_EQ(out, IcmpFrame(Ip{.src = "192.0.2.7", .dst = "10.0.0.1"}, 0, 0, 77, 1, {5, 6}));

  // An error quoting the request is matched to the request's state (the
  // quoted identifier on the local side, the request's type and direction
  // on the remote side) and put back; one quoting another identifier is not.
  auto exceeded = [](const std::string& to, const std::string& from, uint16_t qid) {
    Bytes q = IcmpFrame(Ip{.src = from, .dst = "192.0.2.7"}, 8, 0, qid, 1, {5, 6});
    return IcmpFrame(Ip{.src = "198.51.100.1", .dst = to}, 11, 0, 0, 0, Bytes(q.begin() + 14, q.begin() + 14 + 28));
  };
  v = Send(exceeded("203.0.113.1", "203.0.113.1", id), PF_IN, 0, &out);
  ASSERT_EQ(v.disposition, uint32_t(PF_DISP_PASS));
  EXPECT_EQ(out, exceeded("10.0.0.1", "10.0.0.1", 77));
  Bytes stray = exceeded("203.0.113.1", "203.0.113.1", uint16_t(id + 1));
  Send(stray, PF_IN, 0, &out);
  EXPECT_EQ(out, stray);

  Ip lan6{.v6 = true, .src = "fd00::1", .dst = "2001:db8:1::7"};
  Ip wan6{.v6 = true, .src = "2001:db8:ff::1", .dst = "2001:db8:1::7"};
  v = Send(IcmpFrame(lan6, 128, 0, 9, 1), PF_OUT, 0, &out);
  ASSERT_EQ(v.disposition, uint32_t(PF_DISP_PASS));
  EXPECT_EQ(out, IcmpFrame(wan6, 128, 0, 9, 1));
  v = Send(IcmpFrame(Ip{.v6 = true, .src = "2001:db8:1::7", .dst = "2001:db8:ff::1"}, 129, 0, 9, 1), PF_IN, 0, &out);
  ASSERT_EQ(v.disposition, uint32_t(PF_DISP_PASS));
  EXPECT_EQ(out, IcmpFrame(Ip{.v6 = true, .src = "2001:db8:1::7", .dst = "fd00::1"}, 129, 0, 9, 1));
}

// Destination translation of inbound UDP with a port range: the new port
// keeps the offset from the rule's first destination port.
TEST_F(NatPathTest, RdrMapsPortRange) {
  ASSERT_EQ(Load({{.id = 1, .action = PF_PASS, .proto = 17, .keep_state = 1}}), 0);
  pf_rule rdr = PoolRule(PF_POOL_NONE, {"10.0.0.5/32"}, PF_RDR);
  rdr.direction = PF_IN;
  rdr.dst.port_op = PF_OP_RRG;
  rdr.dst.port[0] = pf_htons(8000);
  rdr.dst.port[1] = pf_htons(8009);
  rdr.rpool.proxy_port[0] = 9000;
  rdr.rpool.proxy_port[1] = 9009;
  Install(rdr, PF_RULESET_RDR, PF_KIF_FLAG_DNAT_RULES_PRESENT);

  Bytes out;
  Ip in{.src = "198.51.100.4", .dst = "203.0.113.1"};
  Verdict v = Send(UdpFrame(in, 5353, 8003, {1, 2}), PF_IN, 0, &out);
  ASSERT_EQ(v.disposition, uint32_t(PF_DISP_PASS));
  Ip moved{.src = "198.51.100.4", .dst = "10.0.0.5"};
  EXPECT_EQ(out, UdpFrame(moved, 5353, 9003, {1, 2}));
  // The reply leaves from the address the client asked for.
  Ip reply{.src = "10.0.0.5", .dst = "198.51.100.4"}, seen{.src = "203.0.113.1", .dst = "198.51.100.4"};
  v = Send(UdpFrame(reply, 9003, 5353, {3}), PF_OUT, 0, &out);
  ASSERT_EQ(v.disposition, uint32_t(PF_DISP_PASS));
  EXPECT_EQ(out, UdpFrame(seen, 8003, 5353, {3}));
  // Outside the rule's ports: untouched.
  v = Send(UdpFrame(in, 5353, 8010, {1}), PF_IN, 0, &out);
  EXPECT_EQ(out, UdpFrame(in, 5353, 8010, {1}));
}

}  // namespace
}  // namespace lumo::testing
