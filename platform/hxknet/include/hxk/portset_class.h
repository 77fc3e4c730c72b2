/* Portset classes and the port life cycle a class module sees, plus the port
 * facts and controls such a module uses (flags, receive filters, private
 * data, statistics, input and output state).
 *
 * A module registers a class by name with its activation function. Every
 * portset made with that class name (before or after the registration) is
 * activated once: the function installs the portset's operation table and
 * may keep private data on it. From then on the platform calls the table's
 * slots, each one under the exclusive acquisition of the portset, so the
 * operations of one portset never overlap:
 *   - ports that are already there, and every port connected later, are
 *     connected (slot 3), enabled (5) and told their receive filter (update
 *     type 2); uplinks are also told their link state (update type 1);
 *   - a port that goes is disabled (6) and disconnected (4), after the frames
 *     being dispatched at that moment are done;
 *   - frames a port puts in run its input chain, then the dispatch slot (2),
 *     without any portset lock; dispatches of one portset run in parallel;
 *   - unregistering the class, or destroying the portset, disconnects the
 *     ports from the class and then calls the deactivation slot (1).
 * A failed activation is followed by the deactivation slot when the table
 * was installed, and leaves the portset without a class.
 *
 * Acquisition (hxk_PortsetAcquire*) is re-entrant in the thread that holds
 * the portset: operations may acquire the portset they run for. */
#ifndef HXK_PORTSET_CLASS_H
#define HXK_PORTSET_CLASS_H

#include <stdint.h>

#include "hxk/port.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- classes and operation tables ---- */
typedef HXK_ReturnStatus (*hxk_PortsetActivateFn)(hxk_Portset* ps);

/* Update types (slot 7). */
#define HXK_PORT_UPDATE_LINK 1u      /* data: u32 state, 2 up, 3 down */
#define HXK_PORT_UPDATE_ETH_FRP 2u   /* data: two hxk_EthFRP, requested then answer (the last
                                        answer on entry, zero before the first) */
#define HXK_PORT_UPDATE_VLAN 3u      /* data: u32 VLAN id */
#define HXK_PORT_UPDATE_OUTPUT_UPLINK 8u /* data: {u32 uplink port, u32 reason} */
#define HXK_PORT_LINK_STATE_UP 2u
#define HXK_PORT_LINK_STATE_DOWN 3u

/* Fourteen slots in this order; empty slots are null. */
typedef struct hxk_PortsetOps {
  void* reserved0;
  HXK_ReturnStatus (*deactivate)(hxk_Portset* ps);
  HXK_ReturnStatus (*dispatch)(hxk_Portset* ps, hxk_PktList* frames, hxk_PortID srcPort);
  HXK_ReturnStatus (*portConnect)(hxk_Portset* ps, hxk_PortID port);
  HXK_ReturnStatus (*portDisconnect)(hxk_Portset* ps, hxk_PortID port);
  HXK_ReturnStatus (*portEnable)(hxk_Portset* ps, hxk_PortID port);
  HXK_ReturnStatus (*portDisable)(hxk_Portset* ps, hxk_PortID port);
  HXK_ReturnStatus (*portUpdate)(hxk_Portset* ps, hxk_PortID port, uint32_t type, void* data);
  HXK_ReturnStatus (*query)(hxk_Portset* ps, uint32_t queryID, void* record);
  void* reserved9;
  void* reserved10;
  void* reserved11;
  HXK_ReturnStatus (*portBlock)(hxk_Portset* ps, hxk_PortID port);
  HXK_ReturnStatus (*portUnblock)(hxk_Portset* ps, hxk_PortID port);
} hxk_PortsetOps;

/* HXK_EXISTS when the name is registered. */
HXK_ReturnStatus hxk_PortsetClassRegister(const char* className, hxk_PortsetActivateFn activate);
/* Deactivates every portset of the class first. HXK_NOT_FOUND when unknown. */
HXK_ReturnStatus hxk_PortsetClassUnregister(const char* className);
/* Only from the class's activation function (or a later operation). */
HXK_ReturnStatus hxk_PortsetOpsSet(hxk_Portset* ps, const hxk_PortsetOps* ops);
HXK_ReturnStatus hxk_PortsetPrivDataSet(hxk_Portset* ps, void* data);
void* hxk_PortsetPrivDataGet(hxk_Portset* ps);
/* The platform's query of a portset (slot 8); HXK_NOT_SUPPORTED without one. */
HXK_ReturnStatus hxk_PortsetQuery(hxk_Portset* ps, uint32_t queryID, void* record);

