// The managers' unified messages as the host meets them: a call's bytes
// through the host service's conversion into an application message, and
// the same bytes as the answer to a request this host made.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "exporter/aggsvc/rpc/agg_svc_host_service.h"
#include "exporter/aggsvc/rpc/mpa_client_agg_service.h"
#include "mpa/busclient/legacy_bson.h"
#include "mpa/channel/mpa_client.h"

namespace {

struct Bed {
  Bed() {
    ozn::AsioOznProvider::Options options;
    options.stop_on_signals = false;
    provider = std::make_unique<ozn::AsioOznProvider>(options);
    channel = std::make_shared<ozn::MpaClient>(*provider, [](rmqClientMessage*) {}, "SimpleL2Vertical", "ozn", 1, 9002);
    layer = std::make_shared<ozn::MpaClientAggService>("SimpleL2Vertical", channel);
  }
  std::unique_ptr<ozn::AsioOznProvider> provider;
  std::shared_ptr<ozn::MpaClient> channel;
  std::shared_ptr<ozn::MpaClientAggService> layer;
  ozn::AggSvcHostService service;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Bed* bed = new Bed;
  ozn::AggSvcHostService::Unified unified;
  unified.set_msg(std::string(reinterpret_cast<const char*>(data), size));

  OznMpa::bson headers;
  OznMpa::bson_init(&headers);
  rmqClientMessage message{};
  std::string appType;
  bed->service.BuildRmqClientMessage(unified, nullptr, &headers, "c-1", &message, appType, false);
  ozn::MpaClientHostService::CleanupRmqClientMessage(&headers, &message);

  // An answer to a request of this host's, header begun as for any request.
  OznMpa::bson requestHeaders;
  OznMpa::bson_init(&requestHeaders);
  OznMpa::bson_append_string_n(&requestHeaders, "amqp_correlationId", "c-2", 3);
  OznMpa::bson_finish(&requestHeaders);
  rmqClientMessage request{};
  request.msgType = ozn::kRmqClientRpcRequest;
  request.amqpHeaders = &requestHeaders;
  if (auto* observer = bed->layer->GetRpcCallObserver(&request)) {
    observer->Next(unified);
    observer->CallStatus(ozn::rpc::Status(ozn::rpc::Status::SUCCESS, ""));
  }
  OznMpa::bson_destroy(&requestHeaders);
  return 0;
}
