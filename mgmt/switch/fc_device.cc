// The flow cache device's commands: one open, command and close each, two
// for the invalidation table (its count, then its entries).
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "switchmgmt/flowcache.h"

namespace {

// Both the allocation and the maxEntries given to the module come from this constant, so they stay
// in step.
constexpr uint32_t kHashStatsRoom = 1024;
// The sum is done in 64 bits; the checked total, 137957384, fits the uint32_t that Command takes
// for a length.
constexpr uint64_t kFlowsLen = 8 + uint64_t(FC_MAX_CACHE_FLOWS_IOC) * sizeof(FC_FlowEntryIOC);
static_assert(kFlowsLen == 137957384);

// Buffers travel as 64-bit integers beside their lengths, so a null pointer with length 0 stands
// for a missing side. The record lives on the stack for the one call.
HXK_ReturnStatus Command(int cmd, const void* in, uint32_t inLen, void* out, uint32_t outLen) {
  VSIOCtlData d{inLen, outLen, reinterpret_cast<uint64_t>(in), reinterpret_cast<uint64_t>(out)};
  return HXKIoctl(FC_DEVICE_PATH, cmd, &d);
}

// The fallback keeps a null name from reaching the %s of syslog.
const char* StatusText(HXK_ReturnStatus st) {
  const char* name = hxk_StatusName(st);
  return name ? name : "HXK_FAILURE";
}

// A MAC text into six bytes; one that does not parse leaves the rest zero.
void Mac(const char* text, uint8_t out[6]) {
  if (text != nullptr)
    std::sscanf(text, "%02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx", &out[0], &out[1], &out[2], &out[3], &out[4],
                &out[5]);
}

// Shared by FC_GetFlows and FC_RemoveFlows, so the same arguments build the same filter for both.
FC_FlowsFilter Filter(uint32_t sip, uint32_t dip, hxk_Bool isV6, uint32_t switchPort, const char* daddr, uint32_t vni,
                      uint32_t ether, uint32_t vlanid, uint32_t proto, const char* innerdaddr, uint32_t tid) {
  FC_FlowsFilter f;
  // The record goes to the device whole, so padding is cleared too. It also gives both MACs their
  // zeros, as Mac writes just the bytes it parses.
  std::memset(&f, 0, sizeof f);
  f.sip = sip;
  f.dip = dip;
  f.isV6 = isV6 ? 1 : 0;
  f.switchPort = switchPort;
  Mac(daddr, f.daddr);
  f.vni = vni;
  f.ether = ether;
  f.vlanid = vlanid;
  f.proto = proto;
  Mac(innerdaddr, f.innerdaddr);
  f.tid = tid;
  return f;
}

}  // namespace

