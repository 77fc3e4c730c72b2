// Router instances: the hash by id and the list, creation with its race and
// limit rules, destruction with its waits, the full-sync sweep, the
// control-plane flag and controller address, and the module's status word.
#include <cstdio>

#include "gnr_int.h"
#include "ozn_fc.h"

// Guards the hash, the list and every instance's lifetime: lookups hold it for reading, linking
// and unlinking hold it for writing. It ranks below the instance lock, so it is taken first when
// both are needed.
GnrLock gnrListLock = kNoLock;
std::atomic<uint64_t> gnrInstanceCount{0};
GnrRealizationState gnrConfigRealizationGlobalState = {0, 0, 0, 0};

namespace {

constexpr uint32_t kHashBuckets = 16;
constexpr int kLifWaitRounds = 60;
// With kArpWaitUs this bounds each neighbour wait at 200 x 10 ms = 2 seconds, the figure the
// failure line in GnrDestroyInstance prints as a literal; change them together.
constexpr int kArpWaitRounds = 200;
constexpr uint64_t kArpWaitUs = 10000;
constexpr uint16_t kNoResPoolTag = 0xffff;

ozn_ListLink gnrInstanceList = {&gnrInstanceList, &gnrInstanceList};
// Non-null only between a successful GNRInstanceInit and GnrInstanceCleanUp, which tests it to
// tell whether there is anything to tear down.
ozn_HashTable* gnrInstanceHash = nullptr;
uint32_t gnrbCfgStatus = 0;

// Steps back from the embedded link to its record. The list head is not inside an instance, so
// loops must compare against it before calling this.
GnrInstance* OfListLink(ozn_ListLink* l) {
  return reinterpret_cast<GnrInstance*>(reinterpret_cast<char*>(l) - offsetof(GnrInstance, listLink));
}

// Frees a creation's allocations; the lock and route table are undone by
// the caller where they were made.
void FreeInstance(GnrInstance* inst) {
  GNR_Free(inst->trace);
  GNR_Free(inst->sync);
  GNR_Free(inst->dad);
  GNR_Free(inst);
}

const char* NoMemoryText() { return hxk_StatusToString(HXK_NO_MEMORY); }

// The instance's records, zero-filled; null after logging which failed.
GnrInstance* AllocateInstance() {
  // The zero fill matters below: after a partial failure FreeInstance reads all three sub-record
  // pointers, and those not reached yet must be null.
  auto* inst = static_cast<GnrInstance*>(GNR_Alloc(sizeof(GnrInstance)));
  if (inst == nullptr) {
    GNR_LOGST(2, HXK_NO_MEMORY, "SYS:Failed to allocate memory for GNR instance status: %s", NoMemoryText());
    return nullptr;
  }
  const char* failed = nullptr;
  if ((inst->sync = static_cast<GnrSyncState*>(GNR_Alloc(sizeof(GnrSyncState)))) == nullptr)
    failed = "SYS:Failed to allocate memory for GNR sync state status: %s";
  else if ((inst->trace = static_cast<GnrSyncTrace*>(GNR_Alloc(sizeof(GnrSyncTrace)))) == nullptr)
    failed = "SYS:Failed to allocate memory for GNR sync state trace status: %s";
  else if ((inst->dad = static_cast<GnrDadConfig*>(GNR_Alloc(sizeof(GnrDadConfig)))) == nullptr)
    failed = "SYS:Failed to allocate memory for GNR dad config status: %s";
  if (failed != nullptr) {
    GnrLogLine(2, HXK_NO_MEMORY, true, __func__, __LINE__, failed, NoMemoryText());
    FreeInstance(inst);
    return nullptr;
  }
  return inst;
}

// Tunables not set here keep the zero of the allocation and so start switched off, among them
// enableFrag, enableIcmpPMTU and enableIcmpRateLimit. The ECMP method and flow entry limit are
// copied from the module's settings as they stand at creation.
void SetTunableDefaults(GnrInstance* inst) {
  GnrTunables& t = inst->tun;
  t.enableFLE = 1;
  t.enableIcmpEcho = 1;
  t.defaultTtl = 65;
  t.garpSupport = 1;
  t.ecmpMethod = GnrRouteGetDefaultEcmpMethod();
  t.maxArpEntries = 20000;
  t.maxFLEntries = GnrFLGetMaxFLEntries();
  t.maxArpHoldPkts = 1000;
  t.defaultDhcpTtl = 65;
  t.setAtCreate = 1;
}

// Hands the status back through st because the callers differ: a new instance is undone when the
// report fails, while MeetExisting ignores the result for one already in service.
void ReportCreated(GnrInstance* inst, HXK_ReturnStatus* st) {
  *st = GnrCpGnrReport(inst, 0);
  if (*st != HXK_OK)
    GNR_LOGST(2, *st, "CP:GNR Instance create: Failed to notify the instance report for [I:0x%x] status: %s", inst->id,
              hxk_StatusToString(*st));
}

// An instance of this id exists: same name, it is confirmed (and the
// caller told so); another name, it goes. True when the creation goes on.
bool MeetExisting(GnrInstance* old, const char* name, uint8_t dadMode, uint32_t wt, uint32_t mr, bool cpActive,
                  HXK_ReturnStatus* st) {
  // All GNR_NAME_LEN bytes count, including those after a terminating NUL, so a name padded
  // differently is taken as another name.
  if (std::memcmp(old->name, name, GNR_NAME_LEN) != 0) {
    // Entered with gnrListLock held for reading. Destruction needs it for writing, so the read
    // hold is released first and the instance looked up again; the lock is free again on both ways
    // out.
    GnrReadUnlock(gnrListLock);
    GnrWriteLock(gnrListLock);
    // Another caller may have destroyed it while the lock was let go.
    if (GnrInstance* still = GNRGetInstanceById(old->id)) GnrDestroyInstance(still);
    GnrWriteUnlock(gnrListLock);
    return true;
  }
  GNR_LOG(1, "SYS:GNR instance %u already available", old->id);
  if (cpActive) old->cpActive = 1;
  // This is what spares an instance in a full sync: GnrInstanceFlushAllStart marked it, and being
  // sent again clears the mark before the sweep.
  old->flags &= ~kInstStale;
  HXK_ReturnStatus rst;
  ReportCreated(old, &rst);
  *old->dad = {dadMode, wt, mr};
  GnrReadUnlock(gnrListLock);
  *st = HXK_EADDRINUSE;
  return false;
}

// On failure nothing made here remains, so the caller frees only the records. A lock failure is
// reported as HXK_NO_RESOURCES, a route table failure with its own status.
HXK_ReturnStatus CreateLockAndTable(GnrInstance* inst) {
  // The stored name may fill all its bytes without a NUL, so the lock gets a terminated copy one
  // byte longer.
  char name[GNR_NAME_LEN + 1];
  std::memcpy(name, inst->name, GNR_NAME_LEN);
  name[GNR_NAME_LEN] = '\0';
  HXK_ReturnStatus st = GnrCreateLock(kRankInstance, "gnrInst", name, &inst->lock);
  if (st != HXK_OK) {
    GNR_LOGST(2, st, "SYS:Instance Failed to allocate lock status: %s", hxk_StatusToString(st));
    return HXK_NO_RESOURCES;
  }
  if ((st = GnrRouteInit(inst)) != HXK_OK) {
    GNR_LOGST(2, st, "SYS:Failed to initialize route table status: %s", hxk_StatusToString(st));
    GnrDestroyLock(&inst->lock);
  }
  return st;
}

// Only for an instance that was never linked, since nobody else can then hold a pointer to it. The
// timer goes first because it must not fire on freed records.
void UndoLockAndTable(GnrInstance* inst) {
  // The join report armed its retry for an instance that now never was.
  if (inst->sync->timer != nullptr) GnrTimerRemove(inst->sync->timer);
  inst->sync->timer = nullptr;
  GnrRouteCleanup(inst);
  GnrDestroyLock(&inst->lock);
  FreeInstance(inst);
}

// Links a built instance unless another creation of its id won.
HXK_ReturnStatus Publish(GnrInstance* inst) {
  GnrWriteLock(gnrListLock);
  // The id is checked again because gnrListLock was free while the instance was built. If two
  // callers create id 7 together, both may pass the first check; the second to arrive here undoes
  // its own copy and returns HXK_EADDRINUSE.
  if (GNRGetInstanceById(inst->id) != nullptr) {
    GnrWriteUnlock(gnrListLock);
    GNR_LOG(1, "INST:[I:0x%x] Instances already available", inst->id);
    UndoLockAndTable(inst);
    return HXK_EADDRINUSE;
  }
  // Hash and list are linked under one write hold, so a reader finds the instance in both or in
  // neither. The hash key is the id inside the record, which must not change while it is linked.
  ozn_HashListInsertHead(gnrInstanceHash, ozn_HashListBucketOf(gnrInstanceHash, &inst->id), &inst->hashLink);
  ozn_ListLink* first = gnrInstanceList.next;
  inst->listLink.next = first;
  inst->listLink.prev = &gnrInstanceList;
  first->prev = &inst->listLink;
  gnrInstanceList.next = &inst->listLink;
  GnrWriteUnlock(gnrListLock);
  gnrInstanceCount.fetch_add(1);
  FC_GNRInstanceAdd(inst->id);
  inst->policyLifCount = 0;
  GNR_LOG(1, "INST:[I:0x%x] Instance Created", inst->id);
  return HXK_OK;
}

// Destroys every instance the test selects, recording up to 1000 ids; the
// caller holds gnrListLock for writing.
template <class Select>
uint32_t DestroyWhere(Select select, uint32_t* ids) {
  uint32_t n = 0;
  for (ozn_ListLink* l = gnrInstanceList.next; l != &gnrInstanceList;) {
    GnrInstance* inst = OfListLink(l);
    if (!select(inst)) {
      l = l->next;
      continue;
    }
    // Copied now because GnrDestroyInstance frees the record.
    uint32_t id = inst->id;
    GnrDestroyInstance(inst);
    if (n < kMaxInstances) ids[n++] = id;
    // The list may have changed while the lock was let go: start over.
    l = gnrInstanceList.next;
  }
  return n;
}

}  // namespace

