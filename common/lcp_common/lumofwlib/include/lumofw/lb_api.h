/* The interface C functions of the load balancer of one filter. */
#ifndef LUMOFW_LB_API_H
#define LUMOFW_LB_API_H

#include "lumofw/lumofw.h"

namespace LumoFirewall {
struct FWLBConfigSize_;
struct FWLBStat_;
}

extern "C" {

/* size: in, the selection and options; out, the counts. */
FWStatus_t FW_GetLBConfigSize(fwlibhandle_* h, marrow_port_* port, void* arg, LumoFirewall::FWLBConfigSize_* size);
/* size: the answer of FW_GetLBConfigSize for the same filter. */
FWStatus_t FW_GetLBConfig(fwlibhandle_* h, marrow_port_* port, void* arg, LumoFirewall::FWLBConfigSize_* size);
/* stat: in, the selection and options; out, the counts. */
FWStatus_t FW_GetLBStatSize(fwlibhandle_* h, marrow_port_* port, void* arg, LumoFirewall::FWLBStat_* stat);
/* stat: the answer of FW_GetLBStatSize for the same filter. */
FWStatus_t FW_GetLBStat(fwlibhandle_* h, marrow_port_* port, void* arg, LumoFirewall::FWLBStat_* stat);
/* stat: the selection and options; the result goes to the pretty-printing hook. */
FWStatus_t FW_ClearLBStat(fwlibhandle_* h, marrow_port_* port, void* arg, LumoFirewall::FWLBStat_* stat);
}

#endif
