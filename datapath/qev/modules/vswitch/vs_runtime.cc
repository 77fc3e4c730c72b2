// Runtime options: the switch's copy, the host's copy (refreshed once a
// second by the config option world from the host's "Net" options), their
// bounds and the buffers exchanged with user space.
#include <cstdio>

#include "vswitch_int.h"

namespace {

struct IntOption {
  std::atomic<uint32_t> value;
  uint32_t min;
  uint32_t max;
};

#define VS_INT_OPTIONS                                                                                       \
  {{125}, 32, 3600}, {{10}, 1, 32}, {{2}, 0, 2}, {{3}, 2, 3}, {{2}, 1, 2}, {{10}, 1, 32}, {{128}, 1, 268435455}, \
      {{60}, 0, 255}, {{1}, 0, 1}, {{0}, 0, 1}, {{0}, 0, 1}, {{100}, 0, 600000}, {                          \
    {0}, 0, 1                                                                                                \
  }
IntOption runtimeIntOptions[NUM_RUNTIME_INT_OPTIONS] = {VS_INT_OPTIONS};
IntOption qevRuntimeIntOptions[NUM_RUNTIME_INT_OPTIONS] = {VS_INT_OPTIONS};
#undef VS_INT_OPTIONS

const char* const kStringDefaults[2] = {"0.0.0.0", "FE80::FFFF:FFFF:FFFF:FFFF"};
char runtimeStringOptions[2][kRuntimeStringLen] = {"0.0.0.0", "FE80::FFFF:FFFF:FFFF:FFFF"};
char qevRuntimeStringOptions[2][kRuntimeStringLen] = {"0.0.0.0", "FE80::FFFF:FFFF:FFFF:FFFF"};
hxk_Spinlock rtStringOptionsLock = kNoLock;

struct ConfigRow {
  const char* name;
  uint32_t id;
  bool isInt;
};
const ConfigRow configRuntimeOptionMap[14] = {
    {"IGMPQueryInterval", VS_RT_OPT_IGMP_QUERY_INTERVAL, true},
    {"IGMPV3MaxSrcIPNum", VS_RT_OPT_IGMP_V3_MAX_SRC_IP_NUM, true},
    {"IGMPQueries", VS_RT_OPT_IGMP_QUERIES, true},
    {"IGMPVersion", VS_RT_OPT_IGMP_VERSION, true},
    {"MLDVersion", VS_RT_OPT_MLD_VERSION, true},
    {"MLDV2MaxSrcIPNum", VS_RT_OPT_MLD_V2_MAX_SRC_IP_NUM, true},
    {"ReversePathFwdCheck", VS_RT_OPT_REVERSE_PATH_FWD_CHECK, true},
    {"ReversePathFwdCheckPromisc", VS_RT_OPT_REVERSE_PATH_FWD_CHECK_PROMISC, true},
    {"AdvertisementDuration", VS_RT_OPT_RARP_ADVERTISEMENT_DURATION, true},
    {"NetMaxRarpsPerInterval", VS_RT_OPT_MAX_RARPS_PER_INTERVAL, true},
    {"EtherswitchAllowFastPath", VS_RT_OPT_ALLOW_FAST_PATH, true},
    {"TeamPolicyUpDelay", VS_RT_OPT_TEAM_POLICY_UP_DELAY, true},
    {"IGMPRouterIP", VS_RT_OPT_IGMP_ROUTER_IP, false},
    {"MLDRouterIP", VS_RT_OPT_MLD_ROUTER_IP, false},
};

const char configOptionWorldName[] = "configOptionReader";
hxk_WorldID configOptionWorldID;
std::atomic<uint8_t> configOptionWorldExiting{0};

HXK_ReturnStatus SetInt(IntOption* table, uint32_t id, uint32_t value) {
  if (id >= NUM_RUNTIME_INT_OPTIONS) return HXK_BAD_PARAM;
  if (value < table[id].min || value > table[id].max) return HXK_LIMIT_EXCEEDED;
  table[id].value.store(value, std::memory_order_relaxed);
  return HXK_OK;
}

HXK_ReturnStatus SetString(char (*table)[kRuntimeStringLen], uint32_t id, const char* value) {
  if (id != VS_RT_OPT_IGMP_ROUTER_IP && id != VS_RT_OPT_MLD_ROUTER_IP) return HXK_BAD_PARAM;
  bool locked = VSLockValid(rtStringOptionsLock);
  if (locked) hxk_SpinlockWriteLock(rtStringOptionsLock);
  std::snprintf(table[id - VS_RT_OPT_IGMP_ROUTER_IP], kRuntimeStringLen, "%s", value);
  if (locked) hxk_SpinlockWriteUnlock(rtStringOptionsLock);
  return HXK_OK;
}

void ConfigOptionWorldFunc(void*) {
  if (configOptionWorldExiting) return;
  for (;;) {
    // A world asked to end (the host going down with the module still
    // loaded) sleeps no more: without this test it would spin for good.
    if (hxk_WorldSleep(1000000) == HXK_DEATH_PENDING || configOptionWorldExiting) return;
    for (const ConfigRow& row : configRuntimeOptionMap) {
      if (row.isInt) {
        uint32_t v;
        if (Runtime_GetIntConfigOption(row.name, &v) == HXK_OK) Runtime_SetIntOptionOverride(row.id, v);
      } else {
        char buf[kRuntimeStringLen];
        if (Runtime_GetStringConfigOption(row.name, buf, sizeof buf) == HXK_OK)
          Runtime_SetStringOptionOverride(row.id, buf);
      }
    }
    if (configOptionWorldExiting) return;
  }
}

}  // namespace

