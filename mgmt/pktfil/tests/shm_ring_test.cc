// The rings' user side over control and data areas in memory, the test
// playing the kernel: it fills rx descriptors and hands them over, and reads
// and gives back what the library posts on tx.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mgmt/pktfil/shm_ring.h"

namespace pktfil {
namespace {

constexpr uint16_t kRingSize = 8;
constexpr uint16_t kRingOffset = 88;
constexpr uint16_t kDataPages = 600;  // more than the cache holds

class ShmRingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctl_.assign(4096, 0);
    data_.assign(kDataPages * KERLAN_SHM_PAGE_SIZE, 0);
    Put<uint16_t>(kCtlRxSize, kRingSize);
    Put<uint16_t>(kCtlTxSize, kRingSize);
    Put<uint16_t>(kCtlRxOffset, kRingOffset);
    Put<uint16_t>(kCtlTxOffset, kRingOffset + 8 * kRingSize);
    ring_.fd = -1;  // no device: refills find nothing, returned pages go nowhere
    BindRing(&ring_, ctl_.data(), data_.data(), kDataPages, true);
  }

  template <class T>
  void Put(uint32_t offset, T v) {
    std::memcpy(ctl_.data() + offset, &v, sizeof v);
  }
  template <class T>
  T Get(uint32_t offset) const {
    T v;
    std::memcpy(&v, ctl_.data() + offset, sizeof v);
    return v;
  }

  // The kernel's next rx descriptor, handed to the user.
  void KernelRx(uint16_t page, uint16_t len, bool eop, bool trash = false) {
    const uint32_t at = kRingOffset + 8 * rxKernel_;
    Put<uint16_t>(at, page);
    Put<uint32_t>(at + 4, len | (eop ? kDesc8Eop : 0) | (trash ? kDesc8Trash : 0) | kDesc8Own);
    rxKernel_ = (rxKernel_ + 1) % kRingSize;
  }
  uint32_t TxWord(uint32_t i) const { return Get<uint32_t>(kRingOffset + 8 * kRingSize + 8 * i + 4); }
  uint16_t TxPage(uint32_t i) const { return Get<uint16_t>(kRingOffset + 8 * kRingSize + 8 * i); }
  void KernelHolds(uint32_t i) { Put<uint32_t>(kRingOffset + 8 * kRingSize + 8 * i + 4, kDesc8Own); }

  static KerlanShmFragList List(std::vector<KerlanShmFrag> frags) {
    KerlanShmFragList l{};
    l.count = uint16_t(frags.size());
    for (size_t i = 0; i < frags.size(); ++i) l.frags[i] = frags[i];
    return l;
  }

  std::vector<uint8_t> ctl_, data_;
  KerlanShmRing ring_{};
  uint32_t rxKernel_ = 0;
};

TEST_F(ShmRingTest, PostedFragmentsAreHandedToTheKernelInOrder) {
  EXPECT_EQ(ring_.txSize, kRingSize);
  KerlanShmFragList l = List({{5, 4096}, {6, 4096}, {7, 100}});
  ASSERT_EQ(kerlan_shm_sendpkt(&ring_, &l), 0);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(TxPage(i), 5 + i);
    EXPECT_TRUE(TxWord(i) & kDesc8Own) << i;
    EXPECT_EQ(bool(TxWord(i) & kDesc8Eop), i == 2) << i;
  }
  EXPECT_EQ(TxWord(2) & kDescLenMask, 100u);
  EXPECT_EQ(TxWord(0) & kDescLenMask, 4096u);
  EXPECT_EQ(Get<uint16_t>(kCtlTxUserIdx), 3);
  EXPECT_EQ(Get<uint64_t>(kCtlTxUserCnt), 3u);
  EXPECT_EQ(Get<uint32_t>(kCtlTxPosts), 1u) << "once per packet";

  // Two free descriptors left for three fragments: nothing is posted.
  for (uint32_t i = 5; i < kRingSize; ++i) KernelHolds(i);
  KerlanShmFragList more = List({{1, 10}, {2, 10}, {3, 10}});
  EXPECT_EQ(kerlan_shm_sendpkt(&ring_, &more), 1);
  EXPECT_EQ(Get<uint16_t>(kCtlTxUserIdx), 3);
  EXPECT_EQ(ring_.cacheCount, 3u) << "the pages went back to the cache";
}

