// Resource pools: whole lists read, edited and written back; the
// configuration list also onto every uplink port.
#include <string>
#include <vector>

#include "switchmgmt/netsched.h"
#include "vsmarrow_store.h"

using namespace switchmgmt;

namespace {

constexpr char kPools[] = "com.talvor.common.respools.list";
constexpr char kConfigs[] = "com.talvor.common.respools.cfg";
constexpr char kPortConfigs[] = "com.talvor.common.port.respools.cfg";
constexpr char kSched[] = "com.talvor.common.respools.sched";
constexpr char kUplinkIds[] = "com.talvor.common.host.uplinkPorts";
constexpr uint32_t kUplinkIdLen = 48;
static_assert(sizeof(NetSchedResourcePool) == 200 && sizeof(NetSchedResourcePoolCfg) == 212);

// A list of fixed-size entries as the store keeps it: a count, then entries;
// never an empty one (that is a cleared property).
template <class Entry>
struct List {
  std::vector<Entry> entries;

  bool Parse(const Value& v) {
    uint32_t n = 0;
    if (v.size() < 5 || !v.Get(&n) || v.size() != 4 + uint64_t(n) * sizeof(Entry)) return false;
    entries.resize(n);
    std::memcpy(entries.data(), v.data() + 4, n * sizeof(Entry));
    return true;
  }
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> b(4 + entries.size() * sizeof(Entry));
    const uint32_t n = static_cast<uint32_t>(entries.size());
    std::memcpy(b.data(), &n, 4);
    if (n) std::memcpy(b.data() + 4, entries.data(), entries.size() * sizeof(Entry));
    return b;
  }
  // HXK_NOT_FOUND when absent, unless `absentIsEmpty`.
  HXK_ReturnStatus Load(const SwitchId& sw, const char* key, bool absentIsEmpty = false) {
    Value v;
    HXK_ReturnStatus st = Read(Level::kGlobal, sw, nullptr, key, &v);
    if (st == HXK_NOT_FOUND && absentIsEmpty) return HXK_OK;
    if (st != HXK_OK) return st;
    return Parse(v) ? HXK_ReturnStatus(HXK_OK) : HXK_ReturnStatus(HXK_FAILURE);
  }
  HXK_ReturnStatus Store(const SwitchId& sw, const char* key) const {
    const std::vector<uint8_t> b = Bytes();
    return Write(Level::kGlobal, sw, nullptr, key, b.data(), static_cast<uint32_t>(b.size()), CONFIG_PROP_TYPE);
  }
};

bool SameId(const char* a, const char* b) { return std::memcmp(a, b, NETSCHED_POOL_ID_LEN) == 0; }

// The uplink ports' ids; none when the list is absent or malformed.
std::vector<std::string> UplinkPorts(const SwitchId& sw) {
  Value v;
  uint32_t n = 0;
  std::vector<std::string> ids;
  if (Read(Level::kHost, sw, nullptr, kUplinkIds, &v) != HXK_OK || v.size() <= 3 || !v.Get(&n) ||
      v.size() != 4 + uint64_t(n) * kUplinkIdLen)
    return ids;
  for (uint32_t i = 0; i < n; ++i) {
    const char* id = reinterpret_cast<const char*>(v.data() + 4 + uint64_t(i) * kUplinkIdLen);
    ids.emplace_back(id, strnlen(id, kUplinkIdLen));
  }
  return ids;
}

// Writes the list to every uplink port (or clears it there when null);
// a port's failure is not the switch's.
void ToUplinks(const SwitchId& sw, const List<NetSchedResourcePoolCfg>* cfg) {
  const std::vector<uint8_t> b = cfg ? cfg->Bytes() : std::vector<uint8_t>();
  for (const std::string& port : UplinkPorts(sw)) {
    if (cfg) (void)Write(Level::kPort, sw, port.c_str(), kPortConfigs, b.data(), uint32_t(b.size()), CONFIG_PROP_TYPE);
    else (void)Erase(Level::kPort, sw, port.c_str(), kPortConfigs);
  }
}

template <class Entry>
HXK_ReturnStatus HandOut(const SwitchId& sw, const char* key, void** out) {
  Value v;
  HXK_ReturnStatus st = Read(Level::kGlobal, sw, nullptr, key, &v);
  if (st != HXK_OK) return st;
  List<Entry> check;
  if (!check.Parse(v)) return HXK_FAILURE;
  *out = v.Release();
  return HXK_OK;
}

