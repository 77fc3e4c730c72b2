// The command entry of the module's test builds: what the configuration
// side reaches through the module's device, as plain calls, so that a test
// can drive two builds loaded side by side (each with its own engine).
#pragma once

#include <cstddef>
#include <cstdint>

#include "lumo_pf/pfvar.h"

struct LumoCommands {
  // A filter of the VM `vm_uuid` (16 bytes); 0 or the registration's status.
  int (*filter)(const char* vif, const uint8_t* vm_uuid, void** out);
  int (*unfilter)(void* filter);
  // One configuration command on the filter's instance, or on the shared
  // instance when `filter` is null.
  int (*ioctl)(void* filter, uint32_t cmd, void* addr);
  // Replaces the filter's rules in one transaction of commands.
  int (*rules)(void* filter, const lumo::pf_rule* rules, size_t count);
  // One frame through the filter: its status, the rule that decided and the
  // disposition.
  int (*send)(void* filter, const uint8_t* frame, size_t length, int dir, uint32_t* rule_id, uint32_t* disposition);
};

extern "C" const LumoCommands* lumo_test_commands(void);