/* Per-port data of the class module; lock-free to read. flags: none yet. */
HXK_ReturnStatus hxk_PortPrivDataSet(hxk_PortID port, void* data, uint32_t flags);
/* HXK_NOT_FOUND for an unknown port; *out may be null. */
HXK_ReturnStatus hxk_PortPrivDataGet(hxk_PortID port, void** out);

/* ---- port flags ---- */
#define HXK_PORT_FLAG_LINK_TRACKED 0x1u  /* the port's team link state is tracked */
#define HXK_PORT_FLAG_GUEST 0x4u         /* a guest port: its reverse filter is kept */
#define HXK_PORT_FLAG_SRIOV_VF 0x8u      /* an SR-IOV virtual function */
#define HXK_PORT_FLAG_BLOCKED 0x10u      /* some block holds the port (read only) */
#define HXK_PORT_FLAG_UPLINK_CHECK 0x20u /* the class checks the uplink's policies */
#define HXK_PORT_FLAG_SERVICE 0x40u      /* a service port */
#define HXK_PORT_FLAG_TUNNEL 0x100u      /* a tunnel port */
/* Read only, from the port's state, and asked with hxk_PortFlagIsSet alone:
 * connected to its portset, and enabled (a port of a class portset: by its
 * class; another: as connected). */
#define HXK_PORT_FLAG_CONNECTED 0x2u
#define HXK_PORT_FLAG_ENABLED 0x80u
HXK_ReturnStatus hxk_PortFlagsGet(hxk_PortID port, uint32_t* flags);
HXK_ReturnStatus hxk_PortFlagsSet(hxk_PortID port, uint32_t flags);
HXK_ReturnStatus hxk_PortFlagsClear(hxk_PortID port, uint32_t flags);
HXK_ReturnStatus hxk_PortFlagIsSet(hxk_PortID port, uint32_t flag, hxk_Bool* set);

/* The class's platform block: ports of a class portset start blocked, and
 * the class unblocks them once they are ready. */
HXK_ReturnStatus hxk_PortUnblock(hxk_PortID port);
/* Puts that block back: the port's input and output stop being active. */
HXK_ReturnStatus hxk_PortBlock(hxk_PortID port);
/* Connected, enabled and not blocked. */
HXK_ReturnStatus hxk_PortIsInputActive(hxk_PortID port, hxk_Bool* active);
HXK_ReturnStatus hxk_PortIsOutputActive(hxk_PortID port, hxk_Bool* active);
/* The class told the platform a port fact changed; recorded only. */
HXK_ReturnStatus hxk_PortNotifyChange(hxk_PortID port, uint32_t kind);

/* ---- receive filters ---- */
#define HXK_ETH_FILTER_UNICAST 0x1u
#define HXK_ETH_FILTER_MULTICAST 0x2u
#define HXK_ETH_FILTER_ALLMULTI 0x4u
#define HXK_ETH_FILTER_BROADCAST 0x8u
#define HXK_ETH_FILTER_PROMISC 0x10u
#define HXK_ETH_FILTER_USE_LADRF 0x20u
#define HXK_ETH_FILTER_SINK 0x10000u
#define HXK_ETH_MAX_EXACT_MULTICAST_ADDRS 32u
/* 212 bytes; the client's wish of which frames it receives. */
typedef struct __attribute__((packed)) hxk_EthFRP {
  uint32_t flags;
  uint8_t unicastAddr[6];
  uint16_t multicastCount;
  uint8_t multicastAddrs[HXK_ETH_MAX_EXACT_MULTICAST_ADDRS][6];
  uint64_t ladrf;
} hxk_EthFRP;
/* The client's current filter; HXK_NOT_FOUND before it set one. */
HXK_ReturnStatus hxk_PortGetFRP(hxk_PortID port, hxk_EthFRP* out);
/* Sets the port's filter for its client (a module acting for it): the class
 * is told as for a client's own change. */
HXK_ReturnStatus hxk_PortUpdateEthFRP(hxk_PortID port, const hxk_EthFRP* frp);
/* The MAC address the port's client was given. */
HXK_ReturnStatus hxk_PortClientFixedEthAddrGet(hxk_PortID port, uint8_t mac[6]);

/* The port's hardware receive filter (type 2: a VLAN id). The platform posts
 * the port event "port.fill.vlanfilter" when it wants it filled. */
