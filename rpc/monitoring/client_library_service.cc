/*
 * Translates the provider's two synchronisation calls into calls on the event source. FullSync
 * triggers reporting and only acknowledges it, so the states themselves do not travel in its
 * response. Sync looks up the event type, then the entity within it, and puts the state found
 * straight into the response. Both finish the call on every path shown here with one final
 * message.
 */
#include "rpc/monitoring/client_library_service.h"

#include <boost/optional.hpp>
#include <boost/uuid/uuid.hpp>

#include "rpc/monitoring/event_source.h"
#include "rpc/monitoring/event_type.h"
#include "rpc/monitoring/library_log_level.h"

namespace ozn::monitoring {

using talvor::ozn::monitoring::MonitoringFullSyncResponseMsg;
using talvor::ozn::monitoring::MonitoringSyncResponseMsg;

void ClientLibraryService::FullSync(rpc::CallContext*, const talvor::ozn::VoidMsg&,
                                    const boost::intrusive_ptr<rpc::CallHandle<MonitoringFullSyncResponseMsg>>& handle) {
  source_.ReportAll();
  MonitoringFullSyncResponseMsg response;
  response.set_result(true);
  handle->writer()->Last(response);
}

void ClientLibraryService::Sync(rpc::CallContext*, const talvor::ozn::monitoring::MonitoringSyncRequestMsg& request,
                                const boost::intrusive_ptr<rpc::CallHandle<MonitoringSyncResponseMsg>>& handle) {
  MonitoringSyncResponseMsg response;
  boost::optional<boost::shared_ptr<EventType>> type;
  source_.GetEventType(static_cast<uint16_t>(request.event_type_id()), type);
  // An unknown type is answered with an empty response, not an error.
  if (!type) {
    OZN_MON_LOG(OZN_INFO).put("Sync request received for non-existent event-type id: %u", request.event_type_id());
    handle->writer()->Last(response);
    return;
  }
  // Stays all zero when the request names no entity, and the lookup then uses that id.
  boost::uuids::uuid entity{};
  if (request.has_entity_id()) {
    const uint64_t halves[2] = {request.entity_id().left(), request.entity_id().right()};
    // Takes the highest byte first: i = 0 shifts left by 56 bits, i = 7 by 0, and i = 8 starts
    // again at the top of right.
    for (int i = 0; i < 16; ++i) entity.data[i] = static_cast<uint8_t>(halves[i / 8] >> (8 * (7 - i % 8)));
  }
  bool last_reported = false;
  std::string context;
  // When no status is found, status and context stay unset, which the caller can tell apart from a
  // status of false.
  if ((*type)->GetEventInstanceStatus(entity, last_reported, context)) {
    response.set_status(last_reported);
    response.set_context(context);
  }
  handle->writer()->Last(response);
}

}  // namespace ozn::monitoring
