// Store and kernel rows of any content through the config and L2 tables, in
// both copies, with the runtime-state observer writing what changes.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "agents/config/dispatch/state_cache_observer.h"
#include "agents/config/fuzz/fuzz_reader.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/statecache/state_cache.h"

namespace {

using namespace CfgAgent;

const uint32_t kTypes[] = {INVALID_OBJECT_TYPE, LOG_SWITCH_CONFIG, LOG_SWITCH_PORT_CONFIG, TRANSPORT_NODE_CONFIG,
                           VIF_STATE,           LOG_SWITCH_STATE,  ROUTING_DOMAIN_VTEP,    LOG_SWITCH_FIB,
                           ROUTING_DOMAIN_FIB,  VTEP_GROUP};
// Drawn independently of the type, so many rows pair an object with a property of another kind.
const uint32_t kProperties[] = {INVALID_PROPERTY,  LS_VNI,   LS_TRANSPORT_ZONE_ID, LSP_SWITCH_ID,
                                LSP_ATTACHMENT,    LSP_EXTRA_CONFIGS, TN_TRANSPORT_SWITCHES, VIF_IP_DISCOVEREDBINDING,
                                VIF_MAC,           L2_VM_IP, L2_VM_MAC, L2_VTEP, L2_VTEP_GROUP_LABEL, L2_VTEP_GROUP, 999};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cfgAgentLogConsoleOutput = false;
  cfgAgentLogLevel = LEVEL_OFF;
  boost::intrusive_ptr<StateCache> cache(new StateCache);
  boost::intrusive_ptr<VelkdbClient> client(new VelkdbClient(std::make_shared<DispatchQueue>(), nullptr));
  StateCacheObserver observer(client, cache);
  // Registered before the first batch, so that changes from every batch can reach it.
  observer.Register();
  // Held until the function returns, across all batches and Unregister. The mutex is recursive, so
  // code called from here can lock it again on this thread.
  std::lock_guard<std::recursive_mutex> lock(GetGlobalMutex());
  FuzzReader in(data, size);
  while (in.more()) {
    uint8_t control = in.byte();
    UpdateList rows;
    for (int n = in.byte() % 8; n > 0 && in.more(); --n) {
      uint32_t type = in.pick(kTypes);
      // Four ids, or three names for a VIF, make later rows hit objects that earlier ones created.
      // A VIF row reads two bytes here, as the first is drawn before the type is looked at.
      std::string id = SerializeUuid(0, in.byte() % 4);
      if (type == VIF_STATE) id = "vif-" + std::to_string(in.byte() % 3);
      uint32_t property = in.pick(kProperties);
      uint32_t op = in.byte() % 5;
      std::string value = in.bytes(in.byte() % 48);
      rows.emplace_back(type, id, op, property, value);
    }
    bool fullSync = control & 1;
    // Bits 1 and 2 choose the table and the copy: a control of 5 is a full sync of the L2 table's
    // desired state. Higher bits are ignored, so 13 does the same.
    switch ((control >> 1) % 4) {
      case 0: cache->GetConfigTable()->UpdateDesiredState(rows, fullSync); break;
      case 1: cache->GetConfigTable()->UpdateRuntimeState(rows, fullSync); break;
      case 2: cache->GetL2Table()->UpdateDesiredState(rows, fullSync); break;
      case 3: cache->GetL2Table()->UpdateRuntimeState(rows, fullSync); break;
    }
  }
  // Done while the observer still exists, since it is a local that is destroyed on return.
  observer.Unregister();
  return 0;
}
