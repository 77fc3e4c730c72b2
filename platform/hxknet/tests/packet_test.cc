#include <cstring>
#include <functional>

#include "platform/hxk/host.h"
#include "platform/hxknet/tests/net_test_support.h"

namespace hxk::net::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// How each copy relates to its source: which of the two may write, and
// whether the copy keeps the attributes and metadata.
TEST_F(PacketTest, CopiesShareOrOwnTheirBuffers) {
  hxk_PktAttrHandle attr;
  ASSERT_EQ(hxk_PktAttrRegister("test.copies", 1, 8, &attr), HXK_OK);
  struct Case {
    const char* name;
    std::function<HXK_ReturnStatus(hxk_Pkt*, hxk_Pkt**)> copy;
    bool source_writable;  // while the copy lives
    bool copy_writable;
    uint32_t copy_segments;
    bool copy_slow_path;  // every byte its own
  };
  const Case cases[] = {
      {"clone", [](hxk_Pkt* p, hxk_Pkt** o) { return hxk_PktClone(p, o); }, false, false, 2, false},
      {"dup", [](hxk_Pkt* p, hxk_Pkt** o) { return hxk_PktDup(p, o); }, true, true, 1, true},
      {"copy", [](hxk_Pkt* p, hxk_Pkt** o) { return hxk_PktCopy(p, o); }, true, true, 1, true},
      {"partial 34", [](hxk_Pkt* p, hxk_Pkt** o) { return hxk_PktPartialCopy(p, 34, o); }, true, true, 2, false},
      {"partial past the end", [](hxk_Pkt* p, hxk_Pkt** o) { return hxk_PktPartialCopyWithHeadroom(p, 500, 72, o); },
       true, true, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hxk_Pkt* src = Frame(100, 20);  // partly mapped: 20 + 80
    hxk_PktVlanIDSet(src, 42);
    hxk_PktSrcPortIDSet(src, 7);
    void* a = nullptr;
    ASSERT_EQ(hxk_PktAttrCreateAndSet(src, attr, &a), HXK_OK);
    std::memcpy(a, "ATTRIBUT", 8);
    Bytes before = PacketBytes(src);

    hxk_Pkt* copy = nullptr;
    ASSERT_EQ(c.copy(src, &copy), HXK_OK);
    EXPECT_EQ(PacketBytes(copy), before);
    EXPECT_EQ(hxk_PktIsBufDescWritable(src) != 0, c.source_writable);
    EXPECT_EQ(hxk_PktIsBufDescWritable(copy) != 0, c.copy_writable);
    EXPECT_EQ(hxk_PktSGCount(copy), c.copy_segments);
    EXPECT_EQ(hxk_PktIsSlowPathCompatible(copy) != 0, c.copy_slow_path);
    EXPECT_EQ(hxk_PktVlanIDGet(copy), 42);
    EXPECT_EQ(hxk_PktSrcPortIDGet(copy), 7u);
    char kept[8];
    ASSERT_EQ(hxk_PktAttrGet(copy, attr, kept, 8), HXK_OK);
    EXPECT_EQ(std::memcmp(kept, "ATTRIBUT", 8), 0);

    // A writable copy's header is its own.
    if (c.copy_writable) {
      hxk_PktFrameMappedPointerGet(copy)[0] = 0xee;
      EXPECT_EQ(PacketBytes(src), before);
    }
    hxk_PktRelease(copy);
    EXPECT_TRUE(hxk_PktIsBufDescWritable(src)) << "the last holder may write again";
    EXPECT_TRUE(hxk_PktIsSlowPathCompatible(src));
    hxk_PktRelease(src);
  }
  EXPECT_EQ(hxk_PktAttrDeregister(attr), HXK_OK);
}

// Appended bytes are shared with their source, across its segments, and
// outlive it; a source appended to itself keeps its own bytes in order.
TEST_F(PacketTest, AppendSharesTheSourceBytes) {
  hxk_Pkt* work = Frame(30, 0);
  hxk_Pkt* seg = Frame(100, 20);  // 20 + 80
  const Bytes w = PacketBytes(work), s = PacketBytes(seg);
  ASSERT_EQ(hxk_PktAppend(work, seg, 10, 50), HXK_OK);  // 10 mapped + 40 behind
  EXPECT_EQ(hxk_PktAppend(work, seg, 60, 41), HXK_BAD_PARAM);
  EXPECT_TRUE(hxk_PktIsBufDescWritable(work)) << "its own header stays private";
  EXPECT_FALSE(hxk_PktIsBufDescWritable(seg));
  hxk_PktRelease(seg);
  Bytes want = w;
  want.insert(want.end(), s.begin() + 10, s.begin() + 60);
  EXPECT_EQ(PacketBytes(work), want);
  ASSERT_EQ(hxk_PktAppend(work, work, 0, 30), HXK_OK);
  want.insert(want.end(), w.begin(), w.end());
  EXPECT_EQ(PacketBytes(work), want);
  hxk_PktRelease(work);
}

TEST_F(PacketTest, DebugModeCatchesWritesIntoASharedBuffer) {
  hxk_Pkt* src = Frame(64);
  hxk_Pkt* clone = nullptr;
  ASSERT_EQ(hxk_PktClone(src, &clone), HXK_OK);
  ASSERT_FALSE(hxk_PktIsBufDescWritable(clone));
  hxk_PktFrameMappedPointerGet(clone)[5] ^= 0xff;  // the fault under test
  hxk_PktRelease(clone);
  EXPECT_EQ(Stats().shared_write_faults.load(), 1);
  hxk_PktRelease(src);
  expected_write_faults_ = 1;
}

TEST_F(PacketTest, HeadroomAndPartlyMappedFrames) {
  Bytes want(60);
  for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<uint8_t>(i);
  hxk_Pkt* p = Frame(60, 14, 20);  // 14 + 20 + 20 + 6
  EXPECT_EQ(hxk_PktSGCount(p), 4u);
  EXPECT_EQ(hxk_PktFrameMappedLenGet(p), 14u);
  EXPECT_EQ(hxk_PktFrameLenGet(p), 60u);

  uint8_t across[10];
  ASSERT_EQ(hxk_PktCopyBytesOut(across, 10, 30, p), HXK_OK);
  EXPECT_EQ(Bytes(across, across + 10), Bytes(want.begin() + 30, want.begin() + 40));
  EXPECT_EQ(hxk_PktCopyBytesOut(across, 10, 55, p), HXK_BAD_PARAM);

  // Encapsulation: 50 bytes into the headroom and back out.
  EXPECT_EQ(hxk_PktPullHeadroom(p, 50), HXK_OK);
  EXPECT_EQ(hxk_PktGetHeadroomLen(p), HXK_PKT_DEFAULT_HEADROOM - 50);
  EXPECT_EQ(hxk_PktFrameLenGet(p), 110u);
  EXPECT_EQ(hxk_PktPushHeadroom(p, 50), HXK_OK);
  EXPECT_EQ(PacketBytes(p), want);
  EXPECT_EQ(hxk_PktPullHeadroom(p, HXK_PKT_DEFAULT_HEADROOM + 1), HXK_LIMIT_EXCEEDED);

  // A clone's buffer cannot grow into its headroom.
  hxk_Pkt* c = nullptr;
  ASSERT_EQ(hxk_PktClone(p, &c), HXK_OK);
  EXPECT_EQ(hxk_PktPullHeadroom(c, 8), HXK_FAILURE);
  hxk_PktRelease(c);

  ASSERT_EQ(hxk_PktTrim(p, 30), HXK_OK);
  EXPECT_EQ(hxk_PktSGCount(p), 2u);
  EXPECT_EQ(PacketBytes(p), Bytes(want.begin(), want.begin() + 30));
  EXPECT_EQ(hxk_PktTrim(p, 31), HXK_BAD_PARAM);
  hxk_PktRelease(p);
}

// A packet record keeps its first segments inside it and the rest apart;
// a record that held many, once let go and made again, holds a frame of
// one segment as well as one of many.
TEST_F(PacketTest, ManySegmentsSurviveCopiesAndRecycling) {
  Bytes want(90);
  for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<uint8_t>(i);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    hxk_Pkt* p = Frame(90, 10, 10);  // nine segments
    ASSERT_EQ(hxk_PktSGCount(p), 9u);
    hxk_Pkt* tail = Frame(30, 5, 5);
    ASSERT_EQ(hxk_PktAppend(p, tail, 0, 30), HXK_OK);  // six more, shared
    hxk_PktRelease(tail);
    Bytes all = want;
    for (uint8_t i = 0; i < 30; ++i) all.push_back(i);
    EXPECT_EQ(hxk_PktSGCount(p), 15u);
    EXPECT_EQ(PacketBytes(p), all);

    hxk_Pkt* clone = nullptr;
    ASSERT_EQ(hxk_PktClone(p, &clone), HXK_OK);
    EXPECT_EQ(hxk_PktSGCount(clone), 15u);
    hxk_Pkt* partial = nullptr;
    ASSERT_EQ(hxk_PktPartialCopy(p, 25, &partial), HXK_OK);
    hxk_Pkt* dup = nullptr;
    ASSERT_EQ(hxk_PktDupLenWithHeadroomAndTailroom(p, 64, 0, 0, &dup), HXK_OK);
    ASSERT_EQ(hxk_PktTrim(p, 35), HXK_OK);
    EXPECT_EQ(hxk_PktSGCount(p), 4u);
    EXPECT_EQ(PacketBytes(p), Bytes(all.begin(), all.begin() + 35));
    EXPECT_EQ(PacketBytes(clone), all);
    EXPECT_EQ(PacketBytes(partial), all);
    EXPECT_EQ(hxk_PktSGCount(dup), 1u);
    EXPECT_EQ(PacketBytes(dup), Bytes(all.begin(), all.begin() + 64));
    for (hxk_Pkt* q : {p, clone, partial, dup}) hxk_PktRelease(q);

    // The records just let go come back first.
    std::vector<hxk_Pkt*> again;
    for (int i = 0; i < 8; ++i) again.push_back(Frame(20 + i));
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(hxk_PktSGCount(again[i]), 1u);
      EXPECT_EQ(PacketBytes(again[i]), Bytes(want.begin(), want.begin() + 20 + i));
      hxk_PktRelease(again[i]);
    }
  }
}

