// Private VLANs: the switch's map and the checks its ports use.
#pragma once

#include "vswitch_int.h"

constexpr uint32_t VSPORT_PVLAN_TYPE_PROMISC = 1, VSPORT_PVLAN_TYPE_ISOLATED = 2, VSPORT_PVLAN_TYPE_COMMUNITY = 3;

struct __attribute__((packed)) VSPvlanMapEntry {
  uint16_t primaryVID;
  uint16_t secondaryVID;
  uint8_t pvlanType;
  uint8_t pad[3];
};
static_assert(sizeof(VSPvlanMapEntry) == 8);

void PVLAN_InitMappings(uint32_t* slots);
void PVLANPortsetEnableAllVIDs(hxk_Portset* ps, const uint32_t* slots);
void PVLANPortsetDisableAllVIDs(hxk_Portset* ps, const uint32_t* slots);
uint32_t PVLANGetMappingCount(uint32_t portID, uint16_t primary, uint16_t vid);
