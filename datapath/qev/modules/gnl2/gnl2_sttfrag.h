// Putting STT frames back together from the TCP segments a sender's NIC cut
// them into. Segments of one frame share the acknowledgement number (the
// packet identifier) and carry the whole STT frame length in the high half
// of the sequence number and their offset in the low half.
//
// Segment layout (outer frame offsets): Ethernet 0, IPv4 14 (no options),
// TCP 34 (no options), STT data 54; the STT context's VNI at 62..64.
//
// Concurrency: any number of CPUs may feed segments at once; a bucket lock
// (rank 13) covers the entries of its bucket, the cache lock (rank 14) the
// free-entry cache and the outstanding limit. A completed frame leaves its
// bucket before it is joined, so joining runs with no lock held. The expiry
// sweep may run at any time beside them (the instance's 1 s timer runs it).
#pragma once

#include <cstdint>

#include "hxk/heap.h"
#include "hxk/pkt.h"

struct GNL2_Instance;
struct OZN_PktFragsHash;

constexpr uint32_t OZN_STT_FRAG_BUCKETS = 512;
constexpr uint32_t OZN_STT_FRAG_MAX_OUTSTANDING = 10000;
constexpr uint32_t OZN_STT_FRAG_CACHE_MAX = 512;
constexpr int64_t OZN_STT_FRAG_EXPIRY_MS = 3000;
// Statuses of OZN_ReassemblePktSTT besides HXK_OK (the frame is on the
// output list) and HXK_FAILURE (the segment was refused and released);
// after OZN_STT_JOIN_FAILED the frame's bytes are all released.
constexpr HXK_ReturnStatus OZN_STT_SEGMENT_KEPT = 0xbad001d;
constexpr HXK_ReturnStatus OZN_STT_JOIN_FAILED = 0xbad00e0;

HXK_ReturnStatus OZN_PktFragsHashInit(OZN_PktFragsHash** table, hxk_HeapID heap, GNL2_Instance* instance);
void OZN_PktFragsHashDestroy(OZN_PktFragsHash* table);
uint32_t OZN_PktFragsHashAllocSize();
// Takes *pkt whatever the result: kept, joined onto `out` (whole STT
// frames, their VNI in *vni), or released.
HXK_ReturnStatus OZN_ReassemblePktSTT(OZN_PktFragsHash* table, hxk_Pkt** pkt, hxk_PktList* out, uint32_t* vni);
// Releases the frames whose first segment came 3000 ms or more ago.
void OZN_PktFragRemoveExpired(OZN_PktFragsHash* table);
uint64_t OZN_PktFragsOutstanding(const OZN_PktFragsHash* table);
