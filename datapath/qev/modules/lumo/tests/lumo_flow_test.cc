// The flow-record layer on a started module: queue and table limits, the
// merge of a connection's repeated records, records of a filter gone before
// the move, filter bookkeeping and the stop with records still queued.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "flow/lumo_flow_internal.h"
#include "lumo2pf/lumo2pf_flowrec.h"
#include "lumo_flow.h"
#include "lumo_init.h"
#include "pktfil/lumo_pktfil.h"
#include "platform/hxktest/host_fixture.h"

namespace lumo::testing {
namespace {

constexpr const char* kAgent = "talvor-sfw";

class LumoFlowTest : public hxk::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    hxk::Host::Scope scope(host());
    LumoStartParams p;
    p.purgeWorld = false;
    ASSERT_EQ(LumoStart(p), HXK_OK);
    started_ = true;
    strcpy(agent_.name, kAgent);
    Filter(f1_, "vm1.eth0.talvor-sfw", 1);
    Filter(f2_, "vm2.eth0.talvor-sfw", 0);
  }
  void TearDown() override {
    if (started_) {
      hxk::Host::Scope scope(host());
      LUMOFlowFilterDeInit(kAgent, f1_.name);
      LUMOFlowFilterDeInit(kAgent, f2_.name);
      LumoStop(false);
    }
    HostFixture::TearDown();
  }
  void Filter(LumoPktfilFilter& f, const char* name, uint32_t vnic) {
    strcpy(f.name, name);
    strcpy(f.vmUuidText, "42 1a 0b 9c 11 22 33 44-55 66 77 88 99 aa bb cc");
    f.vnicIndex = vnic;
    f.agent = &agent_;
    ASSERT_EQ(LUMOFlowFilterInit(kAgent, name), HXK_OK);
  }

  static LumoFlowRecord Record(uint64_t id, uint32_t rule = 7, uint64_t packets = 1) {
    LumoFlowRecord r{};
    r.len = kLumoFlowRecordLen;
    r.id = id;
    r.rule_id[0] = rule;
    r.packets[0] = packets;
    return r;
  }
  static HXK_ReturnStatus Queue(LumoPktfilFilter& f, const LumoFlowRecord& r, uint32_t type, uint32_t extra = 0) {
    static const uint8_t kExtra[64] = {1, 2, 3};
    LumoFlowQueueHeader h{type, r.rule_id[0], 2};
    LumoFlowRecord with = r;
    with.len = uint16_t(sizeof r + extra);  // the record's length counts what follows it
    return LUMOFlowAddRecordToDropQueue(&f, &with, sizeof r, extra ? kExtra : nullptr, extra, &h);
  }
  static void Move() {
    LUMOFlowProcessQueueRecords();
    LUMOFlowProcessDropQueueRecords();
  }
  std::pair<LumoFlowTableCounts, LumoFlowTableCounts> Counts(LumoPktfilFilter& f) {
    LumoFlowTableCounts s{}, d{};
    EXPECT_EQ(LUMOFlowTableCounts(kAgent, f.name, &s, &d), HXK_OK);
    return {s, d};
  }

  // Packets in of the stored record `id` of the filter's state table.
  static uint64_t StoredPackets(LumoPktfilFilter& f, uint64_t id) {
    LumoFlowAgentData* a = LumoFlowAgentFind(kAgent);
    uint64_t packets = 0;
    if (!a) return packets;
    hxk_SpinlockLock(a->lock);
    if (LumoFlowFilterData* d = LumoFlowFilterFind(a, f.name)) {
      for (LumoFlowEntry* e = d->state.buckets[LumoFlowKeyBucket(id)]; e; e = e->next) {
        if (e->key == id) packets = reinterpret_cast<const LumoFlowRecord*>(e->record)->packets[0];
      }
    }
    hxk_SpinlockUnlock(a->lock);
    LumoFlowAgentPut(a);
    return packets;
  }

  // The vNIC index written into the stored record `id` of the state table.
  static uint32_t StoredVnic(LumoPktfilFilter& f, uint64_t id) {
    LumoFlowAgentData* a = LumoFlowAgentFind(kAgent);
    uint32_t vnic = ~0u;
    if (!a) return vnic;
    hxk_SpinlockLock(a->lock);
    if (LumoFlowFilterData* d = LumoFlowFilterFind(a, f.name)) {
      for (LumoFlowEntry* e = d->state.buckets[LumoFlowKeyBucket(id)]; e; e = e->next) {
        if (e->key == id) vnic = reinterpret_cast<const LumoFlowRecordHead*>(e->record)->vnic;
      }
    }
    hxk_SpinlockUnlock(a->lock);
    LumoFlowAgentPut(a);
    return vnic;
  }

