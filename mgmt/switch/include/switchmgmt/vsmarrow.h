/* Typed access to the switch's properties: per port, per switch on this host
 * and per switch (global). Each operation names the switch by its alias,
 * resolves it in the switch snapshot to the switch id and reads or writes
 * the host's property store with it. Values handed out (the VLAN policy, the
 * PVLAN map, the logical-switch teaming table) are released with
 * VSMARROW_FreeMemory. */
#ifndef SWITCHMGMT_VSMARROW_H
#define SWITCHMGMT_VSMARROW_H

#include <stdbool.h>
#include <stdint.h>

#include "switchmgmt/hxk_helpers.h"
#include "switchmgmt/vs_props.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VS_OZNT_ON_MARROW70_VERSION 107u
#define VS_TEAM_OVERRIDE_LEN 81

/* Any property by key: the switch by alias (useAlias) or by switch id. A
 * read with propLen 0 answers the size; a shorter propLen HXK_NO_MEMORY. */
HXK_ReturnStatus VSMARROW_GetPortProp(const char *alias, const char *portId, const char *key, GNSQuery *query,
                                      const char *switchId, bool useAlias);
HXK_ReturnStatus VSMARROW_GetHostProp(const char *alias, const char *key, GNSQuery *query, const char *switchId,
                                      bool useAlias);
HXK_ReturnStatus VSMARROW_GetGlobProp(const char *alias, const char *key, GNSQuery *query, const char *switchId,
                                      bool useAlias);
HXK_ReturnStatus VSMARROW_SetPortProp(const char *alias, const char *portId, const char *key, const void *value,
                                      uint32_t length, const char *switchId, bool useAlias);
HXK_ReturnStatus VSMARROW_SetHostProp(const char *alias, const char *key, const void *value, uint32_t length,
                                      const char *switchId, bool useAlias);
HXK_ReturnStatus VSMARROW_SetRuntimeHostProp(const char *alias, const char *key, const void *value, uint32_t length,
                                             const char *switchId, bool useAlias);
HXK_ReturnStatus VSMARROW_SetGlobProp(const char *alias, const char *key, const void *value, uint32_t length,
                                      const char *switchId, bool useAlias);
HXK_ReturnStatus VSMARROW_ClearPortProp(const char *alias, const char *portId, const char *key, const char *switchId,
                                        bool useAlias);
HXK_ReturnStatus VSMARROW_ClearHostProp(const char *alias, const char *key, const char *switchId, bool useAlias);
HXK_ReturnStatus VSMARROW_ClearGlobProp(const char *alias, const char *key, const char *switchId, bool useAlias);

/* Teaming. */
HXK_ReturnStatus VSMARROW_GetTeamingPolicyFromMARROWID(const char *switchId, VSTeamPolicy *out);
HXK_ReturnStatus VSMARROW_GetTeamingPolicy(const char *alias, VSTeamPolicy *out);
HXK_ReturnStatus VSMARROW_SetTeamingPolicy(const char *alias, const VSTeamPolicy *policy);
HXK_ReturnStatus VSMARROW_ClearTeamingPolicy(const char *alias);
HXK_ReturnStatus VSMARROW_GetPortTeamingPolicy(const char *alias, const char *portId, VSTeamPolicy *out);
HXK_ReturnStatus VSMARROW_SetPortTeamingPolicy(const char *alias, const char *portId, const VSTeamPolicy *policy);
HXK_ReturnStatus VSMARROW_ClearPortTeamingPolicy(const char *alias, const char *portId);
HXK_ReturnStatus VSMARROW_GetPortTeamingOverride(const char *alias, const char *portId, char out[81]);
HXK_ReturnStatus VSMARROW_SetPortTeamingOverride(const char *alias, const char *portId, const char *uplink);
HXK_ReturnStatus VSMARROW_ClearPortTeamingOverride(const char *alias, const char *portId);
HXK_ReturnStatus VSMARROW_GetLSTeamingPolicyTableFromMARROWID(const char *switchId, LSTeamTable **out);
HXK_ReturnStatus VSMARROW_GetLSTeamingPolicyTable(const char *alias, LSTeamTable **out);
HXK_ReturnStatus VSMARROW_SetLSTeamingPolicy(const char *alias, const LSTeamTable *table);
HXK_ReturnStatus VSMARROW_ClearLSTeamingPolicy(const char *alias);
HXK_ReturnStatus VSMARROW_GetPortLSTeamingPolicyName(const char *alias, const char *portId, char out[136]);
HXK_ReturnStatus VSMARROW_SetPortLSTeamingPolicy(const char *alias, const char *portId, const char *name);
HXK_ReturnStatus VSMARROW_ClearPortLSTeamingPolicy(const char *alias, const char *portId);

