/* Test module: requires a name space nobody provides. */
#include "hxk/hxk.h"

HXK_MODULE_INFO("Version 1.0.0 test", "release", "test-only", "", "test.absent#1");

int init_module(void) {
  hxk_LogNoLevel(HXK_LOG_URGENCY_INFO, "tmod_orphan init ran");
  return 0;
}

void cleanup_module(void) {}
