/*
 * Tests hxk's small utilities through its C calls: bit sets, priority queues, rings, names, string
 * copies, logging, hashing, random numbers and config options. The tests that read the host's log
 * or options, or take a heap, enter it with a Host::Scope first. Each container is built, pushed
 * to its limit, emptied and destroyed within one test, so no test leans on another's state. Many
 * checks sit right at a boundary, one step inside and one step outside.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hxk/hxk.h"
#include "platform/hxktest/host_fixture.h"

namespace hxk {
namespace {

class ContainersTest : public testing::HostFixture {};

TEST_F(ContainersTest, BitVectorWalksAndCountsAcrossWords) {
  Host::Scope scope(host());
  hxk_HeapCreateProps props{};
  hxk_NameInitialize(&props.name, "bits");
  props.max = 4096;
  hxk_HeapID heap;
  ASSERT_EQ(hxk_HeapCreate(&props, &heap), HXK_OK);
  // 130 bits make the valid indexes 0 to 129, so the last 64-bit word is only partly used. 63 and
  // 64 straddle the first word boundary.
  hxk_BitVector* bv = hxk_BitVectorAlloc(heap, 130);
  ASSERT_NE(bv, nullptr);
  for (hxk_uint32 i : {0u, 63u, 64u, 129u, 130u}) hxk_BitVectorSet(bv, i);  // 130 is outside
  EXPECT_EQ(hxk_BitVectorNumBitsSet(bv), 4u);
  std::vector<hxk_uint32> set;
  // The search includes its start index and writes the hit back into i, so ++i is what moves past
  // it: 0, then from 1 to 63, 64, 129, and from 130 nothing.
  for (hxk_uint32 i = 0; hxk_BitVectorNextBit(bv, i, HXK_TRUE, &i); ++i) set.push_back(i);
  EXPECT_EQ(set, (std::vector<hxk_uint32>{0, 63, 64, 129}));
  hxk_uint32 clear;
  // 63 and 64 are both set, so the first clear bit is 65, in the next word.
  ASSERT_TRUE(hxk_BitVectorNextBit(bv, 63, HXK_FALSE, &clear));
  EXPECT_EQ(clear, 65u);
  // The unused bits after 129 in the last word must not be reported as clear.
  EXPECT_FALSE(hxk_BitVectorNextBit(bv, 129, HXK_FALSE, &clear));
  hxk_BitVectorFree(heap, bv);
  EXPECT_EQ(hxk_HeapDestroy(heap), HXK_OK);

  hxk_VLANBitmap vlans{};
  hxk_VLANBitmapSet(&vlans, 63);
  hxk_VLANBitmapSet(&vlans, 4095);
  hxk_VLANBitmapSet(&vlans, 4096);
  // The exact comparison also covers the set of 4096: wrapped round to 0, it would add bit 0 here.
  EXPECT_EQ(vlans.bits[0], 1ull << 63);
  EXPECT_TRUE(hxk_VLANBitmapGet(&vlans, 4095));
  hxk_VLANBitmapClr(&vlans, 4095);
  EXPECT_FALSE(hxk_VLANBitmapGet(&vlans, 4095));
}

TEST_F(ContainersTest, PriQOrdersByKeyThenInsertionAndRekeys) {
  hxk_PriQ q;
  ASSERT_EQ(hxk_PriQCreate(nullptr, 3, &q), HXK_OK);
  // Only the addresses matter, as identities of the entries; the values are never read.
  int a, b, c, d;
  ASSERT_EQ(hxk_PriQInsert(q, 20, &a), HXK_OK);
  ASSERT_EQ(hxk_PriQInsert(q, 10, &b), HXK_OK);
  ASSERT_EQ(hxk_PriQInsert(q, 10, &c), HXK_OK);
  EXPECT_EQ(hxk_PriQInsert(q, 1, &d), HXK_LIMIT_EXCEEDED);
  // The queue is still full here, so a duplicate is reported ahead of the limit.
  EXPECT_EQ(hxk_PriQInsert(q, 1, &a), HXK_EXISTS);
  ASSERT_EQ(hxk_PriQRekey(q, &a, 5), HXK_OK);
  EXPECT_EQ(hxk_PriQRekey(q, &d, 5), HXK_NOT_FOUND);
  std::vector<void*> order;
  hxk_int64 key;
  void* e;
  while (hxk_PriQPop(q, &key, &e) == HXK_OK) order.push_back(e);
  // Rekeying moved a from 20 to 5, ahead of b and c. Those two share key 10 and come out as they
  // went in.
  EXPECT_EQ(order, (std::vector<void*>{&a, &b, &c}));
  EXPECT_EQ(hxk_PriQFirst(q, &key, &e), HXK_NOT_FOUND);
  hxk_PriQDestroy(q);
}

TEST_F(ContainersTest, BufringKeepsOrderAndRefusesWhenFull) {
  hxk_Bufring r;
  ASSERT_EQ(hxk_BufringCreate(nullptr, 2, &r), HXK_OK);
  int x[3];
  EXPECT_TRUE(hxk_BufringIsEmpty(r));
  ASSERT_EQ(hxk_BufringEnqueueOne(r, &x[0]), HXK_OK);
  ASSERT_EQ(hxk_BufringEnqueueOne(r, &x[1]), HXK_OK);
  EXPECT_EQ(hxk_BufringEnqueueOne(r, &x[2]), HXK_LIMIT_EXCEEDED);
  void* out[4];
  ASSERT_EQ(hxk_BufringDequeueBulkVar(r, out, 1), 1u);
  EXPECT_EQ(out[0], &x[0]);
  ASSERT_EQ(hxk_BufringEnqueueOne(r, &x[2]), HXK_OK);  // wraps
  // Asking for more than the ring holds gives what is there, here two of four.
  ASSERT_EQ(hxk_BufringDequeueBulkVar(r, out, 4), 2u);
  EXPECT_EQ(out[0], &x[1]);
  EXPECT_EQ(out[1], &x[2]);
  EXPECT_TRUE(hxk_BufringIsEmpty(r));
  hxk_BufringDestroy(r);
}

}  // namespace
}  // namespace hxk

namespace hxk {
namespace {

TEST(StringsTest, NamesAndBoundedCopies) {
  hxk_Name name;
  EXPECT_EQ(hxk_NameFormat(&name, "%s.%u", "GNL2_INPUT", 15945993u), HXK_OK);
  EXPECT_STREQ(hxk_NameToString(&name), "GNL2_INPUT.15945993");
  EXPECT_EQ(hxk_NameInitialize(&name, std::string(31, 'x').c_str()), HXK_OK);
  // 31 characters and the terminator fill the name; one more fails and leaves it empty, not cut
  // short.
  EXPECT_EQ(hxk_NameInitialize(&name, std::string(32, 'x').c_str()), HXK_LIMIT_EXCEEDED);
  EXPECT_STREQ(name.string, "");
  char buf[4];
  EXPECT_EQ(hxk_StringCopy(buf, "abc", sizeof buf), HXK_OK);
  EXPECT_EQ(hxk_StringCopy(buf, "abcd", sizeof buf), HXK_BUF_TOO_SMALL);
  EXPECT_STREQ(buf, "abc");
  size_t len = 0;
  // The length reported is that of the whole text, 5, though only three digits and the terminator
  // fit in buf.
  EXPECT_EQ(hxk_StringFormat(buf, sizeof buf, &len, "%d", 12345), HXK_BUF_TOO_SMALL);
  EXPECT_EQ(len, 5u);
  EXPECT_STREQ(buf, "123");
}

class HostLogTest : public testing::HostFixture {};

// Lines shorter and longer than the formatter's stack buffer reach the host's
// log whole, without their trailing newlines.
TEST_F(HostLogTest, LinesOfAnyLengthAreKeptWhole) {
  Host::Scope scope(host());
  for (size_t length : {1u, 1022u, 1023u, 1024u, 1025u, 4000u}) {
    // The closing y is passed as its own argument, so losing the last character shows. A length of
    // 1 leaves text empty and logs just "y".
    const std::string text(length - 1, 'x');
    host().clearLog();
    hxk_LogNoLevel(HXK_LOG_URGENCY_NORMAL, "%s%c\n", text.c_str(), 'y');
    const std::vector<std::string> lines = host().logLines();
    ASSERT_EQ(lines.size(), 1u) << length;
    EXPECT_EQ(lines[0], text + "y") << length;
  }
}

TEST(StringsTest, HashAndRandomAreFixedFunctions) {
  // Same on every host: FNV-1a of "a" and the minimal standard generator.
  EXPECT_EQ(hxk_HashBytes("a", 1), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(hxk_Rand(1), 16807u);
  // 16807 squared is still below the modulus 2147483647, so no reduction shows in this value.
  EXPECT_EQ(hxk_Rand(16807), 282475249u);
  uint32_t x = 0;
  EXPECT_EQ(hxk_RandomGet(&x, sizeof x), HXK_OK);
}

}  // namespace
}  // namespace hxk

namespace hxk {
namespace {

class ConfigParamTest : public testing::HostFixture {
  void Configure(HostConfig& config) override {
    config.options["Net/NetMaxRarpsPerInterval"] = "6";
    config.options["Net/NetTeamName"] = "uplink-team";
  }
};

TEST_F(ConfigParamTest, OptionsAreReadLiveByGroupAndName) {
  Host::Scope scope(host());
  hxk_ConfigParamHandle h, s;
  ASSERT_EQ(hxk_ConfigParamOpen("Net", "NetMaxRarpsPerInterval", &h), HXK_OK);
  EXPECT_EQ(hxk_ConfigParamOpen("Net", "NoSuchOption", &s), HXK_NOT_FOUND);
  hxk_uint32 v = 0;
  ASSERT_EQ(hxk_ConfigParamGetUint(h, &v), HXK_OK);
  EXPECT_EQ(v, 6u);
  // The handle stays open across the change; the next read through it must see 9.
  host().setOption("Net", "NetMaxRarpsPerInterval", "9");
  ASSERT_EQ(hxk_ConfigParamGetUint(h, &v), HXK_OK);
  EXPECT_EQ(v, 9u);
  // A negative number is refused, not wrapped to a large unsigned one.
  host().setOption("Net", "NetMaxRarpsPerInterval", "-1");
  EXPECT_EQ(hxk_ConfigParamGetUint(h, &v), HXK_BAD_PARAM);
  hxk_ConfigParamClose(h);

  ASSERT_EQ(hxk_ConfigParamOpen("Net", "NetTeamName", &s), HXK_OK);
  char buf[8];
  EXPECT_EQ(hxk_ConfigParamGetString(s, buf, sizeof buf), HXK_BUF_TOO_SMALL);
  // Seven characters and the terminator fill the eight bytes, even though the call reports
  // failure.
  EXPECT_STREQ(buf, "uplink-");
  hxk_ConfigParamClose(s);
}

}  // namespace
}  // namespace hxk