/* VLANs and port security. */
HXK_ReturnStatus VSMARROW_GetPortVLANPolicy(const char *alias, const char *portId, VSPortVlanPolicy **policy,
                                            uint32_t *priority);
HXK_ReturnStatus VSMARROW_SetPortVLANPolicy(const char *alias, const char *portId, uint16_t vlanId, int32_t priority,
                                            bool guestTagging, bool pvlan, const hxk_GNSPortVIDRange *ranges,
                                            uint16_t numRanges);
HXK_ReturnStatus VSMARROW_ClearPortVLANPolicy(const char *alias, const char *portId);
HXK_ReturnStatus VSMARROW_GetPortNestedVLANTagging(const char *alias, const char *portId, bool *out);
HXK_ReturnStatus VSMARROW_SetPortNestedVLANTagging(const char *alias, const char *portId, bool enabled);
HXK_ReturnStatus VSMARROW_GetPrivateVLANMap(const char *alias, VSPvlanMapEntry **entries, uint32_t *count);
HXK_ReturnStatus VSMARROW_SetPrivateVLANMap(const char *alias, const VSPvlanMapEntry *entries, uint32_t count);
HXK_ReturnStatus VSMARROW_GetPortSecurity(const char *alias, const char *portId, uint32_t *flags);
HXK_ReturnStatus VSMARROW_SetPortSecurity(const char *alias, const char *portId, const uint32_t *flags);

/* The extra Ethernet filter, the sink port and the transmit uplink. */
HXK_ReturnStatus VSMARROW_GetExtraEthFilter(const char *alias, const char *portId, VSExtraEthFilter *out);
HXK_ReturnStatus VSMARROW_SetExtraEthFilter(const char *alias, const char *portId, const VSExtraEthFilter *filter);
HXK_ReturnStatus VSMARROW_ClearExtraEthFilter(const char *alias, const char *portId);
HXK_ReturnStatus VSMARROW_IsSinkPortEnabled(const char *alias, const char *portId, bool *out);
HXK_ReturnStatus VSMARROW_ConfigureSinkPort(const char *alias, const char *portId, bool enable);
HXK_ReturnStatus VSMARROW_GetTxUplinkAlways(const char *alias, const char *portId, bool *out);
HXK_ReturnStatus VSMARROW_SetTxUplinkAlways(const char *alias, const char *portId, bool always);

/* MAC learning and multicast filtering. */
HXK_ReturnStatus VSMARROW_GetPortMACLearning(const char *alias, const char *portId, VSPMACLearning *out);
HXK_ReturnStatus VSMARROW_SetPortMACLearning(const char *alias, const char *portId, const VSPMACLearning *learning);
HXK_ReturnStatus VSMARROW_GetMACLearning(const char *alias, VSPropMACLearning *out);
HXK_ReturnStatus VSMARROW_SetMACLearning(const char *alias, const VSPropMACLearning *learning);
HXK_ReturnStatus VSMARROW_ClearMACLearning(const char *alias);
HXK_ReturnStatus VSMARROW_GetLearnStatic(const char *alias, bool *out);
HXK_ReturnStatus VSMARROW_SetLearnStatic(const char *alias, bool learnStatic);
HXK_ReturnStatus VSMARROW_ClearLearnStatic(const char *alias);
HXK_ReturnStatus VSMARROW_GetMcastFilterMode(const char *alias, uint32_t *mode);
HXK_ReturnStatus VSMARROW_SetMcastFilterMode(const char *alias, uint32_t mode);

