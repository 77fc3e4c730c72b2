// The channel base: its buffer and its dump.
#include "fwchannel/lumo_ioctl.h"

#include <cstring>
#include <new>

#include "exporter/aggsvc/base/agg_log.h"

namespace ozn::exporter {

namespace {
// Supplies the default device path and manages the one buffer that requests are built in and
// answers are read from. Each sizing either keeps the buffer or replaces it, so a pointer into it
// may dangle after the next CreateBuffer.
char gDeviceName[] = "/dev/ozn-lumo";
}  // namespace

const char* LumoIoctl::ioctl_devname = gDeviceName;

LumoIoctl::LumoIoctl() = default;

LumoIoctl::~LumoIoctl() { ReleaseBuffer(); }

bool LumoIoctl::CreateBuffer(uint32_t size) {
  // With 1000 bytes held, sizes 501 to 1000 keep the buffer and its old contents; 500 or 1001
  // replaces it.
  if (buffer && bufferSize >= size && size > bufferSize / 2) return true;
  ReleaseBuffer();
  try {
    buffer.reset(new uint8_t[size]);
  } catch (const std::exception& e) {
    AGG_LOG(OZN_WARNING).put("Caught std exception %s", e.what());
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA11008").put("Create buffer: out of memory\n");
    return false;
  } catch (...) {
    // No buffer is no success: the request would write through nothing.
    AGG_LOG(OZN_WARNING).put("ipfix:Caught unknown exception");
    return false;
  }
  bufferSize = size;
  memset(buffer.get(), 0, size);
  return true;
}

bool LumoIoctl::ReleaseBuffer() {
  buffer.reset();
  bufferSize = 0;
  return true;
}

void LumoIoctl::Dump() const {
  AGG_LOG(OZN_INFO).put("LumoIoctl::Dump(): dev name(%s), buffer size(%u)", devName.c_str(), bufferSize);
}

}  // namespace ozn::exporter
