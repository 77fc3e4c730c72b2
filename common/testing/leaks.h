// Asks LeakSanitizer, in the middle of a test, whether heap blocks are
// unreachable now, so that a test can fail on its own leak (a reference
// cycle, say) instead of the process failing at exit.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace ozn::testing {

// True when LeakSanitizer reported leaks (on stderr); always false in builds
// without it or with detect_leaks=0.
inline bool LeaksFound() {
#if defined(__SANITIZE_ADDRESS__)
  return __lsan_do_recoverable_leak_check() != 0;
#else
  return false;
#endif
}

}  // namespace ozn::testing
