// The switch's side of the SR-IOV MAC table: module registration, one pair
// of tables per switch instance.
#include "vswitch_int.h"

HXK_ReturnStatus VSwitch_SriovMacTableRCUDeferredCallRegister() {
  HXK_ReturnStatus st = SriovMacRcuRegister(vswitchModID);
  if (st != HXK_OK) VS_LOG(1, "Failed to register MAC entry RCU: %s\n", hxk_StatusToString(st));
  return st;
}

void VSwitch_SriovMacTableRCUDeferredCallUnregister() { SriovMacRcuUnregister(); }

HXK_ReturnStatus VSwitch_SriovMacTableInit(VSwitch* vs) {
  const char* which = nullptr;
  HXK_ReturnStatus st = SriovMacTablesInit(&vs->sriov, vswitchHeap, &which);
  if (st != HXK_OK) VS_LOG(1, "Failed to create a hash table for SIROV %s\n", which);
  return st;
}

void VSwitch_SriovMacTableFree(VSwitch* vs) { SriovMacTablesFree(&vs->sriov); }

HXK_ReturnStatus VSwitch_SriovMacTableUpdate(VSwitch* vs, uint32_t portID, const uint8_t* mac) {
  return SriovMacTablesUpdate(&vs->sriov, portID, mac);
}