TEST_F(ShmRingTest, APacketIsCollectedAcrossCallsSkippingTrash) {
  KerlanShmFragList l{};
  KernelRx(1, 4096, false);
  KernelRx(9, 0, false, true);
  KernelRx(2, 4096, false);
  EXPECT_EQ(kerlan_shm_recvpkt(&ring_, &l), -11) << "the last fragment is still to come";
  EXPECT_EQ(l.count, 2);
  KernelRx(3, 7, true);
  ASSERT_EQ(kerlan_shm_recvpkt(&ring_, &l), 0);
  ASSERT_EQ(l.count, 3);
  EXPECT_EQ(l.frags[2].page, 3);
  EXPECT_EQ(l.frags[2].length, 7);
  EXPECT_EQ(ring_.cacheCount, 1u);
  EXPECT_EQ(ring_.cache[0], 9) << "the trash page is cached";
  EXPECT_EQ(Get<uint32_t>(kRingOffset + 4) & kDesc8Own, 0u) << "taken descriptors go back to the kernel";
  EXPECT_EQ(Get<uint64_t>(kCtlRxUserCnt), 4u);

  // A tx descriptor the kernel still holds at the user's index blocks receiving.
  KernelHolds(0);
  KernelRx(4, 1, true);
  KerlanShmFragList next{};
  EXPECT_EQ(kerlan_shm_recvpkt(&ring_, &next), -11);
  EXPECT_EQ(next.count, 0);
}

TEST_F(ShmRingTest, APacketOfMoreFragmentsThanAListHoldsIsDropped) {
  // More fragments than the ring has room for at once: the kernel refills
  // as the library takes them.
  KerlanShmFragList l{};
  int got = 0;
  for (uint16_t page = 1; page <= 20; ++page) {
    KernelRx(page, 4096, page == 20);
    got = kerlan_shm_recvpkt(&ring_, &l);
  }
  EXPECT_EQ(got, -11);
  EXPECT_EQ(l.count, 0);
  EXPECT_EQ(ring_.overlongDropped, 1u);
  EXPECT_EQ(ring_.cacheCount, 20u) << "every page of it cached";
  KernelRx(21, 60, true);
  ASSERT_EQ(kerlan_shm_recvpkt(&ring_, &l), 0) << "the next packet comes whole";
  EXPECT_EQ(l.count, 1);
  EXPECT_EQ(l.frags[0].page, 21);
}

// Page indices are 16 bits, the area is smaller: whatever the kernel names
// past its end is never read, cached or collected.
TEST_F(ShmRingTest, PagesOutsideTheDataAreaAreDroppedAndCounted) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint16_t, uint32_t>> descs;  // page, kDesc8Eop | kDesc8Trash
    std::vector<uint16_t> collected, cached;
  };
  constexpr uint16_t kLast = kDataPages - 1;
  const std::vector<Case> cases = {
      {"a packet of one page at 65535", {{65535, kDesc8Eop}}, {}, {}},
      {"the first page just past the area", {{kDataPages, 0}, {2, 0}, {3, kDesc8Eop}}, {}, {2, 3}},
      {"a middle page", {{1, 0}, {40000, 0}, {kLast, kDesc8Eop}}, {}, {1, kLast}},
      {"the last page", {{1, 0}, {2, 0}, {16384, kDesc8Eop}}, {}, {1, 2}},
      {"a trash page", {{1, 0}, {65535, kDesc8Trash}, {2, kDesc8Eop}}, {1, 2}, {}},
  };
  for (const Case& c : cases) {
    ring_ = KerlanShmRing{};
    rxKernel_ = 0;
    SetUp();
    for (const auto& [page, bits] : c.descs) KernelRx(page, 100, bits & kDesc8Eop, bits & kDesc8Trash);
    KerlanShmFragList l{};
    EXPECT_EQ(kerlan_shm_recvpkt(&ring_, &l), c.collected.empty() ? -11 : 0) << c.what;
    std::vector<uint16_t> pages;
    for (uint16_t i = 0; i < l.count; ++i) pages.push_back(l.frags[i].page);
    EXPECT_EQ(pages, c.collected) << c.what;
    EXPECT_EQ(std::vector<uint16_t>(ring_.cache, ring_.cache + ring_.cacheCount), c.cached) << c.what;
    EXPECT_EQ(ring_.outsidePages, 1u) << c.what;
    EXPECT_EQ(Get<uint64_t>(kCtlRxUserCnt), c.descs.size()) << c.what << ": every descriptor went back";
    l.count = 0;
    KernelRx(5, 60, true);
    ASSERT_EQ(kerlan_shm_recvpkt(&ring_, &l), 0) << c.what << ": the next packet comes whole";
    ASSERT_EQ(l.count, 1);
    EXPECT_EQ(l.frags[0].page, 5);
  }
}

