/* Per-CPU data.  Every platform thread runs on a PCPU below
 * hxk_MaxSupportedPCPUs(); a look-up takes that PCPU's slot until released,
 * so two threads sharing a PCPU never touch one element at once. */
#ifndef HXK_PCPU_H
#define HXK_PCPU_H

#include "hxk/status.h"

typedef hxk_uint32 hxk_PCPU;
typedef struct hxk_PCPUStorageImpl *hxk_PCPUStorage;
typedef void (*hxk_PCPUStorageInitFunc)(hxk_PCPU pcpu, void *element, void *data);
typedef void (*hxk_PCPUFunc)(hxk_PCPU pcpu, void *data);

typedef struct hxk_PCPUStorageProps {
  hxk_Name name;
  hxk_ModuleID moduleID;
  hxk_HeapID heapID;
  size_t size;
  size_t align;
  hxk_PCPUStorageInitFunc constructor; /* may be null: zeroed */
  hxk_PCPUStorageInitFunc destructor;  /* may be null */
  void *data;
} hxk_PCPUStorageProps;

HXK_EXTERN_C_BEGIN

hxk_uint32 hxk_MaxSupportedPCPUs(void);
/* The calling thread's PCPU. */
hxk_PCPU hxk_PCPUGet(void);

HXK_ReturnStatus hxk_PCPUStorageCreate(const hxk_PCPUStorageProps *props, hxk_PCPUStorage *out);
HXK_ReturnStatus hxk_PCPUStorageDestroy(hxk_PCPUStorage storage);
/* The element of the caller's PCPU; holds the PCPU's slot until Release. */
HXK_ReturnStatus hxk_PCPUStorageLookUp(hxk_PCPUStorage storage, void **element);
void hxk_PCPUStorageRelease(hxk_PCPUStorage storage, void *element);
/* The element of PCPU k without taking its slot (callers of ExecuteOnAll). */
void *hxk_PCPUStorageLookUpByPCPU(hxk_PCPUStorage storage, hxk_PCPU pcpu);
/* Runs func once for each PCPU k, as PCPU k and holding its slot. */
HXK_ReturnStatus hxk_PCPUExecuteOnAll(hxk_PCPUFunc func, void *data);

HXK_EXTERN_C_END

#endif
