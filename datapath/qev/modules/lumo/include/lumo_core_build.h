// The core module's build number, which this module takes as its own.
#pragma once

#include <cstdint>

namespace lumo {

// 0 while the core module is not loaded: then no build matches.
uint32_t LumoCoreBuild();

}  // namespace lumo
