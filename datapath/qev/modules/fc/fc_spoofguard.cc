// The per-portset hash of permitted address bindings (spoof guard).
#include "fc_int.h"

struct FC_SpoofguardNode {
  ozn_HashLink link;
  FC_SpoofguardKey key;
};

struct FC_SpoofguardHash {
  ozn_HashTable hdr;
  ozn_HashListBucket buckets[512];
};

namespace ozn::fc {
namespace {

constexpr hxk_uint32 kBuckets = 512;

hxk_uint32 SgHash(const void* key) {
  const auto* k = static_cast<const FC_SpoofguardKey*>(key);
  hxk_uint32 n = k->keyLen <= sizeof *k ? k->keyLen : sizeof *k;
  return ~FC_Crc32c(k, n, 0xffffffffu);
}

int SgCmp(const void* a, const void* b, hxk_uint32) {
  const auto* x = static_cast<const FC_SpoofguardKey*>(a);
  const auto* y = static_cast<const FC_SpoofguardKey*>(b);
  if (x->keyLen != y->keyLen) return -1;
  hxk_uint32 n = x->keyLen <= sizeof *x ? x->keyLen : sizeof *x;
  const auto* p = reinterpret_cast<const hxk_uint8*>(x);
  const auto* q = reinterpret_cast<const hxk_uint8*>(y);
  for (hxk_uint32 i = 0; i < n; ++i)
    if (p[i] != q[i]) return static_cast<int>(p[i]) - static_cast<int>(q[i]);
  return 0;
}

void MakeKey(const FC_SpoofguardBinding* b, bool ipv6, hxk_uint32 port, FC_SpoofguardKey* k) {
  std::memset(k, 0, sizeof *k);
  k->vlan = b->vlan;
  std::memcpy(k->mac, b->mac, 6);
  k->portID = port;
  k->keyLen = ipv6 ? 32 : 20;
  std::memcpy(k->addr, b->addr, ipv6 ? 16 : 4);
}

FC_SpoofguardNode* NodeOf(FC_SpoofguardHash* t, ozn_HashLink* l) {
  return static_cast<FC_SpoofguardNode*>(ozn_HashObjectOf(&t->hdr, l));
}

}  // namespace

HXK_ReturnStatus FC_SpoofguardHashInit(FC_SpoofguardHash** out) {
  auto* t = static_cast<FC_SpoofguardHash*>(HeapAlloc(sizeof(FC_SpoofguardHash)));
  if (t == nullptr) return HXK_NO_MEMORY;
  ozn_HashListInit(&t->hdr, reinterpret_cast<hxk_uint64>(fcHeap), kBuckets, 20, offsetof(FC_SpoofguardNode, key),
                   offsetof(FC_SpoofguardNode, link), OZN_HASH_KEY_BYTES | OZN_HASH_MOVE_FOUND,
                   OZN_HASH_BUCKET_UNLIMITED, SgHash, SgCmp);
  *out = t;
  return HXK_OK;
}

// The switch goes: bindings still listed go with the table.
void FC_SpoofguardHashDelete(FC_SpoofguardHash* t) {
  if (t == nullptr) return;
  hxk_SpinlockLock(fcSpoofguardHashLock);
  for (hxk_uint32 i = 0; i < kBuckets; ++i) {
    ozn_HashListBucket* b = &t->buckets[i];
    while (b->head.next != &b->head) {
      ozn_HashLink* l = b->head.next;
      ozn_HashListRemove(&t->hdr, b, l);
      HeapFree(NodeOf(t, l));
    }
  }
  hxk_SpinlockUnlock(fcSpoofguardHashLock);
  hxk_HeapFree(reinterpret_cast<hxk_HeapID>(t->hdr.heap), t);
}

}  // namespace ozn::fc

using namespace ozn::fc;

extern "C" {

HXK_ReturnStatus FC_SpoofguardHashInsert(FC_SpoofguardHash* t, const FC_SpoofguardBinding* b, hxk_Bool ipv6,
                                         hxk_uint32 portID) {
  if (t == nullptr || b == nullptr) return HXK_BAD_PARAM;
  auto* n = static_cast<FC_SpoofguardNode*>(HeapAlloc(sizeof(FC_SpoofguardNode)));
  if (n == nullptr) {
    FC_ERR(HXK_NO_MEMORY, "Failed to allocate spoofguard hash node from heap\n");
    return HXK_NO_MEMORY;
  }
  MakeKey(b, ipv6, portID, &n->key);
  hxk_SpinlockLock(fcSpoofguardHashLock);
  ozn_HashListInsertHead(&t->hdr, ozn_HashListBucketOf(&t->hdr, &n->key), &n->link);
  hxk_SpinlockUnlock(fcSpoofguardHashLock);
  return HXK_OK;
}

void FC_SpoofguardHashRemove(FC_SpoofguardHash* t, const FC_SpoofguardBinding* b, hxk_Bool ipv6, hxk_uint32 portID) {
  if (t == nullptr || b == nullptr) return;
  FC_SpoofguardKey k;
  MakeKey(b, ipv6, portID, &k);
  hxk_SpinlockLock(fcSpoofguardHashLock);
  ozn_HashListBucket* bucket = ozn_HashListBucketOf(&t->hdr, &k);
  ozn_HashLink* l = ozn_HashFindFromTail(&t->hdr, bucket, &k);
  if (l != nullptr) {
    ozn_HashListRemove(&t->hdr, bucket, l);
    HeapFree(NodeOf(t, l));
  }
  hxk_SpinlockUnlock(fcSpoofguardHashLock);
}

hxk_Bool FC_SpoofguardHashFind(FC_SpoofguardHash* t, const FC_SpoofguardKey* key) {
  if (t == nullptr || key == nullptr) return HXK_FALSE;
  // A find never waits: while the lock is busy the binding counts as allowed.
  if (!hxk_SpinlockTryLock(fcSpoofguardHashLock)) return HXK_TRUE;
  ozn_HashLink* l = ozn_HashFindFromTail(&t->hdr, ozn_HashListBucketOf(&t->hdr, key), key);
  hxk_SpinlockUnlock(fcSpoofguardHashLock);
  return l != nullptr ? HXK_TRUE : HXK_FALSE;
}

}  // extern "C"
