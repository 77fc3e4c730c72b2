// The daemon's reads of frame bytes over packets of the packet-filter
// library: shared-memory packets on a ring in memory, whose frames cross
// pages, and heap packets; the TCP port hash over real header layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/shm.h>

#include "common/testing/temp_dir.h"
#include "mgmt/pktfil/shm_ring.h"
#include "pktfiluser/pktfiluser.h"
#include "pktfiluser/rings.h"

namespace pktfiluser {
namespace {

constexpr uint16_t kRingSize = 8;
constexpr uint16_t kRingOffset = 88;
constexpr uint16_t kPages = 16;
constexpr uint32_t kFirstPageFrame = KERLAN_SHM_PAGE_SIZE - PKTFIL_SHM_OVERHEAD;

Pktfil_Status Create(PktfilFilter*, void**, PktfilDevice*) { return PKTFIL_OK; }
Pktfil_Status Destroy(void*) { return PKTFIL_OK; }
Pktfil_Status Length(void*, uint32_t*) { return PKTFIL_OK; }
Pktfil_Status Save(void*, void*, uint32_t*) { return PKTFIL_OK; }
Pktfil_Status Restore(void*, const void*, uint32_t) { return PKTFIL_OK; }
void Process(void*, Pktfil_Pkt*, uint8_t, PktfilDevice*) {}
void Ioctl(void*, uint16_t, const void*, uint32_t, PktfilDevice*) {}
void SlowIoctl(uint16_t, const void*, uint32_t, PktfilDevice*) {}
void Changed(void*) {}
const Pktfil_Callbacks kCallbacks{Create, Destroy, Length, Save, Restore, Process, Ioctl, SlowIoctl, Changed};

class PacketBytesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Pktfil_Init("bytes", &kCallbacks, 1), PKTFIL_OK);
    ctl_.assign(4096, 0);
    data_.assign(size_t(kPages + 1) * KERLAN_SHM_PAGE_SIZE, 0);
    Put<uint16_t>(pktfil::kCtlRxSize, kRingSize);
    Put<uint16_t>(pktfil::kCtlTxSize, kRingSize);
    Put<uint16_t>(pktfil::kCtlRxOffset, kRingOffset);
    Put<uint16_t>(pktfil::kCtlTxOffset, kRingOffset + 8 * kRingSize);
    Pktfil_InitializeDevice(&shm_, 0);
    pktfil::BindRing(&shm_.ring, ctl_.data(), data_.data(), kPages + 1, true);
    for (uint16_t p = kPages; p >= 1; --p) kerlan_shm_freepage(&shm_.ring, p);
    shm_.shmFd = 1000;  // a ring in memory: no device is asked
    Pktfil_InitializeDevice(&heap_, 1);
  }
  void TearDown() override {
    for (Pktfil_Pkt* p : packets_) Pktfil_FreePkt(p);
    pthread_mutex_destroy(&shm_.queueMutex);
    pthread_mutex_destroy(&heap_.queueMutex);
    Pktfil_Cleanup();
  }
  template <class T>
  void Put(uint32_t offset, T v) {
    std::memcpy(ctl_.data() + offset, &v, sizeof v);
  }
  Pktfil_Pkt* Packet(const std::string& frame, bool shm = true, uint32_t metaLen = 0) {
    Pktfil_Pkt* p = Pktfil_AllocPkt(uint32_t(frame.size()), shm ? &shm_ : &heap_);
    EXPECT_NE(p, nullptr);
    if (p == nullptr) return nullptr;
    if (metaLen) {
      EXPECT_EQ(Pktfil_SetPktMetadataLen(&p, metaLen, shm ? &shm_ : &heap_), PKTFIL_OK);
    }
    packets_.push_back(p);
    for (uint32_t at = 0; at < frame.size();) {
      uint32_t avail = 0;
      auto* to = static_cast<char*>(Pktfil_GetPktFragDirectRange(p, at, 1, &avail));
      EXPECT_NE(to, nullptr) << at;
      if (to == nullptr) break;
      const uint32_t n = std::min<uint32_t>(avail, uint32_t(frame.size() - at));
      std::memcpy(to, frame.data() + at, n);
      at += n;
    }
    return p;
  }
  static std::string Pattern(size_t n, char first = 'a') {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char(first + i % 23);
    return s;
  }
  static std::string Read(Pktfil_Pkt* p) {
    std::string out(Pktfil_GetPktLen(p), '\0');
    EXPECT_EQ(CopyPacketData(out.data(), p, 0, 0), PKTFIL_OK);
    return out;
  }

  std::vector<uint8_t> ctl_, data_;
  PktfilDevice shm_{}, heap_{};
  std::vector<Pktfil_Pkt*> packets_;
};

