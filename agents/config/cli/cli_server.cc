/*
 * Runs the agent's command socket: a static table maps command names to static handlers, and one
 * thread drives the unixctl loop that calls them. Start registers the table, publishes the object
 * in g_current, creates the socket and hands the loop to RunServer, which destroys the server when
 * it leaves. Handlers are plain functions without an object, so state reaches them through
 * Current() or through library variables. Shutdown goes Stop, which clears running_ and connects
 * once to the socket to end the poll, then Join, which waits for ended_.
 */
#include "agents/config/cli/cli_server.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

extern "C" {
#include "jsonrpc.h"
#include "openvswitch/poll-loop.h"
#include "unixctl.h"
}

#include "agents/config/cli/cli_util.h"
#include "agents/config/cli/dfw_cli_util.h"
#include "agents/config/cli/host_cli_util.h"
#include "agents/config/cli/ids_cli_util.h"
#include "agents/config/cli/si_cli_util.h"
#include "agents/config/common/folders.h"
#include "agents/config/runtime/logger.h"
#include "common/core/unix_socket.h"
#include "common/logging/logger.h"
#include "common/metrics/library_log_level.h"
#include "rpc/core/library_log_level.h"
#include "rpc/net/library_log_level.h"
#include "store/client/library_log_level.h"

