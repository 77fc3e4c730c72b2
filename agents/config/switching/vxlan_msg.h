// The overlay channel's messages on the agent's side: type and item codes,
// field helpers, the receive check, the builders of the agent's messages,
// the entry converters to and from store messages, and the text dump.
//
// Every integer is big-endian; bodies are packed. Message: u16 type, u16
// total length (header included). Containers (2, 5, 6, 11, 12, 13) hold
// elements from offset 4: u16 type, u16 length (its head included).
//
//   3  VNI membership | 4 switch | 8 VNI | 12 op (1 join)                     13
//   4  link change    | 4 switch | 8 op (0 up, 1 down) | 9.. {VNI, mcast, arp}  9 + 6n
//   11 state query    | 4 {1, 4}                                              8
//   12 state report   | 4 {1, 5} | 8 out of sync                               9
//   13 session ctrl   | 4 {1, 9} | 8 control | 9 session id                    13
//   14 RD membership  | 4 switch | 8 op | 9 RD id (16) | 25 global             26
//   15 instance change| 4 switch | 8 op (1 join)                              9
//   16 global replic. | 4 switch | 8 enable                                   9
//   1001 controller IP| 4 switch | 8 VNI | 12 IPv4                            16
// Update items (in 5), offsets in the element:
//   2 VM IP, 3 VM IPv6, 4 VM MAC, 5 VTEP | 4 switch | 8 VNI | 12 removed u16 | 14 entries
//   6 ARP, 7 ND                          | 4 switch | 8 VNI | 12 entries
//   9 RD VTEP  | 4 RD id | 20 switch | 24 global | 25 removed | 27 entries of 19
//   10 RD list | 4 switch | 8 global list | 9 RD ids of 16
//   12 VTEP group | 4 switch | 8 deleted | 10 updated | 12 deleted ids | records
//   14 group refs | 4 switch | 8 VNI | 12 disconnect count | 14 ids
// Entries: VM IP {IPv4, MAC} 10; VM IPv6 {IPv6, MAC} 22; VM MAC {MAC, VTEP MAC,
// VTEP IPv4, group label} 20; VTEP {IPv4, label, segment, MAC, encap} 19;
// ARP {IPv4, VTEP IPv4, MAC, VTEP MAC} 20; ND {IPv6, VTEP IPv4, MAC, VTEP MAC} 32.
//
// Builders return one whole message in an XMalloc buffer (never null); the
// buffer passes to whoever sends it. Readers never read outside the bytes
// they are given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "talvor/ozn/velkdb/velkdb_schema_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace CfgAgent {

enum VxlanMsgType : uint16_t {
  VXLAN_MSG_INIT = 1,
  VXLAN_MSG_CONFIG = 2,
  VXLAN_MSG_VNI_MEMBERSHIP = 3,
  VXLAN_MSG_LINK_CHANGE = 4,
  VXLAN_MSG_UPDATE = 5,
  VXLAN_MSG_QUERY = 6,
  VXLAN_MSG_NOTIFICATION = 7,
  VXLAN_MSG_STATE_QUERY = 11,
  VXLAN_MSG_STATE_REPORT = 12,
  VXLAN_MSG_SESSION_CTRL = 13,
  VXLAN_MSG_RD_MEMBERSHIP = 14,
  VXLAN_MSG_INSTANCE_CHANGE = 15,
  VXLAN_MSG_GLOBAL_REPLICATION = 16,
  VXLAN_MSG_CONTROLLER_IP = 1001,
};

enum VxlanSessionCtrlType : uint8_t {
  VXLAN_SESSION_OPEN = 1,
  VXLAN_SESSION_OPEN_ACK = 2,
  VXLAN_SESSION_FULL_SYNC_END = 3,
  VXLAN_SESSION_CLOSE = 4,
};
constexpr uint16_t VXLAN_SESSION_L2_MAPPING = 1;
constexpr uint16_t VXLAN_STATE_OUT_OF_SYNC = 1;

enum VxlanCfgItem : uint16_t {
  VXLAN_CFG_MAX_MSG_LEN = 1,
  VXLAN_CFG_FREQ_PERIOD = 3,
  VXLAN_CFG_FREQ_QUERY = 4,
  VXLAN_CFG_FREQ_UPDATE = 5,
  VXLAN_CFG_BTE_AGEING = 6,
  VXLAN_CFG_ARP_AGEING = 7,
  VXLAN_CFG_BFD = 8,
  VXLAN_CFG_MCAST_PROXY = 257,
  VXLAN_CFG_ARP_PROXY = 258,
  VXLAN_CFG_ROUTING_DOMAIN = 259,
  VXLAN_CFG_MAC_LIMIT = 261,
};

