// The host's device channel: the descriptor, the message header and the
// rule library's handle.
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "exporter/aggsvc/base/agg_log.h"
#include "fwchannel/lumo_ioctl.h"
#include "hxkuser/hxku.h"
#include "lumofw/fw_records.h"

namespace ozn::exporter {

namespace {

// The fixed fields this channel writes for its single-request messages.
struct __attribute__((packed)) MessageHeader {
  char magic[4];
  uint32_t payloadLength;
  uint32_t sequence;
  uint8_t major, minor, type, category;
  uint16_t count;
  uint16_t padding;
};
static_assert(sizeof(MessageHeader) == kLumoMsgHeaderSize);

}  // namespace

CLumoIoctlQEV::~CLumoIoctlQEV() {
  // The library handle is given up before the descriptor is closed, and both before the base frees
  // the buffer.
  if (libHandle) {
    FW_Exit(libHandle);
    libHandle = nullptr;
  }
  Close();
}

bool CLumoIoctlQEV::Open() {
  devName = ioctl_devname;
  m_fd = hxku_open(devName.c_str(), O_RDWR);
  if (m_fd < 0) {
    AGG_LOG(OZN_WARNING).put("Device open failed: m_fd = %d.\n", m_fd);
    // Any negative result becomes -1, the value that stands for a closed device.
    m_fd = -1;
    return false;
  }
  AGG_LOG(OZN_INFO).put("Device open ok: m_fd = %d.\n", m_fd);
  return true;
}

bool CLumoIoctlQEV::Close() {
  // Descriptor 0 is refused along with the negative ones, so it is neither closed nor reset.
  if (m_fd < 1) return false;
  hxku_close(m_fd);
  m_fd = -1;
  return true;
}

bool CLumoIoctlQEV::GetLibHandle(fwlibhandle_** out) {
  if (!out) return false;
  // A null handle is not remembered: the next call asks again. The result is true even then, so
  // the caller has to test the handle itself.
  if (!libHandle) libHandle = FW_GetDefaultLibHandle();
  *out = libHandle;
  return true;
}

bool CLumoIoctlQEV::AllocMessage(uint8_t** payload, uint32_t payloadLength) {
  // The largest value covers any payload, so the whole buffer is zeroed.
  return AllocMessage(payload, payloadLength, UINT32_MAX);
}

bool CLumoIoctlQEV::AllocMessage(uint8_t** payload, uint32_t payloadLength, uint32_t cleared) {
  if (!payload) return false;
  // Without this check a payload of 4294967290 plus the 20 header bytes would wrap to a 14-byte
  // buffer.
  if (payloadLength > UINT32_MAX - kLumoMsgHeaderSize) return false;
  if (!CreateBuffer(payloadLength + kLumoMsgHeaderSize)) return false;
  // Summed in 64 bits, because 20 + UINT32_MAX would wrap to 19 and leave old bytes in place.
  const uint64_t zeroed = uint64_t(kLumoMsgHeaderSize) + cleared;
  // A kept buffer still holds the previous answer, so clearing happens here and not only on
  // allocation. The limit is the buffer's capacity, which may exceed this message.
  memset(buffer.get(), 0, zeroed < bufferSize ? size_t(zeroed) : bufferSize);
  WriteMessageHeader(buffer.get(), payloadLength);
  *payload = buffer.get() + kLumoMsgHeaderSize;
  return true;
}

void CLumoIoctlQEV::WriteMessageHeader(uint8_t* at, uint32_t payloadLength) {
  // Built locally and copied, so the target address needs no alignment.
  MessageHeader h{{'L', 'U', 'M', 'O'}, payloadLength, 1, 1, 1, 0, 1, 1, 0};
  memcpy(at, &h, sizeof h);
}

int CLumoIoctlQEV::ReadThresholds(LumoThresholdReading* out) {
  if (!out) {
    errno = EINVAL;
    return -1;
  }
  memset(out, 0, sizeof *out);
  // Tested after the zeroing, so a closed device leaves a reading of zeros.
  if (m_fd < 0) {
    errno = EBADF;
    return -1;
  }
  lumo_ioctl_record_ rec{kLumoIoctlThresholdGet, 0, sizeof *out, reinterpret_cast<uintptr_t>(out)};
  return DeviceIoctl(kLumoIoctlThresholdGet, &rec) < 0 ? -1 : 0;
}

int CLumoIoctlQEV::DeviceIoctl(unsigned long command, void* record) { return hxku_ioctl(m_fd, command, record); }

}  // namespace ozn::exporter
