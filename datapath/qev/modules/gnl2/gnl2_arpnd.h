// The ARP and ND tables of a logical network: IP-to-MAC bindings asked of
// the controller, and the VM requests waiting for an answer.
//
// Concurrency: each table has its own reader-writer lock (the switch's
// arpLock / ndLock). A lookup reads under the read lock and, on a miss,
// takes the write lock and searches again. Held requests of every network
// share the module-wide counts, changed atomically. Waiters handed back by
// learning are the caller's: it answers and frees them (GNL2_FreeWaiters).
#pragma once

#include <atomic>
#include <cstdint>

#include "gnl2_int.h"

// Entry flags (both tables).
constexpr uint8_t GNL2_ARP_RESOLVED = 0x01, GNL2_ARP_NEGATIVE = 0x02, GNL2_ARP_HIT = 0x04, GNL2_ARP_FRESH = 0x08,
                  GNL2_ARP_AGED = 0x10;
constexpr uint32_t GNL2_ARP_BUCKETS = 128, GNL2_ND_BUCKETS = 256;
constexpr uint16_t GNL2_ARPND_MAX_ENTRIES = 1024;
constexpr uint64_t GNL2_ARPND_MAX_REQUESTS = 256;
constexpr uint64_t GNL2_ARPND_QUERY_TIMEOUT_MS = 1000;

// Learning modes.
constexpr uint32_t GNL2_LEARN_ANSWER = 0, GNL2_LEARN_REFRESH = 2;

// Why a held request is dropped.
enum GNL2_ArpDropReason : uint32_t {
  GNL2_ARPDROP_TIMEOUT = 1,
  GNL2_ARPDROP_EXPIRED = 2,
  GNL2_ARPDROP_DELETED = 3,
  GNL2_ARPDROP_PORT_GONE = 4,
  GNL2_ARPDROP_RESET = 5,
  GNL2_ARPDROP_SWITCH_GONE = 6,
};

constexpr uint32_t GNL2_TF_META_LEN = 16;

// A held request; `ip` is the requester's (IPv4 in the first 4 bytes,
// network order, or IPv6). A traced request keeps its round identifier in
// `tfMeta`, a heap copy freed with the request.
struct GNL2_ArpWaiter {
  GNL2_ArpWaiter* next;
  uint8_t ip[16];
  uint8_t mac[6];
  uint32_t portID;
  uint64_t txAttr;
  uint8_t* tfMeta;
};

struct GNL2_ArpNdEntry {
  GNL2_ArpNdEntry* next;
  GNL2_ArpWaiter* waiters;  // in arrival order
  uint64_t queryMs;
  uint8_t ip[16];  // IPv4 in the first 4 bytes
  uint8_t mac[6];
  uint8_t flags;
};

struct GNL2_ArpNdStats {
  uint64_t answered, negative, held, queryTimeouts, acquireFails, learned, negativeAnswers, learnMisses,
      manualFails, aged, agingQueries, agingDrops;
};

struct GNL2_ArpNdTable {
  GNL2_ArpNdEntry* buckets[GNL2_ND_BUCKETS];
  uint16_t count;
  uint32_t tick;
  GNL2_ArpNdStats stats;
};

struct GNL2_ArpNdTables {
  GNL2_ArpNdTable arp, nd;
};

// Live-upgrade records and dump items, packed as the upgrade image keeps them.
#pragma pack(push, 1)
struct GNL2_ARPRecord {
  uint64_t queryMs;
  uint32_t ip;
  uint8_t mac[6];
  uint8_t flags;
};
struct GNL2_NDRecord {
  uint64_t queryMs;
  uint8_t ip[16];
  uint8_t mac[6];
  uint8_t flags;
  uint8_t unused;
};
struct GNL2_ARPDumpItem {
  uint32_t ip;
  uint8_t mac[6];
  uint8_t flags;
};
struct GNL2_NDDumpItem {
  uint8_t ip[16];
  uint8_t mac[6];
  uint8_t flags;
  uint8_t unused;
};
#pragma pack(pop)
static_assert(sizeof(GNL2_ARPRecord) == 19 && sizeof(GNL2_NDRecord) == 32);
static_assert(sizeof(GNL2_ARPDumpItem) == 11 && sizeof(GNL2_NDDumpItem) == 24);