TEST_F(PacketTest, ListsOwnWhatIsOnThem) {
  hxk_PktList a, b;
  hxk_PktListInit(&a);
  hxk_PktListInit(&b);
  hxk_Pkt* p[4];
  for (int i = 0; i < 4; ++i) {
    p[i] = Frame(10 + i);
    hxk_PktListAppendPkt(i < 2 ? &a : &b, p[i]);
  }
  hxk_PktListAppendPkt(&b, p[0]);  // already on a: refused and counted
  expected_list_faults_ = 1;
  EXPECT_EQ(hxk_PktListGetCount(&b), 2u);

  hxk_PktListAppend(&a, &b);
  EXPECT_EQ(hxk_PktListGetCount(&a), 4u);
  EXPECT_TRUE(hxk_PktListIsEmpty(&b));
  EXPECT_EQ(hxk_PktListSizeInBytes(&a), 10u + 11 + 12 + 13);

  // Walk: unlink the second, replace the third with a copy.
  hxk_PktListIter it;
  hxk_PktListIterStart(&a, &it);
  hxk_PktListIterMove(&it);
  hxk_Pkt* out = nullptr;
  hxk_PktListIterRemovePkt(&it, &out);
  EXPECT_EQ(out, p[1]);
  EXPECT_EQ(hxk_PktListIterGetPkt(&it), p[2]);
  hxk_Pkt* copy = nullptr;
  ASSERT_EQ(hxk_PktDup(p[2], &copy), HXK_OK);
  int64_t live = Stats().live_packets.load();
  hxk_PktListIterReplace(&it, copy);  // releases p[2]
  EXPECT_EQ(Stats().live_packets.load(), live - 1);
  hxk_PktListIterMove(&it);
  hxk_PktListIterMove(&it);
  EXPECT_TRUE(hxk_PktListIterIsAtEnd(&it));
  EXPECT_EQ(hxk_PktListGetCount(&a), 3u);

  // The unlinked packet is the caller's; it can go on another list.
  hxk_PktListPrependPkt(&b, out);
  EXPECT_EQ(hxk_PktListGetFirstPkt(&b), p[1]);
  hxk_PktListReleaseAllPkts(&a);
  hxk_PktListReleaseAllPkts(&b);
  EXPECT_EQ(hxk_PktListGetCount(&a), 0u);
}

