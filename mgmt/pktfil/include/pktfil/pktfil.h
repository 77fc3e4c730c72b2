/* The packet-filter library: a user-space process as the slow-path agent of
 * the per-vNIC filters that the hypervisor's packet-filter framework runs.
 * One byte stream per device carries the framework's messages
 * (pktfil/pktfil_msg.h); a shared-memory ring (pktfil/kerlan_shm.h) carries
 * packets. The library starts no thread: the caller's select loop drives
 * each device through the descriptor-set functions below. */
#ifndef PKTFIL_PKTFIL_H
#define PKTFIL_PKTFIL_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/select.h>

#include "pktfil/kerlan_shm.h"
#include "pktfil/pktfil_msg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A packet as filters see it: an opaque handle (a heap packet or a
 * shared-memory packet, told apart by the tag each starts with). */
typedef struct Pktfil_Pkt Pktfil_Pkt;
#define PKTFIL_SHM_PKT_KIND 0x00FDFD00u

/* A shared-memory packet: its pages' bytes are the 14-byte Ethernet header
 * Pktfil_ShmEthHdr, the packet header, the metadata, then the frame. */
#define PKTFIL_SHM_OVERHEAD 48u /* Ethernet header + packet header */
typedef struct PktfilShmPkt {
  uint32_t kind;
  PktfilPktHdr* hdr; /* first page + 14; null while fragment 0 is shorter than 48 */
  KerlanShmRing* ring;
  KerlanShmFragList frags;
} PktfilShmPkt;

typedef struct __attribute__((packed)) Pktfil_ShmEthHdr {
  uint8_t dst[6];
  uint8_t src[6];
  uint16_t etherType; /* 0xDFDF, network order */
} Pktfil_ShmEthHdr;
extern const Pktfil_ShmEthHdr Pktfil_ShmEthHdrTemplate;

/* One hosted filter; the handle the agent is given is a pointer to it. */
typedef struct PktfilFilter {
  uint32_t id; /* 0: the slot is free */
  void* priv;
  uint32_t destroying;
  char name[PKTFIL_FILTER_NAME_LEN];
  uint32_t registered; /* told to the filter ioctl device */
  PktfilFilterConfig config;
} PktfilFilter;

/* The agent's nine callbacks, all required. */
typedef Pktfil_Status (*Pktfil_CreateFilterFn)(PktfilFilter* filter, void** priv, PktfilDevice* device);
typedef Pktfil_Status (*Pktfil_DestroyFilterFn)(void* priv);
typedef Pktfil_Status (*Pktfil_SavedStateLengthFn)(void* priv, uint32_t* length);
/* `length`: in the room of `buffer`, out the bytes written. */
typedef Pktfil_Status (*Pktfil_SaveStateFn)(void* priv, void* buffer, uint32_t* length);
typedef Pktfil_Status (*Pktfil_RestoreStateFn)(void* priv, const void* data, uint32_t length);
/* The filter owns the packet from the call on. */
typedef void (*Pktfil_ProcessPktFn)(void* priv, Pktfil_Pkt* pkt, uint8_t code, PktfilDevice* device);
typedef void (*Pktfil_FilterIoctlFn)(void* priv, uint16_t msgId, const void* data, uint32_t length,
                                     PktfilDevice* device);
typedef void (*Pktfil_SlowPathIoctlFn)(uint16_t msgId, const void* data, uint32_t length, PktfilDevice* device);
typedef void (*Pktfil_ConfigChangedFn)(void* priv);
typedef struct Pktfil_Callbacks {
  Pktfil_CreateFilterFn createFilter;
  Pktfil_DestroyFilterFn destroyFilter;
  Pktfil_SavedStateLengthFn savedStateLength;
  Pktfil_SaveStateFn saveState;
  Pktfil_RestoreStateFn restoreState;
  Pktfil_ProcessPktFn processPkt;
  Pktfil_FilterIoctlFn filterIoctl;
  Pktfil_SlowPathIoctlFn slowPathIoctl;
  Pktfil_ConfigChangedFn configChanged;
} Pktfil_Callbacks;

/* Completions of the agent's ioctl requests: status 0 with the reply's data,
 * 1 on expiry and 11 on teardown or channel failure, both without data. */
typedef void (*Pktfil_FilterIoctlDoneFn)(void* priv, void* userData, const void* data, uint32_t length,
                                         Pktfil_Status status);
typedef void (*Pktfil_SlowPathIoctlDoneFn)(void* userData, const void* data, uint32_t length,
                                           Pktfil_Status status);

