/*
 * Starts the agent process, runs it until a signal ends it and takes it down again. RealizerdMain
 * reads options and configuration, then builds provider, RPC server, workers and store client,
 * with state cache, dispatcher and applications on top. Store batches travel through one queue:
 * the client may fill it from its start, but the dispatcher is started only after the tables and
 * applications are in place. If start-up is left early, RuntimeGuard stops what is running; a
 * normal end goes through the longer sequence at the bottom. RunRealizerd wraps it all and turns
 * exceptions into a result.
 */
#include "agents/config/main/agent.h"

#include <getopt.h>
#include <signal.h>
#include <sys/resource.h>
#include <syslog.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>
#include <set>
#include <vector>

#include "agents/config/cli/cli_server.h"
#include "agents/config/corvane/corvane_service.h"
#include "agents/config/dfw/dfw_cli_app.h"
#include "agents/config/dfw/dfw_main.h"
#include "agents/config/ids/ids_main.h"
#include "agents/config/dispatch/msg_dispatcher.h"
#include "agents/config/dispatch/state_cache_observer.h"
#include "agents/config/lb/lb_app.h"
#include "agents/config/si/si_main.h"
#include "agents/config/main/config_file.h"
#include "agents/config/netsvc/cif_config.h"
#include "agents/config/netsvc/ipfix_app.h"
#include "agents/config/netsvc/traceflow_app.h"
#include "agents/config/router/l3_app.h"
#include "agents/config/runtime/configuration.h"
#include "agents/config/runtime/constants.h"
#include "agents/config/runtime/feature_switches.h"
#include "agents/config/runtime/io_worker.h"
#include "agents/config/runtime/log_sink.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/statecache/state_cache.h"
#include "agents/config/store/velkdb_client.h"
#include "agents/config/switching/config_app.h"
#include "agents/config/switching/l2_app.h"
#include "agents/config/switching/l2_bfd_channel.h"
#include "common/profiling/profiling.h"
#include "rpc/core/provider.h"
#include "rpc/core/server.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "rpc/daemon/daemon_health_service.h"
#include "talvor/ozn/core_types.pb.h"
#include "upm/upm_service.h"

namespace CfgAgent {

namespace {

using boost::property_tree::ptree;

std::string BuildDescription() {
  // A longer description is cut to 255 characters and its NUL.
  char buf[256];
  std::snprintf(buf, sizeof buf, "build { number: %u, change: %s } %s %s", BUILD_NUMBER, BUILD_CHANGE, BUILD_LABEL,
                BUILD_LABEL);
  return buf;
}

// Without this, a write to a socket or pipe whose other end has closed would kill the process;
// with it the write fails with EPIPE. A failure to set it is only logged.
void IgnoreSigpipe() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_IGN;
  sigfillset(&sa.sa_mask);
  sigdelset(&sa.sa_mask, SIGABRT);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGPIPE, &sa, nullptr) != 0) {
    CFGAGENT_LOG(LEVEL_WARN, "Failed to register SIGPIPE handler");
  }
}

// Lifts both the soft and the hard limit. Raising the hard one needs privilege on Linux, so the
// call can fail in an ordinary account; the agent then goes on without it.
void EnableCoreDump() {
  struct rlimit limit{RLIM_INFINITY, RLIM_INFINITY};
  if (::setrlimit(RLIMIT_CORE, &limit) == 0) {
    CFGAGENT_LOG(LEVEL_DEBUG, "Enable core dump");
  } else {
    CFGAGENT_LOG(LEVEL_ERROR, "Failed to enable core dump: %1", std::strerror(errno)).tag("errorCode:LCP00027");
  }
}

// Names of the applications the configuration can enable, in the order the
// table is searched; each is built with its own work.
const char* const kApplicationNames[] = {"config", "vxlan", "gnrb", "dfw", "traceflow", "bfd", "si", "ids"};

// What the applications are built from.
struct AppContext {
  // The plain pointers are borrowed from RealizerdMain, which on a normal shut-down clears the
  // applications before it frees these objects.
  StateCache* cache;
  MsgDispatcher* dispatcher;
  VelkdbClient* store;
  ozn::Corvane::Service* corvane;
  std::shared_ptr<ozn::upm::IUPMService> upm;
  ozn::AsioOznProvider* provider;
};

