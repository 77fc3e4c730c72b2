#include "agents/config/runtime/gnr_bridge.h"

#include <errno.h>
#include <fcntl.h>

#include <atomic>

#include "hxkuser/hxku.h"

namespace {

// Written once at start-up, read by every send afterwards.
std::atomic<GNRHXK_SendMsgFn> g_sendMsg{nullptr};

}  // namespace

void GNRHXK_SetSendMsgHook(GNRHXK_SendMsgFn send) { g_sendMsg.store(send); }

int GNRHXK_SendRequest(int command, GNRDev_IOCData* request) {
  GNRHXK_SendMsgFn send = g_sendMsg.load();
  if (send == nullptr) {
    errno = ENOTCONN;
    return -1;
  }
  return send(command, request);
}

int GNRHXK_GetBridgeConfigStatus(uint32_t* status) {
  uint32_t value = 0;
  GNRDev_IOCData record{0, 0, sizeof value, reinterpret_cast<uintptr_t>(&value)};
  const int fd = hxku_open(GNR_DEVICE_PATH, O_RDWR);
  if (fd < 0) return -1;
  if (hxku_ioctl(fd, GNR_IOCTL_BRIDGE_CONFIG_STATUS, &record) < 0) {
    hxku_close(fd);
    return -1;
  }
  hxku_close(fd);
  *status = value;
  return 0;
}
