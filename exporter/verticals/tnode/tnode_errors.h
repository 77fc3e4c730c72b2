// The failure tags of the transport-node status lines.
#pragma once

namespace ozn::exporter::tnode {

inline constexpr const char* kErrMemory = "errorCode:MPA12001";
inline constexpr const char* kErrArgument = "errorCode:MPA12002";
// A library the vertical depends on failed.
inline constexpr const char* kErrService = "errorCode:MPA12003";
inline constexpr const char* kErrUnexpected = "errorCode:MPA12004";
// A character device could not be opened or queried, or its reply is bad.
inline constexpr const char* kErrDevice = "errorCode:MPA12104";

}  // namespace ozn::exporter::tnode
