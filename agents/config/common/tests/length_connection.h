// A connection whose frames are a 4-byte little-endian payload length and
// the payload, for the tests and the fuzz target.
#pragma once

#include "agents/config/common/stream_connection.h"

#include <cstring>

namespace Common::testing {

class LengthConnection : public UdsConnection {
 public:
  using UdsConnection::UdsConnection;
  size_t GetHeaderSize() override { return 4; }
  size_t GetPayloadSize(const char* header, size_t) override {
    uint32_t length;
    std::memcpy(&length, header, 4);
    return length;
  }
};

}  // namespace Common::testing
