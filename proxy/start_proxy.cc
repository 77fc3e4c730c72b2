/*
 * Takes the node proxy from its command line to an orderly exit. StartProxy hands one ProxyProcess
 * first to Load, which reads the files, and then to Build, which makes the objects in order of
 * dependence; the provider's loop then holds the calling thread until it is told to stop. The node
 * type and the hub file decide which components exist and whether the node listens or dials out. A
 * step that fails returns early and leaves the clean-up to the destruction of ProxyProcess.
 */
#include "proxy/start_proxy.h"

#include <csignal>
#include <memory>

#include <boost/asio/signal_set.hpp>

#include "common/core/strings.h"
#include "common/logging/logger.h"
#include "common/profiling/profiling.h"
#include "proxy/cli_server.h"
#include "proxy/config_manager.h"
#include "proxy/connection_listener.h"
#include "proxy/daemon_health_manager.h"
#include "proxy/handshake_client.h"
#include "proxy/mpa/mpa.h"
#include "proxy/mpa/mpa_log.h"
#include "proxy/mpa/voz_config_manager.h"
#include "proxy/mpa/voz_connection_manager.h"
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
    // This body runs before any member is destroyed, so the provider is still alive here. After an
    // orderly stop config is already empty and nothing is left to detach.
    if (config) {
      config->SetVelkdbClient(nullptr);
      config->RegisterProvider(nullptr);
    }
  }

  std::shared_ptr<ConfigManager> config;
  std::unique_ptr<AsioOznProvider> provider;
  // Bare-metal nodes only; released just before the provider.
  std::shared_ptr<DaemonHealthManager> healthManager;
  // Registered with the builder as a raw pointer, so it stands before the builder and the server
  // and is destroyed after both.
  std::unique_ptr<DaemonHealthService> health;
  std::unique_ptr<rpc::ServerBuilder> builder;
  std::unique_ptr<rpc::Server> server;
  // Tied to the provider's dispatcher, so it must be gone before the provider is.
  std::unique_ptr<boost::asio::signal_set> userSignal;
  std::string tnUuid;
  std::shared_ptr<VelkdbClient> velkdb;
  std::shared_ptr<mpa::VozConfigManager> vozConfig;
  // Set once by ChooseMode; everything that depends on the direction of the connections reads it
  // afterwards.
  bool listener = false;
  std::unique_ptr<Profiling> profiling;
  // The components, which go first, in the reverse of this order.
  std::shared_ptr<mpa::UAconnection> controllers;
  // The same object as controllers when the node listens, a separate one otherwise.
  std::shared_ptr<mpa::UAconnection> hubs;
  std::shared_ptr<VersionMastershipHandshakeClient> handshake;
  std::unique_ptr<CliServer> cli;
  // The MPA part receives the address of this pointer, so it must outlive mpa and ProxyProcess
  // must not be moved.
  std::unique_ptr<mpa::ForwardingFrontendProvider> frontend;
  std::unique_ptr<mpa::MPA> mpa;
};

// One async_wait delivers one signal, so the handler arms the next wait itself. Destroying the set
// completes the pending wait with an error, and the handler then returns before it touches the
// reference, which may no longer be valid.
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
  // Must come before ChooseMode, Build and StartComponents, which compare the node type to choose
  // what to make. A file without the key gives an empty type, and the node is then treated as
  // neither bare metal nor gateway.
  node_type = ReadNodeType(kNodeTypeFile);
  PRX_LOG(OZN_INFO).put("Running on node: %s", node_type.c_str());
  process.config = std::make_shared<ConfigManager>(kControllerPort);
  if (!process.config->LoadProxyConfig(options.configFile)) return false;
  if (!process.config->LoadControllerInfo(std::string())) return false;
  // StartProxy turned console output on for the messages up to here; from now on the configuration
  // decides.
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
  // Nothing catches this on the way to main, so the process ends with status 1, not with Build's
  // 2.
  if (!process.server) throw std::runtime_error("the RPC server did not start");
  // Streams for services and endpoint ids of other processes are relayed:
  // the controllers' store writes reach the store this way.
  process.provider->rpc().transport().EnableForwarding();
}

void TakeTransportNode(ProxyProcess& process) {
  process.tnUuid = process.config->tnUuid();
  PRX_LOG(OZN_INFO).put("Transport node uuid %s", process.tnUuid.c_str());
  // A node without a uuid still starts, but no endpoint id is added for it.
  if (!process.tnUuid.empty()) process.provider->rpc().transport().AddLocalEndpointIds({process.tnUuid});
}

