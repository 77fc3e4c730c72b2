/* Exports of the service path module (name space com.talvor.ozn.spf) and
 * the records its device "ozn-spf" speaks.
 *
 * Service-path packet data (the core's attribute "com.talvor.ozn.spf", 37
 * bytes, MACs in wire order):
 *   0..5    saved source MAC (re-addressing hops keep the packet's own here)
 *   6..11   next-hop MAC; holds the saved destination once re-addressed
 *   12..35  service metadata, opaque apart from
 *           20     flags: bits 3-4 direction (1 from the guest, 2 to it),
 *                  bits 6-7 must be clear
 *           24..29 guest key: the guest port's service-path MAC
 *   36      in-service-path flag */
#ifndef OZN_SPF_H
#define OZN_SPF_H

#include "hxk/hxk.h"
#include "hxk/pkt.h"

HXK_EXTERN_C_BEGIN

#define SPF_DATA_LEN 37u
#define SPF_DATA_SRC_OFF 0u
#define SPF_DATA_NEXTHOP_OFF 6u
#define SPF_DATA_META_OFF 12u
#define SPF_DATA_META_LEN 24u
#define SPF_DATA_FLAGS_OFF 20u
#define SPF_DATA_GUEST_KEY_OFF 24u
#define SPF_DATA_IN_SPF_OFF 36u
#define SPF_FLAGS_DIR(flags) (((flags) >> 3) & 3u)
#define SPF_FLAGS_BAD 0xc0u
#define SPF_DIR_INPUT 1u
#define SPF_DIR_OUTPUT 2u

/* Copies the next hop and `metaLen` (1..24) bytes of metadata into the
 * packet's service-path data, zeroing the rest. */
HXK_EXPORT HXK_ReturnStatus SPF_PelixPktAttrSet(hxk_Pkt* pkt, const hxk_uint8* nextHopMac, const hxk_uint8* meta,
                                                hxk_uint8 metaLen);
/* References into the packet's own data; the length is always 24. */
HXK_EXPORT HXK_ReturnStatus SPF_PelixPktAttrGetRef(hxk_Pkt* pkt, hxk_uint8** nextHopMac, hxk_uint8** meta,
                                                   hxk_uint8* metaLen);

/* The MAC of every portset's service-path port (locally administered). */
#define SPF_PORT_MAC_INIT {0x02, 0x53, 0x50, 0x46, 0x00, 0x01}

/* ---- device "ozn-spf" (little-endian records) ----
 * Request header, at the ioctl argument:
 *   0 u32 in length (above 194 taken as 194, and written back)
 *   4 u32 out length (the reply length on success)
 *   8 u64 input pointer, 16 u64 output pointer
 * Name record (194 bytes): 0 switch id or portset name (128), 128 switch
 * port id (48), 176 MAC text "xx:xx:xx:xx:xx:xx" (18); each NUL-terminated. */
#define SPF_DEV_NAME "ozn-spf"
#define SPF_CMD_PORT_LIST 0x1001u
#define SPF_CMD_GVM_STATS 0x1002u
#define SPF_CMD_SVM_STATS 0x1003u
#define SPF_CMD_SPFPORT_STATS 0x1004u
#define SPF_CMD_PLUMB 0x2001u
#define SPF_CMD_UNPLUMB 0x2002u

#define SPF_DEV_HDR_LEN 24u
#define SPF_DEV_NAME_REC_LEN 194u
#define SPF_DEV_ID_LEN 128u
#define SPF_DEV_PORT_ID_OFF 128u
#define SPF_DEV_PORT_ID_LEN 48u
#define SPF_DEV_MAC_OFF 176u
#define SPF_DEV_MAC_LEN 18u
#define SPF_GVM_STATS_LEN 224u
#define SPF_SVM_STATS_LEN 104u
#define SPF_SPFPORT_STATS_LEN 64u

/* Port list entry kinds. */
#define SPF_PORT_KIND_SPF 0u
#define SPF_PORT_KIND_GVM 1u
#define SPF_PORT_KIND_SVM 2u

typedef struct SPF_DevHeader {
  hxk_uint32 inLen;
  hxk_uint32 outLen;
  hxk_uint64 inPtr;
  hxk_uint64 outPtr;
} SPF_DevHeader;

HXK_EXTERN_C_END

#endif
