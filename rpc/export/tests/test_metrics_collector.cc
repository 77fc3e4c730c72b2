// A metrics collector as a daemon runs it: provider, collector with a proto
// and a text exporter writing into one directory, main loop until SIGTERM.
// Usage: ozn_test_metrics_collector <listen endpoint> <output directory>
// Prints "collector: ready" once listening.
#include <iostream>
#include <memory>

#include <boost/property_tree/ptree.hpp>

#include "rpc/daemon/asio_ozn_provider.h"
#include "rpc/export/metrics_collector.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " <endpoint> <directory>" << std::endl;
    return 2;
  }
  try {
    auto provider = std::make_unique<ozn::AsioOznProvider>(boost::property_tree::ptree());
    boost::property_tree::ptree config;
    config.put("endpoint", argv[1]);
    for (const char* kind : {"proto", "text"}) {
      boost::property_tree::ptree exporter;
      exporter.put("output.store.path", argv[2]);
      exporter.put("output.file.filename", std::string("metrics.") + kind);
      // Room for a publisher's whole backlog arriving at once after a
      // reconnection: the default keeps only the newest five.
      exporter.put("max_report_queue_size", "100");
      config.add_child(std::string("exporters.") + kind, exporter);
    }
    auto collector = std::make_unique<ozn::metrics::MetricsCollector>(*provider, config);
    std::cout << "collector: ready" << std::endl;
    provider->Run(2);
    collector.reset();
    provider.reset();
  } catch (const std::exception& e) {
    std::cerr << "failed to run: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