// Each failure undoes the earlier steps in reverse order and is returned as HXK_NO_MEMORY,
// whatever its cause.
HXK_ReturnStatus GNRInstanceInit() {
  ozn_ListInit(&gnrInstanceList);
  if (GnrCreateLock(kRankList, "gnrInst", "listLock", &gnrListLock) != HXK_OK) {
    GNR_LOG(2, "SYS:Error in creating GNR list lock");
    return HXK_NO_MEMORY;
  }
  gnrInstanceHash = static_cast<ozn_HashTable*>(GNR_Alloc(OZN_HASH_LIST_TABLE_SIZE(kHashBuckets)));
  if (gnrInstanceHash == nullptr) {
    GNR_LOG(2, "SYS:ozn_Hash table alloc failed");
    GnrDestroyLock(&gnrListLock);
    return HXK_NO_MEMORY;
  }
  ozn_HashListInit(gnrInstanceHash, reinterpret_cast<hxk_uint64>(gnrHeapID), kHashBuckets, sizeof(uint32_t), offsetof(GnrInstance, id),
                   offsetof(GnrInstance, hashLink), OZN_HASH_KEY_BYTES, OZN_HASH_BUCKET_UNLIMITED, nullptr, nullptr);
  if (GnrRouteGlobalInit() != HXK_OK) {
    GNR_LOG(2, "SYS:Route global init failed");
    GNR_Free(gnrInstanceHash);
    gnrInstanceHash = nullptr;
    GnrDestroyLock(&gnrListLock);
    return HXK_NO_MEMORY;
  }
  return HXK_OK;
}

