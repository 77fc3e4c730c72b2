/* Exports of the traceflow module (name space com.talvor.traceflow): the
 * leaf hooks, the observation senders and the observation window.
 *
 * The records are packed, filled by the caller in the field order below.
 * IPv4 addresses are in network order, other integers in host order. Every
 * sender copies the 16-byte round identifier it is given before it returns;
 * callers test the window (traceflow_global_time) themselves. */
#ifndef OZN_TRACEFLOW_H
#define OZN_TRACEFLOW_H

#include "hxk/hxk.h"

HXK_EXTERN_C_BEGIN

#define TF_PACKED __attribute__((packed))

typedef struct TF_PACKED TF_ForwardObsv {
  hxk_uint32 localIP;
  hxk_uint32 remoteIP;
  hxk_uint32 vtepLabel;
  hxk_uint32 uplinkPortID;
  hxk_uint64 context;
} TF_ForwardObsv;

typedef struct TF_PACKED TF_DropObsv {
  hxk_uint32 unused;
  hxk_uint32 portID;
} TF_DropObsv;

#define TF_RECV_FROM_LOCAL 1u
#define TF_RECV_FROM_TUNNEL 2u
typedef struct TF_PACKED TF_ReceiveObsv {
  hxk_uint32 localIP;
  hxk_uint32 remoteIP;
  hxk_uint32 vtepLabel;
  hxk_uint32 uplinkPortID;
  hxk_uint32 recvFrom;
} TF_ReceiveObsv;

typedef struct TF_PACKED TF_DeliverObsv {
  hxk_uint32 portID;
  hxk_uint32 vlanID;
  hxk_uint32 deliveredTo; /* 1 port, 2 VLAN, 3 ARP suppression, 4 ND suppression */
  hxk_uint8 targetMac[6];
  hxk_uint32 resolution; /* 0 to 5 */
} TF_DeliverObsv;

typedef struct TF_PACKED TF_L2L3IOObsv {
  hxk_uint32 direction; /* 0 forward, 1 receive */
  hxk_uint32 component; /* 1 logical switch, 2 router, 3 bridge, 5 service insertion */
  hxk_uint32 segmentID;
  hxk_uint32 unused;
  char componentUUID[64];
  char lifUUID[64];
  hxk_uint32 siSubtype;
  hxk_uint32 siRuleID;
  hxk_uint8 siIndex;
  hxk_uint8 siTTL;
  hxk_uint8 spi[3]; /* network order */
  hxk_uint8 unused2;
  hxk_uint8 mac[6];
} TF_L2L3IOObsv;

typedef struct TF_PACKED TF_DfwIOObsv {
  hxk_uint32 direction;
  hxk_uint8 unused;
  hxk_uint32 ruleID;
  hxk_uint32 portID;
} TF_DfwIOObsv;

#define TF_SPG_VLAN 0x01u
#define TF_SPG_MAC 0x02u
#define TF_SPG_IP 0x04u
#define TF_SPG_IPV4 0x08u
typedef struct TF_PACKED TF_SpgIOObsv {
  hxk_uint32 direction;
  hxk_uint32 portID;
  hxk_uint8 flags;
  hxk_uint32 vlan;
  hxk_uint8 mac[6];
  hxk_uint8 ip[16];
  hxk_uint8 prefixLen;
} TF_SpgIOObsv;

typedef struct TF_PACKED TF_ResendObsv {
  hxk_uint32 component; /* 1 logical switch */
  hxk_uint32 segmentID;
  hxk_uint32 portID;
  hxk_uint32 kind; /* 1 ARP, 2 neighbour solicitation */
} TF_ResendObsv;

typedef struct TF_PACKED TF_LogicalDropObsv {
  hxk_uint32 component; /* 1 switch, 2 router, 4 firewall, 5 service insertion, 6 spoofguard */
  hxk_uint32 reason;
  hxk_uint32 arpReason;
  hxk_uint8 unused[5];
  char componentUUID[64];
  hxk_uint32 ruleID;
  hxk_uint32 portID;
  hxk_uint8 spi[3];
  hxk_uint8 unused2;
  hxk_uint16 siSubtype;
} TF_LogicalDropObsv;

typedef struct TF_PACKED TF_ReplicateObsv {
  hxk_uint32 type; /* 1 to 3 */
  hxk_uint32 localIP;
  hxk_uint32 vtepLabel;
  hxk_uint32 uplinkPortID;
} TF_ReplicateObsv;

typedef struct TF_PACKED TF_RelayObsv {
  hxk_uint32 component; /* 2 router */
  hxk_uint8 isIPv4;
  hxk_uint8 relayServer[16];
  hxk_uint8 destServer[16];
  hxk_uint8 unused[64];
  hxk_uint16 msgType;
  hxk_uint8 unused2[2];
  hxk_uint32 portID;
} TF_RelayObsv;

/* End of the observation window, in milliseconds of the monotonic counter. */
HXK_EXPORT extern hxk_uint64 traceflow_global_time;

/* The 16-byte round identifier that trails a traced frame (IPv4, IPv6 or
 * ARP). HXK_OK: the frame was not contiguous and *copy is a whole copy of
 * it, the caller's to release, holding the identifier; HXK_EALREADY: the
 * identifier lies in the packet itself. Any other status: none found. */
HXK_EXPORT HXK_ReturnStatus TF_PktGetMetadata(hxk_Pkt* pkt, hxk_Pkt** copy, const hxk_uint8** roundID);

HXK_EXPORT HXK_ReturnStatus TF_InsLeafIOChain(hxk_uint32 portID);
HXK_EXPORT void TF_DelLeafIOChain(hxk_uint32 portID);

HXK_EXPORT void TF_SendForwardObsv(const hxk_uint8* roundID, const TF_ForwardObsv* obsv);
HXK_EXPORT void TF_SendDropObsv(const hxk_uint8* roundID, const TF_DropObsv* obsv);
HXK_EXPORT void TF_SendReceiveObsv(const hxk_uint8* roundID, const TF_ReceiveObsv* obsv);
HXK_EXPORT void TF_SendDeliverObsv(const hxk_uint8* roundID, const TF_DeliverObsv* obsv);
HXK_EXPORT void TF_SendL2L3IOObsv(const hxk_uint8* roundID, const TF_L2L3IOObsv* obsv);
HXK_EXPORT void TF_SendDfwIOObsv(const hxk_uint8* roundID, const TF_DfwIOObsv* obsv);
HXK_EXPORT void TF_SendSpgIOObsv(const hxk_uint8* roundID, const TF_SpgIOObsv* obsv);
HXK_EXPORT void TF_SendResendObsv(const hxk_uint8* roundID, const TF_ResendObsv* obsv);
HXK_EXPORT void TF_SendLogicalDropObsv(const hxk_uint8* roundID, const TF_LogicalDropObsv* obsv);
HXK_EXPORT void TF_SendReplicateObsv(const hxk_uint8* roundID, const TF_ReplicateObsv* obsv);
HXK_EXPORT void TF_SendRelayObsv(const hxk_uint8* roundID, const TF_RelayObsv* obsv);

HXK_EXTERN_C_END

#endif
