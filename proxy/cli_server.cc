/*
 * Serves the command table on a Unix control socket from a thread of its own, using the Open
 * vSwitch unixctl library. Start launches the thread and waits until socket creation has succeeded
 * or failed; the thread then loops over run, wait and block until Stop clears running_ and wakes
 * it with a short-lived connection. The library calls the static Handle, which finds its server
 * and commands through two process-wide pointers. mutex_ guards the creation and destruction of
 * server_ against serving() and WakeServer.
 */
#include "proxy/cli_server.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <vector>

extern "C" {
#include "jsonrpc.h"
#include "openvswitch/poll-loop.h"
#include "unixctl.h"
}

#include "common/core/unix_socket.h"
#include "common/metrics/registry.h"
#include "proxy/proxy_log.h"

namespace ozn::OznProxy {

namespace {

// Handle is registered once per process without a context pointer, so these tell it which instance
// is serving.
std::atomic<CliServer*> g_current{nullptr};
std::atomic<CliCommands*> g_commands{nullptr};

// The unixctl layer installs its own handlers for these signals when it
// makes its first socket; the process's own must stay in force.
const std::vector<int> kKeptSignals = {SIGINT, SIGTERM, SIGHUP, SIGALRM, SIGSEGV, SIGUSR1};

// Returns 0 or an errno value. A bare file name has no parent folder and needs nothing made; the
// mode is set just when the folder is new, so an existing one keeps its own.
int PrepareFolder(const std::string& path) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) return 0;
  std::error_code error;
  if (std::filesystem::create_directories(folder, error)) {
    std::filesystem::permissions(folder, std::filesystem::perms(0750), error);
  }
  return std::filesystem::is_directory(folder) ? 0 : (error ? error.value() : ENOTDIR);
}

}  // namespace

CliServer::CliServer(metrics::MetricRegistry* registry, std::shared_ptr<ConfigManager> config,
                     CliStatusSources sources, std::string socketPath)
    : path_(std::move(socketPath)), commands_(std::move(config), std::move(sources)) {
  if (registry != nullptr) {
    received_ = metrics::Metric<metrics::UnitCounter>(*registry, "cli/msg/rx");
    sent_ = metrics::Metric<metrics::UnitCounter>(*registry, "cli/msg/tx");
    duration_ = metrics::Metric<metrics::LatencyCounter>(*registry, "cli/procedure/duration");
  }
}

CliServer::~CliServer() {
  try {
    Stop();
  } catch (...) {
  }
  if (thread_ && thread_->joinable()) thread_->detach();
  CliServer* self = this;
  // The exchange clears the pointer only if it still names this object, leaving a later server's
  // entry alone.
  g_current.compare_exchange_strong(self, nullptr);
}

void CliServer::Start() {
  PRX_LOG(OZN_INFO).put("CliServer: Starting");
  running_.store(true, std::memory_order_seq_cst);
  // The socket is made before Start returns: the library's signal handlers
  // are put back while nobody else sets any (the provider sets its stop
  // signals when it starts running).
  std::promise<void> created;
  std::future<void> done = created.get_future();
  thread_ = std::make_unique<std::thread>([this, &created] { RunServer(created); });
  // created lives on this stack frame and the thread holds a reference to it, so Start has to wait
  // here. It also returns when creation failed; serving() tells the two apart.
  done.wait();
}

void CliServer::Stop() {
  if (!running_.load(std::memory_order_seq_cst)) return;
  PRX_LOG(OZN_INFO).put("CliServer: Stopping");
  // The flag must fall before the wake-up, or the thread could test it too early and block again.
  running_.store(false, std::memory_order_seq_cst);
  WakeServer();
  if (thread_ && thread_->joinable()) thread_->join();
}

bool CliServer::serving() {
  std::lock_guard<std::mutex> lock(mutex_);
  return server_ != nullptr;
}