TEST_F(ShmRingTest, ThePageCacheKeepsAtMost512) {
  kerlan_shm_freepage(&ring_, 0);
  EXPECT_EQ(ring_.cacheCount, 0u) << "page 0 is no page";
  for (uint32_t p = 1; p <= KERLAN_SHM_CACHE_MAX + 1; ++p) kerlan_shm_freepage(&ring_, uint16_t(p));
  EXPECT_EQ(ring_.cacheCount, KERLAN_SHM_CACHE_MAX) << "the 513th goes back to the kernel";
  EXPECT_EQ(kerlan_shm_allocpage(&ring_), KERLAN_SHM_CACHE_MAX) << "the last cached first";
  ring_.cacheCount = 0;
  EXPECT_EQ(kerlan_shm_allocpage(&ring_), 0) << "a refill that fails leaves none";
  EXPECT_EQ(kerlan_shm_idx2ptr(&ring_, 65536 + 2), data_.data() + 2 * KERLAN_SHM_PAGE_SIZE);
  kerlan_shm_freepage(&ring_, kDataPages);
  EXPECT_EQ(ring_.cacheCount, 0u) << "a page outside the area is not kept";
  EXPECT_EQ(ring_.outsidePages, 1u);

  kerlan_shm_set_rx_threshold(&ring_, 255, 1);
  EXPECT_EQ(Get<uint32_t>(kCtlRxThreshold), 255u);
  EXPECT_EQ(Get<uint32_t>(kCtlRxThresholdOn), 1u);
  EXPECT_EQ(kerlan_shm_isbad(&ring_), 0);
  Put<uint64_t>(kCtlError, 1);
  EXPECT_EQ(kerlan_shm_isbad(&ring_), 1);
}

TEST_F(ShmRingTest, TheFourByteFormat) {
  std::vector<uint8_t> ctl(4096, 0);
  KerlanShmRing r{};
  r.fd = -1;
  BindRing(&r, ctl.data(), data_.data(), kDataPages, false);
  EXPECT_EQ(r.rxSize, KERLAN_SHM_RING4_ENTRIES);
  KerlanShmFragList l = List({{3, 1500}});
  ASSERT_EQ(kerlan_shm_sendpkt(&r, &l), 0);
  uint32_t d = 0;
  std::memcpy(&d, ctl.data() + kCtl4TxRing, 4);
  EXPECT_EQ(d, 3u | 1500u << kDescLenShift | kDescEop | kDescOwn);
  uint16_t txUser = 0;
  std::memcpy(&txUser, ctl.data() + kCtl4Indices + 2, 2);
  EXPECT_EQ(txUser, 1);

  const uint32_t rx = 8u | 60u << kDescLenShift | kDescEop | kDescOwn;
  std::memcpy(ctl.data(), &rx, 4);
  KerlanShmFragList in{};
  std::memset(ctl.data() + kCtl4TxRing + 4, 0, 4);
  ASSERT_EQ(kerlan_shm_recvpkt(&r, &in), 0);
  EXPECT_EQ(in.frags[0].page, 8);
  EXPECT_EQ(in.frags[0].length, 60);
  kerlan_shm_set_rx_threshold(&r, 255, 1);  // no such words here
  uint64_t rxUser = 0;
  std::memcpy(&rxUser, ctl.data() + kCtl4Counters, 8);
  EXPECT_EQ(rxUser, 1u);
}

TEST_F(ShmRingTest, CountersAndDescriptorsAsText) {
  Put<uint64_t>(kCtlRxUserCnt, 3);
  Put<uint64_t>(kCtlRxKernelCnt, 4);
  EXPECT_EQ(InfoText(&ring_),
            "Stats:\n"
            "RX: Rx_user=3, Rx_kernel=4, lost=1 (25%)\n"
            "TX: Tx_user=0, Tx_kernel=0, lost=0 (0%)\n"
            "\n");
  KernelRx(7, 100, true);
  Put<uint16_t>(kCtlRxKernelIdx, 1);
  const std::string text = RingsText(&ring_);
  EXPECT_EQ(text.substr(0, text.find('\n', text.find('\n', 9) + 1) + 1),
            "RX ring:\n"
            "user index: 0, kernel index: 1\n"
            "0: idx=7, len=100, trash=0, eop=1, own=1 <user  \n")
      << "the 8-byte descriptor shown in the 4-byte layout";
  EXPECT_NE(text.find("1: idx=0, len=0, trash=0, eop=0, own=0   <kernel\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nTX ring:\nuser index: 0, kernel index: 0\n"), std::string::npos);
}

}  // namespace
}  // namespace pktfil
