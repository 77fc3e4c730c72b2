/* Configuration texts: a load parses a text or file of the configuration
 * language into a command list (the caller's until FW_FreeConfigFile),
 * which can be evaluated against a filter any number of times. */
#ifndef LUMOFW_CONFIG_API_H
#define LUMOFW_CONFIG_API_H

#include <stdio.h>

#include "lumofw/lumofw.h"

#ifdef __cplusplus
extern "C" {
#endif

FWStatus_t FW_LoadConfigString(const char* text, fwlibhandle_** handle, void** config);
FWStatus_t FW_LoadConfigFile(const char* path, fwlibhandle_** handle, void** config);
/* `name` labels the file in error lines. */
FWStatus_t FW_LoadConfigFile2(FILE* file, const char* name, fwlibhandle_** handle, void** config);
FWStatus_t FW_EvaluateConfigFile(fwlibhandle_* handle, void* config, marrow_port_* port, void* argument);
FWStatus_t FW_FreeConfigFile(void* config);

#ifdef __cplusplus
}
#endif

#endif
