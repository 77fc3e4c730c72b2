// The router channel's messages as short text for the agent's debug log:
// every message the router app sends and every UPDATE it receives. It
// only reads, never fails, and reads no byte outside the message: a field
// that is not there ends the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace CfgAgent {

// "GNR Message\n" and at most 499 characters about the message: `size`
// bytes were received, of which the header's length counts.
std::string FormatGnrMessage(const uint8_t* message, size_t size);
// The text logged at debug level (built only when that level is on).
void DumpGnrMessage(const uint8_t* message, size_t size);

}  // namespace CfgAgent
