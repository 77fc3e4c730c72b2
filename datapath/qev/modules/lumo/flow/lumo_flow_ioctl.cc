// Command 22: count the flow records of the filters a request picks, or
// take them into the caller's buffer.
#include <cstring>

#include "flow/lumo_flow_internal.h"
#include "hxk/chardev.h"
#include "lumo_device.h"
#include "lumo_log.h"
#include "lumo_mem.h"
#include "lumo_pf/pf_kern.h"

namespace lumo {

namespace {

// The request (264 bytes):
//   0 agent [100] | 100 filter-port identification [100] | 200 u8 command
//   (1 count, 2 retrieve) | 201 u8 peek | 202 u8 fast-path flag | 203 u8
//   full | 204 u32 buffer length | 208 u64 buffer | 216 fast-path counters
//   | 232 state-table counters | 248 drop-table counters
struct __attribute__((packed)) FlowDataRequest {
  char agent[100];
  uint8_t selector[100];
  uint8_t command;
  uint8_t peek;
  uint8_t fastPathFlag;
  uint8_t full;
  uint32_t length;
  uint64_t addr;
  LumoFlowCounters fastPath;
  LumoFlowCounters state;
  LumoFlowCounters drop;
};
static_assert(sizeof(FlowDataRequest) == 264);

HXK_ReturnStatus Records(FlowDataRequest& r, uint8_t* out) {
  LumoFlowRequest req{r.agent,     r.selector, r.command, out,     r.length, &r.fastPath, &r.state,
                      &r.drop,     r.peek != 0, r.fastPathFlag != 0, r.full != 0};
  return LUMOFlowGetRecords(req);
}

HXK_ReturnStatus IoctlFlowData(uint32_t, LumoIoctlRecord* rec, void*, int32_t*) {
  // The request is a fixed record: a longer one is refused, not cut.
  if (rec->length != sizeof(FlowDataRequest)) {
    hxk_LogLevel(gLumo.log, 4, "error in datalen (%u)\n", rec->length);
    return HXK_FAILURE;
  }
  FlowDataRequest r;
  HXK_ReturnStatus st = hxk_CopyFromUser(&r, rec->data, sizeof r);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to copy data from user: %s\n", hxk_StatusToString(st));
    return st;
  }
  r.agent[sizeof r.agent - 1] = 0;
  if (r.length == 0) {
    st = Records(r, nullptr);
    if (st == HXK_NOT_FOUND) return st;
    if (st != HXK_OK) {
      hxk_LogLevel(gLumo.log, 4, "Failed to retrieve num records : %s\n", hxk_StatusToString(st));
      return st;
    }
    return hxk_CopyToUser(rec->data, &r, sizeof r);
  }
  auto* out = static_cast<uint8_t*>(LUMOAlloc(r.length));
  if (!out) {
    hxk_LogLevel(gLumo.log, 4, "Failed to allocate memory\n");
    return HXK_NO_MEMORY;
  }
  if ((st = Records(r, out)) != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed retrieve records : %s\n", hxk_StatusToString(st));
  } else if ((st = hxk_CopyToUser(r.addr, out, r.length)) != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to copy records buffer to user: %s\n", hxk_StatusToString(st));
  } else {
    st = hxk_CopyToUser(rec->data, &r, sizeof r);
  }
  LUMOFree(out);
  return st;
}

}  // namespace

HXK_ReturnStatus LUMOFlowIoctlImplInit() { return LUMOIoctlRegister(LUMO_IOCTL_FLOW_DATA, IoctlFlowData, nullptr); }

}  // namespace lumo
