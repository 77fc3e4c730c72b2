/* The overlay module's character device "ozn_gnl2": the argument record of
 * every ioctl (shared with the router's device), the command numbers, the request record most commands share
 * (by byte offset, since its fields overlap) and the sizes of the records
 * the commands read and write. Everything is packed and little-endian;
 * IPv4 addresses are in network order. */
#ifndef OZN_GNL2_DEV_H
#define OZN_GNL2_DEV_H

#include <stdint.h>

#include "ozn_ioctl_data.h"

#define GNL2_DEV_NAME "ozn_gnl2"
#define GNL2_DEV_UPGRADE_NAME "ozn_gnl2_upgrade"
#define GNL2_DEV_PATH "/dsfs/devices/char/hxkdriver/ozn_gnl2"

/* Inputs above this are cut to it; outputs above the second are refused. */
#define GNL2_IOCTL_IN_MAX 225u
#define GNL2_IOCTL_OUT_MAX 10162992u

enum GNL2_IoctlCmd {
  GNL2_IOC_GET_LOG_LEVEL = 0,
  GNL2_IOC_SET_LOG_LEVEL = 1,
  GNL2_IOC_GET_STATS_LEVEL = 2,
  GNL2_IOC_SET_STATS_LEVEL = 3,
  GNL2_IOC_GET_VTEP_EXP_TIME = 4,
  GNL2_IOC_SET_VTEP_EXP_TIME = 5,
  GNL2_IOC_RESET_SWITCH_STATS = 6,
  GNL2_IOC_RESET_NETWORK_STATS = 7,
  GNL2_IOC_RESET_PORT_STATS = 8,
  GNL2_IOC_RESET_HXKNIC_STATS = 9,
  GNL2_IOC_GET_GLOBAL_STATES = 10,
  GNL2_IOC_GET_SWITCHES = 11,
  GNL2_IOC_GET_SWITCH = 12,
  GNL2_IOC_GET_NETWORK = 13,
  GNL2_IOC_GET_PORT = 14,
  GNL2_IOC_GET_HXKNIC = 15,
  GNL2_IOC_GET_SWITCH_STATS = 16,
  GNL2_IOC_GET_NETWORK_STATS = 17,
  GNL2_IOC_GET_PORT_STATS = 18,
  GNL2_IOC_GET_HXKNIC_STATS = 19,
  GNL2_IOC_GET_BRIDGE_TABLE = 20,
  GNL2_IOC_RESET_BRIDGE_TABLE = 21,
  GNL2_IOC_GET_ARP_TABLE = 22,
  GNL2_IOC_RESET_ARP_TABLE = 23,
  GNL2_IOC_GET_ND_TABLE = 24,
  GNL2_IOC_RESET_ND_TABLE = 25,
  GNL2_IOC_ADD_ND_ENTRY = 26,
  GNL2_IOC_SET_PKT_LEARNING = 27,
  GNL2_IOC_SET_HXKNIC_SEG_ID = 28,
  GNL2_IOC_ADD_NETWORK_VTEP = 29,
  GNL2_IOC_DEL_NETWORK_VTEP = 30,
  GNL2_IOC_TRUNK = 31,
  GNL2_IOC_GET_VTEP_TABLE = 32,
  GNL2_IOC_GET_IP_TABLE = 33,
  GNL2_IOC_GET_IPV6_TABLE = 34,
  GNL2_IOC_GET_BFD_TABLE = 35,
  GNL2_IOC_GET_BFD_TABLE_LATENCY = 36,
  GNL2_IOC_GET_BFD_SESSION = 37,
  GNL2_IOC_GET_BFD_OVERFLOW_SIZE = 38,
  GNL2_IOC_GET_BFD_OVERFLOW_TABLE = 39,
  GNL2_IOC_CLEAR_BFD_TABLE = 40,
  GNL2_IOC_SET_BFD_CFG = 41,
  GNL2_IOC_GET_ARP_SUPPRESSION = 42,
  GNL2_IOC_SET_ARP_SUPPRESSION = 43,
  GNL2_IOC_GET_GLOBAL_VTEP_TABLE = 44,
  GNL2_IOC_SET_SVTEP_VALIDATION = 45,
  GNL2_IOC_SET_NETWORK_CFG = 46,
  GNL2_IOC_SET_CDO_CFG = 47,
  GNL2_IOC_ADD_RD_VTEP = 48,
  GNL2_IOC_DEL_RD_VTEP = 49,
  GNL2_IOC_ADD_MAC_ENTRY = 50,
  GNL2_IOC_DEL_MAC_ENTRY = 51,
  GNL2_IOC_GET_MAC_TABLE_SIZE = 52,
  GNL2_IOC_SET_MAC_TABLE_SIZE = 53,
  GNL2_IOC_ADD_VTEP_GROUP = 54,
  GNL2_IOC_DEL_VTEP_GROUP = 55,
  GNL2_IOC_NETWORK_REF_VTEP_GROUP = 56,
  GNL2_IOC_NETWORK_UNREF_VTEP_GROUP = 57,
  GNL2_IOC_GET_VTEP_GROUP_TABLE = 58,
  GNL2_IOC_COUNT = 59
};

