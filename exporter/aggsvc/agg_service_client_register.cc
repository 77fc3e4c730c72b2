/*
 * Fills and searches the client's table of handlers, keyed by the protobuf type name of the
 * request message. Registration wraps a vertical's callbacks in an adapter typed by that message,
 * and a request handler later finds the adapter under the same name. Poll handlers are refused a
 * second time, while the on-demand handler can be replaced.
 */
#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/aggsvc/agg_service_client.h"
#include "talvor/ozn/agg_service/messaging/agg_service.pb.h"

namespace ozn::exporter {

namespace messaging = talvor::ozn::agg_service::messaging;

int32_t AggServiceClient::RegisterPollStatsHandler(PollStatsCb callback) {
  const std::string summation = messaging::PullSummationStatsRequestMsg::default_instance().GetTypeName();
  const std::string overwrite = messaging::PullOverwriteStatsRequestMsg::default_instance().GetTypeName();
  // Both keys are tested before either is inserted, so a refusal leaves the table as it was: if
  // just the overwrite pull has a handler, this call adds none for the summation pull either.
  if (handlers_.count(summation) != 0 || handlers_.count(overwrite) != 0) {
    AGG_LOG(OZN_ERROR)
        .tag("errorCode:MPA10024")
        .put("App (%s) already has poll statistics handler registered for %s or %s\n", name(), summation.c_str(),
             overwrite.c_str());
    return AGG_ALREADY_REGISTERED;
  }
  // One callback serves both pulls; the PollStatType tells them apart.
  auto summation_adapter = std::make_unique<VerticalAdapter<messaging::PullSummationStatsRequestMsg>>();
  // Copied, not moved, because the overwrite adapter below still needs the callback.
  summation_adapter->pollStatsCb = callback;
  handlers_.emplace(summation, std::move(summation_adapter));
  AGG_LOG(OZN_INFO).put("App (%s) registered summation stats handler for msgType: %s", name(), summation.c_str());
  auto overwrite_adapter = std::make_unique<VerticalAdapter<messaging::PullOverwriteStatsRequestMsg>>();
  overwrite_adapter->pollStatsCb = std::move(callback);
  handlers_.emplace(overwrite, std::move(overwrite_adapter));
  AGG_LOG(OZN_INFO).put("App (%s) registered overwrite stats handler for msgType: %s", name(), overwrite.c_str());
  return AGG_OK;
}

int32_t AggServiceClient::RegisterOnDemandStatsHandler(OnDemandStatsCb callback, OnDemandStatsNewCb callback_new) {
  using OnDemandAdapter = VerticalAdapter<messaging::OnDemandStatsRequestMsg>;
  const std::string key = messaging::OnDemandStatsRequestMsg::default_instance().GetTypeName();
  // For a new key operator[] leaves a null slot, which must be filled before the cast below. That
  // cast is unchecked and relies on this key holding an OnDemandAdapter.
  auto& slot = handlers_[key];
  if (!slot) slot = std::make_unique<OnDemandAdapter>();
  // A second registration replaces the first.
  auto& adapter = static_cast<OnDemandAdapter&>(*slot);
  adapter.onDemandStatsCb = std::move(callback);
  adapter.onDemandStatsNewCb = std::move(callback_new);
  AGG_LOG(OZN_INFO).put("App (%s) registered v1 on-demand stats handler for msgType: %s\n", name(), key.c_str());
  return AGG_OK;
}

// The table keeps ownership of the returned adapter. An unknown key gives null and, unlike with
// operator[], adds no empty slot.
AggServiceClient::Adapter* AggServiceClient::FindAdapter(const std::string& key) const {
  auto it = handlers_.find(key);
  return it == handlers_.end() ? nullptr : it->second.get();
}

}  // namespace ozn::exporter
