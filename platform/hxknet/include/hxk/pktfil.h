/* Per-vNIC packet filters (Pktfil).
 *
 * A fast-path agent registers by name with a table of thirteen callbacks.
 * Every port connected with a filter configuration naming that agent then
 * gets one filter: the agent's create callback receives the filter handle
 * and hands back its own record, which every later callback about that
 * filter receives. A vNIC's transmit filter runs before the port's input
 * chain (direction 2, toward the switch), its receive filter after the
 * output chain (direction 1, toward the vNIC). Packets the callback leaves
 * in the list go on; packets it takes out are its own.
 *
 * Slow paths (user-space peers of an agent) register with the agent; a
 * filter linked to one can fault packets, with metadata, to it. */
#ifndef HXK_PKTFIL_H
#define HXK_PKTFIL_H

#include <stdint.h>

#include "hxk/pkt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct hxk_PktfilFilter* hxk_PktfilHandle;
typedef struct hxk_PktfilFastPath* hxk_PktfilFastPathHandle;
typedef uint32_t hxk_PktfilSlowPathID;

#define HXK_PKTFIL_DIR_TO_VNIC 1u
#define HXK_PKTFIL_DIR_TO_SWITCH 2u
#define HXK_PKTFIL_NAME_LEN 100u
/* Room for one packet's slow-path metadata. */
#define HXK_PKTFIL_METADATA_MAX 63u

typedef void (*hxk_PktfilSetSlowPathReplyFn)(void* filterData, void* slowPathData, HXK_ReturnStatus status);

/* The slots in the order the platform calls them by. clientData is the
 * agent's, filterData what create filter handed back, slowPathData what
 * register slow path handed back. Slots may be null. */
typedef struct hxk_PktfilFastPathOps {
  HXK_ReturnStatus (*registerSlowPath)(void* clientData, hxk_PktfilSlowPathID id, void** slowPathData);
  HXK_ReturnStatus (*unregisterSlowPath)(void* slowPathData, uint32_t reason);
  HXK_ReturnStatus (*createFilter)(void* clientData, hxk_PktfilHandle handle, void** filterData,
                                   int restoreExpected);
  /* HXK_BUSY: the platform calls again later. */
  HXK_ReturnStatus (*destroyFilter)(void* filterData);
  /* A migration's saved state: asked for ahead, its length (HXK_EINPROGRESS:
   * ask again), the bytes (len in: the room), then handed to the new filter.
   * A null len or buf tells the filter the migration was given up. */
  HXK_ReturnStatus (*prefetchSavedState)(void* filterData, const void* buf, uint32_t len);
  HXK_ReturnStatus (*getSavedStateLen)(void* filterData, uint32_t* len);
  HXK_ReturnStatus (*saveState)(void* filterData, void* buf, uint32_t* len);
  HXK_ReturnStatus (*restoreState)(void* filterData, const void* buf, uint32_t len);
  HXK_ReturnStatus (*processPackets)(void* filterData, hxk_PktList* list, uint32_t dir);
  HXK_ReturnStatus (*processSlowPathPackets)(void* filterData, hxk_PktList* list, uint32_t dir);
  HXK_ReturnStatus (*filterIoctl)(void* filterData, uint32_t requestId, void* buf, uint32_t len);
  HXK_ReturnStatus (*slowPathIoctl)(void* slowPathData, uint32_t requestId, void* buf, uint32_t len);
  void (*configurationChanged)(void* filterData);
} hxk_PktfilFastPathOps;

/* Filters of ports already connected for the agent are created before it
 * returns. HXK_EXISTS for a name registered already. */
HXK_ReturnStatus hxk_PktfilRegisterFastPath(const char* name, uint32_t version, uint32_t minVersion,
                                            hxk_ModuleID module, const hxk_PktfilFastPathOps* ops,
                                            void* clientData, hxk_PktfilFastPathHandle* out);
/* The agent's filters are destroyed first (its destroy callback repeated
 * while it answers HXK_BUSY) and its slow paths unregistered. */
HXK_ReturnStatus hxk_PktfilUnregisterFastPath(hxk_PktfilFastPathHandle fastPath);

/* A filter's facts, as its port was connected. The name is terminated;
 * HXK_LIMIT_EXCEEDED when it does not fit. */
HXK_ReturnStatus hxk_PktfilGetName(hxk_PktfilHandle handle, char* buf, uint32_t len);
HXK_ReturnStatus hxk_PktfilGetFailurePolicy(hxk_PktfilHandle handle, uint32_t* policy);
/* 0: a VM's vNIC. */
HXK_ReturnStatus hxk_PktfilGetEndPointType(hxk_PktfilHandle handle, uint32_t* type);
/* HXK_NOT_INITIALIZED when no VM UUID is known for the port. */
HXK_ReturnStatus hxk_PktfilGetVMUUID(hxk_PktfilHandle handle, char* buf, uint32_t len);
HXK_ReturnStatus hxk_PktfilGetVnicIndex(hxk_PktfilHandle handle, uint32_t* index);
HXK_ReturnStatus hxk_PktfilGetPortID(hxk_PktfilHandle handle, hxk_PortID* port);
/* The configuration parameter at that position, its name and its value,
 * both terminated. HXK_NOT_FOUND past the last one. */