HXK_ReturnStatus GnrInstanceCleanUp() {
  // Makes a second call, or a call after a failed start, do nothing.
  if (gnrInstanceHash == nullptr) return HXK_OK;
  // Static to keep 1000 ids, 4000 bytes, off the stack.
  static uint32_t ids[kMaxInstances];
  GnrWriteLock(gnrListLock);
  uint32_t n = DestroyWhere([](GnrInstance*) { return true; }, ids);
  GnrWriteUnlock(gnrListLock);
  // The flow cache is told in one batch, after the list lock has been released.
  FC_GNRInstanceRemove(ids, n);
  GnrDestroyLock(&gnrListLock);
  GNR_Free(gnrInstanceHash);
  gnrInstanceHash = nullptr;
  return HXK_OK;
}

// Checks the id, builds the instance unlinked, reports it to the control plane, and only then lets
// Publish link it. Every failure before that point can therefore be undone without other threads
// having seen the record.
HXK_ReturnStatus GNRCreateInstance(const char* name, uint32_t id, uint8_t dadMode, uint32_t dadWtNet,
                                   uint32_t dadMrNet, const uint8_t* mac, uint32_t type, bool cpActive) {
  // The words arrive in network order and are kept in host order: bytes 00 00 00 03 become 3.
  const uint32_t wt = ntohl(dadWtNet), mr = ntohl(dadMrNet);
  GnrReadLock(gnrListLock);
  if (GnrInstance* old = GNRGetInstanceById(id)) {
    HXK_ReturnStatus st = HXK_OK;
    if (!MeetExisting(old, name, dadMode, wt, mr, cpActive, &st)) return st;
  } else {
    GnrReadUnlock(gnrListLock);
    // Tested only for an unused id; a replacement skips it, since destroying the old instance has
    // just given its place back. With 1000 instances counted, one more is refused.
    if (gnrInstanceCount.load() >= kMaxInstances) {
      GNR_LOG(2, "SYS:GNR instances num already reaches the max number: %d", static_cast<int>(kMaxInstances));
      gnrConfigRealizationGlobalState.instanceLimit = 1;
      return HXK_NO_RESOURCES;
    }
  }
  GnrInstance* inst = AllocateInstance();
  if (inst == nullptr) return HXK_NO_RESOURCES;
  inst->id = id;
  inst->type = type;
  // A plain assignment, so an instance created during a full sync starts without the stale mark
  // and survives the sweep.
  inst->flags = kInstCreated;
  ozn_ListInit(&inst->lifList);
  ozn_ListInit(&inst->activeVmLifs);
  std::memcpy(inst->name, name, GNR_NAME_LEN);
  inst->cpActive = cpActive ? 1 : 0;
  inst->createdAt = GnrNowSec();
  inst->sync->state = 1;
  inst->sync->lastGen = 0;
  if (mac != nullptr) std::memcpy(inst->creationMac, mac, 6);
  inst->resPoolTag = kNoResPoolTag;
  *inst->dad = {dadMode, wt, mr};
  GNR_LOG(1, "SYS:Received Dad. Mode: %d, WT: %d, MR: %d", dadMode, static_cast<int>(wt), static_cast<int>(mr));
  HXK_ReturnStatus st = CreateLockAndTable(inst);
  if (st != HXK_OK) {
    // CreateLockAndTable has already undone its own work, so only the records are left; later
    // failures need UndoLockAndTable instead.
    FreeInstance(inst);
    return st;
  }
  SetTunableDefaults(inst);
  GnrReadLock(gnrListLock);
  ReportCreated(inst, &st);
  GnrReadUnlock(gnrListLock);
  if (st != HXK_OK) {
    UndoLockAndTable(inst);
    return st;
  }
  return Publish(inst);
}

