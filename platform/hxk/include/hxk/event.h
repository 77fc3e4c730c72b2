/* Network events: registered by name, subscribed per portset or port (or on
 * all of them with a null portset or port 0), posted with a data pointer.
 * Handlers run on the host's event world in post order, under the
 * subscriber's module id; a post returns after every handler of it ran.
 * Posts of a handler, or of a thread holding a portset, run their handlers
 * at once on the posting thread. */
#ifndef HXK_EVENT_H
#define HXK_EVENT_H

#include "hxk/status.h"

#define HXK_NET_EVENT_NAME_MAX 64

/* Data of "port.multicastip.mapping.change": the groups a port joined or
 * left.  An IPv4 group sits in the first four address bytes, the rest zero. */
#define HXK_MCAST_IP_CHANGE_IPV4_JOIN 1
#define HXK_MCAST_IP_CHANGE_IPV4_LEAVE 2
#define HXK_MCAST_IP_CHANGE_IPV6_JOIN 3
#define HXK_MCAST_IP_CHANGE_IPV6_LEAVE 4
#define HXK_MCAST_IP_CHANGE_ALL_MULTI 5
typedef struct hxk_NetMulticastIPChangeEntry {
  hxk_uint32 type;
  hxk_uint8 addr[16];
  hxk_uint32 vni;
  hxk_uint16 value;
} hxk_NetMulticastIPChangeEntry;
/* At most two entries: a group's VNI change is its leave, then its join. */
typedef struct hxk_NetMulticastIPChangeEventData {
  hxk_uint32 count;
  hxk_NetMulticastIPChangeEntry entries[2];
} hxk_NetMulticastIPChangeEventData;

typedef struct hxk_NetEventSubscription *hxk_NetEventHandle;
typedef void (*hxk_NetEventPortsetCB)(hxk_Portset *portset, void *eventData, void *cbData);
typedef void (*hxk_NetEventPortCB)(hxk_SwitchPortID portID, void *eventData, void *cbData);

HXK_EXTERN_C_BEGIN

/* HXK_EXISTS when registered already. */
HXK_ReturnStatus hxk_NetEventRegister(const char *name);
/* HXK_NOT_FOUND when not registered. */
HXK_ReturnStatus hxk_NetEventUnregister(const char *name);

/* HXK_NOT_FOUND for an event never registered. */
HXK_ReturnStatus hxk_NetEventPortsetEventSubscribe(hxk_Portset *portset, const char *name,
                                                   hxk_NetEventPortsetCB callback, void *cbData,
                                                   hxk_NetEventHandle *out);
HXK_ReturnStatus hxk_NetEventPortsetEventUnsubscribe(hxk_NetEventHandle handle);
/* A null portset reaches every subscriber of the name. */
HXK_ReturnStatus hxk_NetEventPortsetEventPost(hxk_Portset *portset, const char *name,
                                              void *eventData);

HXK_ReturnStatus hxk_NetEventPortEventSubscribe(hxk_SwitchPortID portID, const char *name,
                                                hxk_NetEventPortCB callback, void *cbData,
                                                hxk_NetEventHandle *out);
HXK_ReturnStatus hxk_NetEventPortEventUnsubscribe(hxk_NetEventHandle handle);
/* Port 0 reaches every subscriber of the name. */
HXK_ReturnStatus hxk_NetEventPortEventPost(hxk_SwitchPortID portID, const char *name,
                                           void *eventData);

HXK_EXTERN_C_END

#endif
