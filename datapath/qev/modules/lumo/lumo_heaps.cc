// The module's ten heaps: their table, sizing by host memory tier and
// their creation and destruction.
#include <cstring>

#include "lumo_mem.h"
#include "lumo_pf/pf_kern.h"

namespace lumo {

// Sizes, creates, looks up and destroys the heaps that the rest of the module allocates from.
// kHeaps ties each heap type to the global that holds its handle, so creation, lookup and
// destruction work on the same handles and a null handle means no such heap. Sizes go through
// LUMOCheckAdjustHeapValues first, which may swap a default for one fitted to host memory, and
// then to LumoHeapCreate, which records the maximum in gHeapMax for later queries.
hxk_HeapID LUMOPelixStateHeapID, LUMOPelixRulesHeapID, LUMODropHeapID, LUMOFqdnHeapID, LUMOSiHeapID;

namespace {

constexpr uint64_t kMiB = 1ull << 20;
// One byte under 3 GiB, so an accepted size also fits the 32-bit fields that LumoHeapCreate fills.
// The largest table entry, 3070 MiB, stays below it too.
constexpr uint64_t kHeapLimit = 0xBFFFFFFFull;

struct HeapInfo {
  // Points at the global handle rather than holding a copy, so the table can be constant while
  // handles are set and cleared through it.
  hxk_HeapID* id;
  const char* name;
  uint32_t defaultMaxMB;
};

// Indexed by heap type.
const HeapInfo kHeaps[LUMO_NUM_HEAPS] = {
    {&gLumo.moduleHeap, "lumo-module", 256},  {&gLumo.stateHeap, "lumo-state", 192},
    {&gLumo.rulesHeap, "lumo-rules", 128},    {&LUMOPelixStateHeapID, "pelix-state", 64},
    {&LUMOPelixRulesHeapID, "pelix-rules", 64}, {&LUMODropHeapID, "lumo-flow", 128},
    {&gLumo.attrHeap, "lumo-attr", 128},      {&LUMOFqdnHeapID, "lumo-fqdn", 128},
    {&LUMOSiHeapID, "lumo-si", 128},          {&gLumo.fprulesHeap, "lumo-fprules", 128},
};

// Maximum MiB per host memory tier and heap type; every minimum is 8 MiB.
const uint32_t kTierMaxMB[6][LUMO_NUM_HEAPS] = {
    {64, 64, 64, 64, 64, 64, 64, 64, 64, 64},
    {512, 192, 128, 64, 64, 168, 96, 96, 96, 96},
    {1024, 384, 512, 64, 64, 312, 128, 128, 128, 128},
    {2048, 512, 1535, 64, 64, 512, 128, 128, 128, 640},
    {2560, 512, 2048, 64, 64, 512, 256, 256, 256, 1792},
    {2560, 512, 3070, 64, 64, 768, 1024, 512, 512, 2560},
};
// Upper bounds of the tiers, inclusive.
const uint64_t kTierTop[5] = {0x200000000ull, 0x800000000ull, 0x1000000000ull, 0x1800000000ull, 0x2000000000ull};

// In bytes; zero for a heap that was not created or has been destroyed.
uint64_t gHeapMax[LUMO_NUM_HEAPS];

// Counts the bounds that physMem exceeds: exactly 8 GiB gives tier 0, 48 GiB passes the 8 and 32
// GiB bounds and gives tier 2, and anything over 128 GiB gives tier 5.
unsigned Tier(uint64_t physMem) {
  unsigned t = 0;
  while (t < 5 && physMem > kTierTop[t]) ++t;
  return t;
}

}  // namespace

uint32_t LUMOHeapGetMaxHeaps() { return LUMO_NUM_HEAPS; }

const char* LUMOHeapGetName(uint32_t type) { return type < LUMO_NUM_HEAPS ? kHeaps[type].name : nullptr; }

hxk_HeapID LUMOHeapGetHeapID(uint32_t type) { return type < LUMO_NUM_HEAPS ? *kHeaps[type].id : nullptr; }

uint32_t LUMOHeapGetType(hxk_HeapID heap) {
  // A null handle skips the search, since it would otherwise match the first heap that does not
  // exist yet.
  for (uint32_t t = 0; heap && t < LUMO_NUM_HEAPS; ++t) {
    if (*kHeaps[t].id == heap) return t;
  }
  return 0xFFFFFFFFu;
}

uint64_t LUMOHeapGetMaxSizeMB(uint32_t type) { return type < LUMO_NUM_HEAPS ? gHeapMax[type] >> 20 : 0; }

LumoHeapSize LumoDefaultHeapSize(uint32_t type) {
  return {8 * kMiB, (type < LUMO_NUM_HEAPS ? kHeaps[type].defaultMaxMB : 0) * kMiB};
}

// Rejects a pair that is out of order, over the limit or not below physical memory, then decides
// whether it is a default. On failure both values are left as they came.
HXK_ReturnStatus LUMOCheckAdjustHeapValues(uint64_t* min, uint64_t* max, uint64_t physMem, uint32_t type) {
  if (*min > *max) {
    hxk_LogNoLevel(HXK_LOG_URGENCY_ERROR, "Provided Min heap (%lu) is greater than Max heap (%lu)\n\n",
                   (unsigned long)*min, (unsigned long)*max);
    return HXK_FAILURE;
  }
  if (*min > kHeapLimit || *max > kHeapLimit) {
    hxk_LogNoLevel(HXK_LOG_URGENCY_ERROR, "Max heap allowed %lu bytes\n\n", (unsigned long)kHeapLimit);
    return HXK_FAILURE;
  }
  if (*min >= physMem) {
    hxk_LogNoLevel(HXK_LOG_URGENCY_ERROR, "Min heap %lu is greater than Phys Mem %lu\n\n", (unsigned long)*min,
                   (unsigned long)physMem);
    return HXK_FAILURE;
  }
  if (*max >= physMem) {
    hxk_LogNoLevel(HXK_LOG_URGENCY_ERROR, "Max heap %lu is greater than Phys Mem %lu\n\n", (unsigned long)*max,
                   (unsigned long)physMem);
    return HXK_FAILURE;
  }
  LumoHeapSize def = LumoDefaultHeapSize(type);
  // A pair equal to the default counts as "not configured", even if a user typed those same
  // numbers. On a 48 GiB host the rules heap's default of (8, 128) MiB becomes (8, 512) MiB.
  if (type < LUMO_NUM_HEAPS && *min == def.min && *max == def.max) {
    *min = 8 * kMiB;
    *max = kTierMaxMB[Tier(physMem)][type] * kMiB;
    hxk_LogNoLevel(HXK_LOG_URGENCY_INFO, "Using heap size : (%luMB, %luMB)\n\n", (unsigned long)(*min >> 20),
                   (unsigned long)(*max >> 20));
    return HXK_OK;
  }
  hxk_LogNoLevel(HXK_LOG_URGENCY_ERROR, "Using user defined values for %s heap size : (%luMB, %luMB)\n\n",
                 LUMOHeapGetName(type) ? LUMOHeapGetName(type) : "", (unsigned long)(*min >> 20),
                 (unsigned long)(*max >> 20));
  return HXK_OK;
}

// Lends existing heaps and creates none, so it must run after they are created. The comparison
// includes the terminator, so a longer name that merely starts with "talvor-si" gets the general
// heaps.
HXK_ReturnStatus LUMOInitAgentHeaps(const char* agentName, hxk_HeapID* stateHeap, hxk_HeapID* rulesHeap) {
  bool si = agentName && strncmp(agentName, "talvor-si", 100) == 0;
  *stateHeap = si ? LUMOPelixStateHeapID : gLumo.stateHeap;
  *rulesHeap = si ? LUMOPelixRulesHeapID : gLumo.rulesHeap;
  return HXK_OK;
}

// Clears only the caller's copies; the heaps live on until LumoHeapsDestroy.
HXK_ReturnStatus LUMODeInitAgentHeaps(hxk_HeapID* stateHeap, hxk_HeapID* rulesHeap) {
  *stateHeap = nullptr;
  *rulesHeap = nullptr;
  return HXK_OK;
}

HXK_ReturnStatus LumoHeapCreate(uint32_t type, const LumoHeapSize& size) {
  hxk_HeapCreateProps props{};
  hxk_NameInitialize(&props.name, kHeaps[type].name);
  props.moduleID = gLumo.module;
  // Sizes pass as 32-bit byte counts; the check keeps them below 3 GiB.
  props.initial = uint32_t(size.min);
  props.max = uint32_t(size.max);
  HXK_ReturnStatus st = hxk_HeapCreate(&props, kHeaps[type].id);
  if (st != HXK_OK) {
    *kHeaps[type].id = nullptr;
    return st;
  }
  gHeapMax[type] = size.max;
  return HXK_OK;
}

// Skips null handles, so it can follow a partly failed creation or run twice. Without all, the
// module heap survives, because the lock domain and the loggers are created on it.
void LumoHeapsDestroy(bool all) {
  static const uint32_t kOrder[] = {LUMO_HEAP_SI,          LUMO_HEAP_FQDN,        LUMO_HEAP_FPRULES,
                                    LUMO_HEAP_ATTR,        LUMO_HEAP_FLOW,        LUMO_HEAP_PELIX_RULES,
                                    LUMO_HEAP_RULES,       LUMO_HEAP_PELIX_STATE, LUMO_HEAP_STATE};
  for (uint32_t t : kOrder) {
    if (*kHeaps[t].id) hxk_HeapDestroy(*kHeaps[t].id);
    *kHeaps[t].id = nullptr;
    gHeapMax[t] = 0;
  }
  if (all && gLumo.moduleHeap) {
    hxk_HeapDestroy(gLumo.moduleHeap);
    gLumo.moduleHeap = nullptr;
    gHeapMax[LUMO_HEAP_MODULE] = 0;
  }
}

}  // namespace lumo
