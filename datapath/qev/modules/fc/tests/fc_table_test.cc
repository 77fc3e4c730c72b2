// The per-CPU table's look-up: flows that share a bucket, or a whole key
// hash, are told apart by their keys; a hit moves to the bucket's tail and
// a removal keeps the other flows findable.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "fc_int.h"

namespace ozn::fc {
namespace {

FC_FlowKey V4Key(hxk_uint32 sip) {
  FC_FlowKey k{};
  k.portID = 0x4000001;
  k.proto = 6;
  k.ipKey.ipv4Key.sip = sip;
  return k;
}

struct Table {
  std::unique_ptr<FC_FlowCache> t = std::make_unique<FC_FlowCache>();
  Table() { std::memset(t.get(), 0, sizeof *t); }
  // The flows of bucket `i` from the least recently used to the most.
  std::vector<FC_FlowEntry*> Order(hxk_uint32 i) {
    const FC_Bucket& b = t->buckets[i];
    return {b.entry, b.entry + b.count};
  }
};

TEST(FlowTable, KeysDecideWhereHashesCollide) {
  Table table;
  FC_FlowCache* t = table.t.get();
  // Five flows under one key hash, as colliding keys would have it, and
  // three more in the same bucket under other hashes.
  constexpr hxk_uint32 kHash = 0x1234u << 13 | 77;
  std::vector<FC_FlowEntry> e(FC_MAX_ENTRIES_PER_CACHE_BUCKET);
  for (size_t n = 0; n < e.size(); ++n) {
    e[n].key = V4Key(0x0a000001 + hxk_uint32(n));
    e[n].keyHash = n < 5 ? kHash : kHash + (hxk_uint32(n) << 13);
    FC_TableLinkTail(t, &e[n]);
  }
  const hxk_uint32 bucket = kHash & kFlowBucketMask;
  ASSERT_EQ(t->buckets[bucket].count, e.size());
  for (size_t n = 0; n < e.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(FC_TableFind(t, &e[n].key, e[n].keyHash), &e[n]);
    EXPECT_EQ(table.Order(bucket).back(), &e[n]) << "a hit moves to the tail";
  }
  // A key of the table under another flow's hash, or a new key under a
  // shared hash, is no hit.
  EXPECT_EQ(FC_TableFind(t, &e[6].key, kHash), nullptr);
  FC_FlowKey absent = V4Key(0x0b000001);
  EXPECT_EQ(FC_TableFind(t, &absent, kHash), nullptr);

  // Removed from the middle, the head and the tail: the rest stay found and
  // in the same order of use.
  for (size_t gone : {3u, 0u, 7u}) {
    std::vector<FC_FlowEntry*> before = table.Order(bucket);
    FC_TableUnlink(t, &e[gone]);
    std::erase(before, &e[gone]);
    EXPECT_EQ(table.Order(bucket), before);
    EXPECT_EQ(FC_TableFind(t, &e[gone].key, e[gone].keyHash), nullptr);
    // Found from the least recently used on, each moves to the tail.
    for (FC_FlowEntry* f : before) {
      EXPECT_EQ(FC_TableFind(t, &f->key, f->keyHash), f);
      EXPECT_EQ(table.Order(bucket).back(), f);
    }
    EXPECT_EQ(table.Order(bucket), before);
  }
  EXPECT_EQ(t->flows, e.size() - 3);
}

// The hash decides where a flow lives and which flow a full bucket gives
// up: it stays CRC-32C over the key's bytes for every length, word tails
// and byte tails alike (the check value of "123456789" is 0xe3069283).
TEST(FlowTable, HashIsCrc32cOfTheKeyBytes) {
  auto reference = [](const hxk_uint8* p, size_t n) {
    hxk_uint32 crc = 0xffffffffu;
    for (size_t i = 0; i < n; ++i) {
      crc ^= p[i];
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0x82f63b78u & (0u - (crc & 1u)));
    }
    return ~crc;
  };
  EXPECT_EQ(~FC_Crc32c("123456789", 9, 0xffffffffu), 0xe3069283u);
  hxk_uint8 bytes[96];
  for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<hxk_uint8>(i * 37 + 11);
  for (hxk_uint32 n = 0; n < sizeof bytes; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(~FC_Crc32c(bytes + 1, n, 0xffffffffu), reference(bytes + 1, n));
  }
  FC_FlowKey v4 = V4Key(0x0a000001), v6 = V4Key(0x0a000001);
  v6.flags = FC_FLOWKEY_IPV6;
  EXPECT_EQ(FC_CustomHashCB(&v4), reference(reinterpret_cast<const hxk_uint8*>(&v4), FC_FLOWKEY_V4_LEN));
  EXPECT_EQ(FC_CustomHashCB(&v6), reference(reinterpret_cast<const hxk_uint8*>(&v6), FC_FLOWKEY_V6_LEN));
}

// Hits at every slot of full and partly full buckets against a list kept
// in order of use; the slots past the count stay empty.
TEST(FlowTable, HitsKeepTheOrderOfUse) {
  for (hxk_uint32 size : {2u, 5u, 8u}) {
    SCOPED_TRACE(size);
    Table table;
    FC_FlowCache* t = table.t.get();
    constexpr hxk_uint32 kBucket = 300;
    std::vector<FC_FlowEntry> e(size);
    std::vector<FC_FlowEntry*> model;
    for (hxk_uint32 n = 0; n < size; ++n) {
      e[n].key = V4Key(0x0a000001 + n);
      e[n].keyHash = kBucket + ((n + 1) << 13);
      FC_TableLinkTail(t, &e[n]);
      model.push_back(&e[n]);
    }
    for (hxk_uint32 round = 0; round < 3 * size; ++round) {
      const hxk_uint32 slot = (round * 5 + 3) % size;
      FC_FlowEntry* hit = model[slot];
      ASSERT_EQ(FC_TableFind(t, &hit->key, hit->keyHash), hit);
      model.erase(model.begin() + slot);
      model.push_back(hit);
      ASSERT_EQ(table.Order(kBucket), model) << "hit at slot " << slot;
      const FC_Bucket& b = t->buckets[kBucket];
      for (hxk_uint32 n = 0; n < FC_MAX_ENTRIES_PER_CACHE_BUCKET; ++n)
        EXPECT_EQ(b.hash[n], n < size ? b.entry[n]->keyHash : 0u) << n;
    }
  }
}

// A key differing from a flow's in any one byte of its length is another
// flow; bytes past the length do not count.
TEST(FlowTable, EveryKeyByteCounts) {
  for (hxk_uint32 len : {FC_FLOWKEY_V4_LEN, FC_FLOWKEY_V6_LEN}) {
    SCOPED_TRACE(len);
    hxk_uint8 a[sizeof(FC_FlowKey)], b[sizeof(FC_FlowKey)];
    for (size_t i = 0; i < sizeof a; ++i) a[i] = static_cast<hxk_uint8>(i * 13 + 1);
    for (hxk_uint32 i = 0; i < sizeof a; ++i) {
      std::memcpy(b, a, sizeof b);
      b[i] ^= 0x40;
      EXPECT_EQ(FC_KeyBytesEqual(a, b, len), i >= len) << "byte " << i;
    }
  }
}

}  // namespace
}  // namespace ozn::fc
