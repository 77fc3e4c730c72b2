/* The port-control module (oznt-kcp): what its two control-plane channels
 * carry and what its "kcp" character device answers. Peers (the
 * configuration agent, a health agent, the management library) and the
 * module's tests build and read these bytes.
 *
 * Channel "kcp_hxklink". Every message starts with {u16 type, u16 length
 * including these 4 bytes}; every integer is big-endian, except the
 * learn time of a discovered binding (host order). Records are packed.
 *
 *   type 2 Update:       flags byte (bit 7: more messages of this update
 *                        follow), then elements from offset 5
 *   types 3, 4, 5:       sub-elements from offset 4
 *   element / sub-element: {u16 type, u16 length incl. its head, value}
 *
 *   Session control, 15 bytes:
 *     00 05 00 0f | 00 01 00 0b | ctl | session id (4) | max length (2)
 *
 *   VIF record (element 1), 211 bytes then properties {u16 key, u16 len, v}:
 *     0 vif id (48) | 48 zvPort id (48) | 96 switch uuid (64)
 *     160 parent vif id (48) | 208 type | 209 u16 record length
 *
 *   Port record (element 2): zvPort id (48) | u16 record length | entries
 *   Hxknic record (element 4): name (16)    | u16 record length | entries
 *   GNS element (6): gns id (64) | op | u16 block length (from the id) | entries
 *   Container record (7), 152 bytes: cif id | zvPort id | VM zvPort id (48 each)
 *                                    | u16 VLAN | MAC (6)
 *
 * Channel "kcp_sha_hxklink": type 1 Init, 2 Register {u16 op, u16 len, u8
 * event type}, 3 Notification with one uplink (315 bytes) or LAG (380)
 * element. */
#ifndef OZN_KCP_H
#define OZN_KCP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KCP_CHANNEL_NAME "kcp_hxklink"
#define KCP_SHA_CHANNEL_NAME "kcp_sha_hxklink"
#define KCP_DEVICE_NAME "kcp"

/* ---- message and element types ---- */
enum {
  KCP_MSG_INIT = 1,
  KCP_MSG_UPDATE = 2,
  KCP_MSG_NOTIFICATION = 3,
  KCP_MSG_QUERY = 4,
  KCP_MSG_SESSION_CTRL = 5,
};

#define KCP_UPDATE_FLAG_MORE 0x80u

enum {
  KCP_UPDATE_VIF = 1,
  KCP_UPDATE_PORT_PROP = 2,
  KCP_UPDATE_PORT_LIST = 3,
  KCP_UPDATE_HXKNIC_PROP = 4,
  KCP_UPDATE_HXKNIC_LIST = 5,
  KCP_UPDATE_GNS_PROP = 6,
  KCP_UPDATE_CONTAINER = 7,
  KCP_UPDATE_CONTAINER_LIST = 8,
  KCP_UPDATE_PORT_CONTAINER_LIST = 9,
  KCP_UPDATE_GNS_LIST = 10,
  KCP_UPDATE_UPLINK = 11,
};

enum { KCP_OP_UPDATE = 1, KCP_OP_DELETE = 2, KCP_OP_FULL_SYNC = 3 };

enum {
  KCP_NOTIFY_DP_STATUS = 1,
  KCP_NOTIFY_PORT_PROP_OUT_OF_SYNC = 2,
  KCP_NOTIFY_HXKNIC_PROP_OUT_OF_SYNC = 3,
  KCP_NOTIFY_PORT_CONTAINER_FULL_SYNC = 4,
};

enum { KCP_CONTAINER_SYNC_PORT_PROPS = 1, KCP_CONTAINER_SYNC_CONTAINER_LIST = 2, KCP_CONTAINER_SYNC_BOTH = 3 };

#define KCP_QUERY_DP_STATUS 1
#define KCP_INIT_MAX_MSG_LEN 1
#define KCP_SESSION_CTRL_VIF 1

enum { KCP_SESSION_OPEN = 1, KCP_SESSION_OPEN_ACK = 2, KCP_SESSION_FULL_SYNC_END = 3, KCP_SESSION_CLOSE = 4 };

