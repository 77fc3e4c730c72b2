/* Test module: requires TMOD_REQUIRES, a text written per build of it. */
#include "hxk/hxk.h"
#include "tmod_needs.h"

HXK_MODULE_INFO("Version 1.0.0 test", "release", "test-only", "", TMOD_REQUIRES);

int init_module(void) { return 0; }

void cleanup_module(void) {}
