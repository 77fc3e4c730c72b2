/* Status codes of the packet, port and device layers: the platform's table. */
#ifndef HXK_NET_STATUS_H
#define HXK_NET_STATUS_H
#include "hxk/status.h"
#endif
