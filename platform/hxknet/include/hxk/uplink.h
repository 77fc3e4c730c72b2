/* Uplinks, LAGs of the LACP service and SR-IOV passthrough, as the platform
 * offers them to the switch modules. An uplink is an uplink port; a LAG is
 * a port of client type HXK_PORT_CLIENT_LAG whose members are uplink ports
 * of the same portset. */
#ifndef HXK_UPLINK_H
#define HXK_UPLINK_H

#include <stdint.h>

#include "hxk/port.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HXK_PORT_CLIENT_LAG 4u

/* Handles from hxk_UplinkGetByName (port.h), GetByPortID and PortGetUplink
 * are released with hxk_UplinkRelease. */
HXK_ReturnStatus hxk_UplinkGetByPortID(hxk_PortID port, hxk_Uplink* out);
HXK_ReturnStatus hxk_PortGetUplink(hxk_PortID port, hxk_Uplink* out);
HXK_ReturnStatus hxk_UplinkNameGet(hxk_Uplink uplink, hxk_Name* name);
/* 1: link up; 2: down (or the uplink is gone). */
#define HXK_UPLINK_LINK_UP 1u
#define HXK_UPLINK_LINK_DOWN 2u
uint32_t hxk_UplinkLinkStatusGet(hxk_Uplink uplink);
/* The driver's flag word of the uplink (bit 0: kept from management's lists). */
HXK_ReturnStatus hxk_UplinkFlagsGet(hxk_Uplink uplink, uint32_t* flags);
HXK_ReturnStatus hxk_UplinkIsResetting(hxk_Uplink uplink, hxk_Bool* resetting);
/* Beacon probing state on a VLAN: 1 and 2 are good. */
HXK_ReturnStatus hxk_UplinkGetBeaconState(hxk_Uplink uplink, uint16_t vlanID, uint32_t* state);
/* A receive queue filter of the uplink that steers frames to a port of its
 * portset; type 1 matches the destination MAC. The same filter for the same
 * port again is kept once; a port's filters go with the port. */
#define HXK_UPLINK_PORT_FILTER_MAC 1u
typedef struct hxk_UplinkPortFilter {
  uint32_t type;
  uint8_t mac[6];
} hxk_UplinkPortFilter;
HXK_ReturnStatus hxk_UplinkQueueApplyPortFilter(hxk_Uplink uplink, hxk_PortID port, const hxk_UplinkPortFilter* filter);
/* Services of the uplink's driver (5 VLAN tagging, 6 untagging). */
HXK_ReturnStatus hxk_UplinkServiceRequest(hxk_Uplink uplink, uint32_t service);
HXK_ReturnStatus hxk_UplinkServiceRelease(hxk_Uplink uplink, uint32_t service);
/* The VLANs the uplink lets in: 512 bytes, bit v for VLAN v. */
HXK_ReturnStatus hxk_UplinkVLANFilterBitmapSet(hxk_Uplink uplink, const uint8_t bitmap[512]);
/* Passthrough operations on a physical function; none here. */
HXK_ReturnStatus hxk_UplinkPTOp(hxk_Uplink uplink, uint32_t op, hxk_PortID port, void* argument);

/* ---- LACP ---- */
/* Whether a LAG of that name exists on any portset. */
hxk_Bool hxk_LACPIsLAG(const char* name);
/* 80 bytes, zeroed by the caller: u32 member (non-zero for a LAG member) at
 * 0, u32 lagId at 4, LAG name at 8 (65 bytes), u32 member link state at
 * 0x4c (1 up). A port in no LAG gets HXK_OK with member 0. */
#define HXK_LACP_LAG_INFO_LEN 80u
HXK_ReturnStatus hxk_LACPGetLAGInfo(hxk_PortID port, void* info);
/* Up to max entries of 88 bytes: the member port's alias in the first 81,
 * its u32 port id at 84. */
#define HXK_LACP_LAG_UPLINK_LEN 88u
HXK_ReturnStatus hxk_LACPGetLAGUplinks(hxk_Portset* ps, const char* lagName, void* entries, uint32_t max,
                                       uint32_t* count);
/* The NCS client under which a LAG port carries its block: u32 reserved,
 * u32 lagId at 4, LAG name at 8, u32 LAG link state at 0x4c. */
#define HXK_LACP_LAG_NCS_CLIENT "lacpLagNCSClientName"

/* ---- SR-IOV passthrough: no virtual functions on this host ---- */
HXK_ReturnStatus hxk_NetPTGetVirtualFunctionIndex(hxk_PortID port, uint32_t* index);
HXK_ReturnStatus hxk_NetPTGetPhysicalFunctionUplink(hxk_PortID port, hxk_Uplink* uplink);
HXK_ReturnStatus hxk_NetPTGetEnablementErrorCode(hxk_PortID port, uint64_t* code);

#ifdef __cplusplus
}
#endif

#endif
