#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hxk/heap_ex.h"
#include "hxk/heap_host.h"
#include "hxk/hxk.h"
#include "platform/hxktest/host_fixture.h"

namespace {

// Whether the mapping holding `addr` is marked for huge pages, as the
// kernel lists it in this process's smaps.
bool AdvisedHuge(const void* addr) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> lo >> dash >> hi && dash == '-') {
      inside = uintptr_t(addr) >= lo && uintptr_t(addr) < hi;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return (line + " ").find(" hg ") != std::string::npos;
    }
  }
  return false;
}

bool KernelHasHugePages() {
  std::ifstream mode("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string text;
  return std::getline(mode, text) && text.find("[never]") == std::string::npos;
}

const void* FirstHugePageIn(const void* block) {
  constexpr uintptr_t kHuge = 2u << 20;
  return reinterpret_cast<const void*>((uintptr_t(block) + kHuge - 1) & ~(kHuge - 1));
}

}  // namespace

namespace hxk {
// Outside an anonymous namespace, so the leak report can name the test.

class HeapTest : public testing::HostFixture {
 protected:
  void Configure(HostConfig& config) override { config.machineMemory = 8ull << 30; }
  hxk_HeapID Create(const char* name, uint64_t max) {
    hxk_HeapCreateProps props{};
    hxk_NameInitialize(&props.name, name);
    props.moduleID = 3;
    props.max = max;
    hxk_HeapID heap = nullptr;
    EXPECT_EQ(hxk_HeapCreate(&props, &heap), HXK_OK);
    return heap;
  }
  static hxk_SlabCreateProps SlabProps(hxk_HeapID heap, const char* name, uint32_t objSize, uint32_t alignment) {
    hxk_SlabCreateProps props{};
    hxk_NameInitialize(&props.name, name);
    props.heapID = heap;
    props.objSize = objSize;
    props.alignment = alignment;
    return props;
  }
};

TEST_F(HeapTest, AccountsBytesAgainstTheMaximum) {
  Host::Scope scope(host());
  hxk_HeapID heap = Create("acct", 1000);
  char* a = static_cast<char*>(hxk_HeapAlloc(heap, 600));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(hxk_HeapAlloc(heap, 401), nullptr);  // exhausted: null, not a crash
  void* b = hxk_HeapAlign(heap, 400, 256);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(uintptr_t(b) % 256, 0u);
  hxk_HeapProps props;
  ASSERT_EQ(hxk_HeapGetProperties(heap, &props), HXK_OK);
  EXPECT_EQ(props.used, 1000u);
  EXPECT_EQ(props.blocks, 2u);
  EXPECT_TRUE(hxk_HeapManagesExtent(heap, a + 100, 500));
  EXPECT_FALSE(hxk_HeapManagesExtent(heap, a + 100, 501));
  hxk_HeapFree(heap, a);
  EXPECT_NE((a = static_cast<char*>(hxk_HeapAlloc(heap, 600))), nullptr);
  hxk_HeapFree(heap, a);
  hxk_HeapFree(heap, b);
  int local;
  hxk_HeapFree(heap, &local);
  ExpectPanic("not a block of heap \"acct\"");
  EXPECT_EQ(hxk_HeapDestroy(heap), HXK_OK);
}

// A test's refusal fails only blocks of its size, only so many times, and
// leaves the counts as a full heap would.
// Aligned blocks of every size class sit side by side without overlap: each
// is aligned, takes its whole size, and leaves its neighbours' bytes alone;
// their frees and a move by realloc keep the count.
TEST_F(HeapTest, AlignedBlocksAreWholeAndApart) {
  Host::Scope scope(host());
  hxk_HeapID heap = Create("aligned", 64ull << 20);
  struct Block {
    uint8_t* p;
    uint64_t size;
  };
  std::vector<Block> blocks;
  uint64_t used = 0;
  for (uint64_t align : {32, 64, 128, 256, 512, 4096}) {
    for (uint64_t size : {1, 40, 63, 64, 65, 700, 5000}) {
      for (int i = 0; i < 8; ++i) {
        auto* p = static_cast<uint8_t*>(hxk_HeapAlign(heap, size, align));
        ASSERT_NE(p, nullptr) << size << "@" << align;
        EXPECT_EQ(uintptr_t(p) % align, 0u) << size << "@" << align;
        memset(p, int(blocks.size() & 0xff), size);
        blocks.push_back({p, size});
        used += size;
      }
    }
  }
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Block& b = blocks[i];
    ASSERT_EQ(b.p[0], uint8_t(i)) << i;
    ASSERT_EQ(b.p[b.size - 1], uint8_t(i)) << i;
  }
  hxk_HeapProps props;
  ASSERT_EQ(hxk_HeapGetProperties(heap, &props), HXK_OK);
  EXPECT_EQ(props.used, used);
  EXPECT_EQ(props.blocks, blocks.size());
  Block& moved = blocks[blocks.size() / 2];
  const uint8_t fill = moved.p[0];
  moved.p = static_cast<uint8_t*>(hxk_realloc(moved.p, moved.size, moved.size + 3000, heap, 0));
  ASSERT_NE(moved.p, nullptr);
  EXPECT_EQ(moved.p[moved.size - 1], fill);
  EXPECT_EQ(moved.p[moved.size + 2999], 0);
  for (const Block& b : blocks) hxk_HeapFree(heap, b.p);
  ASSERT_EQ(hxk_HeapGetProperties(heap, &props), HXK_OK);
  EXPECT_EQ(props.used, 0u);
  EXPECT_EQ(hxk_HeapDestroy(heap), HXK_OK);
  EXPECT_TRUE(host().takeLeaks().empty());
}

