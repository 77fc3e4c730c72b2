/* The connection C functions of one filter. Counts are of records; replies
 * are copied out within the room the caller gave. */
#ifndef LUMOFW_CONNECTION_API_H
#define LUMOFW_CONNECTION_API_H

#include "lumofw/lumofw.h"

extern "C" {

FWStatus_t FW_GetConnectionCount(fwlibhandle_* h, marrow_port_* port, void* arg, FWConnFilter_* filter,
                                 unsigned* count);
/* records: room for `count` flow records of 260 bytes. */
FWStatus_t FW_GetConnectionStat(fwlibhandle_* h, marrow_port_* port, void* arg, unsigned count,
                                unsigned long firstStateId, void* records, unsigned* returned);
FWStatus_t FW_SetConnectionByList(fwlibhandle_* h, marrow_port_* port, void* arg, unsigned count,
                                  FWConnection_* records, unsigned* setCount);
FWStatus_t FW_ClearAllConnection(fwlibhandle_* h, marrow_port_* port, void* arg, unsigned* cleared);
FWStatus_t FW_GetConnectionDPIInfo(fwlibhandle_* h, marrow_port_* port, unsigned long* stateIds, unsigned count,
                                   FWConnDPISlot_* slots, unsigned slotCount);
}

FWStatus_t FW_SetConnectionByFilter(fwlibhandle_* h, marrow_port_* port, void* arg, FWConnFilter_* filter,
                                    unsigned* result);
FWStatus_t FW_SetAllConnection(fwlibhandle_* h, marrow_port_* port, void* arg, unsigned* result);

#endif
