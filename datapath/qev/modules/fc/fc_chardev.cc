// The "fc" character device: what user space reads and steers.
#include <cstdio>
#include <ctime>

#include "fc_int.h"
#include "hxk/chardev.h"
#include "ozn_chardev_skeleton.h"

namespace ozn::fc {
namespace {

// All conditions must hold together. For addresses and the switch port zero means any; for VNI,
// EtherType, VLAN, protocol and table it is 0xffffffff, because zero can be a real value there. A
// filter that is all zeroes therefore does not match everything.
bool FilterMatch(const FC_FlowCache* t, const FC_FlowEntry* e, const FC_FlowsFilter* f) {
  const FC_FlowKey& k = e->key;
  bool v6 = (k.flags & FC_FLOWKEY_IPV6) != 0;
  auto ipMatch = [&](hxk_uint32 want, bool source) {
    if (want == 0) return true;
    // The address family matters only when an address is asked for. Without one, isV6 is ignored
    // and both families match.
    if (v6 != (f->isV6 != 0)) return false;
    hxk_uint32 have;
    // Only the last four of the sixteen bytes are compared, so two IPv6 addresses that end alike
    // both match.
    if (v6) std::memcpy(&have, (source ? k.ipKey.ipv6Key.sip : k.ipKey.ipv6Key.dip) + 12, 4);
    else have = source ? k.ipKey.ipv4Key.sip : k.ipKey.ipv4Key.dip;
    return have == want;
  };
  static const hxk_uint8 kZero[6] = {};
  return ipMatch(f->sip, true) && ipMatch(f->dip, false) && (f->switchPort == 0 || f->switchPort == k.portID) &&
         (std::memcmp(f->daddr, kZero, 6) == 0 || std::memcmp(f->daddr, k.l2Key.daddr, 6) == 0) &&
         (f->vni == 0xffffffffu || f->vni == k.vni) && (f->ether == 0xffffffffu || f->ether == k.l2Key.etype) &&
         (f->vlanid == 0xffffffffu || f->vlanid == k.l2Key.vlanid) && (f->proto == 0xffffffffu || f->proto == k.proto) &&
         (std::memcmp(f->innerdaddr, kZero, 6) == 0 || std::memcmp(f->innerdaddr, k.inner.daddr, 6) == 0) &&
         (f->tid == 0xffffffffu || f->tid == t->tblId);
}

HXK_ReturnStatus Get(hxk_uint64 user, void* to, hxk_uint32 len) { return hxk_CopyFromUser(to, user, len); }
HXK_ReturnStatus Put(hxk_uint64 user, const void* from, hxk_uint32 len) { return hxk_CopyToUser(user, from, len); }

HXK_ReturnStatus BadParam(const char* line) {
  FC_ERR(HXK_BAD_PARAM, "%s", line);
  return HXK_BAD_PARAM;
}

// Gives 0 for a disabled cache as well as for an empty one, so callers treat both alike.
hxk_uint64 FlowCount() {
  if (!fcCtx.enabled.load()) {
    FC_LOG(2, "Flow cache has been disabled\n");
    return 0;
  }
  hxk_uint64 n = 0;
  FC_HashTableCount(&n);
  return n;
}

hxk_uint64 InvalCount() {
  if (!fcCtx.enabled.load()) {
    FC_LOG(2, "Flow cache is disabled\n");
    return 0;
  }
  hxk_uint64 n = 0;
  FC_InvalTableCount(&n);
  return n;
}

// Flattens an entity into a record for user space, which can't follow the pointers to encap and
// route data. Route data is left out for flows with several destinations.
void CopyEntity(FC_ActionEntityIOC* out, const FC_ActionEntity* a, bool multi) {
  out->actionsBitMap = a->actionsBitMap;
  FC_ClientDataIOC& c = out->clientData;
  hxk_uint32 k = a->actionsBitMap;
  if (k & ((1u << FC_ACTION_VSWITCH_VLAN_INSERT) | (1u << FC_ACTION_VSWITCH_PRIO_INSERT))) c.vlanData = a->clientData.vlanData;
  c.gnl2TmData = a->clientData.gnl2TmData;
  if (k & (1u << FC_ACTION_OVERLAY_VNI_SET)) c.vniData = a->clientData.vniData;
  c.gnl2DecapData = a->clientData.gnl2DecapData;
  if (const FC_GNL2EncapActionData* enc = a->clientData.gnl2EncapData) {
    c.gnl2EncapData.mtu = enc->mtu;
    // Offsets into the header that FC_PopulateGeneveHdrCache prepared. Ethernet takes 14 bytes, so
    // the IPv4 addresses are at 14 + 12 = 26 and at 30. With 20 bytes of IPv4 and 8 of UDP, Geneve
    // starts at 42 and its VNI at 46.
    std::memcpy(c.gnl2EncapData.saddr, enc->hdr + 6, 6);
    std::memcpy(c.gnl2EncapData.daddr, enc->hdr, 6);
    c.gnl2EncapData.virtualNetworkId = hxk_uint32{enc->hdr[46]} | hxk_uint32{enc->hdr[47]} << 8 | hxk_uint32{enc->hdr[48]} << 16;
    std::memcpy(&c.gnl2EncapData.sip, enc->hdr + 26, 4);
    std::memcpy(&c.gnl2EncapData.dip, enc->hdr + 30, 4);
  }
  if (!multi && a->clientData.gnrData) {
    const FC_GNRActionData* g = a->clientData.gnrData;
    c.gnrData.curInst = g->curInst;
    c.gnrData.hops = g->hops;
    // Twelve bytes carry both MAC addresses at once, which requires that the source address
    // directly follows the destination address in both structures.
    std::memcpy(c.gnrData.daddr, g->daddr, 12);
    for (int i = 0; i < g->curInst && i < FC_GNR_MAX_ACTION_INSTANCES; ++i) {
      // The id is taken from the key of the instance's invalidation entity, or is 0 when there is
      // none. The other info fields are reported as zero.
      FC_InvalEntity* ent = FC_GnrEntityOf(g, i);
      c.gnrData.gnrActions[i].info = FC_GnrInfo{};
      c.gnrData.gnrActions[i].info.gnrId = ent ? ent->ikey.val : 0;
      c.gnrData.gnrActions[i].actCtx = g->gnrActions[i].actCtx;
    }
  }
  out->replData = a->replData;
}

// Both clocks are read once, before the walk, so that all records are converted with the same pair
// of times.
struct FlowsWalk {
  FC_IOCFlows* out;
  hxk_uint32 room;  // records that fit
  const FC_FlowsFilter* filter;
  hxk_uint64 nowMs;
  hxk_uint64 nowSec;
};

int FlowsIterator(FC_FlowCache* t, FC_FlowEntry* e, void* data) {
  auto* w = static_cast<FlowsWalk*>(data);
  if (!FilterMatch(t, e, w->filter)) return 1;
  // Matching flows beyond either limit are skipped while the walk runs on. The first limit is the
  // fixed maximum, the second what the caller's buffer holds.
  if (w->out->numEntries >= FC_MAX_CACHE_FLOWS_IOC || w->out->numEntries >= w->room) return 1;
  FC_FlowEntryIOC& r = w->out->entries[w->out->numEntries++];
  r.fcFlags = e->flags;
  r.fkey = e->key;
  // Packets already flushed plus those since the last flush, so the total does not drop when the
  // statistics are flushed.
  r.pktCount = e->stats.pktsSinceFlush + e->stats.pktCount;
  // Turns the millisecond clock into wall time: with nowMs 500000 and created 380000 the flow
  // began 120 seconds before nowSec.
  r.created = w->nowSec - (w->nowMs - e->created) / 1000;
  r.confGen = e->confGen;
  r.tblId = t->tblId;
  r.numDports = e->numDports;
  r.numConfDports = e->numConfDports;
  // This is the real number of entities, while at most FC_MAX_ACTION_ENTITIES_IOC are copied, so a
  // reader has to apply that bound itself.
  r.numActionEntities = e->numActionEntities;
  bool multi = (e->flags & FC_FLOW_ENTRY_FLAG_MULTI_PORTS) != 0;
  int i = 0;
  ForEachEntity(e, [&](FC_ActionEntity* a) {
    if (i >= FC_MAX_ACTION_ENTITIES_IOC) return;
    FC_ActionEntityIOC& out = r.actionEntity[i++];
    CopyEntity(&out, a, multi);
    if (!multi) {
      out.dport[0] = a->dest.dport;
      out.dstPortsNum = 1;
      return;
    }
    // Set bits are stored in ascending order as indexes, for example 35 for bit 3 of word 1.
    // GetFlows turns them into port ids after the walk. The count reported is destCount, which may
    // exceed the number stored.
    hxk_uint32 n = 0;
    for (hxk_uint32 b = 0; a->dest.bv && b < a->dest.bv->numWords * 32 && n < FC_MAX_DPORTS_IOC; ++b)
      if (a->dest.bv->words[b / 32] & (1u << (b % 32))) out.dport[n++] = b;
    out.dstPortsNum = a->destCount;
  });
  return 1;
}

HXK_ReturnStatus GetFlows(const FCIOCtlData& d) {
  // The 8 bytes are the counts ahead of the records, the least a reply can consist of.
  if (d.dataInLen < sizeof(FC_FlowsFilter) || d.dataInPtr == 0 || d.dataOutLen < 8 || d.dataOutPtr == 0)
    return BadParam("Bad param\n");
  FC_FlowsFilter filter;
  HXK_ReturnStatus st = Get(d.dataInPtr, &filter, sizeof filter);
  if (st != HXK_OK) return st;
  auto* out = static_cast<FC_IOCFlows*>(HeapAlloc(d.dataOutLen));
  if (out == nullptr) return HXK_NO_MEMORY;
  hxk_uint64 flows = FlowCount();
  // With the cache disabled or empty nothing is copied out: the caller gets HXK_OK and an
  // unchanged buffer.
  if (InvalCount() != 0 && flows != 0) {
    // Counts all flows, whatever the filter, whereas numEntries counts only the records written.
    out->totalEntries = static_cast<hxk_uint32>(flows);
    hxk_TimeVal tv{};
    hxk_GetTimeOfDay(&tv);
    FlowsWalk w{out, static_cast<hxk_uint32>((d.dataOutLen - 8) / sizeof(FC_FlowEntryIOC)), &filter, NowMs(),
                static_cast<hxk_uint64>(tv.sec)};
    // The mutex covers only the walk. Copying from and to user space and taking portsets happen
    // outside it.
    hxk_MutexLock(fcGlobalMutex);
    FC_PCPUIterateAllPCPUS(FlowsIterator, &w);
    hxk_MutexUnlock(fcGlobalMutex);
    // Bit indexes of multi-destination flows become port ids.
    for (hxk_uint32 i = 0; i < out->numEntries; ++i) {
      FC_FlowEntryIOC& r = out->entries[i];
      if (!(r.fcFlags & FC_FLOW_ENTRY_FLAG_MULTI_PORTS)) continue;
      hxk_Portset* ps = nullptr;
      // If the portset can't be acquired, the record stays in the reply with its bit indexes
      // unconverted.
      if (hxk_PortsetAcquireByPortID(r.fkey.portID, 0, &ps) != HXK_OK) {
        FC_ERR(HXK_NOT_FOUND, "Unable to acquire the portset for port 0x%x\n", r.fkey.portID);
        continue;
      }
      for (int k = 0; k < r.numActionEntities && k < FC_MAX_ACTION_ENTITIES_IOC; ++k) {
        FC_ActionEntityIOC& a = r.actionEntity[k];
        // The reported number may be larger than the array, so the loop is cut to what was
        // actually stored.
        hxk_uint32 n = a.dstPortsNum < FC_MAX_DPORTS_IOC ? a.dstPortsNum : FC_MAX_DPORTS_IOC;
        for (hxk_uint32 j = 0; j < n; ++j) {
          hxk_PortID port = 0;
          if (hxk_PortsetGetPortFromIndex(ps, a.dport[j], &port) == HXK_OK) a.dport[j] = port;
        }
      }
      hxk_PortsetRelease(ps);
    }
    st = Put(d.dataOutPtr, out, d.dataOutLen);
  }
  HeapFree(out);
  return st;
}

// The first input byte selects the reply: just the number of entries, or the generation followed
// by the entries themselves.
HXK_ReturnStatus GetInval(const FCIOCtlData& d) {
  if (d.dataInLen == 0 || d.dataInPtr == 0) return BadParam("Bad param\n");
  hxk_uint8 sel = 0;
  HXK_ReturnStatus st = Get(d.dataInPtr, &sel, 1);
  if (st != HXK_OK) return st;
  hxk_uint64 count = InvalCount();
  if (sel == FC_GET_INVAL_COUNT) {
    if (d.dataOutLen < 4 || d.dataOutPtr == 0) return BadParam("Bad param count ret value\n");
    hxk_uint32 c = static_cast<hxk_uint32>(count);
    return Put(d.dataOutPtr, &c, 4);
  }
  // Twelve bytes are the global generation and the entry count that precede the entries.
  if (d.dataOutLen < 12 || d.dataOutPtr == 0) return BadParam("Bad param\n");
  size_t size = 12 + count * sizeof(FC_InvalEntity);
  auto* out = static_cast<FC_IOCInvalEntries*>(HeapAlloc(size));
  if (out == nullptr) return HXK_NO_MEMORY;
  out->globalConfGen = globalConfGen.load();
  // The number found in the table, not the number copied. With a short buffer fewer entries arrive
  // than this says.
  out->numEntries = static_cast<hxk_uint32>(count);
  hxk_uint32 copied = 0;
  if (count != 0) {
    struct W {
      FC_IOCInvalEntries* out;
      hxk_uint32* copied;
      // The smaller of what was allocated and what the caller can take. The table can grow after
      // it was counted, and this bound keeps the copy inside the buffer.
      hxk_uint32 limit;
    } w{out, &copied, static_cast<hxk_uint32>(std::min<hxk_uint64>(count, (d.dataOutLen - 12) / sizeof(FC_InvalEntity)))};
    if (FC_InvalTableIterate(
            [](FC_InvalEntity* e, void* data) {
              auto* w = static_cast<W*>(data);
              if (*w->copied >= w->limit) return false;
              std::memcpy(&w->out->entries[(*w->copied)++], e, sizeof *e);
              return true;
            },
            &w) != HXK_OK)
      FC_ERR(HXK_FAILURE, "Unable to iterate through Inval Entries\n");
  }
  // Copies no more than the caller has room for, and no more than was allocated when the caller
  // offers more.
  hxk_uint32 len = static_cast<hxk_uint32>(std::min<size_t>(size, d.dataOutLen));
  st = Put(d.dataOutPtr, out, len);
  HeapFree(out);
  return st;
}

HXK_ReturnStatus HashStats(const FCIOCtlData& d) {
  if (d.dataOutLen < 4 || d.dataOutPtr == 0) return BadParam("Bad param\n");
  auto* out = static_cast<FC_HashStatsIOC*>(HeapAlloc(d.dataOutLen));
  if (out == nullptr) return HXK_NO_MEMORY;
  out->maxEntries = FC_MAX_PCPUS;
  struct W {
    FC_HashStatsIOC* out;
    hxk_uint32 len;
    FC_FlowCache* current;
    bool counted;  // the current table has a record
  } w{out, d.dataOutLen, nullptr, false};
  hxk_MutexLock(fcGlobalMutex);
  // Builds a histogram of bucket lengths for each table: lengths 0, 2 and 2 give one at index 0
  // and two at index 2. A change of table starts a new record, so this relies on the buckets of
  // one table arriving together.
  FC_PCPUHashStatsAllPCPUS(
      [](FC_FlowCache* t, hxk_uint32 count, void* data) {
        auto* w = static_cast<W*>(data);
        if (t != w->current) {
          // Only a table whose whole record fits gets one, so `entries`
          // counts what was written.
          w->current = t;
          w->counted = w->out->entries < w->out->maxEntries &&
                       4 + (w->out->entries + 1u) * sizeof(FCHashStats) <= w->len;
          if (w->counted) w->out->entries++;
        }
        // Lengths above 8 have no place in the map and are left out.
        if (w->counted && count <= 8) w->out->stats[w->out->entries - 1].bucketLengthMap[count]++;
      },
      &w);
  hxk_MutexUnlock(fcGlobalMutex);
  HXK_ReturnStatus st = Put(d.dataOutPtr, out, d.dataOutLen);
  HeapFree(out);
  return st;
}

// The argument is the user address of a descriptor, whose pointers are user addresses too. They
// are never dereferenced here, only passed to Get and Put.
HXK_ReturnStatus Ioctl(hxk_CharDevFile*, uint32_t cmd, uint64_t arg, int32_t*) {
  FCIOCtlData d{};
  HXK_ReturnStatus st = Get(arg, &d, sizeof d);
  if (st != HXK_OK) return st;
  switch (cmd) {
    case FC_IOCMD_REMOVE_FLOWS: {
      if (d.dataInLen < sizeof(FC_FlowsFilter) || d.dataInPtr == 0) return BadParam("Bad param\n");
      FC_FlowsFilter f;
      // The filter is copied in before the mutex is taken, so the walk works on a private copy
      // that user space can't change.
      if ((st = Get(d.dataInPtr, &f, sizeof f)) != HXK_OK) return st;
      hxk_MutexLock(fcGlobalMutex);
      FC_PCPUIterateAllPCPUS(
          [](FC_FlowCache* t, FC_FlowEntry* e, void* data) {
            if (FilterMatch(t, e, static_cast<FC_FlowsFilter*>(data))) FC_PCPUFlowEntryDeleteAndFree(t, e, false);
            return 1;
          },
          &f);
      hxk_MutexUnlock(fcGlobalMutex);
      return HXK_OK;
    }
    case FC_IOCMD_GET_FLOW_CACHE_ENABLE: {
      if (d.dataOutLen != 1 || d.dataOutPtr == 0) return HXK_BAD_PARAM;
      hxk_uint8 v = fcCtx.enabled.load();
      return Put(d.dataOutPtr, &v, 1);
    }
    case FC_IOCMD_GET_PORT_FLOW_CACHE_ENABLED: {
      if (d.dataInLen < sizeof(FCVSIOCtlQuery) || d.dataInPtr == 0 || d.dataOutLen < 4 || d.dataOutPtr == 0)
        return HXK_BAD_PARAM;
      FCVSIOCtlQuery q;
      if ((st = Get(d.dataInPtr, &q, sizeof q)) != HXK_OK) return st;
      // The ids come from user space and may lack an end. Terminating them here bounds the lookup
      // and the log line below.
      q.gnsId[sizeof q.gnsId - 1] = '\0';
      q.zvPortId[sizeof q.zvPortId - 1] = '\0';
      hxk_PortID port = 0;
      if ((st = hxk_PortFindByGNSPortID(q.gnsId, q.zvPortId, &port)) != HXK_OK) {
        FC_ERR(st, "Unable to find portID for marrowId : %s, zvportID : %s\n", q.gnsId, q.zvPortId);
        return st;
      }
      hxk_Portset* ps = nullptr;
      if ((st = hxk_PortsetAcquireByPortID(port, 0, &ps)) != HXK_OK) {
        FC_ERR(st, "Unable to acquire portset for portID : 0x%x\n", port);
        return st;
      }
      FC_PortData* pd = FC_GetPortData(port);
      // Read into a local while the portset is held, so that it can be released before the copy to
      // user space. A port without flow cache data reports 0.
      hxk_uint32 dir = pd ? pd->direction : 0;
      hxk_PortsetRelease(ps);
      if ((st = Put(d.dataOutPtr, &dir, 4)) != HXK_OK) FC_ERR(st, "Failed to copy data to user\n");
      return st;
    }
    case FC_IOCMD_GET_FLOWS_FILTER:
      return GetFlows(d);
    case FC_IOCMD_GET_FLOW_CACHE_INVAL_ENTRIES:
      return GetInval(d);
    case FC_IOCMD_GET_FLOW_CACHE_HASH_STATS:
      return HashStats(d);
    case FC_IOCMD_GET_FLOW_CACHE_STATS: {
      if (d.dataOutLen < sizeof(FC_CacheStats) || d.dataOutPtr == 0) return BadParam("Bad param \n");
      // Stays all zero, and is returned that way, when there are no invalidation entries or the
      // cache is disabled.
      FC_CacheStats s{};
      if (InvalCount() != 0) {
        hxk_MutexLock(fcGlobalMutex);
        FC_PCPUGetAllPCPUFeStats(&s);
        hxk_MutexUnlock(fcGlobalMutex);
      }
      return Put(d.dataOutPtr, &s, sizeof s);
    }
    case FC_IOCMD_GET_CONFIG_OPTION: {
      if (d.dataInLen != 4 || d.dataInPtr == 0 || d.dataOutLen != 4 || d.dataOutPtr == 0) return HXK_BAD_PARAM;
      hxk_int32 type = 0;
      if ((st = Get(d.dataInPtr, &type, 4)) != HXK_OK) return st;
      // An unknown option reads as 0 and still returns HXK_OK.
      hxk_uint32 v = type == FC_IOC_LOG_LEVEL     ? fcLogLevel
                     : type == FC_IOC_STATS_LEVEL ? fcCtx.statsLevel
                     : type == FC_IOC_EXPR_TIME   ? fcCtx.flowTimeout
                                                  : 0;
      return Put(d.dataOutPtr, &v, 4);
    }
    case FC_IOCMD_SET_CONFIG_OPTION: {
      if (d.dataInLen != sizeof(FC_ConfigOptionData) || d.dataInPtr == 0) return HXK_BAD_PARAM;
      FC_ConfigOptionData o;
      if ((st = Get(d.dataInPtr, &o, sizeof o)) != HXK_OK) return st;
      // Levels are cut to eight bits and unknown options are ignored with HXK_OK. A new timeout
      // applies to flows already cached, since FC_EntryIsValid reads it on each check; 0 makes
      // every flow count as expired.
      if (o.type == FC_IOC_LOG_LEVEL) fcLogLevel = static_cast<hxk_uint8>(o.optData);
      else if (o.type == FC_IOC_STATS_LEVEL) fcCtx.statsLevel = static_cast<hxk_uint8>(o.optData);
      else if (o.type == FC_IOC_EXPR_TIME) fcCtx.flowTimeout = o.optData;
      return HXK_OK;
    }
    case FC_IOCMD_SET_INVAL_FLOWS: {
      // The command takes no input and refuses any. It invalidates everything at once, and the
      // flows themselves are removed later, when a check finds them out of date.
      if (d.dataInLen != 0 || d.dataInPtr != 0) return HXK_BAD_PARAM;
      hxk_RCUCookie c = RCUEnter();
      FC_InvalidateFlows(FC_INVAL_ALL, 0);
      RCUExit(c);
      return HXK_OK;
    }
    case FC_IOCMD_INVALIDATE_ENTRY: {
      if (d.dataInLen != sizeof(FC_InvalHashKey) || d.dataInPtr == 0) return HXK_BAD_PARAM;
      FC_InvalHashKey k;
      if ((st = Get(d.dataInPtr, &k, sizeof k)) != HXK_OK) return st;
      FC_InvalidateEntitiesUsingId(k.type, k.val);
      return HXK_OK;
    }
    default:
      return HXK_NOT_SUPPORTED;
  }
}

}  // namespace

HXK_ReturnStatus CharDev_Init() { return CharDevSkeleton_Init(fcModID, "fc", Ioctl); }
void CharDev_Cleanup() { CharDevSkeleton_Cleanup(); }

}  // namespace ozn::fc