namespace CfgAgent {

// The constructor writes the path here and WakeServer reads it back when it connects as a client.
std::string CliServer::_cliSock;

namespace {

using ::ozn::KeepSignalHandlers;
using ::ozn::UnixSocketServed;

// Start stores into it and the destructor clears it, while handlers read it on the server thread;
// hence the atomic.
std::atomic<CliServer*> g_current{nullptr};

// The unixctl layer installs its own handlers for these signals when it
// makes its first socket; the process's own must stay in force.
const std::vector<int> kKeptSignals = {SIGINT, SIGTERM, SIGHUP, SIGALRM, SIGSEGV};

using LevelVariable = int32_t;

// One library's level variable with the texts for its commands, so the metrics, net, rpc and
// velkDb pairs share SetLibraryLevel and GetLibraryLevel. A further library needs one more
// constant, two thin handlers and two table rows.
struct LibraryLevel {
  // Points at the library's own global, so a store changes the level for the whole process.
  LevelVariable* variable;
  // Log format taking the old level as %1 and the requested text as %2.
  const char* setRecord;
  // Ends just before the old level; SetLibraryLevel appends that level, " to ", the argument and
  // the outcome.
  const char* setReply;
  const char* getRecord;
  const char* getReply;
};

const LibraryLevel kMetrics{&ozn::metrics::library_log_level, "CliServer: setting metrics log level from %1 to %2",
                            "Setting cfgagent metrics logging level from ", "CliServer: getting metrics log level %1",
                            "Current cfgagent metrics logging level is: "};
const LibraryLevel kNet{&ozn::net::library_log_level, "CliServer: setting net log level from %1 to %2",
                        "Setting cfgagent net logging level from ", "CliServer: getting net log level %1",
                        "Current cfgagent net logging level is: "};
const LibraryLevel kRpc{&ozn::rpc::library_log_level, "CliServer: setting rpc log level from %1 to %2",
                        "Setting cfgagent rpc logging level from ", "CliServer: getting rpc log level %1",
                        "Current cfgagent rpc logging level is: "};
const LibraryLevel kVelkDb{&ozn::velkdb::library_log_level, "CliServer: setting velkDb log level from %1 to %2",
                           "Setting cfgagent velkDb logging level from ", "CliServer: getting velkDb log level %1",
                           "Current cfgagent velkDb logging level is: "};

// Reads the old level before storing, since both the log record and the reply quote it. With old
// level X and argument Y, the kNet reply is "Setting cfgagent net logging level from X to Y
// successfully".
void SetLibraryLevel(const LibraryLevel& lib, unixctl_conn* conn, const char* argument) {
  std::string old = LogLevelToString(ozn::LoadLogLevel(*lib.variable));
  // Logged before the argument is parsed, so a request with an unknown level name leaves a record
  // too.
  CFGAGENT_LOG(LEVEL_INFO, lib.setRecord, old, argument);
  int level = LogLevelFromString(argument);
  // -1 marks text that names no level: the variable keeps its value and the reply ends in "
  // failed".
  if (level != -1) ozn::StoreLogLevel(*lib.variable, level);
  CliServer::SendReply(conn, std::string(lib.setReply) + old + " to " + argument +
                                 (level != -1 ? " successfully" : " failed"));
}

void GetLibraryLevel(const LibraryLevel& lib, unixctl_conn* conn) {
  std::string current = LogLevelToString(ozn::LoadLogLevel(*lib.variable));
  CFGAGENT_LOG(LEVEL_INFO, lib.getRecord, current);
  CliServer::SendReply(conn, lib.getReply + current);
}

struct Command {
  const char* name;
  const char* usage;
  // Both bounds count arguments after the command name, while argc and argv include it. A row with
  // 1 and 2, such as dfw/rules, gives its handler argc 2 or 3, with the first argument in argv[1].
  int min;
  int max;
  // A C function pointer, which is why the handlers are static members. The registration passes
  // null as aux, so they cannot get a server from it.
  unixctl_cb_func* handler;
};

// Registration order of the command table.
const Command kCommands[] = {
    {"cfgagent/set/loglevel", "LOG_LEVEL", 1, 1, &CliServer::SetLogLevel},
    {"cfgagent/get/loglevel", "", 0, 0, &CliServer::GetLogLevel},
    {"cfgagent/set-metrics/loglevel", "LOG_LEVEL", 1, 1, &CliServer::SetMetricsLogLevel},
    {"cfgagent/get-metrics/loglevel", "", 0, 0, &CliServer::GetMetricsLogLevel},
    {"cfgagent/set-net/loglevel", "LOG_LEVEL", 1, 1, &CliServer::SetNetLogLevel},
    {"cfgagent/get-net/loglevel", "", 0, 0, &CliServer::GetNetLogLevel},
    {"cfgagent/set-rpc/loglevel", "LOG_LEVEL", 1, 1, &CliServer::SetRpcLogLevel},
    {"cfgagent/get-rpc/loglevel", "", 0, 0, &CliServer::GetRpcLogLevel},
    {"cfgagent/set-velkdb/loglevel", "LOG_LEVEL", 1, 1, &CliServer::SetVelkDbLogLevel},
    {"cfgagent/get-velkdb/loglevel", "", 0, 0, &CliServer::GetVelkDbLogLevel},
    {"cfgagent/config/local", "", 0, 0, &CliServer::GetLocalConfigCacheTable},
    {"cfgagent/config/remote", "", 0, 0, &CliServer::GetRemoteConfigCacheTable},
    {"cfgagent/config/lswitch", "", 0, 0, &CliServer::GetRemoteLogicalSwitchConfig},
    {"cfgagent/config/lport", "", 0, 0, &CliServer::GetRemoteLogicalPortConfig},
    {"cfgagent/config/tnode", "", 0, 0, &CliServer::GetRemoteTransportNodeConfig},
    {"cfgagent/config/bcluster", "", 0, 0, &CliServer::GetRemoteBridgeClusterConfig},
    {"cfgagent/config/mirror", "", 0, 0, &CliServer::GetRemoteMirrorConfig},
    {"cfgagent/config/ipfix", "", 0, 0, &CliServer::GetRemoteIpfixConfig},
    {"cfgagent/config/profile", "", 0, 0, &CliServer::GetRemoteProfileConfig},
    {"cfgagent/config/grelation", "", 0, 0, &CliServer::GetRemoteGroupRelationConfig},
    {"cfgagent/config/container", "", 0, 0, &CliServer::GetRemoteContainerConfig},
    {"cfgagent/l2/local", "", 0, 0, &CliServer::GetLocalL2CacheTable},
    {"cfgagent/l2/remote", "", 0, 0, &CliServer::GetRemoteL2CacheTable},
    {"cfgagent/l3/remote", "", 0, 0, &CliServer::GetRemoteL3CacheTable},
    {"cfgagent/cache/table", "", 0, 0, &CliServer::GetCacheTable},
    {"cfgagent/cache/size", "", 0, 0, &CliServer::GetCacheTableSize},
    {"cfgagent/lport/status", "", 0, 0, &CliServer::GetLogicalPortList},
    {"cfgagent/config/lsportlist", "", 0, 0, &CliServer::GetLocalLogicalSwitchPortList},
    {"cfgagent/config/uplink", "", 0, 0, &CliServer::GetUplinkCache},
    {"cfgagent/l2/routingdomain", "", 0, 0, &CliServer::GetRoutingDomains},
    {"cfgagent/config/corvanehxk", "", 0, 0, &CliServer::GetCorvaneHxknicConfig},
    {"cfgagent/bfd", "", 0, 0, &CliServer::GetBFDTable},
    {"cfgagent/ipfix-switch/profile/all", "", 0, 0, &CliServer::GetIpfixTable},
    {"cfgagent/ipfix-switch/profile/lport", "NODE_UUID", 1, 1, &CliServer::GetIpfixProfileByLSP},
    {"cfgagent/statecache/logicalswitches", "", 0, 0, &HostCliUtil::GetLogicalSwitches},
    {"cfgagent/statecache/logicalswitch", "", 2, 2, &HostCliUtil::GetLogicalSwitch},
    {"cfgagent/statecache/L2arp", "", 1, 1, &HostCliUtil::GetLSArpTable},
    {"cfgagent/statecache/L2mac", "", 1, 1, &HostCliUtil::GetLSMacTable},
    {"cfgagent/statecache/L2vtep", "", 1, 1, &HostCliUtil::GetLSVtepTable},
    {"cfgagent/statecache/L2ND", "", 1, 1, &HostCliUtil::GetLSNDTable},
    {"cfgagent/statecache/routing-domains", "", 0, 0, &HostCliUtil::GetRoutingDomains},
    {"cfgagent/statecache/routing-domain-uuid", "", 1, 1, &HostCliUtil::GetRoutingDomainUuid},
    {"cfgagent/statecache/dr-vtep", "", 0, 0, &HostCliUtil::GetLocalDRVtep},
    {"ids/get/status", "", 0, 0, &IdsCliUtil::GetStatus},
    {"ids/get/engine/status", "", 0, 0, &IdsCliUtil::GetEngineStatus},
    {"ids/get/profiles", "", 0, 0, &IdsCliUtil::GetProfiles},
    {"ids/get/engine/profiles", "", 0, 0, &IdsCliUtil::GetEngineProfiles},
    {"ids/dump/profiles", "", 0, 1, &IdsCliUtil::DumpProfile},
    {"ids/dump/signatures", "", 0, 0, &IdsCliUtil::DumpSignatures},
    {"ids/get/loglevel", "", 0, 0, &IdsCliUtil::GetLogLevel},
    {"ids/get/engine/loglevel", "", 0, 0, &IdsCliUtil::GetEngineLogLevel},
    {"ids/set/loglevel", "LOG_LEVEL", 1, 1, &IdsCliUtil::SetLogLevel},
    {"ids/set/engine/loglevel", "LOG_LEVEL", 1, 1, &IdsCliUtil::SetEngineLogLevel},
    {"ids/get/engine/alertlog", "", 0, 0, &IdsCliUtil::GetEngineAlertLog},
    {"ids/set/engine/alertlog", "enable/disable", 1, 1, &IdsCliUtil::SetEngineAlertLog},
    {"ids/get/engine/syslogstatus", "", 0, 0, &IdsCliUtil::GetSyslogStatus},
    {"ids/set/engine/syslogstatus", "enable/disable", 1, 1, &IdsCliUtil::SetSyslogStatus},
    {"ids/get/engine/globalstats", "", 0, 0, &IdsCliUtil::GetEngineGlobalStats},
    {"ids/get/engine/profilestats", "", 1, 1, &IdsCliUtil::GetEngineProfileStats},
    {"dfw/vif", "", 0, 1, &DfwCliUtil::GetVifs},
    {"dfw/exclude", "", 0, 1, &DfwCliUtil::GetExcludeList},
    {"dfw/switch", "", 0, 1, &DfwCliUtil::GetFirewallStatus},
    {"dfw/rules", "", 1, 2, &DfwCliUtil::GetRules},
    {"dfw/addrsets", "", 1, 2, &DfwCliUtil::GetAddrsets},
    {"dfw/profiles", "", 1, 2, &DfwCliUtil::GetProfiles},
    {"dfw/vifcontainers", "[all|<vif>]", 1, 2, &DfwCliUtil::GetVIFContainers},
    {"dfw/containers", "", 0, 0, &DfwCliUtil::GetContainers},
    {"dfw/counters", "", 0, 0, &DfwCliUtil::GetCounters},
    {"si/get-ordered-service-paths", "", 1, 2, &SiCliUtil::GetOrderedServicePaths},
    {"si/get-selected-service-path", "", 1, 1, &SiCliUtil::GetSelectedServicePath},
};

}  // namespace

// Keeps references to the three tables and not to the state cache itself. The cache is
// dereferenced in the initializers, so it must not be null.
CliServer::CliServer(const boost::intrusive_ptr<StateCache>& stateCache, const std::string& socketPath)
    : path_(socketPath),
      configTable_(stateCache->GetConfigTable()),
      l2Table_(stateCache->GetL2Table()),
      l3Table_(stateCache->GetL3Table()) {
  _cliSock = socketPath;
  CFGAGENT_LOG(LEVEL_INFO, "cfgagent cli socket %1", path_);
}

CliServer::~CliServer() {
  CliServer* self = this;
  // Clears the pointer only while it still names this object: if server B started after A,
  // destroying A leaves B published.
  g_current.compare_exchange_strong(self, nullptr);
  if (thread_ && thread_->joinable()) {
    // The server thread holds a reference to this object, so the last release can happen on that
    // very thread as it finishes. A thread cannot join itself, and destroying a joinable
    // std::thread ends the process, so it is detached instead.
    if (thread_->get_id() == std::this_thread::get_id()) {
      thread_->detach();
    } else {
      thread_->join();
    }
  }
  // Released after the command loop has ended. Doing it here lets the tables go before the
  // applications and sources_; plain member destruction would drop those first.
  l3Table_.reset();
  l2Table_.reset();
  configTable_.reset();
}

CliServer* CliServer::Current() { return g_current.load(); }

void CliServer::RegisterCommands() {
  static std::once_flag once;
  // A second Start in the same process skips the loop; the handlers registered earlier then serve
  // the new object through g_current.
  std::call_once(once, [] {
    for (const Command& c : kCommands) unixctl_command_register(c.name, c.usage, c.min, c.max, c.handler, nullptr);
  });
}

bool CliServer::PrepareDirectory() {
  size_t slash = path_.rfind('/');
  // No folder to create for a bare name or a file directly under the root: "/cli" has its last
  // slash at 0. The default path has it at 25, which gives "/var/run/talvor/realizerd".
  if (slash == std::string::npos || slash == 0) return true;
  return Common::MakeFolder(path_.substr(0, slash), 0750);
}

void CliServer::Start() {
  // The library writes replies with plain writes: a client gone before its
  // reply would otherwise end the process with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  RegisterCommands();
  // Published before the thread exists, so a handler run by that thread finds a server in
  // Current().
  g_current.store(this);
  int error = 0;
  // Falls back to ENOENT because a zero here would read as success in the checks that follow.
  if (!PrepareDirectory()) error = errno ? errno : ENOENT;
  // Tested before creation, so a path that is already being served ends as EADDRINUSE and no
  // server is created on it.
  if (error == 0 && UnixSocketServed(path_)) error = EADDRINUSE;
  if (error == 0) {
    // Scoped to this block so that it spans the creation call, where the library makes its socket.
    KeepSignalHandlers keep(kKeptSignals);
    unixctl_server* server = nullptr;
    error = unixctl_server_create(path_.c_str(), &server);
    server_ = error == 0 ? server : nullptr;
  }
  // On failure thread_ stays null, so a later Join returns true at once.
  if (error != 0) {
    CFGAGENT_LOG(LEVEL_ERROR, "Cannot create tobrin unixctl server: %1", std::strerror(error))
        .tag("errorCode:LCP00701");
    return;
  }
  ::chmod(path_.c_str(), 0600);
  running_ = true;
  // The lambda's copy of this reference keeps the object alive until RunServer has returned, even
  // if the owner lets go earlier.
  boost::intrusive_ptr<CliServer> self(this);
  thread_ = std::make_unique<std::thread>([self] { self->RunServer(); });
  CFGAGENT_LOG(LEVEL_INFO, "Start running cli server");
}

// Body of the server thread. Each round handles what is pending, checks running_, then registers
// what to wait for and sleeps.
void CliServer::RunServer() {
  running_.store(true, std::memory_order_seq_cst);
  for (;;) {
    try {
      unixctl_server_run(server_);
    } catch (...) {
      CFGAGENT_LOG(LEVEL_ERROR, "failed to process command").tag("errorCode:LCP00703");
    }
    // Checked after the run and before the sleep, so the connection made by WakeServer ends the
    // loop in the same round that picks it up.
    if (!running_.load(std::memory_order_seq_cst)) break;
    // poll_block forgets its registrations when it returns, so the server has to register again
    // before each sleep.
    unixctl_server_wait(server_);
    poll_block();
  }
  // Destroyed on the thread that ran it, once no further command can be processed.
  unixctl_server_destroy(server_);
  server_ = nullptr;
  CFGAGENT_LOG(LEVEL_INFO, "Cli server terminated");
  // Set last: Join takes it as the sign that the server is gone and that joining the thread will
  // be brief.
  ended_ = true;
}

void CliServer::Stop() {
  // Cleared before the wake-up. In the other order the thread could wake, still see true and go
  // back to sleep.
  running_.store(false, std::memory_order_seq_cst);
  WakeServer();
}

// std::thread has no timed join, so this polls ended_ every 10 ms and joins once it is set. A
// timeout of 25 ms sleeps about three times and returns after roughly 30 ms. Zero or less just
// reports the present state. After false the thread is still running and Join may be called again.
bool CliServer::Join(std::chrono::milliseconds timeout) {
  if (!thread_) return true;
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!ended_ && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended_) return false;
  // Not joinable after an earlier successful Join, so repeated calls still return true.
  if (thread_->joinable()) thread_->join();
  return true;
}

