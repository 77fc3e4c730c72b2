/* Exports of the switch security module (name space
 * com.talvor.switchsecurity) that other modules call, and the records its
 * port properties carry (host byte order unless said). */
#ifndef OZN_SWSEC_H
#define OZN_SWSEC_H

#include "hxk/gns.h"
#include "hxk/hxk.h"

HXK_EXTERN_C_BEGIN

#define SWSEC_PORTDB_KIND_BINDING 2u

/* One 32-byte port-database record: VLAN, MAC, a non-zero family byte for
 * IPv4 (zero for IPv6), the address from byte 12 (IPv4 in network order),
 * then the DHCP flag, the gratuitous flag and the discovery method. */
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

/* Entry flags of white lists and ignore lists. */
#define SWSEC_ENTRY_IPV4 0x1u
#define SWSEC_ENTRY_IPV6 0x2u
#define SWSEC_ENTRY_VLAN 0x4u
#define SWSEC_ENTRY_MAC 0x8u

/* A white-list entry (the ignore-list entry has the same layout, its last
 * field unused). */
typedef struct __attribute__((packed)) SwSecWhiteListEntry {
  hxk_uint32 flags;
  hxk_uint16 vlanId;
  hxk_uint8 mac[6];
  hxk_uint8 addr[16];
  hxk_uint32 prefixLen;
} SwSecWhiteListEntry;
typedef SwSecWhiteListEntry SwSecIgnoreEntry;

/* The 32-byte head of "com.talvor.vswitch.port.swsec.security"; the switch
 * list, the port list and the BPDU exception MACs follow. */
typedef struct __attribute__((packed)) SwSecSecurityHdr {
  hxk_uint32 featuresEnabled;
  hxk_uint32 rxBcastLimit;
  hxk_uint32 txBcastLimit;
  hxk_uint32 rxMcastLimit;
  hxk_uint32 txMcastLimit;
  hxk_uint32 numSwitchWL;
  hxk_uint32 numPortWL;
  hxk_uint32 numBpduExceptions;
} SwSecSecurityHdr;

/* Discovery methods: how a binding was learnt (also the port's discovery
 * features and the method masks of queries). */
enum {
  SWSEC_DISC_DHCP = 1,
  SWSEC_DISC_ARP = 2,
  SWSEC_DISC_STATIC = 4,
  SWSEC_DISC_ND = 8,
  SWSEC_DISC_DHCPV6 = 16
};

/* Security features of the security property's first word. */
enum {
  SEC_SWITCH_SPOOFGUARD = 0x1,
  SEC_BPDU_FILTER = 0x4,
  SEC_RX_BCAST_LIMIT = 0x8,
  SEC_RX_MCAST_LIMIT = 0x10,
  SEC_DHCP_SERVER_BLOCK = 0x20,
  SEC_PORT_SPOOFGUARD = 0x40,
  SEC_DHCP_CLIENT_BLOCK = 0x80,
  SEC_TX_BCAST_LIMIT = 0x100,
  SEC_TX_MCAST_LIMIT = 0x200,
  SEC_NON_IP_BLOCK = 0x400,
  SEC_DHCPV6_SERVER_BLOCK = 0x800,
  SEC_DHCPV6_CLIENT_BLOCK = 0x1000,
  SEC_RA_GUARD = 0x2000
};

/* Indexes of the 18 counters of a port's SwSecStats. */
enum {
  SWSEC_STAT_SG_IPV4 = 0,
  SWSEC_STAT_SG_IPV6,
  SWSEC_STAT_SG_ARP,
  SWSEC_STAT_SG_ND,
  SWSEC_STAT_SG_NONIP,
  SWSEC_STAT_LEARN_V4_IGNORE,
  SWSEC_STAT_LEARN_V6_IGNORE,
  SWSEC_STAT_RL_BCAST_TX,
  SWSEC_STAT_RL_BCAST_RX,
  SWSEC_STAT_RL_MCAST_TX,
  SWSEC_STAT_RL_MCAST_RX,
  SWSEC_STAT_DHCP_SERVER_BLOCK_V4,
  SWSEC_STAT_DHCP_SERVER_BLOCK_V6,
  SWSEC_STAT_DHCP_CLIENT_BLOCK_V4,
  SWSEC_STAT_DHCP_CLIENT_BLOCK_V6,
  SWSEC_STAT_RA_GUARD,
  SWSEC_STAT_BPDU_FILTER,
  SWSEC_STAT_MAC_CHADDR_MISMATCH,
  SWSEC_STATS_COUNT
};

/* The live-migration client's table that every "vswitch" portset gets
 * under "com.talvor.swsec.valtry", in the order the switch calls it: the
 * size of a port's state, its save into the switch's buffer, its restore on
 * the receiving host, and the end of the migration. */
typedef hxk_GNSValtryStateOps SwSecValtryStateOps;

HXK_EXTERN_C_END

#endif
