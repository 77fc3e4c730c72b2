// The firewall module ozn-lumo: parameters, init_module and cleanup_module.
#include "hxk/hxk.h"
#include "lumo_init.h"

// Another build number gives a build that loads beside this one (dual load).
#ifndef LUMO_BUILD_NUMBER
#define LUMO_BUILD_NUMBER 15945993
#endif
#define LUMO_TEXT_(x) #x
#define LUMO_TEXT(x) LUMO_TEXT_(x)
HXK_MODULE_INFO("Version 1.0.0-0 RELEASEbuild-" LUMO_TEXT(LUMO_BUILD_NUMBER), "release", "Proprietary",
                "com.talvor.ozn.lumo#1.0.6.7." LUMO_TEXT(LUMO_BUILD_NUMBER), HXK_API_NAMESPACE);
HXK_PARAM(LUMO_HEAP_MIN_SIZE, uint, 8u << 20, "LUMO min heap size (8MB default)");
HXK_PARAM(LUMO_HEAP_MAX_SIZE, uint, 256u << 20, "");
HXK_PARAM(LUMO_STATE_HEAP_MAX_SIZE, uint, 192u << 20, "LUMO max state heap size (192MB default)");
HXK_PARAM(LUMO_RULES_HEAP_MAX_SIZE, uint, 128u << 20, "LUMO max rules heap size (128MB default)");
HXK_PARAM(LUMO_ATTR_HEAP_MAX_SIZE, uint, 128u << 20, "LUMO max attr heap size (128MB default)");
HXK_PARAM(LUMO_FPRULES_HEAP_MAX_SIZE, uint, 128u << 20, "LUMO max fprules heap size (128MB default)");
HXK_PARAM(isLiveUpgrade, bool, 0, "Flag to indicate if LUMO is loaded for live upgrade");

extern "C" {

HXK_EXPORT int init_module(void) {
  hxk_LogNoLevel(HXK_LOG_URGENCY_INFO, "Initializing lumo module...\n");
  lumo::LumoStartParams p;
  p.heapMin = LUMO_HEAP_MIN_SIZE;
  p.heapMax = LUMO_HEAP_MAX_SIZE;
  p.stateHeapMax = LUMO_STATE_HEAP_MAX_SIZE;
  p.rulesHeapMax = LUMO_RULES_HEAP_MAX_SIZE;
  p.attrHeapMax = LUMO_ATTR_HEAP_MAX_SIZE;
  p.fprulesHeapMax = LUMO_FPRULES_HEAP_MAX_SIZE;
  p.liveUpgrade = isLiveUpgrade != 0;
  return lumo::LumoStart(p) == HXK_OK ? 0 : -1;
}

HXK_EXPORT void cleanup_module(void) {
  hxk_LogNoLevel(HXK_LOG_URGENCY_ERROR, "Cleaning up lumo module for unload\n\n");
  lumo::LumoStop(true);
}

}  // extern "C"
