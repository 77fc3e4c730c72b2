// The filter configuration monitor between a profile manager that keeps the
// registered callback (as the real one does, for good) and features that
// record what reaches them; its worker runs on the work group.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "agents/config/dfw/dfw_filter_config.h"
#include "agents/config/dfw/dfw_main.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/tests/test_support.h"
#include "common/testing/log_capture.h"
#include "common/testing/wait.h"

namespace CfgAgent::testing {
namespace {

namespace v = talvor::ozn::velkdb;
using ozn::upm::ProfileUpdate;

// The features' calls in the order they came. The list is shared by the whole process, and the
// monitor's worker may add to it while the test reads, so it is touched only under gMutex.
std::vector<std::string> gCalls;
std::mutex gMutex;

void Add(const std::string& call) {
  std::lock_guard<std::mutex> lock(gMutex);
  gCalls.push_back(call);
}
// Moving the vector out leaves the list empty, so a second Take gives only what was recorded in
// between.
std::vector<std::string> Take() {
  std::lock_guard<std::mutex> lock(gMutex);
  return std::move(gCalls);
}
size_t Count(const std::string& prefix) {
  std::lock_guard<std::mutex> lock(gMutex);
  size_t n = 0;
  // A search from position 0 backwards can match only at the start: "7 pass" also counts "7 pass
  // +nic-2 -nic-1".
  for (const auto& c : gCalls) n += c.rfind(prefix, 0) == 0;
  return n;
}

class Feature : public DfwFilterFeature {
 public:
  explicit Feature(v::ProfileType type) : type_(type) {}
  void stop() override { Add(Name() + " stop"); }
  v::ProfileType getProfileType() const override { return type_; }
  // Lists each id it is handed, so an update that does not concern this feature's type would show
  // in the text.
  void monitorCallback(const std::vector<ProfileUpdate>& updates, bool fullSync) override {
    std::string ids;
    for (const auto& u : updates) ids += " " + u.id;
    Add(Name() + " profiles" + ids + (fullSync ? " full" : ""));
  }
  void processConfig(const FilterMap& added, const FilterMap& deleted) override {
    std::string text = Name() + " pass";
    for (const auto& [vif, r] : added) text += " +" + vif;
    for (const auto& [vif, r] : deleted) text += " -" + vif;
    Add(text);
  }

 private:
  // The numeric profile type, with which the expected calls begin: 6 for DFW_FLOOD, 4 for
  // DFW_SESSION_TIMER, 7 for DFW_DNS.
  std::string Name() const { return std::to_string(type_); }
  v::ProfileType type_;
};

// Keeps the callback and the ids it is asked for.
class ProfileManager : public ozn::upm::IUPMService {
 public:
  bool AddProfileMonitor(const ozn::upm::ObserverCallback& cb, ozn::upm::EntityType type,
                         const std::vector<v::ProfileType>& types, uint16_t db) override {
    callback = cb;
    for (auto t : types) registered.push_back(t);
    entity = type;
    return true;
  }
  bool Start() override { return true; }
  void Stop() override {}
  bool QueryEffectiveProfile(ozn::upm::EntityType type, const std::string& id,
                             std::vector<v::ProfileMsg>* out) override {
    // The id has to be a serialized UuidMsg, not UUID text; parsing it back lets a test check both
    // halves.
    queried.ParseFromString(id);
    return type == ozn::upm::ENTITY_LSP;
  }
  ozn::upm::ObserverCallback callback;
  std::vector<v::ProfileType> registered;
  ozn::upm::EntityType entity = ozn::upm::ENTITY_INVALID;
  UuidMsg queried;
};

ProfileUpdate Update(const std::string& id, std::vector<v::ProfileType> old, std::vector<v::ProfileType> now) {
  ProfileUpdate u;
  u.entity_type = ozn::upm::ENTITY_LSP;
  u.id = id;
  for (auto t : old) u.old_profiles.emplace_back().set_profile_type(t);
  for (auto t : now) u.new_profiles.emplace_back().set_profile_type(t);
  return u;
}

class DfwFilterConfigTest : public ::testing::Test {
 protected:
  DfwFilterConfigTest()
      : owner_(new DfwMain(nullptr, nullptr, nullptr, nullptr)),
        upm_(std::make_shared<ProfileManager>()),
        monitor_(new DfwFilterConfig(owner_.get(), upm_,
                                     {new Feature(v::DFW_FLOOD), new Feature(v::DFW_SESSION_TIMER),
                                      new Feature(v::DFW_DNS)})) {
    Take();
  }
  ~DfwFilterConfigTest() override {
    // The worker holds the monitor until it is stopped.
    if (monitor_) monitor_->Stop();
    monitor_.reset();
    // Stopping records the features' stop calls, which must not reach the next test.
    Take();
  }
  // The calls up to and including the next pass of the last feature.
  std::vector<std::string> UntilPass() {
    // DFW_DNS is the last feature in the list and the last to get its pass, so once "7 pass" is
    // there the other two are as well. Waiting for an earlier one could take half a pass.
    EXPECT_TRUE(ozn::testing::Eventually([&] { return Count("7 pass") >= 1; }));
    return Take();
  }

