// The bridge commands of the router module's interface: inside the agent
// they do not open the router device themselves but hand each finished
// request to one process-wide sender, which the bridge application sets.
// The baseline-configuration status is the one query made on the device
// directly.
#pragma once

#include <cstdint>

// The router device's ioctl record: packed, host byte order.
struct __attribute__((packed)) GNRDev_IOCData {
  uint32_t inLen;
  uint64_t inPtr;
  uint32_t outLen;
  uint64_t outPtr;
};
static_assert(sizeof(GNRDev_IOCData) == 24);

constexpr const char* GNR_DEVICE_PATH = "/dsfs/devices/char/hxkdriver/ozn_gnr";
constexpr unsigned long GNR_IOCTL_BRIDGE_CONFIG_STATUS = 104;

using GNRHXK_SendMsgFn = int (*)(int command, GNRDev_IOCData* request);

// Replaces any earlier sender; set once at start-up, before the first send.
void GNRHXK_SetSendMsgHook(GNRHXK_SendMsgFn send);
// The sender's result; -1 (errno ENOTCONN) while no sender is set.
int GNRHXK_SendRequest(int command, GNRDev_IOCData* request);
// 0 with *status filled, or -1 (nothing written, no log line) when the
// device cannot be opened or the ioctl fails.
int GNRHXK_GetBridgeConfigStatus(uint32_t* status);
