/* Slabs: fixed-size objects from a heap.  Each object is constructed once,
 * when first made, and destroyed only with the slab; a freed object keeps
 * its constructed state for the next allocation. */
#ifndef HXK_SLAB_H
#define HXK_SLAB_H

#include "hxk/status.h"

typedef struct hxk_SlabImpl *hxk_Slab;
typedef void (*hxk_SlabObjectFunc)(void *object, hxk_uint32 size, void *arg);

typedef struct hxk_SlabCreateProps {
  hxk_Name name;
  hxk_ModuleID moduleID;
  hxk_HeapID heapID; /* null: the module's heap */
  hxk_uint32 objSize;
  hxk_uint32 alignment;  /* 0: 16 */
  hxk_uint32 minObjects; /* made at creation */
  hxk_uint32 maxObjects; /* 0: no limit */
  hxk_SlabObjectFunc constructor;
  hxk_SlabObjectFunc destructor;
  void *arg;
} hxk_SlabCreateProps;

HXK_EXTERN_C_BEGIN

HXK_ReturnStatus hxk_SlabCreate(const hxk_SlabCreateProps *props, hxk_Slab *out);
/* Objects still allocated are reported as leaks; all are destroyed. */
HXK_ReturnStatus hxk_SlabDestroy(hxk_Slab slab);
/* Null when maxObjects are in use or the heap is exhausted. */
void *hxk_SlabAlloc(hxk_Slab slab);
void hxk_SlabFree(hxk_Slab slab, void *object);
/* Starts the fetch, for writing, of the object the next allocation would
 * hand out, for a caller that knows one is coming; changes nothing. */
void hxk_SlabPrefetch(hxk_Slab slab);

HXK_EXTERN_C_END

#endif