// The traceflow and BFD table applications, stopped before the L2 app whose
// channel the BFD table uses.
struct NetServiceApps {
  boost::intrusive_ptr<TraceflowApp> traceflow;
  boost::intrusive_ptr<BFDTableApp> bfd;
  // May be called twice: the pointers are reset, so a second call finds nothing to do. Both the
  // normal shut-down and the guard rely on this function for the order ahead of the L2 app.
  void Stop() {
    if (traceflow) traceflow->Stop();
    traceflow.reset();
    if (bfd) bfd->Stop();
    bfd.reset();
  }
};

// Starts the enabled applications of this build; the rest are logged. A
// failing start leaves the exception to the caller (start-up fails).
void StartApplications(const ptree& apps, const AppContext& context,
                       std::vector<boost::intrusive_ptr<ConfigApp>>& configApps,
                       std::vector<boost::intrusive_ptr<L2App>>& l2Apps,
                       std::vector<boost::intrusive_ptr<DfwMain>>& dfwApps,
                       std::vector<boost::intrusive_ptr<L3App>>& l3Apps,
                       std::vector<boost::intrusive_ptr<LbApp>>& lbApps,
                       std::vector<boost::intrusive_ptr<IDSMain>>& idsApps,
                       std::vector<boost::intrusive_ptr<SIMain>>& siApps, NetServiceApps& netServices) {
  // Names already taken. As a name gets in once, each list below holds at most one application,
  // which is why the rest of the code looks at front() alone.
  std::set<std::string> started;
  // Entries start in the order they have in the file, so that order matters where one application
  // needs another.
  for (const auto& [tag, entry] : apps) {
    std::string name = entry.get<std::string>("name", "");
    bool enabled = entry.get<bool>("enabled", false);
    // A missing "config" throws out of the function and ends start-up; a missing "enabled" merely
    // counts as false.
    ptree cfg = entry.get_child("config");  // required, also for a disabled entry
    if (!enabled) continue;
    bool known = false;
    for (const char* n : kApplicationNames) known = known || name == n;
    // A name outside the table is passed over without a log line.
    if (!known) continue;
    // The name is taken before the application starts. A bfd entry refused for want of vxlan still
    // counts, so a second bfd entry further down is ignored as well.
    if (!started.insert(name).second) {
      // A second instance would take the first one's slot and leave the
      // first running and registered.
      CFGAGENT_LOG(LEVEL_WARN, "Application %1 is listed twice: the second entry is ignored", name);
      continue;
    }
    if (name == "config") {
      boost::intrusive_ptr<ConfigApp> app(new ConfigApp(context.cache, context.dispatcher, context.store,
                                                        context.corvane, context.upm, context.provider));
      // Put into the list before Start, here and in the other branches: if Start throws, the
      // caller's guard finds the application and stops it.
      configApps.push_back(app);
      app->Start(cfg);
      continue;
    }
    if (name == "vxlan") {
      // This one takes its configuration in the constructor, unlike those that take it in Start.
      boost::intrusive_ptr<L2App> app(new L2App(cfg, context.cache, context.dispatcher));
      l2Apps.push_back(app);
      app->Start();
      continue;
    }
    if (name == "dfw") {
      boost::intrusive_ptr<DfwMain> app(
          new DfwMain(context.cache->GetConfigTable(), context.dispatcher, context.store, context.upm));
      dfwApps.push_back(app);
      app->Start(cfg);
      CFGAGENT_LOG(LEVEL_INFO, "DFW application starts");
      // The load balancer lives in the firewall module: it runs exactly
      // when the firewall does.
      boost::intrusive_ptr<LbApp> lb(new LbApp(context.dispatcher, context.store));
      lbApps.push_back(lb);
      lb->Start();
      CFGAGENT_LOG(LEVEL_INFO, "LB application starts");
      continue;
    }
    if (name == "ids") {
      boost::intrusive_ptr<IDSMain> app(
          new IDSMain(context.cache->GetConfigTable(), context.dispatcher, context.store));
      idsApps.push_back(app);
      app->startApp(cfg);
      continue;
    }
    if (name == "gnrb") {
      boost::intrusive_ptr<L3App> app(new L3App(cfg, context.cache, context.store));
      l3Apps.push_back(app);
      app->Start();
      CFGAGENT_LOG(LEVEL_INFO, "L3 application starts");
      continue;
    }
    if (name == "si") {
      boost::intrusive_ptr<SIMain> app(new SIMain(context.cache, context.dispatcher, context.store));
      siApps.push_back(app);
      app->Start();
      CFGAGENT_LOG(LEVEL_INFO, "Service insertion application starts");
      continue;
    }
    if (name == "traceflow") {
      // Stored in the structure before Start, for the same reason as the lists: a throwing start
      // must leave it where the guard can stop it.
      netServices.traceflow.reset(new TraceflowApp(cfg, context.cache));
      netServices.traceflow->Start();
      CFGAGENT_LOG(LEVEL_INFO, "Traceflow application starts");
      continue;
    }
    if (name == "bfd") {
      // The sessions travel on the L2 app's channel: "vxlan" comes first.
      if (l2Apps.empty()) {
        CFGAGENT_LOG(LEVEL_WARN, "Application bfd needs the vxlan application before it: not started");
        continue;
      }
      // The channel gets a bare pointer to the L2 app, so the BFD table has to be stopped before
      // that app is released.
      auto channel = std::make_shared<BfdL2Channel>(l2Apps.front().get(), context.cache->GetConfigTable());
      netServices.bfd.reset(new BFDTableApp(context.cache, channel));
      netServices.bfd->Start();
      continue;
    }
    // Each name in the table has a branch above; this line is reached when a name is added to the
    // table without one.
    CFGAGENT_LOG(LEVEL_WARN, "Application %1 is not part of this build: not started", name);
  }
}

