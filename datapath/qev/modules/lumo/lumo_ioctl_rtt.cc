// Command 42: one connection's round-trip data, asked of the filter's
// solution through the engine command that holds it.
#include <cstddef>
#include <cstring>

#include "hxk/chardev.h"
#include "lumo_device.h"
#include "lumo_log.h"
#include "pktfil/lumo_pktfil.h"

namespace lumo {

namespace {

// The solution's round-trip command and its 120-byte body:
//   0 u32 has data | 4 u32 record length | 8 u32 passed | 12 u32 clear |
//   16 u64 flow key | 24 round-trip record [64] | 88 u64 cycles per
//   microsecond | 96 u32 round trip | 100 u32 [3] fixed | 112 u32 [2]
constexpr uint32_t kRttCommand = 92;
struct __attribute__((packed)) RttBody {
  uint32_t present;
  uint32_t len;
  uint32_t arg;
  uint32_t clear;
  uint64_t key;
  uint8_t rtt[64];
  uint64_t cyclesPerUs;
  uint32_t usec;
  uint32_t fixed[3];
  uint32_t tail[2];
};
static_assert(sizeof(RttBody) == 120);

// The device's request (220 bytes at least; the rest is left as it came):
//   0 filter name [100] | 100 u64 flow key | 108 u32 has data (out) |
//   112 u32 record length (in/out) | 116 u32 passed | 120 u32 clear |
//   124 round-trip record [64] | 188 u64 cycles per microsecond |
//   196 u32 round trip | 200 u32 [3] fixed | 212 u32 [2]
struct __attribute__((packed)) RttRequest {
  char name[100];
  uint64_t key;
  uint32_t present;
  uint32_t len;
  uint32_t arg;
  uint32_t clear;
  uint8_t rtt[64];
  uint64_t cyclesPerUs;
  uint32_t usec;
  uint32_t fixed[3];
  uint32_t tail[2];
};
static_assert(sizeof(RttRequest) == 220 && offsetof(RttRequest, rtt) == 124 &&
              offsetof(RttRequest, cyclesPerUs) == 188 && offsetof(RttRequest, fixed) == 200);

// A filter whose solution cannot answer is a failure, never an empty answer.
HXK_ReturnStatus AskSolution(LumoPktfilFilter* f, RttBody* body) {
  LumoSolution* s = f->agent ? f->agent->solution : nullptr;
  if (!s || !s->ops.processIoctl) return HXK_NOT_SUPPORTED;
  uint32_t result = 0;
  HXK_ReturnStatus st = s->ops.processIoctl(f->engine, kRttCommand, body, sizeof *body, &result);
  if (result != 0 || st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Get RTT ioctl returned %d\n", int(result ? result : st));
    return HXK_FAILURE;
  }
  return HXK_OK;
}

HXK_ReturnStatus Rtt(RttRequest* req) {
  req->name[sizeof req->name - 1] = 0;
  LumoPktfilFilter* f = LUMOPktfilFindFilterByName(req->name);
  if (!f) {
    hxk_LogLevel(gLumo.log, 4, "Failed to find filter %s\n", req->name);
    return HXK_NOT_FOUND;
  }
  RttBody body{};
  body.len = req->len;
  body.arg = req->arg;
  body.clear = req->clear;
  body.key = req->key;
  HXK_ReturnStatus st = AskSolution(f, &body);
  LUMOPktfilReleaseFilter(f);
  if (st != HXK_OK) return st;
  req->present = body.present;
  req->len = body.len;
  memcpy(req->rtt, body.rtt, sizeof req->rtt);
  req->cyclesPerUs = body.cyclesPerUs;
  req->usec = body.usec;
  memcpy(req->fixed, body.fixed, sizeof req->fixed);
  memcpy(req->tail, body.tail, sizeof req->tail);
  return HXK_OK;
}

HXK_ReturnStatus IoctlRtt(uint32_t, LumoIoctlRecord* rec, void*, int32_t*) {
  if (rec->length < sizeof(RttRequest)) {
    hxk_LogLevel(gLumo.log, 4, "datalen (%u) is too small\n", rec->length);
    return HXK_FAILURE;
  }
  RttRequest req;
  HXK_ReturnStatus st = hxk_CopyFromUser(&req, rec->data, sizeof req);
  if (st == HXK_OK) st = Rtt(&req);
  if (st == HXK_OK) st = hxk_CopyToUser(rec->data, &req, sizeof req);
  return st;
}

}  // namespace

HXK_ReturnStatus LUMORttIoctlImplInit() { return LUMOIoctlRegister(LUMO_IOCTL_RTT, IoctlRtt, nullptr); }

}  // namespace lumo
