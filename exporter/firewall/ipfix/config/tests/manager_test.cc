// The manager fed the store monitor's updates and barriers as the store
// client delivers them, with the real templates and collector
// configurations and modules that record what reaches them.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "common/testing/udp.h"
#include "exporter/firewall/ipfix/config/tests/test_objects.h"
#include "ipfix_config/config_manager.h"
#include "fw_ipfix/ipfix_collector.h"
#include "fw_ipfix/ipfix_template.h"
#include "fw_ipfix/ipfix_wire.h"
#include "lumofw/exceptions.h"

namespace ozn::exporter::fw {
namespace {

using namespace testobj;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// What the modules of one manager were given. `mutex` guards the two lists, because some tests
// hand over records or export from a second thread.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> records;  // "<profile uuid>:<vif>:<count>:<timeout>"
  std::vector<std::string> exports;  // "<profile uuid>:<domain>"
  // Read without the mutex, so a test sets it before it starts the thread that hands over records.
  std::function<void(CLumoIpfixConfigProfile&)> onRecords;
};

class RecordingModule : public IpfixExportModule {
 public:
  RecordingModule(CLumoIpfixConfigProfile& profile, Seen& seen) : profile_(profile), seen_(seen) {}
  void AddRecords(const uint8_t*, uint32_t count, const std::string& vif, uint32_t timeout) override {
    // Runs before the mutex is taken and before anything is recorded: a hook can block without
    // holding up readers of the lists, and one that throws leaves no record behind.
    if (seen_.onRecords) seen_.onRecords(profile_);
    std::lock_guard<std::mutex> hold(seen_.mutex);
    seen_.records.push_back(profile_.uuidText() + ":" + vif + ":" + std::to_string(count) + ":" +
                            std::to_string(timeout));
  }
  void ExportProfile(uint32_t domain) override {
    std::lock_guard<std::mutex> hold(seen_.mutex);
    seen_.exports.push_back(profile_.uuidText() + ":" + std::to_string(domain));
  }
  void Dump() override {}

 private:
  CLumoIpfixConfigProfile& profile_;
  Seen& seen_;
};

// Drives a manager whose export modules are RecordingModules while its templates and collector
// configurations are the real ones. Updates sent with Set and Clear take effect at the next
// Barrier(), so a test sends its batch, calls Barrier() and only then looks at the result.
class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    IpfixParts parts = IpfixParts::Defaults();
    // Only the module factory is replaced. It captures `this`, so the fixture has to outlive the
    // manager, which it does by owning it.
    parts.makeModule = [this](CLumoIpfixConfigProfile& p) { return std::make_unique<RecordingModule>(p, seen_); };
    manager_ = std::make_unique<CLumoIpfixConfigManager>(std::move(parts));
  }

  void Set(v::ObjectType type, const google::protobuf::Message& object,
           const google::protobuf::Message* old = nullptr) {
    manager_->monitorCallback(SetUpdate(type, object, old));
  }
  void Clear(v::ObjectType type, const google::protobuf::Message& old) {
    manager_->monitorCallback(ClearUpdate(type, old));
  }
  void Barrier() { manager_->monitorBarrierCallback(); }

  // VIF -> the number of the profile its flows go to, 0 for none.
  std::map<std::string, uint64_t> Assignment() {
    std::map<std::string, uint64_t> out;
    // A VIF without a profile has no key here; the 0 comes from operator[] when a test looks such
    // a VIF up.
    for (const auto& [vif, profile] : manager_->GetVifProfileMap()) out[vif] = UuidLeft(profile->uuid());
    return out;
  }

  // A VIF on a port of a container: port n, VIF "vm-<n>", member of container c.
  void Member(uint64_t n, uint64_t c) {
    Set(v::LOG_SWITCH_PORT_CONFIG, Port(n, 1, "vm-" + std::to_string(n)));
    Set(v::ENTITY_GROUP_RELATION, Relation(n, {Id(c, kContainer)}));
  }

  // Declared before manager_ and so destroyed after it: the modules inside the manager's profiles
  // refer to this object.
  Seen seen_;
  std::unique_ptr<CLumoIpfixConfigManager> manager_;
};

// A profile that covers VIFs in two ways: through the containers it names, whose members have to
// be resolved, and through VIF ids listed directly. The tests below depend on the difference.
v::IpfixDfwConfigMsg ProfileOf(uint64_t n, uint32_t priority, std::initializer_list<uint64_t> containers,
                               std::initializer_list<const char*> vifs = {}) {
  v::IpfixDfwConfigMsg config = Profile(n, priority);
  for (uint64_t c : containers) *config.mutable_applied_to()->add_container() = Id(c, kContainer);
  for (const char* vif : vifs) config.mutable_applied_to()->add_vif(vif);
  return config;
}