enum { KCP_VIF_PROP_STATUS = 1, KCP_VIF_PROP_MAC = 2, KCP_VIF_PROP_DISC_BINDINGS = 3 };
enum { KCP_VIF_CONNECT = 1, KCP_VIF_DISCONNECT = 2 };

enum {
  KCP_VIF_TYPE_VNIC = 1,
  KCP_VIF_TYPE_HXKNIC = 2,
  KCP_VIF_TYPE_CONTAINER = 3,
  KCP_VIF_TYPE_TARLO_PORT = 4,
  KCP_VIF_TYPE_SRIOV = 5,
};

/* ---- field widths and fixed sizes ---- */
#define KCP_ID_LEN 48       /* VIF, zvPort, CIF ids */
#define KCP_GNS_ID_LEN 64   /* switch ids */
#define KCP_HXKNIC_NAME_LEN 16
#define KCP_UPLINK_CLIENT_LEN 20
#define KCP_UPLINK_ALIAS_LEN 81
#define KCP_PORTSET_NAME_LEN 128

#define KCP_MSG_HDR_LEN 4
#define KCP_UPDATE_HDR_LEN 5             /* header and flag byte */
#define KCP_VIF_RECORD_LEN 211
#define KCP_UPLINK_RECORD_LEN 213
#define KCP_CONTAINER_RECORD_LEN 152
#define KCP_DISC_BINDING_LEN 34
#define KCP_SESSION_CTRL_LEN 15
#define KCP_PORT_RECORD_HDR_LEN 50
#define KCP_HXKNIC_RECORD_HDR_LEN 18
#define KCP_GNS_BLOCK_HDR_LEN 67         /* id, op and the block length */
#define KCP_DEFAULT_MAX_MSG_LEN 4096
/* Message, flag, element head and operation before the first record, and
 * the smallest message that carries one VIF record. */
#define KCP_REPORT_OVERHEAD 10
#define KCP_VIF_MSG_OVERHEAD (KCP_REPORT_OVERHEAD + KCP_VIF_RECORD_LEN)
/* The smallest maximum length a session may announce: a VIF record with its
 * status property, and one uplink record, each in one message. */
#define KCP_MIN_ANNOUNCED_MSG_LEN (KCP_REPORT_OVERHEAD + KCP_UPLINK_RECORD_LEN + 3)

typedef struct __attribute__((packed)) KCP_MsgHdr {
  uint16_t type;
  uint16_t length;
} KCP_MsgHdr;

typedef struct __attribute__((packed)) KCP_ElemHdr {
  uint16_t type;
  uint16_t length;
} KCP_ElemHdr;

typedef struct __attribute__((packed)) KCP_SessionCtrlMsg {
  KCP_MsgHdr hdr;
  KCP_ElemHdr elem;
  uint8_t ctlType;
  uint32_t sessionID;
  uint16_t maxMsgLen;
} KCP_SessionCtrlMsg;

typedef struct __attribute__((packed)) KCP_VIFRecordHdr {
  char vifId[KCP_ID_LEN];
  char zvPortId[KCP_ID_LEN];
  char marrowUuid[KCP_GNS_ID_LEN];
  char parentVifId[KCP_ID_LEN];
  uint8_t vifType;
  uint16_t recordLen;
} KCP_VIFRecordHdr;

/* One learned IP binding of a VIF. */
typedef struct __attribute__((packed)) KCP_VIFDiscListProp {
  uint8_t isIPv4;
  uint8_t addr[16];
  uint8_t mac[6];
  uint16_t vlan;       /* big-endian */
  uint8_t discMethod;
  uint64_t learnedMs;  /* host order */
} KCP_VIFDiscListProp;

typedef struct __attribute__((packed)) KCP_UplinkRecord {
  char zvPortId[KCP_ID_LEN];
  char marrowUuid[KCP_GNS_ID_LEN];
  char clientName[KCP_UPLINK_CLIENT_LEN];
  char alias[KCP_UPLINK_ALIAS_LEN];
} KCP_UplinkRecord;

