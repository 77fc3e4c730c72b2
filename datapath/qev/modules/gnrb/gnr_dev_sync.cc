// Device commands on an instance's control-plane sync state: read it with
// the four generations the trace keeps, newest first, and set its word.
#include "gnr_dev.h"

namespace {

constexpr uint32_t kBlockLen = 284, kBlocks = 1 + kSyncTraceEntries;
constexpr uint32_t kWordsAt = 8, kCountersAt = 28, kSyncCounters = 32;
static_assert(kBlocks * kBlockLen == GNR_SYNC_STATE_LEN);

// The record's counter order: the state's 9th and 10th come after its 26th.
constexpr uint32_t CounterOf(uint32_t i) {
  if (i < 8) return i;
  if (i < 24) return i + 2;
  if (i < 26) return i - 16;
  return i;
}

void PutBlock(uint8_t* b, const GnrSyncState& s, uint64_t time) {
  const uint32_t words[5] = {s.state, s.lastGen, s.gen, s.expectedTlvs, s.receivedTlvs};
  std::memcpy(b, &time, 8);
  std::memcpy(b + kWordsAt, words, sizeof words);
  for (uint32_t i = 0; i < kSyncCounters; ++i) std::memcpy(b + kCountersAt + 8 * i, &s.counter[CounterOf(i)], 8);
}

}  // namespace

HXK_ReturnStatus GNRDevGetInstanceCPSyncState(GnrDevCall* c) {
  if (c->outLen < GNR_SYNC_STATE_LEN) return HXK_LIMIT_EXCEEDED;
  const char* name = GnrDevText(*c, GNR_REQ_INSTANCE_NAME, GNR_NAME_LEN);
  if (name == nullptr) return HXK_BAD_PARAM;
  GnrReadLock(gnrListLock);
  GnrInstance* inst = GNRGetInstanceByName(name);
  if (inst == nullptr) {
    GnrReadUnlock(gnrListLock);
    return HXK_NOT_FOUND;
  }
  GnrWriteLock(inst->lock);
  GnrReadUnlock(gnrListLock);
  std::memset(c->out, 0, GNR_SYNC_STATE_LEN);
  if (inst->sync != nullptr) PutBlock(c->out, *inst->sync, 0);
  // From the slot the trace writes next, each block the slot before.
  uint32_t slot = inst->sync != nullptr ? inst->sync->traceIndex % kSyncTraceEntries : 0;
  for (uint32_t b = 1; b < kBlocks && inst->trace != nullptr; ++b) {
    slot = (slot + kSyncTraceEntries - 1) % kSyncTraceEntries;
    const GnrSyncState& t = inst->trace->entry[slot];
    PutBlock(c->out + b * kBlockLen, t, t.time);
  }
  GnrWriteUnlock(inst->lock);
  c->produced = GNR_SYNC_STATE_LEN;
  return HXK_OK;
}

HXK_ReturnStatus GNRDevSetInstanceCPSyncState(GnrDevCall* c) {
  const char* name = GnrDevText(*c, GNR_REQ_INSTANCE_NAME, GNR_NAME_LEN);
  if (name == nullptr) return HXK_BAD_PARAM;
  GnrReadLock(gnrListLock);
  GnrInstance* inst = GNRGetInstanceByName(name);
  if (inst != nullptr && inst->sync != nullptr) inst->sync->state = GnrDevU32(*c, GNR_REQ_SYNC_STATE);
  GnrReadUnlock(gnrListLock);
  return inst != nullptr ? HXK_OK : HXK_NOT_FOUND;
}
