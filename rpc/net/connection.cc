/*
 * Renders a connection snapshot as one line of text and compares two snapshots field by field.
 */
#include "rpc/net/connection.h"

#include "common/core/strings.h"

namespace ozn::net {

std::string ConnectionInfo::to_string() const {
  // The string made by peer_auth.to_string() lives until this whole expression ends, so its
  // c_str() pointer stays valid during formatting.
  return string_format(
      "{id: %u, pr: %s, side: %s, endpoint: %s, local-ep: %s, peer-ep: %s, peer-auth: %s}", id,
      ConnectionPriorityToCStr(priority), ConnectionSideToCStr(side), endpoint.c_str(),
      local_ep.c_str(), peer_ep.c_str(), peer_auth.to_string().c_str());
}

bool ConnectionInfo::operator==(const ConnectionInfo& other) const {
  return id == other.id && priority == other.priority && side == other.side &&
         endpoint == other.endpoint && local_ep == other.local_ep && peer_ep == other.peer_ep &&
         peer_auth == other.peer_auth;
}

}  // namespace ozn::net
