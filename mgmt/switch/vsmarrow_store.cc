#include "vsmarrow_store.h"

namespace switchmgmt {

HXK_ReturnStatus Resolve(const char* alias, SwitchId* out) { return MarrowAliasToSwitchId(alias, out->id); }

SwitchId Given(const char* switchId) {
  SwitchId sw;
  std::memcpy(sw.id, switchId, strnlen(switchId, sizeof sw.id - 1));
  return sw;
}

HXK_ReturnStatus Read(Level level, const SwitchId& sw, const char* portId, const char* key, Value* value) {
  switch (level) {
    case Level::kPort:
      return MARROWHXK_PortDataGet(sw.id, portId, key, value->slot(), value->length());
    case Level::kHost:
      return MARROWHXK_HostPropGet(sw.id, key, value->slot(), value->length());
    case Level::kGlobal:
      break;
  }
  return MARROWHXK_GlobalPropGet(sw.id, key, value->slot(), value->length());
}

HXK_ReturnStatus Write(Level level, const SwitchId& sw, const char* portId, const char* key, const void* value,
                       uint32_t length, uint32_t type) {
  switch (level) {
    case Level::kPort:
      return MARROWHXK_PortDataSet(sw.id, portId, key, value, length, type);
    case Level::kHost:
      return MARROWHXK_HostPropSet(sw.id, key, value, length, type);
    case Level::kGlobal:
      break;
  }
  return MARROWHXK_GlobalPropSet(sw.id, key, value, length, type);
}

HXK_ReturnStatus WriteText(Level level, const SwitchId& sw, const char* portId, const char* key, const char* text) {
  if (text == nullptr) return HXK_BAD_PARAM;
  return Write(level, sw, portId, key, text, static_cast<uint32_t>(std::strlen(text) + 1), CONFIG_PROP_TYPE);
}

HXK_ReturnStatus Erase(Level level, const SwitchId& sw, const char* portId, const char* key) {
  switch (level) {
    case Level::kPort:
      return MARROWHXK_PortDataClear(sw.id, portId, key);
    case Level::kHost:
      return MARROWHXK_HostPropClear(sw.id, key);
    case Level::kGlobal:
      break;
  }
  return MARROWHXK_GlobalPropClear(sw.id, key);
}

}  // namespace switchmgmt