bool CliServer::CreateServer() {
  // The library writes replies with plain writes: a client gone before its
  // reply would otherwise end the process with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  std::lock_guard<std::mutex> lock(mutex_);
  int error = PrepareFolder(path_);
  // A path that is already served is reported as in use before the library is asked to make a
  // socket there.
  if (error == 0 && UnixSocketServed(path_)) error = EADDRINUSE;
  if (error == 0) {
    KeepSignalHandlers keep(kKeptSignals);
    unixctl_server* server = nullptr;
    error = unixctl_server_create(path_.c_str(), &server);
    // Mode 0600 leaves connecting to the socket's owner and root.
    if (error == 0 && ::chmod(path_.c_str(), 0600) != 0) {
      // errno is saved first because destroying the server may overwrite it.
      error = errno;
      unixctl_server_destroy(server);
    } else if (error == 0) {
      server_ = server;
    }
  }
  if (error != 0) {
    PRX_LOG(OZN_ERROR).tag("errorCode:PRX0802").put("CliServer: Cannot create corlet unixctl server: %s",
                                                    std::strerror(error));
    return false;
  }
  return true;
}

void CliServer::RunServer(std::promise<void>& created) {
  PRX_LOG(OZN_INFO).put("CliServer: Creating unixctl server");
  const bool made = CreateServer();
  // Set on success and failure alike, since Start would otherwise wait forever.
  created.set_value();
  if (!made) return;
  static std::once_flag once;
  // The library's command table is shared by the whole process, so a second CliServer must not
  // register the names again.
  std::call_once(once, [] {
    for (const CliCommand& c : CliCommandTable()) {
      unixctl_command_register(c.name, c.usage, c.arguments, c.arguments, &CliServer::Handle, nullptr);
    }
  });
  g_current.store(this);
  g_commands.store(&commands_);
  PRX_LOG(OZN_INFO).put("CliServer: Started");
  while (running_.load(std::memory_order_seq_cst)) {
    if (received_.get() != nullptr) ++*received_;
    {
      metrics::LatencyStopwatch watch(duration_.get());
      try {
        unixctl_server_run(server_);
      } catch (...) {
        PRX_LOG(OZN_ERROR).tag("errorCode:PRX0803").put("failed to process command");
      }
    }
    // This registers the server's descriptors with the poll loop; without it poll_block would not
    // wake for a client.
    unixctl_server_wait(server_);
    poll_block();
  }
  CliCommands* mine = &commands_;
  // The commands are withdrawn before the server goes, and again only if they are still this
  // object's.
  g_commands.compare_exchange_strong(mine, nullptr);
  std::lock_guard<std::mutex> lock(mutex_);
  unixctl_server_destroy(server_);
  server_ = nullptr;
  PRX_LOG(OZN_INFO).put("CliServer: Stopped");
}

// Connecting makes the listening socket readable, which ends poll_block; no command is sent. The
// lock keeps the serving thread from destroying the server meanwhile.
void CliServer::WakeServer() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (server_ == nullptr) return;
  jsonrpc* client = nullptr;
  if (unixctl_client_create(path_.c_str(), &client) != 0) {
    PRX_LOG(OZN_ERROR).tag("errorCode:PRX0804").put("CliServer: unixctl client create failed");
    return;
  }
  jsonrpc_close(client);
}

void CliServer::Handle(unixctl_conn* conn, int argc, const char* argv[], void*) {
  CliServer* server = g_current.load();
  CliCommands* commands = g_commands.load();
  CliCommands::Reply reply;
  // argv includes the command name, as Run expects. With no commands published the default reply
  // goes out, empty and uncounted, so the client still gets its answer.
  if (commands != nullptr) reply = commands->Run(std::vector<std::string>(argv, argv + argc));
  unixctl_command_reply(conn, reply.text.c_str());
  if (reply.counts && server != nullptr && server->sent_.get() != nullptr) ++*server->sent_;
}

}  // namespace ozn::OznProxy
