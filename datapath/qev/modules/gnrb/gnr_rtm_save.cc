// The old build's side of a live upgrade: the saved-state buffer in a heap
// of its own, sized from counts before the upgrade full sync fills it, the
// control-plane messages of that sync, and the neighbours and multicast
// receivers appended when the runtime-state module asks for the global
// configuration.
#include <cstring>

#include "gnr_hxklink.h"
#include "gnr_mcast.h"
#include "gnr_rtm.h"

namespace {

constexpr uint64_t kMaxConfigSize = 0xBFFFFFFFull;
constexpr uint64_t kConfigHeapSlack = 16ull << 20;
constexpr uint32_t kMcastLocalEntriesBudget = 10000, kMcastGroupsPerDomain = 2048;
// Room kept past the names the budget allows before a domain is walked.
constexpr uint64_t kMcastWalkSlack = 16384;

hxk_HeapID gnrRtmHeapID = HXK_INVALID_HEAP_ID;
uint8_t* gnrRtmBuf = nullptr;
uint32_t gnrConfigSize = 0, gnrRtmBufFreeSize = 0;
// Where section 2's header is, and where the sections the save appends
// begin: a second save writes them again in the same place.
uint32_t gnrRtmLcpHdrOff = 0, gnrRtmTailOff = 0;
uint32_t numRemMcastLocalEntries = kMcastLocalEntriesBudget;

uint32_t Used() { return gnrConfigSize - gnrRtmBufFreeSize; }

void GnrRtmUpdateBufFreeSize(uint32_t bytes) { gnrRtmBufFreeSize -= bytes; }

void Put(const void* p, uint32_t n) {
  std::memcpy(gnrRtmBuf + Used(), p, n);
  GnrRtmUpdateBufFreeSize(n);
}

void* GNR_RtmAlloc(uint64_t size) {
  void* p = hxk_HeapAlloc(gnrRtmHeapID, size);
  if (p != nullptr) std::memset(p, 0, size);
  return p;
}

void GNR_RtmFree(void* p) {
  if (p != nullptr) hxk_HeapFree(gnrRtmHeapID, p);
}

void ReleaseBuffer() {
  GNR_RtmFree(gnrRtmBuf);
  gnrRtmBuf = nullptr;
  gnrConfigSize = gnrRtmBufFreeSize = gnrRtmLcpHdrOff = gnrRtmTailOff = 0;
  if (gnrRtmHeapID != HXK_INVALID_HEAP_ID) hxk_HeapDestroy(gnrRtmHeapID);
  gnrRtmHeapID = HXK_INVALID_HEAP_ID;
}

HXK_ReturnStatus GnrCreateRtmVdrConfigHeap(uint64_t size) {
  hxk_HeapCreateProps hp{};
  hxk_NameInitialize(&hp.name, "ozn_gnrb_config");
  hp.moduleID = gnrModuleID;
  hp.initial = kConfigHeapSlack;
  hp.max = size + kConfigHeapSlack;
  HXK_ReturnStatus st = hxk_HeapCreate(&hp, &gnrRtmHeapID);
  if (st != HXK_OK) {
    gnrRtmHeapID = HXK_INVALID_HEAP_ID;
    GNR_LOGST(2, st, "CP:Failed to create config heap status: %s", St(st));
  }
  return st;
}

void PutConnection(const GnrConnection* conn) {
  GnrRtmConnRecord r{};
  r.desc = conn->desc;
  r.portId = conn->portId;
  if (conn->hasTeam) {
    r.team.policy = conn->team.policy;
    r.team.numUplinks = conn->team.numUplinks;
    r.team.numConfigured = conn->team.numConfigured;
    std::memcpy(r.team.uplink, conn->team.uplink, sizeof r.team.uplink);
  }
  std::memcpy(r.mac, conn->mac, sizeof r.mac);
  r.attr = conn->hasTeam;
  Put(&r, sizeof r);
}

void GnrInitRtmBuffer(uint32_t size) {
  gnrConfigSize = gnrRtmBufFreeSize = size;
  const uint32_t version = kRtmFormatVersion;
  Put(&version, sizeof version);
  const uint32_t s1 = Used();
  GnrRtmSectionHdr h{kRtmSectionConnections, 0};
  Put(&h, sizeof h);
  GnrReadLock(gnrConnectionLock);
  for (ozn_ListLink* l = gnrConnectionList.next; l != &gnrConnectionList; l = l->next)
    PutConnection(reinterpret_cast<GnrConnection*>(reinterpret_cast<char*>(l) - offsetof(GnrConnection, link)));
  GnrReadUnlock(gnrConnectionLock);
  h.len = Used() - s1 - static_cast<uint32_t>(sizeof h);
  std::memcpy(gnrRtmBuf + s1, &h, sizeof h);
  gnrRtmLcpHdrOff = Used();
  h = {kRtmSectionLcpConfig, 0};
  Put(&h, sizeof h);
}

// What the buffer must hold besides the control-plane messages.
struct Counts {
  uint64_t lifs = 0, entries = 0, mcastDomains = 0;
};

uint64_t LifEntries(GnrLif* lif) {
  return uint64_t(lif->arp.staticCount) + lif->arp.dynamicCount + lif->arp6.staticCount + lif->arp6.dynamicCount;
}

bool CountInstance(GnrInstance* inst, void* arg) {
  auto* c = static_cast<Counts*>(arg);
  GnrReadLock(inst->lock);
  for (ozn_ListLink* l = inst->lifList.next; l != &inst->lifList; l = l->next) {
    GnrLif* lif = reinterpret_cast<GnrLif*>(reinterpret_cast<char*>(l) - offsetof(GnrLif, instLink));
    c->lifs++;
    c->entries += LifEntries(lif);
  }
  if (inst->mcastDomain != nullptr) c->mcastDomains++;
  GnrReadUnlock(inst->lock);
  return true;
}

}  // namespace

