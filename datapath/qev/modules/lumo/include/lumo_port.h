// Switch ports as the module reaches them: the portset of a port, its
// MAC address and its vif id.  The _locked forms are for a caller that
// holds the portset already.
#pragma once

#include <cstdint>

#include "hxk/port.h"

namespace lumo {

constexpr uint32_t kLumoVifIdSize = 48;

// Nothing is held on this platform: 0.
HXK_ReturnStatus LUMO_PortAcquireByPortID(hxk_PortID port, int mode);
void LUMO_PortRelease(hxk_PortID port, int mode);
// Without a handle: 0 (acquire) or nothing (release).
HXK_ReturnStatus LUMO_PortsetAcquireByPortID(hxk_PortID port, int mode, hxk_Portset** handle);
void LUMO_PortsetRelease(hxk_PortID port, int mode, hxk_Portset* handle);
// As above, but a missing handle is 0xbad0001.
HXK_ReturnStatus LUMO_PortsetLockAcquireByPortID(hxk_PortID port, int mode, hxk_Portset** handle);
void LUMO_PortsetLockRelease(hxk_Portset* handle);

HXK_ReturnStatus LUMOGetMAC_locked(uint8_t mac[6], hxk_PortID port);
HXK_ReturnStatus LUMOGetMAC(uint8_t mac[6], hxk_PortID port);
// The port's "vnic.external.id", with its NUL, into 48 bytes; 0xbad0001
// for one that does not end within them.
HXK_ReturnStatus LUMOGetVifID_locked(hxk_PortID port, char vif[kLumoVifIdSize]);
HXK_ReturnStatus LUMOGetVifID(hxk_PortID port, char vif[kLumoVifIdSize]);

}  // namespace lumo
