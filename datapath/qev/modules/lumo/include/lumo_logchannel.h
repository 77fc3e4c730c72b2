// The load balancer's access-log channel beside the engine's packet-log
// channel, and the hand-over of both names across a live upgrade.
#pragma once

#include <cstddef>

#include "hxk/hxk.h"

namespace lumo {

// The packet-log and the access-log channel (16 MiB each), those that are
// missing; none for a module loaded for a live upgrade, which gets them by
// command 45.  0, or 0xbad0001 with neither left.
HXK_ReturnStatus LumoLogChannelsCreate(bool liveUpgrade);
// drain: wait up to six seconds each for a collector to empty them.
void LumoLogChannelsCleanup(bool drain);

// Access-log lines: dropped while the pre-dual-load clean-up runs; a missing
// channel or `skip` logs that the channel is not there.
void log_nothrottle_dlb(const char* text, size_t length, int skip);
void log_nothrottle_common(hxk_LogChannel channel, const char* text, size_t length);

// Before a second copy of the module loads: no channel is written from now.
void LUMOLoggerPreDualLoadCleanup();
// Frees both names for the new copy, without draining.
void LUMOLoggerPreDualLoadUnregister();

}  // namespace lumo
