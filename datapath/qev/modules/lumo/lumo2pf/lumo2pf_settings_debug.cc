// Debug levels, the DNS profile and the fast-path flag of a filter.
#include <cstring>

#include "hxk/status.h"
#include "lumo2pf/lumo2pf_settings.h"
#include "lumo_pf/pf_ioctl.h"
#include "lumo_pf/pf_kern.h"

namespace lumo {

namespace {

// Used by the debug and DNS profile requests, for reads as well as writes. The fast-path request
// is the one in this group that sends 0.
constexpr int kConfigMode = 2;
// Accepted by the component command in addition to the numbers 0 to 21.
constexpr uint32_t kAllComponents = 255;

// The engine's DNS profile record: u32 result | u32 TTL kind | u32 TTL
// value | u32 resolver addresses.
constexpr uint32_t kSetDnsProfile = 0xC01044B4, kGetDnsProfile = 0xC01044B5;
// Each field is 32 bits wide here, whereas the command body packs the TTL kind into one byte. The
// two layouts therefore differ in size, 16 against 13 bytes, and must be converted field by field.
struct DnsProfileRequest {
  uint32_t result, ttl_kind, ttl_value, resolvers;
};

struct Debug {
  uint32_t component;
  uint8_t level;
};
// Joins the split component number into one 24-bit value: low part 0x0005 and high part 0x01 give
// 0x10005. Both parts are kept so that such a number is not taken for component 5. The upper four
// bits of the level byte are dropped, so 0xf3 is level 3.
Debug ReadDebug(pfi_kif* kif, const char* fn, const void* body) {
  LumoDebugBody b;
  memcpy(&b, body, sizeof b);
  Debug d{uint32_t(b.component_lo) | uint32_t(b.component_hi) << 16, uint8_t(b.level & 0xf)};
  if (LumoConversionTrace(kif)) {
    printf("%s:  for component %d with debug level %d\n", fn, int(d.component), int(d.level));
  }
  return d;
}

// Shared by the two commands that set a level; the status read has its own message.
uint32_t DebugFailed(const char* fn, int err, uint32_t* status) {
  printf("%s: failed to set debug level: %d\n", fn, err);
  *status = LumoEngineStatus(err, kCmdBadState);
  return HXK_FAILURE;
}

}  // namespace

uint32_t LUMOConversionEnableVerbose(pfi_kif* kif, void* body, uint32_t, uint32_t* status) {
  static const char* const fn = "LUMOConversionEnableVerbose";
  Debug d = ReadDebug(kif, fn, body);
  // This request has no field for a component, so a body naming anything but component 1 is
  // refused rather than applied to the wrong one.
  if (d.component != 1) {
    printf("%s: setting debug for wrong component\n", fn);
    *status = kCmdKernelUnsupported;
    return HXK_FAILURE;
  }
  // The engine reads a 32-bit level here, unlike the component request, which takes a single byte.
  uint32_t level = d.level;
  if (int err = pfioctl_buf(kif, DIOCSETDEBUG, &level, sizeof level, kConfigMode)) return DebugFailed(fn, err, status);
  return HXK_OK;
}

uint32_t LUMOConversionDebugComponent(pfi_kif* kif, void* body, uint32_t, uint32_t* status) {
  static const char* const fn = "LUMOConversionDebugComponent";
  Debug d = ReadDebug(kif, fn, body);
  // The range is checked on the full 24-bit number, before it is narrowed to a byte below.
  // Otherwise 0x105 would pass as component 5.
  if (d.component >= kLumoDebugComponents && d.component != kAllComponents) {
    printf("%s: setting debug for wrong component (%d)\n", fn, int(d.component));
    *status = kCmdKernelUnsupported;
    return HXK_FAILURE;
  }
  // The level comes first in the engine's record and the component second, the reverse of the
  // command body.
  pfioc_debug_component rq{d.level, uint8_t(d.component)};
  if (int err = pfioctl_buf(kif, DIOCDEBUGCOMPONENT, &rq, sizeof rq, kConfigMode)) return DebugFailed(fn, err, status);
  return HXK_OK;
}

uint32_t LUMOConversionDebugStatus(pfi_kif* kif, void* body, uint32_t, uint32_t* status) {
  static const char* const fn = "LUMOConversionDebugStatus";
  auto* b = static_cast<LumoDebugStatusBody*>(body);
  // The count is an input: the caller must fill in 22 before calling. This catches a caller built
  // for a different number of components before any level is written.
  if (b->count != kLumoDebugComponents) {
    printf("%s: mismatch on debug component number: expected %u, set %u\n", fn, unsigned(kLumoDebugComponents),
           unsigned(b->count));
    *status = kCmdBadState;
    return HXK_FAILURE;
  }
  if (LumoConversionTrace(kif)) printf("%s:  for all components\n", fn);
  pfioc_debug_status rq{};
  rq.count = kLumoDebugComponents;
  if (int err = pfioctl_buf(kif, DIOCDEBUGSTATUS, &rq, sizeof rq, kConfigMode)) {
    printf("%s: failed to get kif debug status: %d\n", fn, err);
    *status = LumoEngineStatus(err, kCmdBadState);
    return HXK_FAILURE;
  }
  // Reached only on success, so a failed request leaves the caller's levels untouched. The count
  // byte is not rewritten.
  memcpy(b->levels, rq.levels, sizeof b->levels);
  return HXK_OK;
}

// ---- DNS profile ----------------------------------------------------------------------------

namespace {

// Serves both directions. A set converts the body into the engine's record and leaves the body as
// it was; a get sends a zeroed record and converts the answer back.
uint32_t DnsProfile(pfi_kif* kif, const char* fn, bool set, void* body, uint32_t len, uint32_t* status) {
  // The same test as len < 13: a body of 12 bytes is refused and one of 13 is accepted. It must
  // come before the copy below, which reads the full 13 bytes.
  if (len <= sizeof(LumoDnsProfileBody) - 1) {
    printf("%s: input buffer too small. buffer size : %u less than header size : %lu\n", fn, unsigned(len),
           static_cast<unsigned long>(sizeof(LumoDnsProfileBody)));
    *status = kCmdBufferTooSmall;
    return HXK_FAILURE;
  }
  LumoDnsProfileBody b;
  memcpy(&b, body, sizeof b);
  DnsProfileRequest rq{};
  if (set) {
    // Resolver addresses cannot be set through this command, so a non-zero field is an error
    // instead of being silently ignored. A get does not look at the field.
    if (b.resolvers != 0) {
      printf("%s: no support for ips\n", fn);
      *status = kCmdInvalidArgument;
      return HXK_FAILURE;
    }
    rq = {0, b.ttl_kind, b.ttl_value, 0};
  }
  if (int err = pfioctl_buf(kif, set ? kSetDnsProfile : kGetDnsProfile, &rq, sizeof rq, kConfigMode)) {
    // Error 12 becomes "out of memory" and every other error "invalid argument"; LumoEngineStatus
    // is not consulted here.
    printf("%s: failed to %s dns profile: %d\n", fn, set ? "set" : "get", err);
    *status = err == 12 ? kCmdOutOfMemory : kCmdInvalidArgument;
    return HXK_FAILURE;
  }
  if (!set) {
    // Packs the four words into the 13-byte body, keeping only the low byte of the TTL kind.
    b = {rq.result, uint8_t(rq.ttl_kind), rq.ttl_value, rq.resolvers};
    memcpy(body, &b, sizeof b);
  }
  return HXK_OK;
}

}  // namespace

uint32_t LUMOConversionSetDnsConfigProfile(pfi_kif* kif, void* body, uint32_t len, uint32_t* status) {
  return DnsProfile(kif, "LUMOConversionSetDnsConfigProfile", true, body, len, status);
}

uint32_t LUMOConversionGetDnsConfigProfile(pfi_kif* kif, void* body, uint32_t len, uint32_t* status) {
  return DnsProfile(kif, "LUMOConversionGetDnsConfigProfile", false, body, len, status);
}

// ---- fast-path flag ---------------------------------------------------------------------------

uint32_t LUMOConversionKifFastPathFlag(pfi_kif* kif, void* body, uint32_t, uint32_t* status) {
  static const char* const fn = "LUMOConversionKifFastPathFlag";
  // The same request reads or sets the flag, and its get field decides which. The body is the
  // engine's record itself, so no conversion is needed.
  pfioc_fpflag rq;
  memcpy(&rq, body, sizeof rq);
  if (LumoConversionTrace(kif)) printf("%s: Enable %d config %d\n", fn, int(rq.value), int(rq.get));
  if (int err = pfioctl_buf(kif, DIOCKIFFPFLAG, &rq, sizeof rq, 0)) {
    printf("%s: failed to get %s kif fast path flag: %d\n", fn, rq.get ? "get" : "set", err);
    *status = LumoEngineStatus(err, kCmdBadState);
    return HXK_FAILURE;
  }
  // Copied back in both directions, so after a set the body shows the record as the engine
  // returned it.
  memcpy(body, &rq, sizeof rq);
  return HXK_OK;
}

}  // namespace lumo
