// The records in which the container-interface configuration feeds the
// corvane service's container configuration cache: one record per object
// (a logical switch or router port, a VIF), each attribute of it keyed by
// its type.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>

namespace CfgAgent {

// Attribute types (what the record id and the value hold).
constexpr uint16_t CIF_ATTR_VIF_ATTACHMENT = 1;   // port id; LogSwitchPortVifAttachmentMsg
constexpr uint16_t CIF_ATTR_ADDRESS_BINDING = 2;  // port id; LogSwitchPortAddressBindingMsg
constexpr uint16_t CIF_ATTR_LINK_ATTACHMENT = 4;  // port id; LogSwitchPortLinkAttachmentMsg
constexpr uint16_t CIF_ATTR_SWITCH_ID = 8;        // port id; UuidMsg of the logical switch
constexpr uint16_t CIF_ATTR_GATEWAY_SUBNET = 16;  // router port id; IpSubnetAddressMsg
constexpr uint16_t CIF_ATTR_VIF_STATE = 32;       // VIF id or NIC name; VifStateMsg and the VIF info
constexpr uint16_t CIF_ATTR_PARENT_VIF = 64;      // port id; the parent-VIF marker text

constexpr uint32_t CORVANE_VIF_NONE = 0;
constexpr uint32_t CORVANE_VIF_VM = 1;
constexpr uint32_t CORVANE_VIF_HXKNIC = 2;

struct CorvaneVifInfo {
  uint32_t type = CORVANE_VIF_NONE;
  std::string hostSwitchId;
  uint32_t ip = 0;  // host byte order
  uint32_t mask = 0;
  bool operator==(const CorvaneVifInfo&) const = default;
};

struct CifAttribute {
  uint32_t update = 0;  // 1 present, 0 removed
  std::string value;
  CorvaneVifInfo vif;
  bool operator==(const CifAttribute&) const = default;
};

struct CifConfigUpdate {
  std::string id;
  std::map<uint16_t, CifAttribute> attributes;

  // The attribute of that type, a blank one added when absent.
  CifAttribute& operator[](uint16_t type) { return attributes[type]; }
  bool operator==(const CifConfigUpdate&) const = default;
};

// Records are values: appending copies the whole record.
using CifConfigUpdateList = std::list<CifConfigUpdate>;

}  // namespace CfgAgent
