// Test module: a stand-in router device "ozn_gnr" that answers the bridge
// module's baseline-configuration status (command 104) with the parameter
// BridgeStatus, written to the record's output buffer.
#include <cstdint>

#include "ozn_ioctl_data.h"
#include "hxk/chardev.h"
#include "hxk/hxk.h"

HXK_MODULE_INFO("Version 1.0.0 test", "release", "test-only", "test.gnrdev#1", HXK_API_NAMESPACE);
HXK_PARAM(BridgeStatus, uint, 0, "Baseline-configuration status the device reports");

namespace {

constexpr uint32_t kConfigStatus = 104;

hxk_CharDev g_dev = nullptr;

HXK_ReturnStatus Ioctl(hxk_CharDevFile*, uint32_t cmd, uint64_t arg, int32_t*) {
  if (cmd != kConfigStatus) return HXK_INVALID_IOCTL;
  GnrIoctlData record{};
  if (HXK_ReturnStatus st = hxk_CopyFromUser(&record, arg, sizeof record); st != HXK_OK) return st;
  const uint32_t status = BridgeStatus;
  if (record.dataOutLen < sizeof status) return HXK_BAD_PARAM;
  return hxk_CopyToUser(record.dataOutPtr, &status, sizeof status);
}

const hxk_CharDevOps kOps = {nullptr, nullptr, Ioctl, nullptr};

}  // namespace

int init_module(void) { return hxk_CharDevRegister(1, "ozn_gnr", &kOps, nullptr, 0, &g_dev) == HXK_OK ? 0 : -1; }

void cleanup_module(void) { hxk_CharDevUnregister(g_dev); }
