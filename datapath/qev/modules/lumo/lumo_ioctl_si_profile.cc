// The device's service-profile commands: set a filter's profile, instance
// and template ids (8, 9), remove the profile (10), count (11) and list (12)
// the profiles.
#include <cstring>

#include "hxk/chardev.h"
#include "lumo_log.h"
#include "lumo_pf/pf_kern.h"
#include "lumo_si_internal.h"

namespace lumo {

namespace {

enum : uint32_t {
  kCmdSpAdd = 8,
  kCmdSpUpdate = 9,
  kCmdSpDelete = 10,
  kCmdSpCount = 11,
  kCmdSpList = 12,
};

constexpr uint32_t kIdChars = kSiIdLen - 1;
constexpr uint32_t kTemplateChars = 63;

// The request's texts, each ended within its field.
struct ProfileTexts {
  char profileId[kSiIdLen];
  char instanceId[kSiIdLen];
  char filterName[kSpFilterNameLen + 1];
};

ProfileTexts TextsOf(const SPProfileRequest& r) {
  ProfileTexts t;
  LumoSiCopyText(t.profileId, sizeof t.profileId, r.profileId, sizeof r.profileId);
  LumoSiCopyText(t.instanceId, sizeof t.instanceId, r.instanceId, sizeof r.instanceId);
  LumoSiCopyText(t.filterName, sizeof t.filterName, r.filterName, sizeof r.filterName);
  return t;
}

// Each template id fills the first 63 bytes of its half; the last byte of
// each half keeps its value.
HXK_ReturnStatus SetTemplates(const ProfileTexts& t, const SPProfileRequest& r) {
  if (!r.vendorTemplate[0] && !r.vendorProvided[0]) return HXK_OK;
  uint8_t info[kSpServiceInfoLen] = {};
  HXK_ReturnStatus st = LUMOSPGetServiceInfo(t.filterName, info);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed read current serviceinfo for profile %s\n", t.profileId);
    return st;
  }
  memcpy(info, r.vendorTemplate, kTemplateChars);
  memcpy(info + kSpServiceInfoLen / 2, r.vendorProvided, kTemplateChars);
  st = LUMOSPSetServiceInfo(t.filterName, info);
  if (st != HXK_OK) hxk_LogLevel(gLumo.log, 4, "Failed to set serviceinfo for profile %s\n", t.profileId);
  return st;
}

HXK_ReturnStatus IoctlSPAdd(uint32_t, LumoIoctlRecord* rec, void*, int32_t*) {
  SPProfileRequest r;
  if (rec->length == sizeof r) hxk_LogLevel(LUMOLogThrottled, 6, "data length to copy = %d\n", int(sizeof r));
  HXK_ReturnStatus st = LumoSiCopyRequest(rec, &r, sizeof r);
  if (st != HXK_OK) return st;
  const ProfileTexts t = TextsOf(r);
  hxk_LogLevel(gLumo.log, 5, "Profile id = %s\n", t.profileId);
  hxk_LogLevel(gLumo.log, 5, "Instance id = %s\n", t.instanceId);
  hxk_LogLevel(gLumo.log, 5, "Filter Name = %s\n", t.filterName);
  st = LUMOSPMapCreate(t.filterName, t.profileId, t.instanceId);
  if (st == HXK_EXISTS) {
    hxk_LogLevel(gLumo.log, 5, "Map already exists for given key (%s)\n", t.filterName);
  } else if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to create map entry (%s:%s) : error(%s)\n", t.filterName, t.profileId,
                 hxk_StatusToString(st));
    return st;
  }
  st = LUMOSPSetProfileId(t.filterName, t.profileId);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Update profile %s failed for filter %s : %s\n", t.profileId, t.filterName,
                 hxk_StatusToString(st));
    LUMOSPMapDestroy(t.filterName);
    return st;
  }
  st = LUMOSPSetInstanceId(t.filterName, t.instanceId);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Update instance id of profile %s failed : %s\n", t.profileId, hxk_StatusToString(st));
    return st;
  }
  return SetTemplates(t, r);
}

HXK_ReturnStatus IoctlSPDelete(uint32_t, LumoIoctlRecord* rec, void*, int32_t*) {
  SPProfileRequest r;
  HXK_ReturnStatus st = LumoSiCopyRequest(rec, &r, sizeof r);
  if (st != HXK_OK) return st;
  return LUMOSPMapDestroy(TextsOf(r).filterName);
}

struct Listing {
  uint32_t written;
  uint32_t max;
  SPProfileRequest* entries;
};

