#include <gtest/gtest.h>

#include "hxk/hxk.h"
#include "platform/hxktest/host_fixture.h"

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

}  // namespace hxk
