/* Whether the host checks its locks.
 *
 * Locks made while the host's lock checks are on carry the rank, order and
 * sleep checks of hxk/lock.h.  Without them a spin lock is its word alone,
 * which a caller may keep in its own memory beside the data it guards. */
#ifndef HXK_LOCK_CHECKS_H
#define HXK_LOCK_CHECKS_H

#include "hxk/types.h"

HXK_EXTERN_C_BEGIN

/* The current host's setting; HXK_TRUE without a host. */
hxk_Bool hxk_LockChecksEnabled(void);

HXK_EXTERN_C_END

#endif
