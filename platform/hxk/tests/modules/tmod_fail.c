/* Test module: its load fails after creating a heap, a lock domain, a lock,
 * a log, an event and a timer queue.  It undoes them, except those whose bit
 * is set in Leak: 1 heap, 2 log, 4 lock domain, 8 event, 16 timer queue. */
#include "hxk/hxk.h"

HXK_MODULE_INFO("Version 1.0.0 test", "release", "test-only", "test.fail#1", HXK_API_NAMESPACE);
HXK_PARAM(Leak, uint, 0, "What to keep on failure, to show the loader's check");

int init_module(void) {
  hxk_ModuleID id = hxk_ModuleCurrentID();
  hxk_HeapCreateProps hp = {0};
  hxk_HeapID heap;
  hxk_Name name;
  hxk_LockDomainID domain;
  hxk_SpinlockCreateProps lp = {0};
  hxk_Spinlock lock = 0;
  hxk_LogProps log = {0};
  hxk_LogHandle handle = 0;
  hxk_TimerQueueCreateProps tp = {0};
  hxk_TimerQueue queue = 0;

  hxk_NameInitialize(&hp.name, "tmod_fail");
  hp.moduleID = id;
  hp.max = 4096;
  if (hxk_HeapCreate(&hp, &heap) != HXK_OK) return -1;
  hxk_NameInitialize(&name, "tmod_fail");
  hxk_LockDomainCreate(id, heap, &name, &domain);
  lp.moduleID = id;
  lp.heapID = heap;
  lp.type = HXK_SPINLOCK;
  lp.domain = domain;
  lp.rank = 5;
  hxk_NameInitialize(&lp.name, "tmod_fail.lock");
  hxk_SpinlockCreate(&lp, &lock);
  log.name = name;
  log.moduleID = id;
  hxk_LogRegister(&log, &handle);
  hxk_NetEventRegister("tmod.fail.event");
  hxk_NameInitialize(&tp.name, "tmod_fail.timers");
  tp.moduleID = id;
  hxk_TimerQueueCreate(&tp, &queue);

  /* The step that fails; undo in reverse. */
  if (!(Leak & 16)) hxk_TimerQueueDestroy(queue);
  if (!(Leak & 8)) hxk_NetEventUnregister("tmod.fail.event");
  if (!(Leak & 2)) hxk_LogUnregister(handle);
  hxk_SpinlockDestroy(lock);
  if (!(Leak & 4)) hxk_LockDomainDestroy(domain);
  if (!(Leak & 1)) hxk_HeapDestroy(heap);
  return -1;
}

void cleanup_module(void) {}
