/* The switch snapshot as one text: every switch (or the one an alias names)
 * with its global and host properties and every port with its own, the
 * well-known keys each in their own form, others as text or hex bytes. */
#ifndef SWITCHMGMT_SWITCHDUMP_H
#define SWITCHMGMT_SWITCHDUMP_H

#include "switchmgmt/hxk_helpers.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A null alias dumps every switch. On success *text is the caller's, freed
 * with NetMarrow_FreeMemory. */
HXK_ReturnStatus NetMarrow_Dump(const char *alias, char **text);
void NetMarrow_FreeMemory(void *text);
/* Runs at load after LibraryInit: the formatters in key order. */
void SharedObjectInit(void);

#ifdef __cplusplus
}
#endif

#endif