  // The bytes of the stored record `id` of one of the filter's tables.
  static std::vector<uint8_t> Stored(LumoPktfilFilter& f, uint64_t id, bool drop) {
    LumoFlowAgentData* a = LumoFlowAgentFind(kAgent);
    std::vector<uint8_t> bytes;
    if (!a) return bytes;
    hxk_SpinlockLock(a->lock);
    if (LumoFlowFilterData* d = LumoFlowFilterFind(a, f.name)) {
      for (LumoFlowEntry* e = (drop ? d->drop : d->state).buckets[LumoFlowKeyBucket(id)]; e; e = e->next) {
        if (e->key == id) bytes.assign(e->record, e->record + kLumoFlowRecordLen);
      }
    }
    hxk_SpinlockUnlock(a->lock);
    LumoFlowAgentPut(a);
    return bytes;
  }

  LumoPktfilAgent agent_{};
  LumoPktfilFilter f1_{}, f2_{};
  bool started_ = false;
};

// Each source goes to its queue and table; the owner's VM and vNIC are
// written into the record; extra data is counted apart.
TEST_F(LumoFlowTest, SourcesReachTheirTables) {
  hxk::Host::Scope scope(host());
  ASSERT_EQ(Queue(f1_, Record(1), kFlowSrcStateEnd, 40), HXK_OK);
  ASSERT_EQ(Queue(f1_, Record(2), kFlowSrcL2Pass), HXK_OK);
  ASSERT_EQ(Queue(f1_, Record(3), kFlowSrcL3Drop), HXK_OK);
  ASSERT_EQ(Queue(f1_, Record(4), kFlowSrcL2Drop), HXK_OK);
  LumoFlowQueueHeader bad{4, 0, 0};
  LumoFlowRecord r = Record(5);
  EXPECT_EQ(LUMOFlowAddRecordToDropQueue(&f1_, &r, sizeof r, nullptr, 0, &bad), HXK_FAILURE);
  EXPECT_EQ(LUMOFlowAddRecordToDropQueue(nullptr, &r, sizeof r, nullptr, 0, &bad), HXK_FAILURE);
  EXPECT_EQ(Counts(f1_).first.records, 0u) << "nothing stored before the move";
  Move();
  auto [state, drop] = Counts(f1_);
  EXPECT_EQ(state.records, 2u);
  EXPECT_EQ(state.totalBytes, 260u * 2 + 40);
  EXPECT_EQ(state.extraBytes, 40u);
  EXPECT_EQ(drop.records, 2u);
  EXPECT_EQ(drop.totalBytes, 520u);
}

// 2000 records wait at most; one more is dropped until the next move.  A
// full table is emptied before the 1025th record goes in alone.
TEST_F(LumoFlowTest, QueueAndTableLimits) {
  hxk::Host::Scope scope(host());
  LumoFlowQueueCounts before = LUMOFlowQueueCounts();
  for (uint64_t id = 1; id <= 2001; ++id) ASSERT_EQ(Queue(f1_, Record(id), kFlowSrcL3Drop), HXK_OK);
  EXPECT_EQ(LUMOFlowQueueCounts().addedDrop - before.addedDrop, 2000u) << "the 2001st is dropped";
  Move();
  EXPECT_EQ(LUMOFlowQueueCounts().takenDrop - before.takenDrop, 2000u);
  EXPECT_EQ(Counts(f1_).second.records, 2000u - 1024u) << "the 1025th emptied the table";
  ASSERT_EQ(Queue(f1_, Record(5000), kFlowSrcL3Drop), HXK_OK);
  Move();
  EXPECT_EQ(Counts(f1_).second.records, 2000u - 1024u + 1) << "queuing works again after the move";
}

