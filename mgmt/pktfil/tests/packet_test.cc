// Packets as filters work on them: shared-memory packets over a ring in
// memory whose page cache the test fills (the kernel's side), heap packets
// of a device without shared memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "mgmt/pktfil/channel.h"
#include "mgmt/pktfil/shm_ring.h"
#include "mgmt/pktfil/tests/framework_peer.h"

namespace pktfil {
namespace {

using testing::AgentCallbacks;

constexpr uint16_t kRingSize = 8;
constexpr uint16_t kRingOffset = 88;
constexpr uint16_t kPages = 40;

class PacketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Pktfil_Init("packets", AgentCallbacks(), 1), PKTFIL_OK);
    ctl_.assign(4096, 0);
    data_.assign(size_t(kPages + 1) * KERLAN_SHM_PAGE_SIZE, 0);
    Put<uint16_t>(kCtlRxSize, kRingSize);
    Put<uint16_t>(kCtlTxSize, kRingSize);
    Put<uint16_t>(kCtlRxOffset, kRingOffset);
    Put<uint16_t>(kCtlTxOffset, kRingOffset + 8 * kRingSize);
    Pktfil_InitializeDevice(&dev_, 0);
    BindRing(&dev_.ring, ctl_.data(), data_.data(), kPages + 1, true);
    // A ring without a device behind it: the cache is all the pages there are.
    for (uint16_t p = kPages; p >= 1; --p) kerlan_shm_freepage(&dev_.ring, p);
    dev_.shmFd = ::open("/dev/null", O_RDONLY);
    Pktfil_InitializeDevice(&heapDev_, 1);
    filter_.id = 5;
  }
  void TearDown() override {
    std::free(dev_.ring.assembling);  // as Pktfil_Cleanup does for the devices it set up
    ::close(dev_.shmFd);
    pthread_mutex_destroy(&dev_.queueMutex);
    pthread_mutex_destroy(&heapDev_.queueMutex);
    Pktfil_Cleanup();
  }
  template <class T>
  void Put(uint32_t offset, T v) {
    std::memcpy(ctl_.data() + offset, &v, sizeof v);
  }
  static PktfilShmPkt* Shm(Pktfil_Pkt* p) { return reinterpret_cast<PktfilShmPkt*>(p); }
  uint8_t* Page(uint16_t i) { return data_.data() + size_t(i) * KERLAN_SHM_PAGE_SIZE; }

  // The frame as the fragment functions give it.
  static std::string Frame(Pktfil_Pkt* p) {
    std::string out;
    for (uint32_t i = 0; i < Pktfil_GetPktFragCount(p); ++i) {
      void* at = nullptr;
      uint32_t len = 0;
      EXPECT_EQ(Pktfil_GetPktFragAddressAndLength(p, i, &at, &len), PKTFIL_OK);
      out.append(static_cast<char*>(at), len);
    }
    return out.substr(0, Pktfil_GetPktLen(p));
  }
  // Writes `bytes` as the frame through the direct ranges.
  static void Fill(Pktfil_Pkt* p, const std::string& bytes) {
    for (uint32_t at = 0; at < bytes.size();) {
      uint32_t avail = 0;
      auto* to = static_cast<char*>(Pktfil_GetPktFragDirectRange(p, at, 1, &avail));
      ASSERT_NE(to, nullptr) << at;
      const uint32_t n = std::min<uint32_t>(avail, uint32_t(bytes.size() - at));
      std::memcpy(to, bytes.data() + at, n);
      at += n;
    }
  }
  static std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char('a' + i % 23);
    return s;
  }

  std::vector<uint8_t> ctl_, data_;
  PktfilDevice dev_{}, heapDev_{};
  PktfilFilter filter_{};
};

