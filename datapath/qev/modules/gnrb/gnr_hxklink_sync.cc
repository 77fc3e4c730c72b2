// Generation numbers: the agent announces each generation's TLV count
// after its TLVs; a gap, a failure or a count that differs marks the sync
// state, and the last four generations stay in the trace. Also the host's
// locale id and the instances' control-plane addresses.
#include "gnr_hxklink.h"

namespace {

uint8_t hostLocaleId[16] = {};

// Gen Number UPDATE.
//  0                   1                   2                   3
// +-------------------------------+-------------------------------+
// |           type 24             |          length 12            |
// +-------------------------------+-------------------------------+
// |                          instance id                          |
// +-------------------------------+-------------------------------+
// |      generation number        |     TLVs of the generation    |
// +-------------------------------+-------------------------------+
struct __attribute__((packed)) GenNumberTlv {
  GnrCpHdr hdr;
  uint32_t instId;
  uint16_t gen, tlvs;
};
static_assert(sizeof(GenNumberTlv) == 12);

uint32_t NextState(const GnrInstance* inst, const GnrSyncState& s, uint32_t gen) {
  uint32_t state = s.state;
  if (inst->flags & (kInstRouteSoftFlush | kInstLifSoftFlush)) {
    // A flush resends everything: a gap says nothing.
  } else if (state == kSyncFresh) {
    state = 0;
  } else if (gen != s.lastGen + 1) {
    state |= kSyncGenSkipped;
  }
  for (GnrCpCounter c : kCpFailureCounters)
    if (s.counter[c] != 0) state |= kSyncFailures;
  if (s.expectedTlvs != s.receivedTlvs) state |= kSyncTlvMismatch;
  return state;
}

void WriteTrace(GnrInstance* inst) {
  GnrSyncState& s = *inst->sync;
  GnrSyncState& t = inst->trace->entry[s.traceIndex % kSyncTraceEntries];
  t.time = GnrNowSec();
  t.state = s.state;
  t.lastGen = s.lastGen;
  t.gen = s.gen;
  t.expectedTlvs = s.expectedTlvs;
  t.receivedTlvs = s.receivedTlvs;
  std::memcpy(t.counter, s.counter, sizeof t.counter);
  s.traceIndex = (s.traceIndex + 1) % kSyncTraceEntries;
}

}  // namespace

void GnrCpProcessGenNumberUpdate(const GnrCpView& tlv) {
  const auto* g = tlv.At<GenNumberTlv>();
  if (g == nullptr) {
    GnrCpMalformed();
    return;
  }
  const uint32_t id = Be32(g->instId);
  GnrReadLock(gnrListLock);
  GnrInstance* inst = GNRGetInstanceById(id);
  if (inst == nullptr) {
    GNR_LOGST(2, HXK_NOT_FOUND, "CP:GNR instance for [I:0x%x] not found status: %s", id, St(HXK_NOT_FOUND));
  } else if (inst->type == kInstTypeLocal) {
    GNR_LOG(1, "CP:Number Update: GNR instance [I:0x%x] is Local Only\n", id);
  } else {
    GnrCountCp(inst, kCpGenNumber);
    GnrSyncState& s = *inst->sync;
    s.gen = Be16(g->gen);
    s.expectedTlvs = Be16(g->tlvs);
    GNR_LOG(1, "CP:Gen Number Update: [I:0x%x] gen number %d, expected num of tlv %d, received num of tlv %d", id,
            static_cast<int>(s.gen), static_cast<int>(s.expectedTlvs), static_cast<int>(s.receivedTlvs));
    s.state = NextState(inst, s, s.gen);
    s.lastGen = s.gen;
    GNR_LOG(1, "CP:Gnr instance [I:0x%x] CP Sync Status 0x%x", id, s.state);
    WriteTrace(inst);
    s.gen = s.expectedTlvs = s.receivedTlvs = 0;
    std::memset(s.counter, 0, sizeof s.counter);
  }
  GnrReadUnlock(gnrListLock);
}

HXK_ReturnStatus GnrCpSyncStateIncTlvReceived(GnrInstance* inst) {
  inst->sync->receivedTlvs++;
  return HXK_OK;
}

void GnrCpIpAddressSet(GnrInstance* inst, uint32_t addrNet) {
  inst->cpAddr = addrNet;
  GnrLifRefreshDesignatedInstance(inst, addrNet);
}

uint32_t GnrCpIpAddressGet(GnrInstance* inst) { return inst->cpAddr; }

void GnrCpLocaleIdGet(uint8_t out[16]) {
  GnrReadLock(gnrConnectionLock);
  std::memcpy(out, hostLocaleId, 16);
  GnrReadUnlock(gnrConnectionLock);
}

bool GnrCpLocaleIdChange(const uint8_t id[16], uint8_t old[16]) {
  GnrWriteLock(gnrConnectionLock);
  std::memcpy(old, hostLocaleId, 16);
  const bool changed = std::memcmp(hostLocaleId, id, 16) != 0;
  if (changed) std::memcpy(hostLocaleId, id, 16);
  GnrWriteUnlock(gnrConnectionLock);
  return changed;
}
