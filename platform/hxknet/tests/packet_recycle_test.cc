// Packets and buffers are recycled: what a new packet shows must not depend
// on what the object carried before.
#include <cstring>
#include <future>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "platform/hxk/host.h"
#include "platform/hxknet/tests/net_test_support.h"

namespace hxk::net::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// Fills every piece of per-packet state a module can set.
void Dirty(hxk_Pkt* p, hxk_PktAttrHandle small, hxk_PktAttrHandle big) {
  hxk_PktSrcPortIDSet(p, 9);
  hxk_PktVlanIDSet(p, 42);
  hxk_PktVNISet(p, 5001);
  hxk_PktPrioritySet(p, 5);
  hxk_PktResPoolTagSet(p, 77);
  hxk_PktSetMustCsum(p);
  void* a = nullptr;
  ASSERT_EQ(hxk_PktAttrCreateAndSet(p, small, &a), HXK_OK);
  std::memset(a, 0xab, 16);
  ASSERT_EQ(hxk_PktAttrCreateAndSet(p, big, &a), HXK_OK);
  std::memset(a, 0xcd, 1000);
  hxk_PktHeaderEntry e;
  hxk_PktHeaderFind(p, 0, HXK_PKT_HDR_ETH, 1, &e, nullptr);
  if (hxk_PktPullHeadroom(p, 16) == HXK_OK) std::memset(hxk_PktFrameMappedPointerGet(p), 0xee, 16);
}

TEST_F(PacketTest, RecycledPacketsStartAsNew) {
  hxk_PktAttrHandle small, big;
  ASSERT_EQ(hxk_PktAttrRegister("test.recycle.small", 1, 16, &small), HXK_OK);
  ASSERT_EQ(hxk_PktAttrRegister("test.recycle.big", 1, 1000, &big), HXK_OK);  // past the inline room
  Bytes ip(600, 0);
  ip[12] = 0x08;
  ip[14] = 0x45;
  ip[23] = 17;
  // An ARP frame: a stale index from the IPv4 frames before would show.
  Bytes arp(42, 0);
  arp[12] = 0x08;
  arp[13] = 0x06;
  struct Case {
    const char* name;
    std::function<hxk_Pkt*()> make;
    uint32_t len;
    bool zeroFrame;
  };
  const Case cases[] = {
      {"alloc", [] {
         hxk_Pkt* p = nullptr;
         EXPECT_EQ(hxk_PktAlloc(60, &p), HXK_OK);
         return p;
       }, 60, true},
      {"from bytes", [&] { return PacketFromBytes(arp); }, 42, false},
      {"dup", [&] {
         hxk_Pkt* src = PacketFromBytes(arp);
         hxk_Pkt* p = nullptr;
         EXPECT_EQ(hxk_PktDup(src, &p), HXK_OK);
         hxk_PktRelease(src);
         return p;
       }, 42, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 3; ++round) {
      // Releases in an order that puts the dirtiest objects on top.
      hxk_Pkt* old[4];
      for (hxk_Pkt*& p : old) {
        p = PacketFromBytes(ip);
        Dirty(p, small, big);
      }
      for (hxk_Pkt* p : old) hxk_PktRelease(p);

      hxk_Pkt* p = c.make();
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(hxk_PktFrameLenGet(p), c.len);
      EXPECT_EQ(hxk_PktSGCount(p), 1u);
      EXPECT_EQ(hxk_PktGetHeadroomLen(p), HXK_PKT_DEFAULT_HEADROOM);
      EXPECT_EQ(hxk_PktSrcPortIDGet(p), 0u);
      EXPECT_EQ(hxk_PktMustVlanTag(p), 0);
      EXPECT_EQ(hxk_PktVNIGet(p), 0u);
      EXPECT_EQ(hxk_PktPriorityGet(p), 0);
      EXPECT_EQ(hxk_PktResPoolTagGet(p), 0u);
      EXPECT_EQ(hxk_PktIsMustCsum(p), 0);
      void* a = nullptr;
      EXPECT_EQ(hxk_PktAttrGetAddr(p, small, &a), HXK_NOT_FOUND);
      EXPECT_EQ(hxk_PktAttrGetAddr(p, big, &a), HXK_NOT_FOUND);
      ASSERT_EQ(hxk_PktAttrCreateAndSet(p, big, &a), HXK_OK);
      EXPECT_EQ(Bytes(static_cast<uint8_t*>(a), static_cast<uint8_t*>(a) + 1000), Bytes(1000, 0));
      hxk_PktHeaderEntry e;
      EXPECT_EQ(hxk_PktHeaderFind(p, 0, HXK_PKT_HDR_IPV4, 1, &e, nullptr), HXK_NOT_FOUND);
      if (!c.zeroFrame) {
        ASSERT_EQ(hxk_PktHeaderFind(p, 0, HXK_PKT_HDR_ARP, 1, &e, nullptr), HXK_OK);
        EXPECT_EQ(e.offset, 14u);
      }
      Bytes frame = PacketBytes(p);
      if (c.zeroFrame) {
        EXPECT_EQ(frame, Bytes(c.len, 0));
      }
      // The headroom reads as zeros and the buffer has no room beyond the frame.
      ASSERT_EQ(hxk_PktPullHeadroom(p, HXK_PKT_DEFAULT_HEADROOM), HXK_OK);
      Bytes grown = PacketBytes(p);
      EXPECT_EQ(Bytes(grown.begin(), grown.begin() + HXK_PKT_DEFAULT_HEADROOM), Bytes(HXK_PKT_DEFAULT_HEADROOM, 0));
      EXPECT_EQ(hxk_PktFrameLenSet(p, hxk_PktFrameLenGet(p) + 1), HXK_LIMIT_EXCEEDED);
      hxk_PktRelease(p);
    }
  }
  EXPECT_EQ(hxk_PktAttrDeregister(small), HXK_OK);
  EXPECT_EQ(hxk_PktAttrDeregister(big), HXK_OK);
}

