// "LUMOCPWorld": the one sender of control-plane reports.  Reports made in
// datapath and timer context are queued as tasks and sent from here over
// the link the control-plane layer attaches.
#pragma once

#include <cstdint>

#include "hxk/hxk.h"

namespace lumo {

enum : uint32_t { LUMO_CP_TASK_FW = 0, LUMO_CP_TASK_SI = 1, LUMO_CP_QUEUE_MAX = 1024 };

struct LumoCpTask {
  LumoCpTask* next;
  uint32_t type;    // LUMO_CP_TASK_FW or LUMO_CP_TASK_SI
  uint32_t length;  // of the message
  uint8_t message[];  // starting with the channel's message header
};

// What the control-plane link gives the world: whether it is up, and the
// sender of each channel (0 firewall, 1 service insertion).
struct LumoCpLink {
  bool (*activated)();
  HXK_ReturnStatus (*send[2])(const uint8_t* message, uint32_t length);
};
// The link attaches once it is up and detaches (null) before it goes.
void LumoCpWorldAttachLink(const LumoCpLink* link);

// A zeroed task with room for `length` message bytes; null without memory.
LumoCpTask* LumoCpTaskAlloc(uint32_t type, uint32_t length);
void LumoCpTaskFree(LumoCpTask* task);

HXK_ReturnStatus LumoCpWorldInit();
void LumoCpWorldDestroy();
// 0, or 0xbad0039 (link down or no world), 0xbad0020 (bad type), 0xbad0006
// (queue full); the task is queued or freed.
HXK_ReturnStatus LumoCpWorldPostTask(LumoCpTask* task);

}  // namespace lumo
