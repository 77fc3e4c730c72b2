// A loopback TCP or UDP port nobody listens on at the time of the call.
#pragma once

#include <cstdint>

namespace ozn::testing {

// A port outside the kernel's ephemeral range that 127.0.0.1 can be bound on
// now. Outside that range no outgoing connection of a test running beside
// this one gets it as its source port, which is how a port from bind(0) used
// to be taken before the server bound it, or while a test restarted its
// server. Candidates start at a place drawn per call, so parallel tests
// rarely try the same ones. Throws std::system_error when no socket can be
// had or no port is free.
uint16_t FreeTcpPort();
// The same for a UDP port (collectors, datagram peers).
uint16_t FreeUdpPort();

}  // namespace ozn::testing