// Attribute bytes stay where they were given out while others come and go,
// and copies carry them all.
TEST_F(PacketTest, AttributesKeepTheirPlace) {
  constexpr int kAttrs = 8;
  const uint32_t sizes[kAttrs] = {1, 200, 77, 130, 300, 16, 600, 5};  // more than the inline room
  hxk_PktAttrHandle h[kAttrs];
  for (int i = 0; i < kAttrs; ++i)
    ASSERT_EQ(hxk_PktAttrRegister(("test.place." + std::to_string(i)).c_str(), 1, sizes[i], &h[i]), HXK_OK);
  auto fill = [&](hxk_Pkt* p, int i) -> void* {
    void* a = nullptr;
    EXPECT_EQ(hxk_PktAttrCreateAndSet(p, h[i], &a), HXK_OK);
    if (a == nullptr) return nullptr;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u) << "modules keep 64-bit fields in attributes";
    std::memset(a, 'a' + i, sizes[i]);
    return a;
  };
  auto check = [&](hxk_Pkt* p, int i) {
    Bytes got(sizes[i]);
    ASSERT_EQ(hxk_PktAttrGet(p, h[i], got.data(), sizes[i]), HXK_OK) << i;
    EXPECT_EQ(got, Bytes(sizes[i], static_cast<uint8_t>('a' + i))) << i;
  };
  hxk_Pkt* p = Frame(60);
  void* where[kAttrs];
  for (int i = 0; i < kAttrs; ++i) where[i] = fill(p, i);
  for (int i = 0; i < kAttrs; ++i) check(p, i);
  // Clear the newest and one in the middle, then create them again.
  ASSERT_EQ(hxk_PktAttrClear(p, h[kAttrs - 1]), HXK_OK);
  ASSERT_EQ(hxk_PktAttrClear(p, h[2]), HXK_OK);
  where[kAttrs - 1] = fill(p, kAttrs - 1);
  where[2] = fill(p, 2);
  for (int i = 0; i < kAttrs; ++i) {
    void* a = nullptr;
    ASSERT_EQ(hxk_PktAttrGetAddr(p, h[i], &a), HXK_OK);
    EXPECT_EQ(a, where[i]) << i;
    check(p, i);
  }
  hxk_Pkt* copy = nullptr;
  ASSERT_EQ(hxk_PktDup(p, &copy), HXK_OK);
  hxk_PktRelease(p);
  for (int i = 0; i < kAttrs; ++i) check(copy, i);
  hxk_PktRelease(copy);
  for (hxk_PktAttrHandle x : h) EXPECT_EQ(hxk_PktAttrDeregister(x), HXK_OK);
}