TEST_F(ManagerTest, ModificationChangesTheProfileInPlace) {
  ozn::testing::LogCapture log(OZN_DEBUG);
  v::IpfixDfwConfigMsg config = ProfileOf(1, 10, {}, {"vm-1"});
  config.set_observation_domain_id(7);
  Set(v::IPFIX_DFW_CONFIG, config);
  Barrier();
  auto profile = manager_->GetCfgProfile(Key(1, kProfile));
  ASSERT_TRUE(profile);

  v::IpfixDfwConfigMsg changed = config;
  changed.set_observation_domain_id(9);
  Set(v::IPFIX_DFW_CONFIG, changed, &config);
  Barrier();
  // The same pointer as before the change: the profile was updated, not replaced, so holders of
  // the old shared_ptr see the new domain.
  EXPECT_EQ(manager_->GetCfgProfile(Key(1, kProfile)), profile);
  EXPECT_EQ(manager_->GetCfgProfileFields(Key(1, kProfile))->observationDomainId, 9u);
  EXPECT_NE(log.Text().find("ipfix:found profile to ignore: " + UuidKeyText(Key(1, kProfile))), std::string::npos);

  // A removal without a value is not one.
  v::MonitorUpdateMsg noValue = ClearUpdate(v::IPFIX_DFW_CONFIG, changed);
  // The message still says that a profile is cleared but no longer carries which one, so the
  // profile has to survive the barrier.
  noValue.clear_value();
  manager_->monitorCallback(noValue);
  Barrier();
  EXPECT_EQ(manager_->GetCfgProfileIds().size(), 1u);
  Clear(v::IPFIX_DFW_CONFIG, changed);
  Barrier();
  EXPECT_TRUE(manager_->GetCfgProfileIds().empty());
}

TEST_F(ManagerTest, LowerPriorityWinsAndTheFirstUuidAmongEquals) {
  Member(1, 1);
  Member(2, 1);
  Set(v::CONTAINER, Container(1));
  Set(v::IPFIX_DFW_CONFIG, ProfileOf(3, 5, {1}));
  // Profile 3 is sent first, yet 2 is expected to win below: among equal priorities the uuid order
  // decides when both arrive in one batch, not the order of arrival.
  Set(v::IPFIX_DFW_CONFIG, ProfileOf(2, 5, {1}));
  Barrier();
  // vm-9 is on the host but no profile covers it, and vm-2 is covered but not yet on the host.
  // Neither appears in the assignment.
  manager_->UpdateFilters({"vm-1", "vm-9"});
  EXPECT_EQ(Assignment(), (std::map<std::string, uint64_t>{{"vm-1", 2}}));

  // A later profile of the same priority never takes a VIF over; a lower
  // number does at the refresh; a VIF not on the host gets no entry.
  Set(v::IPFIX_DFW_CONFIG, ProfileOf(4, 5, {1}));
  Barrier();
  EXPECT_EQ(Assignment()["vm-1"], 2u);
  // No old value is passed although profile 4 exists. The uuid alone decides that this is a
  // change, here of the priority from 5 to 1.
  Set(v::IPFIX_DFW_CONFIG, ProfileOf(4, 1, {1}), nullptr);
  Barrier();
  EXPECT_EQ(Assignment(), (std::map<std::string, uint64_t>{{"vm-1", 4}}));
  // Raised again, the barrier's refresh hands the VIF to the better profile
  // still covering it.
  Set(v::IPFIX_DFW_CONFIG, ProfileOf(4, 50, {1}));
  Barrier();
  EXPECT_EQ(Assignment()["vm-1"], 2u);

  // The same VIFs in another order, or one appended before the others,
  // change nothing.
  manager_->UpdateFilters({"vm-9", "vm-1"});
  EXPECT_EQ(manager_->GetKnownVifs(), (Strings{"vm-1", "vm-9"}));
  manager_->UpdateFilters({"vm-2", "vm-9", "vm-1"});
  EXPECT_EQ(manager_->GetKnownVifs(), (Strings{"vm-1", "vm-9", "vm-2"}));
  EXPECT_EQ(Assignment()["vm-2"], 2u);
}