extern "C" {

// The caller releases the result with free. Null means either no memory or a failed command.
FC_CacheStats* FC_GetFlowCacheStats(void) {
  auto* s = static_cast<FC_CacheStats*>(std::malloc(sizeof(FC_CacheStats)));
  if (s == nullptr) return nullptr;
  if (Command(FC_IOCMD_GET_FLOW_CACHE_STATS, nullptr, 0, s, sizeof *s) != HXK_OK) {
    std::free(s);
    return nullptr;
  }
  return s;
}

FC_HashStatsIOC* FC_GetFlowCacheHashStats(void) {
  const uint32_t len = sizeof(FC_HashStatsIOC) + kHashStatsRoom * sizeof(FCHashStats);
  static_assert(sizeof(FC_HashStatsIOC) + kHashStatsRoom * sizeof(FCHashStats) == 57348);
  auto* s = static_cast<FC_HashStatsIOC*>(std::calloc(1, len));
  if (s == nullptr) return nullptr;
  // Filled in before the command: it states the room that follows the header, 1024 entries.
  s->maxEntries = kHashStatsRoom;
  if (Command(FC_IOCMD_GET_FLOW_CACHE_HASH_STATS, nullptr, 0, s, len) != HXK_OK) {
    std::free(s);
    return nullptr;
  }
  return s;
}

// Asks for the count first, then allocates and asks for the entries. Null means failure, while an
// empty table gives a record with numEntries 0; the caller frees either.
FC_IOCInvalEntries* FC_GetInvalTableEntries(void) {
  uint8_t which = FC_GET_INVAL_COUNT;
  uint32_t count = 0;
  HXK_ReturnStatus st = Command(FC_IOCMD_GET_FLOW_CACHE_INVAL_ENTRIES, &which, 1, &count, sizeof count);
  if (st != HXK_OK) {
    syslog(LOG_ERR, "Error obtaining inval entry count: %s", StatusText(st));
    return nullptr;
  }
  syslog(LOG_INFO, "Number of inval entries: %u", count);
  // Widening count before the multiplication keeps a large count from wrapping in 32 bits.
  const uint64_t len = sizeof(FC_IOCInvalEntries) + uint64_t(count) * sizeof(FC_InvalEntity);
  auto* e = static_cast<FC_IOCInvalEntries*>(std::calloc(1, len));
  if (e == nullptr) return nullptr;
  e->numEntries = count;
  // With nothing to fetch, the header alone is the answer and the second command is skipped.
  if (count == 0) return e;
  // The same input byte now selects the entries instead of the count.
  which = FC_GET_INVAL_ENTRIES;
  // The module sizes its answer by the count the buffer holds.
  st = Command(FC_IOCMD_GET_FLOW_CACHE_INVAL_ENTRIES, &which, 1, e, sizeof(FC_IOCInvalEntries));
  if (st != HXK_OK) {
    std::free(e);
    syslog(LOG_ERR, "Error obtaining inval entries: %s", StatusText(st));
    return nullptr;
  }
  // Read back from the buffer after the command, so this can differ from the count logged first.
  syslog(LOG_INFO, "Final Number of inval entries: %u", e->numEntries);
  return e;
}

// Allocates room for the largest answer, about 132 MiB, whatever the filter. The caller frees it;
// null means no memory or a failed command.
FC_IOCFlows* FC_GetFlows(uint32_t sip, uint32_t dip, hxk_Bool isV6, uint32_t switchPort, const char* daddr,
                         uint32_t vni, uint32_t ether, uint32_t vlanid, uint32_t proto, const char* innerdaddr,
                         uint32_t tid) {
  auto* flows = static_cast<FC_IOCFlows*>(std::malloc(kFlowsLen));
  if (flows == nullptr) return nullptr;
  // malloc leaves the buffer unset, so both header fields are written before the command. Entries
  // that the module does not fill hold indeterminate bytes, so readers must stop at numEntries.
  flows->totalEntries = FC_MAX_CACHE_FLOWS_IOC;
  flows->numEntries = 0;
  const FC_FlowsFilter f = Filter(sip, dip, isV6, switchPort, daddr, vni, ether, vlanid, proto, innerdaddr, tid);
  if (Command(FC_IOCMD_GET_FLOWS_FILTER, &f, sizeof f, flows, uint32_t(kFlowsLen)) != HXK_OK) {
    std::free(flows);
    return nullptr;
  }
  return flows;
}

// The status is dropped, so a caller cannot tell a failed removal from a successful one.
void FC_RemoveFlows(uint32_t sip, uint32_t dip, hxk_Bool isV6, uint32_t switchPort, const char* daddr, uint32_t vni,
                    uint32_t ether, uint32_t vlanid, uint32_t proto, const char* innerdaddr, uint32_t tid) {
  const FC_FlowsFilter f = Filter(sip, dip, isV6, switchPort, daddr, vni, ether, vlanid, proto, innerdaddr, tid);
  (void)Command(FC_IOCMD_REMOVE_FLOWS, &f, sizeof f, nullptr, 0);
}

// The key type is narrowed to one byte to fit the record.
void FC_InvalidateFCFlowEntry(uint32_t value, FC_InvalHashKeyType type) {
  const FC_InvalHashKey key{value, static_cast<uint8_t>(type)};
  (void)Command(FC_IOCMD_INVALIDATE_ENTRY, &key, sizeof key, nullptr, 0);
}

// No input and no output: an empty record, which the module reads, rather
// than none at all.
HXK_ReturnStatus FC_InvalidateFlowsIoctl(void) { return Command(FC_IOCMD_SET_INVAL_FLOWS, nullptr, 0, nullptr, 0); }

// A failed command also gives 0, so callers cannot tell it from an option whose value is 0.
uint32_t FC_IOCGetConfigOption(FC_ConfigOptionTypeIOC type) {
  uint32_t value = 0;
  if (Command(FC_IOCMD_GET_CONFIG_OPTION, &type, sizeof type, &value, sizeof value) != HXK_OK) return 0;
  return value;
}

// The value comes first in the record and the option type second. As with the removal, the status
// is dropped.
void FC_IOCSetConfigOption(FC_ConfigOptionTypeIOC type, uint32_t value) {
  const FC_ConfigOptionData d{value, static_cast<int32_t>(type)};
  (void)Command(FC_IOCMD_SET_CONFIG_OPTION, &d, sizeof d, nullptr, 0);
}

}  // extern "C"
