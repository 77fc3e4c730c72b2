// The forwarding engine against fake hubs that are real TLS peers: the node
// dials them, discovers the managers' configuration through one, follows
// the master and starts over on every way of losing it.
#include "proxy/mpa/forwarding_engine.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include <boost/property_tree/xml_parser.hpp>

#include "common/testing/files.h"
#include "common/testing/log_capture.h"
#include "common/testing/ports.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "proxy/mpa/mpa_log.h"
#include "proxy/mpa/voz_connection_manager.h"
#include "proxy/tests/fake_hub.h"
#include "proxy/tests/proxy_test_support.h"

namespace ozn::mpa {
namespace {

using namespace std::chrono_literals;
namespace messaging = talvor::ozn::messaging;
using ::ozn::OznProxy::test::FakeHub;
using ::ozn::OznProxy::test::Managers;
using ::ozn::OznProxy::test::NoSignals;
using ::ozn::testing::CountOf;
using ::ozn::testing::Eventually;
using State = ForwardingEngine::State;
using Event = ForwardingEngine::Event;

constexpr const char* kNode = "00000000-0000-0000-0000-0000000000ee";
constexpr const char* kHub1 = "00000000-0000-0000-0000-0000000000a1";
constexpr const char* kHub2 = "00000000-0000-0000-0000-0000000000a2";

class ForwardingEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_.RunAsync(2);
    hub1_.Start();
    hub2_.Start();
    Configure("h1", &hub1_);
    frontend_ = std::make_unique<ForwardingFrontendProvider>(
        node_, net::Endpoint("tcp://127.0.0.1:" + std::to_string(::ozn::testing::FreeTcpPort())));
  }

  void TearDown() override {
    if (engine_) {
      engine_->SignalEvent(Event::TERM);
      if (runner_.joinable()) runner_.join();
    }
    connection_->Stop();
    engine_.reset();
    hub1_.Stop();
    hub2_.Stop();
    node_.StopAndWait();
    frontend_.reset();
  }

  // The managers' configuration naming both hubs, `master` the master.
  void Configure(const std::string& hash, FakeHub* master, uint64_t interval_ms = 1000) {
    messaging::ConfigurationMsg config;
    hub1_.Describe(*config.add_applproxy_info(), master == &hub1_);
    hub2_.Describe(*config.add_applproxy_info(), master == &hub2_);
    config.set_heartbeat_interval(interval_ms);
    config.set_configuration_hash(hash);
    config.mutable_product_version()->set_major(3);
    managers_.Set(config);
  }

  // The hub file before any discovery: hub 1, the master, and with
  // `both` hub 2 beside it.
  void WriteHubFile(bool both) {
    auto entry = [](const FakeHub& hub, const net::testing::TestCert& cert, uint32_t master) {
      VozEntities entities;
      entities[messaging::EntityInfoMsg::ENTITY_MP] = VozEntity{"", master};
      return VozInfo(net::Endpoint("ssl://127.0.0.1:" + std::to_string(hub.port())), "127.0.0.1", "", entities,
                     hub.uuid(), true, cert.cert_pem);
    };
    std::vector<VozInfo> hubs = {entry(hub1_, hub1_cert_, 1)};
    if (both) hubs.push_back(entry(hub2_, hub2_cert_, 0));
    std::ostringstream text;
    boost::property_tree::write_xml(text, VozConfigManager::SerializeTree(hubs));
    ::ozn::testing::WriteFile(file_, text.str());
  }

  void StartEngine(bool both = false) {
    WriteHubFile(both);
    ASSERT_TRUE(config_->CheckForConfig());
    ForwardingEngine::Settings settings;
    settings.node_uuid = kNode;
    settings.config = config_;
    settings.connection = connection_;
    settings.frontend = &frontend_;
    settings.services_endpoint = "tcp://127.0.0.1:" + std::to_string(::ozn::testing::FreeTcpPort());
    settings.timing.idle_timeout = 2s;
    settings.timing.master_wait = 1s;
    settings.timing.discovery = DiscoveryManager::Timing{3000ms, 1000ms};
    engine_ = ForwardingEngine::Create(node_, settings);
    runner_ = std::thread([engine = engine_] { engine->Run(); });
  }

  bool Ready(const std::string& master_uuid, std::chrono::milliseconds within = 30s) {
    return Eventually(
        [&] {
          return engine_->GetState() == State::RDY && frontend_->backend() == std::string("ozn://") + master_uuid;
        },
        within);
  }

