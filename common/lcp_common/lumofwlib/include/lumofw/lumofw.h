/* The firewall rule library's C interface. Every FW_ function returns a
 * FWStatus_t (0 success, see FW_StatusToString); out-values are written only
 * on status 0; lists come in two steps, a count first, then a fetch of up to
 * N entries from a start index. */
#ifndef LUMOFW_LUMOFW_H
#define LUMOFW_LUMOFW_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include "lumofw/fw_records.h"

#ifdef __cplusplus
namespace LumoFirewall {
class CLumoFWLibHandle;
}
typedef LumoFirewall::CLumoFWLibHandle fwlibhandle_;
extern "C" {
#else
typedef struct fwlibhandle_ fwlibhandle_;
#endif

typedef uint32_t FWStatus_t;

enum {
  FW_STATUS_OK = 0,
  FW_STATUS_NOT_INITIALIZED = 1,
  FW_STATUS_INVALID_HANDLE = 2,
  FW_STATUS_INVALID_ARGUMENT = 3,
  FW_STATUS_INVALID_INPUT = 4,
  FW_STATUS_UNKNOWN = 5,
  FW_STATUS_INTERNAL = 6,
  FW_STATUS_NOT_SUPPORTED = 7,
  FW_STATUS_NO_MEMORY = 8,
  FW_STATUS_BUFFER_TOO_SMALL = 9,
  FW_STATUS_IO_INIT = 10,
  FW_STATUS_SOCKET = 11,
  FW_STATUS_CANNOT_LOAD = 12,
  FW_STATUS_UNKNOWN_IO = 15,
  FW_STATUS_PARSING = 16,
  FW_STATUS_INTEGER_TOO_LARGE = 17,
  FW_STATUS_IOCTL = 19,
  FW_STATUS_PORT_NOT_FOUND = 21,
  FW_STATUS_KERNEL_UNSUPPORTED = 22,
  FW_STATUS_BAD_MESSAGE = 25,
  FW_STATUS_BAD_STATE = 26,
  FW_STATUS_ID_TOO_LONG = 32,
  FW_STATUS_INVALID_ADDRESS = 33,
  FW_STATUS_INVALID_VNIC = 47,
  FW_STATUS_COMPONENT_NOT_FOUND = 55,
  FW_STATUS_TOO_MANY_COMPONENTS = 56,
  FW_STATUS_KERNEL_NO_MEMORY = 65,
  FW_STATUS_INVALID_ATTR_KEY = 66,
  FW_STATUS_INVALID_ATTR_VALUE = 67,
  FW_STATUS_INVALID_CONTAINER = 69,
  FW_STATUS_COUNT = 71,
  /* The TCP debug channel's own results; they have no text. */
  FW_STATUS_SOCKET_SIGNATURE = 72,
  FW_STATUS_SOCKET_SHORT = 73,
  FW_STATUS_SOCKET_LENGTH = 74,
};

const char* FW_StatusToString(FWStatus_t status);

/* ---- Logging, components, printing ---- */
typedef void (*FWLogCallback_t)(int level, const char* format, va_list args);
typedef void (*FWPrettyPrinting_t)(void* context, const char* format, ...);

void FW_RegisterLogger(FWLogCallback_t callback, int baseLevel);
void FW_UnregisterLogger(void);
FWStatus_t FW_Log(int level, unsigned component, const char* format, ...) __attribute__((format(printf, 3, 4)));
const char* FW_ComponentToString(unsigned component);
unsigned FW_StringToComponent(const char* name);
unsigned FW_GetComponentCount(void);
FWStatus_t FW_RegisterComponent(const char* name, unsigned* component);
FWStatus_t FW_UnregisterComponent(unsigned component);
FWStatus_t FW_GetLibVerboseLevel(unsigned component, int* level);
void FW_SetLibVerboseLevel(unsigned component, int level);
void FW_SetLibPrettyPrinting(FWPrettyPrinting_t hook, void* context);

enum { FW_COMPONENT_ALL = 255, FW_COMPONENT_MAX = 64 };

/* An all-zero port (type 0): names no filter. */
extern marrow_port_ g_lumofw_default_marrowport;

/* ---- Library handle and channels ---- */
typedef enum FWIOType_t {
  FW_IO_IOCTL = 1,
  FW_IO_SOCKET = 2,
  FW_IO_GRICOM = 3,
  FW_IO_FILE = 4,
  FW_IO_MEMORY = 5,
  FW_IO_GENERIC = 6,
} FWIOType_t;

/* Caller-supplied channel: init(argument, &context) and request(context,
 * message, length, argument) return 0 for success; request may answer in
 * place. The fourth pointer is kept but never called. */
typedef struct FWLibGenericIO_ {
  int (*init)(void* argument, void** context);
  void (*exit)(void* context);
  FWStatus_t (*request)(void* context, void* message, unsigned length, void* argument);
  void* reserved;
} FWLibGenericIO_;

FWStatus_t FW_Initialize(unsigned version, void* reserved, FWIOType_t ioType, unsigned count,
                         const char** parameters, fwlibhandle_** handle);
fwlibhandle_* FW_GetDefaultLibHandle(void);
FWStatus_t FW_Exit(fwlibhandle_* handle);

/* ---- Raw device access ---- */
int FW_Ioctl(unsigned request, void* argument);
int SI_Ioctl(unsigned request, void* argument);
int PKF_Ioctl(unsigned request, void* argument);
int PKF_GetFd(void);
int ZAZ_Ioctl(unsigned request, void* argument);
int ZAZ_GetFd(void);
FWStatus_t FW_AddRemoveFilter(const void* agent, unsigned worldId, unsigned filterSlot, const char* vnic,
                              unsigned add);

/* ---- Address sets ---- */
typedef uint32_t FWAddrSetType_t;

typedef struct FWAddrSetInfo {
  uint32_t count;
  uint64_t realization; /* seconds since the host booted */
  uint64_t generation;
} LUMOFW_PACKED FWAddrSetInfo;

typedef struct FWAddrSetCfg_ {
  FWAddrSetID_t name;
  uint32_t operation;
  uint32_t family;
  uint8_t address[16];
  uint32_t result1;
  uint32_t result2;
} LUMOFW_PACKED FWAddrSetCfg_;

FWStatus_t FW_CreateAddrSet(fwlibhandle_* h, marrow_port_* port, void* arg, unsigned kind, unsigned count,
                            const FWAddress_* records, FWAddrSetID_t name);
FWStatus_t FW_DestroyAddrSet(fwlibhandle_* h, marrow_port_* port, void* arg, uint32_t* result, FWAddrSetID_t name);
FWStatus_t FW_DestroyAllAddrSet(fwlibhandle_* h, marrow_port_* port, void* arg, uint32_t* result);
FWStatus_t FW_ClearAddrSet(fwlibhandle_* h, marrow_port_* port, void* arg, uint32_t* result, FWAddrSetID_t name);
FWStatus_t FW_GetAddrSetCount(fwlibhandle_* h, marrow_port_* port, void* arg, FWAddrSetType_t type,
                              uint32_t* count);
FWStatus_t FW_GetAddrSetList(fwlibhandle_* h, marrow_port_* port, void* arg, FWAddrSetType_t type, unsigned count,
                             unsigned start, FWAddrSetID_t* names, uint32_t* returned);
FWStatus_t FW_GetAddrSetStatList(fwlibhandle_* h, marrow_port_* port, void* arg, FWAddrSetType_t type,
                                 unsigned count, unsigned start, FWAddrSetStat_* stats, uint32_t* returned);
FWStatus_t FW_GetAddrSetTypeAndSize(fwlibhandle_* h, marrow_port_* port, void* arg, uint32_t* type,
                                    uint32_t* count, uint32_t* size, FWAddrSetID_t name);
FWStatus_t FW_GetAddrSetInfo(fwlibhandle_* h, marrow_port_* port, void* arg, FWAddrSetInfo* info,
                             FWAddrSetID_t name);
/* The texts of a container's elements: `count` and `replySize` come from
 * FW_GetAddrSetTypeAndSize; each returned string is the caller's to free. */
FWStatus_t FW_GetElementsOfContainer(fwlibhandle_* h, marrow_port_* port, void* arg, unsigned count,
                                     unsigned replySize, char** elements, FWAddrSetID_t name,
                                     unsigned* elementCount);
FWStatus_t FW_GetAddressOfAddrSet(fwlibhandle_* h, marrow_port_* port, void* arg, unsigned count, unsigned start,
                                  unsigned option, FWAddrSetID_t name, FWAddress_* records, uint32_t* returned);
FWStatus_t FW_GetAddrValidOfAddrSet(fwlibhandle_* h, marrow_port_* port, void* arg, unsigned count,
                                    unsigned start, void* entries, FWAddrSetID_t name, uint32_t* returned);
FWStatus_t FW_GetAddressStatOfAddrSet(fwlibhandle_* h, marrow_port_* port, void* arg, unsigned count,
                                      unsigned start, unsigned option, FWAddrSetID_t name, void* stats,
                                      uint32_t* returned);
FWStatus_t FW_SetAddrSetCfg(fwlibhandle_* h, marrow_port_* port, void* arg, FWAddrSetCfg_* config);
FWStatus_t FW_ConfigSharedAddrSet(fwlibhandle_* h, marrow_port_* port, void* arg, unsigned enable);
FWStatus_t FW_GetSharedAddrSet(fwlibhandle_* h, marrow_port_* port, void* arg, uint32_t* enabled);
FWStatus_t FW_GetAddressString(const FWAddress_* records, unsigned count, char* buffer, unsigned size);

/* ---- Connection DPI states ---- */
typedef uint32_t FWDPIState;
const char* FW_DPIStateToString(FWDPIState state);

#ifdef __cplusplus
}
#endif

#endif
