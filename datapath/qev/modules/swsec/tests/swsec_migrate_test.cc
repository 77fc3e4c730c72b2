// A port's bindings across live migration and live upgrade: the stream the
// live-migration client saves, its size, a restore into a fresh filter,
// what a corrupt or foreign stream does, and the live-upgrade
// registration.
#include "common/testing/wait.h"
#include "hxk/gns_host.h"
#include "rtm_client.h"
#include "swsec_fixture.h"
#include "swsec_int.h"
#include "swsec_v6_frames.h"

namespace ozn::swsec::testing {
namespace {

using namespace std::chrono_literals;

template <class T>
T At(const Bytes& b, size_t off) {
  T v;
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}
template <class T>
void SetAt(Bytes& b, size_t off, T v) {
  std::memcpy(b.data() + off, &v, sizeof v);
}

class SwSecMigrateTest : public SwSecTest {
 protected:
  void SetUp() override {
    SwSecTest::SetUp();
    ops_ = static_cast<const SwSecValtryStateOps*>(hxk::gns::ValtryOps("vs0", "com.talvor.swsec.valtry"));
    ASSERT_NE(ops_, nullptr) << "the live-migration client registers with the switch";
  }
  void DiscoverAll() {
    Discover(true, true);
    Bytes v6 = {1, 1, 10};
    v6.resize(14, 0);
    ASSERT_EQ(Set(kDiscoveryV6, v6), HXK_OK);
  }
  // A fresh filter: the port disabled and enabled again.
  void Reenable() {
    ASSERT_EQ(Set(kEnabled, Bytes{'f', 'a', 'l', 's', 'e', 0}), HXK_OK);
    Enable();
  }
  Bytes Save(uint32_t room) {
    Bytes out(room, 0xee);
    uint32_t n = 99;
    EXPECT_EQ(ops_->save(vm_, out.data(), room, &n), HXK_OK);
    out.resize(n);
    return out;
  }
  HXK_ReturnStatus Restore(const Bytes& b) { return ops_->restore(vm_, b.data(), uint32_t(b.size()), 5); }
  // (kind, family, method, first address byte) per binding, sorted.
  std::vector<std::tuple<uint8_t, uint8_t, uint8_t, std::string>> Seen() {
    std::vector<std::tuple<uint8_t, uint8_t, uint8_t, std::string>> v;
    for (auto& e : Bindings(2))
      v.emplace_back(e.isIPv4, e.pad[2], e.pad[0], std::string(reinterpret_cast<char*>(e.addr), 16));
    std::sort(v.begin(), v.end());
    return v;
  }
  // Three ARP bindings and one DHCP binding with a 7-byte client id.
  void LearnV4() {
    for (uint8_t i = 1; i <= 3; ++i) Send({Arp(1, VmMac(1), VmMac(1), {10, 0, 0, uint8_t(10 + i)}, {10, 0, 0, 1})});
    Dhcp req;
    req.type = 3;
    req.chaddr = VmMac(1);
    req.clientId = {1, 2, 0, 0, 0, 0x10, 1};
    Send({DhcpFrame(req, true)});
    Dhcp ack = req;
    ack.op = 2;
    ack.type = 5;
    ack.yiaddr = {10, 0, 0, 5};
    ack.lease = 3600;
    Deliver({DhcpFrame(ack, false)});
    ASSERT_EQ(Bindings(2).size(), 4u);
  }
  void LearnV6() {
    Send({Icmp6(VmMac(1), kAddr2, kAllNodes, 135, NdBody(kAllNodes))});
    Send({ClientMsg(Msg(3, 0x20, Cat({kClientId, kServerId, IaNa(7)})))});
    Deliver({ServerMsg(Msg(7, 0x20, Cat({kClientId, kServerId, IaNa(7, IaAddr(kAddr, 1800, 3600))})))});
  }

