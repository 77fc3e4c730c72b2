// Arp Table Update records: the proxy-ARP entries of one router port's
// LIF that the module adds and removes. Big-endian; every byte the
// builders do not set is zero.
//
// Record head (76 bytes; the entries follow, deleted ones first):
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-------------------------------+-------------------------------+
// |           type 25             |  length 76 + 23 x (del + add) |
// +-------------------------------+-------------------------------+
// |                       kernel router id                        |
// +---------------------------------------------------------------+
// |      interface name: the router port's id text (64 bytes)     |
// +-------------------------------+-------------------------------+
// |        deleted count          |          added count          |
// +-------------------------------+-------------------------------+
//
// Entry (23 bytes):
// +---------------+-----------------------------------------------+
// |    family     |  address (16 bytes; IPv4 in the first 4) ...  |
// +---------------+-----------------------------------------------+
// |  ... address  |             MAC, first octet first (6)        |
// +---------------+-----------------------------------------------+
// The module keys its entries by family and address; it takes the MAC it
// answers with from the LIF's connection, never from the entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agents/config/router/gnr_instance.h"
#include "agents/config/router/gnr_msg.h"
#include "talvor/ozn/velkdb/velkdb_schema_l3.pb.h"

namespace CfgAgent {

struct __attribute__((packed)) GnrArpTableUpdateHead {
  GnrTlvHeader header;
  uint32_t gnrId;
  char lifName[GNR_NAME_LEN];
  uint16_t numDeleted;
  uint16_t numAdded;
};
static_assert(sizeof(GnrArpTableUpdateHead) == 76);

struct __attribute__((packed)) GnrArpEntry {
  uint8_t family;
  uint8_t address[16];
  uint8_t mac[6];
};
static_assert(sizeof(GnrArpEntry) == 23);

// The most entries a record carries so that it fits one UPDATE alone; a
// table of more travels in several records.
constexpr size_t GNR_ARP_MAX_ENTRIES =
    (GNR_MAX_UPDATE_LEN - GNR_HEADER_LEN - sizeof(GnrArpTableUpdateHead)) / sizeof(GnrArpEntry);
static_assert(GNR_ARP_MAX_ENTRIES == 174);

// Writes the family and address of `ip` and its text. False (logged) when
// `ip` holds neither an IPv4 address nor 16 IPv6 bytes: the module would
// key the entry by bytes it was never given.
bool GNRArpConvertIpFromPB(GnrArpEntry& entry, const talvor::ozn::velkdb::IpAddressMsg& ip, std::string& text);

// The records of every entry of `config`, for the router port it names:
// all added (`add`) or all deleted. None when no entry can be encoded.
// The caller owns the records.
std::vector<uint8_t*> GNRArpTableUpdatePB2TLV(uint32_t gnrId, const talvor::ozn::velkdb::ArpTableConfigMsg& config,
                                              bool add);
// The records of the entries of `deleted` (MAC zero) and then of `added`
// for `routerPort`; only the entry lists of the two are read.
std::vector<uint8_t*> GNRArpUpdatePB2TLV(uint32_t gnrId, const UuidMsg& routerPort,
                                         const talvor::ozn::velkdb::ArpTableConfigMsg& added,
                                         const talvor::ozn::velkdb::ArpTableConfigMsg& deleted);

}  // namespace CfgAgent
