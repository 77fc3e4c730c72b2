// The firewall module ozn-lumo: parameters, init_module and cleanup_module.
#include "hxk/hxk.h"
#include "lumo_init.h"
#include "pktfil/lumo_pktfil.h"

// Another build number gives a build that loads beside this one (dual load).
#ifndef LUMO_BUILD_NUMBER
#define LUMO_BUILD_NUMBER 15945993
#endif
// Builds loaded beside another for the engine alone leave the device to it.
#ifndef LUMO_DEVICE
#define LUMO_DEVICE 1
#endif
// Such builds leave the service-insertion ports to it as well.
#ifndef LUMO_SI_PORTS
#define LUMO_SI_PORTS 1
#endif
#define LUMO_TEXT_(x) #x
// Two steps are needed because # does not expand its operand: LUMO_TEXT expands LUMO_BUILD_NUMBER
// first and LUMO_TEXT_ then quotes the number. Calling LUMO_TEXT_ directly would yield the macro's
// name as text.
#define LUMO_TEXT(x) LUMO_TEXT_(x)
// The unsigned factor keeps the product in 32-bit unsigned arithmetic: MiB(8) is 8388608, and 4095
// is the largest argument that does not wrap.
#define MiB(n) ((n) * 1048576u)
HXK_MODULE_INFO("Version 1.0.0-0 RELEASEbuild-" LUMO_TEXT(LUMO_BUILD_NUMBER), "release", "Proprietary",
                "com.talvor.ozn.lumo#1.0.6.7." LUMO_TEXT(LUMO_BUILD_NUMBER), HXK_API_NAMESPACE);
// Heap sizes come in minimum and maximum pairs, given in bytes. A new pair takes effect only once
// it also has a row in the table in init_module.
HXK_PARAM(LUMO_HEAP_MIN_SIZE, uint, MiB(8), "LUMO min heap size (8MB default)");
HXK_PARAM(LUMO_HEAP_MAX_SIZE, uint, MiB(256), "");
HXK_PARAM(LUMO_STATE_HEAP_MIN_SIZE, uint, MiB(8), "LUMO min state heap size (8MB default)");
HXK_PARAM(LUMO_STATE_HEAP_MAX_SIZE, uint, MiB(192), "LUMO max state heap size (192MB default)");
HXK_PARAM(LUMO_RULES_HEAP_MIN_SIZE, uint, MiB(8), "LUMO min rules heap size (8MB default)");
HXK_PARAM(LUMO_RULES_HEAP_MAX_SIZE, uint, MiB(128), "LUMO max rules heap size (128MB default)");
HXK_PARAM(LUMO_PELIX_STATE_HEAP_MIN_SIZE, uint, MiB(8), "LUMO Pelix min state heap size (8MB default)");
HXK_PARAM(LUMO_PELIX_STATE_HEAP_MAX_SIZE, uint, MiB(64), "LUMO Pelix max state heap size (64MB default)");
HXK_PARAM(LUMO_PELIX_RULES_HEAP_MIN_SIZE, uint, MiB(8), "LUMO Pelix min rules heap size (8MB default)");
HXK_PARAM(LUMO_PELIX_RULES_HEAP_MAX_SIZE, uint, MiB(64), "LUMO Pelix max rules heap size (64MB default)");
HXK_PARAM(LUMO_DROP_HEAP_MIN_SIZE, uint, MiB(8), "LUMO min drop heap size (8MB default)");
HXK_PARAM(LUMO_DROP_HEAP_MAX_SIZE, uint, MiB(128), "LUMO max drop heap size (128MB default)");
HXK_PARAM(LUMO_ATTR_HEAP_MIN_SIZE, uint, MiB(8), "LUMO min attr heap size (8MB default)");
HXK_PARAM(LUMO_ATTR_HEAP_MAX_SIZE, uint, MiB(128), "LUMO max attr heap size (128MB default)");
HXK_PARAM(LUMO_FQDN_HEAP_MIN_SIZE, uint, MiB(8), "LUMO min fqdn heap size (8MB default)");
HXK_PARAM(LUMO_FQDN_HEAP_MAX_SIZE, uint, MiB(128), "LUMO max fqdn heap size (128MB default)");
HXK_PARAM(LUMO_SI_HEAP_MIN_SIZE, uint, MiB(8), "LUMO min SI heap size (8MB default)");
HXK_PARAM(LUMO_SI_HEAP_MAX_SIZE, uint, MiB(128), "LUMO max SI heap size (128MB default)");
HXK_PARAM(LUMO_FPRULES_HEAP_MIN_SIZE, uint, MiB(8), "LUMO min fprules heap size (8MB default)");
HXK_PARAM(LUMO_FPRULES_HEAP_MAX_SIZE, uint, MiB(128), "LUMO max fprules heap size (128MB default)");
// Accepted and read by nothing.
HXK_PARAM(LUMO_NON_SFW_HEAP_MAX_SIZE, uint, MiB(512), "LUMO max  non sfw heap size (512MB default)");
// Any nonzero value makes init_module ask for agent registration to be skipped.
HXK_PARAM(LUMO_SKIP_AGENT_REGISTRATION, uint, 0, "");
HXK_PARAM(isLiveUpgrade, bool, 0, "Flag to indicate if LUMO is loaded for live upgrade");