// The blocks of moved records are filled again by later ones: each later
// record reaches its own filter whole, with nothing left of the earlier
// one, and a record with extra data is kept apart.
TEST_F(LumoFlowTest, LaterRecordsReuseMovedBlocksWhole) {
  hxk::Host::Scope scope(host());
  ASSERT_EQ(Queue(f1_, Record(1, 7, 3), kFlowSrcStateEnd), HXK_OK);
  Move();
  LumoPktfilFilter lone{};
  strcpy(lone.name, "vm9.eth0.none");  // no agent
  ASSERT_EQ(Queue(lone, Record(2), kFlowSrcStateEnd), HXK_OK);
  Move();
  EXPECT_EQ(LogCount("Failed to get the agent data for fp () "), 1u) << "not the earlier record's agent";
  ASSERT_EQ(Queue(f2_, Record(3, 7, 5), kFlowSrcStateEnd), HXK_OK);
  ASSERT_EQ(Queue(f2_, Record(4, 7, 6), kFlowSrcStateEnd), HXK_OK);
  ASSERT_EQ(Queue(f1_, Record(5), kFlowSrcStateEnd, 40), HXK_OK);
  Move();
  EXPECT_EQ(StoredPackets(f2_, 3), 5u);
  EXPECT_EQ(StoredPackets(f2_, 4), 6u);
  EXPECT_EQ(StoredVnic(f2_, 3), 0u);
  auto [s1, d1] = Counts(f1_);
  EXPECT_EQ(s1.records, 2u);
  EXPECT_EQ(s1.extraBytes, 40u);
  EXPECT_EQ(Counts(f2_).first.records, 2u);
  LumoFlowQueueCounts c = LUMOFlowQueueCounts();
  EXPECT_EQ(c.added, c.taken);
}

// A plain record built in its queue block is stored byte for byte as the
// same record copied in, whatever a reused block held before; a block given
// back is neither queued nor lost, and a full or stopping queue gives none.
TEST_F(LumoFlowTest, RecordsBuiltInTheirBlockMatchCopiedOnes) {
  hxk::Host::Scope scope(host());
  LumoFlowRecord r = Record(0, 11, 4);
  r.start = r.end = 1700000000;
  r.direction = 2;
  memset(r.u.v6.src, 0x5c, sizeof r.u.v6.src);
  const struct {
    uint32_t type;
    bool drop;
  } kCases[] = {{kFlowSrcL3Drop, true}, {kFlowSrcL2Pass, false}, {kFlowSrcL2Drop, true}};
  uint64_t id = 100;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type);
    // Blocks of the queue hold an unlike record from the last move.
    LumoFlowRecord stale{};
    memset(&stale, 0xa5, sizeof stale);
    stale.len = kLumoFlowRecordLen;
    stale.id = ++id;
    ASSERT_EQ(Queue(f2_, stale, c.type), HXK_OK);
    Move();
    r.id = ++id;
    ASSERT_EQ(Queue(f1_, r, c.type), HXK_OK);
    r.id = ++id;
    void* block = LUMOFlowRecordBegin(c.type);
    ASSERT_NE(block, nullptr);
    const LumoFlowRecord zero{};
    EXPECT_EQ(memcmp(block, &zero, kLumoFlowRecordLen), 0) << "the block starts zeroed";
    memcpy(block, &r, sizeof r);
    LumoFlowQueueHeader h{c.type, 11, 2};
    LUMOFlowRecordQueue(&f1_, block, &h);
    Move();
    std::vector<uint8_t> copied = Stored(f1_, id - 1, c.drop), built = Stored(f1_, id, c.drop);
    ASSERT_EQ(copied.size(), size_t(kLumoFlowRecordLen));
    ASSERT_EQ(built.size(), size_t(kLumoFlowRecordLen));
    memcpy(copied.data() + offsetof(LumoFlowRecord, id), &id, sizeof id);  // ids aside
    EXPECT_EQ(built, copied);
  }
  LumoFlowQueueCounts before = LUMOFlowQueueCounts();
  void* block = LUMOFlowRecordBegin(kFlowSrcL3Drop);
  ASSERT_NE(block, nullptr);
  LUMOFlowRecordGiveBack(block, kFlowSrcL3Drop);
  EXPECT_EQ(LUMOFlowQueueCounts().addedDrop, before.addedDrop);
  EXPECT_EQ(LUMOFlowRecordBegin(4), nullptr);
  for (uint64_t k = 0; k < kLumoFlowQueueMax; ++k) ASSERT_EQ(Queue(f1_, Record(1000 + k), kFlowSrcL3Drop), HXK_OK);
  EXPECT_EQ(LUMOFlowRecordBegin(kFlowSrcL3Drop), nullptr) << "full";
  EXPECT_NE(block = LUMOFlowRecordBegin(kFlowSrcL2Pass), nullptr) << "the other queue has room";
  LUMOFlowRecordGiveBack(block, kFlowSrcL2Pass);
  Move();
  LumoFlowQueueCounts c = LUMOFlowQueueCounts();
  EXPECT_EQ(c.addedDrop, c.takenDrop);
  EXPECT_EQ(c.added, c.taken);
  LUMOFlowFilterDeInit(kAgent, f1_.name);
  LUMOFlowFilterDeInit(kAgent, f2_.name);
  LumoStop(false);
  started_ = false;
  EXPECT_EQ(LUMOFlowRecordBegin(kFlowSrcL3Drop), nullptr) << "stopped";
  EXPECT_TRUE(host().liveHeaps().empty()) << "spares and given-back blocks freed";
}

