/*
 * Tests how CopyBatch picks, cuts and marks the copies a mirror session takes of a batch, and how
 * MirrorMarkValue lays out its mark. Frames carry one repeated tag byte, so the tags read back
 * from a copy list tell which frames were taken. Hooks supplies marking and filtering that run
 * against a global set of packet pointers instead of real packet marks. That set and markStatus
 * are shared by the tests, so each test has to leave both as it found them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "hxk/pkt.h"
#include "hxk/pkt_host.h"
#include "vs_mirror.h"

namespace ozn::vswitch::mirror {
namespace {

// Copies marked by the hook, so a test can hand a batch one back.
std::set<hxk_Pkt*> marked;
// What Mark answers. Any value but HXK_OK also leaves the packet out of the set, as when a real
// mark can't be stored.
HXK_ReturnStatus markStatus = HXK_OK;
bool IsMarked(hxk_Pkt* p) { return marked.count(p) > 0; }
HXK_ReturnStatus Mark(hxk_Pkt* p) {
  if (markStatus == HXK_OK) marked.insert(p);
  return markStatus;
}
// Stands in for a session's filter rules: tags 1, 3 and 5 pass, 2 and 6 do not.
bool OddFirstByte(void*, hxk_Pkt* p) { return hxk_PktFrameMappedPointerGet(p)[0] & 1; }

// Owns the packets on its list and releases them at the end of the scope, so copies as well as
// source frames go into one.
struct Batch {
  hxk_PktList list;
  Batch() { hxk_PktListInit(&list); }
  ~Batch() {
    for (hxk_Pkt* p = hxk_PktListPopFirstPkt(&list); p; p = hxk_PktListPopFirstPkt(&list)) {
      // The set is keyed by address: a mark left behind would make a later packet at the same
      // address look like a copy.
      marked.erase(p);
      hxk_PktRelease(p);
    }
  }
  // A frame whose every byte is `tag`.
  hxk_Pkt* Add(uint8_t tag, uint32_t len = 64) {
    std::vector<uint8_t> b(len, tag);
    hxk_Pkt* p = hxk::net::PacketFromBytes(b);
    hxk_PktListAppendPkt(&list, p);
    return p;
  }
  std::vector<uint8_t> Tags() {
    std::vector<uint8_t> t;
    hxk_PktListIter it;
    for (hxk_PktListIterStart(&list, &it); !hxk_PktListIterIsAtEnd(&it); hxk_PktListIterMove(&it))
      t.push_back(hxk_PktFrameMappedPointerGet(hxk_PktListIterGetPkt(&it))[0]);
    return t;
  }
};

// Leaves the known-frames fields at their defaults, so CopyBatch has to ask isMirrored about the
// frames.
CopyHooks Hooks() {
  CopyHooks h;
  h.isMirrored = IsMarked;
  h.mark = Mark;
  h.filter = OddFirstByte;
  return h;
}

TEST(MirrorCopyTest, SessionsCountOnOverTheSameBatch) {
  Batch in;
  for (uint8_t i = 1; i <= 6; ++i) in.Add(i);
  uint64_t counter = 0, failed = 0;
  CopySession a, b;
  a.samplingRate = 3, b.samplingRate = 4;
  a.snapLen = b.snapLen = 1500;
  Batch ca, cb;
  EXPECT_EQ(CopyBatch(a, &in.list, &counter, Hooks(), &ca.list, nullptr, &failed), HXK_OK);
  EXPECT_EQ(CopyBatch(b, &in.list, &counter, Hooks(), &cb.list, nullptr, &failed), HXK_OK);
  EXPECT_EQ(ca.Tags(), (std::vector<uint8_t>{3, 6}));
  EXPECT_EQ(cb.Tags(), (std::vector<uint8_t>{2, 6}));  // counters 8 and 12
  EXPECT_EQ(counter, 12u);
  EXPECT_EQ(in.Tags(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(IsMarked(hxk_PktListGetFirstPkt(&ca.list)));

  // Copies are never copied again and do not advance the counter; rules
  // pick frames after sampling.
  Batch mixed;
  mixed.Add(1);
  // The copy tagged 3 is odd and would pass the filter, so only its mark can keep it out of the
  // result.
  hxk_PktListAppend(&mixed.list, &ca.list);
  mixed.Add(2);
  mixed.Add(5);
  CopySession all;
  all.snapLen = 1500, all.hasRules = true;
  counter = 0;
  Batch c;
  CopyBatch(all, &mixed.list, &counter, Hooks(), &c.list, nullptr, &failed);
  EXPECT_EQ(c.Tags(), (std::vector<uint8_t>{1, 5}));
  // Frames 1, 2 and 5 count; 2 does so although the filter then refuses it.
  EXPECT_EQ(counter, 3u);
  EXPECT_EQ(failed, 0u);

  // The same batch handed over as frames with its copies known: the frames
  // are not asked again, and the same copies result.
  std::vector<hxk_Pkt*> frames;
  uint64_t copiesIn = 0;
  hxk_PktListIter it;
  for (hxk_PktListIterStart(&mixed.list, &it); !hxk_PktListIterIsAtEnd(&it); hxk_PktListIterMove(&it)) {
    // Bit i stands for frames[i], so the bit is set before the push. With the order 1, 3, 6, 2, 5
    // the copies sit at 1 and 2, giving 0x06. A 64-bit mask limits this to 64 frames.
    if (IsMarked(hxk_PktListIterGetPkt(&it))) copiesIn |= uint64_t{1} << frames.size();
    frames.push_back(hxk_PktListIterGetPkt(&it));
  }
  CopyHooks known = Hooks();
  known.isMirrored = [](hxk_Pkt*) {
    ADD_FAILURE() << "a frame asked again";
    return false;
  };
  known.frames = frames.data();
  known.nFrames = static_cast<uint32_t>(frames.size());
  known.mirrored = copiesIn;
  counter = 0;
  Batch k;
  CopyBatch(all, &mixed.list, &counter, known, &k.list, nullptr, &failed);
  EXPECT_EQ(k.Tags(), (std::vector<uint8_t>{1, 5}));
  EXPECT_EQ(counter, 3u);
}

TEST(MirrorCopyTest, SnapLengthCutsAndMarksTheBitmap) {
  Batch in;
  in.Add(1, 1514);
  in.Add(2, 60);
  hxk_Pkt* big = in.Add(3, 1514);
  // Set on the original to show below that cutting a copy changes the copy's checksum state and
  // leaves the original's alone.
  hxk_PktSetMustCsum(big);
  hxk_PktVNISet(big, 5001);
  for (uint32_t type : {kZVPort, kERMirrorSrc}) {
    SCOPED_TRACE(type);
    CopySession s;
    // The second frame is exactly 60 bytes long, the boundary case: it fits and must not be
    // reported as cut.
    s.type = type, s.snapLen = 60;
    uint64_t counter = 0, failed = 0;
    uint8_t bitmap[TruncBitmapLen(3)] = {};
    Batch c;
    ASSERT_EQ(CopyBatch(s, &in.list, &counter, Hooks(), &c.list, bitmap, &failed), HXK_OK);
    ASSERT_EQ(hxk_PktListGetCount(&c.list), 3u);
    EXPECT_EQ(bitmap[0], 0x05);  // the first and third copies were cut
    std::vector<hxk_Pkt*> copies;
    hxk_PktListIter it;
    for (hxk_PktListIterStart(&c.list, &it); !hxk_PktListIterIsAtEnd(&it); hxk_PktListIterMove(&it))
      copies.push_back(hxk_PktListIterGetPkt(&it));
    EXPECT_EQ(hxk_PktFrameLenGet(copies[1]), 60u);  // whole
    hxk_Pkt* last = copies[2];
    EXPECT_EQ(hxk_PktFrameLenGet(last), 60u);
    EXPECT_FALSE(hxk_PktIsMustCsum(last));
    EXPECT_TRUE(hxk_PktGetCsumVfd(last));
    // Only encapsulated and overlay copies keep the frame's VNI.
    EXPECT_EQ(hxk_PktVNIGet(last), type == kERMirrorSrc ? 5001u : 0u);
  }
  EXPECT_EQ(hxk_PktFrameLenGet(big), 1514u);
  EXPECT_TRUE(hxk_PktIsMustCsum(big));
}

TEST(MirrorCopyTest, UnmarkableCopiesAreReleased) {
  Batch in;
  in.Add(1);
  in.Add(2);
  CopySession s;
  s.snapLen = 1500;
  uint64_t counter = 0, failed = 0;
  Batch c;
  markStatus = HXK_NO_MEMORY;
  // An EXPECT and not an ASSERT, so that a failure still reaches the line that restores markStatus
  // for the tests after this one.
  EXPECT_EQ(CopyBatch(s, &in.list, &counter, Hooks(), &c.list, nullptr, &failed), HXK_NO_MEMORY);
  markStatus = HXK_OK;
  EXPECT_EQ(hxk_PktListGetCount(&c.list), 0u);
  EXPECT_EQ(hxk::net::Stats().use_after_release.load(), 0);
}

TEST(MirrorCopyTest, MarkValue) {
  const uint8_t mac[6] = {0x00, 0x50, 0x56, 0x01, 0x02, 0x03};
  // Without a MAC the value must still be recognised as a mark.
  for (const uint8_t* m : {static_cast<const uint8_t*>(nullptr), mac}) {
    uint64_t v = MirrorMarkValue(m);
    uint8_t b[8];
    std::memcpy(b, &v, 8);
    EXPECT_EQ(b[0], 0x82);
    if (m) {
      EXPECT_EQ(std::memcmp(b + 1, mac, 6), 0);
    }
    EXPECT_TRUE(IsMirrorMarkValue(v));
  }
  EXPECT_FALSE(IsMirrorMarkValue(0));
  // The tag counts only in the first byte in memory; on a little-endian machine 0x8200 puts 0x82
  // in the second.
  EXPECT_FALSE(IsMirrorMarkValue(0x8200));
}

}  // namespace
}  // namespace ozn::vswitch::mirror