// Packets made on one thread and released on another; both threads end.
// The fixture's live counts and the leak checker see what is left.
TEST_F(PacketTest, PacketsCrossThreads) {
  constexpr int kPkts = 2000;
  std::vector<hxk_Pkt*> made(kPkts);
  std::thread maker([&] {
    for (auto& p : made) p = Frame(100);
  });
  maker.join();
  // Counts of a thread that ended and of one still running both show.
  EXPECT_EQ(Stats().live_packets.load(), kPkts);
  std::promise<void> halfway, goOn;
  std::thread releaser([&] {
    for (int i = 0; i < kPkts / 2; ++i) hxk_PktRelease(made[i]);
    halfway.set_value();
    goOn.get_future().wait();
    for (int i = kPkts / 2; i < kPkts; ++i) hxk_PktRelease(made[i]);
    for (int i = 0; i < kPkts; ++i) hxk_PktRelease(Frame(3000));  // too big to recycle
  });
  halfway.get_future().wait();
  EXPECT_EQ(Stats().live_packets.load(), kPkts / 2);
  EXPECT_EQ(Stats().live_buffers.load(), kPkts / 2);
  goOn.set_value();
  releaser.join();
  EXPECT_EQ(Stats().live_packets.load(), 0);
  EXPECT_EQ(Stats().live_buffers.load(), 0);
}

// A handle given out by a host that is gone means nothing to a later host,
// even one that takes its place in memory.
TEST_F(PacketTest, AttributeHandlesDieWithTheirHost) {
  hxk_PktAttrHandle old = 0;
  {
    hxk::Host gone;
    hxk::Host::Scope in(gone);
    ASSERT_EQ(hxk_PktAttrRegister("test.gone", 1, 8, &old), HXK_OK);
  }
  hxk::Host next;
  hxk::Host::Scope in(next);
  hxk_Pkt* p = Frame(20);
  void* a = nullptr;
  EXPECT_EQ(hxk_PktAttrCreateAndSet(p, old, &a), HXK_NOT_FOUND);
  hxk_PktAttrHandle mine = 0;
  ASSERT_EQ(hxk_PktAttrRegister("test.gone", 1, 8, &mine), HXK_OK);
  EXPECT_EQ(hxk_PktAttrCreateAndSet(p, mine, &a), HXK_OK);
  ASSERT_EQ(hxk_PktAttrDeregister(mine), HXK_OK);
  EXPECT_EQ(hxk_PktAttrCreateAndSet(p, mine, &a), HXK_NOT_FOUND) << "deregistered";
  hxk_PktRelease(p);
}

// Packets waiting in a thread's cache still reach what they own: a leak
// check while they wait finds nothing.
TEST_F(PacketTest, CachedPacketsAreNotLeaks) {
  hxk_PktAttrHandle small, big;
  ASSERT_EQ(hxk_PktAttrRegister("test.cached.small", 1, 16, &small), HXK_OK);
  ASSERT_EQ(hxk_PktAttrRegister("test.cached.big", 1, 1000, &big), HXK_OK);
  for (int i = 0; i < 8; ++i) {
    hxk_Pkt* p = Frame(1500);
    void* a = nullptr;
    ASSERT_EQ(hxk_PktAttrCreateAndSet(p, small, &a), HXK_OK);
    ASSERT_EQ(hxk_PktAttrCreateAndSet(p, big, &a), HXK_OK);
    hxk_PktHeaderEntry e;
    hxk_PktHeaderFind(p, 0, HXK_PKT_HDR_ETH, 1, &e, nullptr);
    hxk_PktRelease(p);
  }
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
  EXPECT_EQ(hxk_PktAttrDeregister(small), HXK_OK);
  EXPECT_EQ(hxk_PktAttrDeregister(big), HXK_OK);
}

}  // namespace
}  // namespace hxk::net::testing
