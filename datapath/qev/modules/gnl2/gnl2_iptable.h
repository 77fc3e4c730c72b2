// The IP addresses an instance's VM ports own: each binding sits in its
// port's list and in the instance's table (8192 buckets keyed by VNI and
// address), both under the instance's IP table lock.
#pragma once

#include "gnl2_int.h"
#include "ozn_swsec.h"

struct GNL2_IPEntry {
  GNL2_IPEntry* next;  // in the owning port's list
  ozn_HashLink link;
  uint32_t vni;
  uint32_t ip;  // network order; with vni the 8-byte key
  GNL2_Port* port;
  uint8_t flags;
};
struct GNL2_IPv6Entry {
  GNL2_IPv6Entry* next;
  ozn_HashLink link;
  uint32_t vni;
  uint8_t ip[16];  // with vni the 20-byte key
  GNL2_Port* port;
  uint8_t flags;
};
constexpr uint8_t GNL2_IP_STATIC = 0x01;
constexpr uint32_t GNL2_IP_KEY_OFFSET = offsetof(GNL2_IPEntry, vni), GNL2_IP_LINK_OFFSET = offsetof(GNL2_IPEntry, link);
static_assert(offsetof(GNL2_IPv6Entry, vni) == GNL2_IP_KEY_OFFSET &&
              offsetof(GNL2_IPv6Entry, link) == GNL2_IP_LINK_OFFSET && offsetof(GNL2_IPv6Entry, ip) == 28 &&
              offsetof(GNL2_IPEntry, ip) == 28);
constexpr uint32_t GNL2_IP_TABLE_MAX = 16384, GNL2_IPV6_TABLE_MAX = 32768;

// One binding to add or remove; an IPv4 address takes the first 4 bytes.
struct GNL2_IPBindingRequest {
  uint32_t vni;
  uint8_t mac[6];
  uint8_t flags;
  uint8_t addr[16];
  uint8_t cleanup;  // IPv4 insertion: drop a learned twin of another MAC from switch security
};

// With the IP table lock held exclusively (and the port's lock when the
// caller changes a port).
HXK_ReturnStatus GNL2_InsertPortIP(GNL2_Port* port, const GNL2_IPBindingRequest* req);
HXK_ReturnStatus GNL2_InsertPortIPv6(GNL2_Port* port, const GNL2_IPBindingRequest* req);
HXK_ReturnStatus GNL2_RemovePortIP(GNL2_Port* port, const GNL2_IPBindingRequest* req);
HXK_ReturnStatus GNL2_RemovePortIPv6(GNL2_Port* port, const GNL2_IPBindingRequest* req);
// Rules: 0 same entry or same VNI, address and owner MAC; 1 same entry or
// same address and owner; 2 another port's entry with the same VNI,
// address and owner MAC; 3 same entry or same VNI and address. IPv6 takes
// 0 (the entry itself), 2 and 3. A scan of the whole table.
GNL2_IPEntry* GNL2_FindIPHL(ozn_HashTable* table, const GNL2_IPEntry* req, int rule);
GNL2_IPv6Entry* GNL2_FindIPv6HL(ozn_HashTable* table, const GNL2_IPv6Entry* req, int rule);
HXK_ReturnStatus GNL2GetSwSecPortDBEntries(GNL2_Port* port, SwSec_PortDBEntry** entries, uint32_t* count);
bool GNL2_PortCheckDuplicateMAC(GNL2_Port* port);

