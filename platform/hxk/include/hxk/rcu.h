/* Read-copy-update domains.  A barrier returns once every reader that was in
 * a section of the domain when it started has left.  A barrier or a wait
 * inside a section of any domain is a panic. */
#ifndef HXK_RCU_H
#define HXK_RCU_H

#include "hxk/status.h"

typedef struct hxk_RCUDomainImpl *hxk_RCUDomain;
typedef hxk_uint64 hxk_RCUCookie;

typedef struct hxk_RCUDomainCreateProps {
  hxk_Name name;
  hxk_ModuleID moduleID;
  hxk_HeapID heapID;
} hxk_RCUDomainCreateProps;

HXK_EXTERN_C_BEGIN

HXK_ReturnStatus hxk_RCUDomainCreate(const hxk_RCUDomainCreateProps *props, hxk_RCUDomain *out);
HXK_ReturnStatus hxk_RCUDomainDestroy(hxk_RCUDomain domain);
size_t hxk_RCUDomainAllocSize(void);
size_t hxk_RCUDomainAlignment(void);
void hxk_RCUDomainEnter(hxk_RCUDomain domain, hxk_RCUCookie *cookie);
void hxk_RCUDomainExit(hxk_RCUDomain domain, hxk_RCUCookie cookie);
HXK_ReturnStatus hxk_RCUDomainBarrier(hxk_RCUDomain domain);
/* Publishes desired at *location if it still holds expected (inside a read
 * section); true when it did. */
hxk_Bool hxk_RCUReadIfEqualWritePtr(void **location, void *expected, void *desired);
/* Panics unless the caller is inside a section of the domain. */
void hxk_RCUDomainAssertIsReader(hxk_RCUDomain domain);

HXK_EXTERN_C_END

#endif