typedef struct __attribute__((packed)) KCP_ContainerUpdateRecord {
  char cifId[KCP_ID_LEN];
  char zvPortId[KCP_ID_LEN];
  char vmZvPortId[KCP_ID_LEN];
  uint16_t vlan; /* big-endian */
  uint8_t mac[6];
} KCP_ContainerUpdateRecord;

/* ---- the health agent's channel ---- */
enum { KCP_SHA_MSG_INIT = 1, KCP_SHA_MSG_REGISTER = 2, KCP_SHA_MSG_NOTIFICATION = 3 };
enum { KCP_SHA_OP_ADD = 1, KCP_SHA_OP_DELETE = 2 };
enum { KCP_SHA_EVENT_TYPE_UPLINK_STATUS_TRANSITION = 1, KCP_SHA_EVENT_TYPE_LAG_MEMBER_STATUS_TRANSITION = 2 };
enum { KCP_SHA_UPLINK_UP = 1, KCP_SHA_UPLINK_DOWN = 2 };
enum { KCP_SHA_LAG_LINK_UP = 1, KCP_SHA_LAG_LINK_DOWN = 2, KCP_SHA_LAG_UP = 3, KCP_SHA_LAG_DOWN = 4 };

typedef struct __attribute__((packed)) KCP_SHAUplinkElem {
  KCP_ElemHdr hdr; /* {1, 311} */
  char uplink[32];
  char portset[128];
  char gnsName[81];
  char gnsId[64];
  uint16_t event;
} KCP_SHAUplinkElem;

typedef struct __attribute__((packed)) KCP_SHALagElem {
  KCP_ElemHdr hdr; /* {2, 376} */
  char uplink[32];
  char lag[65];
  char portset[128];
  char gnsName[81];
  char gnsId[64];
  uint16_t event;
} KCP_SHALagElem;

#define KCP_SHA_UPLINK_MSG_LEN 315
#define KCP_SHA_LAG_MSG_LEN 380

/* ---- the "kcp" character device ---- */
/* Every command takes the address of this record. */
typedef struct __attribute__((packed)) KCP_IOCData {
  uint32_t numRequests;
  uint32_t dataLen;
  uint64_t dataPtr;
} KCP_IOCData;

enum {
  KCP_IOCTL_ZVPORT_STATUS_GET = 0,
  KCP_IOCTL_ZVPORT_STATS_GET = 1,
  KCP_IOCTL_PS_COUNT = 2,
  KCP_IOCTL_PS_LIST = 3,
  KCP_IOCTL_PS_TEAM_COUNT = 4,
  KCP_IOCTL_PS_TEAM_LIST = 5,
  KCP_IOCTL_MARROW_COUNT = 6,
  KCP_IOCTL_MARROW_LIST = 7,
  KCP_IOCTL_VIF_COUNT = 8,
  KCP_IOCTL_VIF_LIST = 9,
  KCP_IOCTL_CIF_COUNT = 10,
  KCP_IOCTL_CIF_LIST = 11,
  KCP_IOCTL_HXKVIF_COUNT = 12,
  KCP_IOCTL_HXKVIF_LIST = 13,
  KCP_IOCTL_HXKNIC_COUNT = 14,
  KCP_IOCTL_HXKNIC_LIST = 15,
  KCP_IOCTL_UPLINK_COUNT = 16,
  KCP_IOCTL_UPLINK_LIST = 17,
  KCP_IOCTL_PSPROP_COUNT = 18,
  KCP_IOCTL_PSPROP_LIST = 19,
  KCP_IOCTL_STATUS_GET = 20,
  KCP_IOCTL_MAX = 20,
};

typedef struct __attribute__((packed)) KCP_ZVPortStatus {
  char zvpId[KCP_ID_LEN];
  uint32_t status;
  uint8_t portStatus[100];
} KCP_ZVPortStatus;

typedef struct __attribute__((packed)) KCP_ZVPortStats {
  char zvpId[KCP_ID_LEN];
  uint8_t unused[64];
  uint32_t status;
  uint8_t stats[148];
} KCP_ZVPortStats;