/* A request waiting for its reply; entry 0 is the keepalive echo's. */
#define PKTFIL_PENDING_MAX 128
typedef struct PktfilPending {
  uint32_t replyType; /* 0: free */
  uint16_t msgId;     /* 0: free */
  PktfilFilter* filter;
  union {
    Pktfil_FilterIoctlDoneFn filterDone;
    Pktfil_SlowPathIoctlDoneFn slowPathDone;
  };
  void* userData;
  int32_t msLeft;
} PktfilPending;

#define PKTFIL_DEV_PATH_LEN 80
struct PktfilDevice {
  uint32_t active;
  int32_t id; /* -1: the slot is free; second word, as in a device asked */
  uint32_t connectable;
  int32_t shmFd;
  int32_t sock;
  int32_t recvFlags, sendFlags;
  uint32_t sentBytes; /* of the send queue's head */
  /* The message being received. */
  uint8_t rxHdr[8];
  uint32_t rxHdrGot, rxMsgGot;
  PktfilMsg* rxMsg;
  uint32_t hdrSize;
  uint64_t lastTickMs;
  uint32_t firstTick;
  uint16_t lastMsgId;
  uint64_t tokenWord, tokenRegistrationId; /* the faulter token */
  uint64_t registrationId;
  uint32_t filterSlots, filterMask;
  PktfilFilter* filters;
  int32_t gricomId;
  uint32_t maxMessage;
  int32_t sendError, recvError;
  int32_t retryMs;
  uint32_t echoCounter;
  uint64_t lastEchoMs;
  char path[PKTFIL_DEV_PATH_LEN];
  KerlanShmRing ring;
  PktfilPending pending[PKTFIL_PENDING_MAX];
  uint32_t pendingInUse;
  /* The send queue. */
  PktfilMsg* queueHead;
  PktfilMsg* queueTail;
  uint32_t queueCount;
  pthread_mutex_t queueMutex;
};

/* What Pktfil_InitDev is given: the second word is the device id. */
typedef struct Pktfil_DevRequest {
  uint32_t unused; /* callers pass 1 */
  uint32_t id;
} Pktfil_DevRequest;

#define PKTFIL_TRANSPORT_TCP 0u
#define PKTFIL_TRANSPORT_GRICOM 1u
#define PKTFIL_MAX_DEVICES 16
#define PKTFIL_API_VERSION_MAX 7u
#define PKTFIL_ADDR_TEXT_LEN 64
#define PKTFIL_KLIBDEV_LEN 256

/* The library's state, filled by Pktfil_Init. */
typedef struct Pktfil_Global {
  uint32_t protocolVersion;
  uint32_t numDevices;
  uint32_t apiVersion;
  uint32_t capabilities; /* of the last registration reply */
  int32_t devicesUsed;
  int32_t logLevel;
  FILE* log;
  uint32_t logMsgs, logPkts;
  Pktfil_Callbacks callbacks;
  uint32_t transport; /* PKTFIL_TRANSPORT_*; Pktfil_Init sets gricom */
  char klibPath[PKTFIL_KLIBDEV_LEN];
  int32_t klibFd;
  char ipText[PKTFIL_ADDR_TEXT_LEN];
  uint32_t ip; /* network order */
  char portText[PKTFIL_ADDR_TEXT_LEN];
  uint16_t port;
  uint32_t initialized;
  uint32_t rcvbuf;
  uint32_t useShm, useBridge;
  char agentName[PKTFIL_AGENT_NAME_LEN];
  PktfilDevice* devices;
} Pktfil_Global;
extern Pktfil_Global Pktfil_g;

/* Set-up. */
Pktfil_Status Pktfil_Init(const char* agentName, const Pktfil_Callbacks* callbacks, uint32_t apiVersion);
Pktfil_Status Pktfil_Cleanup(void);
Pktfil_Status Pktfil_InitDev(const Pktfil_DevRequest* asked, PktfilDevice** out);
void Pktfil_InitializeDevice(PktfilDevice* device, uint32_t id);
/* Takes a device or a device asked: both keep the id in their second word. */
Pktfil_Status Pktfil_GetDevId(const void* deviceOrRequest, uint32_t* out);
uint32_t Pktfil_GetDevCapabilities(void);
Pktfil_Status Pktfil_GetPktStatsInfo(PktfilDevice* device);
Pktfil_Status PktfilSendFaulterToken(const uint64_t token[2], PktfilDevice* device);

/* Driving a device from the caller's select loop. */
int Pktfil_AddReadyReadFdset(fd_set* set, int maxFd, PktfilDevice* device);
int Pktfil_AddReadyWriteFdset(fd_set* set, int maxFd, PktfilDevice* device);
Pktfil_Status Pktfil_GetTimeoutMS(int proposedMs, PktfilDevice* device, int* out);
Pktfil_Status Pktfil_ProcessSelectEvent(fd_set* readSet, fd_set* writeSet, int unused1, int unused2,
                                        PktfilDevice* device);
