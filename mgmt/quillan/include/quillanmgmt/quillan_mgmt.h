/* The enhanced fast path through its device "/dev/quillan": each call checks
 * its arguments, packs a small request and issues one command. Replies are
 * the module's and pass through in the caller's buffers. Results are 0 or a
 * positive errno: 22 for a failed check (before the device is opened), 27
 * with the length the reply needs at *outLen when the buffer is too small. */
#ifndef QUILLANMGMT_QUILLAN_MGMT_H
#define QUILLANMGMT_QUILLAN_MGMT_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUILLAN_DEVICE_PATH "/dev/quillan"

int quillan_command(void *in, uint32_t inLen, void *out, uint32_t *outLen, uint32_t command);

int Quillan_Get_Switch_List(void *out, uint32_t *outLen);
int Quillan_Get_Port_List(uint32_t sw, void *out, uint32_t *outLen);
int Quillan_Get_Port_Stats(uint32_t sw, uint32_t port, void *out, uint32_t *outLen);
int Quillan_Get_Port_Stats_Slowpath(uint32_t sw, uint32_t port, void *out, uint32_t *outLen);
int Quillan_Dump_Port_MAC_Table(uint32_t sw, uint32_t port, void *out, uint32_t *outLen);
int Quillan_Dump_Switch_MAC_Table(uint32_t sw, void *out, uint32_t *outLen);
int Quillan_Get_Flow_Stats(uint32_t sw, const uint32_t *lcores, uint32_t count, uint32_t arg, void *out,
                           uint32_t *outLen);
int Quillan_Dump_Flow_Table(uint32_t sw, uint32_t table, uint32_t start, void *out, uint32_t *outLen, uint8_t flag);
int Quillan_Get_Port_Conf(uint32_t sw, uint32_t port, void *out, uint32_t *outLen);
int Quillan_Get_Port_Tx_Uplink(uint32_t sw, uint32_t port, void *out, uint32_t *outLen);
int Quillan_Get_Mirror_Conf(uint32_t sw, void *out, uint32_t *outLen);
int Quillan_Get_Uplink_Stats(uint32_t sw, uint32_t port, void *out, uint32_t *outLen);
int Quillan_Get_Uplink_Priv_Stats_Len(uint32_t sw, uint32_t port, void *out, uint32_t *outLen);
int Quillan_Get_Uplink_Priv_Stats(uint32_t sw, uint32_t port, void *out, uint32_t *outLen);
int Quillan_Get_Uplink_Queue_Stats(uint32_t sw, uint32_t port, uint16_t queue, bool flag, void *out,
                                   uint32_t *outLen);
int Quillan_Get_Panic_On_Tx_Hang(uint32_t sw, uint32_t *out);
int Quillan_Get_Port_TesQ_Info(uint32_t sw, uint32_t port, void *out, uint32_t *outLen);
int Quillan_List_Dev_Affinity(void *out, uint32_t *outLen);
int Quillan_GetLBWeights(void *out);
int Quillan_DumpLBSnapshot(const void *in, void *out, uint32_t *outLen);
int Quillan_GetCurrentLBData(const void *in, uint32_t inLen, uint32_t out[6]);
int Quillan_GetSwitchNUMATeam(const void *in, uint32_t inLen, uint8_t *out);
int Quillan_GetSwitchBurstSize(const char *name, uint32_t *out);
int Quillan_Dump_LB_PortStats(uint32_t sw, void *out, uint32_t *outLen);
int Quillan_GetLRO(uint8_t first, uint32_t second, uint32_t third, uint32_t *out);
int Quillan_Get_FPO_Stats(uint32_t sw, const uint32_t *lcores, uint32_t count, void *out, uint32_t *outLen);
int Quillan_Get_FPO_Uplink_Status(uint32_t sw, uint32_t port, void *out, uint32_t *outLen);
int Quillan_Get_Flow_Timeout(uint32_t *out);
int Quillan_Get_LCore_ID_Bitmap(uint32_t sw, uint64_t *out);

int Quillan_Migrate_Port(uint32_t sw, uint32_t port, uint32_t a, uint32_t b, bool flag);
int Quillan_Unpin_Port(uint32_t sw, uint32_t port, bool flag);
int Quillan_Set_Port_Tx_Uplink(uint32_t sw, uint32_t port, uint8_t mode, uint8_t count, const uint32_t *uplinks);
int Quillan_Reset_Port(uint32_t sw, uint32_t port);
int Quillan_Set_Uplink_MAC_Learn(uint32_t uplink, bool learn);
int Quillan_Clear_Port_MAC_Table(uint32_t sw, uint32_t port);
int Quillan_Clear_Switch_MAC_Table(uint32_t sw);
int Quillan_MAC_Entry_Ops(uint32_t sw, uint32_t port, const uint8_t mac[6], uint16_t vlan, bool add);
int Quillan_Clear_Switch_Flow_Table(uint32_t sw);
int Quillan_Enable_Switch_Flow_Cache(uint32_t sw, uint32_t enable);
int Quillan_Set_Panic_On_Tx_Hang(uint32_t sw, uint32_t panic);
int Quillan_Set_Dev_Affinity(const char *device, uint32_t affinity);
int Quillan_SetLBWeights(const void *in);
int Quillan_ResetLBWeights(void);
int Quillan_SetLRO(uint8_t first, uint32_t second, uint32_t third, uint8_t value);
int Quillan_Set_Flow_Timeout(uint32_t timeout);
int Quillan_Init_Mbuf_Fastslabs(void);

#ifdef __cplusplus
}
#endif

#endif
