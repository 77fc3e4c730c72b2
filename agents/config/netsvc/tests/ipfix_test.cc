// The IPFIX application against a real config table and the profile
// library's engine: port records read through the IPFIX module's own record,
// the ruleset file against its golden copy, and the host firewall's
// commands as the stand-in host tool recorded them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agents/config/kcp/kcp_msg.h"
#include "agents/config/netsvc/ipfix_app.h"
#include "agents/config/netsvc/ipfix_firewall.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/statecache/state_cache.h"
#include "agents/config/tests/test_support.h"
#include "common/testing/files.h"
#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "ozn_ipfix.h"
#include "upm/tests/upm_test_support.h"

namespace CfgAgent {
namespace {

namespace v = talvor::ozn::velkdb;
namespace pb = ozn::upm::testing;
using Lock = std::lock_guard<std::recursive_mutex>;

// The profile library's engine behind the service interface, fed by hand.
class Profiles : public ozn::upm::IUPMService {
 public:
  bool AddProfileMonitor(const ozn::upm::ObserverCallback& cb, ozn::upm::EntityType type,
                         const std::vector<ozn::upm::ProfileType>& types, uint16_t) override {
    raw.AddProfileMonitor(cb, type, types);
    return true;
  }
  bool Start() override { return true; }
  void Stop() override {}
  bool QueryEffectiveProfile(ozn::upm::EntityType t, const std::string& id, ozn::upm::ProfileType p,
                             ozn::upm::ProfileMsg* out) override {
    return raw.QueryEffectiveProfile(t, id, p, out);
  }
  bool QueryEffectiveProfile(ozn::upm::EntityType t, ozn::upm::ProfileType p,
                             std::vector<ozn::upm::ProfileUpdate>* out) override {
    return raw.QueryEffectiveProfile(t, p, out);
  }
  ozn::upm::RawUPMService raw;
};

class Capture : public IConfigApp {
 public:
  void SendToDataplane(uint8_t* msg) override {
    std::lock_guard<std::mutex> lock(mutex);
    messages.emplace_back(reinterpret_cast<char*>(msg), KcpGet16(msg + 2));
    std::free(msg);
  }
  std::mutex mutex;
  std::vector<std::string> messages;
};

class Ports : public IpfixPortSource {
 public:
  void GetIpfixPorts(std::set<std::string>& out) const override { out = ids; }
  std::set<std::string> ids;
};

std::string PortText(uint64_t n) { return UuidMsgToString(pb::Uuid(n)); }

v::IpfixCollectorMsg Collector(uint32_t ipv4, uint32_t port) {
  v::IpfixCollectorMsg c;
  c.mutable_ip_address()->set_ipv4(ipv4);
  c.set_port(port);
  return c;
}

constexpr uint32_t kDoc = 0xC0000201;  // 192.0.2.1
constexpr uint64_t kGlobal = 900, kCollectors = 800, kSwitchProfile = 700;

class IpfixTest : public ::testing::Test {
 protected:
  IpfixTest() : dir_("ipfix"), workers_(1, 4) {
    saved_ = getenv("HXK_ROOT") ? getenv("HXK_ROOT") : "";
    ::setenv("HXK_ROOT", dir_.path().c_str(), 1);
    std::filesystem::create_directories(dir_.path().string() + "/bin");
    std::filesystem::create_directories(dir_.path().string() + "/etc");
    std::filesystem::create_symlink(HOSTTOOL_PATH, dir_.path().string() + "/bin/hostadmin");
    profiles_ = std::make_shared<Profiles>();
    app_.reset(new IpfixApp(&link_, cache_->GetConfigTable(), profiles_, &ports_));
    app_->Start(Ruleset());
    profiles_->raw.OnVelkdbMsgUpdate({pb::Port(1), pb::Port(2), pb::Port(3)}, true);
  }
  ~IpfixTest() override {
    app_->Stop();
    app_.reset();
    if (saved_.empty()) {
      ::unsetenv("HXK_ROOT");
    } else {
      ::setenv("HXK_ROOT", saved_.c_str(), 1);
    }
  }
  std::string Ruleset() const { return dir_.path().string() + "/ipfixRuleset.xml"; }
  std::string FirewallLog() const { return ozn::testing::ReadFileIfAny(dir_.path().string() + "/etc/firewall.log"); }

