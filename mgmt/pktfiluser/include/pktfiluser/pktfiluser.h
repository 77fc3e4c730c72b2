/* The service packet library: the packet-filter agent inside the deep
 * packet inspection daemon. One context per filter the hypervisor creates,
 * found by key in the filter map, and the daemon's logging hooks. */
#ifndef PKTFILUSER_PKTFILUSER_H
#define PKTFILUSER_PKTFILUSER_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "pktfil/pktfil.h"

#define PKTFILUSER_TAG 0x57464b50u /* "PKFW" as it lies in memory */
#define PKTFILUSER_STATE_LEN 17u
#define PKTFILUSER_NAME_LEN 100u
#define PKTFILUSER_UUID_LEN 128u
#define PKTFILUSER_LIST_ROOM 10000u
#define PKTFILUSER_LIST_MAX 9999u
#define PKTFILUSER_NO_VNIC 0xFFFFFFFFu
#define PKTFILUSER_AGENT "talvor-sfw"
#define PKTFILUSER_ACTION_DROP 10u

#ifdef __cplusplus
extern "C" {
#endif

/* A filter as the daemon reads it (get_filter): the layout is fixed. */
typedef struct PktfilUserFilter {
  uint32_t tag;
  PktfilFilter* filter;
  PktfilDevice* device;
  uint8_t state[PKTFILUSER_STATE_LEN];
  char name[PKTFILUSER_NAME_LEN];
  char vmUuid[PKTFILUSER_UUID_LEN];
  uint32_t endpointType;
  uint32_t vnicIndex;
  uint64_t sequence; /* filterCount after its increment at creation */
} PktfilUserFilter;

/* The daemon's logger: level 1 information, 2 error, 3 debug. */
typedef void (*PktfilUserLogFn)(uint32_t level, const char* text);

/* What the daemon is given with each packet; it ends the packet with
 * SendPkt or PktFree. Bytes 10 to 15 and 32 to 43 are not set. */
typedef struct PktfilUserPktNotice {
  uint64_t key; /* the filter's */
  uint8_t code;
  uint8_t action;
  uint8_t unset0[6];
  Pktfil_Pkt* packet;
  uint64_t stateId;
  uint8_t unset1[12];
  uint32_t deviceId;
} PktfilUserPktNotice;

/* A packet's way back, and the entry of the producer-consumer rings. */
typedef struct PktfilUserPktDesc {
  uint64_t base; /* of the packet area in the process holding the descriptor */
  int32_t slot;
  int32_t offset; /* of the packet bytes from the base */
  uint32_t length;
  uint32_t code;
  uint8_t meta1;
  uint8_t pad0[7];
  Pktfil_Pkt* packet; /* valid in the producing process */
  uint64_t key;
  uint8_t action; /* PKTFILUSER_ACTION_DROP: dropped when released */
  uint8_t userServices;
  uint8_t pad1[6];
  uint64_t stateId;
  uint32_t idsRuleId;
  uint32_t meta31;
  uint64_t idsProfileId[2];
  uint8_t meta35[16];
} PktfilUserPktDesc;

typedef void (*PktfilUserPacketFn)(void* object, PktfilUserPktNotice* notice);
/* Follows every notice, and every turn of a device's loop. */
typedef void (*PktfilUserDataPathFn)(void* object, uint32_t deviceId);

/* One packet-filter device the service runs, with its thread. */
typedef struct PktfilUserDev {
  uint32_t id;
  pthread_t thread;
  PktfilDevice* device;
} PktfilUserDev;

#ifdef __cplusplus
class FilterMap;
#else
typedef struct FilterMap FilterMap;
#endif

extern FilterMap* fmap;
extern void* obj;
extern PktfilUserPacketFn ptrcb;
extern PktfilUserDataPathFn dpcb;
extern void* dpob;
extern int32_t running_;
extern int32_t selectEventLoopError;
extern PktfilUserDev* devList;
extern uint32_t devCount;
extern PktfilUserFilter** filterList;
extern uint32_t filterListCount;
extern uint64_t filterCount;
extern PktfilUserLogFn Log_PKFU;
extern uint64_t pktFreedCount, pktFreedCountError, pktFreedCountCopy, pktOutCount;

/* Runs the agent "agentName" until stopped (0), or until its channel
 * cannot be set up (0 after two attempts; Pktfil_Init's status when that
 * fails). */
int start_pelix_service_libpktfiluser(const char* agentName, PktfilUserPacketFn callback, void* object);
void stop_pelix_service(void);
void dp_update_thread_connect(PktfilUserDataPathFn callback, void* object);
/* Sets up every listed device and starts its thread: 0 or -1. */
int initDevChannel(void);

FilterMap* get_filtermap(void);
void destroy_filtermap(FilterMap* map);
void insert_filter(FilterMap* map, uint64_t key, size_t length, PktfilUserFilter* context);
void remove_filter(FilterMap* map, uint64_t key, size_t length);
PktfilUserFilter* get_filter(FilterMap* map, uint64_t key);
uint64_t get_filter_hash(uint64_t address);

/* At most 255 characters each, to Log_PKFU at levels 1, 2 and 3. */
void info_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void error_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void debug_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
/* To standard error when the level is 5 or less. */
void Log1(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

/* The daemon's end of a packet: injected back (flag is the action) or
 * dropped, or forwarded to a consumer. -1 for a key no filter has, the
 * packet staying the caller's. */
int SendPkt(uint64_t key, uint32_t flag, uint32_t code, Pktfil_Pkt* packet);
/* Counts the reason (0 done, 3 dropped after release, others errors) and
 * frees the packet. */
void PktFree(Pktfil_Pkt* packet, uint32_t reason);
/* Action 10 drops the packet; otherwise it is injected through its filter.
 * -1 for a key no filter has (the packet not freed). */
int ReleasePkt(PktfilUserPktDesc* descriptor);
/* Where a packet's visit ends: forwarded when asked and a consumer is
 * there, else released. 0 or -1. */
int DoneWithPkt(PktfilUserPktDesc* descriptor);
uint32_t GetPktLen(const Pktfil_Pkt* packet);

/* Contiguous access to a packet's frame bytes: in place when the range lies
 * in one fragment, else copied into the context's buffer. */
typedef struct PktfilUserDirectContext {
  uint8_t* direct;
  uint32_t directOffset;
  uint32_t directLength;
  uint8_t* buffer;
  uint32_t bufferSize;
  uint32_t copiedOffset;
  uint32_t copiedLength;
} PktfilUserDirectContext;
void DirectContextInit(PktfilUserDirectContext* context, void* buffer, uint32_t size);
void* PktDirectRef(Pktfil_Pkt* packet, uint32_t offset, uint32_t length, PktfilUserDirectContext* context);
/* Null when the range is not contiguous in the packet. */
void* GetPktDirectRef(Pktfil_Pkt* packet, uint32_t offset, uint32_t length);
void* GetPktBuf(Pktfil_Pkt* packet, void* buffer, uint32_t size, uint32_t length);
/* Length 0: to the end of the frame. 0 or 11. */
Pktfil_Status CopyPacketData(void* dst, Pktfil_Pkt* packet, uint32_t offset, uint32_t length);
Pktfil_Status CopyPacket(Pktfil_Pkt* dst, Pktfil_Pkt* src, uint32_t length);
/* The sum of a TCP segment's two port fields; 0 for other frames, 11 for a
 * TCP header cut short. */
uint32_t GetHash(Pktfil_Pkt* packet);

PktfilUserFilter* LookupFilter(const char* uuid, uint32_t vnicIndex);
void UpdateFilterConfiguration(PktfilUserFilter* context);

uint64_t GetPktFreeCount(void);
uint64_t GetPktFreeCountError(void);
uint64_t GetPktFreeCountCopy(void);
uint64_t GetPktOutCount(void);

void hexDump(const void* data, int length);
/* The descriptor as one line of text (at most 255 characters), logged at
 * the debug level. */
void PrintPktDesc(const PktfilUserPktDesc* descriptor);

#ifdef __cplusplus
}
#endif

#endif
