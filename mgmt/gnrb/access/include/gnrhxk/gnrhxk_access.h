/* Device access shared by the router and overlay management libraries: one
 * open, one command and one close per call on a module's character device,
 * the list holder their Gets return, and the two ways a text goes into a
 * fixed request field. Results are 0, or -1 with errno. */
#ifndef GNRHXK_GNRHXK_ACCESS_H
#define GNRHXK_GNRHXK_ACCESS_H

#include <stddef.h>
#include <stdint.h>

#include "ozn_ioctl_data.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What every list Get returns: the entries taken and an array sized for the
 * family's maximum, zero beyond the count. */
typedef struct GnrhxkList {
  int32_t count;
  void *entries;
} GnrhxkList;

/* Opens `device` for reading and writing, issues `command` with `arg` and
 * closes it whatever the command did: 0, or -1 with the open's or the
 * command's errno. */
int GnrhxkDeviceIoctl(const char *device, int command, GnrIoctlData *arg);

/* At most size - 1 characters, the rest zero: the field always ends in NUL.
 * A null text leaves the field zero. */
void GnrhxkBoundedCopy(char *field, size_t size, const char *text);
/* strncpy with the field's size: a text as long as the field has no NUL. */
void GnrhxkPlainCopy(char *field, size_t size, const char *text);

/* Frees a holder and its array; null is fine. */
void GnrhxkFreeList(GnrhxkList *list);

#ifdef __cplusplus
}
#endif

#endif
