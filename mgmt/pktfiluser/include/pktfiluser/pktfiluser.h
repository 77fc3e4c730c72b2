/* The service packet library: the packet-filter agent inside the deep
 * packet inspection daemon. One context per filter the hypervisor creates,
 * found by key in the filter map, and the daemon's logging hooks. */
#ifndef PKTFILUSER_PKTFILUSER_H
#define PKTFILUSER_PKTFILUSER_H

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

#ifdef __cplusplus
class FilterMap;
#else
typedef struct FilterMap FilterMap;
#endif

extern FilterMap* fmap;
extern PktfilUserFilter** filterList;
extern uint32_t filterListCount;
extern uint64_t filterCount;
extern PktfilUserLogFn Log_PKFU;
extern uint64_t pktFreedCount, pktFreedCountError, pktFreedCountCopy, pktOutCount;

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

PktfilUserFilter* LookupFilter(const char* uuid, uint32_t vnicIndex);
void UpdateFilterConfiguration(PktfilUserFilter* context);

uint64_t GetPktFreeCount(void);
uint64_t GetPktFreeCountError(void);
uint64_t GetPktFreeCountCopy(void);
uint64_t GetPktOutCount(void);

void hexDump(const void* data, int length);

#ifdef __cplusplus
}
#endif

#endif