  const SwSecValtryStateOps* ops_ = nullptr;
};

TEST_F(SwSecMigrateTest, StreamCarriesEveryKindOfBindingToAFreshFilter) {
  Enable();
  DiscoverAll();
  LearnV4();
  // 12 + (12 + 48 x 4 + 7) + 12 + 8 + 8 + 8: empty blocks are written too.
  EXPECT_EQ(ops_->getSize(vm_), 259u);
  EXPECT_TRUE(Save(258).empty()) << "one byte short: nothing written";
  Bytes s = Save(259);
  ASSERT_EQ(s.size(), 259u);
  EXPECT_EQ(Bytes(s.begin(), s.begin() + 12), (Bytes{0xed, 0xf1, 0xd1, 0x11, 0x50, 0, 0, 0, 100, 0, 0, 0}));
  // Blocks in the order 2, 5, 3, 6, 4.
  size_t at = 12;
  for (uint16_t type : {2, 5, 3, 6, 4}) {
    ASSERT_LT(at + 4, s.size());
    EXPECT_EQ(At<uint16_t>(s, at), type);
    at += 4 + At<uint16_t>(s, at + 2);
  }
  EXPECT_EQ(at, s.size());
  EXPECT_EQ(At<uint32_t>(s, 12 + 8), 7u) << "client-id total";

  LearnV6();
  const auto before = Seen();
  ASSERT_EQ(before.size(), 6u);
  Bytes all = Save(ops_->getSize(vm_));
  ASSERT_EQ(all.size(), 259u + 32 + 70 + kDuid.size());
  Reenable();
  EXPECT_EQ(Restore(all), HXK_OK) << "nothing to restore into without discovery";
  EXPECT_TRUE(Seen().empty());
  DiscoverAll();
  EXPECT_EQ(Restore(all), HXK_OK);
  EXPECT_EQ(Seen(), before);
  // The restored DHCPv6 binding kept its DUID: a Release by it removes it.
  Send({ClientMsg(Msg(8, 0x21, Cat({kClientId, kServerId, IaNa(7, IaAddr(kAddr, 0, 0))})))});
  EXPECT_EQ(Seen().size(), 5u);

  EXPECT_EQ(ops_->getSize(12345), 0u) << "no filter";
  Reenable();
  EXPECT_EQ(ops_->getSize(vm_), 12u + 12 + 12 + 8 + 8 + 8);
}

// Lifetimes travel as seconds left: a binding saved 30 s before its end
// ends 30 s after the restore, one saved 30 s past its end is aged at once.
TEST_F(SwSecMigrateTest, RestoredBindingsAgeFromTheirSavedLifetimes) {
  Enable();
  DiscoverAll();
  Bytes s = {0xed, 0xf1, 0xd1, 0x11, 0x50, 0, 0, 0, 100, 0, 0, 0};
  for (auto [type, last, left] : {std::tuple<uint16_t, uint8_t, int64_t>{2, 7, 30}, {5, 8, -30}}) {
    Bytes v4(12 + 48, 0);
    SetAt<uint16_t>(v4, 0, type);
    SetAt<uint16_t>(v4, 2, 8 + 48);
    SetAt<uint32_t>(v4, 4, 1);
    const Mac mac = VmMac(1);
    std::copy(mac.begin(), mac.end(), v4.begin() + 12 + 2);
    v4[12 + 8] = 10, v4[12 + 11] = last;
    v4[12 + 12] = SWSEC_DISC_ARP;
    SetAt<int64_t>(v4, 12 + 16, left);
    s.insert(s.end(), v4.begin(), v4.end());
  }
  EXPECT_EQ(Restore(s), HXK_OK);
  ASSERT_TRUE(ozn::testing::Eventually([&] { return Bindings(1).size() == 1; }, 20s));
  EXPECT_EQ(Bindings(1)[0].addr[3], 7);
  host().advance(29s);
  host().drainEvents();
  EXPECT_EQ(Bindings(1).size(), 1u);
  EXPECT_TRUE(AdvanceUntil(2s, [&] { return Bindings(1).empty(); }));
}

// Streams that are foreign, cut or lie about their sizes: refused or
// restored only as far as they hold, and nothing is read past the buffer
// (the sanitizers watch: each case is copied to a buffer of its own size).
TEST_F(SwSecMigrateTest, CorruptStreamsAreReadOnlyAsFarAsTheyHold) {
  Enable();
  DiscoverAll();
  LearnV4();
  LearnV6();
  const Bytes good = Save(ops_->getSize(vm_));
  const size_t v4 = 12, v4Stale = v4 + 4 + At<uint16_t>(good, v4 + 2), nd = v4Stale + 12,
               ndStale = nd + 4 + At<uint16_t>(good, nd + 2), dhcp6 = ndStale + 8;
  ASSERT_EQ(At<uint16_t>(good, dhcp6), 4);
  auto with = [&](auto change) {
    Bytes b = good;
    change(b);
    return b;
  };
  Bytes v1(136 + 48, 0);
  std::copy(good.begin(), good.begin() + 8, v1.begin());
  v1[8] = 1;
  SetAt<uint32_t>(v1, 128, 1);
  std::copy(good.begin() + v4 + 12, good.begin() + v4 + 12 + 48, v1.begin() + 136);
  v1[136 + 12] = SWSEC_DISC_ARP;

  struct Case {
    const char* what;
    Bytes stream;
    HXK_ReturnStatus want;
    size_t bindings;
  } cases[] = {
      {"whole", good, HXK_OK, 6},
      {"header cut", Bytes(good.begin(), good.begin() + 11), HXK_FAILURE, 0},
      {"wrong magic", with([](Bytes& b) { b[0] ^= 1; }), HXK_BAD_PARAM, 0},
      {"version 2", with([](Bytes& b) { b[8] = 2; }), HXK_BAD_PARAM, 0},
      {"version 1, one ARP record", v1, HXK_OK, 1},
      {"version 1 shorter than its records", Bytes(v1.begin(), v1.begin() + 100), HXK_BAD_PARAM, 0},
      {"version 1 record cut", Bytes(v1.begin(), v1.end() - 1), HXK_BAD_PARAM, 0},
      {"IPv4 count beyond its block", with([&](Bytes& b) { SetAt<uint32_t>(b, v4 + 4, 5); }), HXK_OK, 2},
      {"client id past its block", with([&](Bytes& b) {
         for (size_t p = v4 + 12, i = 0; i < 4; ++i) {
           const size_t id = b[p + 12] == SWSEC_DISC_DHCP ? b[p + 30] : 0;
           if (id) b[p + 30] = 255;
           p += 48 + id;
         }
       }),
       HXK_OK, 2},
      {"ND count beyond its block", with([&](Bytes& b) { SetAt<uint32_t>(b, nd + 4, 2); }), HXK_OK, 5},
      {"DUID past its block", with([&](Bytes& b) { SetAt<uint16_t>(b, dhcp6 + 8 + 60, 300); }), HXK_OK, 5},
      {"DUID cut by the buffer", Bytes(good.begin(), good.end() - 1), HXK_OK, 5},
      {"TLV length past the buffer", with([&](Bytes& b) { SetAt<uint16_t>(b, v4 + 2, 0xffff); }), HXK_OK, 0},
      {"TLV header cut", Bytes(good.begin(), good.begin() + 14), HXK_OK, 0},
      {"unknown TLVs skipped", [&] {
         Bytes b(good.begin(), good.begin() + 12);
         for (uint16_t t : {1, 7}) {
           Bytes x(8, 0);
           SetAt<uint16_t>(x, 0, t);
           SetAt<uint16_t>(x, 2, 4);
           b.insert(b.end(), x.begin(), x.end());
         }
         b.insert(b.end(), good.begin() + 12, good.end());
         return b;
       }(), HXK_OK, 6},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reenable();
    DiscoverAll();
    auto buf = std::make_unique<uint8_t[]>(c.stream.size());
    std::memcpy(buf.get(), c.stream.data(), c.stream.size());
    EXPECT_EQ(ops_->restore(vm_, buf.get(), uint32_t(c.stream.size()), 0), c.want);
    EXPECT_EQ(Bindings(2).size(), c.bindings);
  }
  EXPECT_EQ(ops_->restore(vm_, nullptr, 0, 0), HXK_OK) << "nothing to restore";
}

struct RtmSeen {
  static inline std::vector<const RTM_ClientOps*> ops;
  static inline int calls = 0, unregistered = 0;
  static inline int handle = 0, other = 0;
  static HXK_ReturnStatus Register(uint32_t, const char* name, const RTM_ClientOps* o, void** h) {
    const bool mine = std::string(name) == "oznt-swsec";
    if (mine) {
      ++calls;
      ops.push_back(o);
    }
    *h = mine ? &handle : &other;
    return HXK_OK;
  }
  static HXK_ReturnStatus Unregister(void* h) {
    if (h == &handle) ++unregistered;
    return HXK_OK;
  }
};

TEST_F(SwSecMigrateTest, LiveUpgradeRegistrationAndItsSize) {
  HXK_ReturnStatus reg = hxk_NetEventRegister(RTM_CLIENT_EVENT);
  ASSERT_TRUE(reg == HXK_OK || reg == HXK_EXISTS);
  auto post = [&](uint8_t op, uint32_t build, uint32_t version = RTM_VERSION_DUALLOAD) {
    RTMEventOps ev{};
    ev.version = version;
    ev.op = op;
    ev.build = build;
    ev.fn = op == RTM_OP_REGISTER ? reinterpret_cast<void*>(&RtmSeen::Register)
                                  : reinterpret_cast<void*>(&RtmSeen::Unregister);
    ASSERT_EQ(hxk_NetEventPortsetEventPost(nullptr, RTM_CLIENT_EVENT, &ev), HXK_OK);
  };
  post(RTM_OP_UNREGISTER, OZN_BUILD_NUMBER);
  EXPECT_EQ(RtmSeen::unregistered, 0) << "never registered";
  post(RTM_OP_REGISTER, OZN_BUILD_NUMBER + 1);
  EXPECT_EQ(RtmSeen::calls, 0) << "another build's";
  post(RTM_OP_REGISTER, OZN_BUILD_NUMBER, 2);
  ASSERT_EQ(RtmSeen::ops.size(), 1u);
  EXPECT_EQ(RtmSeen::ops[0], nullptr) << "a later version: no callbacks";
  post(RTM_OP_REGISTER, OZN_BUILD_NUMBER);
  ASSERT_EQ(RtmSeen::ops.size(), 2u);
  const RTM_ClientOps* o = RtmSeen::ops[1];
  ASSERT_NE(o, nullptr);
  for (auto* slot : {reinterpret_cast<const void*>(o->prefetch), reinterpret_cast<const void*>(o->stateSize),
                     reinterpret_cast<const void*>(o->save), reinterpret_cast<const void*>(o->restore),
                     reinterpret_cast<const void*>(o->collectionComplete), reinterpret_cast<const void*>(o->preDualLoad)})
    EXPECT_NE(slot, nullptr);
  EXPECT_EQ(o->globalSave, nullptr);

  // A port that is not enabled has nothing to carry across an upgrade,
  // whatever its filter holds.
  Enable();
  Discover(true, false);
  Send({Arp(1, VmMac(1), VmMac(1), {10, 0, 0, 9}, {10, 0, 0, 1})});
  uint32_t size = 7;
  EXPECT_EQ(o->stateSize(nullptr, vm_, &size, nullptr), HXK_OK);
  EXPECT_EQ(size, 0u);
  hxk::gns::SetPortFlags(vm_, HXK_GNS_PORT_FLAG_ENABLED);
  EXPECT_EQ(o->stateSize(nullptr, vm_, &size, nullptr), HXK_OK);
  EXPECT_EQ(size, ops_->getSize(vm_));
  EXPECT_EQ(size, 12u + 12 + 48 + 12 + 8 + 8 + 8);

  post(RTM_OP_UNREGISTER, OZN_BUILD_NUMBER);
  post(RTM_OP_UNREGISTER, OZN_BUILD_NUMBER);
  EXPECT_EQ(RtmSeen::unregistered, 1) << "the second found the handle cleared";
  if (reg == HXK_OK) {
    EXPECT_EQ(hxk_NetEventUnregister(RTM_CLIENT_EVENT), HXK_OK);
  }
}

}  // namespace
}  // namespace ozn::swsec::testing
