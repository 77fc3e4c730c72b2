// A host that links the core binds its build number at link time; a module
// loaded by the platform does not (modules load with their symbols kept to
// themselves, and this one does not link the core), so it is then read from
// the loaded "oznt-core". Not kept: the core may go and come back.
#include "lumo_core_build.h"

#include "hxk/module.h"

extern "C" __attribute__((weak)) hxk_uint32 OZN_BUILD_NUMBER;

namespace lumo {

uint32_t LumoCoreBuild() {
  if (&OZN_BUILD_NUMBER) return OZN_BUILD_NUMBER;
  hxk_ModuleID core = 0;
  void* addr = nullptr;
  if (hxk_ModuleFindByName("oznt-core", &core) == HXK_OK &&
      hxk_ModuleLookupSymbol(core, "OZN_BUILD_NUMBER", &addr) == HXK_OK && addr) {
    return *static_cast<const uint32_t*>(addr);
  }
  return 0;
}

}  // namespace lumo
