// The callbacks the service gives the packet-filter library for its
// filters (packet processing apart).
#pragma once

#include "pktfiluser/pktfiluser.h"

namespace pktfiluser {

Pktfil_Status CreateFilter(PktfilFilter* filter, void** priv, PktfilDevice* device);
Pktfil_Status DestroyFilter(void* priv);
Pktfil_Status SavedStateLength(void* priv, uint32_t* length);
Pktfil_Status SaveState(void* priv, void* buffer, uint32_t* length);
Pktfil_Status RestoreState(void* priv, const void* data, uint32_t length);
void FilterIoctl(void* priv, uint16_t msgId, const void* data, uint32_t length, PktfilDevice* device);
void SlowPathIoctl(uint16_t msgId, const void* data, uint32_t length, PktfilDevice* device);
void ConfigChanged(void* priv);

}  // namespace pktfiluser
