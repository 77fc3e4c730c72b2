// An IPFIX switch profile down the whole road: a controller writes a port,
// a collector profile and a switch profile applied to the port to a
// store-server; the agent's store side, the profile library and the IPFIX
// application (in this process) turn them into property 121 on
// "kcp_hxklink"; the port-control module of a real hxkhost, which also runs
// the IPFIX module, sets "com.talvor.net.ipfix.port" in the switch's
// property store (read back through the host's admin socket). The
// collector's port reaches the ruleset file and the host firewall.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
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
#include "agents/config/tests/test_support.h"
#include "common/testing/files.h"
#include "common/testing/ports.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "ozn_ipfix.h"
#include "platform/hxktest/admin_client.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "store/client/velkdb_client.h"
#include "store/service/tests/store_test_support.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_upm.pb.h"
#include "upm/upm_service.h"

namespace CfgAgent {
namespace {

namespace v = talvor::ozn::velkdb;
using namespace std::chrono_literals;
using ozn::testing::Eventually;

constexpr const char* kIpfixProp = "com.talvor.net.ipfix.port";
constexpr const char* kPort = "port:0x4000001";  // hxkhost numbers ports in connect order

v::UuidMsg Id(uint64_t n) {
  v::UuidMsg id;
  id.set_left(0x1111);
  id.set_right(n);
  return id;
}

v::TransportNodeConfigMsg Node() {
  v::TransportNodeConfigMsg tn;
  *tn.mutable_id() = Id(900);
  auto* sw = tn.add_transport_switch();
  sw->set_transport_switch_name("hs0");
  *sw->add_transport_zone_id() = Id(800);
  return tn;
}

v::LogSwitchConfigMsg Switch() {
  v::LogSwitchConfigMsg ls;
  *ls.mutable_id() = Id(1);
  ls.set_vni(5001);
  ls.set_replication_mode(v::REPLICATION_MODE_SOURCE_NODE);
  ls.set_admin_state_up(true);
  *ls.mutable_transportzone_id() = Id(800);
  ls.set_type(v::LogSwitchConfigMsg::DEFAULT);
  return ls;
}

v::LogSwitchPortConfigMsg Port() {
  v::LogSwitchPortConfigMsg lsp;
  *lsp.mutable_id() = Id(2);
  *lsp.mutable_log_switch_id() = Id(1);
  lsp.mutable_attachment()->mutable_vif_attachment()->set_vif_id("vif-1");
  lsp.mutable_attachment()->mutable_vif_attachment()->set_type(v::LogSwitchPortVifAttachmentMsg::INDEPENDENT);
  lsp.set_admin_state_up(true);
  return lsp;
}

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

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out = "ok 0x";
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

boost::property_tree::ptree NoSignals() {
  boost::property_tree::ptree config;
  config.put("provider.stop_on_signals", "false");
  return config;
}

class IpfixRoadTest : public ::testing::Test {
 protected:
  IpfixRoadTest()
      : dir_("ipfix-road"),
        root_(dir_.file("hxk")),
        endpoint_("tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort())),
        // The agent's long-running loops keep work threads of their own; the
        // firewall commands need free ones.
        workers_(2, 10),
        provider_(NoSignals()) {
    ::setenv("HXK_ROOT", root_.c_str(), 1);
    provider_.RunAsync(2);
    ozn::testing::WriteFile(dir_.file("host.yaml"),
                            "name: host-1\nroot: " + root_ +
                                "\npcpus: 4\nmachineMemory: 32G\n"
                                "modulePath: [" HXK_MODULE_DIR "]\n"
                                "netstacks: [{name: corvane, netns: \"\"}]\n"
                                "portsets:\n  - name: vs0\n    gnsId: hs0\n"
                                "    ports: [{name: vm1.eth0, zvPort: " +
                                UuidMsgToString(Id(2)) +
                                ", vifId: vif-1, mac: \"02:00:00:00:20:01\"}]\n"
                                "modules: [oznt-core, oznt-traceflow, oznt-fc, oznt-swsec, oznt-kcp, oznt-ipfix]\n");
  }
  ~IpfixRoadTest() override {
    if (app_) app_->Stop();
    if (agent_) agent_->Stop();
    if (dispatcher_) dispatcher_->Stop();
    if (upm_) upm_->Stop();
    agent_.reset();
    controller_.reset();
    provider_.StopAndWait();
    if (host_) {
      host_->Kill(SIGTERM);
      EXPECT_TRUE(host_->Wait(60s));
    }
    ::unsetenv("HXK_ROOT");
  }

  void StartStore() {
    store_ = std::make_unique<ozn::velkdb::test::ServerProcess>(dir_.file("db"), std::vector<std::string>{endpoint_});
    ASSERT_TRUE(store_->WaitReady(60s)) << store_->process().err();
  }
  void StartHost() {
    host_ = std::make_unique<ozn::testing::Subprocess>(
        std::vector<std::string>{HXKHOST_PATH, "--config", dir_.file("host.yaml")});
    ASSERT_TRUE(host_->WaitForOutput("hxkhost ready", 60s)) << host_->err();
    EXPECT_EQ(Ask("property set vs0 com.talvor.ozn.kcp.enable true"), "ok");
    // The host's own tools, under the root the host has made.
    std::filesystem::create_directories(root_ + "/bin");
    std::filesystem::create_directories(root_ + "/etc");
    std::filesystem::create_symlink(HOSTTOOL_PATH, root_ + "/bin/hostadmin");
  }
  std::string Ask(const std::string& request) {
    hxk::test::AdminClient admin(root_ + "/host.sock");
    if (!admin.connected()) return "<no admin socket>";
    admin.SetTimeout(30s);
    return admin.Ask(request);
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

  void Write(const std::vector<const google::protobuf::Message*>& objects) {
    if (!controller_) {
      controller_ = std::make_shared<ozn::velkdb::VelkDbClient>("central-controller", ozn::net::Endpoint(endpoint_),
                                                                provider_, nullptr, true, true, false);
      controller_->StartAsync();
    }
    const v::ModifyRequestMsg request = ozn::velkdb::test::ModifyOf(objects, false);
    std::atomic<bool> done{false};
    controller_->Modify({request}, [&] { done = true; });
    ASSERT_TRUE(Eventually([&] { return done.load(); }, 60s));
  }
  bool PropertyIs(const std::string& want) {
    return Eventually([&] { return Ask(std::string("property get ") + kPort + " " + kIpfixProp) == want; }, 60s);
  }

  ozn::testing::TempDir dir_;
  const std::string root_;
  const std::string endpoint_;
  testing::ScopedWorkers workers_;
  ozn::AsioOznProvider provider_;
  std::unique_ptr<ozn::velkdb::test::ServerProcess> store_;
  std::unique_ptr<ozn::testing::Subprocess> host_;
  boost::intrusive_ptr<StateCache> cache_;
  std::shared_ptr<DispatchQueue> queue_;
  boost::intrusive_ptr<MsgDispatcher> dispatcher_;
  std::shared_ptr<ozn::upm::UPMService> upm_;
  boost::intrusive_ptr<ConfigApp> app_;
  boost::intrusive_ptr<VelkdbClient> agent_;
  std::shared_ptr<ozn::velkdb::VelkDbClient> controller_;
};

TEST_F(IpfixRoadTest, AProfileInTheStoreBecomesThePortsIpfixProperty) {
  StartStore();
  StartHost();
  const auto node = Node();
  const auto ls = Switch();
  const auto port = Port();
  const auto collectors = Collectors(4739);
  const auto profile = SwitchProfile();
  Write({&node, &ls, &port, &collectors, &profile});
  StartAgent();
  EXPECT_TRUE(PropertyIs(Hex(Expected(4739)))) << Ask(std::string("property get ") + kPort + " " + kIpfixProp) << "\n"
                                               << host_->err();
  EXPECT_TRUE(Eventually([&] {
    return ozn::testing::ReadFileIfAny(Ruleset()).find("<rule id=\"0000\">\n\t\t\t<direction>outbound</direction>\n"
                                                       "\t\t\t<protocol>udp</protocol>\n\t\t\t<porttype>dst</porttype>\n"
                                                       "\t\t\t<port>4739</port>\n") != std::string::npos;
  }, 60s)) << ozn::testing::ReadFileIfAny(Ruleset());
  EXPECT_TRUE(Eventually([&] {
    return ozn::testing::ReadFileIfAny(root_ + "/etc/firewall.log")
               .find("network firewall ruleset set -e 1 -r ipfix -> 0") != std::string::npos;
  }, 60s)) << ozn::testing::ReadFileIfAny(root_ + "/etc/firewall.log") << ozn::testing::ReadFileIfAny(root_ + "/etc/hosttool.log");

  // The collector moves to another port: the port and the ruleset follow.
  const auto moved = Collectors(2055);
  Write({&moved});
  EXPECT_TRUE(PropertyIs(Hex(Expected(2055)))) << host_->err();
  EXPECT_TRUE(Eventually([&] {
    return ozn::testing::ReadFileIfAny(Ruleset()).find("<port>2055</port>") != std::string::npos;
  }, 60s));
}

}  // namespace
}  // namespace CfgAgent
