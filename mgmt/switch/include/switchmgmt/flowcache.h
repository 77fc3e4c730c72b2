/* The flow cache module through its device "/dev/fc": statistics, flows and
 * the invalidation table, flow removal and invalidation, the module's
 * options, and the switch properties that turn the cache on per port and
 * per portset. Buffers handed out are the caller's, freed with free; the
 * texts are the library's. Records the device shares come from the
 * module's header. */
#ifndef SWITCHMGMT_FLOWCACHE_H
#define SWITCHMGMT_FLOWCACHE_H

#include <stdint.h>

#include "ozn_fc.h"
#include "switchmgmt/hxk_helpers.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FC_DEVICE_PATH "/dev/fc"

typedef uint32_t FC_InvalHashKeyType;     /* FC_INVAL_HASH_KEY_TYPE_ */
typedef uint32_t FC_ConfigOptionTypeIOC;  /* FC_IOC_STATS_LEVEL, _LOG_LEVEL, _EXPR_TIME */
typedef uint32_t FC_MARROWPortEnableDir;  /* FC_PORT_DISABLE, FC_PORT_ENABLE_DIR_ */

/* Null on any failure. */
FC_CacheStats *FC_GetFlowCacheStats(void);
FC_HashStatsIOC *FC_GetFlowCacheHashStats(void);
FC_IOCInvalEntries *FC_GetInvalTableEntries(void);
/* The flows the filter selects, in a buffer for the most the device gives. */
FC_IOCFlows *FC_GetFlows(uint32_t sip, uint32_t dip, hxk_Bool isV6, uint32_t switchPort, const char *daddr,
                         uint32_t vni, uint32_t ether, uint32_t vlanid, uint32_t proto, const char *innerdaddr,
                         uint32_t tid);
void FC_RemoveFlows(uint32_t sip, uint32_t dip, hxk_Bool isV6, uint32_t switchPort, const char *daddr, uint32_t vni,
                    uint32_t ether, uint32_t vlanid, uint32_t proto, const char *innerdaddr, uint32_t tid);
void FC_InvalidateFCFlowEntry(uint32_t value, FC_InvalHashKeyType type);
HXK_ReturnStatus FC_InvalidateFlowsIoctl(void);
/* 0 on failure as for a stored 0. */
uint32_t FC_IOCGetConfigOption(FC_ConfigOptionTypeIOC type);
void FC_IOCSetConfigOption(FC_ConfigOptionTypeIOC type, uint32_t value);

/* The switch's properties, the switch named by alias. */
const char *FC_GetFlowCacheEnabled(const char *alias, const char *portId);
HXK_ReturnStatus FC_MARROWHXKPortDataGet(const char *alias, const char *portId, void **value);
HXK_ReturnStatus FC_MARROWHXKPortDataSet(const char *alias, const char *portId, const uint32_t *dir);
HXK_ReturnStatus FC_MARROWHXKHostDataGet(const char *alias, const char *key);
HXK_ReturnStatus FC_MARROWHXKHostDataSet(const char *alias, const char *key, hxk_Bool enable);
const char *FC_GetPortsetStatus(const char *alias);
const char *FC_GetPortsetMcastStatus(const char *alias);
void FC_SetHostProp(const char *alias, const char *key, hxk_Bool enable);
void FC_SetPortProp(const char *alias, const char *portId, FC_MARROWPortEnableDir dir);

#ifdef __cplusplus
}
#endif

#endif
