/* Uplink services: the offloads a switch's datapath uses, asked of the NIC
 * behind an uplink port when the port is enabled and given back when it is
 * disabled. Every module that uses them compiles ozn_uplink_services.cc
 * into itself and defines UplinkServices_Log, the log refusals go to. */
#ifndef OZN_UPLINK_SERVICES_H
#define OZN_UPLINK_SERVICES_H

#include "hxk/log.h"
#include "hxk/port.h"

HXK_EXTERN_C_BEGIN

#define OZN_UPLINK_SERVICE_COUNT 14u

/* In the order they are requested (13 is not used). */
extern const hxk_uint32 defaultServicesToRequest[OZN_UPLINK_SERVICE_COUNT];

/* The module's teaming log. */
hxk_LogHandle UplinkServices_Log(void);

/* A failed lookup of the port's uplink is returned; a refused service is
 * logged and the rest are still asked for. */
HXK_ReturnStatus UplinkServicesVS_RequestServices(hxk_Portset* ps, hxk_uint32 portID);
/* Same lookups; release failures are ignored. */
HXK_ReturnStatus UplinkServicesVS_ReleaseServices(hxk_Portset* ps, hxk_uint32 portID);

HXK_EXTERN_C_END

#endif
