// The domain-name address cache through its commands: TTL modes and
// expiry on the manual clock, the walk and the value texts, rules that
// name domains matching connections to their addresses, references that
// keep flushed entries for the connections holding them, machines shared
// by their filters, and the element transfer with its bad input.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/wait.h"

#include "engine_fixture.h"
#include "lumo_pf/pf_attr.h"
#include "lumo_pf/pf_fqdn.h"

namespace lumo::testing {
namespace {

constexpr int kKernel = 2 | PF_IOCTL_KERNEL_ADDRS;
const uint8_t kVmA[16] = {0xa1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a};

struct Addr4 {
  std::string text;
  uint32_t ttl;
};

class FqdnTest : public EngineFixture {
 protected:
  // The fixture's filter joins a VM of its own: the shared record's
  // (zero) UUID must name none.
  void SetUp() override {
    EngineFixture::SetUp();
    ASSERT_EQ(PFUnregisterFilter(glue_), HXK_OK);
    glue_ = nullptr;
    ASSERT_EQ(PFRegisterFilter(&glue_, "nic-0123456789", kVmA, 1), HXK_OK);
    const uint8_t b[16] = {0xb2};
    ASSERT_EQ(PFRegisterFilter(&vm_b_, "nic-bbbb00000001", b, 1), HXK_OK);
  }
  void TearDown() override {
    for (pf_filter_glue* g : {vm_a2_, vm_b_}) {
      if (g) {
        EXPECT_EQ(PFUnregisterFilter(g), HXK_OK);
      }
    }
    vm_a2_ = vm_b_ = nullptr;
    EngineFixture::TearDown();
  }
  pfi_kif* B() { return PFKif(vm_b_); }

