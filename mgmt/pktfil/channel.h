// Inside the library: the device channel's operations shared by the packet,
// channel, hosting and set-up code (pktfil/pktfil.h).
#pragma once

#include <cstdint>

#include "pktfil/pktfil.h"

namespace pktfil {

// Messages longer than this are refused on receive: the peer declares the
// length, and a hostile one must not make the library allocate gigabytes.
constexpr uint32_t kMaxReceivedMsg = 16u << 20;
constexpr uint32_t kPacketHdrLen = sizeof(PktfilPktHdr);
constexpr int kEchoIntervalMs = 5000;
constexpr int kEchoTimeoutMs = 500;
constexpr int kAllocRetryMs = 10;

uint64_t NowMs();

// Log the message (when the switches say so), queue it, flush. The queue
// owns it from then on. 0, or 7 when the device's stream has failed (the
// message is freed).
Pktfil_Status SendMsg(PktfilDevice* d, PktfilMsg* m);
void Flush(PktfilDevice* d);
// One whole, checked message; null when none is complete yet or it was
// refused. `dropPartial` forgets a partly received one first.
PktfilMsg* RecvMsg(PktfilDevice* d, bool dropPartial);
void LogMsg(PktfilDevice* d, const char* direction, const PktfilMsg* m);

uint16_t NextMsgId(PktfilDevice* d);
// A free entry 1 to 127, counted in use; null when every one is taken.
PktfilPending* AllocPending(PktfilDevice* d);
PktfilPending* MatchPending(PktfilDevice* d, uint32_t replyType, uint16_t msgId);
void ReleasePending(PktfilDevice* d, PktfilPending* e);
// Every entry with an id loses `ms`; those with no more left complete with
// `status`, without data, and are released.
void AgePending(PktfilDevice* d, int64_t ms, Pktfil_Status status);
void CompletePending(PktfilPending* e, const void* data, uint32_t length, Pktfil_Status status);
void Tick(PktfilDevice* d);

// Hosting: one received message handled; one packet taken from the ring.
Pktfil_Status Dispatch(PktfilDevice* d, PktfilMsg* m);
Pktfil_Status RingStep(PktfilDevice* d);
PktfilFilter* FindFilter(PktfilDevice* d, uint32_t id);
// The destroy callback's status.
Pktfil_Status TeardownFilter(PktfilDevice* d, PktfilFilter* f);

// Packets.
PktfilPktHdr* PktHeader(const Pktfil_Pkt* p);
// A packet whose header's lengths fit the bytes it has; what came from the
// peer is checked with it before a filter sees it.
bool PktConsistent(const Pktfil_Pkt* p);
// A new shared-memory packet object with no fragments, bound to `ring`.
PktfilShmPkt* NewShmPkt(KerlanShmRing* ring);
// The filter ioctl device's commands.
constexpr unsigned long kKlibFilterCreated = 0x7700, kKlibFilterRemoved = 0x7701, kKlibFaulterToken = 0x7702;

bool Initialized();
// What a filter-bound or slow-path request or reply needs of its arguments.
bool UsableDevice(const PktfilDevice* d);

}  // namespace pktfil
