/* Exports of the switch security module (name space
 * com.talvor.switchsecurity) that other modules call: the port database. */
#ifndef OZN_SWSEC_H
#define OZN_SWSEC_H

#include "hxk/hxk.h"

HXK_EXTERN_C_BEGIN

#define SWSEC_PORTDB_KIND_BINDING 2u

/* One 32-byte entry: kind (0 an address binding), MAC, a non-zero family
 * byte for IPv4 (zero for IPv6), the address from byte 12. */
typedef struct __attribute__((packed)) SwSec_PortDBEntry {
  hxk_uint16 kind;
  hxk_uint8 mac[6];
  hxk_uint8 isIPv4;
  hxk_uint8 reserved[3];
  hxk_uint8 addr[16];
  hxk_uint8 pad[4];
} SwSec_PortDBEntry;

/* HXK_NOT_FOUND when the port has no switch security filter. */
HXK_EXPORT HXK_ReturnStatus SwSec_PortDBDelEntries(hxk_uint32 portID, hxk_uint32 ipv4, const hxk_uint8* mac);
HXK_EXPORT HXK_ReturnStatus SwSec_PortDBGetNumEntries(hxk_uint32 portID, hxk_uint32 kind, hxk_uint32* count);
HXK_EXPORT HXK_ReturnStatus SwSec_PortDBGetEntries(hxk_uint32 portID, hxk_uint32 kind, SwSec_PortDBEntry* buffer,
                                                   hxk_uint32 capacity, hxk_uint32* count);

HXK_EXTERN_C_END

#endif