  static Bytes Domain(uint8_t id, const std::string& name) {
    std::array<uint8_t, 16> uuid{};
    uuid[0] = 0xd0;
    uuid[15] = id;
    return UuidValue(PFA_KEY_FQDN, uuid, name);
  }
  static pfioc_domain_addr Entry(const std::string& text, uint32_t ttl) {
    pfioc_domain_addr e{};
    e.af = text.find(':') == std::string::npos ? PF_AF_INET : PF_AF_INET6;
    e.ttl = ttl;
    e.addr = Addr(text);
    return e;
  }
  int Map(pfi_kif* k, const Bytes& value, const std::vector<Addr4>& addrs) {
    std::vector<uint8_t> buf(sizeof(pfioc_domain_map) + addrs.size() * sizeof(pfioc_domain_addr));
    auto* io = reinterpret_cast<pfioc_domain_map*>(buf.data());
    io->count = uint32_t(addrs.size());
    io->type = PFA_KEY_FQDN;
    io->kind = PFA_VALUE_UUID;
    io->value_len = uint32_t(value.size());
    io->value = reinterpret_cast<uint64_t>(value.data());
    for (size_t i = 0; i < addrs.size(); ++i) {
      pfioc_domain_addr e = Entry(addrs[i].text, addrs[i].ttl);
      memcpy(buf.data() + sizeof *io + i * sizeof e, &e, sizeof e);
    }
    return pfioctl_buf(k, DIOCADDDOMAIN2IPMAP, buf.data(), buf.size(), kKernel);
  }
  std::vector<pfioc_fqdn_entry> Walk(pfi_kif* k) {
    std::vector<pfioc_fqdn_entry> out;
    pfioc_fqdn_entry e{};
    for (;;) {
      EXPECT_EQ(pfioctl_buf(k, DIOCGETFQDNENTRY, &e, sizeof e, kKernel), 0);
      if (e.domains == 0 || out.size() > 64) break;
      out.push_back(e);
    }
    return out;
  }
  std::pair<uint32_t, uint32_t> Counts(pfi_kif* k) {
    uint32_t c[2] = {~0u, ~0u};
    EXPECT_EQ(pfioctl_buf(k, DIOCGETTOTALFQDN, c, sizeof c, kKernel), 0);
    return {c[0], c[1]};
  }
  std::vector<std::string> Texts(pfi_kif* k, const std::string& addr, uint32_t slots) {
    std::vector<uint8_t> buf(size_t(slots) * PF_FQDN_SLOT);
    pfioc_domain_addr e = Entry(addr, 0);
    memcpy(buf.data(), &e.addr, 16);
    buf[16] = e.af;
    memcpy(buf.data() + PF_FQDN_SLOT_COUNT, &slots, 4);
    EXPECT_EQ(pfioctl_buf(k, DIOCGETUUIDENTRY, buf.data(), buf.size(), kKernel), 0);
    uint32_t n;
    memcpy(&n, buf.data() + PF_FQDN_SLOT_COUNT, 4);
    std::vector<std::string> out;
    for (uint32_t i = 0; i < n; ++i) {
      out.emplace_back(reinterpret_cast<const char*>(buf.data() + i * PF_FQDN_SLOT + PF_FQDN_SLOT_TEXT));
    }
    return out;
  }
  int Profile(pfi_kif* k, uint32_t cmd, pfioc_dns_profile* p) { return pfioctl_buf(k, cmd, p, sizeof *p, kKernel); }
  int SetProfile(pfi_kif* k, uint8_t mode, uint32_t ttl) {
    pfioc_dns_profile p{};
    p.mode = mode;
    p.ttl = ttl;
    return Profile(k, DIOCSETDNSPROFILE, &p);
  }
  // As many purge runs as it takes to reach the caches.
  void PurgeTask(pfi_kif* k) {
    for (uint32_t i = 0; i < k->default_rule.timeout[PFTM_INTERVAL]; ++i) LumoPurgePFState(k);
  }
  // An image of the filter's entries, or of its profile.
  Bytes Export(pfi_kif* k, uint32_t cmd, int* rc = nullptr, uint32_t cap = 0) {
    bool props = cmd == DIOCEXPORTFQDNVMNODEPROP;
    Bytes head(8, 0);
    if (!cap) {
      EXPECT_EQ(pfioctl_buf(k, cmd, head.data(), head.size(), kKernel), 0);
      memcpy(&cap, head.data() + (props ? 0 : 4), 4);
    }
    Bytes buf(cap, 0);
    memcpy(buf.data() + (props ? 0 : 4), &cap, 4);
    int err = pfioctl_buf(k, cmd, buf.data(), buf.size(), kKernel);
    if (rc) {
      *rc = err;
    } else {
      EXPECT_EQ(err, 0);
    }
    uint32_t used;
    memcpy(&used, buf.data() + (props ? 0 : 4), 4);
    if (used < buf.size()) buf.resize(used);
    return buf;
  }
  int Import(pfi_kif* k, uint32_t cmd, Bytes image) {
    return pfioctl_buf(k, cmd, image.data(), image.size(), kKernel);
  }
  // A rule passing TCP whose layer-7 profile holds the domain, then a drop.
  void DomainRules(const Bytes& domain) {
    Bytes v = domain;
    ASSERT_EQ(ReplaceTable(kif(), "sites", {SidAddr(v)}, "", PFR_TFLAG_PERSIST), 0);
    pf_rule l7 = MakeRule({.id = 1, .action = PF_PASS, .proto = IPPROTO_TCP, .keep_state = 1});
    l7.attr_flags = PF_ATTR_L7;
    hxk_Strlcpy(l7.profile[1].name, "sites", sizeof l7.profile[1].name);
    ASSERT_EQ(Load({l7, MakeRule({.id = 2, .action = PF_DROP})}), 0);
  }
  Verdict Syn(const std::string& dst, uint16_t sport) {
    return Send(TcpFrame(Ip{.src = "10.0.0.1", .dst = dst}, Tcp{.sport = sport}), PF_OUT);
  }