extern "C" {

// Gathers the module parameters and build switches into LumoStartParams and hands them to
// LumoStart, whose result becomes the return value for the loader.
HXK_EXPORT int init_module(void) {
  hxk_LogNoLevel(HXK_LOG_URGENCY_INFO, "Initializing lumo module...\n");
  lumo::LumoStartParams p;
  // Rows are {minimum, maximum} and are matched to heaps by position alone, so their order must
  // follow the heap type numbers below LUMO_NUM_HEAPS. A missing row would compile and give the
  // last heap sizes of zero, whereas a surplus row is a compile error.
  const unsigned sizes[lumo::LUMO_NUM_HEAPS][2] = {
      {LUMO_HEAP_MIN_SIZE, LUMO_HEAP_MAX_SIZE},
      {LUMO_STATE_HEAP_MIN_SIZE, LUMO_STATE_HEAP_MAX_SIZE},
      {LUMO_RULES_HEAP_MIN_SIZE, LUMO_RULES_HEAP_MAX_SIZE},
      {LUMO_PELIX_STATE_HEAP_MIN_SIZE, LUMO_PELIX_STATE_HEAP_MAX_SIZE},
      {LUMO_PELIX_RULES_HEAP_MIN_SIZE, LUMO_PELIX_RULES_HEAP_MAX_SIZE},
      {LUMO_DROP_HEAP_MIN_SIZE, LUMO_DROP_HEAP_MAX_SIZE},
      {LUMO_ATTR_HEAP_MIN_SIZE, LUMO_ATTR_HEAP_MAX_SIZE},
      {LUMO_FQDN_HEAP_MIN_SIZE, LUMO_FQDN_HEAP_MAX_SIZE},
      {LUMO_SI_HEAP_MIN_SIZE, LUMO_SI_HEAP_MAX_SIZE},
      {LUMO_FPRULES_HEAP_MIN_SIZE, LUMO_FPRULES_HEAP_MAX_SIZE}};
  for (unsigned t = 0; t < lumo::LUMO_NUM_HEAPS; ++t) p.heaps[t] = {sizes[t][0], sizes[t][1]};
  p.liveUpgrade = isLiveUpgrade != 0;
  // Passed by its own call and not through p, and made before LumoStart so that the choice is in
  // place when the start runs.
  lumo::LumoFiltersSkipAgents(LUMO_SKIP_AGENT_REGISTRATION != 0);
  // The device and the service-insertion ports are fixed when the module is built; unlike the heap
  // sizes they cannot be changed by a load parameter.
  p.device = LUMO_DEVICE != 0;
  p.siPorts = LUMO_SI_PORTS != 0;
  // Stays 1 if LumoStart returns without writing it, so the loader is then not told 0.
  int result = 1;
  lumo::LumoStart(p, &result);
  return result;
}

// Returns nothing, so a problem during the stop cannot be reported to the unloader from here.
HXK_EXPORT void cleanup_module(void) {
  hxk_LogNoLevel(HXK_LOG_URGENCY_ERROR, "Cleaning up lumo module for unload\n\n");
  lumo::LumoStop(true);
}

}  // extern "C"
