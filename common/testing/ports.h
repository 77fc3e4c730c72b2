// A loopback TCP port nobody listens on at the time of the call.
#pragma once

#include <cstdint>

namespace ozn::testing {

// Binds 127.0.0.1:0, reads the port the kernel chose and closes the socket.
// Another process may take it before the test binds it; tests that can bind
// port 0 themselves should. Throws std::system_error when no socket can be
// had.
uint16_t FreeTcpPort();

}  // namespace ozn::testing
