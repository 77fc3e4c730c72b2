// An instance's tunables: each selected by a name prefix of its own length,
// bounded, and stored; two of them are module-wide and kept by their
// owners, one takes or returns a resource-pool tag.
#include "gnr_int.h"
#include "hxk/port_services.h"

namespace {

enum class Kind { kByte, kArpEntries, kArpHold, kFLEntries, kEcmp, kResPool };

struct Tunable {
  const char* name;
  size_t cmpLen;    // characters the name is compared over
  uint32_t bound;   // the highest value accepted
  Kind kind;
  uint8_t GnrTunables::*byte;  // kByte
};

constexpr uint16_t kNoResPoolTag = 0xffff;
constexpr char kManagementPool[] = "netsched.pools.dyn.managementVM";

// In the order names are tried: the first whose prefix matches wins.
const Tunable kTunables[] = {
    {"defaultTtl", 10, 255, Kind::kByte, &GnrTunables::defaultTtl},
    {"dpLogLevel", 10, 3, Kind::kByte, &GnrTunables::dpLogLevel},
    {"defaultDhcpTtl", 14, 255, Kind::kByte, &GnrTunables::defaultDhcpTtl},
    {"maxArpHoldPkts", 14, 0, Kind::kArpHold, nullptr},
    {"maxFLEntries", 12, 32768, Kind::kFLEntries, nullptr},
    {"maxArpEntries", 14, 40000, Kind::kArpEntries, nullptr},
    {"enableFLE", 9, 1, Kind::kByte, &GnrTunables::enableFLE},
    {"enableFrag", 10, 1, Kind::kByte, &GnrTunables::enableFrag},
    {"enableIcmpPMTU", 14, 1, Kind::kByte, &GnrTunables::enableIcmpPMTU},
    {"enableIcmpEcho", 14, 1, Kind::kByte, &GnrTunables::enableIcmpEcho},
    {"enableBcastIcmpEcho", 19, 1, Kind::kByte, &GnrTunables::enableBcastIcmpEcho},
    {"enableIcmpRateLimit", 19, 1, Kind::kByte, &GnrTunables::enableIcmpRateLimit},
    {"garpSupport", 11, 1, Kind::kByte, &GnrTunables::garpSupport},
    {"ecmpMethod", 10, 1, Kind::kEcmp, nullptr},
    // With its terminating NUL: the whole name only.
    {"enableDynResPool", 17, 1, Kind::kResPool, nullptr},
};

const Tunable* Find(const char* name) {
  for (const Tunable& t : kTunables)
    if (strncmp(name, t.name, t.cmpLen) == 0) return &t;
  return nullptr;
}

void SetResPool(GnrInstance* inst, uint32_t on) {
  if (on == 0) {
    if (inst->resPoolTag < kNoResPoolTag) hxk_PortsetPutResPoolTag(inst->resPoolTag);
    inst->resPoolTag = kNoResPoolTag;
    inst->tun.enableDynResPool = 0;
    return;
  }
  inst->resPoolTag = hxk_PortsetGetResPoolTag(kManagementPool);
  inst->tun.enableDynResPool = 1;
  if (inst->resPoolTag == kNoResPoolTag)
    GNR_LOG(1, "INST:[I:0x%x] dynamic resource pool tag is invalid", inst->id);
  else
    GNR_LOG(1, "INST:[I:0x%x] dynamic resource pool tag = %d", inst->id, static_cast<int>(inst->resPoolTag));
}

}  // namespace

HXK_ReturnStatus GNRInstanceTunablesSet(GnrInstance* inst, const char* name, uint32_t value) {
  const Tunable* t = Find(name);
  // A name that is none of them is bounded by 1 before it is refused.
  uint32_t bound = t == nullptr ? 1 : t->kind == Kind::kArpHold ? inst->tun.maxArpEntries : t->bound;
  if (value > bound || t == nullptr) return HXK_BAD_PARAM;
  switch (t->kind) {
    case Kind::kByte:
      inst->tun.*(t->byte) = static_cast<uint8_t>(value);
      return HXK_OK;
    case Kind::kArpEntries:
      inst->tun.maxArpEntries = value;
      return HXK_OK;
    case Kind::kArpHold:
      inst->tun.maxArpHoldPkts = value;
      return HXK_OK;
    case Kind::kFLEntries: {
      HXK_ReturnStatus st = GnrFLSetMaxFLEntries(value);
      inst->tun.maxFLEntries = GnrFLGetMaxFLEntries();
      return st;
    }
    case Kind::kEcmp:
      GnrRouteSetCurrentEcmpMethod(static_cast<uint8_t>(value));
      inst->tun.ecmpMethod = GnrRouteGetCurrentEcmpMethod();
      return HXK_OK;
    case Kind::kResPool:
      SetResPool(inst, value);
      return HXK_OK;
  }
  return HXK_BAD_PARAM;
}
