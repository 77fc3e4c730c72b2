/* Helper queues: pools of helper worlds that run submitted requests, now or
 * after a delay, with a request limit and cancellation by key. */
#ifndef HXK_HELPER_H
#define HXK_HELPER_H

#include "hxk/status.h"

typedef struct hxk_HelperImpl *hxk_Helper;
typedef void (*hxk_HelperRequestFunc)(void *data);

typedef struct hxk_HelperCreateProps {
  hxk_Name name;
  hxk_ModuleID moduleID;
  hxk_HeapID heapID;
  hxk_uint32 maxRequests; /* pending requests allowed; 0: no limit */
  hxk_uint32 maxWorlds;   /* helper worlds; 0: one */
  hxk_Bool keepIdleWorld;
  hxk_Bool preemptible;
} hxk_HelperCreateProps;

typedef struct hxk_HelperRequestProps {
  hxk_uint64 requestKey; /* what hxk_HelperCancelRequest matches; 0: none */
  hxk_uint64 flags;
} hxk_HelperRequestProps;

HXK_EXTERN_C_BEGIN

HXK_ReturnStatus hxk_HelperCreate(const hxk_HelperCreateProps *props, hxk_Helper *out);
/* Drops pending requests and waits for running ones. */
HXK_ReturnStatus hxk_HelperDestroy(hxk_Helper helper);
void hxk_HelperRequestPropsInit(hxk_HelperRequestProps *props);
/* HXK_LIMIT_EXCEEDED when maxRequests are pending. */
HXK_ReturnStatus hxk_HelperSubmitRequest(hxk_Helper helper, hxk_HelperRequestFunc func, void *data,
                                         const hxk_HelperRequestProps *props);
HXK_ReturnStatus hxk_HelperSubmitDelayedRequest(hxk_Helper helper, hxk_HelperRequestFunc func,
                                                void *data, hxk_uint64 delayUs,
                                                const hxk_HelperRequestProps *props);
/* Cancels pending (not running) requests with the key. */
HXK_ReturnStatus hxk_HelperCancelRequest(hxk_Helper helper, hxk_uint64 key, hxk_uint32 *count);
/* Pending plus running requests. */
HXK_ReturnStatus hxk_HelperGetRequestCount(hxk_Helper helper, hxk_uint32 *count);
hxk_uint32 hxk_HelperMaxWorlds(void);

HXK_EXTERN_C_END

#endif
