// Test module in C++: the information block and parameters work the same.
#include <string>

#include "hxk/hxk.h"

HXK_MODULE_INFO("Version 1.0.0 test", "release", "test-only", "test.cxx#1", HXK_API_NAMESPACE);
HXK_PARAM(Greeting, charp, "hello", "Word written at load");

extern "C" int init_module(void) {
  std::string line = std::string("tmod_cxx says ") + Greeting;
  hxk_LogNoLevel(HXK_LOG_URGENCY_INFO, "%s", line.c_str());
  return 0;
}

extern "C" void cleanup_module(void) {}
