// Any bytes as store rows for the bridge application: rows of its object
// types with any values, written to the config table and then dispatched,
// and transport-node messages with a management address; the commands go
// to a sender that drops them (or refuses them, by the input's first byte).
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "agents/config/fuzz/fuzz_reader.h"
#include "agents/config/router/bridge_app.h"
#include "agents/config/runtime/global_mutex.h"
#include "gnrbmgmt/gnrhxk.h"

namespace {

using namespace CfgAgent;

constexpr size_t kMaxRows = 16;
constexpr size_t kMaxValue = 512;

int g_result = 0;
int Drop(int, GNRDev_IOCData*) { return g_result; }

struct Kind {
  uint32_t objectType, propertyType;
};
constexpr Kind kKinds[] = {{LOG_SWITCH_CONFIG, LS_REPLICATION_MODE}, {LOG_SWITCH_CONFIG, LS_VNI},
                           {LOG_SWITCH_PORT_CONFIG, LSP_ATTACHMENT}, {LOG_SWITCH_PORT_CONFIG, LSP_SWITCH_ID},
                           {BRIDGE_CLUSTER_CONFIG, BRIDGE_NODES},    {BRIDGE_CLUSTER_CONFIG, BFD_HA},
                           {VUR_SESSION, 1},                         {TRANSPORT_NODE_CONFIG, TN_TRANSPORT_SWITCHES}};
constexpr uint32_t kOperations[] = {OPERATION_UPDATE, OPERATION_DELETE, 7};
const char* const kAddresses[] = {"192.0.2.1", "10.0.0.300", "", "::1"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool hooked = (GNRHXK_SetSendMsgHook(Drop), true);
  (void)hooked;
  FuzzReader in(data, size);
  g_result = in.byte() & 1 ? -1 : 0;
  boost::intrusive_ptr<StateCache> cache(new StateCache);
  BridgeApp::CreateInstance(cache.get());
  boost::intrusive_ptr<BridgeApp> app(BridgeApp::GetInstance());
  UpdateList rows;
  for (size_t i = 0; i < kMaxRows && in.more(); ++i) {
    const Kind& kind = in.pick(kKinds);
    const uint32_t operation = in.pick(kOperations);
    std::string id = SerializeUuid(in.byte() % 4, in.byte() % 4);
    std::string value = in.bytes(in.u16() % kMaxValue);
    if (kind.objectType == TRANSPORT_NODE_CONFIG) {
      // Its rows wait for the management address on the work group.
      BridgeApp::TnUpdate update;
      update.id.ParseFromString(id);
      update.node.ParseFromString(value);
      update.operation = operation;
      std::lock_guard<std::recursive_mutex> lock(GetGlobalMutex());
      app->ProcessLocalTransportNode(update, in.pick(kAddresses));
      continue;
    }
    rows.push_back(VelkDBUpdateMsg(kind.objectType, id, operation, kind.propertyType, value));
  }
  cache->GetConfigTable()->UpdateDesiredState(rows, false);
  {
    std::lock_guard<std::recursive_mutex> lock(GetGlobalMutex());
    app->ProcessConfigDesiredStateUpdate(rows, false);
  }
  app.reset();
  BridgeApp::DestroyInstance();
  return 0;
}