  void Desired(const UpdateList& rows) {
    Lock lock(GetGlobalMutex());
    cache_->GetConfigTable()->UpdateDesiredState(rows, false);
  }
  void Global(const v::IpfixSwitchGlobalConfigMsg& config) {
    v::IpfixConfigurationMsg msg;
    *msg.mutable_ipfix_switch_global_config() = config;
    Desired({{IPFIX_CONFIGURATION, pb::Id(kGlobal), OPERATION_UPDATE, INVALID_PROPERTY, ""},
             {IPFIX_CONFIGURATION, pb::Id(kGlobal), OPERATION_UPDATE, IPFIX_SWITCH_GLOBAL_CONFIG,
              msg.SerializeAsString()}});
  }
  void GlobalGone() {
    Desired({{IPFIX_CONFIGURATION, pb::Id(kGlobal), OPERATION_DELETE, INVALID_PROPERTY, ""},
             {IPFIX_CONFIGURATION, pb::Id(kGlobal), OPERATION_DELETE, IPFIX_SWITCH_GLOBAL_CONFIG, ""}});
  }
  void CollectorProfile(const std::vector<v::IpfixCollectorMsg>& collectors, uint64_t id = kCollectors) {
    v::ProfileMsg p;
    for (const auto& c : collectors) *p.mutable_ipfix_collector_profile()->add_collector() = c;
    Desired({{PROFILE, pb::Id(id), OPERATION_UPDATE, INVALID_PROPERTY, ""},
             {PROFILE, pb::Id(id), OPERATION_UPDATE, IPFIX_COLLECTOR_PROFILE, p.SerializeAsString()}});
  }
  // A switch profile applied to the ports.
  void SwitchProfile(const v::IpfixSwitchProfileMsg& settings, std::vector<uint64_t> ports) {
    v::ProfileMsg p = pb::Profile(kSwitchProfile, v::IPFIX_SWITCH, 1, {{}, ports});
    *p.mutable_ipfix_switch_profile() = settings;
    profiles_->raw.OnVelkdbMsgUpdate({pb::ProfileSet(p, last_ ? &*last_ : nullptr)}, false);
    last_ = p;
  }
  std::optional<v::ProfileMsg> last_;
  // Port 1's property as the converter would ask for it.
  bool PortRecord(std::string& value) {
    Lock lock(GetGlobalMutex());
    MarrowEntityUpdate update;
    if (!app_->GetPortIpfixConfigUpdate(pb::Uuid(1), update)) return false;
    const auto& list = update.ports.at(PortText(1));
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(list.front().key, IPFIX_PORT_PROPERTY);
    value = list.front().value;
    return true;
  }

