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
// The packet callback: the module's packets checked and handed on.
void ProcessPacket(void* priv, Pktfil_Pkt* pkt, uint8_t code, PktfilDevice* device);
void FilterIoctl(void* priv, uint16_t msgId, const void* data, uint32_t length, PktfilDevice* device);
void SlowPathIoctl(uint16_t msgId, const void* data, uint32_t length, PktfilDevice* device);
void ConfigChanged(void* priv);
// The library's clean-up destroys no filter: the contexts it leaves go here.
void DropContexts();

}  // namespace pktfiluser
