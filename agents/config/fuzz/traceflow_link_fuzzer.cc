// What the operations agent writes on the traceflow local socket, as one
// frame handed to the link (header and payload, the bytes exactly the frame)
// and, when it holds a request, on to the traceflow application's request
// path. The link is not listening and the kernel channel is down, so every
// reply is refused and every injection freed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "agents/config/netsvc/traceflow_app.h"
#include "agents/config/netsvc/traceflow_link.h"
#include "agents/config/runtime/logger.h"
#include "talvor/ozn/traceflow/traceflow.pb.h"

namespace {

struct Peers {
  Peers() {
    cache = new CfgAgent::StateCache;
    cache->AddRef();
    app = new CfgAgent::TraceflowApp(boost::property_tree::ptree(), cache);
    app->AddRef();
    link = std::make_shared<CfgAgent::TfUdsLink>("/nonexistent/ozna_link");
    link->SetRequestHandler([this](const talvor::ozn::traceflow::TraceflowMsg& m) { app->ProcessTraceflowRequest(m); });
  }
  CfgAgent::StateCache* cache;
  CfgAgent::TraceflowApp* app;
  std::shared_ptr<CfgAgent::TfUdsLink> link;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CfgAgent::cfgAgentLogLevel = CfgAgent::LEVEL_OFF;
  static Peers* peers = new Peers;
  if (size > CfgAgent::TfUdsLink::kMaxFrameLen) return 0;
  std::unique_ptr<char[]> frame(new char[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(frame.get(), data, size);
  if (size >= CfgAgent::TfUdsLink::kHeaderLen) {
    // The connection reads exactly what the header announces.
    (void)CfgAgent::TfUdsLink::PayloadLength(frame.get());
  }
  peers->link->OnDataReceived(1, frame.get(), size);
  return 0;
}
