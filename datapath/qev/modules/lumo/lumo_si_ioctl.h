// The handlers of the service-insertion device's commands, each given the
// command and the kernel copy of its header.
#pragma once

#include "lumo_si_device.h"

namespace lumo {

using LumoSiIoctlHandler = HXK_ReturnStatus (*)(uint32_t cmd, const SIIoctlHeader* header);

// Changes (lumo_si_ioctl.cc).
HXK_ReturnStatus LUMOSI_IoctlSetChainEntry(uint32_t cmd, const SIIoctlHeader* header);
HXK_ReturnStatus LUMOSI_IoctlSetNshEntry(uint32_t cmd, const SIIoctlHeader* header);
// Its request names no record size, unlike those of the set commands; the handler supplies it.
HXK_ReturnStatus LUMOSI_IoctlDeleteChainentries(uint32_t cmd, const SIIoctlHeader* header);
HXK_ReturnStatus LUMOSI_IoctlDeleteNshentries(uint32_t cmd, const SIIoctlHeader* header);
HXK_ReturnStatus LUMOSI_IoctlFailUnfailSpi(uint32_t cmd, const SIIoctlHeader* header);
// Not a command handler: it gets a batch already in kernel memory, with size as the distance
// between records.
HXK_ReturnStatus LUMOSI_HandleFailUnfailspi(const void* records, uint32_t count, uint32_t size);

// Read-outs (lumo_si_ioctl_read.cc).
HXK_ReturnStatus LUMOSI_IoctlGetPortStats(uint32_t cmd, const SIIoctlHeader* header);
// Serves commands 12, 14, 16 and 19, so cmd is what tells these calls apart.
HXK_ReturnStatus LUMOSI_IoctlGetTableCount(uint32_t cmd, const SIIoctlHeader* header);
// Serves commands 13, 15, 17 and 20 in the same way.
HXK_ReturnStatus LUMOSI_IoctlGetTableEntries(uint32_t cmd, const SIIoctlHeader* header);
HXK_ReturnStatus LUMOSI_IoctlGetSiStatusandTableCount(uint32_t cmd, const SIIoctlHeader* header);
// This count has its own command, 21, and does not go through LUMOSI_IoctlGetTableCount.
HXK_ReturnStatus LUMOSI_IoctlGetFlowProgTableCount(uint32_t cmd, const SIIoctlHeader* header);
HXK_ReturnStatus LUMOSI_IoctlGetFlowProgTableEntries(uint32_t cmd, const SIIoctlHeader* header);

}  // namespace lumo
