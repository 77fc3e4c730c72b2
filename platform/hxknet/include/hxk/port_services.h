/* Port and host services the overlay modules ask of the platform: a port's
 * queue features, its unicast address and its advertisement, the network
 * resource pools' tags, the VXLAN UDP ports the host recognises, and a walk
 * over every portset. */
#ifndef HXK_PORT_SERVICES_H
#define HXK_PORT_SERVICES_H

#include <stdint.h>

#include "hxk/port.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What is behind a port (besides port.h's): a kernel NIC of a netstack. */
#define HXK_PORT_CLIENT_TCPIP 1u

/* ---- queue features ----
 * The features a port's client asks of the NIC queues behind it: a word of
 * feature bits, requested as a whole and cleared as a whole. */
#define HXK_PORT_QUEUE_FEAT_LRO 0x1u
#define HXK_PORT_QUEUE_FEAT_PAIR 0x2u
#define HXK_PORT_QUEUE_FEAT_RSS 0x4u
/* The features in force (0 before any request). */
HXK_ReturnStatus hxk_PortGetQueueFeatures(hxk_PortID port, uint32_t* features);
HXK_ReturnStatus hxk_PortRequestQueueFeature(hxk_PortID port, uint32_t features);
HXK_ReturnStatus hxk_PortClearQueueFeature(hxk_PortID port);

/* ---- unicast address ---- */
/* Asks the switch to announce the port's unicast MAC on the physical
 * network; HXK_NOT_FOUND for an unknown port. */
HXK_ReturnStatus hxk_PortAdvertiseUnicastAddr(hxk_PortID port);

/* ---- network resource pools ----
 * Tags of the host's named pools. Getting a tag takes a reference on the
 * pool; 0xffff when there is no pool of that name. */
#define HXK_RESPOOL_TAG_NONE 0xffffu
uint16_t hxk_PortsetGetResPoolTag(const char* poolName);
void hxk_PortsetPutResPoolTag(uint16_t tag);

/* ---- VXLAN UDP ports ----
 * The destination port the host's VXLAN encapsulation uses and its header
 * parser recognises (network order); 4789 until set. A port of 0 is
 * refused. */
HXK_ReturnStatus hxk_VXLANConfiguredPortSetPrimary(uint16_t portNBO);
uint16_t hxk_VXLANConfiguredPortGetPrimary(void);
/* Whether UDP to that destination port (network order) is VXLAN here. */
hxk_Bool hxk_VXLANConfiguredPortIsVXLAN(uint16_t portNBO);

/* Every portset: hxk_PortsetForAllPortsets in hxk/port.h. */

/* ---- packets ---- */
/* Grows a shorter frame to len bytes with zeros at its end; a frame of len
 * bytes or more is left as it is. */
HXK_ReturnStatus hxk_PktPadFrame(hxk_Pkt* pkt, uint32_t len);
/* The NIC verified the checksums of the frame inside a tunnel packet. */
int hxk_PktGetEncapCsumVfd(const hxk_Pkt* pkt);
void hxk_PktSetEncapCsumVfd(hxk_Pkt* pkt);

#ifdef __cplusplus
}
#endif

#endif
