// What the input hook leaves to the switch, a batch reaching many
// destinations, multi-destination flows short of their count, and the
// invalidation entities' references and reclaim.
#include <chrono>
#include <random>

#include "common/testing/wait.h"
#include "datapath/qev/modules/fc/tests/fc_fixture.h"

namespace ozn::fc::testing {
namespace {

using namespace std::chrono_literals;
using ozn::testing::Eventually;

// Frames the cache does not key stay on the slow path and are counted.
TEST_F(FcTest, UnsupportedFramesStayOnTheSlowPath) {
  MakeSwitch(2, true);
  EnableCache();
  Bytes arp(42, 0);  // an Ethernet header and a zeroed ARP body
  std::fill(arp.begin(), arp.begin() + 6, 0xff);
  const Mac from = MacOf(1);
  std::copy(from.begin(), from.end(), arp.begin() + 6);
  arp[12] = 0x08, arp[13] = 0x06;
  Ip4Header icmp{MacOf(1), MacOf(2), -1, {10, 0, 0, 1}, {10, 0, 0, 2}};
  icmp.protocol = 1;
  Bytes echo = hxk::testing::Ip4Frame(icmp, Bytes{8, 0, 0xf7, 0xff, 0, 0, 0, 0});
  Bytes fragment = Tcp(1, 2);
  fragment[20] = 0x20;  // more fragments
  Bytes almostBroadcast = Tcp(1, 2);
  std::memcpy(almostBroadcast.data(), "\xff\xff\xff\xff\xff\xfe", 6);
  Ip4Header outer{{2, 0, 0, 0, 0, 0x77}, {2, 0, 0, 0, 0, 0x78}, -1, {192, 168, 10, 2}, {192, 168, 10, 1}};
  Bytes vni0 = hxk::testing::GeneveFrame(outer, 50000, 0, {}, Tcp(9, 1));
  struct Case {
    const char* name;
    Bytes frame;
    bool fromUplink;
  };
  const Case cases[] = {
      {"broadcast ARP", arp, false},
      {"ICMP echo", echo, false},
      {"IPv4 fragment", fragment, false},
      {"group address without multiple destinations", almostBroadcast, false},
      {"Geneve with VNI 0", vni0, true},
  };
  uint64_t unsupported = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int before = dispatched_;
    Send(c.fromUplink ? uplink_ : vms_[0].id, {c.frame});
    Send(c.fromUplink ? uplink_ : vms_[0].id, {c.frame});
    EXPECT_EQ(dispatched_ - before, 2);
    EXPECT_EQ(Flows(), 0u);
    EXPECT_EQ(Stat(FC_STAT_LOOKUP_UNSUPPORTED), unsupported += 2);
  }
  for (auto& v : vms_) v.mem->Take();
  uplinkMem_->Take();
}

// Hits to 17 destinations in one batch: lists go out as the batch fills,
// and every packet leaves.
TEST_F(FcTest, OneBatchToSeventeenDestinations) {
  MakeSwitch(18);
  EnableCache();
  std::vector<Bytes> batch;
  for (int d = 2; d <= 18; ++d) batch.push_back(Tcp(1, d));
  Send(vms_[0].id, batch);
  ASSERT_EQ(dispatched_, 17);
  Send(vms_[0].id, batch);
  EXPECT_EQ(dispatched_, 17) << "all hits";
  for (int d = 1; d < 18; ++d) {
    auto got = vms_[d].mem->Take();
    ASSERT_EQ(got.size(), 2u) << "VM " << d;
    EXPECT_EQ(got[1], batch[d - 1]);
  }
  EXPECT_EQ(Stat(FC_STAT_LOOKUP_NHITS), 17u);
}

// A multi-destination flow that never reached its announced count turns
// to the slow path at its next packet.
TEST_F(FcTest, MultiDestinationShortOfItsCount) {
  MakeSwitch(3);
  EnableCache();
  ASSERT_EQ(hxk_GNSHostPropSet(psName_.c_str(), kMcastProp, "true", 5), HXK_OK);
  std::vector<HXK_ReturnStatus> marks;
  slowPath_ = [&](hxk_Pkt* p, hxk_PortID) {
    marks.push_back(FC_MarkFlowForMultipleDests(p, 3));
    for (int i = 1; i < 3; ++i) {
      hxk_Pkt* copy = nullptr;
      ASSERT_EQ(hxk_PktDup(p, &copy), HXK_OK);
      hxk_PktList l;
      hxk_PktListInit(&l);
      hxk_PktListAppendPkt(&l, copy);
      hxk_PortOutput(vms_[i].id, &l, 1);
    }
    hxk_PktRelease(p);
  };
  Bytes frame = Tcp(1, 2);
  std::memcpy(frame.data(), "\x01\x00\x5e\x00\x00\x09", 6);
  Send(vms_[0].id, {frame});
  Send(vms_[0].id, {frame});
  EXPECT_EQ(dispatched_, 2) << "two of three destinations: not complete";
  EXPECT_EQ(marks, (std::vector<HXK_ReturnStatus>{HXK_OK, HXK_NOT_FOUND})) << "the hit carried no attribute";
  for (auto& v : vms_) v.mem->Take();
  ASSERT_EQ(hxk_GNSHostPropClear(psName_.c_str(), kMcastProp), HXK_OK);
}

// Batches shorter and longer than the window of keys made ahead, cached
// flows in shuffled order with runs of one flow, unsupported frames and a
// new flow among them: each frame goes where it would alone, in order.
TEST_F(FcTest, BatchesInAnyOrderGoWhereEachFrameWouldAlone) {
  MakeSwitch(5);
  EnableCache();
  constexpr int kSlowVm = 5;  // only frames the cache does not forward go there
  std::vector<Bytes> cached;
  for (uint8_t net = 0; net < 10; ++net)
    for (int d = 2; d < kSlowVm; ++d) cached.push_back(Tcp(1, d, net));
  for (const Bytes& f : cached) Send(vms_[0].id, {f});
  ASSERT_EQ(Flows(), cached.size());
  for (auto& v : vms_) v.mem->Take();
  Ip4Header icmp{MacOf(1), MacOf(kSlowVm), -1, {10, 0, 0, 1}, {10, 0, 0, kSlowVm}};
  icmp.protocol = 1;
  std::mt19937 rng(11);
  int round = 0;
  for (size_t length : {1u, 15u, 16u, 17u, 33u, 60u}) {
    SCOPED_TRACE("batch of " + std::to_string(length));
    const Bytes fresh = Tcp(1, kSlowVm, static_cast<uint8_t>(100 + round++));
    std::vector<Bytes> batch;
    uint64_t hits = 0, unsupported = 0;
    while (batch.size() < length) {
      switch (rng() % 6) {
        case 0:
          batch.push_back(hxk::testing::Ip4Frame(icmp, Bytes{8, 0, 0xf7, 0xff, 0, 0, 0, static_cast<uint8_t>(batch.size())}));
          ++unsupported;
          break;
        case 1:
          batch.push_back(fresh);
          break;
        default: {
          const Bytes& f = cached[rng() % cached.size()];
          for (size_t run = 1 + rng() % 3; run > 0 && batch.size() < length; --run, ++hits) batch.push_back(f);
        }
      }
    }
    const uint64_t hitsBefore = Stat(FC_STAT_LOOKUP_NHITS), unsupportedBefore = Stat(FC_STAT_LOOKUP_UNSUPPORTED);
    const int slowBefore = dispatched_;
    Send(vms_[0].id, batch);
    for (int d = 2; d <= kSlowVm; ++d) {
      std::vector<Bytes> want;
      for (const Bytes& f : batch)
        if (f[5] == d) want.push_back(f);
      EXPECT_EQ(vms_[d - 1].mem->Take(), want) << "VM " << d;
    }
    EXPECT_EQ(Stat(FC_STAT_LOOKUP_NHITS) - hitsBefore, hits);
    EXPECT_EQ(Stat(FC_STAT_LOOKUP_UNSUPPORTED) - unsupportedBefore, unsupported);
    EXPECT_EQ(static_cast<uint64_t>(dispatched_ - slowBefore), length - hits);
  }
  vms_[0].mem->Take();
}

struct Seen {
  static inline std::vector<std::pair<hxk_uint32, hxk_uint64>> kinds;
  static void Invalidate(hxk_uint32 kind, hxk_uint64 id) { kinds.emplace_back(kind, id); }
};

// Generations and notifications for refused reasons, unknown ports and a
// cache that is off.
TEST_F(FcTest, InvalidationEdges) {
  MakeSwitch(2);
  Seen::kinds.clear();
  FC_FastpathOps ops{Seen::Invalidate, nullptr};
  FC_FastpathOps* h = nullptr;
  ASSERT_EQ(FC_RegisterFastpathOps(&ops, &h), HXK_OK);
  auto gen = [&] {
    uint8_t sel = FC_GET_INVAL_ENTRIES;
    FC_IOCInvalEntries head{};
    EXPECT_EQ(Ioctl(FC_IOCMD_GET_FLOW_CACHE_INVAL_ENTRIES, &sel, 1, &head, sizeof head), HXK_OK);
    return head.globalConfGen;
  };
  uint64_t g = gen();
  EXPECT_EQ(FC_InvalidateFlows(FC_INVAL_ALL, 0), HXK_OK) << "cache off";
  EXPECT_EQ(gen(), ++g);
  EXPECT_EQ(FC_GNRInstanceAdd(5), HXK_OK);
  EXPECT_EQ(Seen::kinds, (std::vector<std::pair<hxk_uint32, hxk_uint64>>{{1, 0}})) << "notified while off";
  EnableCache();
  Seen::kinds.clear();
  g = gen();
  for (hxk_uint32 bad : {0u, 40u}) {
    EXPECT_EQ(FC_InvalidateFlows(bad, 1), HXK_NOT_FOUND);
    EXPECT_EQ(gen(), ++g) << "advanced all the same";
  }
  EXPECT_EQ(LogCount("Invalid InvalEntity Type 40"), 1u);
  EXPECT_EQ(FC_InvalidateFlows(FC_INVAL_PORT, 0x9999), HXK_OK) << "no entity";
  EXPECT_EQ(Seen::kinds, (std::vector<std::pair<hxk_uint32, hxk_uint64>>{{3, 0x9999}}))
      << "refused reasons notify nothing";
  ASSERT_EQ(FC_UnregisterFastpathOps(&h), HXK_OK);
}

// A port's entity outlives the port while flows refer to it, and goes at
// a reclaim pass once they are freed.
TEST_F(FcTest, EntityReclaimedAfterItsLastFlow) {
  MakeSwitch(3);
  EnableCache();
  Send(vms_[0].id, {Tcp(1, 3)});
  Send(vms_[1].id, {Tcp(2, 3)});
  for (auto& v : vms_) v.mem->Take();
  const hxk_PortID gone = vms_[2].id;
  auto entities = [&] {
    uint8_t sel = FC_GET_INVAL_ENTRIES;
    std::vector<uint8_t> out(12 + 16 * sizeof(FC_InvalEntity));
    EXPECT_EQ(Ioctl(FC_IOCMD_GET_FLOW_CACHE_INVAL_ENTRIES, &sel, 1, out.data(), static_cast<uint32_t>(out.size())),
              HXK_OK);
    auto* r = reinterpret_cast<FC_IOCInvalEntries*>(out.data());
    std::map<hxk_uint32, uint64_t> refs;
    for (hxk_uint32 i = 0; i < r->numEntries && i < 16; ++i) refs[r->entries[i].ikey.val] = r->entries[i].refCount;
    return refs;
  };
  byMac_.erase(vms_[2].mac);
  hxk::net::Switch::Get().DisconnectPort(gone);
  host().drainEvents();
  vms_.pop_back();
  ASSERT_EQ(entities().count(gone), 1u);
  EXPECT_EQ(entities()[gone], 2u) << "the two flows";
  // The flows through it are stale now; the ageing pass frees them, and
  // the next reclaim pass the entity.
  EXPECT_TRUE(Eventually([&] {
    host().advance(600s);
    return entities().count(gone) == 0;
  }));
  EXPECT_EQ(entities().count(vms_[0].id), 1u) << "a live port's entity stays";
}

}  // namespace
}  // namespace ozn::fc::testing
