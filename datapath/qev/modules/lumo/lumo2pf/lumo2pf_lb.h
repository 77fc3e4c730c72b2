// The load balancer's two device commands as the conversion layer serves
// them: configuration-update messages (43) walked entry by entry into the
// engine's update operations, and the command channel (44).
#pragma once

#include <cstddef>
#include <cstdint>

#include "lumo_pf/pf_lb.h"

namespace lumo {

// Walks a configuration-update message of len bytes: 0, or the failure of
// the first entry that fails or does not fit.
uint32_t LUMOLBProcessConfigUpdate(const void* msg, size_t len);

// The command channel (44): {u32 command, u32 length, record}, answered in
// place.  0 for a command that ran, 0xbad0001 for a short message or an
// unknown command; the migrate command (11) answers with its own result.
uint32_t LUMOLBProcessIoctl(void* msg, size_t len);

// The migrate command's request of len bytes: {u32 sub-command, u32 size,
// blob}.  1 stores the configuration blob's size, 2 writes the blob into
// the room after the head, 3 restores the configuration from it.  The
// writer's and reader's results; 0 for an unknown sub-command.
uint32_t LUMOLBProcessMigrateIoctl(void* req, size_t len);

}  // namespace lumo
