// For platform layers that read a host option on every packet: a number
// that moves on whenever some host's options may have changed (a host made
// or ended, an option set), so that a value read from them holds while the
// number stays.
#pragma once

#include <cstdint>

namespace hxk {
uint64_t OptionsVersion();
}  // namespace hxk