// The command socket's views of the first configuration and L2 apps.
CliAppSources AppSources(const std::vector<boost::intrusive_ptr<ConfigApp>>& configApps,
                         const std::vector<boost::intrusive_ptr<L2App>>& l2Apps) {
  // Sources stay empty functions when their application is not running, so what reads them has to
  // allow for that.
  CliAppSources sources;
  if (!configApps.empty()) {
    boost::intrusive_ptr<ConfigApp> app = configApps.front();
    // The lambdas hold a counted reference. The application object therefore lives as long as the
    // command server keeps the sources, even after the lists in RealizerdMain are cleared.
    sources.localPorts = [app](std::map<std::string, CliLocalPort>& out) {
      MarrowPropConvertor::PortList ports;
      app->GetLocalLogicalPortSet(ports);
      for (const auto& [id, port] : ports) out[id] = {port.logicalSwitchId, port.hostSwitchId, port.outOfSync};
    };
    sources.uplinks = [app](std::list<CliUplink>& out) {
      std::list<MarrowPropConvertor::UplinkEntry> uplinks;
      app->DumpUplinkCache(uplinks);
      for (const auto& u : uplinks) out.push_back({u.uplinkPortId, u.switchId, u.clientName, u.alias});
    };
    sources.corvaneHxknics = [app](std::list<CorvaneHxknicConfig>& out) {
      // This part of the application may be absent; the output is then left as it was passed in.
      if (CIFConfig* cif = app->GetCIFConfig()) cif->GetCorvaneHxknicConfigs(out);
    };
    sources.ipfixProfileByEntity = [app](uint32_t type, const std::string& id,
                                         std::vector<ozn::upm::ProfileMsg>& out) {
      if (IpfixApp* ipfix = app->GetIpfixApp()) ipfix->GetEffectiveProfileByEntity(type, id, out);
    };
    sources.ipfixEffectiveProfiles = [app](std::vector<ozn::upm::ProfileUpdate>& out) {
      if (IpfixApp* ipfix = app->GetIpfixApp()) ipfix->GetIpfixEffectiveProfiles(out);
    };
  }
  if (!l2Apps.empty()) {
    boost::intrusive_ptr<L2App> app = l2Apps.front();
    sources.routingDomains = [app](std::map<std::string, std::list<std::string>>& out) { app->GetRoutingDomains(out); };
  }
  return sources;
}

// Returns the failure result, so that the caller can print and leave in one statement.
int Usage(const char* program) {
  std::fprintf(stderr, "Usage: %s [-c configFile]\n", program);
  return -1;
}

}  // namespace