// Connecting is enough to make the listening socket ready and end poll_block; no request is sent.
// If the connection fails, the thread notices the cleared running_ only when something else wakes
// it.
void CliServer::WakeServer() {
  jsonrpc* client = nullptr;
  if (unixctl_client_create(_cliSock.c_str(), &client) != 0) {
    CFGAGENT_LOG(LEVEL_ERROR, "unixctl client create failed").tag("errorCode:LCP00115");
    return;
  }
  jsonrpc_close(client);
}

// Answers the command and so completes it: a handler calls this once per request. The text passes
// as a C string, so it would end at an embedded zero byte.
void CliServer::SendReply(unixctl_conn* conn, const std::string& text) { unixctl_command_reply(conn, text.c_str()); }

// The agent's own level goes through its logger helpers instead of a LibraryLevel; a refused name
// is reported as " failed". argv[1] is present because the table demands exactly one argument.
void CliServer::SetLogLevel(unixctl_conn* conn, int, const char* argv[], void*) {
  std::string old = GetAgentLogLevel();
  CFGAGENT_LOG(LEVEL_INFO, "CliServer: setting log level from %1 to %2", old, argv[1]);
  bool ok = SetAgentLogLevel(argv[1]);
  SendReply(conn, "Setting cfgagent logging level from " + old + " to " + argv[1] + (ok ? " successfully" : " failed"));
}

