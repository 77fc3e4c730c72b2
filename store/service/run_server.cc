/*
 * Runs the store process from its command line to its shutdown. Options are turned into a schema,
 * a provider and the services; once the services have started, the RPC server is built on them and
 * the calling thread enters the provider's loop. When the loop returns, everything is taken down
 * in an explicit order, because the later objects are built from the earlier ones.
 */
#include "store/service/run_server.h"

#include <iostream>
#include <memory>
#include <stdexcept>

#include <boost/property_tree/ptree.hpp>

#include "common/logging/logger.h"
#include "common/profiling/profiling.h"
#include "rpc/core/library_log_level.h"
#include "rpc/core/peer_bytes.h"
#include "rpc/core/provider.h"
#include "rpc/net/library_log_level.h"
#include "store/service/server_options.h"
#include "store/service/store_services.h"

namespace ozn::velkdb {

namespace {

// A text publisher without a log file throws, and RunServer does not catch it. The other two
// publishers get an empty node, so only its presence tells that they were asked for.
boost::property_tree::ptree MetricsConfig(const ServerOptions& options) {
  boost::property_tree::ptree config;
  config.put("metrics.root_namespace", "/ozn/velkdb");
  config.put("metrics.report_interval_sec", 300);
  if (options.metrics_text_publisher) {
    if (!options.metrics_log_file) throw std::invalid_argument("metrics text publisher without a log file");
    config.put("metrics.publishers.text.filename", *options.metrics_log_file);
  }
  if (options.metrics_wren_publisher) config.put_child("metrics.publishers.wren", {});
  if (options.metrics_rpc_publisher) config.put_child("metrics.publishers.rpc", {});
  return config;
}

}  // namespace

int RunServer(int argc, char** argv) {
  ServerOptions options;
  const ParseOutcome parsed = ParseCommandLine(argc, argv, options);
  if (parsed != ParseOutcome::OK) {
    PrintUsage(std::cout);
    // Usage is printed in both cases, but asking for help counts as success and a bad command line
    // does not.
    return parsed == ParseOutcome::HELP ? 0 : 1;
  }
  // Levels are set before the first log line below, so they already apply to it.
  if (options.log_level) Logger::logLevel = *options.log_level;
  if (options.rpc_log_level) {
    net::library_log_level = *options.rpc_log_level;
    rpc::library_log_level = *options.rpc_log_level;
  }
  OZN_LOG(OZN_INFO).put("%s", BuildInfoText().c_str());

  Schema schema(options.schema, options.schema_package_prefix);
  auto provider = std::make_unique<AsioOznProvider>(MetricsConfig(options));
  ServiceSettings settings{options.database, options.txn_log_size, options.disable_flush_ephemeral, kHighestVDbId};
  auto services = std::make_unique<StoreServices>(schema, *provider, settings);
  // A failed start leaves before any endpoint is opened.
  if (!services->Start()) return 1;

  // The budget is in place before the server can accept its first connection.
  rpc::PeerBytes::SetBudget(options.max_peer_bytes);
  rpc::RpcConnectionOptions connection_options;
  connection_options.max_connections = options.max_connections;
  rpc::ServerBuilder builder = provider->rpc().NewServerBuilder();
  // Services are registered and endpoints added before BuildStarted, which returns a server that
  // is already running.
  services->RegisterServices(builder);
  for (const std::string& listen : options.listen) {
    builder.AddListeningEndpoint(net::Endpoint(listen), net::ConnectionOptions(), connection_options);
  }
  std::unique_ptr<rpc::Server> server(builder.BuildStarted());
  if (!server) throw std::runtime_error("the RPC server did not start");

  ProfilerConfig profiling{options.prof_prefix, options.cpu_prof_interval, options.mem_prof_interval,
                           options.mem_stats_interval, options.mem_release_interval};
  auto profiler = std::make_unique<Profiling>(profiling, &provider->metrics());
  profiler->Start(provider->timers());

  // Said from inside the loop: the stop signals are handled from then on.
  provider->dispatcher().Post([&options] {
    std::cout << "store-server: serving on";
    for (const std::string& listen : options.listen) std::cout << " " << listen;
    std::cout << std::endl;
  });
  // Blocks for the whole serving time; what follows is the shutdown.
  provider->Run(1);

  // The profiler uses the provider's metrics and timers, so it goes first.
  profiler.reset();
  // Drain, then destroy.
  services->StopServing();
  // The server goes before the services registered with it, and the provider last, since both were
  // made from it.
  server.reset();
  services.reset();
  provider.reset();
  std::cout << "store-server: stopped" << std::endl;
  return 0;
}

}  // namespace ozn::velkdb
