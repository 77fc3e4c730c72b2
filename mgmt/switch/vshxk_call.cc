#include "vshxk_call.h"

#include <cstdlib>
#include <limits>

namespace switchmgmt {

VSIOCtlQuery NamedQuery(const char* name, size_t room) {
  VSIOCtlQuery q;
  std::memset(&q, 0, sizeof q);
  if (name != nullptr && room > 0) {
    size_t n = strnlen(name, room - 1);
    std::memcpy(q.name, name, n);
  }
  return q;
}

void PutArg(VSIOCtlQuery* q, uint32_t offset, const void* value, size_t len) {
  std::memcpy(reinterpret_cast<uint8_t*>(q) + offset, value, len);
}

HXK_ReturnStatus Command(const char* device, uint32_t cmd, const void* in, uint32_t inLen, void* out,
                         uint32_t outLen) {
  VSIOCtlData d{inLen, outLen, reinterpret_cast<uint64_t>(in), reinterpret_cast<uint64_t>(out)};
  return HXKIoctl(device, static_cast<int>(cmd), &d);
}

HXK_ReturnStatus FetchEntries(uint32_t cmd, const void* in, uint32_t inLen, const uint8_t* header,
                              const ListShape& shape, uint32_t total, void** out) {
  *out = nullptr;
  // A total the module made up must not wrap the size we ask for.
  const uint64_t len = shape.headerLen + uint64_t(total) * shape.entrySize;
  if (len > std::numeric_limits<uint32_t>::max()) return HXK_NO_MEMORY;
  void* buf = std::malloc(len);
  if (buf == nullptr) return HXK_NO_MEMORY;
  if (total == 0) {
    std::memcpy(buf, header, shape.headerLen);
    *out = buf;
    return HXK_OK;
  }
  std::memset(buf, 0, len);
  HXK_ReturnStatus st = Command(VS_DEVICE_PATH, cmd, in, inLen, buf, static_cast<uint32_t>(len));
  if (st != HXK_OK) {
    std::free(buf);
    return st;
  }
  *out = buf;
  return HXK_OK;
}

HXK_ReturnStatus FetchList(uint32_t cmd, const VSIOCtlQuery& q, const ListShape& shape, void** out) {
  *out = nullptr;
  uint8_t header[32] = {};
  HXK_ReturnStatus st = Command(VS_DEVICE_PATH, cmd, &q, kQueryLen, header, shape.headerLen);
  if (st != HXK_OK) return st;
  uint32_t total;
  std::memcpy(&total, header + shape.totalOffset, sizeof total);
  return FetchEntries(cmd, &q, kQueryLen, header, shape, total, out);
}

}  // namespace switchmgmt