  ::ozn::testing::TempDir dir_{"proxy-engine"};
  net::testing::CertFactory certs_{dir_};
  net::testing::TestCert host_ = certs_.Make("host", nullptr, -60, 3600);
  net::testing::TestCert hub1_cert_ = certs_.Make("hub1", nullptr, -60, 3600);
  net::testing::TestCert hub2_cert_ = certs_.Make("hub2", nullptr, -60, 3600);
  Managers managers_;
  FakeHub hub1_{kHub1, hub1_cert_, host_, managers_};
  FakeHub hub2_{kHub2, hub2_cert_, host_, managers_};
  const std::string file_ = dir_.file("appliance-info.xml");
  AsioOznProvider node_{NoSignals()};
  std::shared_ptr<VozConnectionManager> connection_ =
      std::make_shared<VozConnectionManager>(node_, host_.key_path, host_.cert_path);
  std::shared_ptr<VozConfigManager> config_ = std::make_shared<VozConfigManager>(file_);
  std::unique_ptr<ForwardingFrontendProvider> frontend_;
  std::shared_ptr<ForwardingEngine> engine_;
  std::thread runner_;
};

// Discovery through the hub on file, the master followed, and every way of
// losing it starting the engine over: a reassign hint, another hash in a
// heartbeat, a silent manager, the master hub gone.
TEST_F(ForwardingEngineTest, FollowsTheMasterAndStartsOverWhenItIsLost) {
  ::ozn::testing::LogCapture log;
  StartEngine();
  ASSERT_TRUE(Ready(kHub1)) << StateName(engine_->GetState());
  EXPECT_EQ(engine_->config_hash(), "h1");
  EXPECT_EQ(engine_->heartbeat_interval_ms(), 1000u);
  EXPECT_TRUE(engine_->messaging_service()->heartbeat().monitoring());
  // The file now names both hubs of the managers' configuration.
  VozConfigManager reread(file_);
  ASSERT_TRUE(reread.CheckForConfig());
  EXPECT_EQ(reread.GetCluster()->MemberCount(), 2u);

  struct Case {
    const char* name;
    std::function<void()> cause;
  };
  const std::vector<Case> cases = {
      {"reassign hint", [&] { EXPECT_TRUE(hub1_.ReassignHint().ok()); }},
      {"another hash", [&] { EXPECT_TRUE(hub1_.Heartbeat("other").ok()); }},
      {"no heartbeat for twice the interval", [] { std::this_thread::sleep_for(2500ms); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t cleanups = CountOf(log.Text(), "Error/Cleanup handler. Signaling FE to restart");
    const std::string frontend = std::string("forwarding frontend to backend endpoint ozn://") + kHub1;
    const size_t stops = CountOf(log.Text(), "Stopping " + frontend);
    const size_t starts = CountOf(log.Text(), "Starting " + frontend);
    // Kept beating while the cause is not silence.
    std::atomic<bool> beating{std::string(c.name).find("heartbeat") == std::string::npos};
    std::thread beats([&] {
      for (int i = 0; i < 10 && beating; ++i) {
        hub1_.Heartbeat("h1");
        std::this_thread::sleep_for(200ms);
      }
    });
    c.cause();
    EXPECT_TRUE(Eventually([&] { return CountOf(log.Text(), "Error/Cleanup handler") > cleanups; }, 10s));
    beating = false;
    beats.join();
    EXPECT_TRUE(Ready(kHub1)) << StateName(engine_->GetState());
    EXPECT_EQ(engine_->config_hash(), "h1") << "discovered again";
    EXPECT_EQ(CountOf(log.Text(), "Stopping " + frontend), stops + 1) << "the frontend stopped";
    EXPECT_GE(CountOf(log.Text(), "Starting " + frontend), starts + 1) << "and started again";
  }
  EXPECT_NE(log.Text().find("State transition 'RDY' -> 'RCVY'"), std::string::npos);
  EXPECT_NE(log.Text().find("State transition 'RCVY' -> 'INIT'"), std::string::npos);

  // The managers move the master to hub 2 and hub 1 goes: hub 2 is asked.
  Configure("h2", &hub2_);
  hub1_.Stop();
  ASSERT_TRUE(Ready(kHub2)) << StateName(engine_->GetState());
  EXPECT_EQ(engine_->config_hash(), "h2");
  EXPECT_GT(hub2_.discoveries(), 0);
}

// Hub 1 answers after the discovery gave up on it: hub 2's answer is the
// one taken, and the late one is dropped.
TEST_F(ForwardingEngineTest, ALateDiscoveryAnswerIsNotTaken) {
  hub1_.answer_delay_ms = 1500;
  hub2_.Stop();
  ::ozn::testing::LogCapture log;
  StartEngine(true);
  ASSERT_TRUE(Eventually([&] { return hub1_.discoveries() > 0; }, 20s));
  hub2_.Start();
  ASSERT_TRUE(Ready(kHub1)) << StateName(engine_->GetState());
  EXPECT_GT(hub2_.discoveries(), 0) << "the next hub was asked";
  EXPECT_NE(log.Text().find("Discovery failed on: fqdn - , ip - 127.0.0.1, port - " + std::to_string(hub1_.port())),
            std::string::npos);
  EXPECT_TRUE(Eventually([&] { return log.Text().find("after time out") != std::string::npos; }, 10s));
}

// Every hub reported failed (as a connection object with bounded attempts
// does): back to INIT, the failures cleared for a new start; once a hub
// comes up the engine goes on.
TEST_F(ForwardingEngineTest, AllHubsFailingStartOverUntilOneComesUp) {
  hub1_.Stop();
  hub2_.Stop();
  ::ozn::testing::LogCapture log;
  StartEngine(true);
  ASSERT_TRUE(Eventually([&] { return engine_->GetState() == State::PENDING; }, 10s));
  auto at = [](const FakeHub& hub) { return net::Endpoint("ssl://127.0.0.1:" + std::to_string(hub.port())); };
  config_->ConnectionFailed(hub1_.uuid(), at(hub1_));
  engine_->ConnectionFailed(hub2_.uuid(), at(hub2_));
  ASSERT_TRUE(Eventually([&] { return CountOf(log.Text(), "is in FAILED_TO_CONNECT connection state") == 2; }, 10s));
  EXPECT_NE(log.Text().find("State transition 'PENDING' -> 'INIT'"), std::string::npos);
  EXPECT_EQ(frontend_->backend(), "");
  hub1_.Start();
  hub2_.Start();
  EXPECT_TRUE(Ready(kHub1, 40s)) << StateName(engine_->GetState());
}

// An engine without hubs or a running loop, on a hub file of its own.
class BareEngineTest : public ::testing::Test {
 protected:
  std::shared_ptr<ForwardingEngine> Make(ForwardingEngine::Settings settings = {}) {
    settings.node_uuid = kNode;
    settings.config = config_;
    return ForwardingEngine::Create(node_, settings);
  }

  ::ozn::testing::TempDir dir_{"proxy-engine-bare"};
  AsioOznProvider node_{NoSignals()};
  const std::string file_ = dir_.file("appliance-info.xml");
  std::shared_ptr<VozConfigManager> config_ = std::make_shared<VozConfigManager>(file_);
};

// The table without hubs: what each state does with what it does not
// expect, and termination from a state that has no hub.
TEST_F(BareEngineTest, UnexpectedEventsAndTermination) {
  ForwardingEngine::Settings settings;
  settings.queue_capacity = 2;
  settings.timing.signal_timeout = 200ms;
  auto engine = Make(settings);
  ::ozn::testing::LogCapture log;
  EXPECT_EQ(engine->HandleEvent(Event::START), State::INIT) << "no hub";
  EXPECT_NE(log.Text().find("MPA1046"), std::string::npos);
  EXPECT_EQ(engine->HandleEvent(Event::RESET), State::INIT);
  EXPECT_NE(log.Text().find("Unexpected event RESET at state INIT"), std::string::npos);
  engine->SetState(State::PENDING);
  EXPECT_EQ(engine->HandleEvent(Event::DISCOVERY), State::INIT) << "no hub left that has not failed";
  EXPECT_EQ(engine->WaitForEvent(1s), Event::START);
  engine->SetState(State::WAIT);
  EXPECT_EQ(engine->HandleEvent(Event::RESET), State::RCVY);
  EXPECT_EQ(engine->HandleEvent(engine->WaitForEvent(1s)), State::INIT) << "CLEANUP";
  EXPECT_EQ(engine->WaitForEvent(1s), Event::START);

  // A full queue refuses after the wait; taking one makes room.
  EXPECT_TRUE(engine->SignalEvent(Event::IDLE));
  EXPECT_TRUE(engine->SignalEvent(Event::IDLE));
  EXPECT_FALSE(engine->SignalEvent(Event::IDLE));
  EXPECT_NE(log.Text().find("MPA0109"), std::string::npos);
  engine->WaitForEvent(1s);
  EXPECT_TRUE(engine->SignalEvent(Event::START));
  engine->SetState(State::RDY);
  EXPECT_EQ(engine->HandleEvent(Event::TERM), State::FIN);
  EXPECT_NE(log.Stop().find(" (current state: 3). Terminating mpa"), std::string::npos);
  EXPECT_TRUE(engine->Terminate());
}

// What the managers' configuration becomes: hubs, versions and the limits
// of what is taken.
TEST_F(BareEngineTest, ProcessConfigTable) {
  auto engine = Make();
  auto& config = config_;

  auto hub = [](messaging::ConfigurationMsg& config, uint64_t id) {
    messaging::ApplProxyCfgMsg* entry = config.add_applproxy_info();
    entry->mutable_uuid()->set_right(id);
    entry->mutable_addr()->add_ip_addresses()->set_ipv4(0x0A000001);
    entry->set_port(443);
    messaging::EntityInfoMsg* mp = entry->add_entity();
    mp->set_entity_type(messaging::EntityInfoMsg::ENTITY_MP);
    mp->set_master(true);
    return entry;
  };
  messaging::ConfigurationMsg good;
  hub(good, 1)->mutable_addr()->set_fqdn("hub1.example");
  good.set_heartbeat_interval(5000);
  good.set_configuration_hash("h1");
  good.mutable_product_version()->set_major(2);
  good.mutable_product_version()->set_minor(1);
  good.mutable_product_version()->set_suffix("x");
  ASSERT_TRUE(engine->ProcessConfig(good));
  auto hubs = config->GetCluster()->GetVozList();
  ASSERT_EQ(hubs.size(), 1u);
  EXPECT_EQ(hubs[0].endpoint.url(), "tcp://hub1.example:443");
  EXPECT_EQ(hubs[0].ip, "10.0.0.1");
  EXPECT_EQ(hubs[0].uuid, "00000000-0000-0000-0000-000000000001");
  EXPECT_EQ(engine->heartbeat_interval_ms(), 5000u);
  talvor::ozn::ProductVersionMsg effective;
  EXPECT_TRUE(engine->CheckProductVersion(good.product_version(), effective));
  EXPECT_EQ(effective.major(), 2u);
  EXPECT_EQ(effective.suffix(), "x");

  struct Case {
    const char* name;
    std::function<void(messaging::ConfigurationMsg&)> change;
    bool applied;  // the hub set replaced
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"no hub", [](auto& c) { c.clear_applproxy_info(); }, false, "0 VOZ nodes, bailing out."},
      {"no port", [](auto& c) { c.mutable_applproxy_info(0)->clear_port(); }, false, "MPA1041"},
      {"managers of major 5", [](auto& c) { c.mutable_product_version()->set_major(5); }, false,
       "cannot support MP version: 5"},
      {"an interval past 32 bits", [](auto& c) { c.set_heartbeat_interval(uint64_t{1} << 32); }, false,
       "is out of range"},
      {"no hash", [](auto& c) { c.clear_configuration_hash(); }, true, "MPA1020"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    messaging::ConfigurationMsg changed = good;
    changed.mutable_applproxy_info(0)->mutable_uuid()->set_right(7);
    c.change(changed);
    ::ozn::testing::LogCapture log;
    EXPECT_FALSE(engine->ProcessConfig(changed));
    EXPECT_NE(log.Stop().find(c.logged), std::string::npos);
    EXPECT_EQ(config->GetCluster()->GetVozList()[0].uuid.back(), c.applied ? '7' : '1');
    EXPECT_EQ(engine->heartbeat_interval_ms(), 5000u);
    EXPECT_EQ(engine->config_hash(), "h1");
  }
}

// Configurations from the dispatch thread and the managers' calls at
// once: each is applied whole, never a mix of two.
TEST_F(BareEngineTest, ConcurrentConfigurationsDoNotInterleave) {
  auto engine = Make();
  auto make = [](uint64_t id, uint64_t interval) {
    messaging::ConfigurationMsg config;
    for (int i = 0; i < 4; ++i) {
      messaging::ApplProxyCfgMsg* entry = config.add_applproxy_info();
      entry->mutable_uuid()->set_right(id);
      entry->mutable_addr()->add_ip_addresses()->set_ipv4(0x0A000001 + i);
      entry->set_port(443);
    }
    config.set_heartbeat_interval(interval);
    config.set_configuration_hash("h" + std::to_string(id));
    return config;
  };
  std::vector<std::thread> threads;
  for (uint64_t id = 1; id <= 4; ++id) {
    threads.emplace_back([&, id] {
      for (int i = 0; i < 20; ++i) engine->ProcessConfig(make(id, 1000 * id));
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string hash = engine->config_hash();
  const uint64_t id = hash.back() - '0';
  EXPECT_EQ(engine->heartbeat_interval_ms(), 1000 * id);
  VozConfigManager reread(file_);
  ASSERT_TRUE(reread.CheckForConfig());
  for (const VozInfo& hub : reread.GetCluster()->GetVozList()) {
    EXPECT_EQ(hub.uuid.back(), static_cast<char>('0' + id)) << "the file is the last configuration's";
  }
}

}  // namespace
}  // namespace ozn::mpa