TEST_F(PacketTest, AllocationTakesThePagesTheFrameNeeds) {
  struct Case {
    uint32_t frame;
    int pages;  // -1: refused
  } cases[] = {{0, 1}, {4048, 1}, {4049, 2}, {73680, 18}, {73681, -1}};
  for (const Case& c : cases) {
    const uint32_t before = dev_.ring.cacheCount;
    errno = 0;
    Pktfil_Pkt* p = Pktfil_AllocPkt(c.frame, &dev_);
    if (c.pages < 0) {
      EXPECT_EQ(p, nullptr);
      EXPECT_EQ(errno, ENOMEM);
      EXPECT_EQ(dev_.ring.cacheCount, before);
      continue;
    }
    ASSERT_NE(p, nullptr) << c.frame;
    EXPECT_EQ(Shm(p)->frags.count, c.pages) << c.frame;
    EXPECT_EQ(before - dev_.ring.cacheCount, uint32_t(c.pages));
    EXPECT_EQ(Pktfil_GetPktLen(p), c.frame);
    const PktfilPktHdr* h = PktHeader(p);
    EXPECT_EQ(h->length, 34 + c.frame);
    EXPECT_EQ(h->mark0, 0xFFFF);
    EXPECT_EQ(h->mark1, 0u);
    EXPECT_EQ(h->mark2, 0xFFFF);
    const uint8_t* page0 = Page(Shm(p)->frags.frags[0].page);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(page0), 14),
              std::string("\xff\xff\xff\xff\xff\xff\x00\x12\x34\x56\x78\x90\xdf\xdf", 14));
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(h), page0 + 14);
    Pktfil_FreePkt(p);
    EXPECT_EQ(dev_.ring.cacheCount, before);
  }
  // Pages run out part-way: those taken go back.
  dev_.ring.cacheCount = 2;
  EXPECT_EQ(Pktfil_AllocPkt(3 * 4096, &dev_), nullptr);
  EXPECT_EQ(dev_.ring.cacheCount, 2u);
  EXPECT_EQ(Pktfil_AllocPkt(10, nullptr), nullptr);
}

TEST_F(PacketTest, MetadataMovesTheFrameWithinAndBeyondTheFirstPage) {
  Pktfil_Pkt* p = Pktfil_AllocPkt(100, &dev_);
  ASSERT_NE(p, nullptr);
  const uint8_t* page0 = Page(Shm(p)->frags.frags[0].page);
  Fill(p, Pattern(100));
  void* at = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(Pktfil_GetPktFragAddressAndLength(p, 0, &at, &len), PKTFIL_OK);
  EXPECT_EQ(at, page0 + 48);
  EXPECT_EQ(len, 100u);
  EXPECT_EQ(Pktfil_GetPktMetadata(p), nullptr) << "no metadata yet";

  ASSERT_EQ(Pktfil_SetPktMetadataLen(&p, 51, &dev_), PKTFIL_OK);
  EXPECT_EQ(Pktfil_GetPktMetadata(p), page0 + 48);
  EXPECT_EQ(Pktfil_GetPktMetadataLen(p), 51u);
  ASSERT_EQ(Pktfil_GetPktFragAddressAndLength(p, 0, &at, &len), PKTFIL_OK);
  EXPECT_EQ(at, page0 + 99);
  EXPECT_EQ(Frame(p), Pattern(100));
  ASSERT_EQ(Pktfil_SetPktMetadataLen(&p, 7, &dev_), PKTFIL_OK);
  EXPECT_EQ(Frame(p), Pattern(100));
  EXPECT_EQ(Shm(p)->frags.frags[0].length, 48 + 7 + 100);
  EXPECT_EQ(Pktfil_SetPktMetadataLen(&p, 2049, &dev_), PKTFIL_BAD_PARAM);
  Pktfil_FreePkt(p);

  // A full first page: the frame's bytes there move to a page of their own.
  p = Pktfil_AllocPkt(4048 + 500, &dev_);
  ASSERT_NE(p, nullptr);
  Fill(p, Pattern(4548));
  ASSERT_EQ(Shm(p)->frags.count, 2);
  ASSERT_EQ(Pktfil_SetPktMetadataLen(&p, 16, &dev_), PKTFIL_OK);
  EXPECT_EQ(Shm(p)->frags.count, 3);
  EXPECT_EQ(Shm(p)->frags.frags[0].length, 48 + 16);
  EXPECT_EQ(Shm(p)->frags.frags[1].length, 4048);
  EXPECT_EQ(Pktfil_GetPktFragCount(p), 2u) << "fragment 0 holds no frame byte now";
  EXPECT_EQ(Frame(p), Pattern(4548));
  Pktfil_FreePkt(p);
  // Without a page to move to, the growth is refused and nothing moves.
  p = Pktfil_AllocPkt(4048, &dev_);
  ASSERT_NE(p, nullptr);
  Fill(p, Pattern(4048));
  dev_.ring.cacheCount = 0;
  EXPECT_EQ(Pktfil_SetPktMetadataLen(&p, 16, &dev_), PKTFIL_ERROR);
  EXPECT_EQ(Shm(p)->frags.count, 1);
  EXPECT_EQ(Pktfil_GetPktMetadataLen(p), 0u);
  EXPECT_EQ(Frame(p), Pattern(4048));
  Pktfil_FreePkt(p);
}

