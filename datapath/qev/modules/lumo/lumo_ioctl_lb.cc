// Commands 43 and 44: load-balancer configuration-update messages from the
// configuration agent, and the load balancer's command channel, copied in
// whole and handed to the conversion layer; 44 copies its answer back.
#include <cstring>

#include "hxk/chardev.h"
#include "lumo_device.h"
#include "lumo_log.h"
#include "lumo_mem.h"
#include "lumo2pf/lumo2pf_lb.h"

namespace lumo {

namespace {

// A configuration update's head; a command's number and length.
constexpr uint32_t kMinConfigUpdate = 16;
constexpr uint32_t kMinCommand = 8;

// The kernel copy of the caller's buffer, freed on every path.
class Copy {
 public:
  explicit Copy(uint32_t n) : p_(n ? LUMOAlloc(n) : nullptr) {}
  ~Copy() {
    if (p_) LUMOFree(p_);
  }
  void* get() const { return p_; }

 private:
  void* p_;
};

HXK_ReturnStatus CopyIn(const LumoIoctlRecord* rec, uint32_t min, Copy& copy) {
  hxk_LogLevel(LUMOLogThrottled, 6, "data length to copy = %d\n", int(rec->length));
  if (rec->length < min) {
    hxk_LogLevel(gLumo.log, 3, "datalen (%u) is too small\n", rec->length);
    return HXK_FAILURE;
  }
  if (!copy.get()) {
    hxk_LogLevel(gLumo.log, 4, "Failed to alloc %d bytes for ioctl: %s\n", int(rec->length),
                 hxk_StatusToString(HXK_NO_MEMORY));
    return HXK_NO_MEMORY;
  }
  HXK_ReturnStatus st = hxk_CopyFromUser(copy.get(), rec->data, rec->length);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to copy the data from datapointer : %s\n", hxk_StatusToString(st));
  }
  return st;
}

HXK_ReturnStatus IoctlLBConfigUpdate(uint32_t, LumoIoctlRecord* rec, void*, int32_t*) {
  Copy copy(rec->length >= kMinConfigUpdate ? rec->length : 0);
  HXK_ReturnStatus st = CopyIn(rec, kMinConfigUpdate, copy);
  return st != HXK_OK ? st : HXK_ReturnStatus(LUMOLBProcessConfigUpdate(copy.get(), rec->length));
}

HXK_ReturnStatus IoctlLB(uint32_t, LumoIoctlRecord* rec, void*, int32_t*) {
  Copy copy(rec->length >= kMinCommand ? rec->length : 0);
  HXK_ReturnStatus st = CopyIn(rec, kMinCommand, copy);
  if (st != HXK_OK) return st;
  st = HXK_ReturnStatus(LUMOLBProcessIoctl(copy.get(), rec->length));
  if (st != HXK_OK) {
    uint32_t cmd;
    memcpy(&cmd, copy.get(), sizeof cmd);
    hxk_LogLevel(gLumo.log, 4, "Failed to process LB ioctl %d : %s\n", int(cmd), hxk_StatusToString(st));
    return st;
  }
  st = hxk_CopyToUser(rec->data, copy.get(), rec->length);
  if (st != HXK_OK) hxk_LogLevel(gLumo.log, 4, "Failed to copy the data back to caller : %s\n", hxk_StatusToString(st));
  return st;
}

}  // namespace

HXK_ReturnStatus LUMOLBIoctlImplInit() {
  HXK_ReturnStatus st = LUMOIoctlRegister(LUMO_IOCTL_LB_CONFIG_UPDATE, IoctlLBConfigUpdate, nullptr);
  return st != HXK_OK ? st : LUMOIoctlRegister(LUMO_IOCTL_LB, IoctlLB, nullptr);
}

}  // namespace lumo
