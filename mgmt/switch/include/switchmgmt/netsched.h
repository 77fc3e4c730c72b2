/* A switch's network resource pools in its property store: the pool list,
 * each pool's scheduling configuration (copied onto every uplink port) and
 * the scheduler's on/off flag. Every operation names the switch by alias;
 * lists handed out are freed with NetSched_FreeMemory. */
#ifndef SWITCHMGMT_NETSCHED_H
#define SWITCHMGMT_NETSCHED_H

#include <stdbool.h>
#include <stdint.h>

#include "switchmgmt/hxk_helpers.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NETSCHED_POOL_ID_LEN 128

typedef struct __attribute__((packed)) NetSchedResourcePool {
  char poolId[NETSCHED_POOL_ID_LEN];
  uint8_t reserved[72];
} NetSchedResourcePool;
typedef struct __attribute__((packed)) NetSchedResourcePoolList {
  uint32_t count;
  NetSchedResourcePool pools[];
} NetSchedResourcePoolList;

/* Which fields of a configuration an update copies. */
#define NETSCHED_CFG_PRIORITY_TAG 0x2
#define NETSCHED_CFG_RESERVATION 0x4
#define NETSCHED_CFG_SHARES 0x8
#define NETSCHED_CFG_LIMIT 0x10
#define NETSCHED_CFG_QUEUE_DEPTH 0x20
typedef struct __attribute__((packed)) NetSchedResourcePoolCfg {
  char poolId[NETSCHED_POOL_ID_LEN];
  uint8_t priorityTag;
  uint32_t reservation;
  uint8_t reserved[67];
  uint32_t shares;
  int32_t limit;
  uint32_t queueDepth;
} NetSchedResourcePoolCfg;
typedef struct __attribute__((packed)) NetSchedResourcePoolCfgList {
  uint32_t count;
  NetSchedResourcePoolCfg cfgs[];
} NetSchedResourcePoolCfgList;

HXK_ReturnStatus NetSched_GetSwitchResourcePoolsList(const char *alias, NetSchedResourcePoolList **out);
/* HXK_EXISTS for a pool already listed. */
HXK_ReturnStatus NetSched_AddSwitchResourcePools(const char *alias, const NetSchedResourcePoolList *add);
/* HXK_NOT_FOUND, with nothing written, for a pool not listed. */
HXK_ReturnStatus NetSched_RemoveSwitchResourcePools(const char *alias, const NetSchedResourcePoolList *remove);
HXK_ReturnStatus NetSched_ClearSwitchResourcePoolsList(const char *alias);
HXK_ReturnStatus NetSched_GetSwitchResourcePoolsConfig(const char *alias, NetSchedResourcePoolCfgList **out);
/* masks[j] names the fields of cfg->cfgs[j] an existing pool takes. */
HXK_ReturnStatus NetSched_SetSwitchResourcePoolsConfig(const char *alias, const NetSchedResourcePoolCfgList *cfg,
                                                       const int32_t *masks);
HXK_ReturnStatus NetSched_ClearSwitchResourcePoolsConfig(const char *alias);
HXK_ReturnStatus NetSched_PushSwitchResourcePoolsConfigToUplinkZVPorts(const char *alias);
HXK_ReturnStatus NetSched_GetActive(const char *alias, bool *active);
HXK_ReturnStatus NetSched_SetActive(const char *alias, uint8_t active);
void NetSched_FreeMemory(void *value);

#ifdef __cplusplus
}
#endif

#endif