enum VxlanUpdateItem : uint16_t {
  VXLAN_UPDATE_VM_IP = 2,
  VXLAN_UPDATE_VM_IPV6 = 3,
  VXLAN_UPDATE_VM_MAC = 4,
  VXLAN_UPDATE_VTEP = 5,
  VXLAN_UPDATE_ARP = 6,
  VXLAN_UPDATE_ND = 7,
  VXLAN_UPDATE_VIF = 8,
  VXLAN_UPDATE_RD_VTEP = 9,
  VXLAN_UPDATE_RD_LIST = 10,
  VXLAN_UPDATE_BFD_SESSION = 11,
  VXLAN_UPDATE_VTEP_GROUP = 12,
  VXLAN_UPDATE_VTEP_GROUP_FULL_SYNC = 13,
  VXLAN_UPDATE_VTEP_GROUP_REF = 14,
};

enum VxlanQueryItem : uint16_t { VXLAN_QUERY_VM_MAC = 4, VXLAN_QUERY_ARP = 6, VXLAN_QUERY_ND = 7 };

enum VxlanEncapType : uint8_t { VXLAN_ENCAP_VXLAN = 0, VXLAN_ENCAP_VXSTT = 1, VXLAN_ENCAP_GENEVE = 2 };

constexpr size_t VXLAN_HDR_LEN = 4;
constexpr size_t VXLAN_VM_IP_ENTRY_LEN = 10;
constexpr size_t VXLAN_VM_IPV6_ENTRY_LEN = 22;
constexpr size_t VXLAN_VM_MAC_ENTRY_LEN = 20;
constexpr size_t VXLAN_VTEP_ENTRY_LEN = 19;
constexpr size_t VXLAN_ARP_ENTRY_LEN = 20;
constexpr size_t VXLAN_ND_ENTRY_LEN = 32;
constexpr size_t VXLAN_INIT_CONFIG_LEN = 40;
constexpr size_t VXLAN_VTEP_GROUP_MAX_MEMBERS = 16;
// The routing-domain identifiers one list item holds: its u16 length (9 +
// 16 n) and its message's (13 + 16 n) must stay within 65535.
constexpr size_t VXLAN_RD_LIST_MAX_IDS = (65535 - 13) / 16;

// ---- field helpers ---------------------------------------------------------------

inline uint16_t VxlanGet16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t VxlanGet32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void VxlanPut16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void VxlanPut32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline uint16_t VxlanMsgType(const uint8_t* m) { return VxlanGet16(m); }
inline uint16_t VxlanMsgLength(const uint8_t* m) { return VxlanGet16(m + 2); }
inline void VxlanSetMsgLength(uint8_t* m, uint16_t len) { VxlanPut16(m + 2, len); }
inline uint16_t VxlanPayloadLength(const uint8_t* m) {
  return VxlanMsgLength(m) >= VXLAN_HDR_LEN ? static_cast<uint16_t>(VxlanMsgLength(m) - VXLAN_HDR_LEN) : 0;
}
// The element after `elem` when it starts before the message's end, else null.
const uint8_t* VxlanNextElement(const uint8_t* msg, const uint8_t* elem);

// Added-entry counts of an item of a checked message (truncating).
uint32_t VxlanVmIpAddedCount(const uint8_t* item);
uint32_t VxlanVmMacAddedCount(const uint8_t* item);
const uint8_t* VxlanVmMacAddedEntries(const uint8_t* item);
uint32_t VxlanVtepAddedCount(const uint8_t* item);
uint32_t VxlanRdVtepAddedCount(const uint8_t* item);

// Null when a message from the module can be read whole: its length field
// is `len`, every element of a container lies inside it with a length of at
// least 4, and every counted update item's removals fit its entries. Else
// why not. The fixed bodies the handlers name are theirs to check.
const char* VxlanCheckMessage(const uint8_t* msg, size_t len);

// ---- store values ------------------------------------------------------------------