TEST_F(PacketTest, LengthChangesTakeAndReturnPages) {
  Pktfil_Pkt* p = Pktfil_AllocPkt(10000, &dev_);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(Shm(p)->frags.count, 3);
  Fill(p, Pattern(10000));
  const uint32_t cached = dev_.ring.cacheCount;
  ASSERT_EQ(Pktfil_SetPktLen(&p, 100, &dev_), PKTFIL_OK);
  EXPECT_EQ(Shm(p)->frags.count, 1);
  EXPECT_EQ(dev_.ring.cacheCount, cached + 2);
  EXPECT_EQ(PktHeader(p)->length, 134u);
  EXPECT_EQ(Frame(p), Pattern(100));

  ASSERT_EQ(Pktfil_SetPktLen(&p, 9000, &dev_), PKTFIL_OK);
  EXPECT_EQ(Shm(p)->frags.count, 3);
  EXPECT_EQ(Frame(p).substr(0, 100), Pattern(100));
  EXPECT_EQ(Shm(p)->frags.frags[2].length, 9000 + 48 - 2 * 4096);

  // No page to grow into: the packet stays as it was.
  const KerlanShmFragList before = Shm(p)->frags;
  dev_.ring.cacheCount = 0;
  EXPECT_EQ(Pktfil_SetPktLen(&p, 20000, &dev_), PKTFIL_ERROR);
  EXPECT_EQ(std::memcmp(&before, &Shm(p)->frags, sizeof before), 0);
  EXPECT_EQ(Pktfil_GetPktLen(p), 9000u);
  Pktfil_FreePkt(p);
}

