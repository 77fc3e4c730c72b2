/* The argument record of the router's and the overlay's character devices:
 * where the request and the response buffers are and how long they are.
 * Packed, host byte order (little-endian).
 *
 *  0          4                       12         16                      24
 *  +----------+-----------------------+----------+-----------------------+
 *  | inLen    | inPtr                 | outLen   | outPtr                |
 *  +----------+-----------------------+----------+-----------------------+
 *  outLen: on entry the response buffer's size, on success the bytes made. */
#ifndef OZN_IOCTL_DATA_H
#define OZN_IOCTL_DATA_H

#include <stdint.h>

#pragma pack(push, 1)
typedef struct GnrIoctlData {
  uint32_t dataInLen;
  uint64_t dataInPtr;
  uint32_t dataOutLen;
  uint64_t dataOutPtr;
} GnrIoctlData;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(GnrIoctlData) == 24, "argument record");
#endif

#endif