bool GnrRtmHeapExists() { return gnrRtmHeapID != HXK_INVALID_HEAP_ID; }

HXK_ReturnStatus GnrCreateRtmHeapAndAllocBuffer(uint32_t lcpConfigSize) {
  GnrReadLock(gnrConnectionLock);
  const uint64_t conns = gnrNumConnections;
  GnrReadUnlock(gnrConnectionLock);
  const uint64_t base = uint64_t(lcpConfigSize) + sizeof(GnrRtmConnRecord) * conns + 20;
  Counts c;
  GnrInstanceForEach(CountInstance, &c);
  uint64_t size = base + sizeof(GnrRtmNeighRecord) * c.entries + sizeof(GnrRtmLifHdr) * c.lifs + 8;
  if (size <= base || size >= kMaxConfigSize) size = base;
  const uint64_t mcast =
      8 * (kMcastGroupsPerDomain * c.mcastDomains + 1 + (c.mcastDomains > 0 ? 8ull * numRemMcastLocalEntries : 0));
  GNR_LOG(1, "CP:LCP: %u, conn: %u, lifs: %u, arps: %u, mcast: %u", lcpConfigSize, static_cast<uint32_t>(conns),
          static_cast<uint32_t>(c.lifs), static_cast<uint32_t>(c.entries), static_cast<uint32_t>(c.mcastDomains));
  if (size + mcast > size && size + mcast < kMaxConfigSize) {
    size += mcast;
  } else if (size > kMaxConfigSize) {
    GNR_LOGST(2, HXK_NO_MEMORY, "CP:Config size: %u exceeds Max heap size status: %s", static_cast<uint32_t>(size),
              St(HXK_NO_MEMORY));
    return HXK_NO_MEMORY;
  }
  const uint64_t heapSize = size + size / 20;
  HXK_ReturnStatus st = GnrCreateRtmVdrConfigHeap(heapSize);
  if (st != HXK_OK) {
    GNR_LOGST(2, st, "CP:Failed to create heap, size %u, for live upgrade status: %s", static_cast<uint32_t>(heapSize),
              St(st));
    return st;
  }
  GNR_LOG(1, "CP:Created heap with size %u", static_cast<uint32_t>(heapSize));
  gnrRtmBuf = static_cast<uint8_t*>(GNR_RtmAlloc(heapSize));
  if (gnrRtmBuf == nullptr) {
    GNR_LOGST(2, HXK_NO_MEMORY, "CP:Failed to allocate GNR RTM buffer status: %s", St(HXK_NO_MEMORY));
    ReleaseBuffer();
    return HXK_NO_MEMORY;
  }
  GnrInitRtmBuffer(static_cast<uint32_t>(heapSize));
  gnrRtmTailOff = Used();
  return HXK_OK;
}

