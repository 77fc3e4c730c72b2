// How the control path and the purge world reach the filters: lookups that
// hand out a referenced filter, and walks that call out with no lock held.
#include <cstring>

#include "hxk/world.h"
#include "lumo_pf/pf_kern.h"
#include "lumo_mem.h"
#include "lumo_pktfil.h"
#include "lumo_flowexcl.h"

namespace lumo {

namespace {

constexpr const char* kSharedFilterPrefix = "shared-addrset-filter-";
constexpr uint32_t kSharedVnicIndex = 0xffffff;
constexpr const char* kSharedUuid = "ff ff ff ff ff ff ff ff-ff ff ff ff ff ff ff ff";

LumoPktfilAgent* AgentAt(LumoListLink* l) { return reinterpret_cast<LumoPktfilAgent*>(l); }
LumoPktfilFilter* FilterAt(LumoListLink* l) { return reinterpret_cast<LumoPktfilFilter*>(l); }

bool AgentSelected(const LumoPktfilAgent* a, const char* agent) {
  return agent == nullptr || agent[0] == '\0' || strncmp(a->name, agent, kLumoNameLen) == 0;
}

// What a walk does with one filter: skip it, call out for it, or call out
// and end the walk of that agent.
enum class Pick { kSkip, kCall, kCallAndStop };
using Selector = Pick (*)(const LumoPktfilFilter* f, const void* key);

struct WalkResult {
  bool found = false;
  HXK_ReturnStatus last = HXK_OK;
};

// Every selected filter raises its count while the callback runs without
// locks; the list, agent and filter locks are taken again in that order.
WalkResult Walk(const char* agent, Selector select, const void* key, LumoFilterCallback cb, void* arg) {
  WalkResult r;
  hxk_SpinlockLock(gAgentsListSpinLock);
  for (LumoListLink* al = gAgentsList.prev; al != &gAgentsList; al = al->prev) {
    LumoPktfilAgent* a = AgentAt(al);
    if (!AgentSelected(a, agent)) continue;
    hxk_SpinlockLock(a->lock);
    for (LumoListLink* fl = a->filters.prev; fl != &a->filters; fl = fl->prev) {
      LumoPktfilFilter* f = FilterAt(fl);
      Pick pick = select(f, key);
      if (pick == Pick::kSkip) continue;
      r.found = true;
      if (cb) {
        hxk_SpinlockLock(f->lock);
        ++f->refCount;
        hxk_SpinlockUnlock(f->lock);
        hxk_SpinlockUnlock(a->lock);
        hxk_SpinlockUnlock(gAgentsListSpinLock);
        r.last = cb(a->solution, f, arg);
        hxk_SpinlockLock(gAgentsListSpinLock);
        hxk_SpinlockLock(a->lock);
        hxk_SpinlockLock(f->lock);
        --f->refCount;
        hxk_SpinlockUnlock(f->lock);
      }
      if (pick == Pick::kCallAndStop) break;
    }
    hxk_SpinlockUnlock(a->lock);
  }
  hxk_SpinlockUnlock(gAgentsListSpinLock);
  return r;
}

// The shared instance: once per selected agent, with no filter.
HXK_ReturnStatus CallShared(const char* agent, LumoFilterCallback cb, void* arg) {
  HXK_ReturnStatus last = HXK_OK;
  LumoSolution* solutions[8];
  int n = 0;
  hxk_SpinlockLock(gAgentsListSpinLock);
  for (LumoListLink* al = gAgentsList.prev; al != &gAgentsList && n < 8; al = al->prev) {
    if (AgentSelected(AgentAt(al), agent)) solutions[n++] = AgentAt(al)->solution;
  }
  hxk_SpinlockUnlock(gAgentsListSpinLock);
  for (int i = 0; i < n; ++i)
    if (cb) last = cb(solutions[i], nullptr, arg);
  return last;
}

Pick ByName(const LumoPktfilFilter* f, const void* key) {
  return strncmp(f->name, static_cast<const char*>(key), kLumoNameLen) == 0 ? Pick::kCallAndStop : Pick::kSkip;
}
Pick ByVif(const LumoPktfilFilter* f, const void* key) {
  auto* vif = static_cast<const char*>(key);
  if (strncmp(f->vifId, vif, kLumoVifIdLen) != 0) return Pick::kSkip;
  return vif[0] ? Pick::kCallAndStop : Pick::kCall;
}
Pick ByLsp(const LumoPktfilFilter* f, const void* key) {
  auto* lsp = static_cast<const char*>(key);
  if (strncmp(f->lspId, lsp, kLumoVifIdLen) != 0) return Pick::kSkip;
  return lsp[0] ? Pick::kCallAndStop : Pick::kCall;
}
Pick SfwWithLsp(const LumoPktfilFilter* f, const void*) {
  return f->kind == 1 && f->lspId[0] ? Pick::kCall : Pick::kSkip;
}
struct VnicKey {
  const char* uuid;
  uint32_t vnic;
};
Pick ByVnic(const LumoPktfilFilter* f, const void* key) {
  auto* k = static_cast<const VnicKey*>(key);
  if (!k->uuid || !k->uuid[0]) return Pick::kCall;
  return strncmp(f->vmUuidText, k->uuid, sizeof f->vmUuidText) == 0 && f->vnicIndex == k->vnic ? Pick::kCallAndStop
                                                                                                : Pick::kSkip;
}
Pick Every(const LumoPktfilFilter*, const void*) { return Pick::kCall; }
struct PersistKey {
  const char* name;
  const char* lsp;
  bool all;
};
// By name, else by port id, else every filter when all are asked for; an
// empty key matches nothing.
Pick ForPersistence(const LumoPktfilFilter* f, const void* key) {
  auto* k = static_cast<const PersistKey*>(key);
  bool by_name = k->name[0] && strncmp(f->name, k->name, kLumoNameLen) == 0;
  bool by_lsp = !by_name && k->lsp[0] && strncmp(f->lspId, k->lsp, kLumoVifIdLen) == 0;
  if (!by_name && !by_lsp && !k->all) return Pick::kSkip;
  return k->name[0] || k->lsp[0] ? Pick::kCallAndStop : Pick::kCall;
}

HXK_ReturnStatus Found(const WalkResult& r) {
  if (!r.found) return HXK_NOT_FOUND;
  return r.last;
}

}  // namespace

LumoPktfilFilter* LUMOPktfilFindFilterByName(const char* name) {
  LumoPktfilFilter* found = nullptr;
  hxk_SpinlockLock(gAgentsListSpinLock);
  for (LumoListLink* al = gAgentsList.prev; al != &gAgentsList && !found; al = al->prev) {
    LumoPktfilAgent* a = AgentAt(al);
    hxk_SpinlockLock(a->lock);
    for (LumoListLink* fl = a->filters.prev; fl != &a->filters; fl = fl->prev) {
      LumoPktfilFilter* f = FilterAt(fl);
      hxk_SpinlockLock(f->lock);
      bool match = strncmp(f->name, name, kLumoNameLen) == 0;
      if (match) ++f->refCount;
      hxk_SpinlockUnlock(f->lock);
      if (match) {
        found = f;
        break;
      }
    }
    hxk_SpinlockUnlock(a->lock);
  }
  hxk_SpinlockUnlock(gAgentsListSpinLock);
  return found;
}

void LUMOPktfilReleaseFilter(LumoPktfilFilter* f) {
  hxk_SpinlockLock(f->lock);
  --f->refCount;
  hxk_SpinlockUnlock(f->lock);
}

HXK_ReturnStatus LUMOPktfilSetFilterFlagsByName(const char* name, uint32_t flags) {
  LumoPktfilFilter* f = LUMOPktfilFindFilterByName(name);
  if (!f) return HXK_NOT_FOUND;
  hxk_SpinlockLock(f->lock);
  f->flags = flags;
  hxk_SpinlockUnlock(f->lock);
  LUMOPktfilReleaseFilter(f);
  return HXK_OK;
}

static_assert(sizeof(LumoPktfilFilter::exclusionPass) == kExclPassWords * sizeof(uint64_t));

HXK_ReturnStatus LUMOPktfilSetFilterExclusionsByName(const char* name, void* list, uint32_t count) {
  LumoPktfilFilter* f = LUMOPktfilFindFilterByName(name);
  if (!f) return HXK_NOT_FOUND;
  // The datapath reads the list without the lock: the old one is freed
  // once its readers are gone.
  hxk_SpinlockLock(f->lock);
  LumoFlowExclusionList* old =
      LumoFlowExclusionInstall(&f->exclusions, f->exclusionPass, static_cast<LumoFlowExclusionList*>(list));
  f->exclusionCount = count;
  hxk_SpinlockUnlock(f->lock);
  LumoFlowExclusionListRetire(old);
  LUMOPktfilReleaseFilter(f);
  return HXK_OK;
}

HXK_ReturnStatus LUMOPktfilGetFilterExclusionsByName(const char* name, void** array, uint32_t* count) {
  LumoPktfilFilter* f = LUMOPktfilFindFilterByName(name);
  if (!f) return HXK_NOT_FOUND;
  hxk_SpinlockLock(f->lock);
  *array = f->exclusions ? static_cast<LumoFlowExclusionList*>(f->exclusions)->Entries() : nullptr;
  *count = f->exclusionCount;
  hxk_SpinlockUnlock(f->lock);
  LUMOPktfilReleaseFilter(f);
  return HXK_OK;
}

HXK_ReturnStatus LUMOPktfilCopyFilterExclusionsByName(const char* name, size_t entrySize, void** copy,
                                                      uint32_t* count) {
  LumoPktfilFilter* f = LUMOPktfilFindFilterByName(name);
  if (!f) return HXK_NOT_FOUND;
  *copy = nullptr;
  *count = 0;
  HXK_ReturnStatus st = HXK_OK;
  // A replace frees the old list, so it is copied under the filter's lock;
  // the room is sized outside it and sized again when the list changed.
  for (;;) {
    hxk_SpinlockLock(f->lock);
    uint32_t n = f->exclusionCount;
    hxk_SpinlockUnlock(f->lock);
    void* room = n ? LUMOAlloc(n * entrySize) : nullptr;
    if (n && !room) {
      st = HXK_NO_MEMORY;
      break;
    }
    hxk_SpinlockLock(f->lock);
    bool same = f->exclusionCount == n && (n == 0 || f->exclusions);
    if (same && n) memcpy(room, static_cast<LumoFlowExclusionList*>(f->exclusions)->Entries(), n * entrySize);
    hxk_SpinlockUnlock(f->lock);
    if (same) {
      *copy = room;
      *count = room ? n : 0;
      break;
    }
    if (room) LUMOFree(room);
  }
  LUMOPktfilReleaseFilter(f);
  return st;
}

HXK_ReturnStatus LUMOPktfilConfigFilterByName(const char* agent, const char* name, LumoFilterCallback cb, void* arg) {
  if (strncmp(name, kSharedFilterPrefix, strlen(kSharedFilterPrefix)) == 0) return CallShared(agent, cb, arg);
  WalkResult r = Walk(agent, ByName, name, cb, arg);
  if (!r.found) {
    if (agent && agent[0]) {
      hxk_LogLevel(gLumo.log, 5, "Could not find filter %s of agent %s\n", name, agent);
    } else {
      hxk_LogLevel(gLumo.log, 5, "Could not find filter %s\n", name);
    }
  }
  return Found(r);
}

HXK_ReturnStatus LUMOPktfilConfigFilterByVIF(const char* agent, const char* vif, LumoFilterCallback cb, void* arg) {
  WalkResult r = Walk(agent, ByVif, vif, cb, arg);
  if (!r.found) hxk_LogLevel(gLumo.log, 5, "Could not find filter of vif %s\n", vif);
  return Found(r);
}

HXK_ReturnStatus LUMOPktfilConfigFilterByLSP(const char* agent, const char* lsp, LumoFilterCallback cb, void* arg) {
  WalkResult r = Walk(agent, ByLsp, lsp, cb, arg);
  if (!r.found) hxk_LogLevel(gLumo.log, 5, "Could not find filter of lsp %s\n", lsp);
  return Found(r);
}

HXK_ReturnStatus LUMOPktfilGetFilterForPersistence(const char* agent, const char* name, const char* lsp, bool all,
                                                   LumoFilterCallback cb, void* arg) {
  PersistKey key{name ? name : "", lsp ? lsp : "", all};
  WalkResult r = Walk(agent, ForPersistence, &key, cb, arg);
  if (!r.found) {
    if (agent && agent[0]) {
      hxk_LogLevel(gLumo.log, 5, "Could not find filter with agent %s\n", agent);
    } else if (key.name[0]) {
      hxk_LogLevel(gLumo.log, 5, "Could not find filter of name %s\n", key.name);
    } else if (key.lsp[0]) {
      hxk_LogLevel(gLumo.log, 5, "Could not find filter of lsp %s\n", key.lsp);
    } else {
      hxk_LogLevel(gLumo.log, 5, "Could not find any filter\n");
    }
  }
  return Found(r);
}

HXK_ReturnStatus LUMOPktfilGetAllSfwFilters(const char* agent, LumoFilterCallback cb, void* arg) {
  WalkResult r = Walk(agent, SfwWithLsp, nullptr, cb, arg);
  if (!r.found) hxk_LogLevel(gLumo.log, 5, "Could not find any filter\n");
  return Found(r);
}

HXK_ReturnStatus LUMOPktfilGetFiltersByVNIC(const char* agent, const char* uuid, uint32_t vnic, LumoFilterCallback cb,
                                            void* arg) {
  if (vnic == kSharedVnicIndex && uuid && strcmp(uuid, kSharedUuid) == 0) {
    hxk_LogLevel(gLumo.log, 5, "processed fw command for shared instance\n");
    return CallShared(agent, cb, arg);
  }
  VnicKey key{uuid, vnic};
  return Found(Walk(agent, ByVnic, &key, cb, arg));
}

void LUMOPktfilFilterIteratorForPurgeThread(void* arg) {
  Walk(
      nullptr, Every, nullptr,
      [](LumoSolution* s, LumoPktfilFilter* f, void* a) -> HXK_ReturnStatus {
        if (LUMOFWStatePurge(s, f->engine, a) != HXK_OK)
          hxk_LogLevel(gLumo.log, 5, "Failed to clear state for filter=%s\n", f->name);
        return HXK_OK;
      },
      arg);
}

HXK_ReturnStatus LUMOPktfilUpdateFilterInfo(const char* agent, uint32_t* count) {
  struct Refresh {
    uint32_t done = 0;
    HXK_ReturnStatus failed = HXK_OK;
  } refresh;
  Walk(
      agent, Every, nullptr,
      [](LumoSolution*, LumoPktfilFilter* f, void* a) -> HXK_ReturnStatus {
        auto* r = static_cast<Refresh*>(a);
        if (r->failed != HXK_OK) return HXK_OK;
        HXK_ReturnStatus st = LUMOPktfilReadFilterConfiguration(f);
        hxk_WorldYield();
        if (st == HXK_OK) {
          ++r->done;
          return HXK_OK;
        }
        hxk_LogLevel(gLumo.log, 4, "Failed to read config of filter %s: %s\n", f->name, hxk_StatusToString(st));
        // The port or its data is gone: the filter keeps no VIF id.
        if (st == HXK_NOT_FOUND || st == 0xbad0094) {
          hxk_SpinlockLock(f->lock);
          memset(f->vifId, 0, sizeof f->vifId);
          hxk_SpinlockUnlock(f->lock);
        } else {
          r->failed = st;
        }
        return HXK_OK;
      },
      &refresh);
  if (count) *count = refresh.done;
  return refresh.failed;
}

}  // namespace lumo
