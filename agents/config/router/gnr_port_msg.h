// LIF UPDATE records of router ports: the layout the router module walks
// and the builders of one add or one delete. Big-endian; every byte the
// builders do not set is zero.
//
// Record head (GnrLifUpdateHead of gnr_msg.h): type 4, length, kernel
// router id, added count, removed count, connections (0), reserved.
//
// Added LIF entry, fixed part (142 bytes, record offsets 12 to 153):
// +---------------------------------------------------------------+
// |            lifName: the port's id text (64 bytes)             |
// +---------------------------------------------------------------+
// |          marrowId: the host switch name (48 bytes)            |
// +---------------+---------------+-------------------------------+
// |    lifType    |     numIp     |           lifFlags            |
// +---------------+---------------+-------------------------------+
// |                 lifId (VNI, or VLAN id)                       |
// +---------------------------------------------------------------+
// |                             mtu                               |
// +---------------------------------------------------------------+
// |                           reserved                            |
// +---------------------------------------------------------------+
// |                      MAC address (6 bytes) ...                |
// +-------------------------------+---------------+---------------+
// |          ... MAC              |   urpfMode    |   reserved    |
// +-------------------------------+---------------+---------------+
// |        vxlanMulticastIp (the replication code)                |
// +-------------------------------+-------------------------------+
// |     routing policy count      |
// +-------------------------------+
// Then numIp 21-byte address slots, the DHCP relay section (flag 0x0010),
// the NDRA section (flag 0x0080) and one section per routing policy.
//
// Removed LIF entry (120 bytes): lifName, then 56 zero bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "agents/config/router/gnr_instance.h"
#include "agents/config/router/gnr_msg.h"
#include "talvor/ozn/velkdb/velkdb_schema_l3.pb.h"

namespace CfgAgent {

constexpr size_t GNR_MARROW_ID_LEN = 48;
constexpr size_t GNR_DOMAIN_NAME_LEN = 255;

enum GnrLifType : uint8_t { GNR_LIF_TYPE_INVALID = 0, GNR_LIF_TYPE_VLAN = 1, GNR_LIF_TYPE_OVERLAY = 2 };

enum GnrLifFlag : uint16_t {
  GNR_LIF_UPLINK = 0x0001,
  GNR_LIF_DOWNLINK = 0x0002,
  GNR_LIF_BACKPLANE = 0x0004,
  GNR_LIF_LINKED = 0x0008,
  GNR_LIF_DHCP_RELAY = 0x0010,
  GNR_LIF_NDRA = 0x0080,
  GNR_LIF_OVERLAY_CP = 0x0200,  // always set
  GNR_LIF_MULTICAST = 0x2000,
};

// Address family codes of router records.
constexpr uint8_t GNR_AF_IPV4 = 2;
constexpr uint8_t GNR_AF_IPV6 = 24;

struct __attribute__((packed)) GnrLifAddEntry {
  char lifName[GNR_NAME_LEN];
  char marrowId[GNR_MARROW_ID_LEN];
  uint8_t lifType;
  uint8_t numIp;
  uint16_t lifFlags;
  uint32_t lifId;
  uint32_t mtu;
  uint32_t reserved1;
  uint8_t mac[6];
  uint8_t urpfMode;
  uint8_t reserved2;
  uint32_t vxlanMulticastIp;
  uint16_t numRoutingPolicies;
};
static_assert(sizeof(GnrLifAddEntry) == 142);

struct __attribute__((packed)) GnrLifDelEntry {
  char lifName[GNR_NAME_LEN];
  uint8_t reserved[56];
};
static_assert(sizeof(GnrLifDelEntry) == 120);

// An address slot: family, then the IPv4 netmask or the IPv6 prefix length,
// then the address (IPv4 in the first 4 bytes).
struct __attribute__((packed)) GnrLifIpAddEntry {
  uint8_t family;
  uint32_t mask;
  uint8_t addr[16];
};
static_assert(sizeof(GnrLifIpAddEntry) == 21);

// DHCP relay section: {u8 count, 3 zero bytes} then the servers.
struct __attribute__((packed)) GnrDhcpRelayHead {
  uint8_t numServers;
  uint8_t reserved[3];
};
struct __attribute__((packed)) GnrDhcpRelayServer {
  uint8_t family;
  uint8_t addr[16];
};
static_assert(sizeof(GnrDhcpRelayHead) == 4 && sizeof(GnrDhcpRelayServer) == 17);

// NDRA section: the fixed fields, then the domain and DNS entries.
struct __attribute__((packed)) GnrNdraHead {
  uint8_t raMode;
  uint32_t prefixPreferredLifetime;
  uint32_t prefixValidLifetime;
  uint32_t hopLimit;
  uint32_t raInterval;
  uint32_t routerLifetime;
  uint32_t reachableTime;
  uint32_t retransmitTime;
  uint8_t numDomainNames;
  uint8_t numDnsServers;
};
struct __attribute__((packed)) GnrNdraDomain {
  char domainName[GNR_DOMAIN_NAME_LEN];
  uint32_t lifetime;
};
struct __attribute__((packed)) GnrNdraDnsServer {
  uint8_t addr[16];
  uint32_t lifetime;
};
static_assert(sizeof(GnrNdraHead) == 31 && sizeof(GnrNdraDomain) == 259 && sizeof(GnrNdraDnsServer) == 20);

// Routing policy section: {u8 type, u16 pair count} then the pairs.
struct __attribute__((packed)) GnrRoutingPolicyHead {
  uint8_t policyType;
  uint16_t numPairs;
};
struct __attribute__((packed)) GnrPolicyPair {
  uint32_t prefixListIndex;
  uint8_t nextHopType;
  uint8_t nextHop[16];
};
static_assert(sizeof(GnrRoutingPolicyHead) == 3 && sizeof(GnrPolicyPair) == 21);

// What an add takes from other objects than the port itself.
struct GnrLifFacts {
  uint32_t gnrId = 0;
  std::string marrowId;  // the host switch name
  uint8_t lifType = GNR_LIF_TYPE_INVALID;
  uint32_t lifId = 0;
  uint32_t replicationCode = 0;
  const talvor::ozn::velkdb::NdraProfileConfigMsg* ndra = nullptr;  // null: no section
  // Serialized prefix-list id to its index.
  std::map<std::string, uint32_t> prefixListIndexes;
};

// Why a port's add record cannot be built (empty: it can). Counts that do
// not fit their fields, a record longer than an UPDATE could carry, names
// longer than their fields.
std::string LifAddRefusal(const talvor::ozn::velkdb::LogRouterPortConfigMsg& port, const GnrLifFacts& facts);

// The add record; the port must have passed LifAddRefusal. Logs what it
// writes and every value it leaves out.
uint8_t* BuildLifAdd(const talvor::ozn::velkdb::LogRouterPortConfigMsg& port, const GnrLifFacts& facts);
uint8_t* BuildLifDelete(uint32_t gnrId, const std::string& lifName);

}  // namespace CfgAgent
