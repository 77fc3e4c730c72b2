/*
 * Keeps two Unix stream connections to the IDS engine, one for commands and one whose end of
 * stream shows that the engine went away. initialize starts two long-running work items:
 * connectProcess opens and greets both sockets, retrying until it has them, then tells the app;
 * monitorProcess watches the second socket and, when it ends, closes both and wakes the connector.
 * Commands pass through SendRecvMsg one at a time under sendLock_. Where locks nest, connectLock_
 * is taken before sendLock_ or sleepLock_.
 */
#include "agents/config/ids/ids_engine.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "agents/config/ids/ids_engine_reply.h"
#include "agents/config/ids/ids_log.h"
#include "agents/config/ids/ids_main.h"
#include "agents/config/runtime/work_group.h"

namespace CfgAgent {

namespace {

constexpr const char* kVersionRequest = "{ \"version\": \"0.1\" }";
// Counted in failed connects, not in passes: with both sockets down a pass fails twice, so about
// 150 passes go by between two log lines.
constexpr uint32_t kConnectLogEvery = 300;
constexpr auto kConnectRetry = std::chrono::seconds(1);
constexpr auto kMonitorIdle = std::chrono::seconds(5);
// Bounds how long a stop can go unnoticed in poll, which the condition variables do not wake.
constexpr int kMonitorPollMs = 200;

}  // namespace

IDSEngine::IDSEngine(IDSMain* app) : app_(app) {}

IDSEngine::~IDSEngine() {
  IDS_LOG(LEVEL_DEBUG, "ids: IDSEngine::%1: Invoked", "~IDSEngine");
  if (commandSock_.load() != -1) ::close(commandSock_.load());
  if (monitorSock_.load() != -1) ::close(monitorSock_.load());
}

void IDSEngine::initialize(const std::string& sockPath) {
  IDS_LOG(LEVEL_DEBUG, "ids: IDSEngine::%1: Invoked with sockPath %2", __func__, sockPath);
  sockPath_ = sockPath;
  running_.store(true);
  // The path and the running flag are set beforehand because the work items read them as soon as
  // they run. If the first cannot be posted, the second is not tried.
  if (!PostWorkItem(this, &IDSEngine::connectProcess) || !PostWorkItem(this, &IDSEngine::monitorProcess)) {
    IDS_LOG(LEVEL_ERROR, "ids: IDSEngine::%1: Failed to start the engine connection", __func__)
        .tag("errorCode:IDSERR_INTERNAL");
  }
}

void IDSEngine::stop() {
  {
    std::lock_guard<std::mutex> lock(sleepLock_);
    // Changed under sleepLock_, so that monitorProcess cannot test it and then miss the
    // notification.
    running_.store(false);
  }
  sleepCond_.notify_all();
  {
    // Under the connect lock, so that the connector cannot test running
    // and then miss the wake-up.
    std::lock_guard<std::mutex> lock(connectLock_);
  }
  connectCond_.notify_one();
}

// Waits for a setIdsConnected call in progress, which the connector makes with connectLock_ held;
// after this returns, the connector no longer calls the app.
void IDSEngine::detach() {
  std::lock_guard<std::mutex> lock(connectLock_);
  app_ = nullptr;
}

bool IDSEngine::SendRecvMsg(const std::string& request, std::string& reply) {
  std::lock_guard<std::mutex> lock(sendLock_);
  // The descriptor is read under the send lock, which ResetSockets also takes, so it is not closed
  // in the middle of an exchange.
  return SendRecvMsg(request, reply, commandSock_.load());
}

// With the send lock held by the caller (the command path) or by this call
// (a handshake).
bool IDSEngine::SendRecvMsg(const std::string& request, std::string& reply, int sock) {
  IDS_LOG(LEVEL_DEBUG, "ids: IDSEngine::%1: Invoked with request %2", "SendRecvMsg", request);
  if (sock == -1) {
    IDS_LOG(LEVEL_ERROR, "ids: IDSEngine::%1: Connection with IDS Engine not yet established", "SendRecvMsg")
        .tag("errorCode:IDSERR_INTERNAL");
    return false;
  }
  const ssize_t sent = ::send(sock, request.data(), request.size(), MSG_NOSIGNAL);
  if (sent < 0) {
    IDS_LOG(LEVEL_ERROR, "ids: IDSEngine::%1: Error sending request with IDS Engine %2", "SendRecvMsg",
            std::strerror(errno))
        .tag("errorCode:IDSERR_INTERNAL");
    return false;
  }
  // A short send counts as a failure; the rest of the request is not sent afterwards.
  if (static_cast<size_t>(sent) != request.size()) {
    IDS_LOG(LEVEL_ERROR, "ids: IDSEngine::%1: Unable to send complete request (%2) to IDS engine", "SendRecvMsg",
            static_cast<unsigned long>(request.size()))
        .tag("errorCode:IDSERR_INTERNAL");
    return false;
  }
  char buffer[kReadChunk];
  bool complete = false;
  while (!complete) {
    const ssize_t n = ::read(sock, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      IDS_LOG(LEVEL_ERROR, "ids: IDSEngine::%1: Error communicating with IDS Engine %2", "SendRecvMsg",
              std::strerror(errno))
          .tag("errorCode:IDSERR_INTERNAL");
      break;
    }
    const std::string chunk(buffer, static_cast<size_t>(n));
    IDS_LOG(LEVEL_DEBUG, "ids: IDSEngine::%1: read returned len: %2, buf: %3", "SendRecvMsg", static_cast<long>(n),
            chunk);
    if (n == 0) {
      IDS_LOG(LEVEL_DEBUG, "ids: IDSEngine::%1: Received EOF (ret = 0)", "SendRecvMsg");
      break;
    }
    // Appends, so the caller should pass an empty string: text already there would be judged as
    // part of the answer. If the stream ends early, the partial text stays in reply and the result
    // is false.
    reply += chunk;
    complete = ResponseComplete(reply);
  }
  IDS_LOG(LEVEL_DEBUG, "ids: IDSEngine::%1: Returning with response %2", "SendRecvMsg", reply);
  return complete;
}

int IDSEngine::setupSocket() {
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    IDS_LOG(LEVEL_ERROR, "ids: IDSEngine::%1: Could not create socket %2", __func__, std::strerror(errno))
        .tag("errorCode:IDSERR_INTERNAL");
    return -1;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  int rc = -1;
  // A longer path would name another socket once cut to the field's size.
  if (sockPath_.size() < sizeof address.sun_path) {
    // The extra byte is the terminating zero. On Linux sun_path has 108 bytes, so a path of 107
    // characters still fits and one of 108 is refused.
    std::memcpy(address.sun_path, sockPath_.c_str(), sockPath_.size() + 1);
    rc = ::connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } else {
    errno = ENAMETOOLONG;
  }
  if (rc != 0) {
    if (connectFailures_++ % kConnectLogEvery == 0) {
      IDS_LOG(LEVEL_ERROR, "ids: IDSEngine::%1: Could not connect to IDS engine %2", __func__, std::strerror(errno))
          .tag("errorCode:IDSERR_INTERNAL");
    }
    ::close(sock);
    return -1;
  }
  std::string reply;
  bool exchanged = false;
  {
    std::lock_guard<std::mutex> lock(sendLock_);
    exchanged = SendRecvMsg(kVersionRequest, reply, sock);
  }
  // The socket is handed out only after the engine has answered the version request with a reply
  // that ParseResponse accepts.
  if (!exchanged || !ParseResponse(reply)) {
    IDS_LOG(LEVEL_ERROR, exchanged ? "ids: IDSEngine::%1: Received error from IDS engine"
                                   : "ids: IDSEngine::%1: Failed to send version msg to IDS engine",
            __func__)
        .tag("errorCode:IDSERR_INTERNAL");
    ::close(sock);
    return -1;
  }
  return sock;
}

bool IDSEngine::setupUnixSockets() {
  // A socket that is already up is kept, so a retry opens just the missing one; a failed setup
  // stores -1 again and leaves the slot open for the next pass.
  if (commandSock_.load() == -1) commandSock_.store(setupSocket());
  if (monitorSock_.load() == -1) monitorSock_.store(setupSocket());
  return connected();
}

void IDSEngine::connectProcess() {
  IDS_LOG(LEVEL_DEBUG, "ids: IDSEngine::%1: Invoked", __func__);
  std::unique_lock<std::mutex> lock(connectLock_);
  while (running_.load()) {
    if (connected()) {
      // Releases connectLock_ while waiting, which lets ResetSockets, stop and detach in. A
      // spurious wake-up does no harm, as the loop tests everything again.
      connectCond_.wait(lock);
      continue;
    }
    if (!setupUnixSockets()) {
      connectCond_.wait_for(lock, kConnectRetry, [this] { return !running_.load(); });
      continue;
    }
    {
      // The monitor socket was stored without this lock. Taking it once makes sure monitorProcess
      // is either before its test or already waiting, so the notification is not lost.
      std::lock_guard<std::mutex> sleeping(sleepLock_);
    }
    sleepCond_.notify_all();
    // Runs with connectLock_ held, so the app must not call stop, detach or ResetSockets from it
    // on this thread: the mutex is not recursive.
    if (app_ != nullptr) app_->setIdsConnected();
  }
}

void IDSEngine::monitorProcess() {
  IDS_LOG(LEVEL_DEBUG, "ids: IDSEngine::%1: Invoked", __func__);
  while (running_.load()) {
    const int sock = monitorSock_.load();
    if (sock == -1) {
      IDS_LOG(LEVEL_DEBUG, "ids: IDSEngine::%1: Monitor socket not yet connected - sleeping", __func__);
      std::unique_lock<std::mutex> lock(sleepLock_);
      sleepCond_.wait_for(lock, kMonitorIdle, [this] { return !running_.load() || monitorSock_.load() != -1; });
      continue;
    }
    pollfd watch{sock, POLLIN, 0};
    const int ready = ::poll(&watch, 1, kMonitorPollMs);
    if (ready < 0) {
      if (errno != EINTR) {
        IDS_LOG(LEVEL_ERROR, "ids: IDSEngine::%1: Error listening on monitor socket %2", __func__,
                std::strerror(errno))
            .tag("errorCode:IDSERR_INTERNAL");
      }
      continue;
    }
    if (ready == 0) continue;
    char buffer[kReadChunk];
    // Zero is the peer's orderly close; bytes that do arrive are read and dropped. MSG_DONTWAIT
    // keeps the loop from blocking here, where it could not see a stop.
    if (::recv(sock, buffer, sizeof buffer, MSG_DONTWAIT) != 0) continue;
    IDS_LOG(LEVEL_INFO, "ids: IDSEngine::%1: Detected IDS Engine restart. Re-establishing communication", __func__);
    ResetSockets();
  }
}

void IDSEngine::ResetSockets() {
  {
    // The same order as in the connector, which holds connectLock_ while setupSocket takes
    // sendLock_; the reverse could deadlock.
    std::lock_guard<std::mutex> connect(connectLock_);
    std::lock_guard<std::mutex> send(sendLock_);
    for (std::atomic<int>* sock : {&commandSock_, &monitorSock_}) {
      // The slot reads -1 before the descriptor is closed, so no later load picks up a number the
      // system may already have given to another file.
      const int fd = sock->exchange(-1);
      if (fd != -1) ::close(fd);
    }
  }
  // Sent after both locks are released, so the woken connector can go straight on to open and
  // greet the sockets again.
  connectCond_.notify_one();
}

}  // namespace CfgAgent
