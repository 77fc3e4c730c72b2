// Threading policies that templates take as a parameter: whether an instance
// guards itself with a mutex or leaves that to its owner.
#pragma once

namespace ozn::policy::threading {
// One non-recursive mutex per instance.
struct Locked {};
// No locking; the owner serialises access.
struct Lockless {};
}  // namespace ozn::policy::threading
