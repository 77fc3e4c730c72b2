// What the rest of the module asks of parts not built yet, in their least
// form: nothing to start; hxknics stay unknown.
#include "gnl2_dev.h"
#include "gnl2_iptable.h"

// What the device reads of parts not built yet: no group memberships.
uint32_t GNL2_HxknicMcastGroupRecords(GNL2_Hxknic*, uint8_t*, uint32_t) { return 0; }
