/* The rule-set C functions: create, root, destroy, empty and jump; counts,
 * names, summaries and pages of rules, rule statistics and balancer
 * entries; and the text of rule records. Copies are bounded by what the
 * caller offered room for. */
#ifndef LUMOFW_RULESET_API_H
#define LUMOFW_RULESET_API_H

#include "lumofw/lumofw.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FWRuleSetInfo_t {
  uint32_t count;
  uint32_t alignment;
  uint64_t realization; /* seconds since the host booted */
  uint64_t generation;
} FWRuleSetInfo_t;

FWStatus_t FW_CreateRuleSet(fwlibhandle_* h, marrow_port_* port, void* arg, FWRuleSetID_t name,
                            FWRuleSetID_t jumpto, uint32_t count, const FWRule_* rules);
FWStatus_t FW_SetRootRuleSet(fwlibhandle_* h, marrow_port_* port, void* arg, FWRuleSetID_t layer3,
                             FWRuleSetID_t layer2);
FWStatus_t FW_GetRootRuleSet(fwlibhandle_* h, marrow_port_* port, void* arg, FWRuleSetID_t* layer3,
                             FWRuleSetID_t* layer2, uint32_t* word);
FWStatus_t FW_ClearRootRuleSet(fwlibhandle_* h, marrow_port_* port, void* arg);
FWStatus_t FW_DestroyRuleSet(fwlibhandle_* h, marrow_port_* port, void* arg, FWRuleSetID_t name);
FWStatus_t FW_DestroyAllRuleSet(fwlibhandle_* h, marrow_port_* port, void* arg, uint32_t* word);
FWStatus_t FW_ClearRuleSet(fwlibhandle_* h, marrow_port_* port, void* arg, FWRuleSetID_t name, uint32_t* word);
FWStatus_t FW_SetRuleSetJump(fwlibhandle_* h, marrow_port_* port, void* arg, FWRuleSetID_t name,
                             FWRuleSetID_t jumpto);
FWStatus_t FW_GetRuleSetJump(fwlibhandle_* h, marrow_port_* port, void* arg, FWRuleSetID_t name,
                             FWRuleSetID_t* jumpto);
FWStatus_t FW_ClearRuleSetJump(fwlibhandle_* h, marrow_port_* port, void* arg, FWRuleSetID_t name);
FWStatus_t FW_GetRuleSetCount(fwlibhandle_* h, marrow_port_* port, void* arg, uint32_t* count);
FWStatus_t FW_GetRuleSetList(fwlibhandle_* h, marrow_port_* port, void* arg, uint32_t count, uint32_t start,
                             FWRuleSetID_t* names, uint32_t* returned);
FWStatus_t FW_GetRuleCountOfRuleSet(fwlibhandle_* h, marrow_port_* port, void* arg, FWRuleSetID_t name,
                                    uint32_t type, uint32_t* count);
FWStatus_t FW_GetRuleSetInfo(fwlibhandle_* h, marrow_port_* port, void* arg, FWRuleSetID_t name,
                             FWRuleSetInfo_t* info);
/* ids null: by range from start; else count ids. records: room for count. */
FWStatus_t FW_GetRuleOfRuleSet(fwlibhandle_* h, marrow_port_* port, void* arg, FWRuleSetID_t name, uint32_t type,
                               uint32_t count, uint32_t start, uint32_t* ids, FWRule_* records, uint32_t* returned);
FWStatus_t FW_GetStatOfRuleSet(fwlibhandle_* h, marrow_port_* port, void* arg, FWRuleSetID_t name, uint32_t type,
                               uint32_t count, uint32_t start, uint32_t* ids, void* records, uint32_t* returned);
FWStatus_t FW_GetDlbOfRuleSet(fwlibhandle_* h, marrow_port_* port, void* arg, FWRuleSetID_t name, uint32_t type,
                              uint32_t count, uint32_t start, uint32_t* ids, void* records, uint32_t* returned);
/* form 0: the configuration language's text; else the second form. */
FWStatus_t FW_GetRuleString(const FWRule_* rules, uint32_t count, char* buffer, uint32_t size, uint32_t form);

#ifdef __cplusplus
}
#endif

#endif