  pf_filter_glue* vm_b_ = nullptr;
  pf_filter_glue* vm_a2_ = nullptr;
};

// The three TTL modes as the timer rule gives them, and expiry on the
// manual clock: a sticky entry outlives every purge.
TEST_F(FqdnTest, TtlModesTimeEntriesAndThePurgeTakesExpiredOnes) {
  struct Case {
    uint8_t mode;
    uint32_t fixed;
    uint32_t ttl, sticky, lives;  // lives: seconds until the purge may take it
  } cases[] = {
      {PF_FQDN_TTL_STICKY, 0, 100, 1, 0},
      {PF_FQDN_TTL_GIVEN, 0, 160, 0, 160},
      {7, 30, 30, 0, 30},
  };
  Bytes d = Domain(1, "example.test");
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.mode));
    ASSERT_EQ(SetProfile(kif(), c.mode, c.fixed), 0);
    ASSERT_EQ(Map(kif(), d, {{"192.0.2.7", 100}}), 0);
    auto walk = Walk(kif());
    ASSERT_EQ(walk.size(), 1u);
    uint64_t now = uint64_t(pf_time_uptime());
    EXPECT_EQ(walk[0].ttl, c.ttl);
    EXPECT_EQ(walk[0].sticky, c.sticky);
    EXPECT_EQ(walk[0].updated, now);
    EXPECT_EQ(walk[0].expire, now + (c.sticky ? 160 : c.lives));
    EXPECT_EQ(walk[0].active, 1);
    Advance(int(c.sticky ? 1000 : c.lives));
    PurgeTask(kif());
    EXPECT_EQ(Counts(kif()).first, 1u) << "not past its expiry yet";
    Advance(1);
    PurgeTask(kif());
    EXPECT_EQ(Counts(kif()), std::make_pair(uint32_t(c.sticky), uint32_t(c.sticky)));
    if (c.sticky) {
      uint32_t zero = 7;
      ASSERT_EQ(pfioctl_buf(kif(), DIOCDELETEFQDNTREE, &zero, sizeof zero, kKernel), 0);
      EXPECT_EQ(zero, 0u);
      EXPECT_EQ(Counts(kif()), std::make_pair(0u, 0u));
    }
  }

  // A profile change re-times what is held from its last update: in the
  // given-TTL mode each change adds the minute again.
  ASSERT_EQ(SetProfile(kif(), PF_FQDN_TTL_GIVEN, 0), 0);
  ASSERT_EQ(Map(kif(), d, {{"192.0.2.7", 100}}), 0);
  uint64_t at = uint64_t(pf_time_uptime());
  Advance(5);
  ASSERT_EQ(SetProfile(kif(), PF_FQDN_TTL_GIVEN, 0), 0);
  auto walk = Walk(kif());
  ASSERT_EQ(walk.size(), 1u);
  EXPECT_EQ(walk[0].ttl, 220u);
  EXPECT_EQ(walk[0].updated, at);
  EXPECT_EQ(walk[0].expire, at + 220);
  pfioc_dns_profile got{};
  got.status = 9;
  ASSERT_EQ(Profile(kif(), DIOCGETDNSPROFILE, &got), 0);
  EXPECT_EQ(got.status, 0u);
  EXPECT_EQ(got.mode, PF_FQDN_TTL_GIVEN);

  // The shared record belongs to no VM: no profile there.
  pfioc_dns_profile none{};
  EXPECT_EQ(Profile(pfi_all, DIOCSETDNSPROFILE, &none), EINVAL);
  EXPECT_EQ(none.status, uint32_t(EINVAL));
  EXPECT_EQ(Profile(pfi_all, DIOCGETDNSPROFILE, &none), EINVAL);
}

// Thousands of entries, as the packet path finds them: the machine's index
// grows while they arrive, and when every other one expires the rest are
// still found and the expired ones are not.  Another family never finds an
// IPv4 entry.
TEST_F(FqdnTest, LookupsFindWhatStaysAfterManyExpire) {
  constexpr uint32_t kCount = 3000;
  Bytes d = Domain(1, "many.example");
  auto text = [](uint32_t i) {
    return "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 0xff) + "." + std::to_string(i & 0xff);
  };
  std::vector<Addr4> addrs;
  for (uint32_t i = 0; i < kCount; ++i) addrs.push_back({text(i * 4999), i % 2 ? 600u : 10u});
  ASSERT_EQ(Map(kif(), d, addrs), 0);
  EXPECT_EQ(Counts(kif()).first, kCount);
  auto find = [&](const std::string& t, uint8_t af) {
    pf_addr a = Addr(t);
    pf_fqdn_ip* ip = pf_lookup_fqdn_tree(kif(), &a, af);
    if (ip) pf_fqdn_ref_rel(ip, PF_FQDN_REF_LOOKUP);
    return ip != nullptr;
  };
  for (uint32_t i = 0; i < kCount; ++i) ASSERT_TRUE(find(addrs[i].text, PF_AF_INET)) << addrs[i].text;
  EXPECT_FALSE(find(addrs[1].text, PF_AF_INET6));
  EXPECT_FALSE(find("10.255.255.255", PF_AF_INET));

  Advance(100);
  PurgeTask(kif());
  EXPECT_EQ(Counts(kif()).first, kCount / 2);
  for (uint32_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(find(addrs[i].text, PF_AF_INET), i % 2 == 1) << addrs[i].text;
  }
  // Announced again, an expired address is found again.
  ASSERT_EQ(Map(kif(), d, {{addrs[0].text, 600}}), 0);
  EXPECT_TRUE(find(addrs[0].text, PF_AF_INET));
}

