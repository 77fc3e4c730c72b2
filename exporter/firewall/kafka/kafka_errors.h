// Error-code tags of the client's log lines.
#pragma once

namespace ozn::exporter::firewall {

inline constexpr const char* kErrSetUp = "errorCode:MPA11013";    // producer, topic or configuration
inline constexpr const char* kErrSend = "errorCode:MPA11014";     // send, serialisation or delivery
inline constexpr const char* kErrRefresh = "errorCode:MPA11006";  // the host firewall's refresh

}  // namespace ozn::exporter::firewall
