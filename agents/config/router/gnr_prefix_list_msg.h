// PrefixList UPDATE records: the whole content of one prefix list, which
// the router module keeps as the policy table of the list's index and
// replaces with every record. Big-endian; zero-filled.
//
// Record head (74 bytes; the entries follow):
// +-------------------------------+-------------------------------+
// |           type 30             |   length (74 + 19 * count)    |
// +-------------------------------+-------------------------------+
// |      name: the list's id text, NUL-filled (64 bytes)          |
// +---------------------------------------------------------------+
// |                            index                              |
// +-------------------------------+-------------------------------+
// |         entry count           |
// +-------------------------------+
//
// Entry (19 bytes):
// +---------------+---------------+---------------+---------------+
// |    action     |    family     | prefix length | address ...   |
// +---------------+---------------+---------------+---------------+
// ... 16 address bytes (IPv4 in the first 4, the rest zero).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "agents/config/router/gnr_instance.h"
#include "agents/config/router/gnr_msg.h"
#include "talvor/ozn/velkdb/velkdb_schema_l3.pb.h"

namespace CfgAgent {

struct __attribute__((packed)) GnrPrefixListHead {
  GnrTlvHeader header;
  char name[GNR_NAME_LEN];
  uint32_t index;
  uint16_t numEntries;
};
static_assert(sizeof(GnrPrefixListHead) == 74);

struct __attribute__((packed)) GnrPrefixListEntry {
  uint8_t action;
  uint8_t family;
  uint8_t prefixLength;
  uint8_t addr[16];
};
static_assert(sizeof(GnrPrefixListEntry) == 19);

// A record is the whole list, so a longer list cannot be split: each part
// would replace the table. The bound keeps the length field and the
// UPDATE around it within 16 bits.
constexpr size_t GNR_PREFIX_LIST_MAX_ENTRIES =
    (UINT16_MAX - GNR_HEADER_LEN - sizeof(GnrPrefixListHead)) / sizeof(GnrPrefixListEntry);

// The module's code of an entry action; an unknown value is logged and
// gives 0.
uint8_t GnrPrefixActionOf(int32_t action);

// Why the list's record cannot be built (empty: it can): more entries
// than one record holds, or a prefix length its byte does not hold.
std::string PrefixListRefusal(const talvor::ozn::velkdb::PrefixListMsg& list);

// The record; the list must have passed PrefixListRefusal.
uint8_t* BuildPrefixListUpdate(const talvor::ozn::velkdb::PrefixListMsg& list);

}  // namespace CfgAgent
