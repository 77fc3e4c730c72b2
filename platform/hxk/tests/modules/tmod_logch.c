/* Test module: makes a log channel at init and leaves it at unload. */
#include "hxk/hxk.h"

HXK_MODULE_INFO("Version 1.0.0 test", "release", "test-only", "test.logch#1", "");

int init_module(void) { return LogChannel_Create(4096, "tmod_logch") ? 0 : -1; }

void cleanup_module(void) {}