// Entries walk in address order, family first; a value is held once and
// counted once (another name under the same UUID is a value of its own);
// each entry's texts come back in the order they were announced.
TEST_F(FqdnTest, WalkCountsAndTextsOfAVmsEntries) {
  Bytes a = Domain(1, "a.example"), b = Domain(2, "b.example");
  ASSERT_EQ(Map(kif(), a, {{"192.0.2.9", 60}, {"2001:db8::1", 60}, {"192.0.2.7", 60}}), 0);
  ASSERT_EQ(Map(kif(), b, {{"192.0.2.7", 60}}), 0);
  ASSERT_EQ(Map(kif(), a, {{"192.0.2.7", 60}}), 0);
  ASSERT_EQ(Map(kif(), Domain(1, "alias.example"), {{"192.0.2.7", 60}}), 0);
  EXPECT_EQ(Counts(kif()), std::make_pair(3u, 5u));
  auto walk = Walk(kif());
  ASSERT_EQ(walk.size(), 3u);
  std::vector<std::pair<uint8_t, std::string>> order;
  for (const auto& e : walk) {
    char text[64];
    inet_ntop(e.af == PF_AF_INET ? AF_INET : AF_INET6, &e.addr, text, sizeof text);
    order.emplace_back(e.domains, text);
  }
  using P = std::pair<uint8_t, std::string>;
  EXPECT_EQ(order, (std::vector<P>{{3, "192.0.2.7"}, {1, "192.0.2.9"}, {1, "2001:db8::1"}}));
  EXPECT_EQ(Texts(kif(), "192.0.2.7", 4), (std::vector<std::string>{"a.example", "b.example", "alias.example"}));
  EXPECT_EQ(Texts(kif(), "192.0.2.7", 1), (std::vector<std::string>{"a.example"}));
  EXPECT_TRUE(Texts(kif(), "192.0.2.8", 4).empty());
  EXPECT_TRUE(Walk(B()).empty()) << "another VM's filter sees none of them";

  // Refused announcements change nothing.
  Bytes number = NumberValue(10, PFA_VALUE_UINT, 5);
  EXPECT_EQ(Map(kif(), number, {{"192.0.2.50", 60}}), EINVAL) << "not a domain value";
  Bytes lying = a;
  lying.push_back(0);
  EXPECT_EQ(Map(kif(), lying, {{"192.0.2.50", 60}}), EINVAL) << "its length is not the record's";
  EXPECT_EQ(Map(pfi_all, a, {{"192.0.2.50", 60}}), EINVAL) << "no VM";
  EXPECT_EQ(Counts(kif()), std::make_pair(3u, 5u));
}