// The inline iterator steps leave a list and the packets they unlink as the
// calls do, for every choice of packets taken out of a list of four.
TEST_F(PacketTest, InlineIteratorStepsMatchTheCalls) {
  struct Steps {
    void (*start)(hxk_PktList*, hxk_PktListIter*);
    int (*atEnd)(const hxk_PktListIter*);
    hxk_Pkt* (*get)(const hxk_PktListIter*);
    void (*move)(hxk_PktListIter*);
    void (*remove)(hxk_PktListIter*, hxk_Pkt**);
  };
  const Steps calls{hxk_PktListIterStart, hxk_PktListIterIsAtEnd, hxk_PktListIterGetPkt, hxk_PktListIterMove,
                    hxk_PktListIterRemovePkt};
  const Steps inlined{hxk_PktListIterStartInline, hxk_PktListIterIsAtEndInline, hxk_PktListIterGetPktInline,
                      hxk_PktListIterMoveInline, hxk_PktListIterRemovePktInline};
  // The frame lengths left on the list and of those taken out, in order.
  auto walk = [this](const Steps& s, unsigned takeOut) {
    hxk_PktList list, out;
    hxk_PktListInit(&list);
    hxk_PktListInit(&out);
    for (uint32_t i = 0; i < 4; ++i) hxk_PktListAppendPkt(&list, Frame(10 + i));
    hxk_PktListIter it;
    unsigned i = 0;
    for (s.start(&list, &it); !s.atEnd(&it); ++i) {
      if (!(takeOut & (1u << i))) {
        s.move(&it);
        continue;
      }
      hxk_Pkt* expected = s.get(&it);
      hxk_Pkt* p = nullptr;
      s.remove(&it, &p);
      EXPECT_EQ(p, expected);
      hxk_PktListAppendPkt(&out, p);  // unlinked: no list fault
    }
    s.move(&it);  // at the end: stays there
    EXPECT_TRUE(s.atEnd(&it));
    hxk_PktListAppendPkt(&list, Frame(20));  // after the tail as it is now
    std::vector<uint32_t> lens;
    for (hxk_PktList* l : {&list, &out}) {
      lens.push_back(hxk_PktListGetCount(l));
      while (hxk_Pkt* p = hxk_PktListPopFirstPkt(l)) {
        lens.push_back(hxk_PktFrameLenGet(p));
        hxk_PktRelease(p);
      }
    }
    return lens;
  };
  for (unsigned takeOut = 0; takeOut < 16; ++takeOut) {
    SCOPED_TRACE(takeOut);
    EXPECT_EQ(walk(inlined, takeOut), walk(calls, takeOut));
  }
  hxk_PktListIter empty;
  hxk_PktList none;
  hxk_PktListInit(&none);
  hxk_PktListIterStartInline(&none, &empty);
  hxk_Pkt* held = Frame(1);
  hxk_Pkt* p = held;
  hxk_PktListIterRemovePktInline(&empty, &p);
  EXPECT_EQ(p, nullptr) << "nothing to remove at the end";
  hxk_PktRelease(held);
}