// Works in three stages: report, strip and unlink under the write lock; wait with the lock
// released for LIFs and neighbours to drain; then take the lock again and free. Callers must drop
// every pointer to the instance and any saved list position.
HXK_ReturnStatus GnrDestroyInstance(GnrInstance* inst) {
  if (inst->sync->timer != nullptr && GnrTimerRemove(inst->sync->timer) == HXK_EALREADY)
    GNR_LOG(2, "INST:[I:0x%x] Deleting timer that has expired", inst->id);
  inst->sync->timer = nullptr;
  GnrCpGnrReport(inst, 1);
  GnrRouteRemoveAll(inst);
  GnrLifCleanUp(inst);
  // Unlinked before the lock is released, so that no new lookup can reach the instance during the
  // waits below.
  ozn_ListUnlink(&inst->listLink);
  ozn_HashListRemove(gnrInstanceHash, ozn_HashListBucketOf(gnrInstanceHash, &inst->id), &inst->hashLink);
  gnrInstanceCount.fetch_sub(1);
  // Becomes 1 only if a creation was refused at the limit earlier, telling that room has since
  // appeared.
  gnrConfigRealizationGlobalState.instanceFreedAfterLimit = gnrConfigRealizationGlobalState.instanceLimit;
  GnrWriteUnlock(gnrListLock);
  int rounds = 0;
  // Up to 60 rounds of one second. Each round kicks the last LIF's transmit dispatch again,
  // because packets queued there hold the LIF and keep the count above zero.
  while (inst->lifCount.load() != 0 && rounds++ < kLifWaitRounds) {
    GnrReadLock(inst->lock);
    GnrKickLastLif(inst);
    GnrReadUnlock(inst->lock);
    hxk_WorldSleep(1000000);
  }
  if (inst->lifCount.load() != 0)
    GNR_LOG(2, "INST:[I:0x%x] Instance Deletion failure: Resources not freed after waiting %d seconds!", inst->id,
            kLifWaitRounds);
  for (int i = 0; inst->arpEntryCount.load() != 0 && i < kArpWaitRounds; ++i) hxk_WorldSleep(kArpWaitUs);
  if (inst->arpEntryCount.load() != 0)
    GNR_LOG(2, "INST:[I:0x%x] Instance Deletion failure: ARP entries not freed after waiting %d seconds!", inst->id,
            2);
  // A neighbour timer cancelled while it fired still reads the instance.
  for (int i = 0; inst->arpTimerRace.load() != 0 && i < kArpWaitRounds; ++i) hxk_WorldSleep(kArpWaitUs);
  // Taken back because callers expect to leave with it held, as they entered; DestroyWhere goes on
  // walking the list under it.
  GnrWriteLock(gnrListLock);
  GnrRouteCleanup(inst);
  GnrMcastCleanup(inst);
  GnrDestroyLock(&inst->lock);
  GNR_LOG(1, "INST:[I:0x%x] Instance Deleted", inst->id);
  FreeInstance(inst);
  return HXK_OK;
}

