// Reads, monitors and change notification. The read side keeps its own state
// (the open monitors) in ReadSide.
//
// Until the read services land, these rpcs answer UNIMPLEMENTED and a
// committed transaction reaches no monitor.
#include "store/service/velkdb_server.h"

namespace ozn::velkdb {

namespace msg = talvor::ozn::velkdb;

class ReadSide {
 public:
  explicit ReadSide(VelkDbServer&) {}
};

void ReadSideDeleter::operator()(ReadSide* side) const { delete side; }

std::unique_ptr<ReadSide, ReadSideDeleter> VelkDbServer::NewReadSide(VelkDbServer& server) {
  return std::unique_ptr<ReadSide, ReadSideDeleter>(new ReadSide(server));
}

namespace {
template <class Resp>
void NotYet(const boost::intrusive_ptr<rpc::CallHandle<Resp>>& handle, const char* rpc) {
  handle->writer()->Error(rpc::Status(rpc::Status::UNIMPLEMENTED, std::string(rpc) + " is not served yet"));
}
}  // namespace

void VelkDbServer::Get(rpc::CallContext*, const msg::GetRequestMsg&, const Handle<msg::GetResponseMsg>& handle) {
  NotYet(handle, "Get");
}

void VelkDbServer::Query(rpc::CallContext*, const msg::QueryRequestMsg&,
                         const Handle<msg::QueryResponseMsg>& handle) {
  NotYet(handle, "Query");
}

void VelkDbServer::Monitor(rpc::CallContext*, const msg::MonitorRequestMsg&,
                           const Handle<msg::MonitorResponseMsg>& handle) {
  NotYet(handle, "Monitor");
}

void VelkDbServer::ConfigureMonitor(rpc::CallContext*, const msg::ConfigureMonitorRequestMsg&,
                                    const Handle<msg::ConfigureMonitorResponseMsg>& handle) {
  NotYet(handle, "ConfigureMonitor");
}

void VelkDbServer::NotifyMonitors(uint64_t, const ObjectChanges&, const ObjectChanges&) {}

}  // namespace ozn::velkdb
