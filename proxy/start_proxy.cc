#include "proxy/start_proxy.h"

#include <csignal>
#include <memory>

#include <boost/asio/signal_set.hpp>

#include "common/core/strings.h"
#include "common/logging/logger.h"
#include "common/profiling/profiling.h"
#include "proxy/cli_server.h"
#include "proxy/config_manager.h"
#include "proxy/handshake_client.h"
#include "proxy/mpa/mpa_log.h"
#include "proxy/proxy_log.h"
#include "proxy/velkdb_session.h"
#include "proxy/vur_connection.h"
#include "rpc/core/provider.h"
#include "rpc/core/server.h"
#include "rpc/core/transport.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "rpc/daemon/daemon_health_service.h"

namespace ozn::OznProxy {

namespace {

// Nothing reads it: it marks the binary with what it was built from.
[[maybe_unused]] const std::string kBuildMarker = "OZN_PROXY_BUILD:" + BuildVersionText();

talvor::ozn::ProductVersionMsg ProductVersion() {
  talvor::ozn::ProductVersionMsg version;
  version.set_major(2);
  version.set_minor(2);
  return version;
}

// The objects of one run, declared in the order they are made, so that
// they go in the reverse order.
struct ProxyProcess {
  // The configuration outlives the provider: its store client must not.
  ~ProxyProcess() {
    if (config) {
      config->SetVelkdbClient(nullptr);
      config->RegisterProvider(nullptr);
    }
  }

  std::shared_ptr<ConfigManager> config;
  std::unique_ptr<AsioOznProvider> provider;
  std::unique_ptr<DaemonHealthService> health;
  std::unique_ptr<rpc::ServerBuilder> builder;
  std::unique_ptr<rpc::Server> server;
  std::unique_ptr<boost::asio::signal_set> userSignal;
  std::string tnUuid;
  std::shared_ptr<VelkdbClient> velkdb;
  std::unique_ptr<Profiling> profiling;
  // The components, which go first.
  std::shared_ptr<VurConnection> controllers;
  std::shared_ptr<VersionMastershipHandshakeClient> handshake;
  std::unique_ptr<CliServer> cli;
};

void WatchUserSignal(boost::asio::signal_set& signals) {
  signals.async_wait([&signals](const boost::system::error_code& error, int signal) {
    if (error) return;
    MPASigUser1Handler(signal);
    WatchUserSignal(signals);
  });
}

// Steps that read files: false ends the start with status 1.
bool Load(ProxyProcess& process, const ProxyOptions& options) {
  PRX_LOG(OZN_INFO).put("Start ozn proxy");
  PRX_LOG(OZN_INFO).put("%s", BuildVersionText().c_str());
  node_type = ReadNodeType(kNodeTypeFile);
  PRX_LOG(OZN_INFO).put("Running on node: %s", node_type.c_str());
  process.config = std::make_shared<ConfigManager>(kControllerPort);
  if (!process.config->LoadProxyConfig(options.configFile)) return false;
  if (!process.config->LoadControllerInfo(std::string())) return false;
  oznLogConsoleOutput = process.config->outputToConsole();
  PRX_LOG(OZN_INFO).put("Start ozn proxy rpc channel");
  return true;
}

void ServeHealth(ProxyProcess& process) {
  process.health = std::make_unique<DaemonHealthService>(ProductVersion());
  process.builder = std::make_unique<rpc::ServerBuilder>(process.provider->rpc().NewServerBuilder());
  process.builder->AddListeningEndpoint(net::Endpoint(process.config->localEndpoint()));
  process.builder->RegisterService(process.health.get(), 0);
  process.server.reset(process.builder->BuildStarted());
  if (!process.server) throw std::runtime_error("the RPC server did not start");
  // Streams for services and endpoint ids of other processes are relayed:
  // the controllers' store writes reach the store this way.
  process.provider->rpc().transport().EnableForwarding();
}

void TakeTransportNode(ProxyProcess& process) {
  process.tnUuid = process.config->tnUuid();
  PRX_LOG(OZN_INFO).put("Transport node uuid %s", process.tnUuid.c_str());
  if (!process.tnUuid.empty()) process.provider->rpc().transport().AddLocalEndpointIds({process.tnUuid});
}

void ConnectStore(ProxyProcess& process) {
  process.velkdb =
      std::make_shared<VelkdbClient>(*process.provider, net::Endpoint(process.config->velkdbEndpoint()));
  std::weak_ptr<ConfigManager> weak = process.config;
  process.velkdb->SetEntrySource([weak] {
    auto config = weak.lock();
    return config ? config->VurConfigs() : std::vector<VurConfig>();
  });
  process.config->SetVelkdbClient(process.velkdb);
}

// Connector mode: one controller connection, and the handshake that finds
// the master on it.
void StartComponents(ProxyProcess& process) {
  process.controllers = std::make_shared<VurConnection>(process.provider->rpc(), process.config);
  process.controllers->Start();
  process.handshake = std::make_shared<VersionMastershipHandshakeClient>(
      process.provider->rpc(), process.provider->timers(), process.controllers, process.config, process.tnUuid,
      process.tnUuid, nullptr);
  process.handshake->RegisterConnectionCallbacks();
  process.handshake->Restart();
}

// Steps that build the process's objects: a status other than 0 ends the
// start with it.
int Build(ProxyProcess& process) {
  AsioOznProvider::Options providerOptions;
  providerOptions.stop_on_signals = true;
  process.provider = std::make_unique<AsioOznProvider>(providerOptions, process.config->proxyTree().get_child("config"));
  ServeHealth(process);
  process.userSignal = std::make_unique<boost::asio::signal_set>(process.provider->dispatcher().service(), SIGUSR1);
  WatchUserSignal(*process.userSignal);
  TakeTransportNode(process);
  ConnectStore(process);
  process.config->RegisterProvider(process.provider.get());
  if (!process.config->listeningMode() && process.config->anySslEnabled() &&
      !process.config->BuildClientSecurityContexts()) {
    PRX_LOG(OZN_ERROR).tag("errorCode:PRX0001").put("Building client security context failed.");
    return 2;
  }
  StartComponents(process);
  process.cli = std::make_unique<CliServer>(&process.provider->metrics(), process.config, CliStatusSources{});
  process.cli->Start();
  process.profiling = std::make_unique<Profiling>(process.config->profilerConfig(), &process.provider->metrics());
  process.profiling->Start(process.provider->timers());
  return 0;
}

}  // namespace

void MPASigUser1Handler(int signal) {
  if (signal != SIGUSR1) return;
  const bool toVerbose = mpa::log_level == OZN_INFO;
  mpa::log_level = toVerbose ? OZN_DEBUG : OZN_INFO;
  OZN_LIB_LOG(log_level, OZN_INFO)
      .subcomp(mpa::kLogSubcomp)
      .put(toVerbose ? "Changing log level to LVL_VERBOSE" : "Changing log level to LVL_INFO");
}

int StartProxy(int argc, char** argv) {
  std::set_new_handler(terminating_new_handler);
  oznLogConsoleOutput = true;
  ProxyOptions options;
  if (!ParseProxyOptions(options, argc, argv)) return 1;
  ProxyProcess process;
  if (!Load(process, options)) return 1;
  const int built = Build(process);
  if (built != 0) return built;
  process.provider->Run(1);

  process.cli->Stop();
  process.controllers->Stop();
  process.config.reset();
  process.profiling->Stop();
  PRX_LOG(OZN_INFO).put("Stop ozn proxy");
  process.profiling.reset();
  process.userSignal.reset();
  return 0;
}

}  // namespace ozn::OznProxy
