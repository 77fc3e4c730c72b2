/* The router's character device "ozn_gnr" as user space sees it: the
 * 24-byte argument record and the sizes every command shares. Packed, host
 * byte order (little-endian). */
#ifndef OZN_GNRB_H
#define OZN_GNRB_H

#include <stdint.h>

#define GNR_DEVICE_NAME "ozn_gnr"
#define GNR_DEVICE_UPGRADE_NAME "ozn_gnr_ugrade"

#define GNR_NAME_LEN 64u
/* Only this much of a request is read; a longer one is cut. */
#define GNR_REQUEST_LEN 616u
/* An error text fits 87 characters and its NUL. */
#define GNR_ERROR_TEXT_LEN 88u
/* The largest response a command produces: 30,000 IPv6 route records of
 * 776 bytes. A larger response buffer is refused. */
#define GNR_RESPONSE_MAX (30000u * 776u)

/*  0          4                       12         16                      24
 *  +----------+-----------------------+----------+-----------------------+
 *  | inLen    | inPtr                 | outLen   | outPtr                |
 *  +----------+-----------------------+----------+-----------------------+
 *  outLen: on entry the response buffer's size, on success the bytes made. */
typedef struct __attribute__((packed)) GnrIoctlData {
  uint32_t dataInLen;
  uint64_t dataInPtr;
  uint32_t dataOutLen;
  uint64_t dataOutPtr;
} GnrIoctlData;

#ifdef __cplusplus
static_assert(sizeof(GnrIoctlData) == 24, "argument record");
#endif

#endif
