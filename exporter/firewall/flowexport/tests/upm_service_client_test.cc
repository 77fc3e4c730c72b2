#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "flowexport/upm_service_client.h"
#include "pace_fakes.h"

namespace {

struct CountingClient : IDFWUPMServiceClient {
  CountingClient(uint32_t profile, uint32_t entity) : IDFWUPMServiceClient(profile, entity) {}
  void MonitorCallback(const std::vector<ozn::upm::ProfileUpdate>& updates, bool full_sync) override {
    calls.emplace_back(updates.size(), full_sync);
  }
  std::vector<std::pair<size_t, bool>> calls;
};

TEST(ProfileServiceClient, RegistrationIsRefusedForOtherEntitiesAndDuplicates) {
  ozn::testing::LogCapture log;
  CDFWUPMService service;
  EXPECT_FALSE(service.RegisterClient(3, std::make_shared<CountingClient>(3, 1)));
  EXPECT_NE(log.Text().find("Registering non-supported entity type (1) for profileId (3). Ignored."),
            std::string::npos);
  EXPECT_EQ(service.ClientCount(), 0u);
  EXPECT_TRUE(service.RegisterClient(3, std::make_shared<CountingClient>(3, 2)));
  EXPECT_FALSE(service.RegisterClient(3, std::make_shared<CountingClient>(3, 2)));
  EXPECT_NE(log.Text().find("Duplicate registration for profileId (3). Ignored."), std::string::npos);
  EXPECT_FALSE(service.DeregisterClient(8));
  EXPECT_NE(log.Text().find("Profile ID (8) for deregistration."), std::string::npos);
  EXPECT_TRUE(service.DeregisterClient(3));
  EXPECT_EQ(service.ClientCount(), 0u);
}

TEST(ProfileServiceClient, OneMonitorCoversEveryRegisteredTypeAndFeedsEveryClient) {
  CDFWUPMService service;
  auto pace = std::make_shared<CountingClient>(8, 2);
  auto thresholds = std::make_shared<CountingClient>(3, 2);
  ASSERT_TRUE(service.RegisterClient(8, pace));
  ASSERT_TRUE(service.RegisterClient(3, thresholds));
  auto upm = std::make_shared<flowexp_test::FakeProfileService>();
  service.StartService(upm);
  EXPECT_EQ(upm->monitors, 1);
  EXPECT_EQ(upm->starts, 1);
  EXPECT_EQ(upm->entityType, ozn::upm::ENTITY_TN);
  EXPECT_EQ(upm->vdbId, 1);
  EXPECT_EQ(upm->profileTypes, (std::vector<ozn::upm::ProfileType>{talvor::ozn::velkdb::DFW_THRESHOLDS,
                                                                     talvor::ozn::velkdb::PACE_HOST_CONFIG}));
  upm->callback({}, true);
  EXPECT_TRUE(service.FullSyncReceived());
  ozn::upm::ProfileUpdate update;
  update.entity_type = ozn::upm::ENTITY_TN;
  upm->callback({update, update}, false);
  const std::vector<std::pair<size_t, bool>> expected{{0, true}, {2, false}};
  EXPECT_EQ(pace->calls, expected);
  EXPECT_EQ(thresholds->calls, expected);
}

TEST(ProfileServiceClient, NoClientsStartsTheServiceWithoutAMonitor) {
  ozn::testing::LogCapture log;
  CDFWUPMService service;
  auto upm = std::make_shared<flowexp_test::FakeProfileService>();
  service.StartService(upm);
  EXPECT_EQ(upm->monitors, 0);
  EXPECT_EQ(upm->starts, 1);
  EXPECT_NE(log.Text().find("There is no UPM profile requested to be serviced."), std::string::npos);
  service.SetVelkdbClient(nullptr);
  EXPECT_NE(log.Text().find("SetVelkdbClient invalid velkdb client."), std::string::npos);
}

}  // namespace
