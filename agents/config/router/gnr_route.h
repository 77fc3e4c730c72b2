// Routes of the store's fibs as the router module's route records: the
// ROUTE UPDATE record (type 5) that adds or deletes whole routes and the
// ROUTE NH UPDATE record (type 20) that adds and deletes next hops of a
// route the module has. Big-endian; every byte the builders do not set is
// zero. A route's family comes from its prefix (IPv4 when it has `ipv4`,
// else IPv6 when it has `ipv6`); its destination and every next-hop
// address take 4 or 16 bytes by that family.
//
// Next-hop entry (66 bytes and the address: 70 for IPv4, 82 for IPv6):
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +---------------+-----------------------------------------------+
// |     type      |   egress interface: the router port's id      |
// +---------------+     text, NUL-filled (64 bytes) ...           |
// |                                                               |
// +---------------+-----------------------------------------------+
// |    ... name   | addr length   |  address (4 or 16 bytes) ...  |
// +---------------+---------------+-------------------------------+
//
// ROUTE UPDATE record, add form (one route):
// +-------------------------------+-------------------------------+
// |            type 5             |            length             |
// +-------------------------------+-------------------------------+
// |                       kernel router id                        |
// +-------------------------------+-------------------------------+
// |         removed (0)           |          added (1)            |
// +---------------+---------------+---------------+---------------+
// | entry length  | attributes 1  |    family     | sub-family 1  |
// +---------------+---------------+---------------+---------------+
// |           flags (0)           | prefix length | destination...|
// +---------------+---------------+---------------+---------------+
// | attr type 3   | attr length   |   reserved    |   next hops   |
// +---------------+---------------+---------------+---------------+
// then the next-hop entries. The entry and attribute lengths are one byte
// and keep the low 8 bits of the true length: the module counts the next
// hops instead.
//
// ROUTE UPDATE record, delete form (one route, 20 or 32 bytes): the same
// head with removed 1 and added 0, then
// +---------------+---------------+---------------+---------------+
// | entry len 8/20|    family     | sub-family 1  | prefix length |
// +---------------+---------------+---------------+---------------+
// |                  destination (4 or 16 bytes)                  |
// +---------------------------------------------------------------+
//
// ROUTE NH UPDATE record (one route):
// +-------------------------------+-------------------------------+
// |            type 20            |            length             |
// +-------------------------------+-------------------------------+
// |                       kernel router id                        |
// +-------------------------------+-------------------------------+
// |          routes (1)           |           reserved            |
// +---------------+---------------+---------------+---------------+
// | entry length  |    family     | sub-family 1  | prefix length |
// +---------------+---------------+---------------+---------------+
// |   added n.h.  |  deleted n.h. |           reserved            |
// +---------------+---------------+-------------------------------+
// |                  destination (4 or 16 bytes)                  |
// +---------------------------------------------------------------+
// then the added next-hop entries and the deleted ones; a deleted next hop
// carries its type and address only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "agents/config/router/gnr_instance.h"
#include "agents/config/router/gnr_msg.h"
#include "agents/config/router/gnr_port_msg.h"  // the family codes
#include "talvor/ozn/velkdb/velkdb_schema_l3.pb.h"

namespace CfgAgent {

enum GnrNextHopType : uint8_t { GNR_NH_GATEWAY = 1, GNR_NH_INTERFACE = 3, GNR_NH_NULL = 4 };
constexpr uint8_t GNR_ROUTE_ATTR_NEXT_HOPS = 3;
constexpr uint8_t GNR_SAFI_UNICAST = 1;

struct __attribute__((packed)) GnrRouteNextHopHead {
  uint8_t type;
  char lifName[GNR_NAME_LEN];
  uint8_t addrLen;
};
static_assert(sizeof(GnrRouteNextHopHead) == 66);

struct __attribute__((packed)) GnrRouteAddEntryHead {
  uint8_t entryLen;
  uint8_t numAttr;
  uint8_t afi;
  uint8_t safi;
  uint16_t flags;
  uint8_t prefixLen;
};
static_assert(sizeof(GnrRouteAddEntryHead) == 7);

struct __attribute__((packed)) GnrRouteAttrHead {
  uint8_t type;
  uint8_t length;
  uint8_t reserved;
  uint8_t numNextHops;
};
static_assert(sizeof(GnrRouteAttrHead) == 4);

struct __attribute__((packed)) GnrRouteDelEntryHead {
  uint8_t entryLen;
  uint8_t afi;
  uint8_t safi;
  uint8_t prefixLen;
};
static_assert(sizeof(GnrRouteDelEntryHead) == 4);

struct __attribute__((packed)) GnrRouteNhUpdateHead {
  GnrTlvHeader header;
  uint32_t gnrId;
  uint16_t numRoutes;
  uint16_t reserved;
};
static_assert(sizeof(GnrRouteNhUpdateHead) == 12);

struct __attribute__((packed)) GnrRouteNhEntryHead {
  uint8_t entryLen;
  uint8_t afi;
  uint8_t safi;
  uint8_t prefixLen;
  uint8_t numAdd;
  uint8_t numDel;
  uint16_t reserved;
};
static_assert(sizeof(GnrRouteNhEntryHead) == 8);

// The most next hops one record carries so that it fits an UPDATE of
// GNR_MAX_UPDATE_LEN bytes on its own (added and deleted ones together in
// a ROUTE NH UPDATE record): 58 for IPv4, 49 for IPv6.
size_t GnrRouteAddMaxNextHops(bool ipv6);
size_t GnrRouteNhUpdateMaxNextHops(bool ipv6);

// One record each, or null: a prefix without address family (warned), or
// more next hops than the record's one-byte counts hold (error line). A
// record may be longer than an UPDATE of GNR_MAX_UPDATE_LEN bytes.
uint8_t* GNRRouteAddPB2TLV(uint32_t gnrId, const talvor::ozn::velkdb::FibMsg& fib);
uint8_t* GNRRouteDelPB2TLV(uint32_t gnrId, const talvor::ozn::velkdb::IpPrefixMsg& prefix);
// Only the `nh` lists of `added` and `deleted` are read.
uint8_t* GNRRouteNHUpdatePB2TLV(uint32_t gnrId, const talvor::ozn::velkdb::IpPrefixMsg& prefix,
                                const talvor::ozn::velkdb::FibMsg& added, const talvor::ozn::velkdb::FibMsg& deleted);

// The records of a route of any size, each fitting an UPDATE: an add
// record with the first next hops, then ROUTE NH UPDATE records adding the
// rest; and next-hop changes in records of added next hops first, then
// deleted ones, in their order. Empty for a prefix without family.
std::vector<uint8_t*> BuildRouteAddRecords(uint32_t gnrId, const talvor::ozn::velkdb::FibMsg& fib);
std::vector<uint8_t*> BuildRouteNhUpdateRecords(uint32_t gnrId, const talvor::ozn::velkdb::IpPrefixMsg& prefix,
                                                const talvor::ozn::velkdb::FibMsg& added,
                                                const talvor::ozn::velkdb::FibMsg& deleted);

}  // namespace CfgAgent