HXK_ReturnStatus ConfigOption_Init() {
  configOptionWorldExiting = 0;
  hxk_WorldCreateProps wp{};
  hxk_NameInitialize(&wp.name, configOptionWorldName);
  wp.moduleID = vswitchModID;
  wp.startFunc = ConfigOptionWorldFunc;
  wp.schedClass = 1;
  wp.heapID = vswitchHeap;
  HXK_ReturnStatus st = hxk_WorldCreate(&wp, &configOptionWorldID);
  if (st != HXK_OK) configOptionWorldID = 0;
  return st;
}

void ConfigOption_Cleanup() {
  configOptionWorldExiting = 1;
  if (configOptionWorldID == 0) return;
  hxk_WorldForceWakeup(configOptionWorldID);
  hxk_WorldDestroy(configOptionWorldID);
  HXK_ReturnStatus st;
  do {
    st = hxk_WorldWaitForDeath(configOptionWorldID);
  } while (st == HXK_DEATH_PENDING || st == HXK_WAIT_INTERRUPTED);
  configOptionWorldID = 0;
}

HXK_ReturnStatus Runtime_InitOptions() {
  static const uint32_t kDefaults[NUM_RUNTIME_INT_OPTIONS] = {125, 10, 2, 3, 2, 10, 128, 60, 1, 0, 0, 100, 0};
  for (uint32_t i = 0; i < NUM_RUNTIME_INT_OPTIONS; ++i) {
    runtimeIntOptions[i].value = kDefaults[i];
    qevRuntimeIntOptions[i].value = kDefaults[i];
  }
  for (int i = 0; i < 2; ++i) {
    std::snprintf(runtimeStringOptions[i], kRuntimeStringLen, "%s", kStringDefaults[i]);
    std::snprintf(qevRuntimeStringOptions[i], kRuntimeStringLen, "%s", kStringDefaults[i]);
  }
  HXK_ReturnStatus st = ConfigOption_Init();
  if (st != HXK_OK) return st;
  if ((st = VSCreateLock("VSRuntimeOptsLock", HXK_SPINLOCK_RW, HXK_INVALID_LOCK_DOMAIN_ID, 0xffff,
                         &rtStringOptionsLock)) != HXK_OK) {
    ConfigOption_Cleanup();
    return st;
  }
  return HXK_OK;
}

