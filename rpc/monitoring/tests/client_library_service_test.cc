// The client library service answered over the source's own connection to
// the alarms provider, which calls back by the endpoint id the source
// announced: partial synchronisation of one entity and full
// synchronisation, whose reports take the normal path to the provider.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "common/testing/ports.h"
#include "monitoring_fixture.h"
#include "rpc/core/provider.h"
#include "rpc/monitoring/alarms_provider_communicator.h"
#include "rpc/monitoring/event_source.h"
#include "rpc/core/stub_factory.h"
#include "talvor/ozn/monitoring/monitoring_client_library_service.rpc.pb.h"

namespace {

using namespace std::chrono_literals;
using namespace ozn::monitoring;
using namespace ozn::monitoring::testing;
using talvor::ozn::monitoring::MonitoringClientLibraryService;
using talvor::ozn::monitoring::MonitoringFullSyncResponseMsg;
using talvor::ozn::monitoring::MonitoringSyncRequestMsg;
using talvor::ozn::monitoring::MonitoringSyncResponseMsg;

template <typename M>
class Answer : public ozn::rpc::CallObserver<M> {
 public:
  void Next(const M& message) override { message_ = message; }
  void CallStatus(const ozn::rpc::Status& status) override {
    ok_ = status.ok();
    done_.set_value();
  }
  boost::optional<M> Wait() {
    if (done_.get_future().wait_for(10s) != std::future_status::ready || !ok_) return boost::none;
    return message_;
  }

 private:
  M message_;
  bool ok_ = false;
  std::promise<void> done_;
};

MonitoringSyncRequestMsg Request(uint32_t type, const boost::optional<boost::uuids::uuid>& entity) {
  MonitoringSyncRequestMsg request;
  request.set_event_type_id(type);
  request.set_feature_id(999);
  request.set_source_id("ignored");
  if (entity) {
    uint64_t halves[2] = {0, 0};
    for (int i = 0; i < 16; ++i) halves[i / 8] = (halves[i / 8] << 8) | entity->data[i];
    request.mutable_entity_id()->set_left(halves[0]);
    request.mutable_entity_id()->set_right(halves[1]);
  }
  return request;
}

bool SourceLinkUp(EventSource& source) {
  for (const auto& reporter : source.reporting().reporters()) {
    if (auto* link = dynamic_cast<ProviderReporter*>(reporter.get())) return bool(link->communicator().stub());
  }
  return false;
}

TEST(ClientLibraryService, AnswersPartialAndFullSynchronisation) {
  MonitoringFiles files({MakeDefinition("link_down", 5, 3)});
  const uint16_t port = ozn::testing::FreeTcpPort();
  files.settings.provider_endpoint = "tcp://127.0.0.1:" + std::to_string(port);
  TestAlarmsProvider provider(port);
  ozn::testing::LogCapture log(ozn::OZN_INFO);
  EventSource source(5, "src-sync", files.settings);
  ASSERT_EQ(source.SetConfigCallback([](EventTypeCfgSampleChg*, int32_t) { return 0; }), 0);
  ASSERT_EQ(source.Start(), 0);
  // The source listens nowhere: the provider reaches it over the connection
  // the source opened, by the id that connection announced.
  ASSERT_TRUE(WaitFor([&] { return SourceLinkUp(source); }));
  std::promise<boost::optional<MonitoringClientLibraryService::Stub>> created;
  provider.provider().rpc().stub_factory().create<MonitoringClientLibraryService::Stub>(
      "provider", "ozn://ALARMSLIB_EP::src-sync",
      [&created](const boost::optional<MonitoringClientLibraryService::Stub>& stub, ozn::rpc::StubCreationStatus) {
        created.set_value(stub);
      });
  auto future = created.get_future();
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  auto stub = future.get();
  ASSERT_TRUE(stub);

  // The full synchronisation of a source without instances reports nothing.
  {
    Answer<MonitoringFullSyncResponseMsg> full;
    stub->FullSync(talvor::ozn::VoidMsg(), &full);
    auto answer = full.Wait();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->result());
  }
  ASSERT_EQ(source.SetEventInstanceSample(3, Entity(7), true, "{\"port\": \"p1\"}"), 0);
  ASSERT_TRUE(WaitFor([&] { return files.TrapDocuments().size() == 1; }));

  struct Case {
    const char* what;
    MonitoringSyncRequestMsg request;
    bool has_status;
  } cases[] = {
      {"raised entity", Request(3, Entity(7)), true},
      {"upper bits of the type id are dropped", Request(65536 + 3, Entity(7)), true},
      {"entity never sampled", Request(3, Entity(8)), false},
      {"no entity", Request(3, boost::none), false},
      {"unknown type", Request(4, Entity(7)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Answer<MonitoringSyncResponseMsg> sync;
    stub->Sync(c.request, &sync);
    auto answer = sync.Wait();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->has_status(), c.has_status);
    EXPECT_EQ(answer->has_context(), c.has_status);
    if (c.has_status) {
      EXPECT_TRUE(answer->status());
      EXPECT_EQ(answer->context(), "{\"port\": \"p1\"}");
    }
  }

  const size_t before = files.TrapDocuments().size();
  Answer<MonitoringFullSyncResponseMsg> full;
  stub->FullSync(talvor::ozn::VoidMsg(), &full);
  ASSERT_TRUE(full.Wait());
  // The state goes out again on the normal reporting path, to the provider
  // as well.
  EXPECT_TRUE(WaitFor([&] { return files.TrapDocuments().size() == before + 1; }));
  EXPECT_TRUE(provider.WaitForCount(2));
  const std::string lines = log.Stop();
  EXPECT_EQ(ozn::testing::CountOf(lines, "Sync request received for non-existent event-type id: 4"), 1u) << lines;
}

}  // namespace
