// A vertical's own aggregation-service client whose message client records
// what it is asked to send, and the status pulls the managers make of it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/testing/wait.h"
#include "exporter/aggsvc/agg_service_client.h"
#include "exporter/aggsvc/base/manager_types.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "talvor/ozn/agg_service/messaging/agg_service.pb.h"

namespace ozn::exporter::pulls {

inline constexpr const char* kTypePrefix = "com.talvor.ozn.management.agg_service.transport_node_status.";

struct Sent {
  std::string payload, type;
};

class RecordingMessageClient : public AggSvcMessageClient {
 public:
  bool SendMsgToMpaWrapper(const std::string& payload, const std::string& type, const std::string&,
                           const std::string&) override {
    std::lock_guard<std::mutex> hold(mutex);
    sent.push_back({payload, type});
    return true;
  }
  void RegisterAggServiceClient(std::weak_ptr<AggSvcReceiver>) override {}
  bool Open() override { return true; }
  void Close() override {}

  std::mutex mutex;
  std::vector<Sent> sent;
};

class RecordingClient : public AggServiceClient {
 public:
  using AggServiceClient::AggServiceClient;
  std::shared_ptr<AggSvcMessageClient> CreateMpaClientStub(AsioOznProvider&) override { return recorder; }
  std::shared_ptr<RecordingMessageClient> recorder = std::make_shared<RecordingMessageClient>();
};

// The vertical's client, set up as the manager does.
class PullRoad {
 public:
  explicit PullRoad(std::shared_ptr<Vertical> vertical) : client_(std::make_shared<RecordingClient>(vertical)) {
    vertical->RegisterCallbacks(client_);
    EXPECT_EQ(client_->SetupAggServiceClient(provider_), AGG_OK);
  }
  ~PullRoad() { client_->CloseAggServiceClient(); }

  AggServiceClient& client() { return *client_; }

  // The answers to one status pull of `name` (after kTypePrefix) for `ids`.
  std::vector<Sent> Pull(const std::string& name, const std::vector<std::string>& ids = {},
                         int32_t expectRc = AGG_OK) {
    talvor::ozn::agg_service::messaging::ClientDataRequestMsg request;
    auto* entry = request.add_data_request();
    entry->set_target_type(kTypePrefix + name);
    for (const std::string& id : ids) entry->add_target_id(id);
    const std::string bytes = request.SerializeAsString();
    auto& recorder = *client_->recorder;
    {
      std::lock_guard<std::mutex> hold(recorder.mutex);
      recorder.sent.clear();
    }
    const int32_t rc = client_->ProcessReceivedMessage(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                        int32_t(bytes.size()),
                                                        MsgMetadata(kClientDataRequestType, "corr", "mgr.reply"));
    EXPECT_EQ(rc, expectRc) << name;
    // The dispatcher sends in order; a pull answered with nothing sends nothing.
    ::ozn::testing::Eventually([&] {
      std::lock_guard<std::mutex> hold(recorder.mutex);
      return !recorder.sent.empty();
    }, std::chrono::milliseconds(500));
    std::lock_guard<std::mutex> hold(recorder.mutex);
    return recorder.sent;
  }

  // The one message of type T answered to a pull, parsed.
  template <typename T>
  bool PullOne(const std::string& name, T* out, const std::vector<std::string>& ids = {}) {
    const std::vector<Sent> sent = Pull(name, ids);
    return sent.size() == 1 && out->ParseFromString(sent[0].payload);
  }

 private:
  AsioOznProvider provider_{AsioOznProvider::Options{false, nullptr}};
  std::shared_ptr<RecordingClient> client_;
};

}  // namespace ozn::exporter::pulls