void Runtime_CleanupOptions() {
  ConfigOption_Cleanup();
  if (VSLockValid(rtStringOptionsLock)) hxk_SpinlockDestroy(rtStringOptionsLock);
  rtStringOptionsLock = kNoLock;
}

HXK_ReturnStatus Runtime_GetIntOption(uint32_t id, uint32_t* out) {
  if (id >= NUM_RUNTIME_INT_OPTIONS) return HXK_BAD_PARAM;
  *out = runtimeIntOptions[id].value.load(std::memory_order_relaxed);
  return HXK_OK;
}

HXK_ReturnStatus Runtime_GetIntOptionOverride(uint32_t id, uint32_t* out) {
  if (id >= NUM_RUNTIME_INT_OPTIONS) return HXK_BAD_PARAM;
  *out = qevRuntimeIntOptions[id].value.load(std::memory_order_relaxed);
  return HXK_OK;
}

uint32_t VSRuntimeOption(const VSwitch* vs, uint32_t id) {
  uint32_t v = 0;
  if (vs && (vs->flags.load(std::memory_order_relaxed) & VS_OVERRIDE_OPTIONS))
    Runtime_GetIntOptionOverride(id, &v);
  else
    Runtime_GetIntOption(id, &v);
  return v;
}

HXK_ReturnStatus Runtime_SetIntOption(uint32_t id, uint32_t value) { return SetInt(runtimeIntOptions, id, value); }

HXK_ReturnStatus Runtime_SetIntOptionOverride(uint32_t id, uint32_t value) {
  return SetInt(qevRuntimeIntOptions, id, value);
}

HXK_ReturnStatus Runtime_GetStringOption(uint32_t id, char* buf, uint64_t size, uint64_t* len, bool host) {
  if (id != VS_RT_OPT_IGMP_ROUTER_IP && id != VS_RT_OPT_MLD_ROUTER_IP) return HXK_BAD_PARAM;
  const char* src = (host ? qevRuntimeStringOptions : runtimeStringOptions)[id - VS_RT_OPT_IGMP_ROUTER_IP];
  bool locked = VSLockValid(rtStringOptionsLock);
  if (locked) hxk_SpinlockReadLock(rtStringOptionsLock);
  if (size) std::snprintf(buf, size, "%s", src);
  if (len) *len = std::strlen(src);
  if (locked) hxk_SpinlockReadUnlock(rtStringOptionsLock);
  return HXK_OK;
}

HXK_ReturnStatus Runtime_SetStringOption(uint32_t id, const char* value) {
  return SetString(runtimeStringOptions, id, value);
}

HXK_ReturnStatus Runtime_SetStringOptionOverride(uint32_t id, const char* value) {
  return SetString(qevRuntimeStringOptions, id, value);
}

HXK_ReturnStatus Runtime_GetIntConfigOption(const char* name, uint32_t* out) {
  hxk_ConfigParamHandle h = nullptr;
  HXK_ReturnStatus st = hxk_ConfigParamOpen("Net", name, &h);
  // An option the host does not set leaves the switch's own value; only
  // other failures are worth a line (the reader asks every second).
  if (st != HXK_OK) {
    if (st != HXK_NOT_FOUND) VS_LOG(2, "Failed to get config option %s handler: %s\n", name, hxk_StatusToString(st));
    return st;
  }
  st = hxk_ConfigParamGetUint(h, out);
  if (st != HXK_OK) VS_LOG(2, "Failed to get config option %s value: %s\n", name, hxk_StatusToString(st));
  hxk_ConfigParamClose(h);
  return st;
}