// A rule naming a domain matches connections to the addresses the VM
// resolved it to.  A flush hides the address from new connections while
// the connection that holds it keeps its state; the entry goes once the
// connection is gone.
TEST_F(FqdnTest, DomainRulesMatchResolvedAddressesUntilFlushed) {
  Bytes site = Domain(1, "site.example");
  DomainRules(site);
  ASSERT_EQ(Map(kif(), site, {{"192.0.2.7", 300}}), 0);
  ASSERT_EQ(Map(kif(), Domain(2, "other.example"), {{"192.0.2.8", 300}}), 0);
  struct Case {
    const char* dst;
    uint32_t disposition, rule;
  } cases[] = {{"192.0.2.7", PF_DISP_PASS, 1}, {"192.0.2.8", PF_DISP_DROP, 2}, {"192.0.2.9", PF_DISP_DROP, 2}};
  uint16_t sport = 40000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dst);
    Verdict v = Syn(c.dst, sport++);
    EXPECT_EQ(v.disposition, c.disposition);
    EXPECT_EQ(v.rule_id, c.rule);
  }
  auto walk = Walk(kif());
  ASSERT_EQ(walk.size(), 2u);
  EXPECT_EQ(walk[0].refs, 1u) << "the passed connection's state holds the entry";
  EXPECT_EQ(walk[1].refs, 1u) << "so does the refused connection's, until it is purged";

  uint32_t word = 0;
  ASSERT_EQ(pfioctl_buf(kif(), DIOCDELETEFQDNTREE, &word, sizeof word, kKernel), 0);
  walk = Walk(kif());
  ASSERT_EQ(walk.size(), 2u) << "held entries stay";
  EXPECT_EQ(walk[0].active, 0);
  EXPECT_EQ(walk[1].active, 0);
  EXPECT_EQ(Syn("192.0.2.7", 40000).disposition, PF_DISP_PASS) << "its state goes on";
  EXPECT_EQ(Syn("192.0.2.7", 41000).disposition, PF_DISP_DROP) << "a new connection no longer finds it";

  // Announced again while held: active again, and counted once; the
  // counts are those of what the walk returns.
  ASSERT_EQ(Map(kif(), site, {{"192.0.2.7", 300}, {"192.0.2.10", 300}}), 0);
  EXPECT_EQ(Counts(kif()), std::make_pair(3u, 3u));
  EXPECT_EQ(Walk(kif()).size(), 3u);
  EXPECT_EQ(Syn("192.0.2.7", 41001).disposition, PF_DISP_PASS);
  ASSERT_EQ(pfioctl_buf(kif(), DIOCDELETEFQDNTREE, &word, sizeof word, kKernel), 0);
  ASSERT_EQ(Map(kif(), site, {{"192.0.2.11", 300}}), 0);

  // States and connections expire; the flushed entry goes with its last
  // reference and the counts stay those of what is held.
  Advance(3600);
  Purge();
  PurgeTask(kif());
  EXPECT_EQ(States(), 0u);
  EXPECT_EQ(Counts(kif()), std::make_pair(0u, 0u)) << "the new entry expired with the rest";
  ASSERT_EQ(Map(kif(), site, {{"192.0.2.12", 300}}), 0);
  EXPECT_EQ(Counts(kif()), std::make_pair(1u, 1u));
}

// A machine is shared by its filters and goes with the last of them.
TEST_F(FqdnTest, AMachineGoesWithItsLastFilter) {
  ASSERT_EQ(PFRegisterFilter(&vm_a2_, "nic-0123456790", kVmA, 1), HXK_OK);
  pfi_kif* a2 = PFKif(vm_a2_);
  ASSERT_EQ(Map(kif(), Domain(1, "shared.example"), {{"192.0.2.7", 300}}), 0);
  EXPECT_EQ(Counts(a2).first, 1u);
  ASSERT_EQ(SetProfile(a2, PF_FQDN_TTL_STICKY, 0), 0);
  pfioc_dns_profile got{};
  ASSERT_EQ(Profile(kif(), DIOCGETDNSPROFILE, &got), 0);
  EXPECT_EQ(got.mode, PF_FQDN_TTL_STICKY);
  auto* tree = static_cast<pf_fqdn_vm_uuid_tree*>(pfi_all->fqdn_tree);
  EXPECT_EQ(tree->count, 2u);

  ASSERT_EQ(PFUnregisterFilter(glue_), HXK_OK);
  glue_ = nullptr;
  EXPECT_EQ(Counts(a2).first, 1u);
  ASSERT_EQ(PFUnregisterFilter(vm_a2_), HXK_OK);
  vm_a2_ = nullptr;
  EXPECT_EQ(tree->count, 1u);
  // The VM comes back without its old entries, in the default mode.
  ASSERT_EQ(PFRegisterFilter(&glue_, "nic-0123456789", kVmA, 1), HXK_OK);
  EXPECT_EQ(Counts(kif()).first, 0u);
  ASSERT_EQ(Profile(kif(), DIOCGETDNSPROFILE, &got), 0);
  EXPECT_EQ(got.mode, PF_FQDN_TTL_GIVEN);
}