// The length is a byte count: read as a signed 16-bit value a message of
// 32 KiB or more passed the free-size check as a negative one.
void GnrSaveMsgForRtm(const uint8_t* msg, uint32_t len) {
  if (gnrRtmBuf == nullptr || len > gnrRtmBufFreeSize) {
    GNR_LOGST(2, HXK_BUF_TOO_SMALL, "CP:GNR RTM buffer too small for LCP config status: %s", St(HXK_BUF_TOO_SMALL));
    return;
  }
  Put(msg, len);
  GnrRtmSectionHdr h;
  std::memcpy(&h, gnrRtmBuf + gnrRtmLcpHdrOff, sizeof h);
  h.len += len;
  std::memcpy(gnrRtmBuf + gnrRtmLcpHdrOff, &h, sizeof h);
  gnrRtmTailOff = Used();
}

namespace {

// One record per entry of the table, at most `room`; how many were written.
uint32_t PutEntries(const GnrArpTable& t, uint32_t ipMode, uint32_t room) {
  uint32_t n = 0;
  for (uint32_t i = 0; t.bucket != nullptr && i < t.nBuckets && n < room; ++i) {
    const ozn_ListLink* head = &t.bucket[i];
    for (const ozn_ListLink* l = head->next; l != head && n < room; l = l->next, ++n) {
      const auto* e = reinterpret_cast<const GnrArpEntry*>(reinterpret_cast<const char*>(l) - offsetof(GnrArpEntry, link));
      GnrRtmNeighRecord r{};
      r.port = e->port;
      std::memcpy(r.addr, e->addr, ipMode == kRtmIpModeV4 ? 4 : sizeof r.addr);
      std::memcpy(r.mac, e->mac, sizeof r.mac);
      r.ipMode = ipMode;
      r.flags = e->flags;
      r.state = static_cast<uint8_t>(e->state);
      Put(&r, sizeof r);
    }
  }
  return n;
}

void PutLif(GnrLif* lif) {
  const uint32_t at = Used();
  GnrRtmLifHdr h{};
  std::memcpy(h.name, lif->name, sizeof h.name);
  Put(&h, sizeof h);
  GnrReadLock(lif->arpLock);
  uint32_t room = gnrRtmBufFreeSize / sizeof(GnrRtmNeighRecord);
  h.count = PutEntries(lif->arp, kRtmIpModeV4, room);
  h.count += PutEntries(lif->arp6, kRtmIpModeV6, room - h.count);
  GnrReadUnlock(lif->arpLock);
  std::memcpy(gnrRtmBuf + at, &h, sizeof h);
}

bool SaveInstance(GnrInstance* inst, void* arg) {
  bool go = true;
  GnrReadLock(inst->lock);
  uint64_t need = 0;
  for (ozn_ListLink* l = inst->lifList.next; l != &inst->lifList; l = l->next)
    need += sizeof(GnrRtmLifHdr) +
            sizeof(GnrRtmNeighRecord) *
                LifEntries(reinterpret_cast<GnrLif*>(reinterpret_cast<char*>(l) - offsetof(GnrLif, instLink)));
  if (gnrRtmBufFreeSize < need) {
    GNR_LOGST(2, HXK_BUF_TOO_SMALL, "CP:Buffer size not enough to copy all ARP entries status: %s",
              St(HXK_BUF_TOO_SMALL));
    go = false;
  } else {
    for (ozn_ListLink* l = inst->lifList.next; l != &inst->lifList; l = l->next)
      PutLif(reinterpret_cast<GnrLif*>(reinterpret_cast<char*>(l) - offsetof(GnrLif, instLink)));
  }
  GnrReadUnlock(inst->lock);
  *static_cast<bool*>(arg) = go;
  return go;
}

// One record per group of a domain's walk: the names of the LIFs with
// receivers, while the budget lasts and the buffer has room for them.
void GnrCopyMcastLocalEntries(OZNL2_VTEPInfo* set, hxk_uint32 group, void*) {
  if (numRemMcastLocalEntries == 0 || gnrRtmBufFreeSize < sizeof(GnrRtmMcastHdr) + GNR_NAME_LEN) return;
  const uint32_t at = Used();
  GnrRtmMcastHdr h{group, 0};
  Put(&h, sizeof h);
  for (auto* r = static_cast<const GnrMcastRcvr*>(set->first); r != nullptr; r = r->next) {
    const auto* lif = reinterpret_cast<const GnrLif*>(r->key);
    if (lif == nullptr) continue;
    if (numRemMcastLocalEntries == 0 || gnrRtmBufFreeSize < GNR_NAME_LEN) break;
    Put(lif->name, GNR_NAME_LEN);
    numRemMcastLocalEntries--;
    h.count++;
  }
  if (h.count == 0) {
    gnrRtmBufFreeSize += sizeof h;  // a group without names is not written
    return;
  }
  std::memcpy(gnrRtmBuf + at, &h, sizeof h);
}

bool SaveMcastInstance(GnrInstance* inst, void*) {
  bool go = true;
  GnrReadLock(inst->lock);
  if (inst->mcastDomain != nullptr) {
    OZN_MRoutingDomain* d = OZN_RefMRoutingDomain(inst->mcastDomain);
    if (numRemMcastLocalEntries == 0 ||
        gnrRtmBufFreeSize < uint64_t(GNR_NAME_LEN) * numRemMcastLocalEntries + kMcastWalkSlack) {
      GNR_LOGST(2, HXK_BUF_TOO_SMALL, "CP:Buffer size not enough to copy all Mcast entries status: %s",
                St(HXK_BUF_TOO_SMALL));
      go = false;
    } else {
      OZN_MRoutingDomainIterateLocalRcvrs(d, 0, GnrCopyMcastLocalEntries, nullptr);
    }
    OZN_UnrefMRoutingDomain(d);
  }
  GnrReadUnlock(inst->lock);
  return go;
}

// Appends a section by `fill`, then writes its length.
template <typename Fill>
void PutSection(uint32_t type, Fill fill) {
  const uint32_t at = Used();
  GnrRtmSectionHdr h{type, 0};
  Put(&h, sizeof h);
  fill();
  h.len = Used() - at - static_cast<uint32_t>(sizeof h);
  std::memcpy(gnrRtmBuf + at, &h, sizeof h);
}

}  // namespace

