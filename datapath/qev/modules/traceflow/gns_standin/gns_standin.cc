/*
 * Keeps one map from switch port to its pair of identity texts, which the setters change and the
 * two C lookups read, one by identity and one by port. A single mutex is held around each access
 * to the map.
 */
#include "gns_standin.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

struct Identity {
  std::string switchUUID;
  std::string portID;
};

std::mutex g_mu;
std::map<hxk_SwitchPortID, Identity> g_ports;

}  // namespace

namespace tf_standin {

void SetPortIdentity(hxk_SwitchPortID port, const std::string& switchUUID, const std::string& portID) {
  std::lock_guard<std::mutex> g(g_mu);
  g_ports[port] = {switchUUID, portID};
}

void ClearPortIdentities() {
  std::lock_guard<std::mutex> g(g_mu);
  g_ports.clear();
}

}  // namespace tf_standin

extern "C" HXK_ReturnStatus hxk_PortFindByGNSPortID(const char* switchUUID, const char* portID,
                                                    hxk_SwitchPortID* out) {
  if (switchUUID == nullptr || portID == nullptr || out == nullptr) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> g(g_mu);
  for (const auto& [port, id] : g_ports) {
    // Texts must match exactly, case included; of two ports with equal identities the
    // lower-numbered one wins.
    if (id.switchUUID == switchUUID && id.portID == portID) {
      *out = port;
      return HXK_OK;
    }
  }
  return HXK_NOT_FOUND;
}

extern "C" HXK_ReturnStatus hxk_PortLookupGNSPortID(hxk_SwitchPortID port, char* buf, hxk_uint32 len) {
  if (buf == nullptr || len == 0) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> g(g_mu);
  auto it = g_ports.find(port);
  if (it == g_ports.end()) return HXK_NOT_FOUND;
  // `>=` keeps room for the terminating NUL: a 36-character ID needs len 37.
  if (it->second.portID.size() >= len) return HXK_LIMIT_EXCEEDED;
  std::memcpy(buf, it->second.portID.c_str(), it->second.portID.size() + 1);
  return HXK_OK;
}
