// Test module: serves the test device "hxktest" from a host process.
#include "hxk/chardev_host.h"
#include "hxk/hxk.h"
#include "platform/hxkdev/tests/test_device.h"

// Registers the test device at load, after its parameters choose how copies reach the caller, and
// undoes both at unload.
HXK_MODULE_INFO("Version 1.0.0 test", "release", "test-only", "test.chardev#1", HXK_API_NAMESPACE);
HXK_PARAM(CopyDirect, bool, 0, "Reach the caller's memory by pid instead of by requests");
HXK_PARAM(CopyRequests, bool, 0, "Ask the caller for every copy");

static hxk_CharDev g_dev = nullptr;

int init_module(void) {
  if (CopyDirect) hxk::dev::SetCopyMode(hxk::dev::CopyMode::kDirect);
  // With both parameters set, this later call is the one that stands, so CopyRequests wins over
  // CopyDirect.
  if (CopyRequests) hxk::dev::SetCopyMode(hxk::dev::CopyMode::kRequest);
  return hxk::dev::testing::RegisterTestDevice("hxktest", &g_dev) == HXK_OK ? 0 : -1;
}

void cleanup_module(void) {
  hxk_CharDevUnregister(g_dev);
  hxk::dev::SetCopyMode(hxk::dev::CopyMode::kAuto);
}
