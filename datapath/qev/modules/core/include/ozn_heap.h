/* A module's records on its own heap: blocks handed out zeroed and given
 * back to the heap they came from, and the locks made beside them.
 *
 * Header-only, so a module needs the core's declarations and not the core
 * module itself.  The allocations take the return address to record with
 * the block: a module's wrapper passes its own caller's, so the heap's leak
 * report names the line that asked for the block. */
#ifndef OZN_HEAP_H
#define OZN_HEAP_H

#include <string.h>

#include "hxk/heap.h"
#include "hxk/lock.h"
#include "hxk/util.h"

HXK_EXTERN_C_BEGIN

/* `size` bytes of `heap`, zeroed; NULL when the heap has no room. */
static inline void* ozn_HeapZallocWithRA(hxk_HeapID heap, hxk_uint64 size, const void* ra) {
  void* p = hxk_HeapAllocWithRA(heap, size, ra);
  if (p) memset(p, 0, size);
  return p;
}

/* The same on an `align`-byte boundary (a power of two). */
static inline void* ozn_HeapZalignWithRA(hxk_HeapID heap, hxk_uint64 size, hxk_uint64 align, const void* ra) {
  void* p = hxk_HeapAlignWithRA(heap, size, align, ra);
  if (p) memset(p, 0, size);
  return p;
}

/* A block back to its heap; NULL is no block. */
static inline void ozn_HeapFree(hxk_HeapID heap, void* block) {
  if (block) hxk_HeapFree(heap, block);
}

/* Whose locks they are: the module, the heap they live in, their domain. */
typedef struct ozn_HeapOwner {
  hxk_ModuleID module;
  hxk_HeapID heap;
  hxk_LockDomainID domain;
} ozn_HeapOwner;

/* The properties of one of the owner's locks of `type` (HXK_SPINLOCK, ...). */
static inline hxk_SpinlockCreateProps ozn_HeapLockProps(ozn_HeapOwner owner, const char* name, hxk_uint32 type,
                                                        hxk_LockRank rank) {
  hxk_SpinlockCreateProps p;
  memset(&p, 0, sizeof p);
  p.moduleID = owner.module;
  p.heapID = owner.heap;
  hxk_NameInitialize(&p.name, name);
  p.type = type;
  p.domain = owner.domain;
  p.rank = rank;
  return p;
}

/* Makes that lock; *out is left as the platform leaves it on a failure. */
static inline HXK_ReturnStatus ozn_HeapLockCreate(ozn_HeapOwner owner, const char* name, hxk_uint32 type,
                                                  hxk_LockRank rank, hxk_Spinlock* out) {
  const hxk_SpinlockCreateProps p = ozn_HeapLockProps(owner, name, type, rank);
  return hxk_SpinlockCreate(&p, out);
}

HXK_EXTERN_C_END

#endif