// A copy's attributes are its own bytes, whether its source kept them in
// the packet's arena (with a hole a clear left) or in blocks of their own,
// and the copy can add more without touching the ones it took.
TEST_F(PacketTest, CopiesTakeTheirSourcesAttributesAsTheirOwn) {
  hxk_PktAttrHandle a, b, c, big;
  ASSERT_EQ(hxk_PktAttrRegister("test.own.a", 1, 24, &a), HXK_OK);
  ASSERT_EQ(hxk_PktAttrRegister("test.own.b", 1, 40, &b), HXK_OK);
  ASSERT_EQ(hxk_PktAttrRegister("test.own.c", 1, 16, &c), HXK_OK);
  ASSERT_EQ(hxk_PktAttrRegister("test.own.big", 1, 600, &big), HXK_OK);  // beyond the arena
  hxk_Pkt* src = Frame(64);
  auto set = [](hxk_Pkt* p, hxk_PktAttrHandle h, uint8_t v, size_t n) {
    void* at = nullptr;
    const HXK_ReturnStatus st = hxk_PktAttrCreateAndSet(p, h, &at);
    ASSERT_TRUE(st == HXK_OK || st == HXK_EXISTS) << st;
    std::memset(at, v, n);
  };
  auto holds = [](hxk_Pkt* p, hxk_PktAttrHandle h, uint8_t v, size_t n) {
    void* at = nullptr;
    if (hxk_PktAttrGetAddr(p, h, &at) != HXK_OK) return false;
    const Bytes want(n, v);
    return std::memcmp(at, want.data(), n) == 0;
  };
  set(src, a, 0xa1, 24);
  set(src, b, 0xb1, 40);
  set(src, big, 0xd1, 600);
  ASSERT_EQ(hxk_PktAttrClear(src, a), HXK_OK);  // not the newest: its room stays a hole
  for (int how = 0; how < 2; ++how) {
    SCOPED_TRACE(how ? "clone" : "dup");
    hxk_Pkt* copy = nullptr;
    ASSERT_EQ(how ? hxk_PktClone(src, &copy) : hxk_PktDup(src, &copy), HXK_OK);
    EXPECT_TRUE(holds(copy, b, 0xb1, 40));
    EXPECT_TRUE(holds(copy, big, 0xd1, 600));
    void* gone = nullptr;
    EXPECT_EQ(hxk_PktAttrGetAddr(copy, a, &gone), HXK_NOT_FOUND);
    set(copy, b, 0xb2, 40);
    set(copy, big, 0xd2, 600);
    set(copy, a, 0xa2, 24);
    set(copy, c, 0xc2, 16);
    EXPECT_TRUE(holds(copy, b, 0xb2, 40));
    EXPECT_TRUE(holds(copy, big, 0xd2, 600));
    EXPECT_TRUE(holds(copy, a, 0xa2, 24));
    EXPECT_TRUE(holds(src, b, 0xb1, 40)) << "the source's bytes stay";
    EXPECT_TRUE(holds(src, big, 0xd1, 600));
    hxk_PktRelease(copy);
  }
  hxk_PktRelease(src);
  for (auto h : {a, b, c, big}) EXPECT_EQ(hxk_PktAttrDeregister(h), HXK_OK);
}

