/* What a client module of the live-upgrade module sees: the registration
 * event's payload and the operations table it hands over.  Both layouts are
 * shared with every client build and must not move. */
#ifndef OZN_RTM_CLIENT_H
#define OZN_RTM_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#include "hxk/status.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RTM_CLIENT_EVENT "com.talvor.ozn.rtm.client"
#define RTM_OZNV_CLIENT_EVENT "com.talvor.oznv.rtm.client"
#define RTM_CLIENT_NAME_LEN 32

enum { RTM_VERSION_RELOAD = 0, RTM_VERSION_DUALLOAD = 1 };
enum { RTM_OP_REGISTER = 0, RTM_OP_UNREGISTER = 1 };

/* Callback slots; a null slot is "not provided".  The table is the first
 * RTM_CLIENT_OPS_LEN bytes (the compiler pads sizeof to 104). */
#define RTM_CLIENT_OPS_LEN 100
typedef struct RTM_ClientOps {
  HXK_ReturnStatus (*prefetch)(void *portHandle, uint32_t portID, uint64_t *cookie);
  HXK_ReturnStatus (*stateSize)(void *portHandle, uint32_t portID, uint32_t *len, uint64_t *cookie);
  HXK_ReturnStatus (*save)(void *portHandle, uint32_t portID, void *buf, uint32_t len, uint32_t *written,
                           uint64_t *cookie);
  HXK_ReturnStatus (*restore)(void *portHandle, uint32_t portID, const void *buf, uint32_t len, void *unused);
  HXK_ReturnStatus (*collectionComplete)(void *clientHandle, uint64_t a, uint64_t b, uint64_t *cookie);
  HXK_ReturnStatus (*preDualLoad)(void *clientHandle);
  HXK_ReturnStatus (*globalSave)(void *clientHandle, void **buf, uint32_t *len, uint64_t *cookie);
  HXK_ReturnStatus (*globalRestore)(void *clientHandle, const void *buf, uint32_t len);
  HXK_ReturnStatus (*globalComplete)(void *clientHandle, uint32_t status, uint64_t *cookie);
  HXK_ReturnStatus (*portsetSave)(void *clientHandle, const char *portset, void **buf, uint32_t *len,
                                  uint64_t *cookie);
  HXK_ReturnStatus (*portsetRestore)(void *clientHandle, const char *portset, const void *buf, uint32_t len);
  HXK_ReturnStatus (*portsetComplete)(void *clientHandle, const char *portset, uint32_t status, uint64_t *cookie);
  uint32_t flags; /* non-zero: per-port state moves port by port */
} RTM_ClientOps;

typedef HXK_ReturnStatus (*RTM_RegisterFn)(uint32_t moduleID, const char *name, const RTM_ClientOps *ops,
                                           void **handle);
typedef HXK_ReturnStatus (*RTM_UnregisterFn)(void *handle);
typedef void *(*RTM_GetClientNameFn)(void *portHandle);
typedef HXK_ReturnStatus (*RTM_GetRestoreStateFn)(const char *name, uint32_t portID);

/* Posted by address with every registration and unregistration event.
 * `fn` is an RTM_RegisterFn for operation 0, an RTM_UnregisterFn for 1. */
typedef struct RTMEventOps {
  uint32_t version;
  uint32_t moduleID; /* rtm's own id */
  uint8_t op;
  uint8_t zero1[7];
  void *fn;
  RTM_GetClientNameFn getClientName;
  uint32_t build; /* the build the registration is addressed to */
  uint32_t zero2;
  RTM_GetRestoreStateFn getRestoreState;
} RTMEventOps;

#ifdef __cplusplus
}
static_assert(sizeof(RTM_ClientOps) == 104 && offsetof(RTM_ClientOps, flags) == 96, "ops layout");
static_assert(sizeof(RTMEventOps) == 48 && offsetof(RTMEventOps, build) == 32 &&
                  offsetof(RTMEventOps, getRestoreState) == 40,
              "payload layout");
#endif

#endif