int RealizerdMain(int argc, char** argv) {
  // Comes first so that the log lines of the start-up steps already find the sink in place.
  InstallSocketLogSink();
  // 1. Command line.
  std::string path = DefaultConfigPath();
  // Silences getopt's own message, as Usage prints one, and restarts its scan: both are
  // process-wide variables, and a second call in the same process would otherwise go on where the
  // first one ended.
  opterr = 0;
  optind = 1;
  for (int opt; (opt = ::getopt(argc, argv, "sc:")) != -1;) {
    if (opt == 'c') {
      // With several -c options the last one wins.
      path = optarg;
    } else {
      return Usage(argv[0]);
    }
  }

  // 2. Configuration file.
  CFGAGENT_LOG(LEVEL_DEBUG, "Try loading config file: %1", path);
  ptree tree;
  if (!LoadConfigFile(path, tree)) {
    CFGAGENT_LOG(LEVEL_ERROR, "Failed loading config file: %1", path).tag("errorCode:LCP00003");
    // Also written to standard output, for whoever starts the agent by hand and does not see the
    // log.
    std::cout << "-----------------------------------\n* Error *: CfgAgent start failed.\n  Configuration file "
              << path << " is invalid!\n-----------------------------------\n"
              << std::flush;
    return -1;
  }

  // 3-5. Thread counts, log levels, system log.
  int32_t ioThreads = 0, workThreads = 0;
  // The current counts go in as the starting values for ReadAgentSettings, and the outcome is
  // stored back before StartWorkers is called further down.
  Configuration::GetThreads(ioThreads, workThreads);
  AgentSettings settings = ReadAgentSettings(tree, ioThreads, workThreads);
  Configuration::SetThreads(settings.ioThreads, settings.workThreads);
  ApplyLogSettings(settings);
  SetStructuredLoggerLevel(settings.logLevel);
  ::openlog(SYSLOG_IDENTITY, LOG_PID, LOG_DAEMON);
  ::setlogmask(0xff);

  // 6-10.
  CFGAGENT_LOG(LEVEL_INFO, "%1", BuildDescription());
  // Done before the provider and the server open connections.
  IgnoreSigpipe();
  EnableCoreDump();
  LoadFeatureSwitches();
  CFGAGENT_LOG(LEVEL_INFO, "Start cfgAgent");

  // 11. Provider, on the "config" subtree, which must exist.
  ozn::AsioOznProvider provider(ozn::AsioOznProvider::Options(), tree.get_child("config"));

  // 12. RPC server with DaemonHealth.
  talvor::ozn::ProductVersionMsg version;
  version.set_major(PRODUCT_VERSION_MAJOR);
  version.set_minor(PRODUCT_VERSION_MINOR);
  // The server is handed a bare pointer to this service, so the service must outlive it; the
  // shut-down resets the server first.
  auto health = std::make_unique<ozn::DaemonHealthService>(version);
  auto builder = std::make_unique<ozn::rpc::ServerBuilder>(provider.rpc().NewServerBuilder());
  builder->AddListeningEndpoint(RPC_LISTEN_ENDPOINT);
  builder->AddLocalEndpointId(AGENT_NAME);
  builder->RegisterService(health.get(), 0);
  // The server is already running from here on, before any application exists.
  std::unique_ptr<ozn::rpc::Server> server(builder->BuildStarted());

  // 13-15. Workers, dispatcher queue, store client.
  StartWorkers(provider.metrics());
  // Shared by the store client, which puts batches in, and the dispatcher, which takes them out.
  auto queue = std::make_shared<DispatchQueue>();
  boost::intrusive_ptr<VelkdbClient> store(new VelkdbClient(queue, &provider));
  CFGAGENT_LOG(LEVEL_INFO, "Velkdb client starts");
  // Starts well before there is a dispatcher. Batches that arrive meanwhile wait in the queue.
  store->Start();
  // Declared empty ahead of the guard, which captures them by reference: locals go in reverse
  // order, so these are still there when its destructor runs.
  boost::intrusive_ptr<CliServer> cli;
  boost::intrusive_ptr<MsgDispatcher> dispatcher;
  std::vector<boost::intrusive_ptr<ConfigApp>> configApps;
  std::vector<boost::intrusive_ptr<L2App>> l2Apps;
  std::vector<boost::intrusive_ptr<DfwMain>> dfwApps;
  std::vector<boost::intrusive_ptr<L3App>> l3Apps;
  std::vector<boost::intrusive_ptr<LbApp>> lbApps;
  std::vector<boost::intrusive_ptr<IDSMain>> idsApps;
  std::vector<boost::intrusive_ptr<SIMain>> siApps;
  NetServiceApps netServices;
  // From here on the work group runs loops that wait on queues: whatever way
  // start-up or the run is left, they are told to end and the group is
  // joined before the objects they use go.
  struct RuntimeGuard {
    std::function<void()> release;
    ~RuntimeGuard() {
      // An emptied function means that the normal shut-down has already done the work.
      if (release) release();
    }
  } runtime{[&] {
    // Lists of applications that never started are simply empty, so the same code serves a failure
    // at any point. The net services stop ahead of the L2 app because of the BFD channel.
    for (auto& app : configApps) app->Stop();
    netServices.Stop();
    for (auto& app : l2Apps) app->Stop();
    for (auto& app : dfwApps) app->Stop();
    for (auto& app : lbApps) app->Stop();
    for (auto& app : l3Apps) app->Stop();
    for (auto& app : idsApps) app->stopApp();
    for (auto& app : siApps) app->Stop();
    // Null when start-up was left before the command server was made.
    if (cli) {
      cli->Stop();
      cli->Join(std::chrono::seconds(10));
    }
    store->Stop();
    // Closing the queue ends the loop that waits on it; joining the workers before that could wait
    // forever.
    queue->Close();
    StopWorkers();
  }};

  // 16-17. Profile service, corvane service.
  auto upm = std::make_shared<ozn::upm::UPMService>(store->GetClientInterface());
  auto corvane = std::make_unique<ozn::Corvane::Service>(0);
  corvane->LoadSettings(tree);
  if (ozn::Corvane::Initialize(*corvane, provider) != 0) {
    CFGAGENT_LOG(LEVEL_ERROR, "Failed to initialize corvane.");
    corvane.reset();
    upm.reset();
    // Returning is enough to stop the store client and the workers: the guard does it on the way
    // out.
    return -1;
  }
  CFGAGENT_LOG(LEVEL_INFO, "Initialize corvane successfully.");

  // 18-19. State cache, runtime-state observer, dispatcher with the tables.
  boost::intrusive_ptr<StateCache> cache(new StateCache);
  auto observer = std::make_unique<StateCacheObserver>(store, cache);
  observer->Register();
  dispatcher.reset(new MsgDispatcher(queue));
  // The tables are registered before the dispatcher starts, so that the first batch taken from the
  // queue already finds them.
  dispatcher->RegisterComponent(CONFIGCACHE, ComponentPtr(cache->GetConfigTable()));
  dispatcher->RegisterComponent(L2CACHE, ComponentPtr(cache->GetL2Table()));
  dispatcher->RegisterComponent(L3CACHE, ComponentPtr(cache->GetL3Table()));

  // 20-21. Applications, profile service.
  auto apps = std::make_unique<ptree>(tree.get_child("config.cfgAgent.apps"));
  StartApplications(*apps, AppContext{cache.get(), dispatcher.get(), store.get(), corvane.get(), upm, &provider},
                    configApps, l2Apps, dfwApps, l3Apps, lbApps, idsApps, siApps, netServices);
  // Started after the applications that were handed it.
  upm->Start();

  // 22-23. Command socket, then the dispatcher: what the store client
  // queued meanwhile is delivered now that every component is registered.
  CFGAGENT_LOG(LEVEL_INFO, "Starting running CLI Server");
  cli.reset(new CliServer(cache));
  CliAppSources sources = AppSources(configApps, l2Apps);
  // Copies the pointer and tests it in one step; the lambda's copy then keeps the table alive for
  // the command server.
  if (boost::intrusive_ptr<BFDTableApp> bfd = netServices.bfd) {
    sources.bfdSessions = [bfd](std::list<BfdSessionRecord>& out) { bfd->GetBFDTable(out); };
  }
  // The sources and the application views are set before Start, so the first command already sees
  // them.
  cli->SetAppSources(sources);
  if (!dfwApps.empty()) cli->SetDfwApp(boost::intrusive_ptr<DfwApp>(new DfwCliApp(dfwApps.front())));
  if (!idsApps.empty()) cli->SetIdsApp(boost::intrusive_ptr<IDSApp>(idsApps.front()));
  if (!siApps.empty()) cli->SetSiApp(boost::intrusive_ptr<SIApp>(siApps.front()));
  cli->Start();
  dispatcher->Start();

  // 24-25. Profilers, then the main loop until SIGINT or SIGTERM.
  auto profiler = std::make_unique<ozn::Profiling>(ReadProfilerConfig(tree), &provider.metrics());
  profiler->Start(provider.timers());
  // Blocks this thread for the agent's whole working life; what follows is shut-down.
  provider.Run(1);

  // Shut-down, in reverse.
  CFGAGENT_LOG(LEVEL_INFO, "Clean up platform");
  // The store client goes first, so that no new changes arrive while the applications are being
  // stopped.
  store->Stop();
  upm->Stop();
  for (auto& app : configApps) app->Stop();
  // Drops the list's reference only. Sources held by the command server may keep the object until
  // cli is reset.
  configApps.clear();
  // Ahead of the L2 app, whose pointer the BFD channel still holds.
  netServices.Stop();
  for (auto& app : l2Apps) app->Stop();
  l2Apps.clear();
  for (auto& app : dfwApps) app->Stop();
  dfwApps.clear();
  for (auto& app : lbApps) app->Stop();
  lbApps.clear();
  for (auto& app : l3Apps) app->Stop();
  l3Apps.clear();
  for (auto& app : idsApps) app->stopApp();
  idsApps.clear();
  for (auto& app : siApps) app->Stop();
  siApps.clear();
  cli->Stop();
  // Waits at most 10 seconds; a server that has not ended by then is logged and the shut-down goes
  // on.
  if (!cli->Join(std::chrono::seconds(10))) {
    CFGAGENT_LOG(LEVEL_WARN, "Cli server did not end in time");
  }
  dispatcher->UnregisterComponent(ComponentPtr(cache->GetL3Table()));
  observer->Unregister();
  // The dispatch loop ends with its queue; the work group then joins.
  dispatcher->Stop();
  StopWorkers();
  // Disarms the guard. Its function uses the store client and the queue through the pointers reset
  // below, so running it at the end of this function would reach through null.
  runtime.release = nullptr;
  profiler->Stop();
  profiler.reset();
  // Releases the command server, and with it the references its sources hold, before the state
  // cache it was built on.
  cli.reset();
  apps.reset();
  dispatcher.reset();
  observer.reset();
  cache.reset();
  corvane.reset();
  upm.reset();
  // Only after the profile service and the observer, which were both built on it.
  store.reset();
  queue.reset();
  // Server before health service, as it refers to the latter by bare pointer.
  server.reset();
  builder.reset();
  health.reset();
  return 0;
}

// The body is a parameter, so the handling of exceptions can be used with any function of this
// shape. A normal return value is passed on unchanged.
int RunRealizerd(int argc, char** argv, const std::function<int(int, char**)>& body) {
  try {
    return body(argc, argv);
  } catch (const std::bad_alloc&) {
    CFGAGENT_LOG(LEVEL_ERROR, "Failed to run realizerd");
    ::syslog(LOG_ERR, "CFGAGENT_ALLOC_FAIL : CfgAgent error: no memory!");
    // _Exit skips the destructors of statics and the flushing of streams, so the buffers are
    // written out by hand first.
    std::fflush(nullptr);
    std::cout.flush();
    // Ends the process here with status 1, while the other two handlers return -1 to the caller.
    std::_Exit(1);
  } catch (const std::exception& e) {
    CFGAGENT_LOG(LEVEL_ERROR, "Failed to run realizerd: %1", e.what());
    return -1;
  } catch (...) {
    // For thrown objects that are not std::exception and so have no text to log.
    CFGAGENT_LOG(LEVEL_ERROR, "Failed to run realizerd");
    return -1;
  }
}

}  // namespace CfgAgent
