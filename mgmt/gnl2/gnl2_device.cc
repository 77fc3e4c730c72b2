#include "gnl2_device.h"

#include "gnl2mgmt/gnl2_mgmt.h"
#include "gnrhxk/gnrhxk_access.h"

namespace gnl2mgmt {

int DeviceCommand(uint32_t command, GnrIoctlData* arg) {
  return GnrhxkDeviceIoctl(GNL2HXK_DEVICE_PATH, static_cast<int>(command), arg);
}

int Send(uint32_t command, const void* in, uint32_t inLen, void* out, uint32_t* outLen) {
  GnrIoctlData d{};
  d.dataInLen = in ? inLen : 0;
  d.dataInPtr = reinterpret_cast<uint64_t>(in);
  d.dataOutLen = out && outLen ? *outLen : 0;
  d.dataOutPtr = reinterpret_cast<uint64_t>(out);
  if (DeviceCommand(command, &d) != 0) return -1;
  if (outLen) *outLen = out ? d.dataOutLen : 0;
  return 0;
}

void BoundedCopy(char* field, size_t size, const char* text) { GnrhxkBoundedCopy(field, size, text); }

}  // namespace gnl2mgmt