// Under the profile lock.
bool ListOne(LumoHashTable*, SPProfile* p, void* ctx) {
  auto* l = static_cast<Listing*>(ctx);
  hxk_LogLevel(LUMOLogThrottled, 6, "Current %d, max %d\n", int(l->written), int(l->max));
  hxk_LogLevel(LUMOLogThrottled, 6, "Profile %s, Instance %s, filter %.*s\n", p->profileId, p->instanceId,
               int(kSpFilterNameLen), p->filterName);
  if (l->written >= l->max) return false;
  SPProfileRequest& e = l->entries[l->written++];
  LumoSiCopyText(e.profileId, sizeof e.profileId, p->profileId, kIdChars);
  LumoSiCopyText(e.instanceId, sizeof e.instanceId, p->instanceId, kIdChars);
  LumoSiCopyText(e.filterName, sizeof e.filterName, p->filterName, kSpFilterNameLen - 1);
  LumoSiCopyText(e.vendorTemplate, sizeof e.vendorTemplate, reinterpret_cast<const char*>(p->serviceInfo),
                 kTemplateChars);
  LumoSiCopyText(e.vendorProvided, sizeof e.vendorProvided,
                 reinterpret_cast<const char*>(p->serviceInfo + kSpServiceInfoLen / 2), kTemplateChars);
  return true;
}

void ListOneByName(SPListRequest* req) {
  char name[kSpFilterNameLen + 1];
  LumoSiCopyText(name, sizeof name, req->filterName, sizeof req->filterName);
  SPProfileRequest e{};
  if (LUMOSPExists(name, nullptr) != HXK_OK || LUMOSPGetProfileId(name, e.profileId, kSiIdLen) != HXK_OK ||
      LUMOSPGetInstanceId(name, e.instanceId, kSiIdLen) != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "No profile found for filter (%s)\n", name);
    return;
  }
  memcpy(e.filterName, req->filterName, sizeof e.filterName);
  req->count = 1;
  req->bytes = sizeof e;
  HXK_ReturnStatus st = hxk_CopyToUser(req->addr, &e, sizeof e);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to copy single SP data for %s : %s\n", e.instanceId, hxk_StatusToString(st));
  }
}

HXK_ReturnStatus WalkInto(void* entries, uint32_t max) {
  Listing l{0, max, static_cast<SPProfileRequest*>(entries)};
  return LUMOSPMapGet(ListOne, &l);
}

constexpr LumoSiListTexts kListTexts = {"Failed to allocate memory while retrieving profiles", "Failed to get profile list"};

HXK_ReturnStatus IoctlSPList(uint32_t cmd, LumoIoctlRecord* rec, void*, int32_t*) {
  SPListRequest req;
  HXK_ReturnStatus st = LumoSiCopyRequest(rec, &req, sizeof req);
  if (st != HXK_OK) return st;
  const uint64_t total = LUMOSPGetProfileCount();
  hxk_LogLevel(gLumo.log, 4, "Total profile count = %lu\n", (unsigned long)total);
  if (cmd == kCmdSpCount) {
    req.count = uint32_t(total);
  } else if (cmd == kCmdSpList && req.count == 0) {
    ListOneByName(&req);
  } else if (cmd == kCmdSpList) {
    req.bytes = LumoSiListMany(req.count, total, sizeof(SPProfileRequest), req.addr, rec, kListTexts, WalkInto);
  } else {
    hxk_LogLevel(gLumo.log, 4, "Invalid cmd (%d) while retrieving list\n", int(cmd));
  }
  st = hxk_CopyToUser(rec->data, &req, sizeof req);
  if (st != HXK_OK) hxk_LogLevel(gLumo.log, 4, "Failed to copy the data to the user : %s\n", hxk_StatusToString(st));
  return st;
}

}  // namespace

HXK_ReturnStatus LUMOSPIoctlImplInit() {
  LUMOIoctlRegister(kCmdSpAdd, LumoSiWhenReady<IoctlSPAdd>, nullptr);
  LUMOIoctlRegister(kCmdSpUpdate, LumoSiWhenReady<IoctlSPAdd>, nullptr);
  LUMOIoctlRegister(kCmdSpDelete, LumoSiWhenReady<IoctlSPDelete>, nullptr);
  LUMOIoctlRegister(kCmdSpCount, LumoSiWhenReady<IoctlSPList>, nullptr);
  LUMOIoctlRegister(kCmdSpList, LumoSiWhenReady<IoctlSPList>, nullptr);
  return HXK_OK;
}

}  // namespace lumo
