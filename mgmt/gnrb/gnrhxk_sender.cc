// The process's own sender of bridge commands, and the configuration
// status that never goes through it.
#include <atomic>

#include "gnrhxk_call.h"

using namespace gnrhxk;

namespace {

constexpr int kConfigStatus = 104;

std::atomic<GNRHXK_SendMsgFn> g_send{nullptr};

}  // namespace

namespace gnrhxk {

int Queued(int number, GnrRequest& r) {
  const GNRHXK_SendMsgFn send = g_send.load();
  if (send == nullptr) return Apply(number, r);
  GNRDev_IOCData arg = r.Arg();
  return send(number, &arg) >= 0 ? 0 : -1;
}

}  // namespace gnrhxk

extern "C" {

void GNRHXK_SetSendMsgHook(GNRHXK_SendMsgFn send) { g_send.store(send); }

int GNRHXK_SendRequest(int command, GNRDev_IOCData* request) {
  const GNRHXK_SendMsgFn send = g_send.load();
  if (send == nullptr) {
    errno = ENOTCONN;
    return -1;
  }
  return send(command, request);
}

int GNRHXK_GetBridgeConfigStatus(uint32_t* status) {
  if (Missing({status})) return -1;
  return ReadU32(Bare(kConfigStatus), status);
}

}  // extern "C"