#define HXK_PORT_RX_FILTER_VLAN 2u
#define HXK_PORT_EVENT_FILL_VLAN_FILTER "port.fill.vlanfilter"
typedef struct hxk_PortRxFilter {
  uint32_t type;
  const uint16_t* vlanID;
} hxk_PortRxFilter;
HXK_ReturnStatus hxk_PortSetRxFilter(hxk_PortID port, const hxk_PortRxFilter* filter);
HXK_ReturnStatus hxk_PortRemoveRxFilter(hxk_PortID port);
HXK_ReturnStatus hxk_PortAdvertiseRxFilter(hxk_PortID port);

/* ---- statistics ---- */
/* Direction 0: frames the port put in; 1: frames it was given. Types: */
#define HXK_PORT_STAT_UCAST_PKTS 0u
#define HXK_PORT_STAT_UCAST_BYTES 1u
#define HXK_PORT_STAT_MCAST_PKTS 2u
#define HXK_PORT_STAT_MCAST_BYTES 3u
#define HXK_PORT_STAT_BCAST_PKTS 4u
#define HXK_PORT_STAT_BCAST_BYTES 5u
#define HXK_PORT_STAT_EXCEPTION 6u
#define HXK_PORT_STAT_DROPPED 7u
HXK_ReturnStatus hxk_PortPktStatsGet(hxk_PortID port, uint32_t direction, uint32_t type, uint64_t* value);
HXK_ReturnStatus hxk_PortPktStatsSet(hxk_PortID port, uint32_t direction, uint32_t type, uint64_t value);
/* Frames that entered the chain, and those its elements dropped (element
 * counter HXK_IOCHAIN_STAT_DROPPED). */
typedef struct hxk_IOChainStats {
  uint64_t entered;
  uint64_t dropped;
} hxk_IOChainStats;
HXK_ReturnStatus hxk_PortIOChainStatsGet(hxk_PortID port, uint32_t chain, hxk_IOChainStats* out);
/* *info: number of elements on the chain. what: 1, the element count. */
HXK_ReturnStatus hxk_PortIOChainInfoGet(hxk_PortID port, uint32_t chain, uint32_t what, uint32_t* info);

/* ---- deferred input ---- */
/* Takes the list; the port's input runs later on the platform's input
 * world, as if the port had sent the frames then. */
HXK_ReturnStatus hxk_PortInputDeferred(hxk_PortID port, hxk_PktList* list);

/* ---- more portset facts ---- */
/* A management port: an id of the portset that no client holds. */
HXK_ReturnStatus hxk_PortsetReserveMgmtPort(hxk_Portset* ps);
/* HXK_NOT_FOUND until reserved. */
HXK_ReturnStatus hxk_PortsetGetMgmtPort(hxk_Portset* ps, hxk_PortID* port);
HXK_ReturnStatus hxk_PortsBelongToSamePortset(hxk_PortID a, hxk_PortID b, hxk_Bool* same);
/* Of a distributed switch: its class (text), version, name (alias); a port's
 * alias. HXK_NOT_FOUND for a portset of no distributed switch;
 * HXK_LIMIT_EXCEEDED when the text does not fit. */
HXK_ReturnStatus hxk_PortsetLookupGNSClassName(const hxk_Portset* ps, char* buf, uint32_t len);
HXK_ReturnStatus hxk_PortsetLookupGNSVersion(const hxk_Portset* ps, uint32_t* version);
HXK_ReturnStatus hxk_PortsetLookupGNSName(const hxk_Portset* ps, char* buf, uint32_t len);
HXK_ReturnStatus hxk_PortLookupGNSPortAlias(hxk_PortID port, char* buf, uint32_t len);
HXK_ReturnStatus hxk_PortsetIsOverlayInstalled(const hxk_Portset* ps, hxk_Bool* installed);
HXK_ReturnStatus hxk_PortsetIsHidden(const hxk_Portset* ps, hxk_Bool* hidden);
HXK_ReturnStatus hxk_PortsetIsBeaconActivated(const hxk_Portset* ps, hxk_Bool* active);
/* The overlay's verdict for a frame entering (direction 2) or leaving (1) a
 * port; no overlay here, so every frame passes. */
hxk_Bool hxk_NetOverlayPktForwardCheck(hxk_Pkt* pkt, hxk_PortID port, uint32_t direction);

/* The vNIC model behind a vNIC handle, as given at connect (0 when none). */
HXK_ReturnStatus hxk_VNICTypeGet(uint64_t vnic, uint32_t* type);

/* Per-port client storage by client name. */
HXK_ReturnStatus hxk_NCSGetByName(hxk_NCSHandle ncs, const char* clientName, uint64_t* data);

#ifdef __cplusplus
}
#endif

#endif
