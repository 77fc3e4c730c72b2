// What the overlay module sends, of any content, through the L2 app's
// intake (session controls, VNI and instance changes, learned-entry
// updates, state reports, queries) and the message dump. The input is a run
// of messages framed by their own length fields; a length that lies ends the
// run with what is left.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "agents/config/dispatch/msg_dispatcher.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/switching/l2_app.h"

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

DataplaneLink* g_link = nullptr;

DataplaneLinkPtr CreateL2KernelLink(const std::string&, const DataplaneLink::PacketHandler&,
                                    const DataplaneLink::LinkStatusHandler&, unsigned int) {
  DataplaneLinkPtr link(new NullLink);
  g_link = link.get();
  return link;
}

}  // namespace CfgAgent

namespace {

using namespace CfgAgent;

struct Agent {
  Agent() : cache(new StateCache), dispatcher(new MsgDispatcher(std::make_shared<MsgDispatcher::Queue>())) {
    cfgAgentLogLevel = LEVEL_OFF;
    cfgAgentLogConsoleOutput = false;
    boost::property_tree::ptree cfg;
    cfg.put("hxklink.path", "gnl2_hxklink");
    app.reset(new L2App(cfg, cache.get(), dispatcher.get()));
    // A logical switch on VNI 5001, so reports reach the cache.
    talvor::ozn::velkdb::LogSwitchConfigMsg ls;
    ls.mutable_id()->set_right(1);
    ls.set_vni(5001);
    const std::string id = ls.id().SerializeAsString();
    cache->GetConfigTable()->UpdateDesiredState(
        {VelkDBUpdateMsg(LOG_SWITCH_CONFIG, id, OPERATION_UPDATE, INVALID_PROPERTY, ""),
         VelkDBUpdateMsg(LOG_SWITCH_CONFIG, id, OPERATION_UPDATE, LS_VNI, ls.SerializeAsString())},
        true);
    app->Start();
    // Attached after Start, so the app sees it: the switch is in routing
    // domain 0xa, which has remote state, and the global domain has a VTEP.
    talvor::ozn::velkdb::LogSwitchConfigMsg rd;
    rd.mutable_routing_domain_id()->set_right(0xa);
    cache->GetConfigTable()->UpdateDesiredState(
        {VelkDBUpdateMsg(LOG_SWITCH_CONFIG, id, OPERATION_UPDATE, LS_ROUTING_DOMAIN_ID, rd.SerializeAsString())},
        false);
    talvor::ozn::velkdb::LogSwitchVtepEntryMsg vtep;
    vtep.mutable_vtep_ip()->set_ipv4(0xc0000202);
    const std::string rdKey = rd.routing_domain_id().SerializeAsString(), global;
    cache->GetL2Table()->UpdateDesiredState(
        {VelkDBUpdateMsg(ROUTING_DOMAIN_FIB, rdKey, OPERATION_UPDATE, INVALID_PROPERTY, ""),
         VelkDBUpdateMsg(ROUTING_DOMAIN_FIB, rdKey, OPERATION_UPDATE, L2_VTEP, vtep.SerializeAsString()),
         VelkDBUpdateMsg(ROUTING_DOMAIN_FIB, global, OPERATION_UPDATE, L2_VTEP, vtep.SerializeAsString())},
        true);
  }
  boost::intrusive_ptr<StateCache> cache;
  boost::intrusive_ptr<MsgDispatcher> dispatcher;
  boost::intrusive_ptr<L2App> app;
};

void Feed(Agent& agent, const uint8_t* data, size_t size) {
  // An exact copy, so a read past the message is a sanitizer error.
  auto* msg = static_cast<uint8_t*>(std::malloc(size ? size : 1));
  std::memcpy(msg, data, size);
  (void)VxlanMessageText(msg, size);
  agent.app->DataplanePktHandler(msg, static_cast<int>(size));
  std::free(msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Agent* agent = new Agent;
  // A new session each time; the first byte says whether it is acknowledged
  // (reports are read only then) and ended.
  agent->app->OnLinkStatusChange(g_link, DataplaneLink::LINK_UP);
  const uint8_t mode = size > 0 ? data[0] : 0;
  if (size > 0) {
    ++data;
    --size;
  }
  for (uint8_t control : {VXLAN_SESSION_OPEN_ACK, VXLAN_SESSION_FULL_SYNC_END}) {
    if ((mode & 1) == 0 || (control == VXLAN_SESSION_FULL_SYNC_END && (mode & 2) == 0)) break;
    uint8_t* m = BuildSessionCtrlMsg(VXLAN_SESSION_L2_MAPPING, control, L2App::SessionId());
    agent->app->DataplanePktHandler(m, 13);
    std::free(m);
  }
  while (size >= 4) {
    size_t len = VxlanGet16(data + 2);
    if (len < 4 || len > size) len = size;
    Feed(*agent, data, len);
    data += len;
    size -= len;
  }
  if (size > 0) Feed(*agent, data, size);
  return 0;
}
