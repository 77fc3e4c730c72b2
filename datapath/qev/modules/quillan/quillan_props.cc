// The burst-size, teaming and load-balancer settings of a switch, from the
// distributed switch's portset properties: read at creation, applied on
// every write or clear.
#include "hxk/gns.h"
#include "quillan_int.h"
#include "quillan_lb.h"

namespace ozn::quillan {

namespace {

// Keys are compared as whole strings by the write and clear handlers, so these must match the
// registered names exactly.
constexpr const char* kBurst = "com.talvor.ozn.quillan.burstsize";
constexpr const char* kTeam = "com.talvor.ozn.quillan.teaming";
constexpr const char* kLoadBal = "com.talvor.ozn.quillan.loadbal";
// A handle is null while its client is not registered; Quillan_PropsCleanup relies on that.
hxk_GNSClient gBurstClient = nullptr, gTeamClient = nullptr, gLBClient = nullptr;

// Stored form of the property. The length must match exactly, so changing the struct makes
// existing values unreadable.
struct __attribute__((packed)) BurstData {
  uint32_t version;
  uint32_t size;
};
// Packed to 5 bytes; with normal padding it would be 8, and the length test would refuse 5-byte
// values. The value is inverted on use: 0 turns useTeaming on.
struct __attribute__((packed)) TeamData {
  uint32_t version;
  uint8_t value;
};
struct LBData {
  uint32_t version;
  uint32_t v[5];  // mode, lcore capacity, overload, imbalance, traffic stability
};
// Six 32-bit words need no padding, so this struct matches its stored form without being packed.
static_assert(sizeof(LBData) == 24);

// A portset without a matching switch is not an error: the write is accepted and nothing is
// applied. The reference taken by the lookup keeps the switch in place while fn runs.
HXK_ReturnStatus WithSwitch(hxk_Portset* ps, void (*fn)(QuillanSwitch*, uint32_t), uint32_t v) {
  QuillanSwitch* sw = nullptr;
  if (Quillan_FindByNameAndRefSW(hxk_PortsetName(ps), 128, &sw) != HXK_OK) return HXK_OK;
  fn(sw, v);
  Quillan_SWDeref(sw);
  return HXK_OK;
}

void SetBurst(QuillanSwitch* sw, uint32_t v) { sw->burstSize = v; }
// No port is pinned: vNIC and uplink ports do not exist on this host.
void SetTeam(QuillanSwitch* sw, uint32_t v) { sw->useTeaming = v == 0 ? 1 : 0; }

// Common test for the three write handlers: key, then presence and length, then version. The data
// is copied out before any field is read, so its alignment does not matter and no more than len
// bytes are touched. T must have a version field, which has to be 0.
template <typename T>
HXK_ReturnStatus Check(hxk_Portset* ps, const char* want, const char* key, const void* data, uint32_t len, T* out) {
  const char* name = hxk_PortsetName(ps);
  if (key == nullptr || std::strcmp(key, want) != 0) {
    QLOG("Invalid prop %s switch %s\n", key ? key : "", name);
    return HXK_BAD_PARAM;
  }
  if (data == nullptr || len != sizeof(T)) {
    QLOG("Invalid length or version for prop %s switch %s\n", key, name);
    return HXK_BAD_PARAM;
  }
  std::memcpy(out, data, sizeof(T));
  if (out->version != 0) {
    QLOG("Invalid length or version for prop %s switch %s\n", key, name);
    return HXK_BAD_PARAM;
  }
  return HXK_OK;
}

HXK_ReturnStatus BurstWrite(hxk_Portset* ps, const char* key, const void* data, uint32_t len) {
  BurstData d;
  HXK_ReturnStatus st = Check(ps, kBurst, key, data, len, &d);
  if (st != HXK_OK) return st;
  // A write outside 8 to 128 is refused here, whereas Quillan_PropsSyncLocked clamps a stored one.
  if (d.size < 8 || d.size > 128) {
    QLOG("Invalid value is set for prop %s switch %s\n", key, hxk_PortsetName(ps));
    return HXK_BAD_PARAM;
  }
  return WithSwitch(ps, SetBurst, d.size);
}

HXK_ReturnStatus BurstClear(hxk_Portset* ps, const char* key) {
  if (key == nullptr || std::strcmp(key, kBurst) != 0) {
    QLOG("Invalid prop %s to clear for switch %s\n", key ? key : "", hxk_PortsetName(ps));
    return HXK_BAD_PARAM;
  }
  // The same default that Quillan_PropsSyncLocked starts from.
  return WithSwitch(ps, SetBurst, 32);
}

HXK_ReturnStatus TeamWrite(hxk_Portset* ps, const char* key, const void* data, uint32_t len) {
  TeamData d;
  HXK_ReturnStatus st = Check(ps, kTeam, key, data, len, &d);
  if (st != HXK_OK) return st;
  // Values other than 0 and 1 are refused on a write, though the sync at creation treats any
  // nonzero value like 1.
  if (d.value > 1) {
    QLOG("Invalid value is set for prop %s switch %s\n", key, hxk_PortsetName(ps));
    return HXK_BAD_PARAM;
  }
  return WithSwitch(ps, SetTeam, d.value);
}

HXK_ReturnStatus TeamClear(hxk_Portset* ps, const char* key) {
  if (key == nullptr || std::strcmp(key, kTeam) != 0) {
    QLOG("Invalid prop %s to clear for switch %s\n", key ? key : "", hxk_PortsetName(ps));
    return HXK_BAD_PARAM;
  }
  // SetTeam inverts its argument, so 1 sets useTeaming to 0, the same result as a switch created
  // without the property.
  return WithSwitch(ps, SetTeam, 1);
}

HXK_ReturnStatus LBWrite(hxk_Portset* ps, const char* key, const void* data, uint32_t len) {
  LBData d;
  HXK_ReturnStatus st = Check(ps, kLoadBal, key, data, len, &d);
  if (st != HXK_OK) return st;
  const uint32_t mode = d.v[0], cap = d.v[1], over = d.v[2], imb = d.v[3], stab = d.v[4];
  // The overload value may not exceed the capacity: 80 with 90 is refused, 80 with 80 passes. One
  // bad field rejects the whole write, so settings are not applied in part.
  if (mode > 2 || cap > 100 || over > 100 || over > cap || imb > 100 || stab > 1000) {
    QLOG("Invalid value is set for prop %s switch %s\n", key, hxk_PortsetName(ps));
    return HXK_BAD_PARAM;
  }
  QuillanSwitch* sw = nullptr;
  if (Quillan_FindByNameAndRefSW(hxk_PortsetName(ps), 128, &sw) != HXK_OK) return HXK_OK;
  Quillan_LBSetSettings(sw, d.v);
  Quillan_SWDeref(sw);
  return HXK_OK;
}

HXK_ReturnStatus LBClear(hxk_Portset* ps, const char* key) {
  if (key == nullptr || std::strcmp(key, kLoadBal) != 0) {
    QLOG("Invalid prop %s to clear for switch %s\n", key ? key : "", hxk_PortsetName(ps));
    return HXK_BAD_PARAM;
  }
  QuillanSwitch* sw = nullptr;
  if (Quillan_FindByNameAndRefSW(hxk_PortsetName(ps), 128, &sw) != HXK_OK) return HXK_OK;
  // Clearing passes null in place of the five values.
  Quillan_LBSetSettings(sw, nullptr);
  Quillan_SWDeref(sw);
  return HXK_OK;
}

// Each table holds a write and a clear handler; the middle entry is left null.
const hxk_GNSPortsetPropOps kLBOps = {LBWrite, nullptr, LBClear};
const hxk_GNSPortsetPropOps kBurstOps = {BurstWrite, nullptr, BurstClear};
const hxk_GNSPortsetPropOps kTeamOps = {TeamWrite, nullptr, TeamClear};

}  // namespace

// Registers the three clients one by one. On a failure those already registered are taken back, so
// the caller sees either all of them or none.
HXK_ReturnStatus Quillan_PropsInit() {
  HXK_ReturnStatus st = hxk_GNSClientPortsetRegister(&gTeamClient, "", kTeam, &kTeamOps, 0);
  if (st != HXK_OK) {
    QLOG("Failed to register GNS client for prop %s status: %x\n", kTeam, st);
    return st;
  }
  st = hxk_GNSClientPortsetRegister(&gBurstClient, "", kBurst, &kBurstOps, 0);
  if (st != HXK_OK) {
    QLOG("Failed to register GNS client for prop %s status: %x\n", kBurst, st);
    hxk_GNSClientPortsetUnregister(gTeamClient);
    gTeamClient = nullptr;
    return st;
  }
  st = hxk_GNSClientPortsetRegister(&gLBClient, "", kLoadBal, &kLBOps, 0);
  if (st != HXK_OK) {
    QLOG("Failed to register GNS client for prop %s status: %x\n", kLoadBal, st);
    // By now the two other clients are registered, and cleanup skips a handle that is still null.
    Quillan_PropsCleanup();
  }
  return st;
}

// Goes in the reverse order of registration. Handles are set to null afterwards, so a second call
// does nothing.
void Quillan_PropsCleanup() {
  for (hxk_GNSClient* c : {&gLBClient, &gBurstClient, &gTeamClient}) {
    if (*c != nullptr) hxk_GNSClientPortsetUnregister(*c);
    *c = nullptr;
  }
}

// At creation, with the portset acquired: a stored burst size outside the
// range is clamped, a malformed one gives the default.
void Quillan_PropsSyncLocked(hxk_Portset* ps, QuillanSwitch* sw) {
  const void* v = nullptr;
  uint32_t len = 0;
  // Set before the lookup, so a missing, short or unknown-version value leaves 32 in place.
  sw->burstSize = 32;
  if (hxk_GNSPortsetDataGet(ps, kBurst, &v, &len, 0) == HXK_OK && v != nullptr) {
    BurstData d{};
    if (len != sizeof d) {
      QLOG("Invalid format of GNS property %s data\n", kBurst);
    } else {
      std::memcpy(&d, v, sizeof d);
      // A stored 4 becomes 8 and 200 becomes 128.
      if (d.version != 0)
        QLOG("Unknown version of GNS property %s data\n", kBurst);
      else
        sw->burstSize = d.size < 8 ? 8 : (d.size > 128 ? 128 : d.size);
    }
  }
  // Teaming stays off unless a well-formed value of 0 is stored.
  sw->useTeaming = 0;
  if (hxk_GNSPortsetDataGet(ps, kTeam, &v, &len, 0) == HXK_OK && v != nullptr) {
    TeamData d{};
    if (len != sizeof d) {
      QLOG("Invalid format of GNS property %s data\n", kTeam);
    } else {
      std::memcpy(&d, v, sizeof d);
      if (d.version != 0)
        QLOG("Unknown version of GNS property %s data\n", kTeam);
      else
        sw->useTeaming = d.value == 0 ? 1 : 0;
    }
  }
  Quillan_LBSyncGNSPropLocked(ps, sw);
}

// Stored as read, only an unknown mode becomes the default one.
void Quillan_LBSyncGNSPropLocked(hxk_Portset* ps, QuillanSwitch* sw) {
  const void* v = nullptr;
  uint32_t len = 0;
  // Without a stored value the switch's load-balancer settings are left untouched, as they are for
  // a wrong length or version.
  if (hxk_GNSPortsetDataGet(ps, kLoadBal, &v, &len, 0) != HXK_OK || v == nullptr) return;
  LBData d{};
  if (len != sizeof d) {
    QLOG("Invalid format of GNS property %s data\n", kLoadBal);
    return;
  }
  std::memcpy(&d, v, sizeof d);
  if (d.version != 0) {
    QLOG("Unknown version of GNS property %s data\n", kLoadBal);
    return;
  }
  // A stored mode of 5 becomes 2. The other four values skip the range tests that LBWrite makes.
  if (d.v[0] > 2) d.v[0] = 2;
  Quillan_LBSetSettings(sw, d.v);
}

}  // namespace ozn::quillan
