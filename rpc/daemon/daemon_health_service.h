// The DaemonHealth service every daemon serves beside its own: Echo sends
// the request back (a liveness probe over the daemon's real RPC path),
// GetVersion answers the product version the daemon was built with.
#pragma once

#include "talvor/ozn/core_types.pb.h"
#include "talvor/ozn/daemon/health.rpc.pb.h"

namespace ozn {

class DaemonHealthService : public talvor::ozn::daemon::DaemonHealth::Service {
 public:
  explicit DaemonHealthService(const talvor::ozn::ProductVersionMsg& version);

  void Echo(rpc::CallContext* context, const talvor::ozn::daemon::EchoMsg& request,
            const boost::intrusive_ptr<rpc::CallHandle<talvor::ozn::daemon::EchoMsg>>& handle) override;
  void GetVersion(rpc::CallContext* context, const talvor::ozn::daemon::VersionRequestMsg& request,
                  const boost::intrusive_ptr<rpc::CallHandle<talvor::ozn::daemon::VersionResponseMsg>>& handle)
      override;

 private:
  // Read-only after construction: calls need no lock.
  const talvor::ozn::ProductVersionMsg version_;
};

}  // namespace ozn
