// Any property by key, the switch named by alias or by switch id.
#include "vsmarrow_store.h"

using namespace switchmgmt;

namespace {

constexpr size_t kSwitchIdMax = 63;

HXK_ReturnStatus Target(const char* alias, const char* switchId, bool useAlias, SwitchId* sw) {
  if (useAlias) return alias == nullptr ? HXK_ReturnStatus(HXK_BAD_PARAM) : Resolve(alias, sw);
  if (switchId == nullptr || strnlen(switchId, kSwitchIdMax + 1) > kSwitchIdMax) return HXK_BAD_PARAM;
  *sw = Given(switchId);
  return HXK_OK;
}

// Two steps: the size first (propLen 0), then the value into a buffer at
// least as long.
HXK_ReturnStatus Query(Level level, const char* alias, const char* portId, const char* key, GNSQuery* q,
                       const char* switchId, bool useAlias) {
  if (q == nullptr) return HXK_BAD_PARAM;
  SwitchId sw;
  HXK_ReturnStatus st = Target(alias, switchId, useAlias, &sw);
  if (st != HXK_OK) return st;
  Value v;
  if ((st = Read(level, sw, portId, key, &v)) != HXK_OK) return st;
  if (q->propLen == 0) {
    q->propLen = static_cast<int32_t>(v.size());
    return HXK_OK;
  }
  if (q->propLen < 0 || static_cast<uint32_t>(q->propLen) < v.size() || q->propValue == nullptr) return HXK_NO_MEMORY;
  std::memcpy(q->propValue, v.data(), v.size());
  return HXK_OK;
}

HXK_ReturnStatus Put(Level level, const char* alias, const char* portId, const char* key, const void* value,
                     uint32_t length, const char* switchId, bool useAlias, uint32_t type) {
  SwitchId sw;
  HXK_ReturnStatus st = Target(alias, switchId, useAlias, &sw);
  return st == HXK_OK ? Write(level, sw, portId, key, value, length, type) : st;
}

HXK_ReturnStatus Drop(Level level, const char* alias, const char* portId, const char* key, const char* switchId,
                      bool useAlias) {
  SwitchId sw;
  HXK_ReturnStatus st = Target(alias, switchId, useAlias, &sw);
  return st == HXK_OK ? Erase(level, sw, portId, key) : st;
}

}  // namespace

extern "C" {

HXK_ReturnStatus VSMARROW_GetPortProp(const char* alias, const char* portId, const char* key, GNSQuery* query,
                                      const char* switchId, bool useAlias) {
  return Query(Level::kPort, alias, portId, key, query, switchId, useAlias);
}
HXK_ReturnStatus VSMARROW_GetHostProp(const char* alias, const char* key, GNSQuery* query, const char* switchId,
                                      bool useAlias) {
  return Query(Level::kHost, alias, nullptr, key, query, switchId, useAlias);
}
HXK_ReturnStatus VSMARROW_GetGlobProp(const char* alias, const char* key, GNSQuery* query, const char* switchId,
                                      bool useAlias) {
  return Query(Level::kGlobal, alias, nullptr, key, query, switchId, useAlias);
}
HXK_ReturnStatus VSMARROW_SetPortProp(const char* alias, const char* portId, const char* key, const void* value,
                                      uint32_t length, const char* switchId, bool useAlias) {
  return Put(Level::kPort, alias, portId, key, value, length, switchId, useAlias, CONFIG_PROP_TYPE);
}
HXK_ReturnStatus VSMARROW_SetHostProp(const char* alias, const char* key, const void* value, uint32_t length,
                                      const char* switchId, bool useAlias) {
  return Put(Level::kHost, alias, nullptr, key, value, length, switchId, useAlias, CONFIG_PROP_TYPE);
}
HXK_ReturnStatus VSMARROW_SetRuntimeHostProp(const char* alias, const char* key, const void* value, uint32_t length,
                                             const char* switchId, bool useAlias) {
  return Put(Level::kHost, alias, nullptr, key, value, length, switchId, useAlias, RUNTIME_PROP_TYPE);
}
HXK_ReturnStatus VSMARROW_SetGlobProp(const char* alias, const char* key, const void* value, uint32_t length,
                                      const char* switchId, bool useAlias) {
  return Put(Level::kGlobal, alias, nullptr, key, value, length, switchId, useAlias, CONFIG_PROP_TYPE);
}
HXK_ReturnStatus VSMARROW_ClearPortProp(const char* alias, const char* portId, const char* key, const char* switchId,
                                        bool useAlias) {
  return Drop(Level::kPort, alias, portId, key, switchId, useAlias);
}
HXK_ReturnStatus VSMARROW_ClearHostProp(const char* alias, const char* key, const char* switchId, bool useAlias) {
  return Drop(Level::kHost, alias, nullptr, key, switchId, useAlias);
}
HXK_ReturnStatus VSMARROW_ClearGlobProp(const char* alias, const char* key, const char* switchId, bool useAlias) {
  return Drop(Level::kGlobal, alias, nullptr, key, switchId, useAlias);
}

}  // extern "C"
