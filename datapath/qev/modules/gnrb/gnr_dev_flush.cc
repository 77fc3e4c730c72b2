// Device commands on an instance's control-plane counters and the generic
// flush: routes, LIFs or neighbour entries of one instance or all, and the
// end of a soft flush.
#include "gnr_dev.h"

namespace {

constexpr uint32_t kEveryInstance = 0xffffffffu;
constexpr uint8_t kFlushRoutes = 1, kFlushLifs = 2, kFlushArp = 4;

// Where each counter stands in the statistics record: counters 0 to 7, 10
// to 25, 8, 9, 30 and 31 in that order from offset 4; 0 for the four the
// record leaves out.
constexpr uint16_t CpOffset(uint32_t i) {
  if (i < 8) return static_cast<uint16_t>(4 + 8 * i);
  if (i < 10) return static_cast<uint16_t>(196 + 8 * (i - 8));
  if (i < 26) return static_cast<uint16_t>(68 + 8 * (i - 10));
  if (i < 30) return 0;
  return static_cast<uint16_t>(212 + 8 * (i - 30));
}
static_assert(CpOffset(kCpRouteAdd) == 36 && CpOffset(kCpLifEom) == 140 && CpOffset(kCpNhDelErr) == 204 &&
              CpOffset(kCpMcastErr) == 220);

// The named instance locked for writing, or null.
GnrInstance* LockNamed(const GnrDevCall& c) {
  const char* name = GnrDevText(c, GNR_REQ_INSTANCE_NAME, GNR_NAME_LEN);
  if (name == nullptr) return nullptr;
  GnrReadLock(gnrListLock);
  GnrInstance* inst = GNRGetInstanceByName(name);
  if (inst != nullptr) GnrWriteLock(inst->lock);
  GnrReadUnlock(gnrListLock);
  return inst;
}

struct FlushArgs {
  uint8_t kind, option;
};

bool FlushOne(GnrInstance* inst, void* arg) {
  const auto* f = static_cast<const FlushArgs*>(arg);
  if (f->kind == kFlushRoutes)
    GnrRouteProcessFlushInstance(inst, f->option);
  else
    GnrLifProcessFlushInstance(inst, f->option);
  return true;
}

HXK_ReturnStatus FlushArp(GnrDevCall* c, uint32_t id) {
  char name[GNR_NAME_LEN] = {};
  std::memcpy(name, c->in + GNR_REQ_FLUSH_LIF, GNR_NAME_LEN - 1);
  const uint32_t addr = GnrDevU32(*c, GNR_REQ_FLUSH_ADDR);
  GnrWriteLock(gnrListLock);
  GnrInstance* inst = GNRGetInstanceById(id);
  HXK_ReturnStatus st = HXK_NOT_FOUND;
  if (inst != nullptr) {
    GnrWriteLock(inst->lock);
    if (GnrLif* lif = GnrGetLifByName(name, inst)) {
      st = HXK_OK;
      if (addr == 0) {
        GnrArpTableClear(lif);
      } else {
        GnrWriteLock(lif->arpLock);
        GnrArpEntry* e = GnrArpLookup(lif, 0, addr);
        if (e != nullptr && !(e->flags & kArpFlagIface)) GnrArpDeleteEntry(lif, e);
        GnrWriteUnlock(lif->arpLock);
      }
    }
    GnrWriteUnlock(inst->lock);
  }
  GnrWriteUnlock(gnrListLock);
  return st;
}

}  // namespace

HXK_ReturnStatus GNRDevGetInstanceCPStats(GnrDevCall* c) {
  if (c->outLen < GNR_STATS_LEN) return HXK_LIMIT_EXCEEDED;
  GnrInstance* inst = LockNamed(*c);
  if (inst == nullptr) return GnrDevText(*c, 0, GNR_NAME_LEN) == nullptr ? HXK_BAD_PARAM : HXK_NOT_FOUND;
  const uint32_t type = GNR_STATS_CP;
  std::memcpy(c->out, &type, 4);
  for (uint32_t i = 0; i < kCpCounters; ++i)
    if (CpOffset(i) != 0) std::memcpy(c->out + CpOffset(i), &inst->cpCounter[i], 8);
  GnrWriteUnlock(inst->lock);
  c->produced = GNR_STATS_LEN;
  return HXK_OK;
}

HXK_ReturnStatus GNRDevResetInstanceCPStats(GnrDevCall* c) {
  GnrInstance* inst = LockNamed(*c);
  if (inst == nullptr) return GnrDevText(*c, 0, GNR_NAME_LEN) == nullptr ? HXK_BAD_PARAM : HXK_NOT_FOUND;
  std::memset(inst->cpCounter, 0, sizeof inst->cpCounter);
  GnrWriteUnlock(inst->lock);
  return HXK_OK;
}

HXK_ReturnStatus GNRDevGenericFlush(GnrDevCall* c) {
  const uint32_t id = GnrDevU32(*c, GNR_REQ_FLUSH_INSTANCE);
  const bool complete = c->in[GNR_REQ_FLUSH_COMPLETE] != 0;
  FlushArgs f{c->in[GNR_REQ_FLUSH_KIND], c->in[GNR_REQ_FLUSH_OPTION]};
  if (!complete && (f.kind == kFlushRoutes || f.kind == kFlushLifs) && id == kEveryInstance) {
    GnrInstanceForEach(FlushOne, &f);
    return HXK_OK;
  }
  if (!complete && f.kind == kFlushArp) {
    if (id == kEveryInstance) return HXK_OK;
    return FlushArp(c, id);
  }
  GnrReadLock(gnrListLock);
  GnrInstance* inst = GNRGetInstanceById(id);
  if (inst == nullptr) {
    GnrReadUnlock(gnrListLock);
    return HXK_NOT_FOUND;
  }
  if (complete && f.kind == kFlushRoutes) {
    GnrCountCp(inst, kCpRouteEom);
    if (inst->flags & kInstRouteSoftFlush) GnrRouteProcessSoftFlushComplete(inst);
  } else if (complete) {
    if (inst->flags & kInstLifSoftFlush) GnrLifProcessSoftFlushComplete(inst);
    GnrCountCp(inst, kCpLifEom);
  } else if (f.kind == kFlushRoutes || f.kind == kFlushLifs) {
    FlushOne(inst, &f);
  }
  GnrReadUnlock(gnrListLock);
  return HXK_OK;
}
