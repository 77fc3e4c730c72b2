// How one VIF's discovered-binding list is made: the port-control module's
// snooped bindings, and the guest agent's (tolma) bindings of its DA_VIF
// object while the port's profile enables them.
//
// The module's discovered-bindings record, one property of a VIF element:
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |        type (3, BE)           |  length (BE, header included) |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |  n entries of 34 bytes; bytes after the last whole one ignored |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// An entry (DiscBindingEntry below): isIpv4, 16 address bytes (IPv4 in the
// first four, network order), the MAC, the VLAN (network order, as the
// module writes every channel integer), the discovery method (1 DHCP,
// 2 ARP, 8 ND, 16 DHCPv6) and the time stamp (host order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace CfgAgent {

#pragma pack(push, 1)
struct DiscBindingEntry {
  uint8_t isIpv4;
  uint8_t ipAddr[16];
  uint8_t mac[6];
  uint8_t vlanId[2];
  uint8_t discoveryMethod;
  uint8_t timeStamp[8];
};
struct DiscBindingHeader {
  uint8_t type[2];
  uint8_t length[2];
};
#pragma pack(pop)
static_assert(sizeof(DiscBindingEntry) == 34 && sizeof(DiscBindingHeader) == 4);

// The module keeps no more per VIF.
constexpr size_t KCP_VIFINFO_DISCBINDINGS_MAX = 286;

// Six address bytes, first byte most significant, in the low 48 bits.
uint64_t MacBytesToU64(const uint8_t mac[6]);
void MacU64ToBytes(uint64_t number, uint8_t mac[6]);

bool IsTolmaBinding(const talvor::ozn::velkdb::VifDiscoveredBindingMsg& binding);

// Appends the record's bindings. A record shorter than its header, or whose
// length field is below 4 or beyond the bytes given, is refused (false,
// nothing appended); what the length field covers is all that is read.
bool DecodeDiscBindings(const uint8_t* record, size_t size, talvor::ozn::velkdb::VifStateMsg& out);

// Appends the DA_VIF object's tolma bindings of the enabled families,
// stamped `nowMs`; bindings without MAC or with a type other than the two
// tolma types are left out.
void AddTolmaBindings(const talvor::ozn::velkdb::DaVifMsg& daVif, bool v4, bool v6, uint64_t nowMs,
                      talvor::ozn::velkdb::VifStateMsg& out);
// Appends the snooped (or the tolma) bindings of `from`, in order.
void AddSnoopedBindings(const talvor::ozn::velkdb::VifStateMsg& from, talvor::ozn::velkdb::VifStateMsg& out);
void AddTolmaBindingsOf(const talvor::ozn::velkdb::VifStateMsg& from, talvor::ozn::velkdb::VifStateMsg& out);

}  // namespace CfgAgent
