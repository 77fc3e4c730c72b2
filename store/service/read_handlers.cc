// Reads, monitors and change notification: the read side keeps its own state
// (the open monitors) in ReadSide, over the store service's core, VDbs and
// subscriptions.
#include <memory>
#include <utility>

#include "store/service/monitors.h"
#include "store/service/read_service.h"
#include "store/service/velkdb_server.h"

namespace ozn::velkdb {

namespace msg = talvor::ozn::velkdb;

// Holds the two read-side services as one unit. Member order matters: monitors is constructed with
// reads, so reads must be declared first, and destruction runs the other way round, monitors
// before reads.
class ReadSide {
 public:
  explicit ReadSide(VelkDbServer& server)
      : reads(server.schema(), server.db(), server.vdbs(), server.certificates()),
        monitors(server.schema(), server.core(), server.vdbs(), server.subscriptions(), reads, server.certificates(),
                 &server.metrics()) {}

  ReadService reads;
  MonitorService monitors;
};

// Defined here because ReadSide is a complete type only in this file; elsewhere a delete through
// the pointer could not run the destructors of the two services.
void ReadSideDeleter::operator()(ReadSide* side) const { delete side; }

std::unique_ptr<ReadSide, ReadSideDeleter> VelkDbServer::NewReadSide(VelkDbServer& server) {
  return std::unique_ptr<ReadSide, ReadSideDeleter>(new ReadSide(server));
}

ReadService& VelkDbServer::reads() { return read_side_->reads; }
MonitorService& VelkDbServer::monitors() { return read_side_->monitors; }

void VelkDbServer::Get(rpc::CallContext* context, const msg::GetRequestMsg& request,
                       const Handle<msg::GetResponseMsg>& handle) {
  read_side_->reads.Get(context, request, handle);
}

void VelkDbServer::Query(rpc::CallContext* context, const msg::QueryRequestMsg& request,
                         const Handle<msg::QueryResponseMsg>& handle) {
  read_side_->reads.Query(context, request, handle);
}

void VelkDbServer::Monitor(rpc::CallContext* context, const msg::MonitorRequestMsg& request,
                           const Handle<msg::MonitorResponseMsg>& handle) {
  read_side_->monitors.Monitor(context, request, handle);
}

void VelkDbServer::ConfigureMonitor(rpc::CallContext* context, const msg::ConfigureMonitorRequestMsg& request,
                                    const Handle<msg::ConfigureMonitorResponseMsg>& handle) {
  read_side_->monitors.ConfigureMonitor(context, request, handle);
}

// Monitors are told before the lists are touched, because the moves below leave both of them
// empty.
void VelkDbServer::NotifyMonitors(uint64_t txn_id, ObjectChanges updated, ObjectChanges deleted) {
  read_side_->monitors.NotifyMonitors(txn_id, updated, deleted);
  // The writer's answer leaves when this handler returns: a large
  // transaction's change lists are freed after that, not before.
  constexpr size_t kFreeLater = 1000;
  // The two sizes are added: 600 updated and 400 deleted objects make 1000 and are freed in the
  // ordinary way, while one more hands both lists to defer_. Without a defer_ the lists are never
  // postponed.
  if (defer_ && updated.size() + deleted.size() > kFreeLater) {
    // Behind a shared_ptr, a copy of the closure shares the lists instead of duplicating them.
    auto lists = std::make_shared<std::pair<ObjectChanges, ObjectChanges>>(std::move(updated), std::move(deleted));
    defer_([lists = std::move(lists)]() mutable { lists.reset(); });
  }
}

void VelkDbServer::EndMonitorsOfVDb(VDbId vdb) { read_side_->monitors.EndMonitorsOfVDb(vdb); }

}  // namespace ozn::velkdb
