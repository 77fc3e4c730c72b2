// What the device asks of a part not built yet, in its least form: an
// hxknic's group memberships stay unknown.
#include "gnl2_dev.h"
#include "gnl2_iptable.h"

uint32_t GNL2_HxknicMcastGroupRecords(GNL2_Hxknic*, uint8_t*, uint32_t) { return 0; }
