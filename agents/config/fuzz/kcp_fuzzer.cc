// What the port-control module sends, of any content, through the
// configuration app's intake (sessions, updates with fragments, VIF and
// uplink reports, notifications) and the message dump. The input is a run
// of messages framed by their own length fields; a length that lies ends
// the run with what is left.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "agents/config/dispatch/msg_dispatcher.h"
#include "agents/config/kcp/kcp_msg.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/switching/config_app.h"

namespace CfgAgent {

// No kernel here: what the app sends is dropped.
class NullLink : public DataplaneLink {
 public:
  NullLink() : DataplaneLink(PacketHandler(), LinkStatusHandler(), HealthCheck()) {}
  bool Start() override { return true; }
  void Stop() override {}
  void Reopen() override {}
  bool Send(unsigned char* buffer) override {
    std::free(buffer);
    return true;
  }
  void Close() override {}
};

DataplaneLinkPtr CreateKernelLink(const std::string&, const DataplaneLink::PacketHandler&,
                                  const DataplaneLink::LinkStatusHandler&, unsigned int) {
  return DataplaneLinkPtr(new NullLink);
}

}  // namespace CfgAgent

namespace {

using namespace CfgAgent;

struct Agent {
  Agent() : cache(new StateCache), dispatcher(new MsgDispatcher(std::make_shared<MsgDispatcher::Queue>())) {
    cfgAgentLogLevel = LEVEL_OFF;
    cfgAgentLogConsoleOutput = false;
    app.reset(new ConfigApp(cache.get(), dispatcher.get(), nullptr, nullptr, nullptr, nullptr));
    boost::property_tree::ptree cfg;
    cfg.put("hxklink.path", "kcp_hxklink");
    app->Start(cfg);
  }
  boost::intrusive_ptr<StateCache> cache;
  boost::intrusive_ptr<MsgDispatcher> dispatcher;
  boost::intrusive_ptr<ConfigApp> app;
};

void Feed(Agent& agent, const uint8_t* data, size_t size) {
  // An exact copy, so a read past the message is a sanitizer error.
  std::vector<uint8_t> copy(data, data + size);
  auto* msg = static_cast<uint8_t*>(std::malloc(size ? size : 1));
  std::memcpy(msg, copy.data(), size);
  (void)KcpMessageText(msg, size);
  agent.app->DataplanePktHandler(msg, static_cast<int>(size));
  std::free(msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Agent* agent = new Agent;
  // A new session each time; the first byte says whether it is acknowledged
  // (updates are read only then) and ended.
  agent->app->LinkStatusChangeCB(nullptr, DataplaneLink::LINK_UP);
  const uint8_t mode = size > 0 ? data[0] : 0;
  if (size > 0) {
    ++data;
    --size;
  }
  for (uint8_t control : {KCP_SESSION_OPEN_ACK, KCP_SESSION_FULL_SYNC_END}) {
    if (control == KCP_SESSION_FULL_SYNC_END && (mode & 2) == 0) break;
    if ((mode & 1) == 0) break;
    uint8_t ack[15] = {0, 5, 0, 15, 0, 1, 0, 11, control};
    KcpPut32(ack + 9, ConfigApp::SessionId());
    agent->app->DataplanePktHandler(ack, sizeof ack);
  }
  while (size >= 4) {
    size_t len = KcpGet16(data + 2);
    if (len < 4 || len > size) len = size;
    Feed(*agent, data, len);
    data += len;
    size -= len;
  }
  if (size > 0) Feed(*agent, data, size);
  return 0;
}
