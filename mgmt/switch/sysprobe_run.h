// The hypervisor's system-information shell, run as a child with an argument
// vector: no shell, so a name in an argument stays one argument.
#pragma once

#include <string>
#include <vector>

#include "hxk/status.h"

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

// Whether the child ran and exited with status 0.
bool ProbeOk(const ProbeRun& run);
// "/net/portsets/PORTSET/LEAF".
std::string PortsetNode(const std::string& portset, const char* leaf);
// The switch's portset name, as it goes into nodes (HXK_BAD_PARAM for one
// SafeNodeName refuses); else the alias's status.
HXK_ReturnStatus NodePortsetOf(const char* alias, std::string* out);

}  // namespace switchmgmt
