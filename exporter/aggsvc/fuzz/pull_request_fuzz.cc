// Pull requests as the managers send them: the first byte picks the
// request type, the rest is the body. A vertical answers every pull so the
// stores and the encoders run on what the body asked for.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "exporter/aggsvc/agg_service_client.h"
#include "exporter/aggsvc/base/manager_types.h"
#include "rpc/daemon/asio_ozn_provider.h"

namespace ozn::exporter {
namespace {

class NullMessageClient : public AggSvcMessageClient {
 public:
  bool SendMsgToMpaWrapper(const std::string&, const std::string&, const std::string&, const std::string&) override {
    return true;
  }
  void RegisterAggServiceClient(std::weak_ptr<AggSvcReceiver>) override {}
  bool Open() override { return true; }
  void Close() override {}
};

class FuzzVertical : public Vertical {
 public:
  FuzzVertical() : Vertical("AggSvc-Fuzz", false) {}
  const char* GetName() const override { return "fuzz"; }
  void RegisterCallbacks(std::shared_ptr<AggServiceClient> client) override {
    client->RegisterPollStatsHandler([this](PollStatType, std::shared_ptr<IStatsStoreFactory> factory) {
      ++round;
      factory->GetTargetStatsStore("t", "port", "", "")->AddStat("rx", round % 7, false);
    });
    client->RegisterOnDemandStatsHandler(
        [](const TargetContextList& targets, std::shared_ptr<IStatsStoreFactory> factory) {
          for (const auto& t : targets) {
            const auto& key = t->metaData;
            if (auto store = factory->GetTargetStatsStore(t->targetId, key.targetType, key.parentId, key.parentType)) {
              store->AddStats({1, -1}, true);
            }
          }
        },
        [](const TargetContextNewList& targets, std::shared_ptr<IStatsStoreFactory> factory) {
          for (const auto& t : targets) {
            if (auto store = factory->GetTargetStatsStore(t->metaData.statType, t->targetId, t->metaData.parentId)) {
              store->AddStat("n", 1, true);
            }
          }
        });
  }
  int64_t round = 0;
};

class FuzzClient : public AggServiceClient {
 public:
  using AggServiceClient::AggServiceClient;
  std::shared_ptr<AggSvcMessageClient> CreateMpaClientStub(AsioOznProvider&) override {
    return std::make_shared<NullMessageClient>();
  }
};

std::shared_ptr<FuzzClient> MakeClient() {
  static AsioOznProvider provider(AsioOznProvider::Options{false, nullptr});
  auto vertical = std::make_shared<FuzzVertical>();
  auto client = std::make_shared<FuzzClient>(vertical);
  vertical->RegisterCallbacks(client);
  client->SetupAggServiceClient(provider);
  return client;
}

}  // namespace
}  // namespace ozn::exporter

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ozn::exporter;
  static const char* const kTypes[] = {kClientDataRequestType, kSummationRequestType, kOverwriteRequestType,
                                       kOnDemandRequestType};
  // One client for the whole run: summation state carries from input to
  // input as it does from pull to pull.
  static std::shared_ptr<FuzzClient> client = MakeClient();
  if (size == 0) return 0;
  MsgMetadata metadata(kTypes[data[0] % 4], "c", "r");
  client->ProcessReceivedMessage(data + 1, int32_t(size - 1), metadata);
  return 0;
}