// The images carry entries and profile to another filter: what it
// exports then is what was exported, byte for byte, and its entries are
// found by new connections at once.
TEST_F(FqdnTest, ImagesMoveEntriesAndProfileToAnotherFilter) {
  ASSERT_EQ(SetProfile(kif(), PF_FQDN_TTL_STICKY, 0), 0);
  Bytes a = Domain(1, "a.example"), b = Domain(2, std::string(300, 'b'));  // a record past one length byte
  ASSERT_EQ(Map(kif(), a, {{"192.0.2.7", 100}, {"2001:db8::7", 50}}), 0);
  ASSERT_EQ(Map(kif(), b, {{"192.0.2.7", 100}}), 0);
  Bytes props = Export(kif(), DIOCEXPORTFQDNVMNODEPROP);
  Bytes entries = Export(kif(), DIOCEXPORTFQDNS);
  uint32_t nodes;
  memcpy(&nodes, entries.data(), 4);
  EXPECT_EQ(nodes, 2u);

  // The other side already knows one of the values: only the other is added.
  ASSERT_EQ(Map(B(), a, {{"192.0.2.7", 10}}), 0);
  ASSERT_EQ(Import(B(), DIOCIMPORTFQDNVMNODEPROP, props), 0);
  ASSERT_EQ(Import(B(), DIOCIMPORTTLVFQDNS, entries), 0);
  EXPECT_EQ(Counts(B()), std::make_pair(2u, 3u));
  auto walk = Walk(B());
  ASSERT_EQ(walk.size(), 2u);
  for (const auto& e : walk) EXPECT_EQ(e.active, 1) << "imported entries are looked up at once";
  for (const char* a : {"192.0.2.7", "2001:db8::7"}) {
    pfioc_domain_addr e = Entry(a, 0);
    pf_addr addr = e.addr;
    pf_fqdn_ip* ip = pf_lookup_fqdn_tree(B(), &addr, e.af);
    ASSERT_NE(ip, nullptr) << a;
    pf_fqdn_ref_rel(ip, PF_FQDN_REF_LOOKUP);
  }
  EXPECT_EQ(Texts(B(), "192.0.2.7", 4), (std::vector<std::string>{"a.example", std::string(300, 'b')}));
  EXPECT_EQ(Export(B(), DIOCEXPORTFQDNVMNODEPROP), props);
  EXPECT_EQ(Export(B(), DIOCEXPORTFQDNS), entries);

  // Too small a buffer: no space, and what fitted is whole.
  int rc = 0;
  Bytes part = Export(kif(), DIOCEXPORTFQDNS, &rc, uint32_t(entries.size() - 1));
  EXPECT_EQ(rc, ENOSPC);
  memcpy(&nodes, part.data(), 4);
  EXPECT_EQ(nodes, 1u);
  // A filter of a VM without entries exports an empty image.
  ASSERT_EQ(pfioctl_buf(kif(), DIOCDELETEFQDNTREE, &nodes, 4, kKernel), 0);
  EXPECT_EQ(Export(kif(), DIOCEXPORTFQDNS).size(), 8u);
}

