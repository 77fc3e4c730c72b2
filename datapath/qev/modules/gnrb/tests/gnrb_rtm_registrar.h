// The runtime-state module's side of a live upgrade, for tests: its register
// function keeps the operations table the router gives it (the other modules
// of the host register as well, and are let be).
#pragma once

#include <cstring>

#include "gnr_hxklink.h"
#include "gnr_int.h"
#include "gnr_rtm.h"

namespace gnrbtest {

struct RtmRegistrar {
  const RTM_ClientOps* ops = nullptr;
  int registered = 0, unregistered = 0;
  char handle[RTM_CLIENT_NAME_LEN] = "gnrb";
};
// The test's registrar while it runs, else null.
inline RtmRegistrar* gRtmRegistrar = nullptr;
inline char gRtmOtherHandle[RTM_CLIENT_NAME_LEN] = "other";

inline HXK_ReturnStatus FakeRtmRegister(uint32_t, const char* name, const RTM_ClientOps* ops, void** handle) {
  if (std::strcmp(name, "gnrb") != 0) {
    *handle = gRtmOtherHandle;
    return HXK_OK;
  }
  gRtmRegistrar->ops = ops;
  gRtmRegistrar->registered++;
  *handle = gRtmRegistrar->handle;
  return HXK_OK;
}
inline HXK_ReturnStatus FakeRtmUnregister(void* handle) {
  if (handle == gRtmRegistrar->handle) gRtmRegistrar->unregistered++;
  return HXK_OK;
}

// Leaves no upgrade state for the next test: saved state, registration,
// the upgrade flags and the barrier's wait.
inline void ResetRtmState() {
  GnrRtmFree();
  GnrRtmUnsubscribe();
  GnrFullSyncSaveReset();
  isLiveUpgrade = 0;
  isLiveUpgradeFromMod = false;
  gnrRtmBarrierWaitUs = 1000000;
  gRtmRegistrar = nullptr;
}

}  // namespace gnrbtest
