// The access-log channel and the channels' live-upgrade hand-over.
#include "lumo_logchannel.h"

#include "lumo_pf/pf_kern.h"

namespace lumo {

namespace {

constexpr uint32_t kChannelSize = 16777216;
constexpr int kDrainTries = 6;
hxk_LogChannel gDlb;

// With drain set, polls the buffer up to kDrainTries times, sleeping between polls, so the caller
// must be in a context that may block. Without it the channel is destroyed at once. Does nothing
// when there is no channel.
void DlbDestroy(bool drain) {
  if (!gDlb) return;
  hxk_LogLevel(gLumo.log, 4, "destroying %d log channel\n", 1);
  int retries = kDrainTries;
  while (drain && !LogChannel_BufferIsEmpty(gDlb) && retries > 0) {
    hxk_WorldSleep(1000000);
    --retries;
  }
  if (drain && !LogChannel_BufferIsEmpty(gDlb)) {
    hxk_LogLevel(gLumo.log, 4, "DFW Packet Log channel still non-empty after %d retries\n", retries);
  }
  LogChannel_Destroy(gDlb);
  // Later writers and a repeated cleanup test this pointer, and LumoLogChannelsCreate makes a new
  // channel only when it is null.
  gDlb = nullptr;
}

}  // namespace

HXK_ReturnStatus LumoLogChannelsCreate(bool liveUpgrade) {
  // A module that has its channels keeps them: a second one of the same
  // name could not be made, and the first would be lost.
  if (liveUpgrade || !gLumo.pktlog) {
    // A live upgrade ends here whatever the status, so the dlb channel is not created on that
    // path.
    if (HXK_ReturnStatus st = log_channels_create_all(liveUpgrade); st != HXK_OK || liveUpgrade) return st;
  }
  if (gDlb) return HXK_OK;
  gDlb = LogChannel_Create(kChannelSize, "dlbAccessLogChannel_ozn");
  if (gDlb) return HXK_OK;
  hxk_LogLevel(gLumo.log, 4, "Failed to create dlb access log channel\n");
  // Creation is all or nothing: without the dlb channel the other channels are taken down too,
  // undrained.
  log_channelscleanup(0);
  return HXK_FAILURE;
}

void LumoLogChannelsCleanup(bool drain) {
  log_channelscleanup(drain ? 1 : 0);
  DlbDestroy(drain);
}

void log_nothrottle_common(hxk_LogChannel channel, const char* text, size_t length) {
  // The acquire load pairs with the release store in LUMOLoggerPreDualLoadCleanup. Once the flag
  // is seen, messages are dropped silently.
  if (!channel || __atomic_load_n(&gLumo.preDualLoadCleanup, __ATOMIC_ACQUIRE)) return;
  LogChannel_Write(channel, text, uint32_t(length));
}

void log_nothrottle_dlb(const char* text, size_t length, int skip) {
  if (skip || !gDlb) {
    hxk_LogLevel(gLumo.log, 4, "dlbAccessLogChannel not found.\n");
    return;
  }
  log_nothrottle_common(gDlb, text, length);
}

void LUMOLoggerPreDualLoadCleanup() {
  __atomic_store_n(&gLumo.preDualLoadCleanup, true, __ATOMIC_RELEASE);
  hxk_LogLevel(gLumo.log, 4, "settigm lumo pre dual load cleanup set to true\n");
}

// Second step of the hand-over: it refuses to run until LUMOLoggerPreDualLoadCleanup has set the
// flag that turns writers away. The flag is cleared last, after the channels are gone, so that
// channels created later can be written again.
void LUMOLoggerPreDualLoadUnregister() {
  if (!__atomic_load_n(&gLumo.preDualLoadCleanup, __ATOMIC_ACQUIRE)) {
    hxk_LogLevel(gLumo.log, 4, "lumo pre dual load cleanup is false");
    return;
  }
  hxk_LogLevel(gLumo.log, 4, "lumo pre dual load unregister");
  LumoLogChannelsCleanup(false);
  __atomic_store_n(&gLumo.preDualLoadCleanup, false, __ATOMIC_RELEASE);
}

}  // namespace lumo
