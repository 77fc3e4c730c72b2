// What the live-upgrade client (gnl2_upgrade.cc) and the live-migration
// client (gnl2_migrate.cc) share: the per-port record of a network's MAC
// table, sent once per network, and the list of networks already checked
// that makes it so.
#pragma once

#include "gnl2_int.h"
#include "gnl2_staterec.h"

struct GNL2_CheckedNetwork {
  GNL2_CheckedNetwork* next;
  char psName[128];
  uint32_t networkID;
  uint8_t saved;
};
struct GNL2_CheckedList {
  GNL2_CheckedNetwork* first;
  GNL2_CheckedNetwork* last;
};

constexpr uint32_t GNL2_STATE_SIZE_FAILED = 0xffffffffu;
constexpr uint64_t GNL2_STATE_MAX_ELAPSED_MS = 15000;

enum class GNL2_StateClient { Rtm, Valtry };

// The size of `port`'s record: 8 + 16 x the network's MAC entries for the
// first port of a network, 0 for the others and for ports without one;
// GNL2_STATE_SIZE_FAILED when the network could not be listed.
uint32_t GNL2_StatePortSize(GNL2_StateClient who, uint32_t portID, GNL2_CheckedList** list);
// Writes the record for the first port of a network that `list` has.
void GNL2_StatePortSave(GNL2_StateClient who, uint32_t portID, uint8_t* buf, uint32_t size, uint32_t* written,
                        GNL2_CheckedList* list);
// Checks and restores a record into the port's network and posts the MAC
// advertisement. The statuses are the failure's own; the callers map them.
// *notOverlay is set when the port is not an overlay port with a network.
HXK_ReturnStatus GNL2_StatePortRestore(GNL2_StateClient who, uint32_t portID, const uint8_t* buf, uint32_t size,
                                       uint64_t elapsedMs, bool* notOverlay);
void GNL2_StateFreeChecked(GNL2_CheckedList** list);
// Helper-task bodies.
void GNL2AdvertisePortMACAfterRtm(void* port);
void GNL2AdvertisePortMACAfterValtry(void* port);
