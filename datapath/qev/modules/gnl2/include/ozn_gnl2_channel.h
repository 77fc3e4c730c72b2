/* The overlay channel "gnl2_hxklink" between the overlay module and the
 * configuration agent: message types, TLV types and body sizes. Every
 * field is big-endian; bodies are packed.
 *
 * Message: u16 type, u16 total length (header included), body.
 * TLV:     u16 type, u16 length (its 4-byte head included), value.
 * Types 2, 5, 11 and 12 carry TLVs to the end of the message; 6 and 13
 * exactly one.
 *
 * Byte forms (offsets from the message start):
 *   3  VNI membership   | 0 type | 2 len 13 | 4 instance | 8 VNI | 12 op (1 join, 0 leave)
 *   4  link change      | 4 instance | 8 state (0 up + proxy flags, 1 down, else up) |
 *                       | 9.. n x {VNI u32, mcast proxy u8, ARP proxy u8}
 *   7  notification     | 4 code u16 | 6 sub-code u16 | 8 data
 *   11 state query      | 4 TLV type 1 | 6 TLV len 4
 *   12 state report     | 4 TLV type 1 | 6 TLV len 5 | 8 out of sync u8
 *   13 session control  | 4 TLV type 1 | 6 TLV len 9 | 8 op | 9 session ID (4 bytes, echoed)
 *   14 routing domain   | 4 instance | 8 op | 9 ID (16) | 25 global u8           (26 bytes)
 *   15 instance change  | 4 instance | 8 op                                         (9 bytes)
 *   16 global replic.   | 4 instance | 8 activate                                   (9 bytes)
 *   1001 controller IP  | 4 instance | 8 VNI | 12 IPv4                             (16 bytes)
 *
 * Update TLVs (in type 5), offsets from the TLV start; entries to delete
 * come first, the number added follows from the TLV length:
 *   2  VM IPv4       | 4 instance | 8 VNI | 12 numDel u16 | 14 entries of 10 {IPv4, MAC}
 *   3  VM IPv6       | 4 instance | 8 VNI | 12 numDel | 14 entries of 22 {IPv6, MAC}
 *   4  VM MAC        | 4 instance | 8 VNI | 12 numDel | 14 entries of 20 {VM MAC, VTEP MAC, VTEP IPv4, 4 zero}
 *   5  VTEP members  | 4 instance | 8 VNI | 12 numDel | 14 VTEP entries of 19
 *   6  ARP           | 4 instance | 8 VNI | 12 entries of 20 {VM IPv4, VTEP IPv4, VM MAC, VTEP MAC}
 *   7  ND            | 4 instance | 8 VNI | 12 entries of 32 {VM IPv6, VTEP IPv4, VM MAC, VTEP MAC}
 *   9  RD members    | 4 RD ID (16) | 20 instance | 24 global u8 | 25 numDel | 27 VTEP entries of 19
 *   10 RD list       | 4 instance | 8 global u8 | 9 RD IDs of 16
 *   11 BFD sessions  | 4 instance | 8 numDel | 10 entries of 28 {local IPv4, remote IPv4, VNI, RD ID}
 *   12 VTEP groups   | 4 instance | 8 numDel | 10 numAdd | 12 numDel x ID u32 | group records
 *   13 group sync    | 4 instance | 8 skip count | 10 numAdd | 12 skip x 4 bytes | group records
 *   14 group refs    | 4 instance | 8 VNI | 12 numUnref | 14 numUnref x ID u32 | IDs to reference
 * VTEP entry (19): 0 IPv4 | 4 label u32 | 8 segment (4) | 12 MAC | 18 encapsulation (0 VXLAN, 1 STT, 2 Geneve).
 * Group record: 8-byte head {ID u32, attribute u8, attribute u8, u8, member count u8}, then per
 * member 16 bytes {label u32, IPv4, MAC, encapsulation u8, u8}.
 * Query TLVs (in type 6): 4 instance | 8 VNI | 12 addresses (MACs of 6, IPv4s of 4, one IPv6). */
#ifndef OZN_GNL2_CHANNEL_H
#define OZN_GNL2_CHANNEL_H

