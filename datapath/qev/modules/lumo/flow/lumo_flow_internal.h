// What the flow-record files share: the agents' and filters' tables, the
// two queues and their items.
//   lumo_flow.cc        start, stop, the world, agents and filters
//   lumo_flow_queue.cc  queuing from the datapath and the moves into tables
//   lumo_flow_get.cc    counting and taking records (command 22)
#pragma once

#include <cstddef>
#include <cstdint>

#include "hxk/hxk.h"
#include "lumo_flow.h"

namespace lumo {

constexpr uint32_t kFlowNameLen = 100;
constexpr uint32_t kFlowBuckets = 1024;
constexpr uint32_t kFlowRecordBase = 260;

// One record in a filter's table, keyed by its id.
struct LumoFlowEntry {
  LumoFlowEntry* next;
  hxk_TimeVal inserted;
  uint64_t key;
  uint8_t* record;  // drop heap, record length bytes
};

struct LumoFlowTable {
  hxk_Spinlock lock;
  LumoFlowTableCounts counts;
  LumoFlowEntry* buckets[kFlowBuckets];
};

struct LumoFlowFilterData {
  LumoFlowFilterData* next;  // the agent's bucket
  LumoFlowTable state;
  LumoFlowTable drop;
  char name[kFlowNameLen];
};

struct LumoFlowAgentData {
  LumoFlowAgentData* next;  // the agent list
  uint64_t uses;            // the list's own, and one per lookup
  char name[kFlowNameLen];
  uint32_t filterCount;
  hxk_Spinlock lock;  // the filter table
  LumoFlowFilterData* filters[kFlowBuckets];
};

// Where a queued item stands.  A plain record built in its block is queued
// when its block is handed out, so that one lock serves both; the move
// stops at one still being built and leaves it, and those after it, queued.
enum LumoFlowItemState : uint32_t {
  kFlowItemBuilding = 0,
  kFlowItemQueued = 1,
  kFlowItemVoid = 2,  // given back where it could not be unlinked
};

// A queued record with what its filter was when it was queued.  Of the
// VM's text the record keeps at most 63 characters, so no more is held.
struct LumoFlowItem {
  LumoFlowItem* next;
  LumoFlowItem** link;  // what points at it in its queue, under the lock
  char vmUuidText[64];
  char filter[kFlowNameLen];
  char agent[kFlowNameLen];
  uint32_t vnicIndex;
  LumoFlowQueueHeader header;
  uint8_t* record;  // record and extra data, in the item's own block
  uint32_t len;
  uint32_t state;  // atomic, LumoFlowItemState
};

struct LumoFlowQueue {
  hxk_Spinlock lock;
  LumoFlowItem* head;
  LumoFlowItem** tail;
  uint64_t added;  // atomic
  uint64_t taken;  // atomic
  // Items of plain records (no extra data) back from the collection world,
  // for the datapath to fill again instead of allocating; under the lock.
  LumoFlowItem* spare;
  uint32_t spareCount;
  // One spare set aside, so that the datapath takes its next block without
  // the lock: filled only under the lock, emptied by an exchange.  It counts
  // towards the spares' bound.
  LumoFlowItem* ready;  // atomic
};

struct LumoFlowState {
  bool up;
  hxk_Spinlock agentsLock;
  LumoFlowAgentData* agents;
  LumoFlowQueue stateQueue;
  LumoFlowQueue dropQueue;
  bool stop;  // atomic
  hxk_WorldID world;
};
extern LumoFlowState gFlow;

// The agent's data with a use taken (null when none has that name), and
// its return; the last return frees the data.
LumoFlowAgentData* LumoFlowAgentFind(const char* agent);
void LumoFlowAgentPut(LumoFlowAgentData* data);
// Under the agent's lock.
LumoFlowFilterData* LumoFlowFilterFind(LumoFlowAgentData* agent, const char* filter);

uint32_t LumoFlowNameBucket(const char* name);
// At most room - 1 characters, the rest of the room zeroed.
void LumoFlowCopyText(char* to, size_t room, const char* from);
inline uint32_t LumoFlowKeyBucket(uint64_t key) { return uint32_t(key ^ (key >> 32)) & (kFlowBuckets - 1); }

hxk_HeapID LumoFlowHeap();
void LumoFlowFreeItem(LumoFlowItem* item);
void LumoFlowFreeEntry(LumoFlowEntry* e);
// Empties a table (under its lock) and zeroes its counters.
void LumoFlowTableClear(LumoFlowTable* t);
// Frees every item of a queue, counting each as taken, and its spares.
void LumoFlowQueueDrain(LumoFlowQueue* q);

// Record fields this layer reads or sets.
struct __attribute__((packed)) LumoFlowRecordHead {
  uint16_t len;
  uint8_t nattrs;
  uint64_t id;
  char vmUuidText[64];
  uint32_t vnic;
};
constexpr uint32_t kFlowTypeAt = 87;
constexpr uint32_t kFlowCountersAt = 105;
constexpr uint32_t kFlowRuleIdAt = 138;

}  // namespace lumo
