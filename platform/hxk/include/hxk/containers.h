/* Small containers: bit vectors, VLAN bitmaps, a keyed priority queue and a
 * ring of pointers.  None of them locks; callers serialise. */
#ifndef HXK_CONTAINERS_H
#define HXK_CONTAINERS_H

#include "hxk/status.h"

typedef struct hxk_BitVector hxk_BitVector;

/* 4096 VLAN bits, bit v in word v / 64 at position v % 64. */
typedef struct hxk_VLANBitmap {
  hxk_uint64 bits[64];
} hxk_VLANBitmap;

typedef struct hxk_PriQImpl *hxk_PriQ;
typedef struct hxk_BufringImpl *hxk_Bufring;

HXK_EXTERN_C_BEGIN

/* All bits clear; null when the heap is exhausted. */
hxk_BitVector *hxk_BitVectorAlloc(hxk_HeapID heap, hxk_uint32 bits);
void hxk_BitVectorFree(hxk_HeapID heap, hxk_BitVector *bv);
hxk_uint32 hxk_BitVectorSize(const hxk_BitVector *bv);
void hxk_BitVectorSet(hxk_BitVector *bv, hxk_uint32 index);
void hxk_BitVectorClear(hxk_BitVector *bv, hxk_uint32 index);
hxk_Bool hxk_BitVectorTest(const hxk_BitVector *bv, hxk_uint32 index);
/* First bit at or above `from` whose value is `value`; false when none. */
hxk_Bool hxk_BitVectorNextBit(const hxk_BitVector *bv, hxk_uint32 from, hxk_Bool value,
                              hxk_uint32 *index);
hxk_uint32 hxk_BitVectorNumBitsSet(const hxk_BitVector *bv);

/* VLAN ids above 4095 are ignored (Get gives false). */
hxk_Bool hxk_VLANBitmapGet(const hxk_VLANBitmap *bitmap, hxk_uint16 vid);
void hxk_VLANBitmapSet(hxk_VLANBitmap *bitmap, hxk_uint16 vid);
void hxk_VLANBitmapClr(hxk_VLANBitmap *bitmap, hxk_uint16 vid);

/* Elements are caller pointers, each queued at most once; the smallest key
 * comes first, equal keys in insertion order. */
HXK_ReturnStatus hxk_PriQCreate(hxk_HeapID heap, hxk_uint32 capacity, hxk_PriQ *out);
void hxk_PriQDestroy(hxk_PriQ q);
/* HXK_LIMIT_EXCEEDED when full, HXK_EXISTS when the element is queued. */
HXK_ReturnStatus hxk_PriQInsert(hxk_PriQ q, hxk_int64 key, void *element);
/* HXK_NOT_FOUND when the element is not queued. */
HXK_ReturnStatus hxk_PriQRekey(hxk_PriQ q, void *element, hxk_int64 key);
HXK_ReturnStatus hxk_PriQRemove(hxk_PriQ q, void *element);
/* HXK_NOT_FOUND when empty. */
HXK_ReturnStatus hxk_PriQFirst(hxk_PriQ q, hxk_int64 *key, void **element);
HXK_ReturnStatus hxk_PriQPop(hxk_PriQ q, hxk_int64 *key, void **element);
hxk_uint32 hxk_PriQCount(hxk_PriQ q);

/* One producer and one consumer may use a ring at once without a lock. */
HXK_ReturnStatus hxk_BufringCreate(hxk_HeapID heap, hxk_uint32 slots, hxk_Bufring *out);
void hxk_BufringDestroy(hxk_Bufring ring);
/* HXK_LIMIT_EXCEEDED when full. */
HXK_ReturnStatus hxk_BufringEnqueueOne(hxk_Bufring ring, void *object);
/* Up to max objects; returns how many. */
hxk_uint32 hxk_BufringDequeueBulkVar(hxk_Bufring ring, void **objects, hxk_uint32 max);
hxk_Bool hxk_BufringIsEmpty(hxk_Bufring ring);

HXK_EXTERN_C_END

#endif
