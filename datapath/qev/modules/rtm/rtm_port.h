/* Port facts the live-upgrade module needs of the port layer: the client
 * type, the virtual machine and vNIC behind a port, and a walk over a
 * portset's ports.  Declared weak: a host whose port layer lacks them makes
 * every call that needs them fail with HXK_NOT_SUPPORTED. */
#pragma once

#include <stdint.h>

#include "hxk/port.h"

extern "C" {

enum { HXK_PORT_CLIENT_VNIC = 2, HXK_PORT_CLIENT_CONTAINER = 1000 };

typedef uint64_t hxk_VNICHandle;
/* Non-zero result stops the walk and is returned by it. */
typedef HXK_ReturnStatus (*hxk_PortsetForAllPortsCB)(hxk_Portset* ps, hxk_PortID port, void* data);

HXK_ReturnStatus hxk_PortGetClientType(hxk_PortID port, uint32_t* type) __attribute__((weak));
uint32_t hxk_VMUUIDGetMaxLength(void) __attribute__((weak));
HXK_ReturnStatus hxk_PortGetVMUUID(hxk_PortID port, char* uuid, uint32_t len) __attribute__((weak));
HXK_ReturnStatus hxk_VNICHandleGet(hxk_PortID port, hxk_VNICHandle* out) __attribute__((weak));
HXK_ReturnStatus hxk_VNICIndexGet(hxk_VNICHandle vnic, uint32_t* index) __attribute__((weak));
HXK_ReturnStatus hxk_PortsetForAllPorts(hxk_Portset* ps, hxk_PortsetForAllPortsCB cb, void* data)
    __attribute__((weak));
}
