/* Test module: provides test.base#1, two parameters, a heap and an export. */
#include "hxk/hxk.h"

/* Gives the loader a module whose whole life can be followed in the log. Loading stores the module
   ID, creates a heap capped at 1 MiB, makes it the module's heap and logs both value parameters;
   with ExitWorld set, it also runs a world to its end before init returns. Unloading destroys the
   heap and logs a last line. */
HXK_MODULE_INFO("Version 1.0.0 test", "release", "test-only", "test.base#1", HXK_API_NAMESPACE);
HXK_PARAM_RANGE(Depth, int, 3, 0, 10, "Nesting depth (0-10)");
HXK_PARAM(Label, charp, "none", "A label written at load");
HXK_PARAM(ExitWorld, bool, 0, "Run a world that ends by hxk_WorldExit from a nested call");

static hxk_ModuleID moduleID;
static hxk_HeapID heap;

HXK_EXPORT int tmod_base_depth(void) { return Depth; }

/* Keeps the module loaded while held. */
HXK_EXPORT void tmod_base_hold(int hold) {
  if (hold) {
    hxk_ModuleIncUseCount(moduleID);
  } else {
    hxk_ModuleDecUseCount(moduleID);
  }
}

static void LeaveWorld(void) {
  /* Control must not come back from this call: the line below it reaches the log if it does. */
  hxk_WorldExit(HXK_OK);
  hxk_LogNoLevel(HXK_LOG_URGENCY_INFO, "tmod_base world went on after exit");
}

static void ExitingWorld(void *data) {
  LeaveWorld();
  hxk_LogNoLevel(HXK_LOG_URGENCY_INFO, "tmod_base world returned");
}

static void RunExitingWorld(void) {
  hxk_WorldCreateProps props = {0};
  hxk_WorldID world;
  hxk_NameInitialize(&props.name, "tmod_base.exit");
  props.moduleID = moduleID;
  props.startFunc = ExitingWorld;
  if (hxk_WorldCreate(&props, &world) == HXK_OK && hxk_WorldWaitForDeath(world) == HXK_OK) {
    hxk_LogNoLevel(HXK_LOG_URGENCY_INFO, "tmod_base world ended");
  }
}

/* The ID is fetched first because the heap, the exiting world and tmod_base_hold use it. */
int init_module(void) {
  hxk_HeapCreateProps props = {0};
  moduleID = hxk_ModuleCurrentID();
  hxk_NameInitialize(&props.name, "tmod_base");
  props.moduleID = moduleID;
  props.max = 1 << 20;
  if (hxk_HeapCreate(&props, &heap) != HXK_OK) return -1;
  hxk_ModuleSetHeapID(moduleID, heap);
  hxk_LogNoLevel(HXK_LOG_URGENCY_INFO, "tmod_base init Depth=%d Label=%s", Depth, Label);
  if (ExitWorld) RunExitingWorld();
  return 0;
}

void cleanup_module(void) {
  hxk_HeapDestroy(heap);
  hxk_LogNoLevel(HXK_LOG_URGENCY_INFO, "tmod_base cleanup");
}
