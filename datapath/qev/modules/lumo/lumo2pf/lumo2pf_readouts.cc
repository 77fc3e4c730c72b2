// Records the engine fills in place: the load balancer's configuration and
// statistics, and the names behind one resolved address.  Where a body
// gives its own length or a count, the body is checked to hold what that
// number makes us write.
#include <cstddef>
#include <cstring>

#include "hxk/status.h"
#include "lumo2pf/lumo2pf_readouts.h"
#include "lumo2pf/lumo2pf_stats.h"
#include "lumo_pf/pf_ioctl.h"
#include "lumo_pf/pf_kern.h"

namespace lumo {

namespace {

constexpr int kConfigMode = 2;
constexpr uint32_t kLbConfigMin = 485, kLbConfigSize = 20073, kLbStat = 22141;

// Command 73: records of 1239 bytes; the first gives the address at 4, the
// family at 144 and the names wanted at 1235; record i gets name i at 145.
constexpr uint32_t kUuidRecord = 1239, kUuidAddrAt = 4, kUuidAfAt = 144, kUuidNameAt = 145, kUuidWantedAt = 1235;
// The engine's records of 1112 bytes: address [16] | 16 family | 17 name
// [1090] | 1108 u32 names written (first record).
constexpr uint32_t kEngineUuid = 1112, kEngineAfAt = 16, kEngineNameAt = 17, kEngineName = 1090,
                   kEngineWantedAt = 1108;
constexpr uint32_t kAddr4Len = 4, kAddr6Len = 16;

// Command 72 (175 bytes): 4 address [16] | 144 family (0 starts the walk) |
//   145 the address record: u64, u64, u32, u8, u8, u32 | 171 u32 names.
struct __attribute__((packed)) FqdnEntryBody {
  uint32_t unused;
  uint8_t addr[16];
  uint8_t unused2[124];
  uint8_t af;
  uint64_t v64[2];
  uint32_t v32;
  uint8_t v8[2];
  uint32_t v32b;
  uint32_t names;
};
static_assert(sizeof(FqdnEntryBody) == 175 && offsetof(FqdnEntryBody, af) == 144);
// The engine's entry (56 bytes): address [16] | 16 family | 20 u32 names |
//   24 u64, 32 u64 | 40 u32 | 44 two bytes | 48 u32.
struct FqdnEntryRequest {
  uint8_t addr[16];
  uint8_t af;
  uint8_t pad[3];
  uint32_t names;
  uint64_t v64[2];
  uint32_t v32;
  uint8_t v8[2];
  uint8_t pad2[2];
  uint32_t v32b;
  uint32_t pad3;
};
static_assert(sizeof(FqdnEntryRequest) == 56 && offsetof(FqdnEntryRequest, v32b) == 48);

// The address a walk step returned and how many names it has.
void TraceFqdnEntry(const char* fn, const FqdnEntryRequest& req) {
  if (req.af == PF_AF_INET) {
    char text[16];
    snprintf(text, sizeof text, "%u.%u.%u.%u", req.addr[0], req.addr[1], req.addr[2], req.addr[3]);
    printf("%s:  got v4 ip %s with %d uuid\n", fn, text, int(req.names));
    return;
  }
  unsigned w[8];
  for (int i = 0; i < 8; ++i) w[i] = unsigned(req.addr[2 * i] << 8 | req.addr[2 * i + 1]);
  printf("    ipv6: %04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x\n", w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
}

uint32_t AddrLen(uint8_t af) { return af == PF_AF_UNSPEC || af == PF_AF_INET ? kAddr4Len : kAddr6Len; }

uint32_t TooShort(const char* fn, uint32_t len, uint64_t need, uint32_t* status) {
  printf("%s: message of %u bytes is smaller than the %lu bytes it asks for\n", fn, len,
         static_cast<unsigned long>(need));
  *status = kCmdBufferTooSmall;
  return HXK_FAILURE;
}

// One request of `size` bytes copied from the body and, unless `back` is
// false, copied back.
uint32_t InPlace(const char* fn, const char* what, pfi_kif* kif, uint32_t cmd, int flags, void* body, uint32_t size,
                 bool back, uint32_t* status) {
  auto* req = static_cast<uint8_t*>(malloc(size, M_TEMP, M_NOWAIT));
  if (!req) {
    printf("%s: out of memory\n", fn);
    return HXK_NO_MEMORY;
  }
  memcpy(req, body, size);
  int error = pfioctl_buf(kif, cmd, req, size, flags);
  if (!error && back) memcpy(body, req, size);
  free(req, M_TEMP);
  if (error) return LUMOReadoutFailed(fn, what, error, status);
  return HXK_OK;
}

uint32_t U32At(const void* body, size_t at) {
  uint32_t v;
  memcpy(&v, static_cast<const uint8_t*>(body) + at, sizeof v);
  return v;
}

// 87 and 89: the record's first word is its length, and the body must
// hold that many bytes before they are copied either way.
uint32_t SelfSized(const char* fn, const char* name, const char* what, pfi_kif* kif, uint32_t cmd, void* body,
                   uint32_t len, uint32_t min, uint32_t* status) {
  if (len < min) return LUMOReadoutMismatch(fn, name, status);
  uint32_t size = U32At(body, 0);
  if (size > len) return TooShort(fn, len, size, status);
  return InPlace(fn, what, kif, cmd, 0, body, size, true, status);
}

}  // namespace

uint32_t LUMOConversionGetLBConfig(pfi_kif* kif, void* body, uint32_t len, uint32_t* status) {
  static const char* const fn = "LUMOConversionGetLBConfig";
  return LumoConversionTraced(kif, fn, [&]() -> uint32_t {
    if (len >= kLbConfigMin && U32At(body, 4) == 0) return HXK_OK;  // no load balancers
    return SelfSized(fn, "LB info", "failed to get LB info", kif, DIOCGETLBCONFIG, body, len, kLbConfigMin, status);
  });
}

uint32_t LUMOConversionGetLBStat(pfi_kif* kif, void* body, uint32_t len, uint32_t* status) {
  static const char* const fn = "LUMOConversionGetLBStat";
  return LumoConversionTraced(kif, fn, [&] {
    return SelfSized(fn, "LB stat", "failed to get LB stat", kif, DIOCGETLBSTAT, body, len, kLbStat, status);
  });
}

uint32_t LUMOConversionGetLBConfigSize(pfi_kif* kif, void* body, uint32_t len, uint32_t* status) {
  static const char* const fn = "LUMOConversionGetLBConfigSize";
  return LumoConversionTraced(kif, fn, [&]() -> uint32_t {
    if (len < kLbConfigSize) return LUMOReadoutMismatch(fn, "LB info size", status);
    return InPlace(fn, "failed to get LB info size", kif, DIOCGETLBCONFIGSIZE, 0, body, kLbConfigSize, true, status);
  });
}

uint32_t LUMOConversionGetLBStatSize(pfi_kif* kif, void* body, uint32_t len, uint32_t* status) {
  static const char* const fn = "LUMOConversionGetLBStatSize";
  return LumoConversionTraced(kif, fn, [&]() -> uint32_t {
    if (len < kLbStat) return LUMOReadoutMismatch(fn, "LB stat size", status);
    return InPlace(fn, "failed to get LB stat size", kif, DIOCGETLBSTATSIZE, 0, body, kLbStat, true, status);
  });
}

uint32_t LUMOConversionClearLBStat(pfi_kif* kif, void* body, uint32_t len, uint32_t* status) {
  static const char* const fn = "LUMOConversionClearLBStat";
  return LumoConversionTraced(kif, fn, [&]() -> uint32_t {
    if (len < kLbStat) return LUMOReadoutMismatch(fn, "LB stat", status);
    return InPlace(fn, "failed to clear LB stat", kif, DIOCCLRLBSTAT, kConfigMode, body, kLbStat, false, status);
  });
}

uint32_t LUMOConversionDeleteFqdnTree(pfi_kif* kif, void* body, uint32_t, uint32_t* status) {
  static const char* const fn = "LUMOConversionDeleteFqdnTree";
  return LumoConversionTraced(kif, fn, [&]() -> uint32_t {
    uint32_t word = 0;
    int error = pfioctl_buf(kif, DIOCDELETEFQDNTREE, &word, sizeof word, 0);
    if (error) return LUMOReadoutFailed(fn, "failed to delete fqdn tree", error, status);
    memcpy(body, &word, sizeof word);
    if (LumoConversionTrace(kif)) printf("%s: Delete return code %d\n", fn, int(word));
    return HXK_OK;
  });
}

uint32_t LUMOConversionGetFqdnCount(pfi_kif* kif, void* body, uint32_t, uint32_t* status) {
  static const char* const fn = "LUMOConversionGetFqdnCount";
  return LumoConversionTraced(kif, fn, [&]() -> uint32_t {
    uint32_t counts[2] = {0, 0};
    int error = pfioctl_buf(kif, DIOCGETTOTALFQDN, counts, sizeof counts, 0);
    if (error) return LUMOReadoutFailed(fn, "failed to get fqdn count", error, status);
    memcpy(body, counts, sizeof counts);
    if (LumoConversionTrace(kif)) printf("%s:  got %d fqdnentry and %d uuid\n", fn, int(counts[0]), int(counts[1]));
    return HXK_OK;
  });
}

uint32_t LUMOConversionGetFqdnEntry(pfi_kif* kif, void* body, uint32_t, uint32_t* status) {
  static const char* const fn = "LUMOConversionGetFqdnEntry";
  return LumoConversionTraced(kif, fn, [&]() -> uint32_t {
    auto* msg = static_cast<FqdnEntryBody*>(body);
    FqdnEntryRequest req;
    memset(&req, 0, sizeof req);
    memcpy(req.addr, msg->addr, AddrLen(msg->af));
    req.af = msg->af;
    int error = pfioctl_buf(kif, DIOCGETFQDNENTRY, &req, sizeof req, 0);
    if (error) return LUMOReadoutFailed(fn, "failed to get fqdn entry", error, status);
    memcpy(msg->addr, req.addr, AddrLen(req.af));
    msg->af = req.af;
    memcpy(msg->v64, req.v64, sizeof msg->v64);
    msg->v32 = req.v32;
    memcpy(msg->v8, req.v8, sizeof msg->v8);
    msg->v32b = req.v32b;
    msg->names = req.names;
    if (LumoConversionTrace(kif)) TraceFqdnEntry(fn, req);
    return HXK_OK;
  });
}

uint32_t LUMOConversionGetUuidEntry(pfi_kif* kif, void* body, uint32_t len, uint32_t* status) {
  static const char* const fn = "LUMOConversionGetUuidEntry";
  return LumoConversionTraced(kif, fn, [&]() -> uint32_t {
    uint32_t n = U32At(body, kUuidWantedAt);
    if (LumoConversionTrace(kif)) printf("%s: Number of uuid to return %d\n", fn, int(n));
    // Name i is written into record i: the body must hold n records.
    if (LUMOCheckObjArraySize(len, 0, kUuidRecord, n, status) != HXK_OK) return HXK_FAILURE;
    if (n == 0) return HXK_OK;
    uint64_t reqLen = uint64_t(n) * kEngineUuid;
    auto* req = static_cast<uint8_t*>(malloc(size_t(reqLen), M_TEMP, M_NOWAIT | M_ZERO));
    if (!req) {
      printf("%s: out of memory\n", fn);
      return HXK_NO_MEMORY;
    }
    const auto* in = static_cast<const uint8_t*>(body);
    uint8_t af = in[kUuidAfAt];
    memcpy(req, in + kUuidAddrAt, af == PF_AF_INET ? kAddr4Len : kAddr6Len);
    req[kEngineAfAt] = af;
    memcpy(req + kEngineWantedAt, &n, sizeof n);
    int error = pfioctl_buf(kif, DIOCGETUUIDENTRY, req, size_t(reqLen), 0);
    if (!error) {
      auto* out = static_cast<uint8_t*>(body);
      for (uint32_t i = 0; i < n; ++i) {
        uint8_t* name = out + size_t(i) * kUuidRecord + kUuidNameAt;
        memcpy(name, req + size_t(i) * kEngineUuid + kEngineNameAt, kEngineName);
        name[kEngineName - 1] = '\0';
      }
    }
    free(req, M_TEMP);
    if (error) return LUMOReadoutFailed(fn, "failed to get uuid entry", error, status);
    return HXK_OK;
  });
}

}  // namespace lumo
