// Starts like a daemon does: provider, DaemonHealth on an RPC server, main
// loop on the main thread until a signal; then tears down in reverse order.
// Usage: ozn_test_health_daemon [--no-signals] <listen endpoint>...
// Prints "daemon: ready" once listening and "daemon: stopped" after the
// tear-down.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "common/core/library_log_level.h"
#include "common/logging/logger.h"
#include "rpc/core/provider.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "rpc/daemon/daemon_health_service.h"

int main(int argc, char** argv) {
  oznLogConsoleOutput = true;
  ozn::Logger::logLevel = ozn::OZN_TRACE;
  ozn::core::library_log_level = ozn::OZN_TRACE;
  try {
    boost::property_tree::ptree config;
    std::vector<std::string> endpoints;
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], "--no-signals") == 0) {
        config.put("provider.stop_on_signals", "false");
      } else {
        endpoints.push_back(argv[i]);
      }
    }
    auto provider = std::make_unique<ozn::AsioOznProvider>(config);
    talvor::ozn::ProductVersionMsg version;
    version.set_major(4);
    version.set_minor(2);
    version.set_suffix("test");
    auto health = std::make_unique<ozn::DaemonHealthService>(version);
    ozn::rpc::ServerBuilder builder = provider->rpc().NewServerBuilder();
    builder.RegisterService(health.get(), 0);
    for (const auto& endpoint : endpoints) builder.AddListeningEndpoint(ozn::net::Endpoint(endpoint));
    std::unique_ptr<ozn::rpc::Server> server(builder.BuildStarted());
    if (!server) throw std::runtime_error("server did not start");
    // Said from the running loop: by then SIGTERM is handled, not fatal.
    provider->dispatcher().Post([] { std::cout << "daemon: ready" << std::endl; });
    provider->Run(1);
    server.reset();
    health.reset();
    provider.reset();
    std::cout << "daemon: stopped" << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "failed to run: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