HXK_ReturnStatus hxk_PktfilGetConfigParam(hxk_PktfilHandle handle, uint32_t index, char* name, uint32_t nameLen,
                                          char* value, uint32_t valueLen);

/* Links the filter to a registered slow path of its agent; the reply comes
 * through the callback (maybe before this returns). HXK_NOT_FOUND for an
 * unknown slow path. */
HXK_ReturnStatus hxk_PktfilSetSlowPath(hxk_PktfilHandle handle, hxk_PktfilSlowPathID id,
                                       hxk_PktfilSetSlowPathReplyFn reply, void* slowPathData, uint32_t timeout);
HXK_ReturnStatus hxk_PktfilClearSlowPath(hxk_PktfilHandle handle);

/* The linked slow path's saved state of the filter, for a migration: the
 * reply gets the bytes (valid only during the reply) and may come before
 * this returns. HXK_IS_DISCONNECTED without a linked slow path,
 * HXK_NOT_SUPPORTED when it keeps no state. */
typedef void (*hxk_PktfilRetrieveSlowPathStateReplyFn)(void* filterData, void* slowPathData, const void* data,
                                                       uint32_t len, HXK_ReturnStatus status);
HXK_ReturnStatus hxk_PktfilRetrieveSlowPathState(hxk_PktfilHandle handle,
                                                 hxk_PktfilRetrieveSlowPathStateReplyFn reply, void* slowPathData,
                                                 uint32_t timeout);
/* Hands saved state back to the linked slow path; the reply as above. */
typedef void (*hxk_PktfilRestoreSlowPathStateReplyFn)(void* filterData, void* slowPathData, HXK_ReturnStatus status);
HXK_ReturnStatus hxk_PktfilRestoreSlowPathState(hxk_PktfilHandle handle, const void* data, uint32_t len,
                                                hxk_PktfilRestoreSlowPathStateReplyFn reply, void* slowPathData,
                                                uint32_t timeout);

/* Sends the list on from the filter's place in direction dir (2: into the
 * input chain, 1: out to the vNIC); the list is emptied either way. */
HXK_ReturnStatus hxk_PktfilIssuePackets(hxk_PktfilHandle handle, hxk_PktList* list, uint32_t dir);
/* Hands the list to the filter's slow path, which then owns it. Without a
 * linked slow path (HXK_IS_DISCONNECTED) or when it refuses them, the
 * packets stay on the list for the caller. */
HXK_ReturnStatus hxk_PktfilFaultPackets(hxk_PktfilHandle handle, hxk_PktList* list, uint32_t dir, uint32_t flags);
/* Answers a filter or slow-path ioctl of the slow path (requestId as the
 * callback was given it); buf may be null with len 0 for an empty answer.
 * HXK_NOT_FOUND for a request not pending (answered already, or timed
 * out), HXK_LIMIT_EXCEEDED above HXK_PKTFIL_IOCTL_MAX bytes. */
#define HXK_PKTFIL_IOCTL_MAX 65536u
HXK_ReturnStatus hxk_PktfilSendFilterIoctlReply(hxk_PktfilHandle handle, uint32_t requestId, const void* buf,
                                                uint32_t len);
HXK_ReturnStatus hxk_PktfilSendSlowPathIoctlReply(hxk_PktfilSlowPathID id, uint32_t requestId, const void* buf,
                                                  uint32_t len);
/* Sends data to the filter's linked slow path, which does not answer.
 * flags and reserved must be 0. HXK_IS_DISCONNECTED without a linked slow
 * path, HXK_NOT_SUPPORTED when it takes no such data. */
HXK_ReturnStatus hxk_PktfilSendFilterIoctlRequest(hxk_PktfilHandle handle, const void* data, uint32_t len,
                                                  uint32_t flags, uint32_t reserved, uint32_t timeout);
/* Makes the packet come from the filter's port. */
HXK_ReturnStatus hxk_PktfilPktSetSourcePort(hxk_PktfilHandle handle, hxk_Pkt* pkt);

/* Per-packet slow-path metadata: zeroed room of len bytes (at most
 * HXK_PKTFIL_METADATA_MAX), travelling with the packet to the slow path. */
HXK_ReturnStatus hxk_PktfilPktAllocMetadata(hxk_Pkt* pkt, uint32_t len, void** out);
/* HXK_NOT_FOUND when the packet carries none. */
HXK_ReturnStatus hxk_PktfilPktGetMetadata(hxk_Pkt* pkt, const void** out, uint32_t* len);
void hxk_PktfilPktReleaseMetadata(hxk_Pkt* pkt);

#ifdef __cplusplus
}
#endif

#endif
