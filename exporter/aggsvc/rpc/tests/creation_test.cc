// The library's creation step for the aggregation service: each listed
// application gets its client on the node proxy road, registered in the one
// host service under its name, which the node proxy client's transport takes
// as a local endpoint id; other applications keep to the bus.
#include <gtest/gtest.h>

#include "exporter/aggsvc/rpc/agg_svc_host_service.h"
#include "exporter/aggsvc/rpc/mpa_client_agg_service.h"
#include "mpa/channel/tests/fake_node_proxy.h"

namespace ozn {
namespace {

TEST(AggServiceCreation, ListedApplicationsGetTheirClientOnTheProxyRoad) {
  // Nothing listens there: the step needs no node proxy yet.
  TnProxyClientCommon::init("AggSvc", "tcp://127.0.0.1:1", "tcp://127.0.0.1:1");
  MpaClientAggService::RegisterApplications();
  AsioOznProvider provider(channel_testing::QuietProvider());
  provider.RunAsync(1);
  const char* listed[] = {"AggSvc-Routing", "AggSvc-Lb"};
  const char* unlisted = "AggSvc-Elsewhere";
  auto registerApp = [&provider](const char* app) {
    MpaClient::Register(provider, [](rmqClientMessage*) {}, app, "ozn", 1, 9002, 30000000, 5000000);
  };
  for (const char* app : listed) registerApp(app);
  registerApp(unlisted);

  auto service = AggSvcHostService::GetInstance();
  ASSERT_TRUE(service);
  EXPECT_FALSE(AggSvcHostService::CreateInstance());
  auto& transport = TnProxyClientCommon::getInstance()->GetFwdProvider().rpc().transport();
  for (const char* app : listed) {
    auto* client = dynamic_cast<MpaClientAggService::Client*>(MpaClient::GetInstance(app).get());
    ASSERT_NE(client, nullptr) << app;
    auto layer = std::dynamic_pointer_cast<MpaClientAggService>(client->appLayer());
    ASSERT_TRUE(layer) << app;
    EXPECT_EQ(layer->appType(), app);
    EXPECT_EQ(service->GetApp(app), layer) << app;
    EXPECT_TRUE(transport.HasLocalEndpoint(app)) << app;
  }
  EXPECT_EQ(MpaClient::GetInstance(unlisted), nullptr);
  EXPECT_EQ(service->GetApp(unlisted), nullptr);
  EXPECT_FALSE(transport.HasLocalEndpoint(unlisted));

  for (const char* app : listed) MpaClient::UnRegister(app);
  TnProxyClientCommon::uninit();
  provider.StopAndWait(true);
}

}  // namespace
}  // namespace ozn