TEST_F(ManagerTest, DeletedProfileHandsItsVifsToTheRestAtTheSameBarrier) {
  Member(1, 1);
  Set(v::CONTAINER, Container(1));
  Set(v::IPFIX_DFW_CONFIG, ProfileOf(1, 1, {1}, {"vm-only"}));
  Set(v::IPFIX_DFW_CONFIG, ProfileOf(2, 9, {1}, {"vm-only"}));
  Barrier();
  manager_->UpdateFilters({"vm-1", "vm-only"});
  // Both profiles cover both VIFs, so priority 1 beats 9 twice and the second profile is left
  // without a VIF, hence not marked used.
  ASSERT_EQ(Assignment(), (std::map<std::string, uint64_t>{{"vm-1", 1}, {"vm-only", 1}}));
  auto second = manager_->GetCfgProfile(Key(2, kProfile));
  EXPECT_FALSE(second->isUsed());

  // From here the two VIFs part ways. The refresh at the barrier resolves container members, so
  // vm-1 moves to profile 2 at once, while vm-only is known through a listed id alone and loses
  // its entry.
  Clear(v::IPFIX_DFW_CONFIG, ProfileOf(1, 1, {1}, {"vm-only"}));
  Barrier();
  // Listed only by VIF id, it comes back only when it re-enters the host.
  EXPECT_EQ(Assignment(), (std::map<std::string, uint64_t>{{"vm-1", 2}}));
  EXPECT_TRUE(manager_->GetCfgProfileFields(Key(2, kProfile))->isUsed);
  // Dropping vm-only and then adding it again makes it a new arrival, and a new arrival is offered
  // to the profiles that cover it.
  manager_->UpdateFilters({"vm-1"});
  manager_->UpdateFilters({"vm-1", "vm-only"});
  EXPECT_EQ(Assignment()["vm-only"], 2u);

  // Its last VIF gone, the profile stays marked used until a refresh.
  manager_->UpdateFilters({});
  EXPECT_TRUE(manager_->GetCfgProfileFields(Key(2, kProfile))->isUsed);
  // The container is unchanged; sending it again serves only to make the barrier refresh the
  // assignments, which is what recomputes the used mark.
  Set(v::CONTAINER, Container(1));
  Barrier();
  EXPECT_FALSE(manager_->GetCfgProfileFields(Key(2, kProfile))->isUsed);
}

TEST_F(ManagerTest, PortListedVifWaitsForTheNextRefreshAndTransitSwitchesStillRefresh) {
  v::IpfixDfwConfigMsg config = Profile(1, 3);
  *config.mutable_applied_to()->add_logical_switch_port() = Id(1, kPort);
  Set(v::IPFIX_DFW_CONFIG, config);
  Barrier();
  // The VIF enters the host while the port that names it is still unknown, so nothing links it to
  // the profile yet.
  manager_->UpdateFilters({"vm-1"});
  EXPECT_TRUE(Assignment().empty());
  // The port arrives: the barrier's refresh offers its VIF.
  Set(v::LOG_SWITCH_PORT_CONFIG, Port(1, 1, "vm-1"));
  Barrier();
  EXPECT_EQ(Assignment()["vm-1"], 1u);

  // Leaving and re-entering the host drops the entry. Although the port is known by now, arrival
  // alone does not bring the VIF back: a profile that names only the port gets it at a refresh.
  manager_->UpdateFilters({});
  manager_->UpdateFilters({"vm-1"});
  EXPECT_TRUE(Assignment().empty());
  // A transit switch is not kept in the switch table, as the last check shows, but its update
  // still triggers the refresh that hands vm-1 back.
  Set(v::LOG_SWITCH_CONFIG, Switch(4, v::LogSwitchConfigMsg::TRANSIT));
  Barrier();
  EXPECT_EQ(Assignment()["vm-1"], 1u);
  EXPECT_TRUE(manager_->logicalSwitchTable().Snapshot().empty());
}