HXK_ReturnStatus ClearConfig(const SwitchId& sw) {
  ToUplinks(sw, nullptr);
  return Erase(Level::kGlobal, sw, nullptr, kConfigs);
}

// Drops the removed pools' configurations when every one of them has one.
void DropConfigs(const SwitchId& sw, const std::vector<NetSchedResourcePool>& removed) {
  List<NetSchedResourcePoolCfg> cfg;
  if (cfg.Load(sw, kConfigs) != HXK_OK || cfg.entries.size() < removed.size()) return;
  std::vector<bool> gone(cfg.entries.size(), false);
  for (const NetSchedResourcePool& p : removed) {
    size_t i = 0;
    while (i < cfg.entries.size() && (gone[i] || !SameId(cfg.entries[i].poolId, p.poolId))) ++i;
    if (i == cfg.entries.size()) return;
    gone[i] = true;
  }
  List<NetSchedResourcePoolCfg> kept;
  for (size_t i = 0; i < cfg.entries.size(); ++i)
    if (!gone[i]) kept.entries.push_back(cfg.entries[i]);
  if (kept.entries.empty()) {
    (void)ClearConfig(sw);
  } else if (kept.Store(sw, kConfigs) == HXK_OK) {
    ToUplinks(sw, &kept);
  }
}

void Merge(NetSchedResourcePoolCfg* to, const NetSchedResourcePoolCfg& from, int32_t mask) {
  if (mask & NETSCHED_CFG_PRIORITY_TAG) to->priorityTag = from.priorityTag;
  if (mask & NETSCHED_CFG_RESERVATION) to->reservation = from.reservation;
  if (mask & NETSCHED_CFG_SHARES) to->shares = from.shares;
  if (mask & NETSCHED_CFG_LIMIT) to->limit = from.limit;
  if (mask & NETSCHED_CFG_QUEUE_DEPTH) to->queueDepth = from.queueDepth;
}

}  // namespace

