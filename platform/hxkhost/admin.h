// Requests of the host program's admin socket, one text line each, and
// their one-line replies:
//   load NAME [param=value ...] | unload NAME | modules | option GROUP/NAME VALUE |
//   property set|get|clear TARGET KEY [VALUE] | state  (hxk/gns_host.h)
//   ok [...] | error STATUS_NAME text
#pragma once

#include <string>

#include "platform/hxk/host.h"

namespace hxk {

// The reply to one request line (without its line feed).
std::string AnswerAdminRequest(Host& host, const std::string& line);

}  // namespace hxk