TEST_F(ManagerTest, ProfileUpdateKeepsAbsentFieldsAndRefusesOtherIds) {
  ozn::testing::LogCapture log(OZN_DEBUG);
  v::IpfixDfwConfigMsg config = ProfileOf(1, 4, {}, {"vm-1"});
  // The value is 2^32 + 2, so 2 minutes remain after the cut to 32 bits, and the records further
  // down are expected to carry 2 * 60 = 120 seconds.
  config.set_active_flow_export_timeout(0x100000002ULL);  // minutes; the low 32 bits count
  config.set_observation_domain_id(11);
  *config.mutable_collector_config() = Id(6, kCollector);
  config.mutable_template_()->set_source_address(true);
  Set(v::IPFIX_DFW_CONFIG, config);
  Barrier();
  auto profile = manager_->GetCfgProfile(Key(1, kProfile));
  ILumoIpfixTemplate* v4 = profile->templateV4();
  ASSERT_NE(v4, nullptr);
  EXPECT_EQ(v4->templateId(), 288u);
  EXPECT_EQ(profile->templateV6()->templateId(), 289u);
  EXPECT_TRUE(v4->IsEnabled(kFieldSrcAddress));
  EXPECT_FALSE(v4->IsEnabled(kFieldDstAddress));

  // Only the same priority: nothing changes but both templates return to all fields.
  Set(v::IPFIX_DFW_CONFIG, Profile(1, 4));
  Barrier();
  auto fields = manager_->GetCfgProfileFields(Key(1, kProfile));
  EXPECT_EQ(fields->activeFlowExportTimeout, 2u);
  EXPECT_EQ(fields->observationDomainId, 11u);
  EXPECT_EQ(fields->collectorConfigUuid, Key(6, kCollector));
  EXPECT_EQ(fields->appliedTo.vif_size(), 1);
  // The template object is the same one as before, only configured anew. The pointer taken earlier
  // therefore stays valid and shows the destination address enabled, which the first selection had
  // left out.
  EXPECT_EQ(profile->templateV4(), v4);
  EXPECT_TRUE(v4->IsEnabled(kFieldDstAddress));
  EXPECT_TRUE(profile->templateV6()->IsEnabled(kFieldDstAddress));

  // A message for another uuid, or none at all, leaves it as it was.
  auto other = std::make_unique<talvor::ozn::firewall::LcpFirewallMsg>();
  // The store's message type and the profile's are different classes, so the object is carried
  // over through its serialized bytes.
  other->mutable_ipfix_dfw_config()->ParseFromString(Profile(2, 1).SerializeAsString());
  // Update takes the manager's lock itself, so it is called directly here, with no lock held.
  EXPECT_EQ(profile->Update(std::move(other)), CLumoIpfixConfigProfile::kUpdateFailed);
  EXPECT_EQ(profile->Update(std::make_unique<talvor::ozn::firewall::LcpFirewallMsg>()),
            CLumoIpfixConfigProfile::kUpdateFailed);
  EXPECT_EQ(manager_->GetCfgProfileFields(Key(1, kProfile))->priority, 4u);
  EXPECT_NE(log.Text().find("UUID not matching: " + UuidKeyText(Key(1, kProfile))), std::string::npos);
  EXPECT_NE(log.Text().find("ipfix:Ipfix config message has no content."), std::string::npos);

  // Records carry the timeout in seconds; exports the domain.
  manager_->UpdateFilters({"vm-1"});
  // RecordingModule looks only at the count, so zero bytes will do.
  const uint8_t records[260] = {};
  manager_->AddVifRecords(records, 1, "vm-1");
  // No profile has this VIF, so its records are dropped and the list below holds one entry.
  manager_->AddVifRecords(records, 1, "vm-none");
  manager_->ExportAll();
  const std::string id = UuidKeyText(Key(1, kProfile));
  EXPECT_EQ(seen_.records, Strings{id + ":vm-1:1:120"});
  // Domain 11 comes from the first message; the later one did not carry a domain and left it
  // alone.
  EXPECT_EQ(seen_.exports, Strings{id + ":11"});
}

TEST_F(ManagerTest, CollectorConfigurationsAreReplacedInPlaceAndRemoved) {
  ozn::testing::LogCapture log(OZN_DEBUG);
  Set(v::IPFIX_COLLECTOR_CONFIG, Collectors(1, 0x7f000001, {4739}));
  Barrier();
  auto config = manager_->GetCollectorConfig(Key(1, kCollector));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->uuidText(), UuidKeyText(Key(1, kCollector)));
  const v::IpfixCollectorConfigMsg before = Collectors(1, 0x7f000001, {4739});
  Set(v::IPFIX_COLLECTOR_CONFIG, Collectors(1, 0x7f000001, {4740, 4741}), &before);
  Barrier();
  // The replacement reached the object already handed out, so whoever holds this configuration
  // sees the two new ports without asking the manager again.
  EXPECT_EQ(manager_->GetCollectorConfig(Key(1, kCollector)), config);
  const IpfixCollectorConfigView view = config->Snapshot();
  ASSERT_EQ(view.collectors.size(), 2u);
  EXPECT_EQ(view.collectors[1].port, 4741u);
  Clear(v::IPFIX_COLLECTOR_CONFIG, Collectors(1, 0, {}));
  // Configuration 2 was never added. Removing it has to end in the log line checked below and must
  // not disturb the removal of 1 in the same batch.
  Clear(v::IPFIX_COLLECTOR_CONFIG, Collectors(2, 0, {}));
  Barrier();
  EXPECT_TRUE(manager_->GetCollectorConfigs().empty());
  EXPECT_NE(log.Text().find("ipfix:Collector config not found: " + UuidKeyText(Key(2, kCollector))), std::string::npos);
}

