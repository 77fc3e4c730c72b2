// What the switching vertical reads of the transport-node status vertical:
// a copy of its controller session table, taken under that vertical's lock.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace ozn::exporter {

struct VurSessionState {
  uint32_t ip = 0;
  bool connected = false;  // the session state is CONNECTED
  bool master = false;
};

// Controller id (16 bytes as text) to its session.
using VurSessionTable = std::unordered_map<std::string, VurSessionState>;

class VurSessionSource {
 public:
  virtual ~VurSessionSource() = default;
  virtual VurSessionTable GetVurSessions() const = 0;
};

}  // namespace ozn::exporter
