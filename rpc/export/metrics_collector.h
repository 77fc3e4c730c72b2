// The receiving end of the host's metrics export: serves the client-streaming
// Report call of every publishing process and hands each report, unchanged
// and in configuration order, to its exporters.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/property_tree/ptree_fwd.hpp>
#include <boost/shared_ptr.hpp>

#include "rpc/core/server.h"
#include "rpc/export/exporter.h"
#include "rpc/net/endpoint.h"
#include "talvor/ozn/metrics/ozn_metrics.rpc.pb.h"

namespace ozn {
class AsioOznProvider;
}

namespace ozn::metrics {

// Where the collector listens and every publisher reports by default.
extern const char* const METRICS_COLLECTOR_ENDPOINT;

class MetricsCollector {
 public:
  class impl;

  // "endpoint" (empty: no server) and "exporters", one child per exporter
  // named by its kind: "text", "proto" or "plumeline".
  MetricsCollector(AsioOznProvider& provider, const boost::property_tree::ptree& config);
  MetricsCollector(const MetricsCollector&) = delete;
  MetricsCollector& operator=(const MetricsCollector&) = delete;
  ~MetricsCollector();

  const boost::shared_ptr<impl>& service() const { return service_; }

 private:
  boost::shared_ptr<impl> service_;
  std::unique_ptr<rpc::Server> server_;
};

class MetricsCollector::impl : public talvor::ozn::metrics::MetricsCollector::Service,
                               public rpc::CallObserver<MetricsReportMsg>,
                               public boost::enable_shared_from_this<MetricsCollector::impl> {
 public:
  impl(AsioOznProvider& provider, const boost::property_tree::ptree& config);
  ~impl() override;

  // Every stream shares this object as its observer; nothing is kept per
  // stream and nothing is ever written back.
  rpc::CallObserver<MetricsReportMsg>* Report(
      rpc::CallContext* context, const boost::intrusive_ptr<rpc::CallHandle<talvor::ozn::VoidMsg>>& handle) override;
  void Next(const MetricsReportMsg& report) override;
  void RemoteStatus(const rpc::Status&) override {}
  void CallStatus(const rpc::Status&) override {}

  const net::Endpoint& endpoint() const { return endpoint_; }
  const std::vector<boost::shared_ptr<MetricsExporter>>& exporters() const { return exporters_; }

 private:
  AsioOznProvider& provider_;
  net::Endpoint endpoint_{std::string()};
  std::vector<boost::shared_ptr<MetricsExporter>> exporters_;
};

}  // namespace ozn::metrics
