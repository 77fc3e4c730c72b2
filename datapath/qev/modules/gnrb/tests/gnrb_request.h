// A 616-byte device request as the router tools fill it: the instance
// name at its start, then u32 and text fields at their offsets.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ozn_gnrb.h"

namespace gnrbtest {

struct Request {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(GNR_REQUEST_LEN, 0);
  explicit Request(const std::string& name = "") { Text(GNR_REQ_INSTANCE_NAME, name); }
  Request& Text(uint32_t at, const std::string& s) {
    std::memcpy(bytes.data() + at, s.data(), s.size());
    return *this;
  }
  Request& U32(uint32_t at, uint32_t v) {
    std::memcpy(bytes.data() + at, &v, 4);
    return *this;
  }
  operator const std::vector<uint8_t>&() const { return bytes; }
};

}  // namespace gnrbtest
