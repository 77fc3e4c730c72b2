// One command on the overlay module's device, through the access the router
// library shares: open, ioctl, close, nothing kept between calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ozn_ioctl_data.h"

namespace gnl2mgmt {

// 0, or -1 with errno from the open or the command.
int DeviceCommand(uint32_t command, GnrIoctlData* arg);

// Sends `in` and receives into `out`; `*outLen` in: the room, out: the bytes
// the module wrote.
int Send(uint32_t command, const void* in, uint32_t inLen, void* out = nullptr, uint32_t* outLen = nullptr);

// At most size - 1 characters, the rest of the field zero; null leaves it.
void BoundedCopy(char* field, size_t size, const char* text);

}  // namespace gnl2mgmt
