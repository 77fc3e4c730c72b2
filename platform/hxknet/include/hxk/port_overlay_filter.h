/* A port's overlay receive filter (filter class 16): the frames of one
 * overlay network that reach the port's unicast MAC through its tunnel
 * endpoint. Set by the overlay module when the port asks for it with the
 * port event "port.fill.vxlanfilter"; kept until hxk_PortRemoveRxFilter. */
#ifndef HXK_PORT_OVERLAY_FILTER_H
#define HXK_PORT_OVERLAY_FILTER_H

#include <stdint.h>

#include "hxk/pkt.h"

#define HXK_PORT_RX_FILTER_OVERLAY 16u
#define HXK_PORT_EVENT_FILL_VXLAN_FILTER "port.fill.vxlanfilter"

typedef struct __attribute__((packed)) hxk_PortRxOverlayFilter {
  uint8_t portMac[6];
  uint8_t endpointMac[6];
  uint32_t networkID;
} hxk_PortRxOverlayFilter;

HXK_EXTERN_C_BEGIN

/* Copied in; a later call replaces it. */
HXK_ReturnStatus hxk_PortSetOverlayRxFilter(hxk_PortID port, const hxk_PortRxOverlayFilter *filter);
/* The port's overlay filter; HXK_NOT_FOUND while it has none. */
HXK_ReturnStatus hxk_PortGetOverlayRxFilter(hxk_PortID port, hxk_PortRxOverlayFilter *out);

HXK_EXTERN_C_END

#endif