void CliServer::GetLogLevel(unixctl_conn* conn, int, const char*[], void* aux) {
  std::string current = GetAgentLogLevel();
  // Logs the address of the published server in the aux position, since the registered aux is
  // null.
  CFGAGENT_LOG(LEVEL_INFO, "CliServer: getting log level %1 aux %2", current, static_cast<const void*>(Current()));
  SendReply(conn, "Current cfgagent logging level is: " + current);
}

// This and the handlers below only bind a command to its LibraryLevel; the setters rely on the
// table's 1, 1 bounds for argv[1].
void CliServer::SetMetricsLogLevel(unixctl_conn* conn, int, const char* argv[], void*) {
  SetLibraryLevel(kMetrics, conn, argv[1]);
}
void CliServer::GetMetricsLogLevel(unixctl_conn* conn, int, const char*[], void*) { GetLibraryLevel(kMetrics, conn); }
void CliServer::SetNetLogLevel(unixctl_conn* conn, int, const char* argv[], void*) {
  SetLibraryLevel(kNet, conn, argv[1]);
}
void CliServer::GetNetLogLevel(unixctl_conn* conn, int, const char*[], void*) { GetLibraryLevel(kNet, conn); }
void CliServer::SetRpcLogLevel(unixctl_conn* conn, int, const char* argv[], void*) {
  SetLibraryLevel(kRpc, conn, argv[1]);
}
void CliServer::GetRpcLogLevel(unixctl_conn* conn, int, const char*[], void*) { GetLibraryLevel(kRpc, conn); }
void CliServer::SetVelkDbLogLevel(unixctl_conn* conn, int, const char* argv[], void*) {
  SetLibraryLevel(kVelkDb, conn, argv[1]);
}
void CliServer::GetVelkDbLogLevel(unixctl_conn* conn, int, const char*[], void*) { GetLibraryLevel(kVelkDb, conn); }

}  // namespace CfgAgent