void ConnectStore(ProxyProcess& process) {
  process.velkdb =
      std::make_shared<VelkdbClient>(*process.provider, net::Endpoint(process.config->velkdbEndpoint()));
  // The callback holds the configuration only weakly, so the store client cannot keep it alive
  // through it; once the configuration is gone the source answers with an empty list.
  std::weak_ptr<ConfigManager> weak = process.config;
  process.velkdb->SetEntrySource([weak] {
    auto config = weak.lock();
    return config ? config->VurConfigs() : std::vector<VurConfig>();
  });
  process.config->SetVelkdbClient(process.velkdb);
}

// A gateway node with hubs on file lets the controllers and the hubs dial
// in; every other node dials out.
void ChooseMode(ProxyProcess& process, const ProxyOptions& options) {
  process.vozConfig = std::make_shared<mpa::VozConfigManager>(options.mpaConfigFile);
  process.vozConfig->CheckForConfig();
  // Read after CheckForConfig and decided once: a hub file that appears later does not turn a
  // running connector into a listener.
  process.listener = node_type == kGatewayNode && process.vozConfig->IsInitialized();
  if (process.listener) process.config->SetListeningMode(true);
}

// The sources hold weak references, so the command line server does not prolong the life of what
// it reports on. Off bare metal there is no health manager, and the agents source stays unset.
CliStatusSources StatusSources(ProxyProcess& process) {
  CliStatusSources sources;
  std::weak_ptr<mpa::VozConfigManager> weak = process.vozConfig;
  sources.hubs = [weak](std::vector<CliHubStatus>& hubs) {
    auto config = weak.lock();
    auto cluster = config ? config->GetCluster() : nullptr;
    // False tells that there is no cluster at all, as opposed to true with an empty list of hubs.
    if (!cluster) return false;
    for (const mpa::VozInfo& hub : cluster->GetVozList()) hubs.push_back({hub.uuid, static_cast<int>(hub.state)});
    return true;
  };
  if (process.healthManager) {
    std::weak_ptr<DaemonHealthManager> manager = process.healthManager;
    sources.agents = [manager](CliAgentReport& report) {
      if (auto self = manager.lock()) self->FillAgentReport(report);
    };
  }
  return sources;
}

void MakeUpstreamConnections(ProxyProcess& process) {
  if (process.listener) {
    PRX_LOG(OZN_INFO).put("Initializing listener");
    process.controllers = std::make_shared<ConnectionListener>(*process.provider, process.config);
    // One listener takes both roles, so StartProxy compares the two pointers before it stops the
    // second.
    process.hubs = process.controllers;
    return;
  }
  PRX_LOG(OZN_INFO).put("Initializing connector");
  process.controllers = std::make_shared<VurConnection>(process.provider->rpc(), process.config);
  process.hubs = std::make_shared<mpa::VozConnectionManager>(
      *process.provider, process.config->hostPrivateKeyFile(), process.config->hostCertificateFile());
}

void StartForwardingFrontend(ProxyProcess& process) {
  PRX_LOG(OZN_INFO).put("Starting TCP forwarding frontend provider");
  const net::Endpoint& endpoint = process.config->tcpForwardingEndpoint();
  if (endpoint.url().empty()) {
    PRX_LOG(OZN_WARNING).put("Failed to start TCP forwarding frontend provider - frontend endpoint is not set");
    // A missing endpoint is no failure: the start goes on and frontend stays null.
    return;
  }
  process.frontend = std::make_unique<mpa::ForwardingFrontendProvider>(*process.provider, endpoint);
}

// False: the MPA part did not initialise.
bool StartComponents(ProxyProcess& process, const ProxyOptions& options) {
  // Comes first because the handshake, and through it the health manager, is built on the
  // controllers' connection.
  MakeUpstreamConnections(process);
  process.handshake = std::make_shared<VersionMastershipHandshakeClient>(
      process.provider->rpc(), process.provider->timers(), process.controllers, process.config, process.tnUuid,
      process.tnUuid, nullptr);
  process.cli = std::make_unique<CliServer>(&process.provider->metrics(), process.config, StatusSources(process));
  process.cli->Start();
  // Given the handshake before the restart below, so that it is in place when a master is named.
  if (process.healthManager) process.healthManager->Start(*process.provider, process.handshake, process.velkdb);
  if (node_type == kGatewayNode) StartForwardingFrontend(process);
  process.controllers->Start();
  if (process.listener) process.controllers->Listen(process.config->listeningEndpoint());
  process.handshake->RegisterConnectionCallbacks();
  process.handshake->Restart();
  // Only a gateway reaches the managers through their hubs; one whose hub
  // file comes late dials out to them.
  std::shared_ptr<mpa::UAconnection> hubs = node_type == kGatewayNode ? process.hubs : nullptr;
  // On other nodes hubs is null here, although MakeUpstreamConnections made a hub connection
  // object for them too.
  process.mpa = std::make_unique<mpa::MPA>(*process.provider, hubs, std::string(), &process.frontend,
                                           process.vozConfig, 0, process.config->mpaForwardingEndpoint().url());
  // A failure here makes Build return 2, the same status as for TLS contexts that cannot be built.
  if (!process.mpa->Init(options.mpaEndpoint, options.printMpaBuildNumber)) {
    OZN_LIB_LOG(log_level, OZN_ERROR)
        .subcomp(mpa::kLogSubcomp)
        .tag("errorCode:MPA0010")
        .put("MPA initialization failed");
    return false;
  }
  process.mpa->Start();
  return true;
}

