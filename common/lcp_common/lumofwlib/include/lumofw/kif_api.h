/* The interface C functions of one filter: statistics, named flags and the
 * fast-path flag. */
#ifndef LUMOFW_KIF_API_H
#define LUMOFW_KIF_API_H

#include "lumofw/lumofw.h"

extern "C" {

/* stat: 1898 bytes. */
FWStatus_t FW_GetKifStat(fwlibhandle_* h, marrow_port_* port, void* arg, void* stat);
FWStatus_t FW_ClearKifStat(fwlibhandle_* h, marrow_port_* port, void* arg);
FWStatus_t FW_GetKifFlags(fwlibhandle_* h, marrow_port_* port, void* arg, unsigned* flags);
FWStatus_t FW_GetKifL7Flag(fwlibhandle_* h, marrow_port_* port, void* arg, unsigned* present);
FWStatus_t FW_GetKifIDFWFlag(fwlibhandle_* h, marrow_port_* port, void* arg, unsigned* present);
FWStatus_t FW_SetKifFlags(fwlibhandle_* h, marrow_port_* port, void* arg, char* name, unsigned value);
/* flag: in, the value to set; out, the current one. */
FWStatus_t FW_FpFlag(fwlibhandle_* h, marrow_port_* port, void* arg, unsigned* flag, unsigned query);
}

#endif
