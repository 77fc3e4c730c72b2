// Router instances, their tunables and control-plane settings, and the
// statistics and sync-state records, copied from the module's records field
// by field so that reserved bytes and uncopied slots stay zero.
#include <cstdlib>

#include "gnrhxk_call.h"

using namespace gnrhxk;

namespace {

constexpr uint32_t kMaxInstances = 1000;
constexpr uint32_t kTunableName = 68, kTunableValue = 132, kCpIp = 136;
constexpr uint32_t kPmac = 140, kPmacLen = 18, kPlacement = 160;
constexpr uint32_t kSyncState = 64;

void ConvertInstance(const uint8_t* from, uint8_t* to) {
  CopyTextAt(from, to, 0, kNameLen);
  CopyAt(from, to, 64, 91 - 64);  // id to unique next hops
  CopyAt(from, to, 93, sizeof(GnrhxkInstance) - 93);
}

// Slots each kind carries, as [first, last] runs.
struct SlotRun {
  uint32_t first, last;
};
constexpr SlotRun kCpSlots[] = {{0, 7}, {9, 27}};
constexpr SlotRun kLifSlots[] = {{0, 69}, {71, 72}, {74, 82}};
constexpr SlotRun kDiSlots[] = {{0, 19}};

template <size_t N>
void CopySlots(const uint8_t* from, uint8_t* to, const SlotRun (&runs)[N]) {
  for (const SlotRun& r : runs) {
    CopyAt(from, to, offsetof(GnrhxkStats, slot) + 8 * r.first, 8 * (r.last - r.first + 1));
  }
}

void ConvertStats(const uint8_t* from, uint8_t* to) {
  CopyAt(from, to, offsetof(GnrhxkStats, kind), sizeof(uint32_t));
  uint32_t kind;
  std::memcpy(&kind, from, sizeof kind);
  if (kind == 0) CopySlots(from, to, kCpSlots);
  if (kind == 1) CopySlots(from, to, kLifSlots);
  if (kind == 3) CopySlots(from, to, kDiSlots);
}

// Counter 8 of each entry is not the module's to report.
constexpr uint32_t kSyncSkippedCounter = 8;

void ConvertSyncState(const uint8_t* from, uint8_t* to) {
  for (uint32_t k = 0; k < 5; ++k) {
    const uint8_t* f = from + k * sizeof(GnrhxkCPSyncEntry);
    uint8_t* t = to + k * sizeof(GnrhxkCPSyncEntry);
    CopyAt(f, t, 0, offsetof(GnrhxkCPSyncEntry, counter));
    for (uint32_t j = 0; j < 32; ++j) {
      if (j != kSyncSkippedCounter) CopyAt(f, t, offsetof(GnrhxkCPSyncEntry, counter) + 8 * j, 8);
    }
  }
}

int NamedStats(int number, const char* name, const char* lif, GnrhxkStats** result) {
  GnrRequest r;
  r.Text(kName, kNameLen, name).Text(kLifName, kNameLen, lif);
  return GetOne(On(number, r), ConvertStats, result);
}

}  // namespace

extern "C" {

int GNRHXKIoctl(int command, GnrIoctlData* arg) {
  if (Missing({arg})) return -1;
  return GnrhxkDeviceIoctl(GNRHXK_DEVICE_PATH, command, arg);
}

void GNRHXKGetUuidOrName(const char* text, char* dest) {
  if (dest != nullptr) GnrhxkBoundedCopy(dest, kNameLen, text);
}

int GNRHXK_GetInstances(GnrhxkList** result) {
  if (Missing({result})) return -1;
  GnrRequest r;
  return GetList(On(0, r), ShapeOf<GnrhxkInstance>(kMaxInstances), ConvertInstance, result);
}

int GNRHXK_GetInstance(const char* name, GnrhxkInstance** result) {
  if (Missing({result})) return -1;
  *result = nullptr;
  if (Missing({name})) return -1;
  GnrRequest r;
  r.Text(kName, kNameLen, name);
  return GetOne(On(1, r), ConvertInstance, result);
}

void GNRHXK_ReleaseInstance(GnrhxkInstance* record) { std::free(record); }
void GNRHXK_ReleaseInstances(GnrhxkList* list) { GnrhxkFreeList(list); }

int GNRHXK_SetGnrInstance(const char* name, uint32_t routerId, const char* pmac, uint32_t placement) {
  if (Missing({name})) return -1;
  GnrRequest r;
  r.Text(kName, kNameLen, name).U32(kField64, routerId).Plain(kPmac, kPmacLen, pmac).U32(kPlacement, placement);
  return Apply(2, r);
}

int GNRHXK_DelGnrInstance(const char* name) {
  if (Missing({name})) return -1;
  GnrRequest r;
  r.Text(kName, kNameLen, name);
  return Apply(3, r);
}

int GNRHXK_SetGnrInstanceTunables(const char* name, const char* tunable, uint32_t value) {
  if (Missing({name, tunable})) return -1;
  GnrRequest r;
  r.Text(kName, kNameLen, name).Text(kTunableName, kNameLen, tunable).U32(kTunableValue, value);
  return Apply(4, r);
}

int GNRHXK_GetGnrInstanceCPStats(const char* name, GnrhxkStats** result) {
  if (Missing({result})) return -1;
  *result = nullptr;
  if (Missing({name})) return -1;
  return NamedStats(5, name, nullptr, result);
}

int GNRHXK_ResetGnrInstanceCPStats(const char* name) {
  if (Missing({name})) return -1;
  GnrRequest r;
  r.Text(kName, kNameLen, name);
  return Apply(6, r);
}

int GNRHXK_SetCPIp(const char* name, uint32_t ip) {
  if (Missing({name})) return -1;
  GnrRequest r;
  r.Text(kName, kNameLen, name).U32(kCpIp, ip);
  return Apply(8, r);
}

int GNRHXK_GetLifStats(const char* name, const char* lif, GnrhxkStats** result) {
  if (Missing({result})) return -1;
  *result = nullptr;
  if (Missing({name, lif})) return -1;
  return NamedStats(22, name, lif, result);
}

int GNRHXK_ResetLifStats(const char* name, const char* lif) {
  if (Missing({name, lif})) return -1;
  GnrRequest r;
  r.Text(kName, kNameLen, name).Text(kLifName, kNameLen, lif);
  return Apply(23, r);
}

int GNRHXK_GetGnrDiStats(GnrhxkStats** result) {
  if (Missing({result})) return -1;
  GnrRequest r;
  return GetOne(On(42, r), ConvertStats, result);
}

int GNRHXK_ResetGnrDiStats(void) {
  GnrRequest r;
  return Apply(43, r);
}

int GNRHXK_GetGnrInstanceCPSyncState(const char* name, GnrhxkCPSyncState** result) {
  if (Missing({result})) return -1;
  *result = nullptr;
  if (Missing({name})) return -1;
  GnrRequest r;
  r.Text(kName, kNameLen, name);
  return GetOne(On(86, r), ConvertSyncState, result);
}

int GNRHXK_SetGnrInstanceCPSyncState(const char* name, uint32_t state) {
  if (Missing({name})) return -1;
  GnrRequest r;
  r.Text(kName, kNameLen, name).U32(kSyncState, state);
  return Apply(87, r);
}

void GNRHXK_ReleaseStats(GnrhxkStats* record) { std::free(record); }

}  // extern "C"