TEST_F(HeapTest, RefusedAllocationsFailBySizeAndCount) {
  Host::Scope scope(host());
  hxk_HeapID heap = Create("refuse", 1000);
  ASSERT_EQ(hxk::heap::RefuseAllocations(heap, 40, 2), HXK_OK);
  EXPECT_EQ(hxk_HeapAlloc(heap, 40), nullptr);
  void* other = hxk_HeapAlloc(heap, 41);
  EXPECT_NE(other, nullptr);
  EXPECT_EQ(hxk_HeapAlloc(heap, 40), nullptr);
  void* served = hxk_HeapAlloc(heap, 40);
  EXPECT_NE(served, nullptr) << "two refusals only";
  hxk_HeapProps props;
  ASSERT_EQ(hxk_HeapGetProperties(heap, &props), HXK_OK);
  EXPECT_EQ(props.used, 81u);
  EXPECT_EQ(props.blocks, 2u);
  ASSERT_EQ(hxk::heap::RefuseAllocations(heap, 40, 5), HXK_OK);
  ASSERT_EQ(hxk::heap::RefuseAllocations(heap, 40, 0), HXK_OK);
  void* again = hxk_HeapAlloc(heap, 40);
  EXPECT_NE(again, nullptr) << "count 0 ends it";
  for (void* b : {other, served, again}) hxk_HeapFree(heap, b);
  EXPECT_EQ(hxk_HeapDestroy(heap), HXK_OK);
}

TEST_F(HeapTest, DestroyReportsEachLeakWithItsAllocator) {
  Host::Scope scope(host());
  hxk_HeapID heap = Create("leaky", 4096);
  ASSERT_NE(hxk_HeapAlloc(heap, 24), nullptr);
  EXPECT_EQ(hxk_HeapDestroy(heap), HXK_BUSY);
  std::vector<std::string> leaks = host().takeLeaks();
  ASSERT_EQ(leaks.size(), 1u);
  EXPECT_NE(leaks[0].find("heap \"leaky\": 24 bytes"), std::string::npos) << leaks[0];
  EXPECT_NE(leaks[0].find("DestroyReportsEachLeakWithItsAllocator"), std::string::npos) << leaks[0];
  EXPECT_TRUE(host().liveHeaps().empty());
}

// Growing keeps the old bytes and zeroes the rest; shrinking keeps a prefix;
// an exhausted heap leaves the old block in place.
TEST_F(HeapTest, ReallocKeepsThePrefixAndTheOldBlockOnFailure) {
  Host::Scope scope(host());
  hxk_HeapID heap = Create("re", 256);
  auto* a = static_cast<uint8_t*>(hxk_realloc(nullptr, 0, 8, heap, 0));
  ASSERT_NE(a, nullptr);
  for (int i = 0; i < 8; ++i) a[i] = uint8_t(i + 1);
  auto* b = static_cast<uint8_t*>(hxk_realloc(a, 8, 24, heap, 0));
  ASSERT_NE(b, nullptr);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(b[i], i + 1);
  for (int i = 8; i < 24; ++i) EXPECT_EQ(b[i], 0);
  EXPECT_EQ(hxk_realloc(b, 24, 300, heap, 0), nullptr);
  EXPECT_EQ(b[7], 8);  // still ours
  auto* c = static_cast<uint8_t*>(hxk_realloc(b, 24, 4, heap, 0));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c[3], 4);
  auto* d = static_cast<uint8_t*>(hxk_realloc(c, 4, 0, heap, 0));  // 0 counts as 16
  ASSERT_NE(d, nullptr);
  hxk_HeapProps props;
  ASSERT_EQ(hxk_HeapGetProperties(heap, &props), HXK_OK);
  EXPECT_EQ(props.used, 16u);
  EXPECT_EQ(props.blocks, 1u);
  hxk_HeapFree(heap, d);
  EXPECT_EQ(hxk_HeapDestroy(heap), HXK_OK);
}

