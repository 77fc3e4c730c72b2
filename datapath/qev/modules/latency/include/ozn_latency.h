/* The latency module: the port property that switches measurement on and
 * the records of its character device "latency". */
#ifndef OZN_LATENCY_H
#define OZN_LATENCY_H

#include "hxk/hxk.h"

HXK_EXTERN_C_BEGIN

#define LAT_PORT_PROP_KEY "com.talvor.ozn.latency.param"
#define LAT_VIF_UPDATE_EVENT "com.talvor.ozn.kcp.port.vif.update"

#define LAT_SAMPLING_NONE 0u
#define LAT_SAMPLING_RATE 1u     /* one packet in N */
#define LAT_SAMPLING_INTERVAL 2u /* one batch per interval (ms) */
#define LAT_SAMPLING_REJECTED 255u

#pragma pack(push, 1)
/* Value of "com.talvor.ozn.latency.param", host order. */
typedef struct LatPortProp {
  hxk_uint8 pnic;       /* 1: also vNIC-to-pNIC and pNIC-to-vNIC */
  hxk_uint32 method;    /* LAT_SAMPLING_* */
  hxk_uint32 value;     /* N, or the interval in ms */
} LatPortProp;

/* Every command's record: where its input and output are. */
typedef struct LatIoctlData {
  hxk_uint32 dataInLen;
  hxk_uint64 dataInPtr;
  hxk_uint32 dataOutLen;
  hxk_uint64 dataOutPtr;
} LatIoctlData;

/* One aggregated record of the statistics ring. */
typedef struct LatStatsRecord {
  hxk_uint8 vifIds;      /* 1: names are VIF ids, 0: ports */
  hxk_uint8 type;        /* 1 vNIC-vNIC, 2 vNIC-pNIC, 3 pNIC-vNIC */
  char source[48];
  char destination[48];
  hxk_uint64 average;    /* us */
  hxk_uint64 maximum;
  hxk_uint64 minimum;
} LatStatsRecord;
#pragma pack(pop)

#define LAT_IOCTL_GET_E2E_DATA 0x1001u   /* in: 1 byte, 0 read and reset, 1 peek */
#define LAT_IOCTL_GET_VNIC_STATS 0x1002u /* in: switch id (128) + zvPort id (48) */
#define LAT_IOCTL_GET_PNIC_STATS 0x1003u /* in: u32 uplink port id */
#define LAT_IOCTL_GET_SWITCH_STATS 0x1004u
#define LAT_IOCTL_SET_AGGR_DURATION 0x2001u /* in: u32 seconds, 1-1800 */

#define LAT_STATS_RECORDS 4096u
#define LAT_E2E_OUT_LEN (4u + LAT_STATS_RECORDS * 122u) /* 499716 */
#define LAT_VNIC_COUNTERS 12u
#define LAT_PNIC_COUNTERS 7u
#define LAT_SWITCH_COUNTERS 3u

HXK_EXTERN_C_END

#endif
