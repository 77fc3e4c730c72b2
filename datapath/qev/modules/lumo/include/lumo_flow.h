// Flow records kept for user space: the datapath queues a record of every
// connection that ends, of layer-2 frames passed or dropped and of layer-3
// packets dropped; the world "LUMO PF State Conversion Thread" moves the
// queues every 11 seconds into per-filter tables, from which the flow-data
// command (22) counts and takes them.
//
// Locks, in the order they are taken: agent list 37, an agent's filter
// table 38, a filter's state table 39, its drop table 40.  The two queues
// (drop 62, state 63) are taken alone, from under the engine's locks.
#pragma once

#include <cstdint>

#include "hxk/hxk.h"

namespace lumo {

struct LumoPktfilFilter;

// Where a record comes from, as its queue header says.
enum : uint32_t {
  kFlowSrcL3Drop = 0,    // drop queue, drop table, record type 3
  kFlowSrcStateEnd = 1,  // state queue, state table, type 2
  kFlowSrcL2Pass = 2,    // state queue, state table, type 4
  kFlowSrcL2Drop = 3,    // drop queue, drop table, type 5
};

struct LumoFlowQueueHeader {
  uint32_t type;
  uint32_t a;
  uint32_t b;
};

constexpr uint32_t kLumoFlowQueueMax = 2000;     // items waiting in each queue
constexpr uint32_t kLumoFlowTableMax = 1024;     // records in each table
constexpr uint32_t kLumoFlowFiltersMax = 1024;   // filters of an agent
constexpr const char* kLumoFlowWorldName = "LUMO PF State Conversion Thread";

// Module start and stop: the queues, their world (`world` false: none, a
// test runs the moves itself) and every agent's tables.
HXK_ReturnStatus LUMOFlowInit(bool world = true);
HXK_ReturnStatus LUMOFlowDeInit();

HXK_ReturnStatus LUMOFlowAgentInit(const char* agent);
HXK_ReturnStatus LUMOFlowAgentDeInit(const char* agent);
HXK_ReturnStatus LUMOFlowFilterInit(const char* agent, const char* filter);
HXK_ReturnStatus LUMOFlowFilterDeInit(const char* agent, const char* filter);

// Copies the record (`len` bytes) and its extra data into the queue its
// header names; a full queue or a stopping world drops it and says 0.
HXK_ReturnStatus LUMOFlowAddRecordToDropQueue(LumoPktfilFilter* filter, const void* record, uint32_t len,
                                              const void* extra, uint32_t extraLen, const LumoFlowQueueHeader* header);

// A plain record (no extra data) built in place: the zeroed block of a
// record its header's type will queue, or null when that queue is full or
// stopping or no block can be had (the caller then goes the copying way,
// which says why).  The block holds its place in the queue from here: it
// is then queued, or given back, soon, as a move leaves it and the records
// after it waiting until it is.
void* LUMOFlowRecordBegin(uint32_t type);
void LUMOFlowRecordQueue(LumoPktfilFilter* filter, void* record, const LumoFlowQueueHeader* header);
void LUMOFlowRecordGiveBack(void* record, uint32_t type);

// One move of each queue into the tables (the world's work).
void LUMOFlowProcessQueueRecords();
void LUMOFlowProcessDropQueueRecords();

// What a filter's two tables hold now.
struct LumoFlowTableCounts {
  uint32_t records;
  uint32_t extraBytes;
  uint32_t totalBytes;
};
HXK_ReturnStatus LUMOFlowTableCounts(const char* agent, const char* filter, LumoFlowTableCounts* state,
                                     LumoFlowTableCounts* drop);
// Items put on and taken off both queues since start.
struct LumoFlowQueueCounts {
  uint64_t added, taken, addedDrop, takenDrop;
};
LumoFlowQueueCounts LUMOFlowQueueCounts();

// Counter block of a retrieval (16 bytes): records | second value (the
// fast path's) | extra bytes | total bytes.
struct __attribute__((packed)) LumoFlowCounters {
  uint32_t records;
  uint32_t second;
  uint32_t extraBytes;
  uint32_t totalBytes;
};
static_assert(sizeof(LumoFlowCounters) == 16);

enum : uint8_t { kFlowCmdCount = 1, kFlowCmdRetrieve = 2 };

// The filters the 100-byte selector picks, counted (1) or taken (2) into
// `out` of `outLen` bytes: a 32-byte header, then the active connections
// of the fast path, the state table and the drop table.
struct LumoFlowRequest {
  const char* agent;
  const uint8_t* selector;
  uint8_t command;
  uint8_t* out;
  uint32_t outLen;
  LumoFlowCounters* fastPath;
  LumoFlowCounters* state;
  LumoFlowCounters* drop;
  bool peek;
  bool fastPathFlag;
  bool full;
};
HXK_ReturnStatus LUMOFlowGetRecords(const LumoFlowRequest& req);

// The flow-data command (22).
HXK_ReturnStatus LUMOFlowIoctlImplInit();

}  // namespace lumo