int PktfilChannelExceptionHandler(PktfilDevice* device);
void PktfilLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

/* The send queue; appending and flushing hold the device's mutex. */
void PktfilPendingMsgQueueInit(PktfilDevice* device);
void PktfilPendingMsgAdd(PktfilMsg* msg, PktfilDevice* device);
PktfilMsg* PktfilPendingMsgFirst(PktfilDevice* device);
int PktfilPendingMsgQueueEmpty(PktfilDevice* device);
/* The caller holds the mutex. */
void PktfilPendingMsgUnlink(PktfilMsg* msg, PktfilDevice* device);

/* Packets. */
Pktfil_Pkt* Pktfil_AllocPkt(uint32_t frameLen, PktfilDevice* device);
void Pktfil_FreePkt(Pktfil_Pkt* pkt);
Pktfil_Status Pktfil_SendPkt(PktfilFilter* filter, Pktfil_Pkt* pkt, uint8_t code, PktfilDevice* device);
uint32_t Pktfil_GetPktLen(const Pktfil_Pkt* pkt);
Pktfil_Status Pktfil_SetPktLen(Pktfil_Pkt** pkt, uint32_t frameLen, PktfilDevice* device);
void* Pktfil_GetPktMetadata(Pktfil_Pkt* pkt);
uint32_t Pktfil_GetPktMetadataLen(const Pktfil_Pkt* pkt);
Pktfil_Status Pktfil_SetPktMetadataLen(Pktfil_Pkt** pkt, uint32_t metaLen, PktfilDevice* device);
uint32_t Pktfil_GetPktFragCount(const Pktfil_Pkt* pkt);
Pktfil_Status Pktfil_GetPktFragAddressAndLength(Pktfil_Pkt* pkt, uint32_t index, void** addr, uint32_t* len);
void* Pktfil_GetPktFragDirectRange(Pktfil_Pkt* pkt, uint32_t offset, uint32_t length, uint32_t* avail);
int Pktfil_IsMustCsum(const Pktfil_Pkt* pkt);
int Pktfil_IsMustTso(const Pktfil_Pkt* pkt);
void Pktfil_SetMustCsum(Pktfil_Pkt* pkt);
void Pktfil_ClearMustCsum(Pktfil_Pkt* pkt);
void Pktfil_SetMustTso(Pktfil_Pkt* pkt, uint16_t mss);
void Pktfil_ClearMustTso(Pktfil_Pkt* pkt);
uint32_t Pktfil_GetTsoMss(const Pktfil_Pkt* pkt);

/* Requests and replies of the agent. */
Pktfil_Status Pktfil_SendFilterIoctlRequest(PktfilFilter* filter, const void* data, size_t length,
                                            Pktfil_FilterIoctlDoneFn done, void* userData, int timeoutMs,
                                            PktfilDevice* device);
Pktfil_Status Pktfil_SendSlowPathIoctlRequest(const void* data, size_t length, Pktfil_SlowPathIoctlDoneFn done,
                                              void* userData, int timeoutMs, PktfilDevice* device);
Pktfil_Status Pktfil_SendFilterIoctlReply(PktfilFilter* filter, uint16_t msgId, const void* data, size_t length,
                                          PktfilDevice* device);
Pktfil_Status Pktfil_SendSlowPathIoctlReply(uint16_t msgId, const void* data, size_t length,
                                            PktfilDevice* device);

/* What a hosted filter was created with. Texts are copied NUL-terminated:
 * 4 with the copy cut short when they do not fit. */
Pktfil_Status Pktfil_GetName(PktfilFilter* filter, char* dst, size_t size);
/* 10 for an endpoint that is not a vNIC; 8 when no VM UUID was given. */
Pktfil_Status Pktfil_GetDrammUuid(PktfilFilter* filter, char* dst, size_t size);
Pktfil_Status Pktfil_GetVnicIndex(PktfilFilter* filter, uint32_t* out);
Pktfil_Status Pktfil_GetEndPointType(PktfilFilter* filter, uint32_t* out);
Pktfil_Status Pktfil_GetFailurePolicy(PktfilFilter* filter, uint32_t* out);
uint32_t Pktfil_GetFilterID(PktfilFilter* filter);
/* 3 for a parameter that is empty. */
Pktfil_Status Pktfil_GetConfigParameter(PktfilFilter* filter, uint8_t index, char* dst, size_t size);

#ifdef __cplusplus
}
#endif

#endif
