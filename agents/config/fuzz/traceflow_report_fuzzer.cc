// What the traceflow module sends over its channel, as one message handed to
// the traceflow application's receive handler: the bytes are exactly the
// message (a copy of its own, so a read past its end is seen), built into a
// packet-in observation with the logical switches of a small config table.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include "agents/config/netsvc/traceflow_app.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/logger.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace {

CfgAgent::TraceflowApp* App() {
  static CfgAgent::StateCache* cache = [] {
    auto* c = new CfgAgent::StateCache;
    c->AddRef();
    talvor::ozn::velkdb::LogSwitchConfigMsg vni;
    vni.set_vni(5001);
    const std::string ls = CfgAgent::SerializeUuid(0, 10);
    std::lock_guard<std::recursive_mutex> lock(CfgAgent::GetGlobalMutex());
    c->GetConfigTable()->UpdateDesiredState(
        {CfgAgent::VelkDBUpdateMsg(CfgAgent::LOG_SWITCH_CONFIG, ls, CfgAgent::OPERATION_UPDATE,
                                   CfgAgent::INVALID_PROPERTY, ""),
         CfgAgent::VelkDBUpdateMsg(CfgAgent::LOG_SWITCH_CONFIG, ls, CfgAgent::OPERATION_UPDATE, CfgAgent::LS_VNI,
                                   vni.SerializeAsString())},
        false);
    return c;
  }();
  static CfgAgent::TraceflowApp* app = [] {
    auto* a = new CfgAgent::TraceflowApp(boost::property_tree::ptree(), cache);
    a->AddRef();
    return a;
  }();
  return app;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CfgAgent::cfgAgentLogLevel = CfgAgent::LEVEL_OFF;
  if (size > 65535) return 0;
  std::unique_ptr<uint8_t[]> message(new uint8_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(message.get(), data, size);
  App()->DataplanePktHandler(size == 0 ? nullptr : message.get(), static_cast<int>(size));
  return 0;
}