// Steps that build the process's objects: a status other than 0 ends the
// start with it.
int Build(ProxyProcess& process, const ProxyOptions& options) {
  AsioOznProvider::Options providerOptions;
  providerOptions.stop_on_signals = true;
  process.provider = std::make_unique<AsioOznProvider>(providerOptions, process.config->proxyTree().get_child("config"));
  if (node_type == kBareMetalNode) process.healthManager = std::make_shared<DaemonHealthManager>(process.config);
  ServeHealth(process);
  // Until this set exists SIGUSR1 keeps its default action, which ends the process.
  process.userSignal = std::make_unique<boost::asio::signal_set>(process.provider->dispatcher().service(), SIGUSR1);
  WatchUserSignal(*process.userSignal);
  TakeTransportNode(process);
  ConnectStore(process);
  // Must precede the TLS check and StartComponents, since both go by the listener flag it sets.
  ChooseMode(process, options);
  process.config->RegisterProvider(process.provider.get());
  // The client contexts serve outgoing connections, so a listening node skips them, as does a
  // configuration without any TLS.
  if (!process.listener && process.config->anySslEnabled() &&
      !process.config->BuildClientSecurityContexts()) {
    PRX_LOG(OZN_ERROR).tag("errorCode:PRX0001").put("Building client security context failed.");
    return 2;
  }
  if (!StartComponents(process, options)) return 2;
  process.profiling = std::make_unique<Profiling>(process.config->profilerConfig(), &process.provider->metrics());
  process.profiling->Start(process.provider->timers());
  return 0;
}

}  // namespace

void MPASigUser1Handler(int signal) {
  if (signal != SIGUSR1) return;
  // Any level other than info goes to info first: from warning, one signal gives info and the next
  // one verbose.
  const bool toVerbose = LoadLogLevel(mpa::log_level) == OZN_INFO;
  StoreLogLevel(mpa::log_level, toVerbose ? OZN_DEBUG : OZN_INFO);
  // Logged against the proxy's own level, so whether the message appears does not depend on the
  // level just changed.
  OZN_LIB_LOG(log_level, OZN_INFO)
      .subcomp(mpa::kLogSubcomp)
      .put(toVerbose ? "Changing log level to LVL_VERBOSE" : "Changing log level to LVL_INFO");
}

int StartProxy(int argc, char** argv) {
  std::set_new_handler(terminating_new_handler);
  oznLogConsoleOutput = true;
  ProxyOptions options;
  if (!ParseProxyOptions(options, argc, argv)) return 1;
  // Declared before the first step that can fail, so each return below destroys whatever was built
  // so far.
  ProxyProcess process;
  if (!Load(process, options)) return 1;
  const int built = Build(process, options);
  if (built != 0) return built;
  process.provider->Run(1);

  process.cli->Stop();
  process.controllers->Stop();
  // In listener mode this is the object stopped just above, and it must not be stopped twice.
  if (process.hubs != process.controllers) process.hubs->Stop();
  // Gives up only this reference; components that share the configuration keep it until they go.
  // It also makes the destructor of ProxyProcess skip its detaching.
  process.config.reset();
  process.profiling->Stop();
  PRX_LOG(OZN_INFO).put("Stop ozn proxy");
  process.mpa->Stop();
  OZN_LIB_LOG(log_level, OZN_INFO).subcomp(mpa::kLogSubcomp).put("Stopped MPA");
  // Left to the struct, these two would go only after the components, which are declared below
  // them.
  process.profiling.reset();
  process.userSignal.reset();
  // What remains is destroyed with process on return, the components first and the provider after
  // them.
  return 0;
}

}  // namespace ozn::OznProxy
