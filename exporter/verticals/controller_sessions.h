// The controller sessions the node proxy keeps in the local store, as the
// transport-node status vertical follows them and the switching vertical
// reads them: a copy of the table, taken under that vertical's lock.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <unordered_map>

namespace ozn::exporter {

// The 16 bytes of a session's vur_id, left then right, most significant
// byte first.
using ControllerId = std::array<uint8_t, 16>;

struct ControllerIdHash {
  size_t operator()(const ControllerId& id) const {
    uint64_t left = 0;
    uint64_t right = 0;
    std::memcpy(&left, id.data(), 8);
    std::memcpy(&right, id.data() + 8, 8);
    return std::hash<uint64_t>()(left ^ (right * 0x9E3779B97F4A7C15ull));
  }
};

struct VurSessionState {
  uint32_t ip = 0;
  bool connected = false;  // the session state is CONNECTED
  bool master = false;
};

using VurSessionTable = std::unordered_map<ControllerId, VurSessionState, ControllerIdHash>;

class VurSessionSource {
 public:
  virtual ~VurSessionSource() = default;
  virtual VurSessionTable GetVurSessions() const = 0;
};

}  // namespace ozn::exporter
