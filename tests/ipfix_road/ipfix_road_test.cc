// An IPFIX switch profile down the whole road: a controller writes a port,
// a collector profile and a switch profile applied to the port to a
// store-server; the agent's store side, the profile library and the IPFIX
// application (in this process) turn them into property 121 on
// "kcp_hxklink"; the port-control module of a real hxkhost, which also runs
// the IPFIX module, sets "com.talvor.net.ipfix.port" in the switch's
// property store (read back through the host's admin socket). The
// collector's port reaches the ruleset file and the host firewall.
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agents/config/dispatch/msg_dispatcher.h"
#include "agents/config/statecache/state_cache.h"
#include "agents/config/store/velkdb_client.h"
#include "agents/config/switching/config_app.h"
#include "agents/config/tests/store_host_road.h"
#include "common/testing/files.h"
#include "common/testing/wait.h"
#include "ozn_ipfix.h"
#include "talvor/ozn/velkdb/velkdb_schema_upm.pb.h"
#include "upm/upm_service.h"

namespace CfgAgent {
namespace {

namespace v = talvor::ozn::velkdb;
using namespace testing::road;
using ozn::testing::Eventually;

constexpr const char* kIpfixProp = "com.talvor.net.ipfix.port";

v::ProfileMsg Collectors(uint32_t udpPort) {
  v::ProfileMsg p;
  *p.mutable_id() = Id(50);
  p.set_profile_type(v::IPFIX_COLLECTOR);
  auto* c = p.mutable_ipfix_collector_profile()->add_collector();
  c->mutable_ip_address()->set_ipv4(0x7F000001);
  c->set_port(udpPort);
  return p;
}

v::ProfileMsg SwitchProfile() {
  v::ProfileMsg p;
  *p.mutable_id() = Id(60);
  p.set_profile_type(v::IPFIX_SWITCH);
  p.set_priority(1);
  *p.mutable_applied_to()->add_logical_switch_port() = Id(2);
  auto* s = p.mutable_ipfix_switch_profile();
  s->set_active_flow_timeout(60);
  s->set_idle_timeout(15);
  s->set_probability(10.0);
  s->set_observation_domain_id(42);
  s->add_sample_location(v::IpfixSwitchProfileMsg::VNIC);
  *s->mutable_collector_profile() = Id(50);
  return p;
}

// The module's record for the port, from the module's own header.
std::string Expected(uint16_t udpPort) {
  const std::string portId = UuidMsgToString(Id(2));
  IpfixOznPortProp p;
  std::memset(&p, 0, sizeof p);
  p.idleFlowTimeout = 15;
  p.activeFlowTimeout = 60;
  p.samplingRate = 10000;  // 10 percent of 100000
  p.flags = IPFIX_PROP_FLAG_NO_UPLINK;
  p.collectorCount = 1;
  p.virtualObsLen = static_cast<uint16_t>(portId.size());
  p.obsDomainID = 42;
  const uint8_t loopback[4] = {127, 0, 0, 1};
  std::memcpy(p.collectors[0].address, loopback, 4);
  p.collectors[0].collectorPort = udpPort;
  return std::string(reinterpret_cast<const char*>(&p), sizeof p) + portId;
}

class IpfixRoadTest : public StoreHostRoad {
 protected:
  // The agent's long-running loops keep work threads of their own; the
  // firewall commands need free ones.
  IpfixRoadTest()
      : StoreHostRoad("ipfix-road", "oznt-core, oznt-traceflow, oznt-fc, oznt-swsec, oznt-kcp, oznt-ipfix", 10) {}
  ~IpfixRoadTest() override {
    if (app_) app_->Stop();
    if (agent_) agent_->Stop();
    if (dispatcher_) dispatcher_->Stop();
    if (upm_) upm_->Stop();
    agent_.reset();
  }
  // The host's own tools go under the root the host has made.
  void StartHostWithTools() {
    StartHost();
    std::filesystem::create_directories(root_ + "/bin");
    std::filesystem::create_directories(root_ + "/etc");
    std::filesystem::create_symlink(HOSTTOOL_PATH, root_ + "/bin/hostadmin");
  }
  // The agent as its start-up wires it: the profile library on the agent's
  // store client, started after the apps added their monitors.
  void StartAgent() {
    cache_.reset(new StateCache);
    queue_ = std::make_shared<DispatchQueue>();
    dispatcher_.reset(new MsgDispatcher(queue_));
    dispatcher_->RegisterComponent(CONFIGCACHE, ComponentPtr(cache_->GetConfigTable()));
    agent_.reset(new VelkdbClient(queue_, &provider_, endpoint_));
    agent_->Start();
    upm_ = std::make_shared<ozn::upm::UPMService>(agent_->GetClientInterface());
    app_.reset(new ConfigApp(cache_.get(), dispatcher_.get(), nullptr, nullptr, upm_, nullptr));
    boost::property_tree::ptree cfg;
    cfg.put("hxklink.path", "kcp_hxklink");
    cfg.put("ipfix.rulesetFile", Ruleset());
    app_->Start(cfg);
    ASSERT_TRUE(upm_->Start());
    dispatcher_->Start();
  }
  std::string Ruleset() const { return dir_.file("ipfixRuleset.xml"); }

  bool RecordIs(const std::string& want) { return PropertyIs(kIpfixProp, Hex(want)); }

  boost::intrusive_ptr<StateCache> cache_;
  std::shared_ptr<DispatchQueue> queue_;
  boost::intrusive_ptr<MsgDispatcher> dispatcher_;
  std::shared_ptr<ozn::upm::UPMService> upm_;
  boost::intrusive_ptr<ConfigApp> app_;
  boost::intrusive_ptr<VelkdbClient> agent_;
};

TEST_F(IpfixRoadTest, AProfileInTheStoreBecomesThePortsIpfixProperty) {
  StartStore();
  StartHostWithTools();
  const auto node = Node();
  const auto ls = Switch(5001);
  const auto port = Port();
  const auto collectors = Collectors(4739);
  const auto profile = SwitchProfile();
  Write({&node, &ls, &port, &collectors, &profile});
  StartAgent();
  EXPECT_TRUE(RecordIs(Expected(4739))) << Ask(std::string("property get ") + kPort + " " + kIpfixProp) << "\n"
                                        << host_->err();
  const std::string rule =
      "<rule id=\"0000\">\n\t\t\t<direction>outbound</direction>\n\t\t\t<protocol>udp</protocol>\n"
      "\t\t\t<porttype>dst</porttype>\n\t\t\t<port>4739</port>\n";
  EXPECT_TRUE(Eventually([&] { return ozn::testing::ReadFileIfAny(Ruleset()).find(rule) != std::string::npos; }, 60s))
      << ozn::testing::ReadFileIfAny(Ruleset());
  EXPECT_TRUE(Eventually([&] {
    return ozn::testing::ReadFileIfAny(root_ + "/etc/firewall.log")
               .find("network firewall ruleset set -e 1 -r ipfix -> 0") != std::string::npos;
  }, 60s)) << ozn::testing::ReadFileIfAny(root_ + "/etc/firewall.log");

  // The collector moves to another port: the port and the ruleset follow.
  const auto moved = Collectors(2055);
  Write({&moved});
  EXPECT_TRUE(RecordIs(Expected(2055))) << host_->err();
  EXPECT_TRUE(Eventually([&] {
    return ozn::testing::ReadFileIfAny(Ruleset()).find("<port>2055</port>") != std::string::npos;
  }, 60s));
}

}  // namespace
}  // namespace CfgAgent