TEST_F(PacketTest, AttributesAreCreatedOncePerPacket) {
  hxk_PktAttrHandle h, dup;
  ASSERT_EQ(hxk_PktAttrRegister("test.attr", 3, 37, &h), HXK_OK);
  EXPECT_EQ(hxk_PktAttrRegister("test.attr", 3, 37, &dup), HXK_EXISTS);
  uint32_t version = 0;
  ASSERT_EQ(hxk_PktAttrVersionGet(h, &version), HXK_OK);
  EXPECT_EQ(version, 3u);

  hxk_Pkt* p = Frame(20);
  void* addr = nullptr;
  void* again = nullptr;
  ASSERT_EQ(hxk_PktAttrCreateAndSet(p, h, &addr), HXK_OK);
  EXPECT_EQ(static_cast<uint8_t*>(addr)[36], 0);
  static_cast<uint8_t*>(addr)[36] = 1;
  ASSERT_EQ(hxk_PktAttrCreateAndSet(p, h, &again), HXK_EXISTS);
  EXPECT_EQ(again, addr);
  EXPECT_EQ(hxk_PktAttrClear(p, h), HXK_OK);
  EXPECT_EQ(hxk_PktAttrClear(p, h), HXK_NOT_FOUND);
  EXPECT_EQ(hxk_PktAttrGetAddr(p, h, &addr), HXK_NOT_FOUND);
  EXPECT_EQ(hxk_PktAttrCreateAndSet(p, h + 1000, &addr), HXK_NOT_FOUND);
  hxk_PktRelease(p);
  EXPECT_EQ(hxk_PktAttrDeregister(h), HXK_OK);
  EXPECT_EQ(hxk_PktAttrDeregister(h), HXK_NOT_FOUND);
}

TEST_F(PacketTest, AttributeNamesBelongToTheirHost) {
  hxk::Host a, b;
  hxk_PktAttrHandle ha = 0, hb = 0;
  {
    hxk::Host::Scope in(a);
    ASSERT_EQ(hxk_PktAttrRegister("test.per-host", 1, 4, &ha), HXK_OK);
  }
  {
    hxk::Host::Scope in(b);
    ASSERT_EQ(hxk_PktAttrRegister("test.per-host", 1, 4, &hb), HXK_OK);
    EXPECT_NE(ha, hb);
    EXPECT_EQ(hxk_PktAttrDeregister(ha), HXK_NOT_FOUND) << "the other host's handle";
    EXPECT_EQ(hxk_PktAttrDeregister(hb), HXK_OK);
  }
  hxk::Host::Scope in(a);
  EXPECT_EQ(hxk_PktAttrDeregister(ha), HXK_OK);
}

}  // namespace
}  // namespace hxk::net::testing
