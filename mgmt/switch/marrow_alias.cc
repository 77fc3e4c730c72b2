// The switch snapshot the libraries look aliases, portsets and ports up in:
// loaded from the kernel when the library is loaded, again only on request.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gns/gns_public.h"
#include "switchmgmt/hxk_helpers.h"

namespace {

constexpr char kPortsetKey[] = "com.talvor.common.host.portset";
constexpr char kAliasKey[] = "com.talvor.common.alias";
constexpr char kSwitchClass[] = "vswitch";
constexpr size_t kSwitchIdLen = 64;
constexpr size_t kNameLen = 128;

// A property's text, or null when the switch has none.
const char* PropText(int (*lookup)(const char*, const char*, MarrowData**), const char* switchId, const char* key) {
  MarrowData* d = nullptr;
  if (lookup(switchId, key, &d) != 0) return nullptr;
  return static_cast<const char*>(MarrowData_Data(d, nullptr));
}

struct AliasWalk {
  bool found = false;
  const char* portset;
  char alias[kNameLen] = {};
};

int MatchPortset(MarrowSwitch* sw, void* context) {
  auto* walk = static_cast<AliasWalk*>(context);
  const char* id = MARROW_SwitchId(sw);
  const char* ps = PropText(MarrowState_HostPropLookup, id, kPortsetKey);
  if (ps == nullptr) return 0;
  // Only as far as the property's text: a longer name with it in front
  // belongs to the first switch the walk meets.
  if (std::strncmp(walk->portset, ps, std::strlen(ps)) != 0) return 0;
  walk->found = true;
  if (const char* alias = PropText(MarrowState_GlobalPropLookup, id, kAliasKey)) {
    std::snprintf(walk->alias, sizeof walk->alias, "%s", alias);
  } else {
    std::snprintf(walk->alias, sizeof walk->alias, "%s", walk->portset);
  }
  return 1;
}

}  // namespace

extern "C" {

HXK_ReturnStatus MarrowLoadConfig(void) {
  HXK_ReturnStatus st = MarrowState_ConfigReset();
  if (st != HXK_OK) return st;
  void* buffer = nullptr;
  uint32_t length = 0;
  st = MARROWHXK_StateGet(&buffer, &length);
  if (st != HXK_OK) return st;
  st = MarrowState_ConfigDeserialize(buffer, length);
  free(buffer);
  return st;
}

// Without a host the library still loads: lookups then find nothing.
__attribute__((constructor(101))) void LibraryInit(void) { (void)MarrowLoadConfig(); }

HXK_ReturnStatus MarrowAliasToSwitchId(const char* alias, char switchId[64]) {
  if (alias == nullptr || switchId == nullptr) return HXK_BAD_PARAM;
  MarrowSwitch* sw = MarrowState_SwitchFindByAlias(alias);
  if (sw == nullptr) return HXK_NOT_FOUND;
  // The whole name: "vswitch2" is another class.
  if (std::strcmp(MARROW_ClassName(sw), kSwitchClass) != 0) return HXK_BAD_PARAM;
  std::memcpy(switchId, MARROW_SwitchId(sw), kSwitchIdLen);
  switchId[kSwitchIdLen - 1] = '\0';
  return HXK_OK;
}

HXK_ReturnStatus MarrowAliasToPortsetName(const char* alias, char portset[128]) {
  if (alias == nullptr || portset == nullptr) return HXK_BAD_PARAM;
  MarrowSwitch* sw = MarrowState_SwitchFindByAlias(alias);
  if (sw == nullptr) return HXK_NOT_FOUND;
  const char* id = MARROW_SwitchId(sw);
  const char* name = PropText(MarrowState_HostPropLookup, id, kPortsetKey);
  if (name == nullptr) name = PropText(MarrowState_GlobalPropLookup, id, kAliasKey);
  if (name == nullptr) name = id;
  std::strncpy(portset, name, kNameLen);
  return HXK_OK;
}

HXK_ReturnStatus MarrowPortsetNameToAlias(const char* portset, char alias[128]) {
  if (portset == nullptr || *portset == '\0' || alias == nullptr) return HXK_BAD_PARAM;
  AliasWalk walk;
  walk.portset = portset;
  MarrowState_SwitchForEach(MatchPortset, &walk);
  // An unknown portset is no failure: callers test the first byte.
  if (walk.found) std::memcpy(alias, walk.alias, kNameLen);
  else std::memset(alias, 0, kNameLen);
  return HXK_OK;
}

bool ZVPortExist(const char* switchId, const char* portId) {
  return MarrowState_PortFind(switchId, portId) != nullptr;
}

}  // extern "C"
