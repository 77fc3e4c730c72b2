// State and helpers shared by the BFD module's files.
#pragma once

#include "hxk/hxk.h"
#include "hxk/port.h"
#include "ozn_bfd.h"

namespace ozn::bfd {

// Sessions hang in a hash table whose chains gTableLock guards, while each session's own lock
// guards its protocol state. Received packets wait as RecvNode entries in a list under gRecvLock
// until RecvWorld takes them, and MainTimer walks the table to time sessions out and send.
constexpr uint32_t kBuckets = 4096;
constexpr uint32_t kMinTxMs = 100;
constexpr uint32_t kMinRxMs = 1000;
constexpr uint32_t kSlowTxMs = 1000;  // while not up, and the floor of a peer's min_rx
constexpr uint32_t kPoll = 0x20, kFinal = 0x10;

// Hashed and compared as raw bytes, so zero fills what would otherwise be padding (8 + 8 + 4 + 4 =
// 24) and must stay 0.
struct Key {
  uint64_t local;
  uint64_t remote;
  uint32_t owner;
  uint32_t zero;
};
static_assert(sizeof(Key) == 24);

// Times are in milliseconds. The cfg values are what was asked for, the poll values what a running
// poll offers the peer, and minTx and minRx what is in force. A state keeps its wire position, the
// top two bits of a byte.
struct Proto {
  uint32_t localDisc;
  uint8_t mult;
  uint32_t state, diag, flags;
  uint32_t minTx, minRx, cfgMinTx, cfgMinRx;
  uint64_t detectTime, lastTx, nextTx;
  uint32_t remoteDisc, remoteState, remoteDiag, remoteFlags;
  uint64_t remoteMinRx, remoteMinTx;
  uint32_t pollMinTx, pollMinRx;
  uint8_t forwarding;
  uint64_t flaps;
};

}  // namespace ozn::bfd

struct BFD_Session {
  BFD_Session* next;
  BFD_Session* prev;
  hxk_Spinlock lock;
  ozn::bfd::Proto proto;
  uint32_t encapLen;
  uint64_t userData;
  ozn::bfd::Key key;
  BFD_TxCB tx;
  BFD_StatusCB status;
  BFD_AddrTextCB addrText;
  char name[32];
  uint64_t txPackets, rxPackets;
  uint64_t lastPeerTx, lastPeerTxArrival, latencyUs;
  uint8_t stateSync;
};

namespace ozn::bfd {

// total lets a walk stop after the last session instead of visiting all 4,096 buckets.
struct Table {
  uint64_t total;
  struct Bucket {
    BFD_Session* head;
    BFD_Session* tail;
    uint32_t count;
  } buckets[kBuckets];
};

struct RecvNode {
  RecvNode* next;
  uint8_t pkt[BFD_PACKET_LEN];
  uint64_t local, remote;
  BFD_LatencyRecord latency;  // host order
  uint32_t flags;
  uint32_t owner;
};

extern hxk_ModuleID gModuleID;
extern hxk_HeapID gHeap;
extern hxk_LogHandle gLog;
extern Table* gTable;
extern hxk_Spinlock gTableLock;
extern hxk_Spinlock gRecvLock;
extern RecvNode* gRecvHead;
extern RecvNode* gRecvTail;
extern uint32_t gRandState;

void Log(int level, const char* func, int line, const char* fmt, ...) HXK_PRINTF(4, 5);
void* Alloc(size_t size);  // zeroed
void Free(void* p);
HXK_ReturnStatus CreateLock(const char* name, hxk_LockRank rank, uint32_t type, hxk_Spinlock* out);

void MainTimer(void*);
void RecvWorld(void*);
void DumpSessions(uint8_t* buf);  // BFD_DUMP_LEN bytes

}  // namespace ozn::bfd

#define BFD_LOG(level, ...) ::ozn::bfd::Log(level, __func__, __LINE__, __VA_ARGS__)