TEST_F(PacketTest, DirectRangesLieInOneFragment) {
  Pktfil_Pkt* p = Pktfil_AllocPkt(10000, &dev_);
  ASSERT_NE(p, nullptr);
  const KerlanShmFragList& l = Shm(p)->frags;
  // Frame bytes: 4048 in page 0, 4096 in page 1, the rest from offset 8144.
  struct Case {
    uint32_t offset, length;
    int frag;  // -1: none
    uint32_t pageOffset, avail;
  } cases[] = {
      {0, 4048, 0, 48, 4048},     {4047, 1, 0, 4095, 1},   {4048, 10, 1, 0, 4096},
      {8144, 10, 2, 0, 10000 - 8144}, {8140, 10, -1, 0, 0}, {9999, 1, 2, 1855, 1},
      {10000, 1, -1, 0, 0},
  };
  for (const Case& c : cases) {
    uint32_t avail = 77;
    auto* at = static_cast<uint8_t*>(Pktfil_GetPktFragDirectRange(p, c.offset, c.length, &avail));
    if (c.frag < 0) {
      EXPECT_EQ(at, nullptr) << c.offset;
      EXPECT_EQ(avail, 0u);
      continue;
    }
    EXPECT_EQ(at, Page(l.frags[c.frag].page) + c.pageOffset) << c.offset;
    EXPECT_EQ(avail, c.avail) << c.offset;
  }
  void* addr = this;
  uint32_t len = 9;
  EXPECT_EQ(Pktfil_GetPktFragAddressAndLength(p, 3, &addr, &len), PKTFIL_ERROR);
  EXPECT_EQ(addr, nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(Pktfil_GetPktFragAddressAndLength(p, 0, nullptr, &len), PKTFIL_BAD_PARAM);
  Pktfil_FreePkt(p);
}

TEST_F(PacketTest, OffloadFlags) {
  EXPECT_EQ(Pktfil_GetTsoMss(nullptr), 2u);
  EXPECT_EQ(Pktfil_GetPktFragCount(nullptr), 2u);
  Pktfil_Pkt* p = Pktfil_AllocPkt(60, &dev_);
  ASSERT_NE(p, nullptr);
  Pktfil_SetMustCsum(p);
  Pktfil_SetMustTso(p, 1448);
  EXPECT_EQ(Pktfil_IsMustCsum(p), 1);
  EXPECT_EQ(Pktfil_IsMustTso(p), 1);
  EXPECT_EQ(Pktfil_GetTsoMss(p), 1448u);
  EXPECT_EQ(PktHeader(p)->offload, 3);
  Pktfil_ClearMustTso(p);
  EXPECT_EQ(Pktfil_GetTsoMss(p), 0u);
  EXPECT_EQ(Pktfil_IsMustTso(p), 0);
  EXPECT_EQ(PktHeader(p)->mss, 1448) << "kept, not shown";
  Pktfil_ClearMustCsum(p);
  EXPECT_EQ(Pktfil_IsMustCsum(p), 0);
  Pktfil_FreePkt(p);
}

TEST_F(PacketTest, SendingPostsTheFragmentsOrGivesThePagesBack) {
  Pktfil_Pkt* p = Pktfil_AllocPkt(5000, &dev_);
  ASSERT_NE(p, nullptr);
  const uint16_t first = Shm(p)->frags.frags[0].page;
  ASSERT_EQ(Pktfil_SendPkt(&filter_, p, 2, &dev_), PKTFIL_OK);
  const uint8_t* tx = ctl_.data() + kRingOffset + 8 * kRingSize;
  uint16_t page;
  std::memcpy(&page, tx, 2);
  EXPECT_EQ(page, first);
  const auto* h = reinterpret_cast<const PktfilPktHdr*>(Page(first) + 14);
  EXPECT_EQ(h->type, PKTFIL_G2K_INJECT_PACKET);
  EXPECT_EQ(h->filterId, 5u);
  EXPECT_EQ(h->code, 2);
  EXPECT_EQ(h->length, 34u + 5000);
  uint32_t posts;
  std::memcpy(&posts, ctl_.data() + kCtlTxPosts, 4);
  EXPECT_EQ(posts, 1u);

  // The kernel still holds every tx entry: nothing posted, the pages cached.
  for (uint32_t i = 0; i < kRingSize; ++i) Put<uint32_t>(kRingOffset + 8 * kRingSize + 8 * i + 4, kDesc8Own);
  p = Pktfil_AllocPkt(100, &dev_);
  const uint32_t cached = dev_.ring.cacheCount;
  EXPECT_EQ(Pktfil_SendPkt(&filter_, p, 1, &dev_), PKTFIL_ERROR);
  EXPECT_EQ(dev_.ring.cacheCount, cached + 1);
  EXPECT_EQ(Pktfil_SendPkt(nullptr, nullptr, 1, &dev_), PKTFIL_BAD_PARAM);
}

TEST_F(PacketTest, HeapPacketsGrowInPlaceOfPages) {
  Pktfil_Pkt* p = Pktfil_AllocPkt(100, &heapDev_);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*reinterpret_cast<uint32_t*>(p), PKTFIL_MSG_KIND);
  Fill(p, Pattern(100));
  EXPECT_EQ(Pktfil_GetPktFragCount(p), 1u);
  ASSERT_EQ(Pktfil_SetPktMetadataLen(&p, 300, &heapDev_), PKTFIL_OK);
  EXPECT_EQ(PktHeader(p)->length, 34u + 300 + 100);
  EXPECT_EQ(Frame(p), Pattern(100));
  EXPECT_EQ(Pktfil_GetPktMetadata(p), reinterpret_cast<uint8_t*>(PktHeader(p)) + 34);
  ASSERT_EQ(Pktfil_SetPktMetadataLen(&p, 10, &heapDev_), PKTFIL_OK);
  EXPECT_EQ(Frame(p), Pattern(100));
  // A shorter frame keeps the block; a longer one than it holds grows it.
  ASSERT_EQ(Pktfil_SetPktLen(&p, 40, &heapDev_), PKTFIL_OK);
  EXPECT_EQ(PktHeader(p)->length, 34u + 10 + 100);
  ASSERT_EQ(Pktfil_SetPktLen(&p, 5000, &heapDev_), PKTFIL_OK);
  EXPECT_EQ(PktHeader(p)->length, 34u + 10 + 5000);
  uint32_t avail = 0;
  EXPECT_NE(Pktfil_GetPktFragDirectRange(p, 4990, 10, &avail), nullptr);
  EXPECT_EQ(avail, 10u);
  EXPECT_EQ(Pktfil_GetPktFragDirectRange(p, 4995, 10, &avail), nullptr) << "past the frame";
  EXPECT_EQ(Pktfil_GetPktFragDirectRange(p, 5001, 0, &avail), nullptr);
  Pktfil_FreePkt(p);

  // A handle of neither kind has no header.
  uint32_t other[16] = {0x12345678};
  auto* o = reinterpret_cast<Pktfil_Pkt*>(other);
  EXPECT_EQ(Pktfil_GetPktLen(o), 0u);
  EXPECT_EQ(Pktfil_GetPktFragCount(o), 0u);
  EXPECT_EQ(Pktfil_GetPktMetadata(o), nullptr);
  EXPECT_EQ(Pktfil_SetPktLen(&o, 10, &heapDev_), PKTFIL_ERROR);
  EXPECT_EQ(Pktfil_SetPktMetadataLen(&o, 10, &heapDev_), PKTFIL_ERROR);
  EXPECT_EQ(Pktfil_SendPkt(&filter_, o, 0, &heapDev_), PKTFIL_ERROR);
}