// Images that lie about their lengths, or whose elements come out of
// order, are refused with 22 and leave the cache as it was.
TEST_F(FqdnTest, BadImagesAreRefused) {
  ASSERT_EQ(Map(kif(), Domain(1, "a.example"), {{"192.0.2.7", 100}}), 0);
  const Bytes good = Export(kif(), DIOCEXPORTFQDNS);
  ASSERT_EQ(Import(B(), DIOCIMPORTTLVFQDNS, good), 0);
  ASSERT_EQ(pfioctl_buf(B(), DIOCDELETEFQDNTREE, std::vector<uint32_t>(1).data(), 4, kKernel), 0);
  // Offsets in the image: 8 node length, 16.. the elements; the record
  // length element's value sits before the record, whose own length
  // follows its first four bytes.
  auto u32 = [](Bytes& img, size_t at, uint32_t v) { memcpy(img.data() + at, &v, 4); };
  size_t rec_len_at = 0;
  for (size_t i = 16; i + 6 < good.size(); ++i) {
    if (good[i] == 9 && good[i + 1] == 4) {
      rec_len_at = i + 2;
      break;
    }
  }
  ASSERT_NE(rec_len_at, 0u);
  struct Case {
    const char* what;
    std::function<void(Bytes&)> spoil;
  } cases[] = {
      {"block shorter than its head says", [](Bytes& img) { img.pop_back(); }},
      {"node past the block", [&](Bytes& img) { u32(img, 8, uint32_t(img.size())); }},
      {"node shorter than its head", [&](Bytes& img) { u32(img, 8, 4); }},
      {"element past its node", [&](Bytes& img) { u32(img, 8, uint32_t(img.size() - 8 - 3)); }},
      {"more elements than the node holds", [&](Bytes& img) { u32(img, 12, 99); }},
      {"a record longer than its element", [&](Bytes& img) { u32(img, rec_len_at, 200); }},
      {"a record whose own length differs", [&](Bytes& img) { u32(img, rec_len_at + 6 + 4, 90); }},
      {"a domain's end before its start", [&](Bytes& img) { img[rec_len_at - 8] = 5; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes img = good;
    c.spoil(img);
    EXPECT_EQ(Import(B(), DIOCIMPORTTLVFQDNS, img), EINVAL);
    EXPECT_EQ(Counts(B()), std::make_pair(0u, 0u));
  }
  // A node that claims more values than it carries: the entry counts the
  // ones it holds, so no caller sizes a reply from the claim.
  Bytes claims = good;
  for (size_t i = 16; i + 6 < claims.size(); ++i) {
    if (claims[i] == 6 && claims[i + 1] == 4) {
      u32(claims, i + 2, 1000000);
      break;
    }
  }
  ASSERT_NE(claims, good);
  ASSERT_EQ(Import(B(), DIOCIMPORTTLVFQDNS, claims), 0);
  auto walk = Walk(B());
  ASSERT_EQ(walk.size(), 1u);
  EXPECT_EQ(walk[0].domains, 1u);
  ASSERT_EQ(pfioctl_buf(B(), DIOCDELETEFQDNTREE, std::vector<uint32_t>(1).data(), 4, kKernel), 0);

  Bytes props = Export(kif(), DIOCEXPORTFQDNVMNODEPROP);
  u32(props, 4, 9);
  EXPECT_EQ(Import(B(), DIOCIMPORTFQDNVMNODEPROP, props), EINVAL);
  EXPECT_EQ(Import(pfi_all, DIOCIMPORTTLVFQDNS, good), EINVAL) << "no VM";
  EXPECT_EQ(Import(pfi_all, DIOCIMPORTFQDNVMNODEPROP, Export(kif(), DIOCEXPORTFQDNVMNODEPROP)), ENOSPC);
}

// Packets to resolved addresses, announcements, flushes and purges at
// once: every verdict is one of the two rules', and once everything has
// expired nothing is left of the cache.
TEST_F(FqdnTest, PacketsAnnouncementsFlushesAndPurgesAtOnce) {
  Bytes site = Domain(1, "site.example");
  DomainRules(site);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::atomic<uint64_t> sent{0}, passed{0};
  auto announcer = [&] {
    hxk::Host::Scope scope(host());
    for (uint32_t i = 0; !stop.load(); ++i) {
      if (Map(kif(), site, {{"192.0.2." + std::to_string(1 + i % 8), 5}}) != 0) wrong.fetch_add(1);
      if (i % 16 == 0) {
        uint32_t word = 0;
        if (pfioctl_buf(kif(), DIOCDELETEFQDNTREE, &word, sizeof word, kKernel) != 0) wrong.fetch_add(1);
      }
    }
  };
  auto sender = [&](int n) {
    hxk::Host::Scope scope(host());
    for (uint32_t i = 0; !stop.load(); ++i) {
      std::string dst = "192.0.2." + std::to_string(1 + i % 8);
      Verdict v = Send(TcpFrame(Ip{.src = "10.0.0.1", .dst = dst}, Tcp{.sport = uint16_t(2000 + n * 512 + i % 512)}),
                       PF_OUT, i % 3 == 0);
      bool ok = (v.disposition == PF_DISP_PASS && v.rule_id == 1) || (v.disposition == PF_DISP_DROP && v.rule_id == 2);
      if (!ok) wrong.fetch_add(1);
      passed.fetch_add(v.disposition == PF_DISP_PASS);
      sent.fetch_add(1);
    }
  };
  auto purger = [&] {
    hxk::Host::Scope scope(host());
    while (!stop.load()) {
      Purge();
      PurgeTask(kif());
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(announcer);
  for (int n = 0; n < 2; ++n) threads.emplace_back(sender, n);
  threads.emplace_back(purger);
  for (int round = 0; round < 30; ++round) {
    Advance(20);
    uint64_t seen = sent.load();
    ASSERT_TRUE(ozn::testing::Eventually([&] { return sent.load() >= seen + 50; }));
  }
  stop.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(passed.load(), 0u);
  Advance(3600);
  Purge();
  PurgeTask(kif());
  EXPECT_EQ(States(), 0u);
  EXPECT_EQ(Counts(kif()), std::make_pair(0u, 0u));
  EXPECT_TRUE(Walk(kif()).empty());
}

}  // namespace
}  // namespace lumo::testing
