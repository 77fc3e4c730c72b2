/* The C functions of a filter's small switches: debug levels and status,
 * the data-path log level, ICMP error drop, the export version and
 * intrusion-detection mode. */
#ifndef LUMOFW_DEBUG_API_H
#define LUMOFW_DEBUG_API_H

#include "lumofw/debug_cmds.h"
#include "lumofw/lumofw.h"

extern "C" {

FWStatus_t FW_EnableVerboseLog(fwlibhandle_* h, marrow_port_* port, void* arg, unsigned component, unsigned level);
/* Component and level are passed on as their low 8 bits; 255 is every component. */
FWStatus_t FW_DebugComponent(fwlibhandle_* h, marrow_port_* port, void* arg, unsigned component, unsigned level);
/* Fills the first status->count levels (at most 22). */
FWStatus_t FW_DebugStatus(fwlibhandle_* h, marrow_port_* port, void* arg, FWDebugStatus_* status);
FWStatus_t FW_ConfigICMPErrPktDrop(fwlibhandle_* h, marrow_port_* port, void* arg, int enable);
FWStatus_t FW_SetValtryExportver(fwlibhandle_* h, marrow_port_* port, void* arg, FWValtryExportver_* version);
/* version: the request value in, the module's version out. */
FWStatus_t FW_GetValtryExportver(fwlibhandle_* h, marrow_port_* port, void* arg, FWValtryExportver_* version);
FWStatus_t FW_SetIDSMode(fwlibhandle_* h, marrow_port_* port, unsigned enable);
/* Prints the mode through the printing hook. */
FWStatus_t FW_GetIDSMode(fwlibhandle_* h, marrow_port_* port);
FWStatus_t FW_GetIsIDSEnabled(fwlibhandle_* h, marrow_port_* port, uint32_t* enabled);
}

#endif
