// The shared hash tables: both bucket kinds, key kinds, move-on-hit, walks.
#include <cstring>
#include <string>
#include <vector>

#include "ozn_hash_common.h"
#include "platform/hxktest/host_fixture.h"

namespace {

// Exercises one hash table interface over two kinds of bucket: lists, whose entries form a ring
// around a head inside the bucket, and RCU chains. The tables link objects through a member
// embedded in them and find key and object by offset, so the tests own all the memory and each
// object must stay in place while it is linked. The fixture builds list tables in a buffer it
// reuses; the RCU test sets up its own. Where order matters, SameBucket sends every key to one
// bucket.
struct Obj {
  ozn_HashLink link;  // list tables
  char key[8];
  int value;
};

struct RcuObj {
  ozn_HashRcuLink link;
  hxk_uint32 key;
  int value;
};

constexpr hxk_uint32 kBuckets = 4;

class HashCommonTest : public hxk::testing::HostFixture {
 protected:
  // Every call overwrites the same storage, so a table from an earlier call is gone. An object
  // still linked there has to be removed before it is added to the new table.
  ozn_HashTable* List(hxk_uint8 flags, ozn_HashFn hash = nullptr, ozn_HashCmpFn cmp = nullptr) {
    storage_.assign(OZN_HASH_LIST_TABLE_SIZE(kBuckets), 0);
    auto* t = reinterpret_cast<ozn_HashTable*>(storage_.data());
    ozn_HashListInit(t, 0, kBuckets, sizeof(Obj::key), offsetof(Obj, key), offsetof(Obj, link), flags,
                     OZN_HASH_BUCKET_UNLIMITED, hash, cmp);
    return t;
  }
  void Add(ozn_HashTable* t, Obj* o) {
    ozn_HashListInsertTail(t, ozn_HashListBucketOf(t, o->key), &o->link);
  }
  // A lookup that misses gives null, which must not go through the offset arithmetic.
  static Obj* Of(ozn_HashTable* t, ozn_HashLink* l) { return l ? static_cast<Obj*>(ozn_HashObjectOf(t, l)) : nullptr; }
  // Values of one bucket from head to tail.
  static std::vector<int> Order(ozn_HashTable* t, const void* key) {
    std::vector<int> v;
    ozn_HashListBucket* b = ozn_HashListBucketOf(t, key);
    // The ring ends where it began, at the head inside the bucket. The head belongs to no object,
    // so it must not be passed to Of.
    for (ozn_HashLink* l = b->head.next; l != &b->head; l = l->next) v.push_back(Of(t, l)->value);
    return v;
  }
  std::vector<unsigned char> storage_;
};

// Every key in one bucket, so order within a bucket shows.
hxk_uint32 SameBucket(const void*) { return 5; }

TEST_F(HashCommonTest, ListFindsRemovesAndMovesHits) {
  // A hit moves to the end the search starts from, so it is found sooner next time. Starting from
  // 1, 2, 3, a hit on 2 gives 2, 1, 3 from the head and 1, 3, 2 from the tail.
  struct Case {
    const char* name;
    bool moveFound;
    bool fromTail;
    std::vector<int> after;  // bucket order after finding value 2
  } cases[] = {
      {"plain from head", false, false, {1, 2, 3}},
      {"move to head", true, false, {2, 1, 3}},
      {"plain from tail", false, true, {1, 2, 3}},
      {"move to tail", true, true, {1, 3, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ozn_HashTable* t = List(OZN_HASH_KEY_BYTES | (c.moveFound ? OZN_HASH_MOVE_FOUND : 0), SameBucket);
    Obj a{{}, "a", 1}, b{{}, "b", 2}, d{{}, "d", 3};
    for (Obj* o : {&a, &b, &d}) Add(t, o);
    EXPECT_EQ(ozn_HashCount(t), 3u);
    const char* kb = b.key;
    ozn_HashLink* hit = c.fromTail ? ozn_HashFindFromTail(t, ozn_HashListBucketOf(t, kb), kb) : ozn_HashFind(t, kb);
    ASSERT_EQ(Of(t, hit), &b);
    EXPECT_EQ(Order(t, kb), c.after);
    char missing[8] = "zz";
    EXPECT_EQ(ozn_HashFind(t, missing), nullptr);
    // The caller names the bucket; both the table's count and that bucket's count have to drop
    // from 3 to 2.
    ozn_HashListRemove(t, ozn_HashListBucketOf(t, kb), &b.link);
    EXPECT_EQ(ozn_HashFind(t, kb), nullptr);
    EXPECT_EQ(ozn_HashCount(t), 2u);
    EXPECT_EQ(ozn_HashListBucketOf(t, kb)->count, 2u);
  }
}

TEST_F(HashCommonTest, KeyKinds) {
  // Byte keys compare all eight bytes; string keys stop at the terminator.
  Obj stored{{}, {'k', 'e', 'y', 0, 'x', 0, 0, 0}, 1};
  // Differs from the stored key only at index 4, behind the terminator, so a byte key misses and a
  // string key hits.
  char probe[8] = {'k', 'e', 'y', 0, 'y', 0, 0, 0};
  ozn_HashTable* bytes = List(OZN_HASH_KEY_BYTES);
  Add(bytes, &stored);
  EXPECT_EQ(ozn_HashFind(bytes, probe), nullptr);
  // Has to come before the next List call, which wipes the table this object is linked in.
  ozn_HashListRemove(bytes, ozn_HashListBucketOf(bytes, stored.key), &stored.link);

  ozn_HashTable* strings = List(OZN_HASH_KEY_STRING);
  Add(strings, &stored);
  EXPECT_EQ(Of(strings, ozn_HashFind(strings, probe)), &stored);
  ozn_HashListRemove(strings, ozn_HashListBucketOf(strings, stored.key), &stored.link);

  // A compare callback decides alone.
  ozn_HashTable* custom = List(0, SameBucket, [](const void* a, const void* b, hxk_uint32) {
    // Follows memcmp in returning 0 for a match. Only the first character counts, so "kXXX" finds
    // "key"; keys that this calls equal must share a bucket, hence SameBucket.
    return static_cast<const char*>(a)[0] == static_cast<const char*>(b)[0] ? 0 : 1;
  });
  Add(custom, &stored);
  char first[8] = "kXXX";
  EXPECT_EQ(Of(custom, ozn_HashFind(custom, first)), &stored);
  ozn_HashListRemove(custom, ozn_HashListBucketOf(custom, stored.key), &stored.link);
}

TEST_F(HashCommonTest, UnsupportedKeyKindIsNotReached) {
  // The flags name neither byte nor string keys and there is no callback, so the table has no way
  // to handle a key.
  ozn_HashTable* t = List(OZN_HASH_MOVE_FOUND);
  char key[8] = "a";
  // Nothing was added, so the panic does not depend on an entry being compared.
  EXPECT_EQ(ozn_HashFind(t, key), nullptr);
  ExpectPanic("Failed at datapath/qev/modules/include/ozn_hash_common:");
}

TEST_F(HashCommonTest, ListWalkStopsAtTheCountAndOnRequest) {
  ozn_HashTable* t = List(OZN_HASH_KEY_BYTES);
  // Sized once and never grown, because the table keeps pointers to the links inside these
  // elements.
  std::vector<Obj> objs(6);
  for (int i = 0; i < 6; ++i) {
    std::snprintf(objs[i].key, sizeof objs[i].key, "k%d", i);
    objs[i].value = i;
    Add(t, &objs[i]);
  }
  struct Walk {
    int seen = 0;
    // seen starts at 0 and only grows, so -1 never matches and the walk runs to its end.
    int stopAt = -1;
  };
  // The callback removes what it visits: the walk must survive it.
  auto removeAll = [](ozn_HashTable* t, ozn_HashLink* l, void* data) {
    auto* w = static_cast<Walk*>(data);
    // With stopAt 2 the first two visits remove their objects and the third returns 0 without
    // removing, which leaves 4 of the 6.
    if (w->seen++ == w->stopAt) return 0;
    Obj* o = static_cast<Obj*>(ozn_HashObjectOf(t, l));
    // The callback is handed only the link, so it finds the bucket again from the object's key.
    ozn_HashListRemove(t, ozn_HashListBucketOf(t, o->key), l);
    return 1;
  };
  Walk stop{0, 2};
  EXPECT_EQ(ozn_HashListIterate(t, removeAll, &stop), 0);
  EXPECT_EQ(ozn_HashCount(t), 4u);
  Walk all;
  EXPECT_EQ(ozn_HashListIterate(t, removeAll, &all), 1);
  EXPECT_EQ(all.seen, 4);
  EXPECT_EQ(ozn_HashCount(t), 0u);
}

TEST_F(HashCommonTest, RcuChainsAppendFindAndRemove) {
  for (bool locks : {true, false}) {
    SCOPED_TRACE(locks ? "bucket locks" : "no bucket locks");
    std::vector<unsigned char> mem(OZN_HASH_RCU_TABLE_SIZE(kBuckets));
    auto* t = reinterpret_cast<ozn_HashTable*>(mem.data());
    hxk_SpinlockCreateProps lp{};
    hxk_NameInitialize(&lp.name, "ozn_HashBucketRcuLock");
    lp.type = HXK_SPINLOCK;
    lp.domain = HXK_INVALID_LOCK_DOMAIN_ID;
    lp.rank = 0x7fff;
    ASSERT_EQ(ozn_HashRcuInit(t, 0, kBuckets, 4, offsetof(RcuObj, key), offsetof(RcuObj, link),
                              OZN_HASH_KEY_BYTES | (locks ? 0 : OZN_HASH_NO_BUCKET_LOCK), SameBucket, nullptr, &lp),
              HXK_OK);
    // SameBucket's 5 falls into bucket 1 of 4. Its lock exists only if the table was set up
    // without OZN_HASH_NO_BUCKET_LOCK.
    EXPECT_EQ(ozn_HashRcuBuckets(t)[1].lock != nullptr, locks);
    RcuObj objs[3] = {{{}, 10, 0}, {{}, 11, 1}, {{}, 12, 2}};
    for (auto& o : objs) ozn_HashRcuInsertTail(t, &o.link);
    hxk_uint32 k = 11;
    EXPECT_EQ(ozn_HashFindRcu(t, &k), &objs[1].link);
    // Removing the tail moves the tail back: a later append still links.
    ASSERT_EQ(ozn_HashRcuRemove(t, &objs[2].link), HXK_OK);
    // Removing an entry that is no longer linked is reported and must leave the chain as it was.
    EXPECT_EQ(ozn_HashRcuRemove(t, &objs[2].link), HXK_NOT_FOUND);
    // The chain is 10, 11 here. If the tail still pointed at the removed 12, this append would
    // hang off an entry nobody can reach.
    ozn_HashRcuInsertTail(t, &objs[2].link);
    // Now the first entry goes, so the chain must start at 11; the walk below expects 11, 12.
    ASSERT_EQ(ozn_HashRcuRemove(t, &objs[0].link), HXK_OK);
    std::vector<hxk_uint32> keys;
    ozn_HashRcuIterate(
        t,
        [](ozn_HashTable* t, ozn_HashRcuLink* l, void* d) {
          static_cast<std::vector<hxk_uint32>*>(d)->push_back(static_cast<RcuObj*>(ozn_HashObjectOf(t, l))->key);
          return 1;
        },
        &keys);
    EXPECT_EQ(keys, (std::vector<hxk_uint32>{11, 12}));
    EXPECT_EQ(ozn_HashCount(t), 2u);
    // Must come before mem goes out of scope at the end of each round, since the buckets in it
    // hold the lock pointers.
    ozn_HashRcuDestroyLocks(t);
  }
}

}  // namespace
