// Loopback TCP and UDP ports: free ones to listen on, and dialling one.
#pragma once

#include <netinet/in.h>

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
// 127.0.0.1:`port` for bind() or connect().
sockaddr_in LoopbackAddress(uint16_t port);
// A TCP connection to 127.0.0.1:`port` (the caller closes it); -1 when
// nothing accepts there.
int DialLoopbackTcp(uint16_t port);

}  // namespace ozn::testing
