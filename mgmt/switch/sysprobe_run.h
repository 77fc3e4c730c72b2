// The hypervisor's system-information shell, run as a child with an argument
// vector: no shell, so a name in an argument stays one argument.
#pragma once

#include <string>
#include <vector>

namespace switchmgmt {

struct ProbeRun {
  const char* program = "/bin/sysprobe";  // "sysprobe": found on the search path
  std::vector<std::string> args;          // after the program name
  bool readOutput = false;
  size_t outputLimit = 0;                 // bytes kept of the output; 0: all of it
  bool quiet = false;                     // its error output discarded
};

// False when the child could not be started; else *exitStatus is its exit
// status (-1 when a signal ended it), waited for after its output is read.
bool RunProbe(const ProbeRun& run, std::string* output, int* exitStatus);

// A name read from the listing or given by a caller goes into node paths and
// arguments: one holding '/' or starting with '-' is refused.
bool SafeNodeName(const std::string& name);

}  // namespace switchmgmt
