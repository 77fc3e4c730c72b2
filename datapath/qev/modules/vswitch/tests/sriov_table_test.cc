// The SR-IOV MAC table on its own, over the core's RCU domain: replace and
// remove by port, lookups by MAC, entries freed only after a grace period.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "hxk/heap.h"
#include "hxk/rcu.h"
#include "ozn_core.h"
#include "platform/hxktest/host_fixture.h"
#include "vs_sriov.h"

namespace {

using Mac = std::array<uint8_t, 6>;
// Lookup's answer when no entry matches. The ports used here stay far below it, the highest being
// 100 + 4999 = 5099.
constexpr uint32_t kNone = 0xffffffffu;

// Puts n in the last two bytes, high byte first, so values below 65536 give distinct addresses.
// The largest used is 9999, which ends in 27:0f.
Mac MacOf(int n) { return {0x02, 0x00, 0x5e, 0x10, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}; }

class SriovTableTest : public hxk::testing::HostFixture {
 protected:
  // The heap has to exist before the tables, because SriovMacTablesInit is handed it for its
  // memory.
  void SetUp() override {
    HostFixture::SetUp();
    Load("oznt-core");
    hxk_HeapCreateProps p{};
    std::strcpy(p.name.string, "sriov-test");
    p.initial = 1 << 20;
    p.max = 16 << 20;
    ASSERT_EQ(hxk_HeapCreate(&p, &heap_), HXK_OK);
    ASSERT_EQ(SriovMacRcuRegister(0), HXK_OK);
    const char* which = nullptr;
    ASSERT_EQ(SriovMacTablesInit(&t_, heap_, &which), HXK_OK);
  }
  // The order matters. Freeing the tables can leave entries waiting for a grace period, so the
  // barrier runs before the blocks are counted; counting earlier could report a leak that is only
  // a pending free. The heap is destroyed last.
  void TearDown() override {
    SriovMacTablesFree(&t_);
    OZN_RCUDomainBarrier();
    SriovMacRcuUnregister();
    EXPECT_EQ(Blocks(), 0u) << "every entry and table went back to the heap";
    EXPECT_EQ(hxk_HeapDestroy(heap_), HXK_OK);
    HostFixture::TearDown();
  }
  uint64_t Blocks() {
    hxk_HeapProps p{};
    EXPECT_EQ(hxk_HeapGetProperties(heap_, &p), HXK_OK);
    return p.blocks;
  }
  // Copies the port out as a plain number inside the read section, so nothing that belongs to the
  // table is used after the exit.
  uint32_t Lookup(const Mac& m) {
    hxk_RCUDomain d = OZN_RCUGetDomainHandle();
    hxk_RCUCookie c;
    hxk_RCUDomainEnter(d, &c);
    uint32_t port = SriovMacTablesLookup(&t_, m.data());
    hxk_RCUDomainExit(d, c);
    return port;
  }
  HXK_ReturnStatus Set(uint32_t port, const Mac& m) { return SriovMacTablesUpdate(&t_, port, m.data()); }
  // A null address is what turns an update into a removal.
  HXK_ReturnStatus Remove(uint32_t port) { return SriovMacTablesUpdate(&t_, port, nullptr); }

