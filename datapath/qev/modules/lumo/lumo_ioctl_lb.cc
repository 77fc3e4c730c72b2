// Command 43: load-balancer configuration-update messages from the
// configuration agent, copied in whole and handed to the engine's walker.
#include "hxk/chardev.h"
#include "lumo_device.h"
#include "lumo_log.h"
#include "lumo_mem.h"
#include "lumo_pf/pf_lb.h"

namespace lumo {

namespace {

// A message head and at least its entry count and flag.
constexpr uint32_t kMinConfigUpdate = 16;

HXK_ReturnStatus IoctlLBConfigUpdate(uint32_t, LumoIoctlRecord* rec, void*, int32_t*) {
  hxk_LogLevel(LUMOLogThrottled, 6, "data length to copy = %d\n", int(rec->length));
  if (rec->length < kMinConfigUpdate) {
    hxk_LogLevel(gLumo.log, 3, "datalen (%u) is too small\n", rec->length);
    return HXK_FAILURE;
  }
  void* copy = LUMOAlloc(rec->length);
  if (!copy) {
    hxk_LogLevel(gLumo.log, 4, "Failed to alloc %d bytes for ioctl: %s\n", int(rec->length),
                 hxk_StatusToString(HXK_NO_MEMORY));
    return HXK_NO_MEMORY;
  }
  HXK_ReturnStatus st = hxk_CopyFromUser(copy, rec->data, rec->length);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to copy the data from datapointer : %s\n", hxk_StatusToString(st));
  } else {
    st = HXK_ReturnStatus(LUMOLBProcessConfigUpdate(copy, rec->length));
  }
  LUMOFree(copy);
  return st;
}

}  // namespace

HXK_ReturnStatus LUMOLBIoctlImplInit() {
  return LUMOIoctlRegister(LUMO_IOCTL_LB_CONFIG_UPDATE, IoctlLBConfigUpdate, nullptr);
}

}  // namespace lumo
