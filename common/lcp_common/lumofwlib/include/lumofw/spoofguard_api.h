/* The spoof-guard C functions of one filter (MACs are the address model's
 * 6-byte fw_ether_). */
#ifndef LUMOFW_SPOOFGUARD_API_H
#define LUMOFW_SPOOFGUARD_API_H

#include "lumofw/address.h"
#include "lumofw/lumofw.h"

using LumoFirewall::fw_ether_;

extern "C" {

FWStatus_t FW_CreateSpoofGuard(fwlibhandle_* h, marrow_port_* port, void* arg, const FWAddress_* records,
                               unsigned count, fw_ether_ mac);
FWStatus_t FW_DeleteSpoofGuard(fwlibhandle_* h, marrow_port_* port, void* arg, fw_ether_ mac);
/* count: in, the room in records; out, the records of the guard (9 when
 * they do not fit, with nothing copied). */
FWStatus_t FW_CheckSpoofGuard(fwlibhandle_* h, marrow_port_* port, void* arg, unsigned* enabled, FWAddress_* records,
                              unsigned* count, fw_ether_* mac);
FWStatus_t FW_GetSpoofGuardStat(fwlibhandle_* h, marrow_port_* port, void* arg, void* stat);

}

#endif