// Blocks grown in steps (in place where the allocator can) or given with
// a stricter alignment (moved) keep their bytes, the heap's count and its
// list of live blocks; uncleared growth keeps the prefix too.
TEST_F(HeapTest, ReallocGrowsBlocksOfEveryKindAndKeepsTheCount) {
  Host::Scope scope(host());
  hxk_HeapID heap = Create("grow", 4 << 20);
  auto* a = static_cast<uint8_t*>(hxk_HeapAlloc(heap, 16));
  ASSERT_NE(a, nullptr);
  uint64_t size = 16;
  for (uint64_t i = 0; i < size; ++i) a[i] = uint8_t(i * 7);
  for (uint64_t next : {100ull, 6000ull, 24000ull, 65600ull, 300000ull}) {
    a = static_cast<uint8_t*>(hxk_realloc(a, size, next, heap, HXK_REALLOC_UNCLEARED));
    ASSERT_NE(a, nullptr);
    for (uint64_t i = 0; i < size; ++i) ASSERT_EQ(a[i], uint8_t(i * 7)) << next;
    for (uint64_t i = size; i < next; ++i) a[i] = uint8_t(i * 7);
    size = next;
  }
  auto* b = static_cast<uint8_t*>(hxk_HeapAlign(heap, 40, 128));
  ASSERT_NE(b, nullptr);
  memset(b, 0x5a, 40);
  b = static_cast<uint8_t*>(hxk_realloc(b, 40, 5000, heap, 0));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b[39], 0x5a);
  EXPECT_EQ(b[40], 0);
  EXPECT_EQ(b[4999], 0);
  hxk_HeapProps props;
  ASSERT_EQ(hxk_HeapGetProperties(heap, &props), HXK_OK);
  EXPECT_EQ(props.used, 300000u + 5000u);
  EXPECT_EQ(props.blocks, 2u);
  EXPECT_TRUE(hxk_HeapManagesExtent(heap, a + 1000, 100));
  hxk_HeapFree(heap, a);
  hxk_HeapFree(heap, b);
  EXPECT_EQ(hxk_HeapDestroy(heap), HXK_OK);
  EXPECT_TRUE(host().takeLeaks().empty());
}