// A profile's fields change under the manager's lock, so an update applied
// at a barrier waits for the records being handed to that profile.
TEST_F(ManagerTest, UpdatesWaitForTheProfileInUse) {
  v::IpfixDfwConfigMsg config = ProfileOf(1, 1, {}, {"vm-1"});
  config.set_observation_domain_id(1);
  Set(v::IPFIX_DFW_CONFIG, config);
  Barrier();
  manager_->UpdateFilters({"vm-1"});

  std::mutex m;
  std::condition_variable cv;
  bool inside = false, release = false;
  std::atomic<uint32_t> domainSeen{0};
  // Parks the poll thread inside the module, where AddVifRecords still holds the manager's lock.
  // The domain is read only after the release, so it shows whether the waiting update got in
  // meanwhile.
  seen_.onRecords = [&](CLumoIpfixConfigProfile& profile) {
    std::unique_lock<std::mutex> hold(m);
    inside = true;
    cv.notify_all();
    cv.wait(hold, [&] { return release; });
    domainSeen = profile.observationDomainId();
  };
  const uint8_t records[260] = {};
  std::thread poll([&] { manager_->AddVifRecords(records, 1, "vm-1"); });
  {
    // Without this wait the update could be applied before the poll thread has the lock, and the
    // test would prove nothing.
    std::unique_lock<std::mutex> hold(m);
    cv.wait(hold, [&] { return inside; });
  }
  config.set_observation_domain_id(2);
  std::atomic<bool> applied{false};
  std::thread monitor([&] {
    Set(v::IPFIX_DFW_CONFIG, config);
    Barrier();
    applied = true;
  });
  // A slow machine cannot make this check fail wrongly: if the monitor thread has not run yet,
  // `applied` is still false. Too short a sleep could only hide a missing lock.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(applied.load());
  {
    std::lock_guard<std::mutex> hold(m);
    release = true;
  }
  cv.notify_all();
  poll.join();
  monitor.join();
  // The records saw domain 1 to their end, and the update to 2 went through only after the poll
  // thread let go of the lock.
  EXPECT_EQ(domainSeen.load(), 1u);
  EXPECT_EQ(manager_->GetCfgProfileFields(Key(1, kProfile))->observationDomainId, 2u);
}

// And an export waits for an update that is changing the profile.
class HeldTemplate : public CLumoIpfixTemplateV4 {
 public:
  explicit HeldTemplate(std::function<void()> hook) : hook_(std::move(hook)) {}
  void Configure(const talvor::ozn::firewall::TemplateParamsMsg* selection) override {
    hook_();
    CLumoIpfixTemplateV4::Configure(selection);
  }

 private:
  std::function<void()> hook_;
};

