/*
 * Answers a metrics request by walking the daemon's live key tree. GetMetrics resolves the prefix
 * in the registry, Visit recurses from that key and appends entries to a single response, and the
 * whole tree goes back as one final message.
 */
#include "rpc/metrics_cli/metrics_cli_server.h"

#include <string>

#include "common/metrics/metric_key.h"
#include "common/metrics/registry.h"
#include "rpc/core/provider.h"
#include "rpc/daemon/asio_ozn_provider.h"

namespace ozn::cli {

namespace {

// Depth first: a key's own entry before its descendants'; siblings in the
// order of the key's child table.
void Visit(const metrics::MetricKey& key, const std::string& path, talvor::ozn::cli::MetricResponseMsg* response) {
  const std::string value = key.value_string(true);
  // A key without a value adds no entry, but the walk still goes on into its children.
  if (!value.empty()) {
    talvor::ozn::cli::MetricMsg* metric = response->add_metric();
    metric->set_key(path);
    metric->set_value(value);
  }
  metrics::MetricKey::SubkeyMap children;
  key.subkeys(&children);
  for (const auto& [name, child] : children) Visit(*child, path + "/" + name, response);
}

}  // namespace

MetricsCliServer::MetricsCliServer(AsioOznProvider& provider)
    : provider_(provider), registry_(&provider.metrics()) {}

// The server was given a raw pointer to this object, so it goes before the rest of the object is
// torn down.
MetricsCliServer::~MetricsCliServer() { server_.reset(); }

void MetricsCliServer::StartAsync() {
  rpc::ServerBuilder builder = provider_.rpc().NewServerBuilder();
  builder.RegisterService(this, 0);
  server_.reset(builder.BuildStarted());
}

void MetricsCliServer::GetMetrics(
    rpc::CallContext*, const talvor::ozn::cli::MetricRequestMsg& request,
    const boost::intrusive_ptr<rpc::CallHandle<talvor::ozn::cli::MetricResponseMsg>>& call) {
  std::string path = request.has_prefix() ? request.prefix() : std::string();
  if (path.empty()) path = "/";
  talvor::ozn::cli::MetricResponseMsg response;
  const metrics::MetricKey::Ptr key = registry_->key(path);
  // With no such key the response stays empty and is still sent, so the call always ends.
  if (key) Visit(*key, path, &response);
  call->writer()->Last(response);
}

}  // namespace ozn::cli