// A free that names another heap, an address inside a block, a block freed
// already (a large one given back to the system) or memory no heap gave out
// frees nothing and changes no count.
TEST_F(HeapTest, RefusesFreesOfWhatIsNotALiveBlockOfThatHeap) {
  Host::Scope scope(host());
  hxk_HeapID one = Create("one", 1 << 20), two = Create("two", 1 << 20);
  auto* small = static_cast<char*>(hxk_HeapAlloc(one, 100));
  auto* big = static_cast<char*>(hxk_HeapAlloc(one, 300000));  // mapped apart by the allocator
  auto* aligned = static_cast<char*>(hxk_HeapAlign(one, 40, 128));
  auto* gone = static_cast<char*>(hxk_HeapAlloc(one, 24));
  auto* gone_big = static_cast<char*>(hxk_HeapAlloc(one, 200000));
  auto* gone_aligned = static_cast<char*>(hxk_HeapAlign(one, 64, 4096));
  ASSERT_TRUE(small && big && aligned && gone && gone_big && gone_aligned);
  for (char* p : {gone, gone_big, gone_aligned}) hxk_HeapFree(one, p);
  static char global[64];
  int local = 0;
  struct Case {
    const char* what;
    hxk_HeapID heap;
    void* block;
    const char* panic;
  } cases[] = {
      {"another heap's block", two, small, "not a block of heap \"two\" but of heap \"one\""},
      {"another heap's aligned block", two, aligned, "not a block of heap \"two\" but of heap \"one\""},
      {"inside a block", one, small + 16, "not a block of heap \"one\""},
      {"inside a large block", one, big + 4096, "not a block of heap \"one\""},
      {"freed twice", one, gone, "not a block of heap \"one\""},
      {"large, freed twice", one, gone_big, "not a block of heap \"one\""},
      {"aligned, freed twice", one, gone_aligned, "not a block of heap \"one\""},
      {"a global", one, global + 16, "not a block of heap \"one\""},
      {"the stack", one, &local, "not a block of heap \"one\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hxk_HeapFree(c.heap, c.block);
    ExpectPanic(c.panic);
    hxk_HeapProps props;
    ASSERT_EQ(hxk_HeapGetProperties(one, &props), HXK_OK);
    EXPECT_EQ(props.used, 100u + 300000 + 40);
    EXPECT_EQ(props.blocks, 3u);
    ASSERT_EQ(hxk_HeapGetProperties(two, &props), HXK_OK);
    EXPECT_EQ(props.blocks, 0u);
  }
  // A freed block is not resized either: nothing of it is read.
  EXPECT_EQ(hxk_realloc(gone_big, 200000, 300000, one, 0), nullptr);
  ExpectPanic("realloc of");
  // Every block is still whole and goes back to its own heap.
  memset(small, 1, 100);
  memset(big, 2, 300000);
  memset(aligned, 3, 40);
  for (char* p : {small, big, aligned}) hxk_HeapFree(one, p);
  EXPECT_EQ(hxk_HeapDestroy(one), HXK_OK);
  EXPECT_EQ(hxk_HeapDestroy(two), HXK_OK);
}

// An extent counts when it lies inside one live block of that heap, asked
// at a block's start or anywhere inside it.
TEST_F(HeapTest, ManagesExtentOnlyInsideItsOwnLiveBlocks) {
  Host::Scope scope(host());
  hxk_HeapID one = Create("ext-one", 1 << 20), two = Create("ext-two", 1 << 20);
  auto* a = static_cast<char*>(hxk_HeapAlloc(one, 100));
  auto* al = static_cast<char*>(hxk_HeapAlign(one, 40, 256));
  auto* other = static_cast<char*>(hxk_HeapAlloc(two, 100));
  auto* freed = static_cast<char*>(hxk_HeapAlloc(one, 100));
  ASSERT_TRUE(a && al && other && freed);
  hxk_HeapFree(one, freed);
  int local = 0;
  struct Case {
    hxk_HeapID heap;
    const void* addr;
    uint64_t length;
    bool managed;
  } cases[] = {
      {one, a, 100, true},      {one, a, 101, false},      {one, a + 99, 1, true},
      {one, a + 99, 2, false},  {one, a + 50, 50, true},   {one, al, 40, true},
      {one, al + 39, 1, true},  {one, al + 40, 1, false},  {two, a, 1, false},
      {two, a + 8, 1, false},   {one, other, 1, false},    {two, other + 10, 90, true},
      {one, &local, 1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hxk_HeapManagesExtent(c.heap, c.addr, c.length) == HXK_TRUE, c.managed)
        << (c.heap == one ? "one" : "two") << " at " << c.addr << " + " << c.length;
  }
  hxk_HeapFree(one, a);
  hxk_HeapFree(one, al);
  hxk_HeapFree(two, other);
  EXPECT_EQ(hxk_HeapDestroy(one), HXK_OK);
  EXPECT_EQ(hxk_HeapDestroy(two), HXK_OK);
}

// Threads allocating and freeing each other's blocks keep the heap's count
// exact and its maximum never passed.
TEST_F(HeapTest, ConcurrentAllocationsKeepTheCountsAndTheMaximum) {
  Host::Scope scope(host());
  constexpr uint64_t kMax = 64 << 10;
  hxk_HeapID heap = Create("mt", kMax);
  std::atomic<char*> slots[64] = {};
  std::atomic<bool> over{false};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Host::Scope in(host());
      uint32_t seed = 12345u + uint32_t(t);
      for (int i = 0; i < 20000; ++i) {
        seed = seed * 1103515245u + 12345u;
        uint64_t size = 16 + (seed >> 8) % 2000;
        char* p = static_cast<char*>((seed & 1) ? hxk_HeapAlloc(heap, size) : hxk_HeapAlign(heap, size, 64));
        if (!p) {
          refused++;
        } else {
          p[0] = p[size - 1] = char(t);
        }
        if (char* old = slots[(seed >> 20) % 64].exchange(p)) hxk_HeapFree(heap, old);
        if (i % 512 == 0) {
          hxk_HeapProps props;
          if (hxk_HeapGetProperties(heap, &props) != HXK_OK || props.used > kMax) over = true;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(over.load());
  EXPECT_GT(refused.load(), 0) << "64 blocks of up to 2 KB meet the 64 KB maximum";
  for (auto& s : slots) hxk_HeapFree(heap, s.exchange(nullptr));
  hxk_HeapProps props;
  ASSERT_EQ(hxk_HeapGetProperties(heap, &props), HXK_OK);
  EXPECT_EQ(props.used, 0u);
  EXPECT_EQ(props.blocks, 0u);
  EXPECT_EQ(hxk_HeapDestroy(heap), HXK_OK);
}

#if defined(__SANITIZE_ADDRESS__)
// Blocks are the allocator's own: a byte past the end is still an overflow
// the sanitizer reports.
TEST_F(HeapTest, SanitizerSeesPastTheEndOfABlock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Host::Scope scope(host());
  hxk_HeapID heap = Create("asan", 4096);
  for (uint64_t align : {0, 256}) {
    auto* p = static_cast<volatile char*>(align ? hxk_HeapAlign(heap, 40, align) : hxk_HeapAlloc(heap, 40));
    ASSERT_NE(p, nullptr);
    EXPECT_DEATH(p[40] = 1, "heap-buffer-overflow");
    hxk_HeapFree(heap, const_cast<char*>(p));
  }
  EXPECT_EQ(hxk_HeapDestroy(heap), HXK_OK);
}

// Objects of a slab share heap blocks, yet a byte past an object is still
// reported, and the slab's own checks keep working around the marks.
TEST_F(HeapTest, SanitizerSeesPastTheEndOfASlabObject) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Host::Scope scope(host());
  hxk_HeapID heap = Create("asan-slab", 1 << 16);
  hxk_SlabCreateProps props{};
  hxk_NameInitialize(&props.name, "asan-objects");
  props.heapID = heap;
  props.objSize = 44;
  hxk_Slab slab;
  ASSERT_EQ(hxk_SlabCreate(&props, &slab), HXK_OK);
  auto* a = static_cast<volatile char*>(hxk_SlabAlloc(slab));
  auto* b = static_cast<volatile char*>(hxk_SlabAlloc(slab));
  ASSERT_TRUE(a && b);
  a[43] = 1;
  EXPECT_DEATH(a[44] = 1, "use-after-poison");
  EXPECT_DEATH(b[48] = 1, "use-after-poison");
  hxk_SlabFree(slab, const_cast<char*>(a));
  EXPECT_EQ(hxk_SlabAlloc(slab), a);
  hxk_SlabFree(slab, const_cast<char*>(a));
  hxk_SlabFree(slab, const_cast<char*>(b));
  EXPECT_EQ(hxk_SlabDestroy(slab), HXK_OK);
  EXPECT_EQ(hxk_HeapDestroy(heap), HXK_OK);
}
#endif

TEST_F(HeapTest, SizingAndMachineMemory) {
  Host::Scope scope(host());
  hxk_HeapAllocDesc descs[] = {{208, 0, 1048576}, {24, 0, 256}, {100, 64, 3}, {1, 0, 0}};
  uint64_t size;
  ASSERT_EQ(hxk_HeapDetermineMaxSize(descs, 4, &size), HXK_OK);
  EXPECT_EQ(size, 1048576u * (208 + 16) + 256u * (32 + 16) + 3u * (128 + 16) + 65536);
  ASSERT_EQ(hxk_HeapDetermineMaxSize(nullptr, 0, &size), HXK_OK);
  EXPECT_EQ(size, 65536u);
  EXPECT_EQ(hxk_MachMemMaxAddr(), 8ull << 30);
  hxk_HeapCreateProps props{};
  hxk_NameInitialize(&props.name, "huge");
  props.max = (8ull << 30) + 1;
  hxk_HeapID heap;
  EXPECT_EQ(hxk_HeapCreate(&props, &heap), HXK_NO_MEMORY);
  props.max = 10;
  props.initial = 11;
  EXPECT_EQ(hxk_HeapCreate(&props, &heap), HXK_BAD_PARAM);
}

}  // namespace hxk

namespace hxk {

TEST_F(HeapTest, BigBlocksAreAdvisedForHugePagesSmallOnesAreNot) {
  if (!KernelHasHugePages()) GTEST_SKIP() << "the kernel has no transparent huge pages";
  Host::Scope scope(host());
  hxk_HeapID heap = Create("tables", 64ull << 20);
  // Made first, so nothing advised since could be what it reuses.
  void* small = hxk_HeapAlloc(heap, 3ull << 20);
  void* big = hxk_HeapAlloc(heap, 8ull << 20);
  void* grown = hxk_realloc(nullptr, 0, 1ull << 20, heap, HXK_REALLOC_UNCLEARED);
  ASSERT_TRUE(small && big && grown);
  grown = hxk_realloc(grown, 1ull << 20, 12ull << 20, heap, HXK_REALLOC_UNCLEARED);
  ASSERT_NE(grown, nullptr);
  EXPECT_TRUE(AdvisedHuge(FirstHugePageIn(big)));
  // Starting on a huge page, the block loses none of its four.
  EXPECT_EQ(uintptr_t(big) % (2u << 20), 0u);
  EXPECT_TRUE(AdvisedHuge(static_cast<char*>(big) + (8ull << 20) - 1));
  EXPECT_TRUE(AdvisedHuge(FirstHugePageIn(grown))) << "a block grown past the threshold";
  EXPECT_FALSE(AdvisedHuge(static_cast<char*>(small) + (3ull << 19)));
  hxk_HeapFree(heap, small);
  hxk_HeapFree(heap, big);
  hxk_HeapFree(heap, grown);
  EXPECT_EQ(hxk_HeapDestroy(heap), HXK_OK);

  // A heap of large pages asks for every block holding a whole one.
  hxk_HeapCreatePropsEx p{};
  hxk_NameInitialize(&p.name, "node");
  p.moduleID = 3;
  p.pageType = HXK_HEAP_PAGE_LARGE;
  p.max = {16ull << 20, 0, 1};
  ASSERT_EQ(hxk_HeapCreateEx(&p, &heap), HXK_OK);
  void* block = hxk_HeapAlign(heap, 3ull << 20, 2ull << 20);
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(AdvisedHuge(block));
  hxk_HeapFree(heap, block);
  EXPECT_EQ(hxk_HeapDestroy(heap), HXK_OK);
}

// Large pages come from the host's large-page memory (4 GiB unless set), whole
// 2 MiB pages a heap, and go back to it with the heap.
TEST_F(HeapTest, LargePageHeapsTakeTheHostsLargePageMemory) {
  Host::Scope scope(host());
  auto props = [](uint32_t page, uint64_t max) {
    hxk_HeapCreatePropsEx p{};
    hxk_NameInitialize(&p.name, "node");
    p.moduleID = 3;
    p.pageType = page;
    p.memAffinity = 7;
    p.initial = {0, 0, 1};
    p.max = {max, 0, 1};
    return p;
  };
  hxk_HeapCreatePropsEx big = props(HXK_HEAP_PAGE_LARGE, 3584ull << 20);
  hxk_HeapID first, second, regular;
  hxk_HeapCreatePropsEx p = props(HXK_HEAP_PAGE_LARGE, 0x30000000);
  ASSERT_EQ(hxk_HeapCreateEx(&p, &first), HXK_OK);
  hxk_HeapProps got;
  ASSERT_EQ(hxk_HeapGetProperties(first, &got), HXK_OK);
  EXPECT_EQ(got.max, 0x30000000u + 16 + 65536);
  EXPECT_EQ(got.initial, 16u + 65536);
  uint32_t page = 0;
  uint64_t affinity = 0;
  ASSERT_EQ(hxk_HeapGetPageProps(first, &page, &affinity), HXK_OK);
  EXPECT_EQ(page, 2097152u);
  EXPECT_EQ(affinity, 7u);
  // 770 MiB of large pages taken: 3.5 GiB more do not fit, on regular pages they do
  EXPECT_EQ(hxk_HeapCreateEx(&big, &second), HXK_NO_MEMORY);
  hxk_HeapCreatePropsEx small = big;
  small.pageType = HXK_HEAP_PAGE_REGULAR;
  ASSERT_EQ(hxk_HeapCreateEx(&small, &regular), HXK_OK);
  ASSERT_EQ(hxk_HeapGetPageProps(regular, &page, nullptr), HXK_OK);
  EXPECT_EQ(page, 4096u);
  void* b = hxk_HeapAlloc(first, 100);
  EXPECT_NE(b, nullptr);
  hxk_HeapFree(first, b);
  ASSERT_EQ(hxk_HeapDestroy(first), HXK_OK);
  ASSERT_EQ(hxk_HeapCreateEx(&big, &second), HXK_OK) << "the pages came back";
  EXPECT_EQ(hxk_HeapDestroy(second), HXK_OK);
  EXPECT_EQ(hxk_HeapDestroy(regular), HXK_OK);

  hxk_HeapCreatePropsEx bad = props(2, 4096);
  EXPECT_EQ(hxk_HeapCreateEx(&bad, &first), HXK_BAD_PARAM);
  bad = props(HXK_HEAP_PAGE_REGULAR, 9ull << 30);
  EXPECT_EQ(hxk_HeapCreateEx(&bad, &first), HXK_NO_MEMORY) << "more than the machine's memory";
  bad = props(HXK_HEAP_PAGE_LARGE, 9ull << 30);
  EXPECT_EQ(hxk_HeapCreateEx(&bad, &first), HXK_NO_MEMORY);
  bad = props(HXK_HEAP_PAGE_LARGE, 4096);
  bad.initial = {1ull << 30, 0, 1};
  EXPECT_EQ(hxk_HeapCreateEx(&bad, &first), HXK_BAD_PARAM);
  hxk_HeapCreatePropsEx whole = props(HXK_HEAP_PAGE_LARGE, (4ull << 30) - 65536 - 16);
  ASSERT_EQ(hxk_HeapCreateEx(&whole, &second), HXK_OK) << "failed creations hold no pages";
  EXPECT_EQ(hxk_HeapDestroy(second), HXK_OK);
}

TEST_F(HeapTest, SlabConstructsOnceKeepsStateAndEnforcesLimits) {
  Host::Scope scope(host());
  hxk_HeapID heap = Create("slab-heap", 1 << 16);
  struct Counts {
    int made = 0, destroyed = 0;
  } counts;
  hxk_SlabCreateProps props{};
  hxk_NameInitialize(&props.name, "dispatch");
  props.heapID = heap;
  props.objSize = 40;
  props.alignment = 64;
  props.minObjects = 2;
  props.maxObjects = 3;
  props.constructor = [](void* o, hxk_uint32, void* arg) {
    static_cast<Counts*>(arg)->made++;
    *static_cast<int*>(o) = 7;
  };
  props.destructor = [](void*, hxk_uint32, void* arg) { static_cast<Counts*>(arg)->destroyed++; };
  props.arg = &counts;
  hxk_Slab slab;
  ASSERT_EQ(hxk_SlabCreate(&props, &slab), HXK_OK);
  EXPECT_EQ(counts.made, 2);
  void* a = hxk_SlabAlloc(slab);
  void* b = hxk_SlabAlloc(slab);
  void* c = hxk_SlabAlloc(slab);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(uintptr_t(c) % 64, 0u);
  EXPECT_EQ(hxk_SlabAlloc(slab), nullptr);  // at the maximum
  *static_cast<int*>(a) = 99;
  hxk_SlabFree(slab, a);
  EXPECT_EQ(hxk_SlabAlloc(slab), a);
  EXPECT_EQ(*static_cast<int*>(a), 99);  // not constructed again
  EXPECT_EQ(counts.made, 3);
  hxk_SlabFree(slab, a);
  hxk_SlabFree(slab, b);
  EXPECT_EQ(hxk_SlabDestroy(slab), HXK_BUSY);  // c still out
  ExpectLeak("slab \"dispatch\": 1 objects still allocated");
  EXPECT_EQ(counts.destroyed, 3);
  EXPECT_EQ(hxk_HeapDestroy(heap), HXK_OK);
}

// A prefetch hands nothing out, carves and constructs nothing, and leaves
// the next allocation as it was: from the free list, a new object, or none
// at the maximum.
TEST_F(HeapTest, SlabPrefetchChangesNothing) {
  Host::Scope scope(host());
  hxk_HeapID heap = Create("slab-prefetch-heap", 1 << 16);
  int made = 0;
  hxk_SlabCreateProps props{};
  hxk_NameInitialize(&props.name, "prefetched");
  props.heapID = heap;
  props.objSize = 200;  // several lines and the trailer
  props.minObjects = 1;
  props.maxObjects = 2;
  props.constructor = [](void*, hxk_uint32, void* arg) { ++*static_cast<int*>(arg); };
  props.arg = &made;
  hxk_Slab slab;
  ASSERT_EQ(hxk_SlabCreate(&props, &slab), HXK_OK);
  hxk_SlabPrefetch(nullptr);
  hxk_SlabPrefetch(slab);
  void* a = hxk_SlabAlloc(slab);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(made, 1);
  hxk_SlabPrefetch(slab);
  EXPECT_EQ(made, 1) << "the object to come is not made by the prefetch";
  void* b = hxk_SlabAlloc(slab);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(made, 2);
  hxk_SlabPrefetch(slab);
  EXPECT_EQ(hxk_SlabAlloc(slab), nullptr) << "at the maximum";
  hxk_SlabFree(slab, a);
  hxk_SlabPrefetch(slab);
  EXPECT_EQ(hxk_SlabAlloc(slab), a);
  hxk_SlabFree(slab, a);
  hxk_SlabFree(slab, b);
  EXPECT_EQ(hxk_SlabDestroy(slab), HXK_OK);
  EXPECT_EQ(hxk_HeapDestroy(heap), HXK_OK);
}

// A second free would hand the object to two owners; an object of another
// slab would join the wrong list.
TEST_F(HeapTest, SlabRefusesASecondFreeAndAnotherSlabsObject) {
  Host::Scope scope(host());
  hxk_HeapID heap = Create("slab-free-heap", 1 << 16);
  hxk_SlabCreateProps props{};
  hxk_NameInitialize(&props.name, "flows");
  props.heapID = heap;
  props.objSize = 24;
  hxk_Slab flows, other;
  ASSERT_EQ(hxk_SlabCreate(&props, &flows), HXK_OK);
  hxk_NameInitialize(&props.name, "other");
  ASSERT_EQ(hxk_SlabCreate(&props, &other), HXK_OK);
  void* a = hxk_SlabAlloc(flows);
  void* foreign = hxk_SlabAlloc(other);
  ASSERT_TRUE(a && foreign);
  hxk_SlabFree(flows, a);
  hxk_SlabFree(flows, a);
  ExpectPanic("freed twice");
  void* x = hxk_SlabAlloc(flows);
  void* y = hxk_SlabAlloc(flows);
  EXPECT_EQ(x, a);
  EXPECT_NE(y, a);
  hxk_SlabFree(flows, foreign);
  ExpectPanic("not an object of slab \"flows\"");
  hxk_SlabFree(flows, x);
  hxk_SlabFree(flows, y);
  hxk_SlabFree(other, foreign);
  EXPECT_EQ(hxk_SlabDestroy(flows), HXK_OK);
  EXPECT_EQ(hxk_SlabDestroy(other), HXK_OK);
  EXPECT_EQ(hxk_HeapDestroy(heap), HXK_OK);
}

// Objects sit side by side in a few heap blocks, each on its alignment; a
// heap too small for a whole run still gives what fits.
TEST_F(HeapTest, SlabCarvesObjectsFromFewBlocks) {
  Host::Scope scope(host());
  hxk_HeapID heap = Create("slab-run-heap", 1 << 20);
  hxk_SlabCreateProps props = SlabProps(heap, "runs", 112, 64);
  hxk_Slab slab;
  ASSERT_EQ(hxk_SlabCreate(&props, &slab), HXK_OK);
  std::vector<void*> objs;
  for (int i = 0; i < 1000; ++i) objs.push_back(hxk_SlabAlloc(slab));
  for (size_t i = 0; i < objs.size(); ++i) {
    ASSERT_NE(objs[i], nullptr);
    EXPECT_EQ(uintptr_t(objs[i]) % 64, 0u);
    memset(objs[i], int(i), 112);
  }
  EXPECT_EQ(uintptr_t(objs[1]) - uintptr_t(objs[0]), 128u);  // 112 and the trailer
  hxk_HeapProps hp;
  ASSERT_EQ(hxk_HeapGetProperties(heap, &hp), HXK_OK);
  EXPECT_LT(hp.blocks, 12u);
  for (size_t i = 0; i < objs.size(); ++i) {
    EXPECT_EQ(static_cast<unsigned char*>(objs[i])[111], static_cast<unsigned char>(i));
    hxk_SlabFree(slab, objs[i]);
  }
  EXPECT_EQ(hxk_SlabDestroy(slab), HXK_OK);

  hxk_HeapID tight = Create("slab-tight-heap", 3 * 128);
  props.heapID = tight;
  ASSERT_EQ(hxk_SlabCreate(&props, &slab), HXK_OK);
  void* a = hxk_SlabAlloc(slab);
  void* b = hxk_SlabAlloc(slab);
  void* c = hxk_SlabAlloc(slab);
  EXPECT_TRUE(a && b && c);
  EXPECT_EQ(hxk_SlabAlloc(slab), nullptr);  // the heap is spent
  for (void* o : {a, b, c}) hxk_SlabFree(slab, o);
  EXPECT_EQ(hxk_SlabDestroy(slab), HXK_OK);
  EXPECT_EQ(hxk_HeapDestroy(tight), HXK_OK);
  EXPECT_EQ(hxk_HeapDestroy(heap), HXK_OK);
}

// Threads taking and returning objects never hold one at the same time.
TEST_F(HeapTest, SlabHandsEachObjectToOneThreadAtATime) {
  Host::Scope scope(host());
  hxk_HeapID heap = Create("slab-mt-heap", 1 << 20);
  hxk_SlabCreateProps props{};
  hxk_NameInitialize(&props.name, "shared");
  props.heapID = heap;
  props.objSize = sizeof(std::atomic<int>);
  props.maxObjects = 8;
  hxk_Slab slab;
  ASSERT_EQ(hxk_SlabCreate(&props, &slab), HXK_OK);
  std::atomic<int> doubled{0};
  std::vector<std::thread> threads;
  for (int t = 1; t <= 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        auto* o = static_cast<std::atomic<int>*>(hxk_SlabAlloc(slab));
        if (!o) continue;  // all eight out
        if (o->exchange(t) != 0) doubled++;
        std::this_thread::yield();
        if (o->exchange(0) != t) doubled++;
        hxk_SlabFree(slab, o);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(doubled.load(), 0);
  EXPECT_EQ(hxk_SlabDestroy(slab), HXK_OK);
  EXPECT_EQ(hxk_HeapDestroy(heap), HXK_OK);
}

}  // namespace hxk

namespace hxk {

// A slab of states grows by runs; each full run is backed by huge pages
// to its last object, not only over the huge pages it happens to cover.
TEST_F(HeapTest, FullSlabRunsAreAdvisedForHugePagesToTheirLastObject) {
  if (!KernelHasHugePages()) GTEST_SKIP() << "the kernel has no transparent huge pages";
  Host::Scope scope(host());
  hxk_HeapID heap = Create("states", 64ull << 20);
  const hxk_SlabCreateProps props = SlabProps(heap, "state-objects", 560, 64);
  hxk_Slab slab;
  ASSERT_EQ(hxk_SlabCreate(&props, &slab), HXK_OK);
  constexpr uint64_t kStride = 576, kFullRun = (4ull << 20) / kStride;
  std::vector<char*> objects;
  for (uint64_t i = 0; i < 4 * kFullRun; ++i) {
    objects.push_back(static_cast<char*>(hxk_SlabAlloc(slab)));
    ASSERT_NE(objects.back(), nullptr);
  }
  // Runs are told apart by where the objects stop following each other.
  size_t full = 0;
  for (size_t first = 0, i = 1; i <= objects.size(); ++i) {
    if (i < objects.size() && objects[i] == objects[i - 1] + kStride) continue;
    if (i - first == kFullRun) {
      ++full;
      EXPECT_TRUE(AdvisedHuge(objects[first])) << "run " << full << " at its first object";
      EXPECT_TRUE(AdvisedHuge(objects[i - 1] + props.objSize - 1)) << "run " << full << " at its last object";
    }
    first = i;
  }
  EXPECT_GE(full, 2u);
  for (char* o : objects) hxk_SlabFree(slab, o);
  EXPECT_EQ(hxk_SlabDestroy(slab), HXK_OK);
  EXPECT_EQ(hxk_HeapDestroy(heap), HXK_OK);
}

}  // namespace hxk
