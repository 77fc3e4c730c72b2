// Flow keys, the memory pools, and the per-CPU flow tables with their hash,
// compare, bucket limit and eviction.
#include <cstdio>

#include "fc_int.h"

namespace ozn::fc {
namespace {

hxk_Name Name(const char* text) {
  hxk_Name n{};
  hxk_NameInitialize(&n, text);
  return n;
}

void ZeroCtor(void* object, hxk_uint32 size, void*) {
  std::memset(object, 0, size);
  FC_LOG(4, "Slab alloced : %p of size %u bytes\n", object, size);
}

HXK_ReturnStatus MakeSlab(const char* name, hxk_uint32 size, hxk_uint32 min, hxk_uint32 max, bool ctor,
                          hxk_Slab* out, hxk_uint32 alignment = 64) {
  hxk_SlabCreateProps p{};
  p.name = Name(name);
  p.moduleID = fcModID;
  p.heapID = fcHeap;
  p.objSize = size;
  p.alignment = alignment;
  p.minObjects = min;
  p.maxObjects = max;
  p.constructor = ctor ? ZeroCtor : nullptr;
  return hxk_SlabCreate(&p, out);
}

void DestroySlab(hxk_Slab* s) {
  if (*s == nullptr) return;
  FC_LOG(2, "Destroying slab id=%p\n", static_cast<void*>(*s));
  hxk_SlabDestroy(*s);
  *s = nullptr;
}

void TblStorageCtor(hxk_PCPU cpu, void* slot, void*) {
  auto* t = static_cast<FC_FlowCache*>(hxk_SlabAlloc(fcCtx.slabTable));
  if (t == nullptr) {
    FC_ERR(HXK_NO_MEMORY, "Failed to alloc FC_FlowCache\n");
    *static_cast<FC_FlowCache**>(slot) = nullptr;
    return;
  }
  std::memset(t, 0, sizeof *t);
  t->tblId = static_cast<hxk_uint16>(cpu);
  *static_cast<FC_FlowCache**>(slot) = t;
  FC_LOG(2, "Flow cache StorageCtor called on pcpu :%p, %p, (%u bytes)\n", slot, static_cast<void*>(t),
         static_cast<unsigned>(sizeof *t));
}

void TblStorageDtor(hxk_PCPU, void* slot, void*) {
  auto** p = static_cast<FC_FlowCache**>(slot);
  FC_LOG(2, "StorageDtor called on pcpu :%p (%u bytes) for object :%p\n", slot, 8u, static_cast<void*>(*p));
  if (*p && fcCtx.slabTable) hxk_SlabFree(fcCtx.slabTable, *p);
  *p = nullptr;
}

FC_FlowCache* TableOf(hxk_PCPU cpu) {
  if (fcCtx.storage == nullptr) return nullptr;
  auto** slot = static_cast<FC_FlowCache**>(hxk_PCPUStorageLookUpByPCPU(fcCtx.storage, cpu));
  return slot ? *slot : nullptr;
}

struct IterArgs {
  FC_FlowIterFn fn;
  void* data;
};

void Iterator(hxk_PCPU cpu, void* data) {
  auto* a = static_cast<IterArgs*>(data);
  FC_FlowCache* t = TableOf(cpu);
  if (t == nullptr) return;
  hxk_uint64 start = NowMs();
  for (hxk_uint32 i = 0; i < kFlowBuckets; ++i) {
    // The bucket's flows as the walk found them, least recently used first:
    // the callback may remove the flow it is given.
    const FC_Bucket& b = t->buckets[i];
    FC_FlowEntry* flows[FC_MAX_ENTRIES_PER_CACHE_BUCKET];
    const hxk_uint32 n = b.count;
    std::memcpy(flows, b.entry, n * sizeof flows[0]);
    bool stop = false;
    for (hxk_uint32 k = 0; k < n && !stop; ++k) stop = !a->fn(t, flows[k], a->data);
    if (stop) break;
  }
  hxk_uint64 end = NowMs();
  if (end - start > 200)
    FC_LOG(2, "Hash iterate on table (%u) start :%lu, end:%lu delta:(%lu) msecs\n", t->tblId,
           static_cast<unsigned long>(start), static_cast<unsigned long>(end), static_cast<unsigned long>(end - start));
}

}  // namespace

HXK_ReturnStatus FC_MemInit() {
  hxk_uint32 maxPorts = 0;
  hxk_PortsetGetMaxTotalPorts(&maxPorts);
  fcCtx.maxPorts = maxPorts;
  fcCtx.portWords = (maxPorts + 31) / 32;
  fcCtx.portBitsRounded = fcCtx.portWords * 32;
  fcCtx.bvSize = fcCtx.portWords * 4ull + 8;
  struct Desc {
    const char* name;
    hxk_uint32 size, min, max;
    bool ctor;
    hxk_Slab* slab;
    const char* fail;
    const char* ok;
  } descs[] = {
      {"FC_FlowEntrySlab", sizeof(FC_FlowEntry), 4096, 65536, true, &fcCtx.slabFE, "FC_FlowEntryslab creation failed\n",
       "FC_FlowEntrySlab creation succeeded.feID=%p size(%lu)\n"},
      {"FC_ActionEntitySlab", sizeof(FC_ActionEntity), 16384, 262144, true, &fcCtx.slabAE,
       "FC_ActionEntityslab creation failed\n", "FC_ActionEntitySlab creation succeeded.actionEntityID=%p size(%lu)\n"},
      {"FC_DportBVSlab", static_cast<hxk_uint32>(fcCtx.bvSize), 16384, 262144, false, &fcCtx.slabBV,
       "FC_DportBVslab creation failed\n", "FC_DportBVSlab creation succeeded.dportBvID=%p size(%lu)\n"},
      {"FC_GNL2EncapActionDataSlab", sizeof(FC_GNL2EncapActionData), 4096, 65536, true, &fcCtx.slabEncap,
       "FC_GNL2EncapActionDataslab creation failed\n",
       "FC_GNL2EncapActionDataSlab creation succeeded.gnl2EncapDataID=%p size(%lu)\n"},
      {"FC_GNRActionDataSlab", sizeof(FC_GNRActionData), 16384, 262144, true, &fcCtx.slabGnr,
       "FC_GNRActionDataslab creation failed\n", "FC_GNRActionDataSlab creation succeeded.gnrDataID=%p size(%lu)\n"},
      {"FC_InvalEntitySlab", sizeof(FC_InvalEntity), 8192, 131072, true, &fcCtx.slabInval,
       "FC_InvalEntityslab creation failed\n", "FC_InvalEntitySlab creation succeeded.invalID=%p size(%lu)\n"},
  };
  for (const Desc& s : descs) {
    HXK_ReturnStatus st = MakeSlab(s.name, s.size, s.min, s.max, s.ctor, s.slab);
    if (st != HXK_OK) {
      FC_ERR(st, "%s", s.fail);
      FC_MemCleanup();
      return st;
    }
    FC_LOG(2, s.ok, static_cast<void*>(*s.slab), static_cast<unsigned long>(s.size));
  }
  HXK_ReturnStatus st = FC_DispatchDataSlabCreate();
  if (st != HXK_OK) FC_MemCleanup();
  return st;
}

void FC_MemCleanup() {
  DestroySlab(&fcCtx.slabInval);
  DestroySlab(&fcCtx.slabGnr);
  DestroySlab(&fcCtx.slabEncap);
  DestroySlab(&fcCtx.slabBV);
  DestroySlab(&fcCtx.slabAE);
  DestroySlab(&fcCtx.slabFE);
  FC_DispatchDataSlabDestroy();
  FC_LOG(2, "Cleanup all Slabs\n");
}

HXK_ReturnStatus FC_PCPUCacheCreate() {
  hxk_uint32 cpus = hxk_MaxSupportedPCPUs();
  HXK_ReturnStatus st = MakeSlab("FC_FLowCacheSlab", sizeof(FC_FlowCache), cpus, 2 * cpus, false, &fcCtx.slabTable,
                                alignof(FC_FlowCache));
  if (st != HXK_OK) {
    FC_ERR(st, "Flowcache  slab creation failed\n");
    return st;
  }
  FC_LOG(2, "FlowCache  slab creation succeeded. fcSlabID=%p\n", static_cast<void*>(fcCtx.slabTable));
  hxk_PCPUStorageProps p{};
  p.name = Name("FC_FlowCacheStorage");
  p.moduleID = fcModID;
  p.heapID = fcHeap;
  p.size = 8;
  p.align = 8;
  p.constructor = TblStorageCtor;
  p.destructor = TblStorageDtor;
  st = hxk_PCPUStorageCreate(&p, &fcCtx.storage);
  if (st == HXK_OK) {
    for (hxk_uint32 k = 0; k < cpus; ++k)
      if (TableOf(k) == nullptr) st = HXK_NO_MEMORY;
  }
  if (st != HXK_OK) {
    FC_ERR(st, "FC PCPU Storage creation failed\n");
    FC_PCPUCacheDestroy(false);
    return st;
  }
  FC_LOG(2, "FC PCPU Storage succeeded.\n");
  return HXK_OK;
}

void FC_PCPUCacheDestroy(bool freeFlows) {
  if (freeFlows) FC_HashFree();
  if (fcCtx.storage) {
    FC_LOG(2, "Destroying FC PCPU storage\n");
    hxk_PCPUStorageDestroy(fcCtx.storage);
    fcCtx.storage = nullptr;
  }
  if (fcCtx.slabTable) {
    FC_LOG(2, "Destroying FC slab: %p\n", static_cast<void*>(fcCtx.slabTable));
    hxk_SlabDestroy(fcCtx.slabTable);
    fcCtx.slabTable = nullptr;
  }
}

FC_FlowCache* FC_AcquirePCPUTable(void** held) {
  *held = nullptr;
  if (fcCtx.storage == nullptr) return nullptr;
  void* slot = nullptr;
  HXK_ReturnStatus st = hxk_PCPUStorageLookUp(fcCtx.storage, &slot);
  if (st != HXK_OK || slot == nullptr) {
    FC_ERR(st, "Unable to get local flowcache\n");
    return nullptr;
  }
  FC_FlowCache* t = *static_cast<FC_FlowCache**>(slot);
  if (t == nullptr) {
    hxk_PCPUStorageRelease(fcCtx.storage, slot);
    FC_ERR(HXK_NO_MEMORY, "Unable to get local flowcache\n");
    return nullptr;
  }
  *held = slot;
  return t;
}

void FC_ReleasePCPUTable(FC_FlowCache* t, void* slot) {
  if (t == nullptr || fcCtx.storage == nullptr) return;
  hxk_PCPUStorageRelease(fcCtx.storage, slot);
}

HXK_ReturnStatus FC_PCPUFlowEntryAdd(FC_FlowCache* t, FC_FlowEntry* e) {
  return FC_PCPUFlowEntryAddHashed(t, e, FC_CustomHashCB(&e->key));
}

HXK_ReturnStatus FC_PCPUFlowEntryAddHashed(FC_FlowCache* t, FC_FlowEntry* e, hxk_uint32 keyHash) {
  if (t == nullptr) return HXK_NO_MEMORY;
  e->tblId = t->tblId;
  e->keyHash = keyHash;
  const FC_Bucket& b = t->buckets[e->keyHash & kFlowBucketMask];
  if (b.count < FC_MAX_ENTRIES_PER_CACHE_BUCKET) {
    FC_TableLinkTail(t, e);
  } else {
    // A full bucket gives up its least recently used flow, in slot 0.
    FC_FlowEntry* old = b.entry[0];
    FC_TableUnlink(t, old);
    FC_TableLinkTail(t, e);
    FC_PCPUFreeFlowEntry(t, old);
  }
  FC_LOG(3, "Inserted flow on table :0x%x\n", t->tblId);
  return HXK_OK;
}

HXK_ReturnStatus FC_PCPUFlowEntryFind(FC_FlowCache* t, const FC_FlowKey* key, FC_FlowEntry** out) {
  *out = nullptr;
  if (t == nullptr) return HXK_NO_MEMORY;
  *out = FC_TableFindKey(t, key);
  return *out != nullptr ? HXK_OK : HXK_NOT_FOUND;
}

void FC_PCPUFlowEntryDelete(FC_FlowCache* t, FC_FlowEntry* e) {
  FC_TableUnlink(t, e);
}

void FC_PCPUIterateAllPCPUS(FC_FlowIterFn fn, void* data) {
  if (fcCtx.storage == nullptr) return;
  IterArgs a{fn, data};
  hxk_PCPUExecuteOnAll(Iterator, &a);
}

HXK_ReturnStatus FC_HashTableCount(hxk_uint64* total) {
  *total = 0;
  hxk_MutexLock(fcGlobalMutex);
  if (fcCtx.storage != nullptr) {
    hxk_PCPUExecuteOnAll(
        [](hxk_PCPU cpu, void* data) {
          if (FC_FlowCache* t = TableOf(cpu)) *static_cast<hxk_uint64*>(data) += t->flows;
        },
        total);
  }
  hxk_MutexUnlock(fcGlobalMutex);
  return HXK_OK;
}

void FC_PCPUGetAllPCPUFeStats(FC_CacheStats* out) {
  if (!fcCtx.enabled.load() || fcCtx.storage == nullptr) return;
  hxk_PCPUExecuteOnAll(
      [](hxk_PCPU cpu, void* data) {
        auto* s = static_cast<FC_CacheStats*>(data);
        if (FC_FlowCache* t = TableOf(cpu))
          for (int i = 0; i < FC_STAT_COUNT; ++i) s->v[i] += t->counters[i];
      },
      out);
}

void FC_PCPUHashStatsAllPCPUS(FC_BucketFn fn, void* data) {
  if (!fcCtx.enabled.load() || fcCtx.storage == nullptr) return;
  struct Args {
    FC_BucketFn fn;
    void* data;
  } a{fn, data};
  hxk_PCPUExecuteOnAll(
      [](hxk_PCPU cpu, void* d) {
        auto* a = static_cast<Args*>(d);
        FC_FlowCache* t = TableOf(cpu);
        if (t == nullptr) return;
        hxk_uint64 start = NowMs();
        for (hxk_uint32 i = 0; i < kFlowBuckets; ++i) a->fn(t, t->buckets[i].count, a->data);
        hxk_uint64 end = NowMs();
        if (end - start > 200)
          FC_LOG(2, "End of Hash iterate on table (%u) start :%lu, end:%lu delta:(%lu) msecs\n", t->tblId,
                 static_cast<unsigned long>(start), static_cast<unsigned long>(end),
                 static_cast<unsigned long>(end - start));
      },
      &a);
}

void FC_HashFree() {
  FC_PCPUIterateAllPCPUS(
      [](FC_FlowCache* t, FC_FlowEntry* e, void*) {
        if (fcLogLevel > 3) {
          char key[256];
          FC_GetFlowKeyStr(&e->key, key, sizeof key);
          FC_LOG(4, "Removed FlowEntry :%p and FlowKey is:%s\n", static_cast<void*>(e), key);
        }
        FC_PCPUFlowEntryDeleteAndFree(t, e, false);
        return 1;
      },
      nullptr);
  FC_LOG(2, "Flow table free'd\n");
}

}  // namespace ozn::fc