// The kernel's packets taken from the rx ring and given to their filter.
TEST_F(PacketTest, RingPacketsReachTheirFilter) {
  testing::Agent() = testing::AgentLog{};
  std::vector<PktfilFilter> filters(4);
  filters[1].id = 5;  // 5 & 3
  filters[1].priv = reinterpret_cast<void*>(uintptr_t(5));
  dev_.filters = filters.data();
  dev_.filterSlots = 4;
  dev_.filterMask = 3;
  uint32_t rxAt = 0;
  auto kernelRx = [&](uint16_t page, uint16_t len, bool eop) {
    const uint32_t at = kRingOffset + 8 * rxAt++;
    Put<uint16_t>(at, page);
    Put<uint32_t>(at + 4, len | (eop ? kDesc8Eop : 0) | kDesc8Own);
  };
  // A packet message in pages 30 and 31: header and 2 bytes of metadata,
  // then a frame of 4100 bytes over both.
  auto write = [&](uint16_t page, uint32_t filterId, uint32_t frameLen) {
    std::memcpy(Page(page), &Pktfil_ShmEthHdrTemplate, 14);
    PktfilPktHdr h{};
    h.type = PKTFIL_K2G_PACKET;
    h.length = 34 + 2 + frameLen;
    h.filterId = filterId;
    h.code = 1;
    h.metadataLen = 2;
    h.frameLen = frameLen;
    std::memcpy(Page(page) + 14, &h, sizeof h);
  };
  write(30, 5, 4100);
  kernelRx(30, 4096, false);
  EXPECT_EQ(RingStep(&dev_), PKTFIL_SHM_EMPTY) << "its end has not come";
  kernelRx(31, 50 + 2 + 4100 - 4096, true);
  ASSERT_EQ(RingStep(&dev_), PKTFIL_OK);
  ASSERT_EQ(testing::Agent().packets.size(), 1u);
  Pktfil_Pkt* p = testing::Agent().packets[0];
  EXPECT_EQ(Pktfil_GetPktLen(p), 4100u);
  EXPECT_EQ(Pktfil_GetPktFragCount(p), 2u);
  EXPECT_EQ(Pktfil_GetPktMetadata(p), Page(30) + 48);
  EXPECT_EQ(Pktfil_GetPktFragDirectRange(p, 0, 1, nullptr), Page(30) + 50);
  EXPECT_EQ(testing::Joined(testing::Agent().events), "packet 5 code 1");
  Pktfil_FreePkt(p);

  // For a filter not hosted, or claiming more than its pages hold: dropped,
  // the pages cached again.
  const uint32_t cached = dev_.ring.cacheCount;
  write(32, 9, 10);
  kernelRx(32, 60, true);
  write(33, 5, 5000);
  kernelRx(33, 60, true);
  EXPECT_EQ(RingStep(&dev_), PKTFIL_OK);
  EXPECT_EQ(RingStep(&dev_), PKTFIL_OK);
  EXPECT_EQ(RingStep(&dev_), PKTFIL_SHM_EMPTY);
  EXPECT_EQ(dev_.ring.cacheCount, cached + 2);
  EXPECT_EQ(testing::Agent().packets.size(), 1u);
  testing::Agent() = testing::AgentLog{};
  dev_.filters = nullptr;
}

TEST_F(PacketTest, NothingWorksBeforeTheLibraryIsInitialised) {
  Pktfil_Cleanup();
  EXPECT_EQ(Pktfil_AllocPkt(10, &dev_), nullptr);
  EXPECT_EQ(Pktfil_SendPkt(&filter_, nullptr, 0, &dev_), PKTFIL_BAD_PARAM);
}

}  // namespace
}  // namespace pktfil
