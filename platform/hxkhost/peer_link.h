// The other hosts a vNIC may be handed to, as the operator names them in
// host.yaml:
//
//   migrationPeers:
//     - {name: hostB, socket: /run/hxk/hostB/host.sock}
//
// Only these are ever reached, and only through their admin socket (a Unix
// socket path, so a peer on this machine); an admin request names a peer,
// never an address.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace hxk {

// sun_path's room, with its terminator.
constexpr size_t kMaxPeerSocketPath = 108;

struct MigrationPeer {
  std::string name;
  std::string socket;  // absolute path of the peer's host.sock
};

// One request line to the peer's admin socket and its one reply line,
// each way within `timeout`; false with the reason when the peer cannot be
// reached or does not answer.
bool AskPeer(const std::string& socketPath, const std::string& request, std::string* reply, std::string* why,
             std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace hxk