HXK_ReturnStatus GnrRtmGlobalConfigSave(void*, void** buf, uint32_t* len, uint64_t*) {
  GNR_LOG(1, "CP:GNR RTM Global config save");
  uint32_t status = 0, n = 0;
  GnrGetFullSyncSaveStatus(&status, &n);
  *len = 0;
  if (status != HXK_OK || gnrRtmBuf == nullptr) return HXK_OK;
  gnrRtmBufFreeSize = gnrConfigSize - gnrRtmTailOff;
  if (gnrRtmBufFreeSize < sizeof(GnrRtmSectionHdr)) {
    GNR_LOGST(2, HXK_BUF_TOO_SMALL, "CP:Buffer size not enough to copy ARP entries status: %s", St(HXK_BUF_TOO_SMALL));
  } else {
    PutSection(kRtmSectionNeighbours, [] {
      bool go = true;
      GnrInstanceForEach(SaveInstance, &go);
    });
    if (gnrRtmBufFreeSize < sizeof(GnrRtmSectionHdr)) {
      GNR_LOGST(2, HXK_BUF_TOO_SMALL, "CP:Buffer size not enough to copy Mcast entries status: %s",
                St(HXK_BUF_TOO_SMALL));
    } else {
      PutSection(kRtmSectionMcast, [] { GnrInstanceForEach(SaveMcastInstance, nullptr); });
    }
  }
  *buf = gnrRtmBuf;
  *len = Used();
  return HXK_OK;
}

HXK_ReturnStatus GnrRtmGlobalConfigComplete(void*, uint32_t status, uint64_t*) {
  GNR_LOG(1, "CP:GNR RTM Global config complete, status = %d", static_cast<int>(status));
  ReleaseBuffer();
  GnrFullSyncSaveReset();
  return HXK_OK;
}

void GnrRtmFree() { ReleaseBuffer(); }
