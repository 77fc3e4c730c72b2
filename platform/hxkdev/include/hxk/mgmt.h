/* Management callbacks: a kernel module registers a named interface (its
 * signature and a table of callbacks) that user-space programs invoke
 * through the management user library (hxkuser/hxkmgmt.h). A user reaches
 * the interface only with the same version, name, vendor and callback table
 * (ids, parameter counts, types and sizes). Each invocation copies the
 * input parameters in and the output parameters out by their declared
 * sizes; the callback runs synchronously on a platform thread under the
 * registering module. Across processes the interface listens at
 * "$HXK_ROOT/mgmt/NAME" for users of the host's own user (or root). */
#ifndef HXK_MGMT_H
#define HXK_MGMT_H

#include <stdint.h>

#include "hxk/status.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HXK_MGMT_LOCATION_KERNEL 1u
#define HXK_MGMT_PARAM_IN 0u
#define HXK_MGMT_PARAM_OUT 1u
#define HXK_MGMT_PARAM_INOUT 2u
#define HXK_MGMT_MAX_PARAMS 4u
/* Largest size of one parameter. */
#define HXK_MGMT_MAX_PARAM_SIZE (4u << 20)

/* Parameters are the callback's, in table order (null past numParams). */
typedef HXK_ReturnStatus (*hxk_MgmtCallbackFn)(uint64_t cookie, uint64_t instanceId, void* param1, void* param2);

typedef struct hxk_MgmtCallbackInfo {
  uint32_t location; /* HXK_MGMT_LOCATION_KERNEL */
  hxk_MgmtCallbackFn callback;
  uint32_t synchronous;
  uint32_t numParams; /* 1 or 2 here */
  uint32_t paramTypes[HXK_MGMT_MAX_PARAMS];
  uint32_t paramSizes[HXK_MGMT_MAX_PARAMS];
  uint64_t callbackId;
} hxk_MgmtCallbackInfo;

/* 80 bytes. */
typedef struct hxk_MgmtApiSignature {
  uint32_t version;
  char name[32];
  char vendor[32];
  uint32_t numCallbacks;
  hxk_MgmtCallbackInfo* callbacks;
} hxk_MgmtApiSignature;

typedef struct hxk_MgmtProps {
  uint32_t moduleID;
  void* heapID;
  const hxk_MgmtApiSignature* sig;
  uint64_t cookie; /* handed to every callback */
} hxk_MgmtProps;

typedef struct hxk_MgmtRec* hxk_MgmtHandle;

/* HXK_EXISTS for a name registered already; HXK_BAD_PARAM for a signature
 * without a name or with a callback that is not well formed. The signature
 * and table are copied. */
HXK_ReturnStatus hxk_MgmtInit(const hxk_MgmtProps* props, hxk_MgmtHandle* out);
/* Closes the interface; returns after running callbacks ended. */
HXK_ReturnStatus hxk_MgmtDestroy(hxk_MgmtHandle handle);

#ifdef __cplusplus
}
#endif

#endif
