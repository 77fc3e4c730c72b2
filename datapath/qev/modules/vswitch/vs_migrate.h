// Live migration of a port's learned MAC entries.
#pragma once

#include "vswitch_int.h"

HXK_ReturnStatus VSwitch_ValtryRegister(VSwitch* vs);
void VSwitch_ValtryUnregister(VSwitch* vs);
int32_t VSwitch_ValtryGetSize(uint32_t portID);
int32_t VSwitch_ValtrySave(uint32_t portID, uint8_t* buf, uint32_t len, uint32_t* written);
int32_t VSwitch_ValtryRestore(uint32_t portID, const uint8_t* buf, uint32_t len, uint64_t elapsedMs);
void VSwitch_ValtryCompleted(bool isCrossHost, uint32_t status);
// HXK_OK when the blob may be restored; its version in *version.
HXK_ReturnStatus VSwitchValtryCheck(const uint8_t* buf, uint32_t len, uint64_t elapsedMs, uint32_t portID,
                                    uint32_t* version);
HXK_ReturnStatus VSwitchCreateRARPPkt(const uint8_t mac[6], uint16_t vlanID, uint32_t portID, hxk_Pkt** out);
void VSwitchRestoreMACEntries(const uint8_t* blob, const uint8_t* tlv, uint32_t portID);
void VSwitchScheduleDelayedRARPs(uint32_t portID, hxk_PktList* list);
void VSwitchSendDelayedRARPs(void* list);
void VSwitchInputRARPs(uint32_t portID, hxk_PktList* list);
