// The process-wide recursive mutex that serialises the state-cache tables and
// every reader of them. Recursive because observers called from a table update
// re-enter the tables on the same thread. Created on first use, never freed.
#pragma once

#include <mutex>

namespace CfgAgent {

std::recursive_mutex& GetGlobalMutex();

}  // namespace CfgAgent
