/* Heaps on a memory node, of regular or large (2 MiB) pages, their sizes
 * given as hxk_HeapDetermineMaxSize counts them.  Large pages come from the
 * host's large-page memory (host option "Mem/LargePageMemoryMB", 4096 when
 * unset): a heap takes its maximum from there, rounded up to whole pages,
 * and gives it back when destroyed. */
#ifndef HXK_HEAP_EX_H
#define HXK_HEAP_EX_H

#include "hxk/heap.h"

/* A flag of hxk_realloc: the bytes past oldSize are left as they come
 * rather than zeroed (for a buffer its caller writes).  A block of the
 * heap's plain alignment may be resized where it lies. */
#define HXK_REALLOC_UNCLEARED 0x80000000u

#define HXK_HEAP_PAGE_REGULAR 0u
#define HXK_HEAP_PAGE_LARGE 1u

typedef struct hxk_HeapCreatePropsEx {
  hxk_Name name;
  hxk_ModuleID moduleID;
  hxk_uint32 pageType;    /* HXK_HEAP_PAGE_* */
  hxk_uint64 memAffinity; /* the node's memory affinity; 0: any */
  hxk_HeapAllocDesc initial;
  hxk_HeapAllocDesc max;
} hxk_HeapCreatePropsEx;

HXK_EXTERN_C_BEGIN

/* As hxk_HeapCreate; HXK_NO_MEMORY also when large pages are asked for and
 * the host's large-page memory left cannot hold the maximum. */
HXK_ReturnStatus hxk_HeapCreateEx(const hxk_HeapCreatePropsEx *props, hxk_HeapID *out);
/* 2097152 for a heap of large pages, else 4096; the affinity it was made
 * on (0 for hxk_HeapCreate). */
HXK_ReturnStatus hxk_HeapGetPageProps(hxk_HeapID heap, hxk_uint32 *pageSize, hxk_uint64 *memAffinity);

HXK_EXTERN_C_END

#endif