  hxk_HeapID heap_{};
  SriovMacTables t_;
};

TEST_F(SriovTableTest, ReplacingAPortsMacKeepsOneEntryWithTheLatest) {
  ASSERT_EQ(Set(7, MacOf(1)), HXK_OK);
  EXPECT_EQ(Lookup(MacOf(1)), 7u);
  ASSERT_EQ(Set(7, MacOf(2)), HXK_OK);
  EXPECT_EQ(SriovMacTablesCount(&t_), 1u);
  EXPECT_EQ(Lookup(MacOf(1)), kNone) << "the old address no longer matches";
  EXPECT_EQ(Lookup(MacOf(2)), 7u);
  ASSERT_EQ(Remove(7), HXK_OK);
  EXPECT_EQ(Lookup(MacOf(2)), kNone);
  EXPECT_EQ(SriovMacTablesCount(&t_), 0u);
}

TEST_F(SriovTableTest, RemovingAPortWithoutEntryFailsAndChangesNothing) {
  EXPECT_EQ(Remove(9), HXK_FAILURE);
  ASSERT_EQ(Set(3, MacOf(3)), HXK_OK);
  EXPECT_EQ(Remove(9), HXK_FAILURE);
  EXPECT_EQ(Lookup(MacOf(3)), 3u);
  EXPECT_EQ(SriovMacTablesCount(&t_), 1u);
  ASSERT_EQ(Remove(3), HXK_OK);
  EXPECT_EQ(Remove(3), HXK_FAILURE) << "removed once only";
}

// Entries are kept per port, so a second port with the same address adds an entry and does not
// replace the first.
TEST_F(SriovTableTest, TwoPortsWithOneMacFindTheOlderFirst) {
  ASSERT_EQ(Set(1, MacOf(5)), HXK_OK);
  ASSERT_EQ(Set(2, MacOf(5)), HXK_OK);
  EXPECT_EQ(SriovMacTablesCount(&t_), 2u);
  EXPECT_EQ(Lookup(MacOf(5)), 1u);
  ASSERT_EQ(Remove(1), HXK_OK);
  EXPECT_EQ(Lookup(MacOf(5)), 2u) << "the other port's entry stays";
}

// Many ports share buckets of both tables (2048 each): removal from the
// middle of a chain must keep the rest reachable.
TEST_F(SriovTableTest, ManyPortsStayReachableThroughRemovals) {
  // 5000 entries over 2048 buckets average about 2.4 each, so some chains must hold three or more.
  constexpr int kPorts = 5000;
  for (int i = 0; i < kPorts; ++i) ASSERT_EQ(Set(100 + i, MacOf(i)), HXK_OK);
  for (int i = 0; i < kPorts; i += 2) ASSERT_EQ(Remove(100 + i), HXK_OK);
  // Hits both kinds of port: 101 still has its entry and gets it replaced, while 104 was removed
  // just before and is added afresh.
  for (int i = 1; i < kPorts; i += 3) ASSERT_EQ(Set(100 + i, MacOf(i + kPorts)), HXK_OK);
  uint32_t live = 0;
  for (int i = 0; i < kPorts; ++i) {
    const bool moved = i % 3 == 1, removed = i % 2 == 0;
    // Counts the 2500 odd ports plus the 833 even ones that were added again, 3333 in all.
    live += (moved || !removed) ? 1 : 0;
    // The old address is gone in both cases: i = 1 moved to MacOf(5001), i = 2 was removed. i = 3
    // was not touched and still answers 103.
    ASSERT_EQ(Lookup(MacOf(i)), moved || removed ? kNone : 100u + i) << i;
    if (moved) {
      ASSERT_EQ(Lookup(MacOf(i + kPorts)), 100u + i) << i;
    }
  }
  EXPECT_EQ(SriovMacTablesCount(&t_), live);
}

// A reader that found an entry may use it until it leaves its read section:
// the entry goes back to the heap only after a grace period.
TEST_F(SriovTableTest, RemovedEntriesAreFreedAfterAGracePeriod) {
  // The baseline already includes the empty tables from SetUp, so a return to it means that no
  // entry is left.
  const uint64_t tables = Blocks();
  ASSERT_EQ(Set(4, MacOf(4)), HXK_OK);
  ASSERT_EQ(Set(4, MacOf(6)), HXK_OK);
  ASSERT_EQ(Remove(4), HXK_OK);
  OZN_RCUDomainBarrier();
  EXPECT_EQ(Blocks(), tables);
  ASSERT_EQ(Set(8, MacOf(8)), HXK_OK);  // left for the tables' free
}

TEST_F(SriovTableTest, TablesOfAnotherSwitchAreApart) {
  SriovMacTables other;
  const char* which = nullptr;
  ASSERT_EQ(SriovMacTablesInit(&other, heap_, &which), HXK_OK);
  ASSERT_EQ(Set(1, MacOf(1)), HXK_OK);
  ASSERT_EQ(SriovMacTablesUpdate(&other, 1, MacOf(2).data()), HXK_OK);
  EXPECT_EQ(Lookup(MacOf(2)), kNone);
  // TearDown frees only t_, and both tables use heap_, so this one must go first or the final
  // block count would not reach zero.
  SriovMacTablesFree(&other);
}

}  // namespace