  ozn::testing::TempDir dir_;
  std::string saved_;
  testing::ScopedWorkers workers_;
  boost::intrusive_ptr<StateCache> cache_{new StateCache};
  Capture link_;
  Ports ports_;
  std::shared_ptr<Profiles> profiles_;
  boost::intrusive_ptr<IpfixApp> app_;
};

IpfixOznPortProp Fixed(const std::string& value) {
  IpfixOznPortProp p;
  std::memcpy(&p, value.data(), sizeof p);
  return p;
}

TEST_F(IpfixTest, ProfilesAndTheHostWideConfigurationBecomeTheModulesRecord) {
  v::IpfixSwitchGlobalConfigMsg global;
  global.set_enabled(true);
  global.set_observation_domain_id(77);
  global.set_active_flow_timeout(60);
  global.set_idle_timeout(15);
  global.set_probability(1.0);
  *global.add_collector() = Collector(kDoc, 4739);
  Global(global);
  CollectorProfile({Collector(0x0A000001, 2055), Collector(0x0A000002, 2056)});

  struct Case {
    const char* name;
    std::function<void(v::IpfixSwitchProfileMsg&)> set;  // null: no profile
    uint32_t rate;
    uint8_t flags;
    uint32_t domain;
    uint16_t firstPort;
    uint8_t collectors;
  } cases[] = {
      {"host-wide", nullptr, 1000, 0, 77, 4739, 1},
      {"one in 4096", [](auto& p) { p.set_obsolete_probability(4096); }, 24, 0, 77, 4739, 1},
      {"0.1 percent", [](auto& p) { p.set_probability(0.1); }, 100, 0, 77, 4739, 1},
      {"one-in-N wins", [](auto& p) { p.set_obsolete_probability(4096); p.set_probability(1.0); }, 24, 0, 77, 4739, 1},
      {"one in 0", [](auto& p) { p.set_obsolete_probability(0); }, 0, 0, 77, 4739, 1},
      {"vNIC only", [](auto& p) { p.add_sample_location(v::IpfixSwitchProfileMsg::VNIC); }, 0, 2, 77, 4739, 1},
      {"vNIC and uplink",
       [](auto& p) {
         p.add_sample_location(v::IpfixSwitchProfileMsg::VNIC);
         p.add_sample_location(v::IpfixSwitchProfileMsg::UPLINK);
       },
       0, 0, 77, 4739, 1},
      {"uplink only", [](auto& p) { p.add_sample_location(v::IpfixSwitchProfileMsg::UPLINK); }, 0, 0, 77, 4739, 1},
      {"own domain", [](auto& p) { p.set_observation_domain_id(0x100000005ull); }, 0, 0, 5, 4739, 1},
      {"collector profile", [](auto& p) { *p.mutable_collector_profile() = pb::Uuid(kCollectors); }, 0, 0, 77, 2055,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v::IpfixSwitchProfileMsg profile;
    profile.set_active_flow_timeout(30);
    profile.set_idle_timeout(10);
    if (c.set) {
      c.set(profile);
      SwitchProfile(profile, {1});
    } else {
      SwitchProfile(profile, {});
    }
    std::string value;
    ASSERT_TRUE(PortRecord(value));
    const IpfixOznPortProp p = Fixed(value);
    ASSERT_EQ(value.size(), 184u + 36u);
    EXPECT_EQ(std::string(value, 184), PortText(1));
    EXPECT_EQ(p.virtualObsLen, 36);
    EXPECT_EQ(p.samplingRate, c.rate);
    EXPECT_EQ(p.flags, c.flags);
    EXPECT_EQ(p.obsDomainID, c.domain);
    EXPECT_EQ(p.collectorCount, c.collectors);
    EXPECT_EQ(p.collectors[0].collectorPort, c.firstPort);
    EXPECT_EQ(p.srcIPv4, 0u);
    EXPECT_EQ(p.idleFlowTimeout, c.set ? 10u : 15u);
  }

  // The slot of 192.0.2.1:4739, byte for byte; the seven others zero.
  SwitchProfile(v::IpfixSwitchProfileMsg(), {});
  std::string value;
  ASSERT_TRUE(PortRecord(value));
  uint8_t slot[20] = {0xC0, 0x00, 0x02, 0x01};
  const uint16_t port = 4739;
  std::memcpy(slot + 16, &port, 2);
  EXPECT_EQ(value.substr(24, 20), std::string(reinterpret_cast<char*>(slot), 20));
  EXPECT_EQ(value.substr(44, 140), std::string(140, '\0'));
}

TEST_F(IpfixTest, WhatGivesNoRecordOrTheClearingOne) {
  std::string value;
  EXPECT_FALSE(PortRecord(value)) << "no profile, no host-wide configuration";

  // A profile naming a collector profile the cache does not hold.
  v::IpfixSwitchProfileMsg profile;
  *profile.mutable_collector_profile() = pb::Uuid(kCollectors);
  profile.set_observation_domain_id(1);
  SwitchProfile(profile, {1});
  EXPECT_FALSE(PortRecord(value));
  // Without a domain of its own, and no host-wide one to take.
  CollectorProfile({Collector(kDoc, 4739)});
  profile.clear_observation_domain_id();
  SwitchProfile(profile, {1});
  EXPECT_FALSE(PortRecord(value));

  // Host-wide off: the clearing entry.
  SwitchProfile(profile, {});
  v::IpfixSwitchGlobalConfigMsg off;
  off.set_enabled(false);
  *off.add_collector() = Collector(kDoc, 4739);
  Global(off);
  ASSERT_TRUE(PortRecord(value));
  EXPECT_EQ(value, "");
}

TEST_F(IpfixTest, MoreThanEightCollectorsSendTheFirstEightAndSaySo) {
  std::vector<v::IpfixCollectorMsg> collectors;
  for (uint32_t i = 0; i < 11; ++i) collectors.push_back(Collector(kDoc + i, 5000 + i));
  CollectorProfile(collectors);
  v::IpfixSwitchProfileMsg profile;
  *profile.mutable_collector_profile() = pb::Uuid(kCollectors);
  profile.set_observation_domain_id(1);
  profile.set_probability(50);
  profile.set_active_flow_timeout(1);
  profile.set_idle_timeout(1);
  SwitchProfile(profile, {1});
  ozn::testing::LogCapture capture;
  std::string value;
  ASSERT_TRUE(PortRecord(value));
  const std::string log = capture.Stop();
  const IpfixOznPortProp p = Fixed(value);
  EXPECT_EQ(p.collectorCount, 8);
  EXPECT_EQ(p.collectors[7].collectorPort, 5007);
  EXPECT_NE(log.find("3 of 11 collectors left out for " + PortText(1)), std::string::npos) << log;
}

TEST_F(IpfixTest, AHostWideChangeResendsThePortsThatFollowIt) {
  ports_.ids = {PortText(1), PortText(2), PortText(3)};
  CollectorProfile({Collector(kDoc, 2055)});
  // Port 2 follows its own collectors; port 3's profile only sets a rate.
  v::IpfixSwitchProfileMsg own;
  *own.mutable_collector_profile() = pb::Uuid(kCollectors);
  v::ProfileMsg p2 = pb::Profile(701, v::IPFIX_SWITCH, 1, {{}, {2}});
  *p2.mutable_ipfix_switch_profile() = own;
  v::ProfileMsg p3 = pb::Profile(702, v::IPFIX_SWITCH, 1, {{}, {3}});
  p3.mutable_ipfix_switch_profile()->set_probability(2.0);
  profiles_->raw.OnVelkdbMsgUpdate({pb::ProfileSet(p2), pb::ProfileSet(p3)}, false);

  v::IpfixSwitchGlobalConfigMsg global;
  global.set_enabled(true);
  *global.add_collector() = Collector(kDoc, 4739);
  link_.messages.clear();
  Global(global);
  std::string sent;
  for (const auto& m : link_.messages) sent += m;
  EXPECT_NE(sent.find(PortText(1)), std::string::npos);
  EXPECT_EQ(sent.find(PortText(2)), std::string::npos) << "its collector profile did not change";
  EXPECT_NE(sent.find(PortText(3)), std::string::npos);

  // A collector profile change re-sends exactly the ports naming it.
  link_.messages.clear();
  CollectorProfile({Collector(kDoc, 2056)});
  sent.clear();
  for (const auto& m : link_.messages) sent += m;
  EXPECT_EQ(sent.find(PortText(1)), std::string::npos);
  EXPECT_NE(sent.find(PortText(2)), std::string::npos);
  EXPECT_EQ(sent.find(PortText(3)), std::string::npos);

  // The host-wide configuration goes: nothing sent.
  link_.messages.clear();
  GlobalGone();
  EXPECT_TRUE(link_.messages.empty());
}

TEST_F(IpfixTest, TheRulesetFollowsTheCollectorPortsAndTheCommandsRunInOrder) {
  // 4739 twice (host-wide and a collector profile) and 2055.
  CollectorProfile({Collector(kDoc, 4739), Collector(kDoc, 2055)});
  v::IpfixSwitchProfileMsg own;
  *own.mutable_collector_profile() = pb::Uuid(kCollectors);
  SwitchProfile(own, {2});
  v::IpfixSwitchGlobalConfigMsg global;
  global.set_enabled(true);
  *global.add_collector() = Collector(kDoc, 4739);
  Global(global);
  EXPECT_EQ(ozn::testing::ReadFileIfAny(Ruleset()),
            ozn::testing::ReadFile(GOLDEN_DIR "/ipfixRuleset.xml"));
  const std::string enabled = "network firewall refresh -> 0\nnetwork firewall ruleset set -e 1 -r ipfix -> 0\n";
  // Enabled twice: when the port took up its profile, and for the host-wide
  // configuration.
  ASSERT_TRUE(ozn::testing::Eventually([&] { return FirewallLog() == enabled + enabled; })) << FirewallLog();

  // The port leaves its profile (the ruleset is written again with the
  // host-wide port), then the host-wide configuration goes: one disable, and
  // no second one.
  SwitchProfile(own, {});
  GlobalGone();
  GlobalGone();
  const std::string disabled = enabled + enabled + enabled + "network firewall ruleset set -e 0 -r ipfix -> 0\n";
  ASSERT_TRUE(ozn::testing::Eventually([&] { return FirewallLog() == disabled; })) << FirewallLog();

  // Twelve ports, on and off in quick turns: the commands finish in the
  // order they were queued, so the ruleset ends as the last change left it.
  std::vector<v::IpfixCollectorMsg> twelve;
  for (uint32_t i = 0; i < 12; ++i) twelve.push_back(Collector(kDoc, 6000 + i));
  *global.mutable_collector() = {twelve.begin(), twelve.end()};
  std::string want = disabled;
  for (int round = 0; round < 5; ++round) {
    Global(global);
    GlobalGone();
    want += enabled + "network firewall ruleset set -e 0 -r ipfix -> 0\n";
  }
  Global(global);
  want += enabled;
  ASSERT_TRUE(ozn::testing::Eventually([&] { return FirewallLog() == want; })) << FirewallLog();
  EXPECT_EQ(ozn::testing::ReadFileIfAny(dir_.path().string() + "/etc/firewall.json"), "{\"ipfix\": true}");
  const std::string doc = ozn::testing::ReadFileIfAny(Ruleset());
  EXPECT_NE(doc.find("<rule id=\"0011\">\n\t\t\t<direction>outbound</direction>\n\t\t\t<protocol>udp</protocol>\n"
                     "\t\t\t<porttype>dst</porttype>\n\t\t\t<port>6011</port>\n"),
            std::string::npos)
      << doc;
}

TEST_F(IpfixTest, FailuresAreLoggedAndNothingIsTriedBlindly) {
  v::IpfixSwitchGlobalConfigMsg global;
  global.set_enabled(true);
  *global.add_collector() = Collector(kDoc, 4739);

  // A refresh that fails: logged, and the enable still runs.
  ozn::testing::WriteFile(dir_.path().string() + "/etc/firewall.fail", "refresh\n");
  ozn::testing::LogCapture capture;
  Global(global);
  const std::string want = "network firewall refresh -> 1\nnetwork firewall ruleset set -e 1 -r ipfix -> 0\n";
  ASSERT_TRUE(ozn::testing::Eventually([&] { return FirewallLog() == want; })) << FirewallLog();
  ASSERT_TRUE(capture.WaitFor("EnableIpfixFirewall: Failed to refresh ipfix firewall config"));
  EXPECT_NE(capture.Text().find("LCP01601"), std::string::npos);

  // A ruleset directory that cannot be written: no enable queued.
  app_->Stop();
  app_.reset(new IpfixApp(&link_, cache_->GetConfigTable(), profiles_, &ports_));
  app_->Start(dir_.path().string() + "/no-such-dir/ipfixRuleset.xml");
  *global.add_collector() = Collector(kDoc, 2055);
  Global(global);
  ASSERT_TRUE(capture.WaitFor("SetIpfixFirewall: Failed to write ipfix firewall rule to file"));
  EXPECT_EQ(FirewallLog(), want);
}

}  // namespace
}  // namespace CfgAgent
