/* Test module: one build of a provider that others link against. Every
 * build exports the same names; TMOD_BUILD and TMOD_PROVIDES differ. */
#include "hxk/hxk.h"
#include "tmod_prov.h"

HXK_MODULE_INFO("Version 1.0.0 test", "release", "test-only", TMOD_PROVIDES, HXK_API_NAMESPACE);

HXK_EXPORT int tmod_prov_calls;

HXK_EXPORT int tmod_prov_build(void) {
  ++tmod_prov_calls;
  return TMOD_BUILD;
}

int init_module(void) { return 0; }

void cleanup_module(void) {}
