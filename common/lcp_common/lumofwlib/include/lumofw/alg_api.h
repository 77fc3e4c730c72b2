/* The gateway C functions of one filter: its gateways and the ports they
 * expect connections on, each as a count query and a fetch. */
#ifndef LUMOFW_ALG_API_H
#define LUMOFW_ALG_API_H

#include "lumofw/alg_cmds.h"
#include "lumofw/lumofw.h"

extern "C" {

FWStatus_t FW_GetAlgCount(fwlibhandle_* h, marrow_port_* port, void* arg, uint32_t* recordSize, uint32_t* count);
/* count: in, the records `records` has room for (size bytes); out, the
 * records returned, never more than that room. */
FWStatus_t FW_GetAlgs(fwlibhandle_* h, marrow_port_* port, void* arg, unsigned int size, uint32_t* count,
                      void* records);
FWStatus_t FW_GetAlgPortCount(fwlibhandle_* h, marrow_port_* port, void* arg, uint32_t* recordSize,
                              uint32_t* count);
FWStatus_t FW_GetAlgPorts(fwlibhandle_* h, marrow_port_* port, void* arg, unsigned int size, uint32_t* count,
                          void* records);
}

#endif
