// Fixed-size records copied between a body and one engine request, with
// the interface statistics' tail read from the filter's own record.
#include "lumo2pf/lumo2pf_stats.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "hxk/status.h"
#include "lumo_pf/pf_ioctl.h"
#include "lumo_pf/pf_kern.h"

namespace lumo {

namespace {

constexpr uint32_t kCounterBlock = 1840;
constexpr uint32_t kFloodBuckets = 512;
constexpr uint64_t kIdCounterLow = 0xffffffffu;  // the upper half is the filter's start time

// Commands 29 and 30 (1898 bytes):
//   0 counter block [1840] | 1840 u64 connections created | 1848 u32 flags
//   | 1852 u32 connection references | 1856 u32 rule references | 1860
//   u32 address sets | 1864 u32 export version | 1868 u32 rule-set
//   generation | 1872 u16 hash seed | 1874 zero [12] | 1886 u64 last purge
//   | 1894 u32 SID rule cache allocation failures.
struct __attribute__((packed)) KifStatBody {
  uint8_t counters[kCounterBlock];
  uint64_t created;
  uint32_t flags;
  uint32_t state_refs;
  uint32_t rule_refs;
  uint32_t tables;
  uint32_t export_version;
  uint32_t ruleset_gen;
  uint16_t hash_seed;
  uint8_t zero[12];
  uint64_t last_purge;
  uint32_t alloc_failures;
};
static_assert(sizeof(KifStatBody) == 1898 && offsetof(KifStatBody, hash_seed) == 1872);

// Command 80 (12424 bytes):
//   0 u32 clear | 4 {limit, current} x 4 (UDP, ICMP, TCP, other) | 36 u32
//   SYN cache | 40 u32 dimensions [2] | 48 u32 ACK spoofing | 52 u32 RST
//   spoofing | 56 u32 SYN-cache total | 60 unused | 64 u64 totals [2] | 80
//   u64 over-limit drops [4] | 112 u64 SYN-cache counters [2] | 128 u32
//   entry size | 132 u32 entries | 136 entries [512].
struct __attribute__((packed)) FloodStatBody {
  uint32_t clear;
  uint32_t gauge[8];
  uint32_t syncache;
  uint32_t dim[2];
  uint32_t ack_spoof;
  uint32_t rst_spoof;
  uint32_t sc_inuse;
  uint32_t unused;
  uint64_t sc_totals[2];
  uint64_t drops[4];
  uint64_t sc_counters[2];
  uint32_t esize;
  uint32_t nbuckets;
  pf_syncache_stat buckets[kFloodBuckets];
};
static_assert(sizeof(FloodStatBody) == 12424 && offsetof(FloodStatBody, drops) == 80 &&
              offsetof(FloodStatBody, buckets) == 136);

void FillKifTail(const pfi_kif* kif, KifStatBody* msg) {
  msg->created = __atomic_load_n(&kif->state_id_counter, __ATOMIC_RELAXED) & kIdCounterLow;
  msg->flags = kif->flags;
  msg->state_refs = __atomic_load_n(&kif->states_refs, __ATOMIC_RELAXED);
  msg->rule_refs = kif->rules_refs;
  msg->tables = uint32_t(kif->table_count);
  msg->export_version = kif->export_version;
  msg->ruleset_gen = kif->ruleset_gen;
  msg->hash_seed = kif->filter_hash;
  msg->alloc_failures = uint32_t(__atomic_load_n(&kif->alloc_failures, __ATOMIC_RELAXED));
}

}  // namespace

uint32_t LUMOReadoutFailed(const char* fn, const char* what, int error, uint32_t* status) {
  printf("%s: %s: %d\n", fn, what, error);
  *status = LumoEngineStatus(error, kCmdBadState);
  return HXK_FAILURE;
}

uint32_t LUMOReadoutMismatch(const char* fn, const char* what, uint32_t* status) {
  printf("%s: %s structure mismatch\n", fn, what);
  *status = kCmdBadMessage;
  return HXK_FAILURE;
}

uint32_t LUMOConversionGetKifStat(pfi_kif* kif, void* body, uint32_t len, uint32_t* status) {
  static const char* const fn = "LUMOConversionGetKifStat";
  return LumoConversionTraced(kif, fn, [&]() -> uint32_t {
    if (len < sizeof(KifStatBody)) return LUMOReadoutMismatch(fn, "Kif stat", status);
    auto* msg = static_cast<KifStatBody*>(body);
    memset(msg, 0, sizeof *msg);
    auto* req = static_cast<uint8_t*>(malloc(kCounterBlock, M_TEMP, M_NOWAIT | M_ZERO));
    if (!req) {
      printf("%s: out of memory\n", fn);
      return HXK_NO_MEMORY;
    }
    int error = pfioctl_buf(kif, DIOCGETKIFCOUNTERS, req, kCounterBlock, 0);
    if (!error) memcpy(msg->counters, req, kCounterBlock);
    free(req, M_TEMP);
    if (error) return LUMOReadoutFailed(fn, "failed to get kif counters", error, status);
    FillKifTail(kif, msg);
    return HXK_OK;
  });
}

uint32_t LUMOConversionSetKifStat(pfi_kif* kif, void* body, uint32_t len, uint32_t* status) {
  static const char* const fn = "LUMOConversionSetKifStat";
  return LumoConversionTraced(kif, fn, [&]() -> uint32_t {
    if (len < sizeof(KifStatBody)) return LUMOReadoutMismatch(fn, "Kif stat", status);
    auto* req = static_cast<uint8_t*>(malloc(kCounterBlock, M_TEMP, M_NOWAIT));
    if (!req) {
      printf("%s: out of memory\n", fn);
      return HXK_NO_MEMORY;
    }
    memcpy(req, static_cast<const KifStatBody*>(body)->counters, kCounterBlock);
    int error = pfioctl_buf(kif, DIOCSETKIFCOUNTERS, req, kCounterBlock, 0);
    free(req, M_TEMP);
    if (error) return LUMOReadoutFailed(fn, "failed to set kif counters", error, status);
    return HXK_OK;
  });
}

uint32_t LUMOConversionGetFloodStat(pfi_kif* kif, void* body, uint32_t len, uint32_t* status) {
  static const char* const fn = "LUMOConversionGetFloodStat";
  return LumoConversionTraced(kif, fn, [&]() -> uint32_t {
    if (len < sizeof(FloodStatBody)) return LUMOReadoutMismatch(fn, "flood stat", status);
    auto* msg = static_cast<FloodStatBody*>(body);
    auto* req = static_cast<pfioc_floodstat*>(malloc(sizeof(pfioc_floodstat), M_TEMP, M_NOWAIT | M_ZERO));
    if (!req) {
      printf("%s: out of memory\n", fn);
      return HXK_NO_MEMORY;
    }
    req->esize = msg->esize;
    req->nbuckets = msg->nbuckets;
    req->clear = msg->clear;
    int error = pfioctl_buf(kif, DIOCGETFLOODSTAT, req, sizeof *req, 0);
    if (!error) {
      for (int g = 0; g < 4; ++g) {
        msg->gauge[2 * g] = req->gauge[g].limit;
        msg->gauge[2 * g + 1] = req->gauge[g].count;
      }
      msg->syncache = req->syncache;
      memcpy(msg->dim, req->dim, sizeof msg->dim);
      msg->ack_spoof = req->ack_spoof;
      msg->rst_spoof = req->rst_spoof;
      msg->sc_inuse = req->sc_inuse;
      msg->sc_totals[0] = req->sc_purge;
      msg->sc_totals[1] = req->sc_notfound;
      memcpy(msg->drops, req->counters, sizeof msg->drops);
      memcpy(msg->sc_counters, req->counters + 4, sizeof msg->sc_counters);
      // Never more than the body's room, whatever the engine answers.
      uint32_t n = req->nbuckets < kFloodBuckets ? req->nbuckets : kFloodBuckets;
      msg->nbuckets = n;
      memcpy(msg->buckets, req->buckets, n * sizeof(pf_syncache_stat));
    }
    free(req, M_TEMP);
    if (error) return LUMOReadoutFailed(fn, "failed to get flood parameters", error, status);
    return HXK_OK;
  });
}

}  // namespace lumo
