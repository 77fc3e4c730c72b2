// Thresholds and the CPU use of the module's background work, measured from
// the run time each class adds and the CPUs it ran on since the last read.
#include "lumo_thresh.h"

#include <cstring>

#include "lumo_log.h"
#include "lumo_mem.h"
#include "lumo_pf/pf_kern.h"

namespace lumo {

namespace {

LumoThresholds gThresholds;
hxk_Spinlock gThreshLock;
uint32_t gCpus;
uint64_t gRuntime[LUMO_RUNTIME_CLASSES];      // atomic
uint64_t gPrevRuntime[LUMO_RUNTIME_CLASSES];
// One byte per CPU for each class, set when the class ran there and cleared by the read that
// counts it. While a row is null, LumoRuntimeAdd drops what is reported for that class.
uint8_t* gPcpusUsed[LUMO_RUNTIME_CLASSES];
uint64_t gPrevStamp;

void CountCpu(hxk_PCPU, void*, void* data) { ++*static_cast<uint32_t*>(data); }

void FreeRows() {
  for (uint8_t*& row : gPcpusUsed) {
    LUMOFree(row);
    row = nullptr;
  }
}

// The storage exists only to have CountCpu called for each CPU while it is created, and is
// destroyed at once. A failed destroy is returned too, and makes LUMOThreshUtilInit fail.
HXK_ReturnStatus CountCpus() {
  gCpus = 0;
  hxk_PCPUStorageProps props{};
  hxk_NameInitialize(&props.name, "LUMOCpuCount");
  props.moduleID = gLumo.module;
  props.heapID = gLumo.moduleHeap;
  props.size = 8;
  props.constructor = CountCpu;
  props.data = &gCpus;
  hxk_PCPUStorage storage = nullptr;
  HXK_ReturnStatus st = hxk_PCPUStorageCreate(&props, &storage);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to create PCPU storage : %s\n", hxk_StatusToString(st));
    return st;
  }
  hxk_LogNoLevel(HXK_LOG_URGENCY_NORMAL, "Logical cpus found : %d\n", int(gCpus));
  if ((st = hxk_PCPUStorageDestroy(storage)) != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to release PCPU storage : %s\n", hxk_StatusToString(st));
  }
  return st;
}

}  // namespace

void LumoRuntimeAdd(uint32_t cls, uint64_t us) {
  if (cls >= LUMO_RUNTIME_CLASSES || !gPcpusUsed[cls]) return;
  __atomic_fetch_add(&gRuntime[cls], us, __ATOMIC_RELAXED);
  hxk_PCPU cpu = hxk_PCPUGet();
  if (cpu < gCpus) __atomic_store_n(&gPcpusUsed[cls][cpu], uint8_t(1), __ATOMIC_RELAXED);
}

HXK_ReturnStatus LUMOThreshUtilInit() {
  gThresholds = {100, 0, 100, 100000};
  if (HXK_ReturnStatus st = CountCpus(); st != HXK_OK) return st;
  gPrevStamp = 0;
  for (uint32_t c = 0; c < LUMO_RUNTIME_CLASSES; ++c) {
    gRuntime[c] = gPrevRuntime[c] = 0;
    gPcpusUsed[c] = static_cast<uint8_t*>(LUMOAlloc(gCpus));
    if (!gPcpusUsed[c]) {
      hxk_LogLevel(gLumo.log, 4, "Failed to allocate memory for pcpu list\n");
      FreeRows();
      return HXK_NO_MEMORY;
    }
  }
  HXK_ReturnStatus st = LumoCreateSPLock(41, "lumo.threshcfglock", nullptr, &gThreshLock);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Threshold spin lock creation failed: %s\n", hxk_StatusToString(st));
    FreeRows();
  }
  return st;
}

HXK_ReturnStatus LUMOThreshUtilDeInit() {
  LumoDestroySPLock(&gThreshLock);
  FreeRows();
  return HXK_OK;
}

// The three limits change together under the lock, so a reader never gets a mix of two calls.
// cpu_usage is a result and is not taken from t.
HXK_ReturnStatus LUMOThresholdSet(const LumoThresholds* t) {
  hxk_SpinlockLock(gThreshLock);
  gThresholds.cpu = t->cpu;
  gThresholds.mem = t->mem;
  gThresholds.third = t->third;
  hxk_SpinlockUnlock(gThreshLock);
  return HXK_OK;
}

HXK_ReturnStatus LUMOThresholdGet(LumoThresholds* t) {
  if (!t) return HXK_FAILURE;
  uint64_t now = hxk_GetTimerCycles();
  // Allocated before the lock is taken, so a failure returns with the lock free and the readings
  // untouched.
  auto* seen = static_cast<uint8_t*>(LUMOAlloc(gCpus + 1));
  if (!seen) return HXK_FAILURE;
  // Two readers at once would share the previous readings: one at a time.
  hxk_SpinlockLock(gThreshLock);
  t->cpu = gThresholds.cpu;
  t->mem = gThresholds.mem;
  t->third = gThresholds.third;
  uint64_t elapsed = hxk_TimerUnsignedTCToUS(now - gPrevStamp);
  // The count of CPUs runs on across the classes.
  uint64_t used = 0;
  for (uint32_t c = 0; c < LUMO_RUNTIME_CLASSES; ++c) {
    for (uint32_t cpu = 0; cpu < gCpus; ++cpu) {
      // Reads and clears in one step, so a mark set at the same moment counts in this read or the
      // next and is not lost.
      seen[cpu] = __atomic_exchange_n(&gPcpusUsed[c][cpu], uint8_t(0), __ATOMIC_RELAXED);
      if (seen[cpu]) ++used;
    }
    uint64_t run = __atomic_load_n(&gRuntime[c], __ATOMIC_RELAXED);
    // Percent of the time available on the CPUs counted so far: 50000 us on one CPU in 1000000 us
    // adds 5, then a class with 300000 us on two CPUs brings used to 3 and adds 10. The sum starts
    // from what the caller left in cpu_usage. The test avoids a division by zero.
    if (used && elapsed) t->cpu_usage = uint8_t(t->cpu_usage + (run - gPrevRuntime[c]) * 100 / (used * elapsed));
    // Moves on even when the share was skipped, so the next read covers only run time added after
    // this one.
    gPrevRuntime[c] = run;
  }
  gPrevStamp = now;
  hxk_SpinlockUnlock(gThreshLock);
  LUMOFree(seen);
  return HXK_OK;
}

}  // namespace lumo
