// Folders of the agent's sockets.
#pragma once

#include <string>

namespace Common {

// Creates `path` as a folder (and its parents, 0755) with `mode`; an
// existing one owned by us gets `mode` too. False when it is not a folder
// afterwards.
bool MakeFolder(const std::string& path, unsigned mode);

}  // namespace Common