// The pointer stays good only while gnrListLock is held, since destruction needs that lock for
// writing.
GnrInstance* GNRGetInstanceById(uint32_t id) {
  ozn_HashLink* l = ozn_HashFind(gnrInstanceHash, &id);
  return l ? static_cast<GnrInstance*>(ozn_HashObjectOf(gnrInstanceHash, l)) : nullptr;
}

GnrInstance* GnrLockInstanceForChange(uint32_t id, char* err, uint32_t* errLen) {
  GnrReadLock(gnrListLock);
  GnrInstance* inst = GNRGetInstanceById(id);
  if (inst == nullptr) {
    GnrReadUnlock(gnrListLock);
    GnrErrText(err, errLen, "Gnr instance not found [I:0x%x]", id);
    return nullptr;
  }
  // The list lock stays held for reading until GnrUnlockInstanceForChange, which keeps the
  // instance from being destroyed while it is changed. On the null return neither lock is held.
  GnrWriteLock(inst->lock);
  return inst;
}

void GnrUnlockInstanceForChange(GnrInstance* inst) {
  GnrWriteUnlock(inst->lock);
  GnrReadUnlock(gnrListLock);
}

// A linear walk, unlike the lookup by id. The comparison ends at a NUL or after GNR_NAME_LEN
// bytes, so an unterminated full-length name is handled.
GnrInstance* GNRGetInstanceByName(const char* name) {
  for (ozn_ListLink* l = gnrInstanceList.next; l != &gnrInstanceList; l = l->next) {
    GnrInstance* inst = OfListLink(l);
    if (strncmp(inst->name, name, GNR_NAME_LEN) == 0) return inst;
  }
  return nullptr;
}