// The blocks kept for reuse, one of them set aside for the datapath's next
// record, never outnumber what the queue can hold, and blocks taken and
// given back by several datapath threads while records move are each
// queued or kept once.
TEST_F(LumoFlowTest, KeptBlocksStayWithinTheQueuesBound) {
  hxk::Host::Scope scope(host());
  LumoFlowQueue& q = gFlow.dropQueue;
  auto kept = [&] {
    hxk_SpinlockLock(q.lock);
    uint32_t n = q.spareCount + (__atomic_load_n(&q.ready, __ATOMIC_ACQUIRE) ? 1 : 0);
    hxk_SpinlockUnlock(q.lock);
    return n;
  };
  for (int round = 0; round < 2; ++round) {
    for (uint64_t k = 0; k < kLumoFlowQueueMax; ++k) ASSERT_EQ(Queue(f1_, Record(1 + k), kFlowSrcL3Drop), HXK_OK);
    EXPECT_EQ(kept(), 0u) << "every kept block was filled again";
    Move();
    EXPECT_EQ(kept(), kLumoFlowQueueMax);
    EXPECT_NE(__atomic_load_n(&q.ready, __ATOMIC_ACQUIRE), nullptr);
    void* block = LUMOFlowRecordBegin(kFlowSrcL3Drop);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(kept(), kLumoFlowQueueMax - 1);
    LUMOFlowRecordGiveBack(block, kFlowSrcL3Drop);
    EXPECT_EQ(kept(), kLumoFlowQueueMax);
  }

  std::atomic<int> running{4};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      hxk::Host::Scope inner(host());
      for (uint32_t i = 0; i < 3000; ++i) {
        void* block = LUMOFlowRecordBegin(kFlowSrcL3Drop);
        if (!block) continue;
        LumoFlowRecord r = Record(100000 * uint64_t(t + 1) + i);
        memcpy(block, &r, sizeof r);
        if (i % 3 == 0) {
          LUMOFlowRecordGiveBack(block, kFlowSrcL3Drop);
        } else {
          LumoFlowQueueHeader h{kFlowSrcL3Drop, r.rule_id[0], 2};
          LUMOFlowRecordQueue(&f1_, block, &h);
        }
      }
      --running;
    });
  }
  while (running.load() > 0) LUMOFlowProcessDropQueueRecords();
  for (std::thread& th : threads) th.join();
  Move();
  LumoFlowQueueCounts c = LUMOFlowQueueCounts();
  EXPECT_EQ(c.addedDrop, c.takenDrop);
  EXPECT_LE(kept(), kLumoFlowQueueMax);
}

