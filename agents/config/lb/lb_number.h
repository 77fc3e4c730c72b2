// Ports and timeouts come from the store as texts.
#pragma once

#include <cstdint>
#include <string>

namespace CfgAgent {

// The decimal number a text holds (leading white space and a plus sign
// allowed, nothing after the digits), when it is at most `max`; an empty
// text reads as 0. False for anything else: "80a", "-1", "70000" as a port.
bool ReadLbNumber(const std::string& text, uint32_t max, uint32_t* value);

}  // namespace CfgAgent