// The callback returns false to stop the walk. It runs with gnrListLock held for reading, so it
// must not create or destroy instances.
void GnrInstanceForEach(GnrInstanceCB cb, void* arg) {
  GnrReadLock(gnrListLock);
  for (ozn_ListLink* l = gnrInstanceList.next; l != &gnrInstanceList; l = l->next)
    if (!cb(OfListLink(l), arg)) break;
  GnrReadUnlock(gnrListLock);
}

void GnrInstanceForEachNonLocal(GnrInstanceCB cb, void* arg) {
  GnrReadLock(gnrListLock);
  for (ozn_ListLink* l = gnrInstanceList.next; l != &gnrInstanceList; l = l->next) {
    GnrInstance* inst = OfListLink(l);
    if (inst->type == kInstTypeCp && !cb(inst, arg)) break;
  }
  GnrReadUnlock(gnrListLock);
}

// First half of a full sync. With instances 1, 2 and 3 marked here and only 1 and 3 created again,
// GnrInstanceFlushAllDone destroys 2.
void GnrInstanceFlushAllStart() {
  GnrReadLock(gnrListLock);
  for (ozn_ListLink* l = gnrInstanceList.next; l != &gnrInstanceList; l = l->next) OfListLink(l)->flags |= kInstStale;
  GnrReadUnlock(gnrListLock);
}

HXK_ReturnStatus GnrInstanceFlushAllDone() {
  static uint32_t ids[kMaxInstances];
  GnrWriteLock(gnrListLock);
  for (ozn_ListLink* l = gnrInstanceList.next; l != &gnrInstanceList; l = l->next)
    if (OfListLink(l)->type == kInstTypeLocal)
      GNR_LOG(1, "CP:Flush All Done: GNR instance [I:0x%x] is Local Only\n", OfListLink(l)->id);
  // Local instances were marked stale as well, so the type test is what keeps them.
  uint32_t n = DestroyWhere([](GnrInstance* i) { return i->type != kInstTypeLocal && (i->flags & kInstStale); }, ids);
  GnrWriteUnlock(gnrListLock);
  return FC_GNRInstanceRemove(ids, n);
}

// Changes the address alone and leaves cpActive as it was; GNRInstanceCPActivate and
// GNRInstanceCPDeactivate change both together.
HXK_ReturnStatus GNRInstanceControllerIpSet(uint32_t id, uint32_t addr) {
  GnrReadLock(gnrListLock);
  GnrInstance* inst = GNRGetInstanceById(id);
  if (inst != nullptr) inst->controllerIp = addr;
  GnrReadUnlock(gnrListLock);
  return inst ? HXK_OK : HXK_NOT_FOUND;
}

void GNRInstanceCPActivate(GnrInstance* inst, uint32_t addr) {
  inst->cpActive = 1;
  inst->controllerIp = addr;
}

void GNRInstanceCPDeactivate(GnrInstance* inst) {
  inst->cpActive = 0;
  inst->controllerIp = 0;
}

bool GNRInstanceIsCPActive(GnrInstance* inst) { return inst->cpActive != 0; }

uint32_t GnrGetCfgStatus() { return __atomic_load_n(&gnrbCfgStatus, __ATOMIC_ACQUIRE); }

// An atomic OR, so bits set at the same time by different threads are all kept: 0x1 and 0x4 give
// 0x5 in either order.
void GnrSetCfgStatusBit(uint32_t bits) { __atomic_or_fetch(&gnrbCfgStatus, bits, __ATOMIC_ACQ_REL); }