  // Declared before the monitor and so destroyed after it.
  ScopedWorkers workers_{1, 3};
  // At trace level a log line that a test finds missing was not merely filtered out by its level.
  ozn::testing::ScopedLevel level_{cfgAgentDfwLogLevel, LEVEL_TRACE};
  boost::intrusive_ptr<DfwMain> owner_;
  std::shared_ptr<ProfileManager> upm_;
  boost::intrusive_ptr<DfwFilterConfig> monitor_;
};

TEST_F(DfwFilterConfigTest, ProfileChangesReachTheFeaturesOfTheirTypesThenAPass) {
  monitor_->Start();
  EXPECT_EQ(upm_->registered, (std::vector<v::ProfileType>{v::DFW_FLOOD, v::DFW_SESSION_TIMER, v::DFW_DNS}));
  EXPECT_EQ(upm_->entity, ozn::upm::ENTITY_LSP);
  struct Case {
    const char* name;
    std::vector<ProfileUpdate> updates;
    bool fullSync;
    std::vector<std::string> calls;
  };
  // An update goes to a feature when its type is among the old or the new profiles. In the last
  // case DFW_FLOOD gets a (old) and b (new), DFW_DNS gets b (old), and DFW_SESSION_TIMER gets no
  // profiles call. The pass follows for all three features, even when no update concerned them.
  const Case cases[] = {
      {"empty full sync", {}, true, {"6 profiles full", "4 profiles full", "7 profiles full", "6 pass", "4 pass", "7 pass"}},
      {"no type of theirs", {Update("a", {v::IPFIX_SWITCH}, {v::DFW_THRESHOLDS})}, false, {"6 pass", "4 pass", "7 pass"}},
      {"flood among the old only",
       {Update("a", {v::DFW_FLOOD}, {}), Update("b", {v::DFW_DNS}, {v::DFW_FLOOD})},
       false,
       {"6 profiles a b", "7 profiles b", "6 pass", "4 pass", "7 pass"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    upm_->callback(c.updates, c.fullSync);
    EXPECT_EQ(UntilPass(), c.calls);
  }
}

TEST_F(DfwFilterConfigTest, TheLaterVifPostWinsAndOnePassTakesAll) {
  ozn::testing::LogCapture log;
  monitor_->UpdateVifList("nic-1", FilterRecord{}, true);
  monitor_->UpdateVifList("nic-1", FilterRecord{}, false);
  monitor_->UpdateVifList("nic-2", FilterRecord{}, false);
  monitor_->UpdateVifList("nic-2", FilterRecord{}, true);
  // Started only after the four posts, so that the first pass finds them all. nic-1 was added,
  // then deleted, and ends as deleted; nic-2 the other way round ends as added.
  monitor_->Start();
  EXPECT_EQ(UntilPass(), (std::vector<std::string>{"6 pass +nic-2 -nic-1", "4 pass +nic-2 -nic-1",
                                                    "7 pass +nic-2 -nic-1"}));
  const std::string text = log.Stop();
  // Each post that loses leaves a line in the log. The text is compared letter for letter, so it
  // has to match the logged spelling.
  EXPECT_NE(text.find("dfw: ignoring a vif to enaable (filter configration)"), std::string::npos);
  EXPECT_NE(text.find("dfw: ignoring a vif to disable (filter configration)"), std::string::npos);
}

// The profile manager keeps the callback after the monitor stopped, and
// after it is gone: such calls reach nothing.
TEST_F(DfwFilterConfigTest, AProfileCallbackAfterStopDoesNothing) {
  monitor_->Start();
  monitor_->Stop();
  // Taken without waiting: the features must have been stopped, in their order, by the time Stop
  // returns.
  EXPECT_EQ(Take(), (std::vector<std::string>{"6 stop", "4 stop", "7 stop"}));
  ozn::testing::LogCapture log;
  // On a running monitor this update would reach DFW_FLOOD and bring a pass.
  upm_->callback({Update("a", {v::DFW_FLOOD}, {})}, true);
  EXPECT_TRUE(Take().empty());
  monitor_.reset();
  Take();
  upm_->callback({}, true);
  EXPECT_TRUE(Take().empty());
  // Neither late call may get as far as the callback's own log line.
  EXPECT_EQ(log.Stop().find("dfw: dfw filter monitor callback called"), std::string::npos);
}

TEST_F(DfwFilterConfigTest, EffectiveProfilesAreAskedByThePortsUuid) {
  ProfileList profiles;
  EXPECT_TRUE(monitor_->QueryEffectiveProfiles("00000000-0000-0001-0000-000000000002", profiles));
  // The first 16 hex digits of the UUID make the left half and the last 16 the right, here 1 and
  // 2.
  EXPECT_EQ(upm_->queried.left(), 1u);
  EXPECT_EQ(upm_->queried.right(), 2u);
  for (const char* bad : {"", "not-a-uuid"}) {
    SCOPED_TRACE(bad);
    // Without this the halves of the query before would still be set, and a query that was never
    // made would go unnoticed.
    upm_->queried.Clear();
    monitor_->QueryEffectiveProfiles(bad, profiles);
    // An unset field also reads as 0, so only the has_ checks show that a zero UUID was really
    // sent.
    EXPECT_TRUE(upm_->queried.has_left() && upm_->queried.has_right());
    EXPECT_EQ(upm_->queried.left(), 0u);
    EXPECT_EQ(upm_->queried.right(), 0u);
  }
}

TEST_F(DfwFilterConfigTest, WithoutAProfileManagerItDoesNotStart) {
  boost::intrusive_ptr<DfwFilterConfig> idle(new DfwFilterConfig(owner_.get(), nullptr));
  ozn::testing::LogCapture log;
  // With no profile manager to register with, the failure is read from the log and its error code.
  idle->Start();
  const std::string text = log.Stop();
  EXPECT_NE(text.find("dfw: failed to start DfwFilterConfig"), std::string::npos);
  EXPECT_NE(text.find(R"(errorCode="LCP00002")"), std::string::npos);
}

}  // namespace
}  // namespace CfgAgent::testing
