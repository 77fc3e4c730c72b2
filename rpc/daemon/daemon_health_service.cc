/*
 * Answers health calls straight from the calling thread, each with a single final message: Echo
 * returns the request itself and GetVersion a copy of the version stored at construction.
 */
#include "rpc/daemon/daemon_health_service.h"

namespace ozn {

DaemonHealthService::DaemonHealthService(const talvor::ozn::ProductVersionMsg& version) : version_(version) {}

void DaemonHealthService::Echo(rpc::CallContext*, const talvor::ozn::daemon::EchoMsg& request,
                               const boost::intrusive_ptr<rpc::CallHandle<talvor::ozn::daemon::EchoMsg>>& handle) {
  handle->writer()->Last(request);
}

// The request carries nothing that is read here, so the answer is the same for each call.
void DaemonHealthService::GetVersion(
    rpc::CallContext*, const talvor::ozn::daemon::VersionRequestMsg&,
    const boost::intrusive_ptr<rpc::CallHandle<talvor::ozn::daemon::VersionResponseMsg>>& handle) {
  talvor::ozn::daemon::VersionResponseMsg response;
  // Present even when the stored version has no fields.
  response.mutable_version()->CopyFrom(version_);
  handle->writer()->Last(response);
}

}  // namespace ozn