// In place inside a page, and from the cache for a later range inside the
// first; copied for a range across pages when the buffer holds it.
TEST_F(PacketBytesTest, RangesAreInPlaceOrCopied) {
  const std::string frame = Pattern(6000);
  Pktfil_Pkt* p = Packet(frame);
  ASSERT_NE(p, nullptr);
  uint8_t buffer[64];
  PktfilUserDirectContext c;
  DirectContextInit(&c, buffer, sizeof buffer);
  auto* head = static_cast<uint8_t*>(PktDirectRef(p, 0, 26, &c));
  ASSERT_NE(head, nullptr);
  EXPECT_NE(head, buffer);
  EXPECT_EQ(PktDirectRef(p, 14, 20, &c), head + 14);
  EXPECT_EQ(GetPktDirectRef(p, 14, 20), head + 14);
  EXPECT_EQ(GetPktDirectRef(p, kFirstPageFrame - 4, 8), nullptr) << "crosses the page";
  auto* across = static_cast<uint8_t*>(PktDirectRef(p, kFirstPageFrame - 4, 8, &c));
  ASSERT_EQ(across, buffer);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(across), 8), frame.substr(kFirstPageFrame - 4, 8));
  EXPECT_EQ(PktDirectRef(p, kFirstPageFrame - 2, 4, &c), buffer + 2) << "from the copy";
  EXPECT_EQ(PktDirectRef(p, kFirstPageFrame - 30, 100, &c), nullptr) << "more than the buffer";

  std::vector<uint8_t> small(1500), large(8000);
  EXPECT_EQ(GetPktBuf(p, small.data(), uint32_t(small.size()), 5000), nullptr);
  ASSERT_EQ(GetPktBuf(p, large.data(), uint32_t(large.size()), 5000), large.data());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(large.data()), 5000), frame.substr(0, 5000));
  EXPECT_EQ(Read(p), frame);
  EXPECT_EQ(CopyPacketData(large.data(), p, 7000, 0), PKTFIL_ERROR) << "past the frame";
}

// Between packets whose fragments end at different places every byte is
// copied once; a shorter destination is refused.
TEST_F(PacketBytesTest, CopiesBetweenPacketsOfOtherFragments) {
  const std::string frame = Pattern(9000, 'A');
  Pktfil_Pkt* src = Packet(frame);
  Pktfil_Pkt* dst = Packet(std::string(9000, '.'), true, 51);
  ASSERT_NE(src, nullptr);
  ASSERT_NE(dst, nullptr);
  ASSERT_EQ(CopyPacket(dst, src, 0), PKTFIL_OK);
  EXPECT_EQ(Read(dst), frame);
  Pktfil_Pkt* heap = Packet(std::string(9000, '-'), false);
  ASSERT_EQ(CopyPacket(heap, src, 9000), PKTFIL_OK);
  EXPECT_EQ(Read(heap), frame);
  Pktfil_Pkt* shorter = Packet(std::string(100, '.'));
  EXPECT_EQ(CopyPacket(shorter, src, 0), PKTFIL_ERROR);
  EXPECT_EQ(CopyPacket(dst, src, 10), PKTFIL_ERROR) << "less than the source";
}

std::string Tcp4(bool vlan, uint8_t proto = 6, bool cut = false) {
  std::string f(12, '\x02');
  if (vlan) f += std::string("\x81\x00\x00\x05", 4);
  f += std::string("\x08\x00", 2);
  std::string ip(20, '\0');
  ip[0] = 0x45;
  ip[9] = char(proto);
  f += ip;
  if (!cut) f += std::string("\x00\x50\x01\xbb", 4) + std::string(16, '\0');
  return f;
}

std::string Tcp6() {
  std::string f(12, '\x02');
  f += std::string("\x86\xdd", 2);
  std::string ip(40, '\0');
  ip[6] = 6;
  f += ip + std::string("\x00\x50\x01\xbb", 4) + std::string(16, '\0');
  return f;
}

TEST_F(PacketBytesTest, HashIsTheSumOfTheTcpPortFields) {
  const uint32_t ports = uint32_t(0x5000) + uint32_t(0xbb01);  // 80 and 443 read in host order
  struct Case {
    const char* what;
    std::string frame;
    uint32_t hash;
  } cases[] = {
      {"IPv4 in a VLAN tag", Tcp4(true), ports},
      {"IPv4", Tcp4(false), ports},
      {"IPv6", Tcp6(), ports},
      {"UDP", Tcp4(true, 17), 0},
      {"cut after the IP header", Tcp4(false, 6, true), PKTFIL_ERROR},
      {"shorter than an Ethernet header", std::string(20, '\0'), 0},
      {"ARP", std::string(12, '\0') + std::string("\x08\x06", 2) + std::string(28, '\0'), 0},
  };
  for (const Case& c : cases) {
    for (bool shm : {true, false}) {
      Pktfil_Pkt* p = Packet(c.frame, shm);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(GetHash(p), c.hash) << c.what << (shm ? " shm" : " heap");
    }
  }
}