extern "C" {

HXK_ReturnStatus NetSched_GetSwitchResourcePoolsList(const char* alias, NetSchedResourcePoolList** out) {
  if (out == nullptr) return HXK_BAD_PARAM;
  return WithAlias(alias, [&](const SwitchId& sw) {
    return HandOut<NetSchedResourcePool>(sw, kPools, reinterpret_cast<void**>(out));
  });
}

HXK_ReturnStatus NetSched_AddSwitchResourcePools(const char* alias, const NetSchedResourcePoolList* add) {
  if (add == nullptr) return HXK_BAD_PARAM;
  return WithAlias(alias, [&](const SwitchId& sw) -> HXK_ReturnStatus {
    List<NetSchedResourcePool> list;
    HXK_ReturnStatus st = list.Load(sw, kPools, true);
    if (st != HXK_OK) return st;
    const size_t old = list.entries.size();
    for (uint32_t i = 0; i < add->count; ++i) {
      for (size_t k = 0; k < old; ++k)
        if (SameId(list.entries[k].poolId, add->pools[i].poolId)) return HXK_EXISTS;
      list.entries.push_back(add->pools[i]);
    }
    return list.Store(sw, kPools);
  });
}

HXK_ReturnStatus NetSched_ClearSwitchResourcePoolsList(const char* alias) {
  (void)NetSched_ClearSwitchResourcePoolsConfig(alias);
  return WithAlias(alias, [&](const SwitchId& sw) { return Erase(Level::kGlobal, sw, nullptr, kPools); });
}

HXK_ReturnStatus NetSched_RemoveSwitchResourcePools(const char* alias, const NetSchedResourcePoolList* remove) {
  if (remove == nullptr) return HXK_BAD_PARAM;
  return WithAlias(alias, [&](const SwitchId& sw) -> HXK_ReturnStatus {
    List<NetSchedResourcePool> list;
    HXK_ReturnStatus st = list.Load(sw, kPools);
    if (st != HXK_OK) return st;
    if (list.entries.size() < remove->count) return HXK_NOT_FOUND;
    std::vector<bool> gone(list.entries.size(), false);
    std::vector<NetSchedResourcePool> removed;
    for (uint32_t i = 0; i < remove->count; ++i) {
      size_t k = 0;
      while (k < list.entries.size() && (gone[k] || !SameId(list.entries[k].poolId, remove->pools[i].poolId))) ++k;
      if (k == list.entries.size()) return HXK_NOT_FOUND;
      gone[k] = true;
      removed.push_back(list.entries[k]);
    }
    List<NetSchedResourcePool> kept;
    for (size_t k = 0; k < list.entries.size(); ++k)
      if (!gone[k]) kept.entries.push_back(list.entries[k]);
    if (kept.entries.empty()) return NetSched_ClearSwitchResourcePoolsList(alias);
    if ((st = kept.Store(sw, kPools)) != HXK_OK) return st;
    DropConfigs(sw, removed);
    return HXK_OK;
  });
}

HXK_ReturnStatus NetSched_GetSwitchResourcePoolsConfig(const char* alias, NetSchedResourcePoolCfgList** out) {
  if (out == nullptr) return HXK_BAD_PARAM;
  return WithAlias(alias, [&](const SwitchId& sw) {
    return HandOut<NetSchedResourcePoolCfg>(sw, kConfigs, reinterpret_cast<void**>(out));
  });
}

HXK_ReturnStatus NetSched_SetSwitchResourcePoolsConfig(const char* alias, const NetSchedResourcePoolCfgList* cfg,
                                                       const int32_t* masks) {
  if (cfg == nullptr || (cfg->count != 0 && masks == nullptr)) return HXK_BAD_PARAM;
  return WithAlias(alias, [&](const SwitchId& sw) -> HXK_ReturnStatus {
    List<NetSchedResourcePool> pools;
    HXK_ReturnStatus st = pools.Load(sw, kPools);
    if (st != HXK_OK) return st;
    for (uint32_t j = 0; j < cfg->count; ++j) {
      bool listed = false;
      for (const NetSchedResourcePool& p : pools.entries) listed |= SameId(p.poolId, cfg->cfgs[j].poolId);
      if (!listed) return HXK_NOT_FOUND;
    }
    List<NetSchedResourcePoolCfg> list;
    if ((st = list.Load(sw, kConfigs, true)) != HXK_OK) return st;
    for (uint32_t j = 0; j < cfg->count; ++j) {
      NetSchedResourcePoolCfg* same = nullptr;
      for (NetSchedResourcePoolCfg& e : list.entries)
        if (same == nullptr && SameId(e.poolId, cfg->cfgs[j].poolId)) same = &e;
      if (same) Merge(same, cfg->cfgs[j], masks[j]);
      else list.entries.push_back(cfg->cfgs[j]);
    }
    if ((st = list.Store(sw, kConfigs)) == HXK_OK) ToUplinks(sw, &list);
    return st;
  });
}

HXK_ReturnStatus NetSched_ClearSwitchResourcePoolsConfig(const char* alias) {
  return WithAlias(alias, [&](const SwitchId& sw) { return ClearConfig(sw); });
}

HXK_ReturnStatus NetSched_PushSwitchResourcePoolsConfigToUplinkZVPorts(const char* alias) {
  return WithAlias(alias, [&](const SwitchId& sw) -> HXK_ReturnStatus {
    List<NetSchedResourcePoolCfg> list;
    HXK_ReturnStatus st = list.Load(sw, kConfigs);
    if (st != HXK_OK) return st;
    ToUplinks(sw, &list);
    return HXK_OK;
  });
}

HXK_ReturnStatus NetSched_GetActive(const char* alias, bool* active) {
  if (active == nullptr) return HXK_BAD_PARAM;
  return WithAlias(alias, [&](const SwitchId& sw) -> HXK_ReturnStatus {
    Value v;
    HXK_ReturnStatus st = Read(Level::kGlobal, sw, nullptr, kSched, &v);
    *active = false;
    if (st == HXK_NOT_FOUND) return HXK_OK;
    if (st != HXK_OK) return st;
    if (v.size() != 1) return HXK_FAILURE;
    *active = v.data()[0] != 0;
    return HXK_OK;
  });
}

HXK_ReturnStatus NetSched_SetActive(const char* alias, uint8_t active) {
  return WithAlias(alias, [&](const SwitchId& sw) {
    return Write(Level::kGlobal, sw, nullptr, kSched, &active, 1, CONFIG_PROP_TYPE);
  });
}

void NetSched_FreeMemory(void* value) { MARROWHXK_DataFree(value); }

}  // extern "C"
