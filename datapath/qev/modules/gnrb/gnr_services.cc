// The module-wide state and the small services every source of the module
// uses: heap allocations, lock constructors, log lines, random numbers and
// the helper queue.
#include <cstdio>

#include "gnr_int.h"

hxk_ModuleID gnrModuleID = HXK_INVALID_MODULE_ID;
hxk_HeapID gnrHeapID = HXK_INVALID_HEAP_ID;
hxk_LogHandle gnrLogHandle = nullptr;
hxk_LockDomainID gnrLockDomain = HXK_INVALID_LOCK_DOMAIN_ID;
hxk_Helper gnrHelper = nullptr;
GnrLock gnrConfigLock = kNoLock;
GnrLock gnrLifUpdateLock = kNoLock;
uint8_t gnrLifUpdate = 0;
uint8_t gnrExtendedLog = 0;
uint32_t gnrConnBeingDeleted = 0;
GnrGlobalCfg gnrglobalCfg = {0, 0};

namespace {
uint32_t randSeed = 0;
}  // namespace

// ---- log lines ----
void GnrLogLine(int level, HXK_ReturnStatus st, bool withCode, const char* func, int line, const char* fmt, ...) {
  char msg[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  if (gnrLogHandle == nullptr) {
    hxk_LogNoLevel(static_cast<hxk_uint32>(level), "%s\n", msg);
    return;
  }
  char code[32] = "";
  if (withCode && st != HXK_OK) {
    if ((st & 0xffff) != 0)
      snprintf(code, sizeof code, " errorCode=\"QEV%u\"", st & 0xffff);
    else if (st == HXK_GENERIC_LINUX_ERROR)
      snprintf(code, sizeof code, " errorCode=\"QEV65535\"");
  }
  hxk_LogLevel(gnrLogHandle, level, "%s: %s:%d: [ozn@32473 comp=\"ozn-qev\" subcomp=\"gnrb-%u\"%s]%s",
               hxk_LogGetName(gnrLogHandle), func, line, OZN_BUILD_NUMBER, code, msg);
}

// ---- memory ----
void* GnrAllocRA(uint32_t size, const void* ra) { return ozn_HeapZallocWithRA(gnrHeapID, size, ra); }
void* GnrAlignRA(uint32_t size, const void* ra) { return hxk_HeapAlignWithRA(gnrHeapID, size, 64, ra); }
void GNR_Free(void* p) { ozn_HeapFree(gnrHeapID, p); }

// ---- locks ----
namespace {
HXK_ReturnStatus LockFailed(HXK_ReturnStatus st, GnrLock* out) {
  *out = kNoLock;
  GNR_LOGST(2, st, "SYS:Failed to create spinlock status: %s", hxk_StatusToString(st));
  return st;
}
}  // namespace

HXK_ReturnStatus GnrCreateSPLock(hxk_LockRank rank, const char* a, const char* b, GnrLock* out) {
  char name[HXK_NAME_MAX];
  snprintf(name, sizeof name, "%s-%s", a, b);
  hxk_Spinlock l = nullptr;
  HXK_ReturnStatus st = ozn_HeapLockCreate({gnrModuleID, gnrHeapID, gnrLockDomain}, name, HXK_SPINLOCK, rank, &l);
  if (st != HXK_OK) return LockFailed(st, out);
  *out = reinterpret_cast<GnrLock>(l);
  return HXK_OK;
}

HXK_ReturnStatus GnrDestroySPLock(GnrLock* lock) {
  if (*lock != kNoLock) hxk_SpinlockDestroy(L(*lock));
  *lock = kNoLock;
  return HXK_OK;
}

HXK_ReturnStatus GnrCreateRWLock(const char* name, hxk_LockRank rank, GnrLock* out) {
  ozn_LockCreateRecord rec{gnrLockDomain, gnrModuleID, gnrHeapID};
  HXK_ReturnStatus st = ozn_SpinlockCreateRW(name, rank, &rec, out);
  if (st != HXK_OK) return LockFailed(st, out);
  return HXK_OK;
}

HXK_ReturnStatus GnrCreateLock(hxk_LockRank rank, const char* a, const char* b, GnrLock* out) {
  char name[HXK_NAME_MAX];
  snprintf(name, sizeof name, "%s%s", a, b);
  return GnrCreateRWLock(name, rank, out);
}

HXK_ReturnStatus GnrDestroyLock(GnrLock* lock) {
  if (*lock != kNoLock) ozn_SpinlockDestroy(lock);
  *lock = kNoLock;
  return HXK_OK;
}

HXK_ReturnStatus GnrDestroyRWLock(GnrLock* lock) { return GnrDestroyLock(lock); }

// ---- small services ----
uint32_t GnrGetRandom() {
  randSeed = hxk_Rand(randSeed);
  return randSeed;
}

HXK_ReturnStatus GnrHelperPostTask(void (*fn)(void*), void* arg) {
  hxk_HelperRequestProps props;
  hxk_HelperRequestPropsInit(&props);
  return hxk_HelperSubmitRequest(gnrHelper, fn, arg, &props);
}

uint64_t GnrNowSec() { return hxk_TimerMonotonicCounter() / gnrMonotonicCounterFrequency; }

void GnrSeedRandom(uint32_t seed) { randSeed = seed; }

uint32_t GnrMaskToLen(uint32_t maskNet) {
  uint32_t m = ntohl(maskNet);
  uint32_t n = 0;
  while (n < 32 && (m & (0x80000000u >> n))) ++n;
  return n;
}

uint32_t GnrLenToMask(uint32_t len) { return len == 0 ? 0 : htonl(len >= 32 ? ~0u : ~((1u << (32 - len)) - 1)); }

