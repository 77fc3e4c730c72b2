/* The IPFIX module (name space com.talvor.net.ipfix): the port property it
 * takes, the records of its character device "ipfix" and its exports. */
#ifndef OZN_IPFIX_H
#define OZN_IPFIX_H

#include "hxk/hxk.h"

HXK_EXTERN_C_BEGIN

#define IPFIX_PORT_PROP_KEY "com.talvor.net.ipfix.port"
#define IPFIX_MAX_COLLECTORS 8
#define IPFIX_SAMPLING_SCALE 100000u /* samplingRate 100000 samples every packet */
/* The longest virtual observation id whose records still fit a message. */
#define IPFIX_MAX_VIRTUAL_OBS_LEN 1321u

#define IPFIX_PROP_FLAG_INTERNAL_ONLY 0x1u /* skip packets from or to an uplink */
#define IPFIX_PROP_FLAG_NO_UPLINK 0x2u     /* do not follow the port onto the uplinks */

#pragma pack(push, 1)
typedef struct IpfixCollector {
  hxk_uint8 address[16];     /* IPv4 in the first 4 bytes, network order */
  hxk_uint16 collectorPort;  /* host order */
  hxk_uint8 isIPv6;
  hxk_uint8 reserve;
} IpfixCollector;

/* Value of "com.talvor.net.ipfix.port": 184 fixed bytes, then
 * virtualObsLen bytes of the virtual observation id. Host order unless said. */
typedef struct IpfixOznPortProp {
  hxk_uint32 idleFlowTimeout;   /* seconds, not 0 */
  hxk_uint32 activeFlowTimeout; /* seconds, not 0 */
  hxk_uint32 samplingRate;      /* 1 to 100000, in 1/100000 */
  hxk_uint8 flags;
  hxk_uint8 collectorCount;     /* 0 turns recording off */
  hxk_uint16 virtualObsLen;
  hxk_uint32 obsDomainID;
  hxk_uint32 srcIPv4;           /* network order */
  IpfixCollector collectors[IPFIX_MAX_COLLECTORS];
} IpfixOznPortProp;
#pragma pack(pop)

/* ---- character device "ipfix" ---- */
#define IPFIX_IOCTL_GET_STATS 0x1001u          /* one switch: the sum over its ports */
#define IPFIX_IOCTL_GET_GRANULAR_STATS 0x1002u /* one port */

typedef struct IPFIXIOCtlData {
  hxk_uint32 dataInLen;
  hxk_uint32 dataOutLen;
  hxk_uint64 dataInPtr;
  hxk_uint64 dataOutPtr;
} IPFIXIOCtlData;

/* Switch command: the switch name at 0; port command: the distributed
 * switch's id text in 0-127 and the port's id text in 128-175. */
typedef struct IPFIXIOCtlQuery {
  char switchID[128];
  char zvPortID[48];
} IPFIXIOCtlQuery;

typedef struct IpfixStats {
  hxk_uint64 flows;
  hxk_uint64 currentFlows;
  hxk_uint64 pktsSent;
  hxk_uint64 pktsSenterrors;
  hxk_uint64 sampleok;
  hxk_uint64 ipv4ok;
  hxk_uint64 ipv6ok;
  hxk_uint64 sampleerrors;
  hxk_uint64 unsupportedproto;
  hxk_uint64 ipv4errors;
  hxk_uint64 ipv6errors;
  hxk_uint64 etherrors;
  hxk_uint64 inputiferrors;
  hxk_uint64 outputiferrors;
  hxk_uint64 allocerrors;
  hxk_uint64 ipv4headererrors;
  hxk_uint64 ipv6headererrors;
  hxk_uint64 ipv4unsupportedproto;
  hxk_uint64 ipv6unsupportedproto;
  hxk_uint64 ipv4missingfrags;
  hxk_uint64 ipv6missingfrags;
  hxk_uint64 sttmissingfrags;
  hxk_uint64 pktattrerrors;
  hxk_uint64 accesserrors;
} IpfixStats;

/* ---- exports ---- */
typedef struct IpfixFlowRecord IpfixFlowRecord;

HXK_EXPORT void IpfixOZNIncRefRecord(IpfixFlowRecord* record);
HXK_EXPORT void IpfixOZNAddRefRecord(IpfixFlowRecord* record, hxk_uint64 n);
/* The count before the increment. */
HXK_EXPORT hxk_uint64 IpfixOZNReadIncRefRecord(IpfixFlowRecord* record);
/* The last reference schedules the record's free. */
HXK_EXPORT void IpfixOZNDecRefRecord(IpfixFlowRecord* record);
/* The enhanced datapath's per-flow update; actionData names the record. */
HXK_EXPORT void Ipfix_QuillanAction(void* unused, void* actionData, hxk_uint64 packets, hxk_uint64 octets);

HXK_EXTERN_C_END

#endif