// A block handed out for a record holds its place: a move takes what is
// queued before it and leaves it and what came after for the next, in
// order (the first record of an id is the one kept).  A block given back
// with records after it is passed over, uncounted; a stop frees one still
// being built and counts it as the move would have.
TEST_F(LumoFlowTest, ABlockBeingBuiltHoldsItsPlace) {
  hxk::Host::Scope scope(host());
  const LumoFlowQueueHeader h{kFlowSrcL3Drop, 7, 2};
  auto build = [&](uint64_t id, uint32_t rule) {
    void* block = LUMOFlowRecordBegin(kFlowSrcL3Drop);
    EXPECT_NE(block, nullptr);
    if (block) {
      LumoFlowRecord r = Record(id, rule);
      memcpy(block, &r, sizeof r);
    }
    return block;
  };
  auto ruleOf = [&](uint64_t id) {
    std::vector<uint8_t> bytes = Stored(f1_, id, true);
    uint32_t rule = 0;
    if (bytes.size() == kLumoFlowRecordLen) memcpy(&rule, bytes.data() + offsetof(LumoFlowRecord, rule_id), 4);
    return rule;
  };
  LumoFlowQueueCounts before = LUMOFlowQueueCounts();
  ASSERT_EQ(Queue(f1_, Record(1), kFlowSrcL3Drop), HXK_OK);
  void* held = build(9, 1);
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(Queue(f1_, Record(9, 2), kFlowSrcL3Drop), HXK_OK);
  ASSERT_EQ(Queue(f1_, Record(3), kFlowSrcL3Drop), HXK_OK);
  Move();
  EXPECT_EQ(Counts(f1_).second.records, 1u) << "only what was queued before the block";
  EXPECT_EQ(LUMOFlowQueueCounts().takenDrop - before.takenDrop, 1u);
  void* given = build(4, 7);
  ASSERT_EQ(Queue(f1_, Record(5), kFlowSrcL3Drop), HXK_OK);
  LUMOFlowRecordGiveBack(given, kFlowSrcL3Drop);
  LUMOFlowRecordQueue(&f1_, held, &h);
  Move();
  EXPECT_EQ(Counts(f1_).second.records, 4u);
  EXPECT_EQ(ruleOf(9), 1u) << "the block's record went first, as it was handed out first";
  EXPECT_TRUE(Stored(f1_, 4, true).empty()) << "given back";
  LumoFlowQueueCounts c = LUMOFlowQueueCounts();
  EXPECT_EQ(c.addedDrop - before.addedDrop, 5u);
  EXPECT_EQ(c.addedDrop, c.takenDrop);

  ASSERT_EQ(Queue(f1_, Record(6), kFlowSrcL3Drop), HXK_OK);
  ASSERT_NE(build(7, 7), nullptr);
  LUMOFlowFilterDeInit(kAgent, f1_.name);
  LUMOFlowFilterDeInit(kAgent, f2_.name);
  LumoStop(false);
  started_ = false;
  EXPECT_EQ(LogCount("Convert Queue addCount=7, delCount=7"), 1u);
  EXPECT_TRUE(host().liveHeaps().empty());
}

// A repeated id adds its counters when its rule is the same and is dropped
// otherwise; the same id of another filter is a record of its own.
TEST_F(LumoFlowTest, RepeatedConnectionsMergeByRule) {
  hxk::Host::Scope scope(host());
  ASSERT_EQ(Queue(f1_, Record(9, 7, 1), kFlowSrcStateEnd), HXK_OK);
  ASSERT_EQ(Queue(f1_, Record(9, 7, 4), kFlowSrcStateEnd), HXK_OK);
  ASSERT_EQ(Queue(f1_, Record(9, 8, 100), kFlowSrcStateEnd), HXK_OK);
  ASSERT_EQ(Queue(f2_, Record(9, 8, 100), kFlowSrcStateEnd), HXK_OK);
  Move();
  EXPECT_EQ(Counts(f1_).first.records, 1u);
  EXPECT_EQ(Counts(f2_).first.records, 1u);
  EXPECT_EQ(StoredPackets(f1_, 9), 5u) << "1 + 4; the other rule's 100 not added";
  EXPECT_EQ(StoredPackets(f2_, 9), 100u);
}

