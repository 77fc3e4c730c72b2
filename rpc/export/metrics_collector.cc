/*
 * Builds the configured exporters and, when an endpoint is set, an RPC server whose Report streams
 * feed them. The inner service reads the configuration in its constructor, so the exporters exist
 * before the outer class starts the server. An incoming report passes through Next(), which drops
 * it if the root or the tags are missing and otherwise runs the exporters one after another on the
 * calling thread. Teardown goes the other way, server first.
 */
#include "rpc/export/metrics_collector.h"

#include <boost/make_shared.hpp>
#include <boost/property_tree/ptree.hpp>

#include "common/metrics/library_log_level.h"
#include "common/metrics/registry.h"
#include "rpc/core/provider.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "rpc/export/file_exporter.h"
#include "rpc/export/net_exporter.h"
#include "rpc/net/net_provider.h"

namespace ozn::metrics {

const char* const METRICS_COLLECTOR_ENDPOINT = "tcp://127.0.0.1:4554";

MetricsCollector::impl::impl(AsioOznProvider& provider, const boost::property_tree::ptree& config)
    : provider_(provider) {
  OZN_METRICS_LOG(OZN_INFO).put("MetricsCollector: created");
  MetricKey::Ptr key = provider_.metrics().key("/ozn/metrics/exporter");
  // An absent "endpoint" falls back to the default address, while one that is present but empty
  // leaves endpoint_ empty and turns the server off; the exporters are set up either way.
  const std::string endpoint = config.get<std::string>("endpoint", METRICS_COLLECTOR_ENDPOINT);
  if (!endpoint.empty()) {
    endpoint_ = net::Endpoint(endpoint);
  } else {
    OZN_METRICS_LOG(OZN_WARNING).put("MetricsCollector: no endpoint set, won't start server");
  }
  if (auto entries = config.get_child_optional("exporters")) {
    for (const auto& [kind, node] : *entries) {
      // The try covers one entry, so a missing node in one exporter's settings costs that exporter
      // and the loop goes on. Only property-tree errors are handled; other exceptions leave the
      // constructor.
      try {
        if (kind == "text" || kind == "proto") {
          AsyncFileExporter::Options options(node);
          if (!options.valid()) {
            OZN_METRICS_LOG(OZN_WARNING)
                .put("MetricsCollector: skipping %s exporter - invalid configuration: %s", kind.c_str(),
                     options.to_string().c_str());
            continue;
          }
          if (kind == "text") {
            exporters_.push_back(
                boost::make_shared<TextExporter>(options, provider_.dispatcher(), key, tags{{"type", "text"}}));
          } else {
            exporters_.push_back(
                boost::make_shared<ProtoExporter>(options, provider_.dispatcher(), key, tags{{"type", "proto"}}));
          }
        } else if (kind == "plumeline") {
          AsyncNetExporter::Options options(node);
          if (!options.valid()) {
            OZN_METRICS_LOG(OZN_WARNING)
                .put("MetricsCollector: skipping %s exporter - invalid configuration: %s", kind.c_str(),
                     options.to_string().c_str());
            continue;
          }
          auto exporter = boost::make_shared<PlumelineExporter>(options, provider_.timers(), provider_.net(), key,
                                                                tags{{"type", "plumeline"}});
          // Has to follow make_shared: Connect() calls shared_from_this(), which needs an owner
          // already in place.
          exporter->Connect();
          exporters_.push_back(exporter);
        } else {
          OZN_METRICS_LOG(OZN_WARNING)
              .put("MetricsCollector: unsupported exporter '%s' in configuration", kind.c_str());
        }
      } catch (const boost::property_tree::ptree_error& e) {
        OZN_METRICS_LOG(OZN_WARNING)
            .put("MetricsCollector: failed to configuration for '%s': %s", kind.c_str(), e.what());
      }
    }
  }
  if (exporters_.empty()) {
    OZN_METRICS_LOG(OZN_WARNING).put("MetricsCollector: no exporters configured");
  }
}

MetricsCollector::impl::~impl() = default;

rpc::CallObserver<MetricsReportMsg>* MetricsCollector::impl::Report(
    rpc::CallContext*, const boost::intrusive_ptr<rpc::CallHandle<talvor::ozn::VoidMsg>>&) {
  return this;
}

void MetricsCollector::impl::Next(const MetricsReportMsg& report) {
  // Reports refused here or just below reach no exporter, so no exporter counter shows them.
  if (!report.has_root()) {
    OZN_METRICS_LOG(OZN_DEBUG).put("MetricsCollector: ignoring report with missing root key");
    return;
  }
  if (report.tag_size() == 0) {
    OZN_METRICS_LOG(OZN_DEBUG).put("MetricsCollector: ignoring report with missing tags");
    return;
  }
  // No lock is needed although streams share this object: exporters_ is filled in the constructor
  // and not changed afterwards.
  for (const auto& exporter : exporters_) exporter->Process(report);
}

MetricsCollector::MetricsCollector(AsioOznProvider& provider, const boost::property_tree::ptree& config)
    : service_(boost::make_shared<impl>(provider, config)) {
  if (service_->endpoint().to_string().empty()) {
    OZN_METRICS_LOG(OZN_WARNING).put("MetricsCollector: not starting server - no endpoint set");
    return;
  }
  OZN_METRICS_LOG(OZN_INFO).put("MetricsCollector: starting server on %s", service_->endpoint().c_str());
  rpc::ServerBuilder builder = provider.rpc().NewServerBuilder();
  builder.AddListeningEndpoint(service_->endpoint(), net::ConnectionOptions());
  builder.RegisterService(service_.get(), 0);
  server_.reset(builder.BuildStarted());
}

// The server was given a plain pointer to the service, so it has to go before service_ releases
// it.
MetricsCollector::~MetricsCollector() { server_.reset(); }

}  // namespace ozn::metrics
