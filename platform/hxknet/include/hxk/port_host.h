// Host side of portsets and ports: creating them, back ends, the rank order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hxk/port.h"

namespace hxk::net {

// Where a port's output frames go. Receives the list and owns its packets.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual void Write(hxk_PortID port, hxk_PktList* list) = 0;
};

// In-memory back end: keeps the bytes of every frame written.
class MemPort : public Backend {
 public:
  void Write(hxk_PortID port, hxk_PktList* list) override;
  std::vector<std::vector<uint8_t>> Take();
  size_t Count();

 private:
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> frames_;
};

// What the portset does with a port's input after the input chain.
using Dispatch = std::function<void(hxk_PortID src, hxk_PktList* list)>;

struct PortOptions {
  std::string name;
  bool uplink = false;
  std::shared_ptr<Backend> backend;  // null: output frames are released
  // 0: HXK_PORT_CLIENT_UPLINK for an uplink, else HXK_PORT_CLIENT_VNIC.
  uint32_t clientType = 0;
  std::string vmUUID = {};  // empty: no VM behind the port
  uint32_t vnicIndex = 0;
};

// All portsets and ports of the calling thread's host (see hxk::Host).
class Switch {
 public:
  static Switch& Get();

  hxk_Portset* CreatePortset(const std::string& name, Dispatch dispatch = {});
  // Disconnects every port, then drops the portset and its client data.
  void DestroyPortset(hxk_Portset* ps);
  // HXK_PORT_INVALID when vmUUID does not fit hxk_VMUUIDGetMaxLength().
  hxk_PortID ConnectPort(hxk_Portset* ps, PortOptions options);
  // Runs the pre-remove callbacks and removes the port's elements, posts
  // "port.disconnect.change", then drops the port's client data.
  void DisconnectPort(hxk_PortID port);

  // The rank order as names, lowest first.
  std::vector<std::string> RankOrder();
  // Forget everything; for tests.
  void Reset();
};

}  // namespace hxk::net