HXK_ReturnStatus Runtime_GetStringConfigOption(const char* name, char* buf, uint64_t size) {
  hxk_ConfigParamHandle h = nullptr;
  HXK_ReturnStatus st = hxk_ConfigParamOpen("Net", name, &h);
  if (st != HXK_OK) return st;
  st = hxk_ConfigParamGetString(h, buf, size);
  hxk_ConfigParamClose(h);
  return st;
}

HXK_ReturnStatus Runtime_CollectOptions(const uint16_t* ids, uint16_t count, uint8_t** out) {
  auto* buf = static_cast<uint8_t*>(VS_ALLOC(4096));
  if (buf == nullptr) return HXK_NO_MEMORY;
  uint32_t at = 4;
  for (uint16_t i = 0; i < count; ++i) {
    uint16_t id = ids[i];
    if (id < NUM_RUNTIME_INT_OPTIONS) {
      if (at + 8 > 4096) break;
      VSRuntimeOptionHeader h{id, 8};
      uint32_t v = runtimeIntOptions[id].value.load();
      std::memcpy(buf + at, &h, 4);
      std::memcpy(buf + at + 4, &v, 4);
      at += 8;
      continue;
    }
    char s[kRuntimeStringLen];
    uint64_t len = 0;
    if (Runtime_GetStringOption(id, s, sizeof s, &len, false) != HXK_OK) {
      VSFree(buf);
      return HXK_BAD_PARAM;
    }
    if (len >= kRuntimeStringLen) len = kRuntimeStringLen - 1;
    uint32_t optLen = static_cast<uint32_t>(len) + 5;
    if (at + optLen > 4096) {
      VSFree(buf);
      return HXK_BAD_PARAM;
    }
    VSRuntimeOptionHeader h{id, static_cast<uint16_t>(optLen)};
    std::memcpy(buf + at, &h, 4);
    std::memcpy(buf + at + 4, s, len + 1);
    at += optLen;
  }
  std::memcpy(buf, &at, 4);
  *out = buf;
  return HXK_OK;
}

void Runtime_FreeOptions(uint8_t* buf) { VSFree(buf); }

HXK_ReturnStatus Runtime_ConfigureOptions(const uint8_t* buf) {
  uint32_t total;
  std::memcpy(&total, buf, 4);
  if (total < 4 || total > 4096) return HXK_BAD_PARAM;
  // Every option is checked before any is applied.
  uint32_t at = 4;
  while (at + sizeof(VSRuntimeOptionHeader) <= total) {
    VSRuntimeOptionHeader h;
    std::memcpy(&h, buf + at, sizeof h);
    if (h.length < sizeof h || at + h.length > total) break;
    if (h.type < NUM_RUNTIME_INT_OPTIONS) {
      if (h.length != 8) return HXK_BAD_PARAM;
      uint32_t v;
      std::memcpy(&v, buf + at + 4, 4);
      if (v < runtimeIntOptions[h.type].min || v > runtimeIntOptions[h.type].max) return HXK_LIMIT_EXCEEDED;
    } else if (h.type == VS_RT_OPT_IGMP_ROUTER_IP || h.type == VS_RT_OPT_MLD_ROUTER_IP) {
      if (h.length < 5 || h.length > 132 || buf[at + h.length - 1] != '\0') return HXK_BAD_PARAM;
    } else {
      return HXK_NOT_SUPPORTED;
    }
    at += h.length;
  }
  if (at != total) return HXK_BAD_PARAM;
  for (at = 4; at < total;) {
    VSRuntimeOptionHeader h;
    std::memcpy(&h, buf + at, sizeof h);
    if (h.type < NUM_RUNTIME_INT_OPTIONS) {
      uint32_t v;
      std::memcpy(&v, buf + at + 4, 4);
      Runtime_SetIntOption(h.type, v);
    } else {
      Runtime_SetStringOption(h.type, reinterpret_cast<const char*>(buf + at + 4));
    }
    at += h.length;
  }
  return HXK_OK;
}