// A filter whose data went before the move loses its records; a filter
// made twice or past 1024 is refused.
TEST_F(LumoFlowTest, FiltersComeAndGo) {
  hxk::Host::Scope scope(host());
  ASSERT_EQ(Queue(f2_, Record(1), kFlowSrcL3Drop), HXK_OK);
  ASSERT_EQ(LUMOFlowFilterDeInit(kAgent, f2_.name), HXK_OK);
  Move();
  EXPECT_EQ(LogCount("No entry for filter vm2.eth0.talvor-sfw exists"), 1u);
  LumoFlowTableCounts s, d;
  EXPECT_EQ(LUMOFlowTableCounts(kAgent, f2_.name, &s, &d), HXK_NOT_FOUND);
  ASSERT_EQ(LUMOFlowFilterInit(kAgent, f2_.name), HXK_OK);
  EXPECT_EQ(LUMOFlowFilterInit(kAgent, f2_.name), HXK_EXISTS);
  EXPECT_EQ(LUMOFlowFilterInit("no-such-agent", "x"), HXK_FAILURE);
  // Two filters are there already.
  for (int i = 0; i < 1022; ++i) ASSERT_EQ(LUMOFlowFilterInit(kAgent, ("f" + std::to_string(i)).c_str()), HXK_OK);
  EXPECT_EQ(LUMOFlowFilterInit(kAgent, "one-too-many"), HXK_FAILURE);
  for (int i = 0; i < 1022; ++i) LUMOFlowFilterDeInit(kAgent, ("f" + std::to_string(i)).c_str());
}

// Records keep coming and moving while their filter and then their agent
// go: nothing is read after it is freed (ASan, TSan), and what cannot be
// stored is dropped.
TEST_F(LumoFlowTest, FilterAndAgentGoWhileRecordsMove) {
  hxk::Host::Scope scope(host());
  constexpr const char* kOther = "talvor-test";
  ASSERT_EQ(LUMOFlowAgentInit(kOther), HXK_OK);
  LumoPktfilAgent other{};
  strcpy(other.name, kOther);
  LumoPktfilFilter f{};
  strcpy(f.name, "vm3.eth0.talvor-test");
  f.agent = &other;
  ASSERT_EQ(LUMOFlowFilterInit(kOther, f.name), HXK_OK);
  std::atomic<bool> done{false};
  std::thread datapath([&] {
    hxk::Host::Scope s(host());
    for (uint64_t id = 1; !done.load(); ++id) {
      Queue(f, Record(id), id % 2 ? kFlowSrcStateEnd : kFlowSrcL3Drop);
      if (id % 64 == 0) Move();
    }
    Move();
  });
  for (int i = 0; i < 200; ++i) {
    LUMOFlowFilterDeInit(kOther, f.name);
    LUMOFlowFilterInit(kOther, f.name);
  }
  EXPECT_EQ(LUMOFlowAgentDeInit(kOther), HXK_OK);
  done = true;
  datapath.join();
  LumoFlowTableCounts st, dr;
  EXPECT_EQ(LUMOFlowTableCounts(kOther, f.name, &st, &dr), HXK_NOT_FOUND);
  LumoFlowQueueCounts c = LUMOFlowQueueCounts();
  EXPECT_EQ(c.added, c.taken);
  EXPECT_EQ(c.addedDrop, c.takenDrop);
}

// The collection world moves the queues after ten seconds of sleep; a stop
// with records in both queues frees them all and counts each as taken.
TEST_F(LumoFlowTest, TheWorldMovesEveryElevenSecondsAndStopFreesTheRest) {
  hxk::Host::Scope scope(host());
  // One second of the clock, once the world is asleep, until it sleeps again.
  auto second = [&] {
    for (int i = 0; i < 2000 && !host().worldWakesAt(kLumoFlowWorldName); ++i) usleep(1000);
    uint64_t blocks = host().worldBlocks(kLumoFlowWorldName);
    host().advance(std::chrono::seconds(1));
    for (int i = 0; i < 2000 && host().worldBlocks(kLumoFlowWorldName) == blocks; ++i) usleep(1000);
  };
  ASSERT_EQ(Queue(f1_, Record(1), kFlowSrcL3Drop), HXK_OK);
  for (int s = 0; s < 9; ++s) second();
  EXPECT_EQ(Counts(f1_).second.records, 0u) << "not yet";
  second();
  EXPECT_EQ(Counts(f1_).second.records, 1u) << "moved at the tenth second";

  ASSERT_EQ(Queue(f1_, Record(2), kFlowSrcL3Drop), HXK_OK);
  ASSERT_EQ(Queue(f1_, Record(3), kFlowSrcStateEnd), HXK_OK);
  LUMOFlowFilterDeInit(kAgent, f1_.name);
  LUMOFlowFilterDeInit(kAgent, f2_.name);
  LumoStop(false);
  started_ = false;
  EXPECT_EQ(LogCount("Convert Queue addCount=3, delCount=3"), 1u);
  EXPECT_TRUE(host().liveHeaps().empty());
}

}  // namespace
}  // namespace lumo::testing
