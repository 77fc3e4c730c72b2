/* Heaps.  Every block is counted against the heap's maximum with the return
 * address of its allocator; exhaustion gives null.  Destroying a heap that
 * still holds blocks reports each of them as a leak. */
#ifndef HXK_HEAP_H
#define HXK_HEAP_H

#include "hxk/status.h"

typedef struct hxk_HeapCreateProps {
  hxk_Name name;
  hxk_ModuleID moduleID;
  hxk_uint64 initial; /* bytes reserved at creation; must not exceed max */
  hxk_uint64 max;     /* bytes the heap may hold */
  hxk_uint32 type;    /* 0: plain */
  hxk_uint32 creationTimeoutMs;
} hxk_HeapCreateProps;

typedef struct hxk_HeapAllocDesc {
  hxk_uint64 size;
  hxk_uint64 alignment; /* 0: default (16) */
  hxk_uint64 count;
} hxk_HeapAllocDesc;

typedef struct hxk_HeapProps {
  hxk_Name name;
  hxk_ModuleID moduleID;
  hxk_uint64 initial;
  hxk_uint64 max;
  hxk_uint64 used;   /* bytes in live blocks */
  hxk_uint64 blocks; /* live blocks */
} hxk_HeapProps;

HXK_EXTERN_C_BEGIN

/* HXK_BAD_PARAM when initial exceeds max; HXK_NO_MEMORY when max exceeds
 * the host's machine memory. */
HXK_ReturnStatus hxk_HeapCreate(const hxk_HeapCreateProps *props, hxk_HeapID *out);
/* HXK_BUSY (and a leak report) while blocks remain; the heap is destroyed
 * anyway so that a test sees the report once. */
HXK_ReturnStatus hxk_HeapDestroy(hxk_HeapID heap);
void *hxk_HeapAllocWithRA(hxk_HeapID heap, hxk_uint64 size, const void *ra);
void *hxk_HeapAlignWithRA(hxk_HeapID heap, hxk_uint64 size, hxk_uint64 align, const void *ra);
void hxk_HeapFree(hxk_HeapID heap, void *block);
/* Sum of count x (round-up(size, max(alignment, 16)) + 16) + 64 KiB. */
HXK_ReturnStatus hxk_HeapDetermineMaxSize(const hxk_HeapAllocDesc *descs, hxk_uint32 count,
                                          hxk_uint64 *out);
HXK_ReturnStatus hxk_HeapGetProperties(hxk_HeapID heap, hxk_HeapProps *out);
/* True when [addr, addr+length) lies inside one live block of the heap. */
hxk_Bool hxk_HeapManagesExtent(hxk_HeapID heap, const void *addr, hxk_uint64 length);
/* The same, recording the caller as the allocator. */
void *hxk_HeapAlloc(hxk_HeapID heap, hxk_uint64 size);
void *hxk_HeapAlign(hxk_HeapID heap, hxk_uint64 size, hxk_uint64 align);
/* Resizes a block of the heap: a new block of newSize bytes (16 when 0)
 * takes the first min(oldSize, newSize) bytes of ptr, the rest zeroed, and
 * ptr (when not null) is freed.  Null, with ptr kept, when the heap is
 * exhausted.  Of flags only HXK_REALLOC_UNCLEARED (hxk/heap_ex.h) changes
 * anything. */
void *hxk_realloc(void *ptr, hxk_uint64 oldSize, hxk_uint64 newSize, hxk_HeapID heap,
                  hxk_uint32 flags);
/* Highest machine address: the host's machine-memory setting. */
hxk_uint64 hxk_MachMemMaxAddr(void);

HXK_EXTERN_C_END


#endif