/* The request record (GNL2_IOCTL_IN_MAX bytes): offsets of its fields. */
#define GNL2_Q_SWITCH_NAME 0      /* 81, text */
#define GNL2_Q_SWITCH_NAME_LEN 81
#define GNL2_Q_SWITCH_ID 81       /* 64, text */
#define GNL2_Q_SWITCH_ID_LEN 64
#define GNL2_Q_NETWORK_KIND 145   /* u32 */
#define GNL2_Q_NETWORK_ID 149     /* u32 */
#define GNL2_Q_ENDPOINT_ID 149    /* u16, 127 none */
#define GNL2_Q_HXKNIC_IP 153      /* u32 */
#define GNL2_Q_BFD_REMOTE_IP 153  /* u32 */
#define GNL2_Q_RD_UUID 153        /* 16 */
#define GNL2_Q_HXKNIC_NAME 157    /* 16, text */
#define GNL2_Q_HXKNIC_NAME_LEN 16
#define GNL2_Q_GLOBAL_RD 169      /* u8 */
#define GNL2_Q_ZVPORT_ID 173      /* 48, text */
#define GNL2_Q_ZVPORT_ID_LEN 48
#define GNL2_Q_SEGMENT_ID 173     /* u32 */
#define GNL2_Q_MAC_TABLE_SIZE 173 /* u32 */
#define GNL2_Q_ND_IP6 173         /* 16 */
#define GNL2_Q_MAC_ENTRY 173      /* inner MAC 6, VTEP MAC 6, VTEP IPv4 4, flags 1 */
#define GNL2_Q_VTEP_IP 177        /* u32 */
#define GNL2_Q_BFD_LOCAL_IP 177   /* u32 */
#define GNL2_Q_VTEP_MAC 181       /* 6 */
#define GNL2_Q_VTEP_LABEL 189     /* u32 */
#define GNL2_Q_ND_MAC 189         /* 6 */
#define GNL2_Q_ENCAP_TYPE 193     /* u32 */
#define GNL2_Q_VG_LABEL 221       /* u32 */

/* Records of their own: BFD setting (41), network setting (46), CDO
 * setting (47) and trunk command (31), by their smallest lengths. */
#define GNL2_BFD_CFG_REC_LEN 94
#define GNL2_NETWORK_CFG_REC_LEN 93
#define GNL2_CDO_CFG_REC_LEN 82
#define GNL2_TRUNK_REC_LEN 142

/* Output records. */
#define GNL2_SWITCH_REC_LEN 179
#define GNL2_HXKNIC_REC_LEN 113
#define GNL2_MCAST_GROUP_REC_LEN 12
#define GNL2_NETWORK_REC_LEN 59
#define GNL2_PORT_REC_LEN 55
#define GNL2_VTEP_REC_LEN 39
#define GNL2_GLOBAL_VTEP_REC_LEN 18
#define GNL2_VTEP_GROUP_REC_LEN 321
#define GNL2_BFD_SESSION_REC_LEN 55
#define GNL2_BFD_SESSION_DETAIL_LEN 57399
#define GNL2_BFD_OVERFLOW_REC_LEN 25
#define GNL2_IP_REC_LEN 16
#define GNL2_IPV6_REC_LEN 28

#endif
