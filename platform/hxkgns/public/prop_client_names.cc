// The property client's second spelling, each call handed to its twin.
#include "gns/gns_public.h"

extern "C" {

HXK_ReturnStatus MarrowHXK_StateGet(void** buffer, uint32_t* length) { return MARROWHXK_StateGet(buffer, length); }
HXK_ReturnStatus MarrowHXK_PortDataGet(const char* switchId, const char* portId, const char* key, void** value,
                                       uint32_t* length) {
  return MARROWHXK_PortDataGet(switchId, portId, key, value, length);
}
HXK_ReturnStatus MarrowHXK_PortDataSet(const char* switchId, const char* portId, const char* key, const void* value,
                                       uint32_t length, uint32_t type) {
  return MARROWHXK_PortDataSet(switchId, portId, key, value, length, type);
}
HXK_ReturnStatus MarrowHXK_PortDataClear(const char* switchId, const char* portId, const char* key) {
  return MARROWHXK_PortDataClear(switchId, portId, key);
}
HXK_ReturnStatus MarrowHXK_HostPropGet(const char* switchId, const char* key, void** value, uint32_t* length) {
  return MARROWHXK_HostPropGet(switchId, key, value, length);
}
HXK_ReturnStatus MarrowHXK_HostPropSet(const char* switchId, const char* key, const void* value, uint32_t length,
                                       uint32_t type) {
  return MARROWHXK_HostPropSet(switchId, key, value, length, type);
}
HXK_ReturnStatus MarrowHXK_HostPropClear(const char* switchId, const char* key) {
  return MARROWHXK_HostPropClear(switchId, key);
}
HXK_ReturnStatus MarrowHXK_GlobalPropGet(const char* switchId, const char* key, void** value, uint32_t* length) {
  return MARROWHXK_GlobalPropGet(switchId, key, value, length);
}
HXK_ReturnStatus MarrowHXK_GlobalPropSet(const char* switchId, const char* key, const void* value, uint32_t length,
                                         uint32_t type) {
  return MARROWHXK_GlobalPropSet(switchId, key, value, length, type);
}
HXK_ReturnStatus MarrowHXK_GlobalPropClear(const char* switchId, const char* key) {
  return MARROWHXK_GlobalPropClear(switchId, key);
}
void MarrowHXK_DataFree(void* value) { MARROWHXK_DataFree(value); }
HXK_ReturnStatus MarrowHXK_PortAdd(const char* switchId, const char* portId, const void* buffer, uint32_t length) {
  return MARROWHXK_PortAdd(switchId, portId, buffer, length);
}
HXK_ReturnStatus MarrowHXK_PortRemove(const char* switchId, const char* portId) {
  return MARROWHXK_PortRemove(switchId, portId);
}

HXK_ReturnStatus MarrowHXK_SwitchAdd(const char* switchId, const char* className, uint32_t numPorts,
                                     uint32_t version) {
  return MARROWHXK_SwitchAdd(switchId, className, numPorts, version);
}
HXK_ReturnStatus MarrowHXK_SwitchAssociate(const char* switchId) { return MARROWHXK_SwitchAssociate(switchId); }
HXK_ReturnStatus MarrowHXK_SwitchDissociate(const char* switchId) { return MARROWHXK_SwitchDissociate(switchId); }
HXK_ReturnStatus MarrowHXK_SwitchRemove(const char* switchId) { return MARROWHXK_SwitchRemove(switchId); }

HXK_ReturnStatus MarrowHXK_PortFind(const char* switchId, const char* portId) {
  return MARROWHXK_PortFind(switchId, portId);
}
HXK_ReturnStatus MarrowHXK_PortStateGet(const char* switchId, const char* portId, void** buffer, uint32_t* length) {
  return MARROWHXK_PortStateGet(switchId, portId, buffer, length);
}
HXK_ReturnStatus MarrowHXK_PersistentPortStateGet(const char* switchId, const char* portId, uint32_t version,
                                                  void** buffer, uint32_t* length) {
  return MARROWHXK_PersistentPortStateGet(switchId, portId, version, buffer, length);
}
HXK_ReturnStatus MarrowHXK_SwitchPortList(const char* switchId, void** buffer, uint32_t kind) {
  return MARROWHXK_SwitchPortList(switchId, buffer, kind);
}

}  // extern "C"
