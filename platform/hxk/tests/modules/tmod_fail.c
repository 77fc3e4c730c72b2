/* Test module: its load fails after creating a heap, a lock domain, a lock,
 * a log and an event.  It undoes them, except the heap when Leak is set. */
#include "hxk/hxk.h"

HXK_MODULE_INFO("Version 1.0.0 test", "release", "test-only", "test.fail#1", HXK_API_NAMESPACE);
HXK_PARAM(Leak, bool, 0, "Keep the heap on failure (1) to show the loader's check");

int init_module(void) {
  hxk_ModuleID id = hxk_ModuleCurrentID();
  hxk_HeapCreateProps hp = {0};
  hxk_HeapID heap;
  hxk_Name name;
  hxk_LockDomainID domain;
  hxk_SpinlockCreateProps lp = {0};
  hxk_Spinlock lock;
  hxk_LogProps log = {0};
  hxk_LogHandle handle;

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

  /* The step that fails; undo in reverse. */
  hxk_NetEventUnregister("tmod.fail.event");
  hxk_LogUnregister(handle);
  hxk_SpinlockDestroy(lock);
  hxk_LockDomainDestroy(domain);
  if (!Leak) hxk_HeapDestroy(heap);
  return -1;
}

void cleanup_module(void) {}