/* A switch made with its portset ("vswitch", numPorts or 128 ports), its
 * alias, version, opacity and portset name recorded, its uplinks
 * ("uplink%d") and plain ports ("port%d") added; a null switchId derives
 * one from the alias, a null portset takes the alias. A failing step undoes
 * the ones before it. Destroying takes the switch off its portset, removes
 * it and destroys the portset. */
HXK_ReturnStatus VSMARROW_CreateVSwitch(const char *alias, const char *switchId, const char *portset, uint32_t version,
                                        bool opaque, uint32_t numPorts, uint32_t numUplinks, uint32_t numPlainPorts);
HXK_ReturnStatus VSMARROW_DestroyVSwitch(const char *alias);

/* Ports added to the switch with their defaults (alias, connect id, not
 * blocked, zero statistics, no VLAN); removed. */
HXK_ReturnStatus VSMARROW_AddZVPort(const char *alias, const char *portId, uint32_t connectId);
HXK_ReturnStatus VSMARROW_AddOpaqueZVPort(const char *alias, const char *portId, const char *externalId);
HXK_ReturnStatus VSMARROW_RemoveZVPort(const char *alias, const char *portId);

/* The uplink lists, the names reordered so name i is the one port i
 * carries; HXK_FAILURE for lists that disagree. Clearing leaves the ports. */
HXK_ReturnStatus VSMARROW_GetSwitchUplinkPorts(const char *alias, VSUplinkPorts **names, VSUplinkPortIds **ids);
HXK_ReturnStatus VSMARROW_ClearSwitchUplinkPorts(const char *alias);
/* The ports of the id list made (trunks), then both lists stored; a failing
 * step undoes the ones before it. */
HXK_ReturnStatus VSMARROW_SetSwitchUplinkPorts(const char *alias, const VSUplinkPorts *names, const VSUplinkPortIds *ids);
/* n uplinks "uplink0".. each its own port. */
HXK_ReturnStatus SetNumSwitchUplinkPortsByUUID(const char *switchId, uint32_t n);
/* One uplink more, its port named as the uplink; HXK_EXISTS for a port there. */
HXK_ReturnStatus VSMARROW_AddSwitchUplinkPort(const char *alias, const char *name);
/* The uplink a port carries, and the port; success when either list lacks it. */
HXK_ReturnStatus VSMARROW_RemoveSwitchUplinkPort(const char *alias, const char *portId);

/* Mirror sessions of a port, or of the uplinks when portId is empty. */
HXK_ReturnStatus VSMARROW_GetZVMirrorSessions(const char *alias, const char *portId, ZVMirrorSessionTable **out);
HXK_ReturnStatus VSMARROW_ClearZVMirrorSessions(const char *alias, const char *portId);
/* Sessions whose entity counts disagree with the table are HXK_BAD_PARAM; a
 * session id already in the table HXK_EXISTS. */
HXK_ReturnStatus VSMARROW_AppendZVMirrorSessions(const char *alias, const char *portId,
                                                 const ZVMirrorSessionTable *add);
HXK_ReturnStatus VSMARROW_RemoveZVMirrorSession(const char *alias, const char *portId, const char *sid);

/* Ports and names. */
HXK_ReturnStatus VSMARROW_ZvPortIDToPortIDFromMARROWID(const char *switchId, const char *portId, uint32_t *out);
HXK_ReturnStatus VSMARROW_ZvPortIDToPortID(const char *alias, const char *portId, uint32_t *out);
HXK_ReturnStatus VSMARROW_GetAliasFromPortset(const char *portset, char alias[128]);
/* The MTU of the switch's portset in the kernel. Setting it (1280 to 9000)
 * sets the portset's physical uplinks too, then records it; a failing step
 * puts back what was changed. */
HXK_ReturnStatus VSMARROW_GetMTU(const char *alias, uint32_t *mtu);
HXK_ReturnStatus VSMARROW_SetMTU(const char *alias, uint32_t mtu);
void VSMARROW_FreeMemory(void *value);

#ifdef __cplusplus
}
#endif

#endif
