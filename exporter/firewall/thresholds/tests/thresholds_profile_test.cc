// The thresholds profile: monitoring waits for the first full
// synchronisation, then each callback applies the pair of its last update
// to the readings, or nothing.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/log_capture.h"
#include "exporter/firewall/thresholds/tests/readings_fixture.h"

namespace ozn::exporter {
namespace {

using ozn::testing::CountOf;
using ozn::testing::LogCapture;
using talvor::ozn::velkdb::DfwThresholdType;
using ozn::upm::ProfileUpdate;
using testing::NoDevice;

// The type is a plain int so that a case can name one outside the known types, such as 0. An empty
// value leaves the protobuf field unset, which is different from setting it to 0.
struct Entry {
  int type;
  std::optional<int64_t> value;
};

ProfileUpdate Update(const std::vector<Entry>& entries, int entity = ozn::upm::ENTITY_TN,
                     talvor::ozn::velkdb::ProfileType type = talvor::ozn::velkdb::DFW_THRESHOLDS) {
  ProfileUpdate update;
  update.entity_type = ozn::upm::EntityType(entity);
  auto& profile = update.new_profiles.emplace_back();
  profile.set_profile_type(type);
  // Calling the mutable accessor creates the thresholds message even when there are no entries;
  // the noBody case further down skips it for that reason.
  auto* body = profile.mutable_dfw_thresholds_profile();
  for (const Entry& e : entries) {
    auto* t = body->add_threshold();
    t->set_threshold_type(DfwThresholdType(e.type));
    if (e.value) t->set_threshold_value(*e.value);
  }
  return update;
}

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(true); }
  // Builds a new root in place of the present one; accept is the answer its registration gets.
  // registered_ is not emptied, so it collects the types from all roots of a test.
  void Make(bool accept) {
    CLumoThresholdsManager::Wiring wiring;
    wiring.registerProfileClient = [this, accept](int type, std::shared_ptr<CLumoThresholdsConfig> client) {
      registered_.push_back(type);
      return accept;
    };
    // With no device there is no CPU monitor, which leaves the heap as the only sign that a cycle
    // ran. The script's line has 1 MiB free of 4, so 75 percent used.
    wiring.readings.channel = std::make_unique<NoDevice>();
    wiring.readings.runHeapScript = [](const std::string&, uint32_t, std::chrono::seconds) {
      return std::optional<std::string>("fwheap:HEAP,1048576,4194304\n");
    };
    root_ = std::make_unique<CLumoThresholdsManager>(std::move(wiring));
  }
  ThresholdPair Pair() {
    ThresholdPair pair;
    root_->thresholds()->GetThresholds(pair);
    return pair;
  }

  // Declared before root_ because the registration callback writes to it while the root is being
  // constructed; it is also destroyed after the root.
  std::vector<int> registered_;
  std::unique_ptr<CLumoThresholdsManager> root_;
};

TEST_F(ProfileTest, MonitoringWaitsForTheFullSynchronisation) {
  EXPECT_EQ(registered_, std::vector<int>{3});
  EXPECT_EQ(root_->config()->profileType, 3u);
  EXPECT_EQ(root_->config()->entityType, 2u);
  LogCapture log(OZN_DEBUG);
  root_->MonitorThresholds();
  // An update that is not part of a full synchronisation doesn't open the gate, so the next cycle
  // is skipped like the first and the log line is counted twice.
  root_->config()->MonitorCallback({Update({{1, 70}})}, false);
  root_->MonitorThresholds();
  EXPECT_TRUE(root_->monitorManager()->Snapshots().empty());
  EXPECT_EQ(CountOf(log.Text(), "MonitorThresholds: skipped while waiting for full-sync to be completed."), 2u);
  // The empty full synchronisation also replaces the CPU value of 70 sent before it, so both
  // values must read 90.
  root_->config()->MonitorCallback({}, true);
  EXPECT_EQ(Pair().cpu, 90u) << "a full synchronisation without updates restores 90/90";
  EXPECT_EQ(Pair().mem, 90u);
  root_->MonitorThresholds();
  const auto monitors = root_->monitorManager()->Snapshots();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].monName, "fwheap");
  EXPECT_EQ(monitors[0].currentVal, 75u);
  log.Stop();

  // Refused by the profile service: never a full synchronisation, never a cycle.
  LogCapture refused(OZN_DEBUG);
  // The refused registration doesn't stop the construction: the root exists and can be called, but
  // its cycles stay skipped.
  Make(false);
  root_->MonitorThresholds();
  const std::string text = refused.Stop();
  EXPECT_NE(text.find("Failed to register thresholds UPM service client."), std::string::npos);
  EXPECT_NE(text.find("skipped while waiting for full-sync"), std::string::npos);
}

