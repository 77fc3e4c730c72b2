// The MAC addresses of a switch's SR-IOV virtual-function ports. Frames of a
// virtual function leave through the NIC without passing the switch; the
// reverse filter recognises them coming back by their source MAC.
//
// Concurrency: lookups by MAC take no lock, inside a read section of the
// core's RCU domain; removed entries are freed after a grace period.
// Updates of one switch are made from its port enable, disable and filter
// paths, which the caller serialises.
#pragma once

#include <cstdint>

#include "hxk/hxk.h"
#include "ozn_hash_common.h"

struct SriovMacEntry {
  ozn_HashRcuLink macLink;  // chain of the MAC table
  ozn_HashLink portLink;    // list of the port table
  uint8_t mac[6];
  uint32_t portID;
  hxk_uint64 rcu;  // handed to the core's deferred free
};

struct SriovMacTables {
  ozn_HashTable* mac = nullptr;   // key: 6-byte MAC, lock-free readers
  ozn_HashTable* port = nullptr;  // key: port ID
};

constexpr uint32_t kSriovBuckets = 2048;

// Registers the entries' deferred free for `module` (once per module).
HXK_ReturnStatus SriovMacRcuRegister(hxk_ModuleID module);
void SriovMacRcuUnregister();
// On failure `which` names the table that could not be made ("MACs" or
// "ports"); nothing stays allocated.
HXK_ReturnStatus SriovMacTablesInit(SriovMacTables* t, hxk_HeapID heap, const char** which);
// Entries still in the tables are freed at once: no reader is left then.
void SriovMacTablesFree(SriovMacTables* t);
// Replaces the port's entry by one with `mac`, or removes it (nullptr).
// HXK_FAILURE when there is nothing to remove.
HXK_ReturnStatus SriovMacTablesUpdate(SriovMacTables* t, uint32_t portID, const uint8_t* mac);
// Inside a read section: the port of the oldest entry with `mac`, or
// HXK_PORT_INVALID-like 0xffffffff.
uint32_t SriovMacTablesLookup(SriovMacTables* t, const uint8_t* mac);
uint32_t SriovMacTablesCount(const SriovMacTables* t);