typedef struct __attribute__((packed)) KCP_PSTeamHead {
  char ps[KCP_PORTSET_NAME_LEN];
  uint32_t numUplinks;
  uint32_t numLAGs;
} KCP_PSTeamHead;

typedef struct __attribute__((packed)) KCP_Uplinks {
  uint32_t state;
  char name[32];
} KCP_Uplinks;

#define KCP_LAG_MAX_UPLINKS 32
typedef struct __attribute__((packed)) KCP_LAGs {
  uint32_t state;
  uint32_t policy;
  uint32_t numUplinks;
  char name[65];
  char uplinks[KCP_LAG_MAX_UPLINKS][32];
} KCP_LAGs;

#define KCP_LACP_ENTRY_LEN 93
#define KCP_VIF_ITEM_MAX_MACS 256
#define KCP_VIF_ITEM_MAX_BINDINGS 286

typedef struct __attribute__((packed)) KCP_VIFItem {
  char vifID[KCP_ID_LEN];
  char zvPortID[KCP_ID_LEN];
  char switchID[KCP_GNS_ID_LEN];
  uint32_t portID;
  uint32_t macAddrNum;
  uint8_t macAddr[KCP_VIF_ITEM_MAX_MACS][6];
  uint32_t discBindingsNum;
  KCP_VIFDiscListProp discBindings[KCP_VIF_ITEM_MAX_BINDINGS];
  uint8_t isValtry;
  uint8_t isPrimary;
} KCP_VIFItem;

typedef struct __attribute__((packed)) KCP_HXKNIC {
  uint32_t portID;
  char clientName[1040];
} KCP_HXKNIC;

typedef struct __attribute__((packed)) KCP_Uplink {
  uint32_t portID;
  char zvPortID[KCP_ID_LEN];
  char switchID[KCP_GNS_ID_LEN];
  char clientName[1040];
  char alias[KCP_UPLINK_ALIAS_LEN];
} KCP_Uplink;

typedef struct __attribute__((packed)) KCP_PSProp {
  char propName[128];
  uint8_t propValue[128];
} KCP_PSProp;

typedef struct __attribute__((packed)) KCP_Status {
  uint8_t cpOutOfSync;
  uint8_t cpIsActivated;
  uint8_t cpFullSyncDone;
} KCP_Status;

#ifdef __cplusplus
}
static_assert(sizeof(KCP_SessionCtrlMsg) == KCP_SESSION_CTRL_LEN, "session control");
static_assert(sizeof(KCP_VIFRecordHdr) == KCP_VIF_RECORD_LEN, "VIF record");
static_assert(sizeof(KCP_VIFDiscListProp) == KCP_DISC_BINDING_LEN, "binding");
static_assert(sizeof(KCP_UplinkRecord) == KCP_UPLINK_RECORD_LEN, "uplink record");
static_assert(KCP_MIN_ANNOUNCED_MSG_LEN == KCP_VIF_MSG_OVERHEAD + 5, "a VIF with its status fits");
static_assert(sizeof(KCP_ContainerUpdateRecord) == KCP_CONTAINER_RECORD_LEN, "container record");
static_assert(sizeof(KCP_SHAUplinkElem) == 311 && sizeof(KCP_SHALagElem) == 376, "health agent elements");
static_assert(sizeof(KCP_IOCData) == 16 && sizeof(KCP_ZVPortStatus) == 152 && sizeof(KCP_ZVPortStats) == 264,
              "device records");
static_assert(sizeof(KCP_PSTeamHead) == 136 && sizeof(KCP_Uplinks) == 36 && sizeof(KCP_LAGs) == 1101, "team");
static_assert(sizeof(KCP_VIFItem) == 11434 && sizeof(KCP_HXKNIC) == 1044 && sizeof(KCP_Uplink) == 1237,
              "list records");
static_assert(sizeof(KCP_PSProp) == 256 && sizeof(KCP_Status) == 3, "status records");
#endif

#endif