extern std::atomic<uint64_t> gnl2ARPRequestCount, gnl2NDRequestCount;

HXK_ReturnStatus GNL2_ArpNdInit(GNL2_Switch* sw);
// Frees every entry; held requests are dropped as the switch's.
void GNL2_ArpNdDestroy(GNL2_Switch* sw);
// One aging tick of both tables (from GNL2_AgeMappingTable).
void GNL2_AgeArpNdTables(GNL2_Network* network);

HXK_ReturnStatus GNL2_SwLookupARP(hxk_Pkt* pkt, GNL2_Port* port, uint32_t target, uint32_t reqIP,
                                  const uint8_t* reqMac, uint8_t* outMac, bool traceflow);
HXK_ReturnStatus GNL2_SwLookupND(hxk_Pkt* pkt, GNL2_Port* port, const uint8_t* target, const uint8_t* reqIP,
                                 const uint8_t* reqMac, uint8_t* outMac, bool traceflow);
HXK_ReturnStatus GNL2_SwLearnARP(GNL2_Network* network, uint32_t ip, const uint8_t* mac, uint32_t mode,
                                 GNL2_ArpWaiter** waiters);
HXK_ReturnStatus GNL2_SwLearnND(GNL2_Network* network, const uint8_t* ip, const uint8_t* mac, uint32_t mode,
                                GNL2_ArpWaiter** waiters);
void GNL2_FreeWaiters(GNL2_ArpWaiter* list, bool isND);
HXK_ReturnStatus GNL2AddNDEntryManually(GNL2_Network* network, const uint8_t* ip, const uint8_t* mac);
HXK_ReturnStatus GNL2_SwDelNDEntry(GNL2_Network* network, const uint8_t* ip, const uint8_t* mac);
HXK_ReturnStatus GNL2_SwDumpARPTable(GNL2_Network* network, GNL2_ARPDumpItem* items, uint32_t* count);
HXK_ReturnStatus GNL2_SwDumpNDTable(GNL2_Network* network, GNL2_NDDumpItem* items, uint32_t* count);
uint32_t GNL2_SwCopyARPEntries(GNL2_Network* network, GNL2_ARPRecord* records, uint32_t capacity);
uint32_t GNL2_SwCopyNDEntries(GNL2_Network* network, GNL2_NDRecord* records, uint32_t capacity);
HXK_ReturnStatus GNL2_SwRestoreARPEntries(GNL2_Network* network, const GNL2_ARPRecord* records, uint32_t count);
HXK_ReturnStatus GNL2_SwRestoreNDEntries(GNL2_Network* network, const GNL2_NDRecord* records, uint32_t count);
void GNL2_SwDestroyPort(GNL2_Port* port);

// Traceflow of held requests (gnl2_tfobsv.cc). A traced request dropped
// for `reason` (GNL2_ArpDropReason) is observed as a logical drop while a
// round is open; `instance` may be null for GNL2_ARPDROP_SWITCH_GONE.
void GNL2TFARPFail(const uint8_t* meta, uint32_t portID, GNL2_Instance* instance, uint32_t reason);
// A traced request answered by the host for `portID`: observed as delivered
// to ARP (ND) suppression with the answer's MAC. Kinds below.
constexpr uint32_t GNL2_TF_FROM_PORT_TABLE = 1, GNL2_TF_FROM_SWITCH_TABLE = 2, GNL2_TF_FROM_BINDING = 3;
void GNL2TFARPSuppress(const uint8_t* meta, GNL2_Network* network, uint32_t portID, uint32_t ip, const uint8_t* mac,
                       uint32_t kind);
void GNL2TFNDSuppress(const uint8_t* meta, GNL2_Network* network, uint32_t portID, const uint8_t* ip,
                      const uint8_t* mac, uint32_t kind);
// A traced held request sent on as the requester sent it (`nd`: a
// solicitation).
void GNL2TFResendObsv(const uint8_t* meta, GNL2_Network* network, uint32_t portID, bool nd);
