// Kernel services the engine is written against, on the hypervisor
// platform: ranked locks, typed heaps, counted zones, log lines and the
// packet log channel, clocks, random numbers, CRC-32C, MD5 and the packet
// buffer that wraps a platform packet in place.
//
// Everything here lives in namespace lumo so that the engine's printf,
// malloc, free and log never meet the C library's.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "hxk/hxk.h"
#include "hxk/pkt.h"

namespace lumo {

// ---- module context -----------------------------------------------------
// Set by the module start (or a test) before the engine attaches.
struct LumoContext {
  hxk_ModuleID module = 0;
  hxk_LockDomainID domain = HXK_INVALID_LOCK_DOMAIN_ID;
  hxk_HeapID moduleHeap = nullptr;  // "lumo-module"
  hxk_HeapID stateHeap = nullptr;   // "lumo-state"
  hxk_HeapID rulesHeap = nullptr;   // "lumo-rules"
  hxk_HeapID attrHeap = nullptr;    // "lumo-attr"
  hxk_HeapID fprulesHeap = nullptr; // "lumo-fprules"
  hxk_LogHandle log = nullptr;            // the module's own logger
  hxk_LogHandle logDatapath = nullptr;    // "Dp.<module>"
  hxk_LogHandle logDatapathThr = nullptr; // "DpThrot.<module>"
  hxk_LogChannel pktlog = nullptr;        // "dfwpktlogchannel_ozn"
  bool preDualLoadCleanup = false;
};
extern LumoContext gLumo;

// ---- user copy -------------------------------------------------------------
// Only inside a device operation: bytes to and from the calling process.
// 0, or 14 when the copy fails.
int copyin(uint64_t user_src, void* kernel_dst, size_t len);
int copyout(const void* kernel_src, uint64_t user_dst, size_t len);

// ---- memory ---------------------------------------------------------------
// A malloc type names the heap its blocks come from.
struct malloc_type {
  const char* name;
  hxk_HeapID* heap;
};
extern malloc_type M_TEMP[1], M_IFADDR[1], M_RTABLE[1], M_IFMADDR[1];
enum { M_NOWAIT = 1, M_WAITOK = 2, M_ZERO = 0x100 };

void* malloc(size_t size, malloc_type* type, int flags);
// The same without the clearing, for a buffer its caller writes whole.
void* malloc_uncleared(size_t size, malloc_type* type);
void free(void* p, malloc_type* type);
void* hxk_realloc(void* p, size_t oldSize, size_t newSize, malloc_type* type, int flags);
// The same leaving the bytes past oldSize as they come, for a buffer its
// caller writes; the allocator may grow it where it lies.
void* realloc_uncleared(void* p, size_t oldSize, size_t newSize, malloc_type* type);

void bzero(void* p, size_t n);
void bcopy(const void* from, void* to, size_t n);
int bcmp(const void* a, const void* b, size_t n);
int snprintf(char* buf, size_t size, const char* fmt, ...) HXK_PRINTF(3, 4);

// Zones: fixed-size items counted against a maximum.
struct uma_zone {
  uint32_t size;
  uint64_t inuse;     // atomic
  uint64_t failures;  // atomic
  uint32_t max;
  char name[16];
  hxk_HeapID heap;
  hxk_Slab slab;
};
typedef uma_zone* uma_zone_t;
enum { UMA_ZONE_MAX = 32 };
uma_zone_t uma_zcreate(const char* name, size_t size);
void uma_zdestroy(uma_zone_t zone);
void uma_zone_set_max(uma_zone_t zone, uint32_t count);
void* uma_zalloc_arg(uma_zone_t zone, void* arg, int flags);
void uma_zfree_arg(uma_zone_t zone, void* item, void* arg);
inline void* uma_zalloc(uma_zone_t zone, int flags) { return uma_zalloc_arg(zone, nullptr, flags); }
inline void uma_zfree(uma_zone_t zone, void* item) { uma_zfree_arg(zone, item, nullptr); }
// For an owner that keeps freed items of its own for reuse: an item taken
// from such a list is counted against the zone's maximum as uma_zalloc
// counts it (false, counted as a failure, when the zone is full), and one
// put on the list is no longer counted; uma_zfree_uncounted returns such an
// item to the zone.
bool uma_zone_reserve(uma_zone_t zone);
void uma_zone_unreserve(uma_zone_t zone, uint32_t n = 1);
void uma_zfree_uncounted(uma_zone_t zone, void* item);
// Status of the last slab that could not be made (0 when none failed).
HXK_ReturnStatus pf_get_slab_creation_status();
// Zones still holding items, one line each; the number of such zones.
int uma_check_empty();

// ---- locks ----------------------------------------------------------------
// Where the host checks locks, a mutex is the platform's checked lock.
// Where it does not, the lock is a word of the mutex itself, beside the
// bucket or stripe it guards, so a take costs no miss of its own: a nested
// take spins, as it does on a platform lock without checks.
struct mtx {
  uintptr_t word;  // 0 before init; kMtxOwnWord, with kMtxHeld; else the platform lock
};
inline constexpr uintptr_t kMtxOwnWord = 1;  // never set in a platform lock's address
inline constexpr uintptr_t kMtxHeld = 2;
// Writers first: a writer that waits holds off new readers, so a command
// gets through a stream of packet tests; a thread that already reads may
// read again.
struct rwlock {
  hxk_Spinlock lock;
  uint32_t writers_waiting;
};
int mtx_init(mtx* m, const char* name, const char* type, int opts);
void mtx_destroy(mtx* m);
void mtx_lock_slow(mtx* m, uintptr_t seen);
void mtx_unlock_slow(mtx* m);
inline void mtx_lock(mtx* m) {
  uintptr_t seen = kMtxOwnWord;
  if (__atomic_compare_exchange_n(&m->word, &seen, kMtxOwnWord | kMtxHeld, false, __ATOMIC_ACQUIRE,
                                  __ATOMIC_RELAXED)) [[likely]]
    return;
  mtx_lock_slow(m, seen);
}
// Only the holder changes a held word.
inline void mtx_unlock(mtx* m) {
  if (__atomic_load_n(&m->word, __ATOMIC_RELAXED) == (kMtxOwnWord | kMtxHeld)) [[likely]] {
    __atomic_store_n(&m->word, kMtxOwnWord, __ATOMIC_RELEASE);
    return;
  }
  mtx_unlock_slow(m);
}
// Starts the load of what a take will touch beyond the mutex itself.
inline void mtx_prefetch(const mtx* m) {
  uintptr_t w = __atomic_load_n(&m->word, __ATOMIC_RELAXED);
  if (w != 0 && (w & kMtxOwnWord) == 0) __builtin_prefetch(reinterpret_cast<const void*>(w));
}
int rw_init_flags(rwlock* rw, const char* name, int flags);
void rw_destroy(rwlock* rw);
void rw_rlock(rwlock* rw);
void rw_runlock(rwlock* rw);
void rw_wlock(rwlock* rw);
void rw_wunlock(rwlock* rw);
hxk_LockRank PfLockType2Rank(const char* name);

// ---- logging ----------------------------------------------------------------
// One line to the datapath log at level 5; returns 1.
int printf(const char* fmt, ...) HXK_PRINTF(1, 2);
int vprintf(const char* fmt, va_list ap);
// Levels up to 5 go to the datapath log, higher ones to the throttled one.
void log(int level, const char* fmt, ...) HXK_PRINTF(2, 3);
void panic(const char* fmt, ...) HXK_PRINTF(1, 2);
// Writes a packet log line unless suppressed, without a channel, or while
// the pre-dual-load clean-up runs.
void log_nothrottle(const char* line, size_t length, int suppress);
// The load balancer's access-log channel, unthrottled.
void log_nothrottle_dlb(const char* text, size_t length, int skip);
void log_gettime(uint32_t* year, uint32_t* month, uint32_t* day, uint32_t* hour, uint32_t* minute,
                 uint32_t* second, uint32_t* millisecond);
// Creates and destroys the packet log channel.
HXK_ReturnStatus log_channels_create_all(bool liveUpgrade);
void log_channelscleanup(int drain);

// ---- time and randomness ------------------------------------------------------
int64_t pf_time_second();
int64_t pf_time_uptime();
uint32_t pf_ticks();
uint64_t pf_timer_cycles();
uint64_t pf_timer_cycles_per_second();
struct timeval64 {
  int64_t tv_sec;
  int64_t tv_usec;
};
void getmicrouptime(timeval64* tv);
uint32_t arc4random();
int read_random(void* buf, int length);

// ---- hashing and digests ----------------------------------------------------
uint32_t pf_hash_bytes(const void* data, size_t length);
uint32_t pf_get_hash_table_size(int kind);

struct MD5_CTX {
  uint32_t state[4];
  uint64_t count;  // bits
  uint8_t buffer[64];
};
void MD5Init(MD5_CTX* ctx);
void MD5Update(MD5_CTX* ctx, const void* data, size_t length);
void MD5Final(uint8_t digest[16], MD5_CTX* ctx);

// ---- unlocked counters --------------------------------------------------------
// Packet threads raise these without a lock: under contention a count may
// be lost, as with a plain increment, but no access races or tears.
template <class T, class N>
inline void pf_counter_add(T& counter, N n) {
  __atomic_store_n(&counter, T(__atomic_load_n(&counter, __ATOMIC_RELAXED) + T(n)), __ATOMIC_RELAXED);
}
template <class T>
inline void pf_counter_inc(T& counter) {
  pf_counter_add(counter, 1);
}

// ---- byte order -------------------------------------------------------------
inline uint16_t pf_htons(uint16_t v) { return __builtin_bswap16(v); }
inline uint16_t pf_ntohs(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t pf_htonl(uint32_t v) { return __builtin_bswap32(v); }
inline uint32_t pf_ntohl(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t pf_htobe64(uint64_t v) { return __builtin_bswap64(v); }
inline uint64_t pf_be64toh(uint64_t v) { return __builtin_bswap64(v); }

// ---- atomics ------------------------------------------------------------------
template <class T>
inline T atomic_fetchadd(T* p, T v) {
  return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}
template <class T>
inline T atomic_load(const T* p) {
  return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

}  // namespace lumo