TEST_F(ProfileTest, UpdatesApplyTheirLastPairOrNothing) {
  struct Case {
    const char* name;
    std::vector<ProfileUpdate> updates;
    bool fullSync;
    ThresholdPair expect;
    const char* logged;
  };
  // Two kinds of absence with different results: a profile without a thresholds message gives 0
  // and 0, while an update without any profile gives the defaults of 90 and 90.
  ProfileUpdate noBody;
  noBody.entity_type = ozn::upm::ENTITY_TN;
  noBody.new_profiles.emplace_back().set_profile_type(talvor::ozn::velkdb::DFW_THRESHOLDS);
  ProfileUpdate noProfiles;
  noProfiles.entity_type = ozn::upm::ENTITY_TN;
  // No case expects 11 or 22 as an applied value, so finding this pair afterwards means that
  // nothing was written.
  const ThresholdPair kept{11, 22};
  // Each update builds its pair from zero: 10/20 followed by an update with only CPU 30 ends at
  // 30/0, not 30/20. An unknown type spoils its own update alone. Values are cut to 32 bits, so
  // 2^32 + 100 becomes 100.
  const Case cases[] = {
      {"CPU and memory", {Update({{1, 80}, {2, 70}})}, false, {80, 70}, "Threshold for MEM is set to 70."},
      {"an unknown type applies nothing", {Update({{1, 80}, {2, 70}, {0, 5}})}, false, kept,
       "DFW Thresholds: unknown type: 0."},
      {"a foreign profile applies nothing",
       {Update({{1, 80}}, ozn::upm::ENTITY_TN, talvor::ozn::velkdb::PACE_HOST_CONFIG)}, true, kept,
       "DFW Thresholds: Invalid profile type received: 8."},
      {"the low 32 bits", {Update({{1, (int64_t(1) << 32) + 100}})}, false, {100, 0}, nullptr},
      {"entries without a value are passed over", {Update({{1, std::nullopt}, {2, 40}})}, false, {0, 40}, nullptr},
      {"no thresholds message: 0 and 0", {noBody}, false, {0, 0}, nullptr},
      {"no effective profile: the defaults", {noProfiles}, false, {90, 90}, nullptr},
      {"the last update's pair", {Update({{1, 10}, {2, 20}}), Update({{1, 30}})}, false, {30, 0}, nullptr},
      {"a later good update applies after a bad one", {Update({{0, 1}}), Update({{2, 60}})}, false, {0, 60}, nullptr},
      {"another entity's update is passed over", {Update({{1, 50}, {2, 55}}), Update({{1, 1}}, ozn::upm::ENTITY_LSP)},
       false, {50, 55}, "UPM service callback with invalid entity type: 1. Ignored"},
      {"only another entity's update", {Update({{1, 1}}, ozn::upm::ENTITY_VM)}, false, kept, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one root, so the pair is put back before each of them; fullSyncDone is not,
    // and stays set from the foreign profile's case on.
    root_->thresholds()->SetThresholds(kept);
    LogCapture log(OZN_DEBUG);
    root_->config()->MonitorCallback(c.updates, c.fullSync);
    const std::string text = log.Stop();
    EXPECT_EQ(Pair().cpu, c.expect.cpu);
    EXPECT_EQ(Pair().mem, c.expect.mem);
    if (c.logged) {
      EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    }
  }
  EXPECT_TRUE(root_->config()->fullSyncDone) << "even the foreign profile's full synchronisation starts monitoring";
}

TEST(ThresholdsRoot, OneInstanceWithTheWiringSetBeforeIt) {
  int registrations = 0;
  CLumoThresholdsManager::Wiring wiring;
  // Counts the call and accepts it in one expression, as the count is above zero after the
  // increment.
  wiring.registerProfileClient = [&](int, std::shared_ptr<CLumoThresholdsConfig>) { return ++registrations > 0; };
  wiring.readings.channel = std::make_unique<NoDevice>();
  // The wiring has to be in place before the first GetInstance, which builds the instance from it.
  // The second call returns the same object and registers nothing, hence the count of one.
  CLumoThresholdsManager::SetInstanceWiring(std::move(wiring));
  CLumoThresholdsManager* first = CLumoThresholdsManager::GetInstance();
  EXPECT_EQ(CLumoThresholdsManager::GetInstance(), first);
  EXPECT_EQ(registrations, 1);
}

}  // namespace
}  // namespace ozn::exporter
