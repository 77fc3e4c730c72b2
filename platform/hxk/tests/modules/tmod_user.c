/* Test module: requires test.base#1 and calls its export at load. */
#include "hxk/hxk.h"

HXK_MODULE_INFO("Version 1.0.0 test", "release", "test-only", "test.user#1",
                HXK_API_NAMESPACE ",test.base#1");

int tmod_base_depth(void);

int init_module(void) {
  hxk_LogNoLevel(HXK_LOG_URGENCY_INFO, "tmod_user init sees Depth=%d", tmod_base_depth());
  return 0;
}

void cleanup_module(void) { hxk_LogNoLevel(HXK_LOG_URGENCY_INFO, "tmod_user cleanup"); }