TEST(ManagerLockTest, ExportsWaitForTheProfileBeingUpdated) {
  std::mutex m;
  std::condition_variable cv;
  bool hold = false, inside = false, release = false;
  auto hook = [&] {
    std::unique_lock<std::mutex> lock(m);
    // The hook also runs while the profile is first created, and must pass straight through until
    // the test sets `hold`.
    if (!hold) return;
    inside = true;
    cv.notify_all();
    // An update configures two templates, so the hook runs twice. `release` stays true after the
    // first wait, and the second call returns without blocking.
    cv.wait(lock, [&] { return release; });
  };
  Seen seen;
  IpfixParts parts = IpfixParts::Defaults();
  // The address family is ignored: both templates are of the V4 class, which is enough because
  // this test looks only at the exports.
  parts.makeTemplate = [&](bool) { return std::make_unique<HeldTemplate>(hook); };
  parts.makeModule = [&](CLumoIpfixConfigProfile& p) { return std::make_unique<RecordingModule>(p, seen); };
  CLumoIpfixConfigManager manager(std::move(parts));
  v::IpfixDfwConfigMsg config = Profile(1, 1);
  config.set_observation_domain_id(1);
  manager.monitorCallback(SetUpdate(v::IPFIX_DFW_CONFIG, config));
  manager.monitorBarrierCallback();

  {
    std::lock_guard<std::mutex> lock(m);
    hold = true;
  }
  config.set_observation_domain_id(2);
  std::thread monitor([&] {
    manager.monitorCallback(SetUpdate(v::IPFIX_DFW_CONFIG, config));
    manager.monitorBarrierCallback();
  });
  {
    std::unique_lock<std::mutex> lock(m);
    // Once `inside` is set, the monitor thread is known to be in the middle of the update, so the
    // export started next has to queue behind it.
    cv.wait(lock, [&] { return inside; });
  }
  std::atomic<bool> exported{false};
  std::thread poll([&] {
    manager.ExportAll();
    exported = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(exported.load());
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  monitor.join();
  poll.join();
  // One export, carrying the new domain: it ran after the whole update and not beside it.
  EXPECT_EQ(seen.exports, Strings{UuidKeyText(Key(1, kProfile)) + ":2"});
}

TEST_F(ManagerTest, ControllerKeepsEveryExceptionFromThePollLoop) {
  ozn::testing::LogCapture log(OZN_WARNING);
  Set(v::IPFIX_DFW_CONFIG, ProfileOf(1, 1, {}, {"vm-1"}));
  Barrier();
  CLumoIpfixController controller(*manager_);
  controller.UpdateFilters({"vm-1"});
  EXPECT_EQ(controller.pollInterval(), 10);
  const uint8_t records[260] = {};
  int round = 0;
  // Throws a different kind of exception each round, from deep inside the manager's call: the
  // firewall's own type, a standard one and a plain int, which only a catch-all handler can stop.
  seen_.onRecords = [&](CLumoIpfixConfigProfile&) {
    ++round;
    if (round == 1) throw LumoFirewall::CLumoFWException("channel gone");
    if (round == 2) throw std::runtime_error("bad record");
    throw 7;
  };
  // All three calls have to return normally. An exception that got past the controller would end
  // the test here.
  for (int i = 0; i < 3; ++i) controller.AddVifRecords(records, 1, "vm-1");
  const std::string text = log.Text();
  EXPECT_NE(text.find("ipfix:LUMO error"), std::string::npos);
  EXPECT_NE(text.find("channel gone"), std::string::npos);
  EXPECT_NE(text.find("ipfix:caught std exception bad record"), std::string::npos);
  EXPECT_NE(text.find("ipfix:Caught unknown exception"), std::string::npos);
  // The lock was let go on the way out.
  controller.ExportAll();
  EXPECT_EQ(seen_.exports.size(), 1u);
}

// A poll interval set while collector configurations exist reaches them:
// with 150 s a domain's template goes out every second export, not every
// thirtieth.
TEST(ManagerPollTest, PollIntervalReachesExistingCollectorConfigurations) {
  ozn::testing::TempDir dir("ipfixwire-poll");
  auto firewall = std::make_shared<IpfixHostFirewall>();
  firewall->rulesetDir = dir.path();
  // The ruleset files go to the temporary directory and the refresh command does nothing, so the
  // test leaves the host's firewall alone.
  firewall->refreshCommand = {"/bin/true"};
  CLumoIpfixConfigManager manager(IpfixParts::Defaults(firewall));
  ozn::testing::UdpReceiver collector;
  manager.monitorCallback(SetUpdate(v::IPFIX_COLLECTOR_CONFIG, Collectors(1, INADDR_LOOPBACK, {collector.port()})));
  manager.monitorBarrierCallback();
  auto config = manager.GetCollectorConfig(Key(1, kCollector));
  ASSERT_TRUE(config);
  // Set after the collector configuration exists; one created later would not show whether the
  // interval is passed on to those already there.
  CLumoIpfixController(manager).setPollInterval(150);
  EXPECT_EQ(manager.PollInterval(), 150u);
  int received = 0;
  for (int i = 0; i < 3; ++i) {
    uint8_t message[sizeof(IpfixMessageHeader)] = {};
    // Sends the same template message three times for domain 7. With every second export let
    // through, rounds 0 and 2 reach the collector and round 1 is held back, which makes 2. At one
    // in thirty only round 0 would arrive.
    config->Send(message, sizeof message, true, 7);
    // The held-back round waits out its whole timeout, so the later rounds use a short one.
    received += collector.Receive(i == 0 ? 2000 : 200).empty() ? 0 : 1;
  }
  EXPECT_EQ(received, 2);
}

}  // namespace
}  // namespace ozn::exporter::fw
