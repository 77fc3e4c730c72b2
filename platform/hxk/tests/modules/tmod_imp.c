/* Test module: imports from the provider build it was linked against and
 * requires TMOD_REQUIRES of it. */
#include "hxk/hxk.h"
#include "tmod_imp.h"

HXK_MODULE_INFO("Version 1.0.0 test", "release", "test-only", "", HXK_API_NAMESPACE "," TMOD_REQUIRES);

int tmod_prov_build(void);
extern int tmod_prov_calls;

int init_module(void) {
  char name[64];
  hxk_ModuleGetName(hxk_ModuleCurrentID(), name, sizeof name);
  int build = tmod_prov_build();
  hxk_LogNoLevel(HXK_LOG_URGENCY_INFO, "%s sees build %d, call %d", name, build, tmod_prov_calls);
  return 0;
}

void cleanup_module(void) {}
