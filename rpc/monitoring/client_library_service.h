// Answers the alarms provider's synchronisation requests for one event
// source: a full one re-queues every instance's state on the normal
// reporting path; a partial one returns one entity's last reported state.
#pragma once

#include "talvor/ozn/monitoring/monitoring_client_library_service.rpc.pb.h"

namespace ozn::monitoring {

class EventSource;

class ClientLibraryService : public talvor::ozn::monitoring::MonitoringClientLibraryService::Service {
 public:
  explicit ClientLibraryService(EventSource& source) : source_(source) {}
  ~ClientLibraryService() override = default;

  void FullSync(rpc::CallContext* context, const talvor::ozn::VoidMsg& request,
                const boost::intrusive_ptr<rpc::CallHandle<talvor::ozn::monitoring::MonitoringFullSyncResponseMsg>>&
                    handle) override;
  void Sync(rpc::CallContext* context, const talvor::ozn::monitoring::MonitoringSyncRequestMsg& request,
            const boost::intrusive_ptr<rpc::CallHandle<talvor::ozn::monitoring::MonitoringSyncResponseMsg>>& handle)
      override;

 private:
  EventSource& source_;
};

}  // namespace ozn::monitoring
