// The firewall device "ozn-lumo": every ioctl carries the 20-byte record
// below, pointing at a command buffer in the caller's memory, and is
// dispatched by its number (1 to 45) through one table.
//
//   0 u32 command | 4 u32 status | 8 u32 buffer length | 12 u64 buffer
#pragma once

#include <cstdint>

#include "hxk/hxk.h"

namespace lumo {

struct __attribute__((packed)) LumoIoctlRecord {
  uint32_t cmd;
  uint32_t status;
  uint32_t length;
  uint64_t data;
};
static_assert(sizeof(LumoIoctlRecord) == 20);

enum : uint32_t {
  LUMO_IOCTL_MIN = 1,
  LUMO_IOCTL_MAX = 45,
  LUMO_IOCTL_FW_MESSAGE = 15,
  LUMO_IOCTL_PF = 19,
  LUMO_IOCTL_FILTER_COUNT = 20,
  LUMO_IOCTL_FILTER_LIST = 21,
  LUMO_IOCTL_FLOW_DATA = 22,
  LUMO_IOCTL_FLOW_EXCLUSIONS_SET = 25,
  LUMO_IOCTL_FLOW_EXCLUSIONS_GET = 26,
  LUMO_IOCTL_FILTER_SET_FLAGS = 27,
  LUMO_IOCTL_THRESHOLD_SET = 28,
  LUMO_IOCTL_THRESHOLD_GET = 29,
  LUMO_IOCTL_FILTER_REFRESH = 30,
  LUMO_IOCTL_VALTRY = 36,
  LUMO_IOCTL_MEMINFO = 37,
  LUMO_IOCTL_FILTER_DETAIL = 40,
  LUMO_IOCTL_REGISTER_AGENT = 41,
  LUMO_IOCTL_RTT = 42,
  LUMO_IOCTL_LB_CONFIG_UPDATE = 43,
  LUMO_IOCTL_LB = 44,
  LUMO_IOCTL_INIT_LOGGING = 45,
};

// Request of the filter control commands: 0 agent name [100] (empty: every
// agent) | 100 u32 count (in/out) | 104 u32 buffer length | 108 u64 buffer
// of 866-byte filter records.
struct __attribute__((packed)) LumoFilterRequest {
  char agent[100];
  uint32_t count;
  uint32_t length;
  uint64_t addr;
};
static_assert(sizeof(LumoFilterRequest) == 116);
constexpr uint32_t kLumoFilterRecordSize = 866;

// Request of command 19: 0 filter name [100] ("global": the shared
// instance) | 100 u32 engine command | 104 u32 data length | 108 the data.
struct __attribute__((packed)) LumoEngineRequest {
  char name[100];
  uint32_t cmd;
  uint32_t length;
};
static_assert(sizeof(LumoEngineRequest) == 108);

// Request of the flow-exclusion commands (25, 26): 0 filter name [100]
// (empty: the global list) | 100 u32 collection switches | 104 u32
// exclusions length (a multiple of the 162-byte entry) | 108 u64 their
// address.
struct __attribute__((packed)) LumoFlowExclusionRequest {
  char name[100];
  uint32_t switches;
  uint32_t length;
  uint64_t addr;
};
static_assert(sizeof(LumoFlowExclusionRequest) == 116);

extern const char kLumoDeviceName[];  // "ozn-lumo"

using LumoIoctlHandler = HXK_ReturnStatus (*)(uint32_t cmd, LumoIoctlRecord* record, void* arg, int32_t* result);

HXK_ReturnStatus LUMOIoctlRegister(uint32_t cmd, LumoIoctlHandler handler, void* arg);
// Runs the handler of `cmd`; an error number of the engine that a handler
// returns comes back as the kernel status it stands for.
HXK_ReturnStatus LUMOIoctlImpl(uint32_t cmd, LumoIoctlRecord* record, int32_t* result);
// Clears the table and registers every layer's handlers.
HXK_ReturnStatus LUMOIoctlImplInit();
// The kernel status of an engine error number (0 stays 0).
HXK_ReturnStatus LumoEngineStatus(uint32_t err);

// Registers the device (then fills the table) and removes it.
HXK_ReturnStatus LUMOCharDevCreate();
HXK_ReturnStatus LUMOCharDevDelete();

// Service instances and agents (1-5, 23, 24), service profiles (8-12) and
// GRE tunnels (16-18).
HXK_ReturnStatus LUMOSIIoctlImplInit();
HXK_ReturnStatus LUMOSPIoctlImplInit();
HXK_ReturnStatus LUMOGREIoctlImplInit();
// The firewall's own commands (15, 19-21, 27-30, 36, 37, 40, 41, 45).
HXK_ReturnStatus LUMOFWIoctlImplInit();
// Its filter commands (20, 21, 27, 30, 36, 40).
HXK_ReturnStatus LUMOFilterIoctlImplInit();
// The flow-exclusion lists (25, 26).
HXK_ReturnStatus LUMOFlowExclusionIoctlImplInit();
// One connection's round-trip data (42).
HXK_ReturnStatus LUMORttIoctlImplInit();
// Commands 43 and 44 (lumo_ioctl_lb.cc).
HXK_ReturnStatus LUMOLBIoctlImplInit();

}  // namespace lumo
