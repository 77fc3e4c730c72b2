/* The addresses the module learnt for a filter's VM by domain name, from
 * C.  The third argument of each is passed to the IO channel unchanged
 * (null: the handle's own). */
#ifndef LUMOFW_FQDN_API_H
#define LUMOFW_FQDN_API_H

#include <stddef.h>

#include "lumofw/lumofw.h"

extern "C" {

/* One address entry, native byte order (184 bytes). */
typedef struct FWFqdnEntry_ {
  FWAddress_ address; /* IPv4 at 4..7, IPv6 at 4..19 */
  uint8_t family;     /* 2 IPv4, other non-zero IPv6 */
  uint8_t pad1[3];
  uint32_t valueCount;
  uint64_t startTime; /* seconds since boot */
  uint64_t furtherTime;
  uint32_t ttl;        /* seconds, unless ttlInfinite */
  uint8_t ttlInfinite;
  uint8_t active;
  uint8_t pad2[2];
  uint32_t flows;
  uint8_t pad3[4];
} FWFqdnEntry_;

FWStatus_t FW_DeleteFqdnTree(fwlibhandle_* h, marrow_port_* port, void* channelArgument, uint32_t* result);
FWStatus_t FW_GetFqdnCount(fwlibhandle_* h, marrow_port_* port, void* channelArgument, uint32_t* fqdnCount,
                           uint32_t* valueCount);
/* The entry after `key` (family 0: the first); a value count of 0 says
 * there is none.  `entrySize` is the room at `entry`. */
FWStatus_t FW_GetFqdnEntriesV4(fwlibhandle_* h, marrow_port_* port, void* channelArgument, unsigned int entrySize,
                               uint8_t family, FWFqdnEntry_* entry, FWAddress_ key);
FWStatus_t FW_GetFqdnEntriesV6(fwlibhandle_* h, marrow_port_* port, void* channelArgument, unsigned int entrySize,
                               uint8_t family, FWFqdnEntry_* entry, FWAddress_ key);
/* `count` value texts of 1090 bytes into `records` (`size` bytes); when the
 * module holds another number, only `countOut` is set, to ask again. */
FWStatus_t FW_GetUuid(fwlibhandle_* h, marrow_port_* port, void* channelArgument, uint8_t family, unsigned int count,
                      unsigned int size, FWAddress_ key, void* records, uint32_t* countOut);
}

#endif