// IPv4 of an IpAddressMsg (host-order number) on the wire and back.
void PutIpv4(uint8_t* p, uint32_t hostOrder);
uint32_t GetIpv4(const uint8_t* p);
void PutMac(uint8_t* p, uint64_t mac);
uint64_t GetMac(const uint8_t* p);
// `left` then `right`, each as 8 big-endian bytes.
void UuidToBytes(const talvor::ozn::velkdb::UuidMsg& id, uint8_t* out);
talvor::ozn::velkdb::UuidMsg BytesToUuid(const uint8_t* p);
// 8-4-4-4-12 hexadecimal of 16 wire bytes.
std::string UuidBytesText(const uint8_t* p);

void VmIpEntryToIpEntryMsg(const uint8_t* entry, talvor::ozn::velkdb::LogSwitchIpEntryMsg* out);
void VmIpv6EntryToIpEntryMsg(const uint8_t* entry, talvor::ozn::velkdb::LogSwitchIpEntryMsg* out);
void VmMacEntryToMacEntryMsg(const uint8_t* entry, talvor::ozn::velkdb::LogSwitchMacEntryMsg* out);
void VtepEntryToVtepEntryMsg(const uint8_t* entry, talvor::ozn::velkdb::LogSwitchVtepEntryMsg* out);
// The encapsulation byte of a store VTEP's binding type; false when the
// binding has none.
bool VtepEncap(const talvor::ozn::velkdb::LogSwitchVtepEntryMsg& vtep, uint8_t* encap);
// Writes the 19-byte entry (IP, label, segment and MAC first); false, with
// error LCP00019, when the binding type has no encapsulation.
bool FillVtepEntry(uint8_t* out, const talvor::ozn::velkdb::LogSwitchVtepEntryMsg& vtep);
// A VM MAC entry: directly behind its VTEP (group label 0) or behind a
// VTEP group (VTEP IP 0, VTEP MAC all ones, the label).
void FillVmMacEntry(uint8_t* out, const talvor::ozn::velkdb::LogSwitchMacEntryMsg& mac);

// ---- builders ------------------------------------------------------------------------

struct VxlanInitConfig {
  uint16_t maxMsgLen = 4085;
  uint16_t freqPeriod = 1000;
  uint16_t freqQuery = 100;
  uint16_t freqUpdate = 20;
  uint16_t bteAgeing = 720;
  uint16_t arpAgeing = 600;
};

uint8_t* BuildInitConfigMsg(const VxlanInitConfig& cfg);
uint8_t* BuildSessionCtrlMsg(uint16_t itemType, uint8_t control, uint32_t sessionId);
uint8_t* BuildStateQueryMsg();
uint8_t* BuildVniJoinMsg(uint32_t vni, uint32_t switchId);
uint8_t* BuildLinkChangeMsg(uint32_t vni, uint32_t switchId, bool controllerConnected);
uint8_t* BuildGlobalReplicationMsg(uint32_t switchId, uint32_t enable);
uint8_t* BuildControllerIpMsg(uint32_t vni, uint32_t switchId, uint32_t controllerIpv4);
uint8_t* BuildRdMembershipMsg(const talvor::ozn::velkdb::UuidMsg& rd, uint8_t op, uint32_t switchId, uint8_t global);
uint8_t* BuildRdIdConfigMsg(uint32_t vni, uint32_t switchId, const talvor::ozn::velkdb::UuidMsg& rd);
uint8_t* BuildMacLimitConfigMsg(uint32_t vni, uint32_t switchId, uint32_t limit);
// One Update holding one routing-domain list item (global flag 0).
uint8_t* BuildRdListMsg(uint32_t switchId, const talvor::ozn::velkdb::UuidMsg* ids, size_t count);
// An update item wrapped into its own Update message.
uint8_t* WrapUpdateItem(const uint8_t* item);

// ---- text dump ----------------------------------------------------------------------

// "VXLAN Message\n" and the message's entries, at most 511 characters; an
// entry that does not fit ends the text.
std::string VxlanMessageText(const uint8_t* msg, size_t len);
// Logs the dump at `level` when the agent's level admits it.
void LogVxlanMessage(int level, const uint8_t* msg, size_t len);
inline void LogVxlanMessage(int level, const uint8_t* msg) { LogVxlanMessage(level, msg, VxlanMsgLength(msg)); }

}  // namespace CfgAgent
