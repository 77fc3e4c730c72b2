// Live metric values of a running daemon for an operator's command-line
// client: every key at or below a prefix that has a value, with the value's
// text for the interval under way.
#pragma once

#include <memory>

#include "rpc/core/server.h"
#include "talvor/ozn/cli/metrics-cli.rpc.pb.h"

namespace ozn {
class AsioOznProvider;
}
namespace ozn::metrics {
class MetricRegistry;
}

namespace ozn::cli {

class MetricsCliServer : public talvor::ozn::cli::MetricsCliService::Service {
 public:
  // `provider` and its registry outlive the server.
  explicit MetricsCliServer(AsioOznProvider& provider);
  ~MetricsCliServer() override;

  // Registers this service in the provider's RPC service registry as a
  // local service; no endpoint of its own. Returns at once.
  void StartAsync();

  // The path texts of the answer are built from the prefix as spelled: the
  // default "/" gives keys that begin with "//". A prefix that names no key
  // answers an empty list.
  void GetMetrics(rpc::CallContext* context, const talvor::ozn::cli::MetricRequestMsg& request,
                  const boost::intrusive_ptr<rpc::CallHandle<talvor::ozn::cli::MetricResponseMsg>>& call) override;

 private:
  AsioOznProvider& provider_;
  metrics::MetricRegistry* registry_;
  std::unique_ptr<rpc::Server> server_;
};

}  // namespace ozn::cli