#define GNL2_CHANNEL_NAME "gnl2_hxklink"

#define GNL2_MSG_HDR_LEN 4u
#define GNL2_TLV_HDR_LEN 4u

/* Message types. */
#define GNL2_MSG_CONFIGURE 2u
#define GNL2_MSG_VNI_MEMBERSHIP 3u
#define GNL2_MSG_LINK_CHANGE 4u
#define GNL2_MSG_UPDATE 5u
#define GNL2_MSG_QUERY 6u
#define GNL2_MSG_NOTIFICATION 7u
#define GNL2_MSG_STATE_QUERY 11u
#define GNL2_MSG_STATE_REPORT 12u
#define GNL2_MSG_SESSION_CTRL 13u
#define GNL2_MSG_RD_MEMBERSHIP 14u
#define GNL2_MSG_INSTANCE_CHANGE 15u
#define GNL2_MSG_GLOBAL_REPLICATION 16u
#define GNL2_MSG_CONTROLLER_IP 1001u

/* Configure items. */
#define GNL2_CFG_MAX_MSG_LEN 1u
#define GNL2_CFG_FREQ_PERIOD 3u
#define GNL2_CFG_FREQ_QUERY 4u
#define GNL2_CFG_FREQ_UPDATE 5u
#define GNL2_CFG_BTE_AGEING 6u
#define GNL2_CFG_ARP_AGEING 7u
#define GNL2_CFG_BFD 8u
#define GNL2_CFG_MCAST_PROXY 257u
#define GNL2_CFG_ARP_PROXY 258u
#define GNL2_CFG_ROUTING_DOMAIN 259u
#define GNL2_CFG_MAC_LIMIT 261u
#define GNL2_CFG_BFD_LEN 59u

/* Update TLVs. */
#define GNL2_TLV_VM_IPV4 2u
#define GNL2_TLV_VM_IPV6 3u
#define GNL2_TLV_VM_MAC 4u
#define GNL2_TLV_VTEP_MEMBERS 5u
#define GNL2_TLV_ARP 6u
#define GNL2_TLV_ND 7u
#define GNL2_TLV_RD_VTEP_MEMBERS 9u
#define GNL2_TLV_RD_LIST 10u
#define GNL2_TLV_BFD_SESSIONS 11u
#define GNL2_TLV_VTEP_GROUPS 12u
#define GNL2_TLV_VTEP_GROUP_SYNC 13u
#define GNL2_TLV_VTEP_GROUP_REFS 14u

/* Query TLVs. */
#define GNL2_QUERY_VM_MAC 4u
#define GNL2_QUERY_ARP 6u
#define GNL2_QUERY_ND 7u

/* Entry sizes. */
#define GNL2_VM_IPV4_ENTRY_LEN 10u
#define GNL2_VM_IPV6_ENTRY_LEN 22u
#define GNL2_VM_MAC_ENTRY_LEN 20u
#define GNL2_VTEP_ENTRY_LEN 19u
#define GNL2_ARP_ENTRY_LEN 20u
#define GNL2_ND_ENTRY_LEN 32u
#define GNL2_BFD_ENTRY_LEN 28u
#define GNL2_VG_HEAD_LEN 8u
#define GNL2_VG_MEMBER_LEN 16u
#define GNL2_VG_MAX_MEMBERS 16u
#define GNL2_UPDATE_HEAD_LEN 14u   /* TLVs 2 to 5 */
#define GNL2_RD_VTEP_HEAD_LEN 27u  /* TLV 9 */

/* State TLV, session control TLV and its operations. */
#define GNL2_STATE_OUT_OF_SYNC 1u
#define GNL2_SESSION_TLV 1u
#define GNL2_SESSION_OPEN 1u
#define GNL2_SESSION_OPEN_ACK 2u
#define GNL2_SESSION_FULL_SYNC_END 3u
#define GNL2_SESSION_CLOSE 4u

#define GNL2_INSTANCE_ANY 0xffffffffu
#define GNL2_VNI_ALL 0xffffffffu

#endif