// The producer's side of the segment, in a segment of the test's own: the
// slot classes, the limits of the classes and of the rx ring.
class ProducerRingTest : public PacketBytesTest {
 protected:
  void SetUp() override {
    PacketBytesTest::SetUp();
    std::snprintf(shared_mem_path, sizeof shared_mem_path, "%s/", dir_.path().c_str());
    is_producer = 1;
    std::memset(bitmap, 0, sizeof bitmap);
    ASSERT_EQ(SetUpSharedMemory(), 0);
  }
  void TearDown() override {
    shmctl(shm_id, IPC_RMID, nullptr);
    shmdt(shared_memory_base);
    PacketBytesTest::TearDown();
  }
  // A frame of n bytes forwarded: the descriptor as posted, or the result.
  int Forward(uint32_t n, PktfilUserPktDesc* d) {
    *d = PktfilUserPktDesc{};
    d->packet = Packet(Pattern(n), false);
    return CopyPktToSharedMemory(d);
  }
  ozn::testing::TempDir dir_;
};

TEST_F(ProducerRingTest, FramesTakeTheFirstSlotOfTheirClass) {
  EXPECT_EQ(CalculateSharedMemorySize(), 45396020u);
  struct Case {
    uint32_t frame;
    int slot;
    int32_t offset;
  } cases[] = {{2000, 0, 0}, {2001, 3072, 6144000}, {65000, 3584, 11264000}, {1, 1, 2000}};
  for (const Case& c : cases) {
    PktfilUserPktDesc d;
    ASSERT_EQ(Forward(c.frame, &d), 0) << c.frame;
    EXPECT_EQ(d.slot, c.slot);
    EXPECT_EQ(d.offset, c.offset);
    EXPECT_EQ(d.base, reinterpret_cast<uint64_t>(pkt_base));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pkt_base + c.offset), c.frame), Pattern(c.frame));
  }
  EXPECT_EQ(*rxhead, 4);
  PktfilUserPktDesc posted;
  std::memcpy(&posted, rx_ring_base + 2 * sizeof posted, sizeof posted);
  EXPECT_EQ(posted.slot, 3584);
  EXPECT_EQ(posted.length, 65000u);
  PktfilUserPktDesc d;
  EXPECT_EQ(Forward(65001, &d), -1);
  EXPECT_EQ(*rxhead, 4);
}

TEST_F(ProducerRingTest, AFullClassOrRingRefuses) {
  PktfilUserPktDesc d;
  for (int i = 0; i < 3072; ++i) ASSERT_EQ(Forward(64, &d), 0) << i;
  EXPECT_EQ(Forward(64, &d), -1) << "no small slot, medium ones free";
  for (int i = 0; i < 512; ++i) ASSERT_EQ(Forward(3000, &d), 0) << i;
  for (int i = 0; i < 511; ++i) ASSERT_EQ(Forward(20000, &d), 0) << i;
  EXPECT_EQ(*rxhead, 4095);
  EXPECT_EQ(Forward(20000, &d), -1) << "4095 in flight: the ring is full, a large slot free";
  EXPECT_EQ(bitmap_get_free(bitmap, 3584, 4096), 4095);
}


std::vector<std::string> g_logged;
void Capture(uint32_t, const char* text) { g_logged.push_back(text); }

// Descriptors the consumer gives back, more than one release takes at a
// time: each posted slot is released once, whichever entries name it, and
// the others are reported; the tail meets the head, taken modulo the ring,
// with no slot left.
TEST_F(ProducerRingTest, ReturnedSlotsAreReleasedOnce) {
  constexpr int kPosted = 100;
  std::vector<PktfilUserPktDesc> back;
  for (int i = 0; i < kPosted; ++i) {
    PktfilUserPktDesc d{};
    d.packet = Pktfil_AllocPkt(64, &heap_);  // the release frees it
    ASSERT_NE(d.packet, nullptr);
    ASSERT_EQ(CopyPktToSharedMemory(&d), 0) << i;
    d.action = PKTFILUSER_ACTION_DROP;
    back.push_back(d);
  }
  auto named = [](int slot) {
    PktfilUserPktDesc d{};
    d.slot = slot;
    d.action = PKTFILUSER_ACTION_DROP;
    return d;
  };
  back.insert(back.begin() + 70, named(back[69].slot));  // twice in one batch
  back.insert(back.begin() + 90, named(-1));
  back.push_back(named(5000));
  back.push_back(named(back[0].slot));  // again once it was released
  for (size_t i = 0; i < back.size(); ++i)
    std::memcpy(tx_ring_base + i * sizeof(PktfilUserPktDesc), &back[i], sizeof back[i]);
  *txhead = int32_t(back.size() + PKTFILUSER_RING_ENTRIES);  // the consumer's, beyond the ring
  const PktfilUserLogFn logger = Log_PKFU;
  Log_PKFU = Capture;
  g_logged.clear();
  const uint64_t dropped = GetPktFreeCountCopy();
  ReleaseTxRing();
  Log_PKFU = logger;
  EXPECT_EQ(GetPktFreeCountCopy() - dropped, uint64_t(kPosted));
  EXPECT_EQ(*txtail, int32_t(back.size()));
  EXPECT_EQ(std::count_if(g_logged.begin(), g_logged.end(),
                          [](const std::string& s) { return s.find("is not ours") != std::string::npos; }),
            4);
  EXPECT_TRUE(std::all_of(std::begin(bitmap), std::end(bitmap), [](uint32_t w) { return w == 0; }));
}

}  // namespace
}  // namespace pktfiluser
