// The agent server's endpoints and the calls the host makes of its agents.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "platform/hxk/host.h"
#include "platform/hxkpktfil/server_impl.h"

namespace hxk::pktfil {

namespace {

// Opens the endpoints agents connect to, keeps the list of connections, and turns the host's calls
// into messages to a named agent. One acceptor thread polls the listeners, adds a connection for
// an accepted socket and clears away finished ones; a connection then runs on its own reader
// thread. Host calls look an agent up by name under `mu`, release the lock, and send or wait
// through the shared pointer they got. Start launches the acceptor last and the destructor stops
// it first, so neither setup nor teardown runs alongside new arrivals.
constexpr int kReapEveryMs = 200;
constexpr int kBacklog = 16;
constexpr uint32_t kMaxFilterSlots = 32768;  // two generations of ids at least

int ListenUnix(const std::string& path, std::string* error) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path needs room for its NUL as well: with Linux's 108-byte sun_path, 107 characters fit
  // and 108 are refused.
  if (path.size() >= sizeof sa.sun_path) {
    *error = "gricom path too long: " + path;
    return -1;
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  ::unlink(path.c_str());
  // The old socket file had to go first, since bind fails on a path that exists. The mode is
  // narrowed before listen because a connect is refused until then, so no peer arrives under the
  // mode the umask gave. The error text is built before close, which could change errno.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
      ::listen(fd, kBacklog) != 0) {
    *error = path + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

int ListenTcp(const std::string& address, uint16_t port, uint16_t* bound, std::string* error) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // Only a dotted numeric address passes; a host name is refused. No socket exists yet, so there
  // is nothing to close.
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    *error = "not an IPv4 address: " + address;
    return -1;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // SO_REUSEADDR lets a restarted server bind while old connections on the port are still in
  // TIME_WAIT. The chain may have failed at socket itself, hence the check of fd before close.
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, kBacklog) != 0) {
    *error = address + ":" + std::to_string(port) + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  // With port 0 the kernel picks a free port, so the real number is read back for the caller.
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *bound = ntohs(sa.sin_port);
  return fd;
}

// Peers of the gricom endpoint run as the host's user or as root.
bool PeerAllowed(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel supplies these credentials, not the peer. If they cannot be read, the answer is no.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == 0 || cred.uid == ::getuid();
}

// Clearing the lowest set bit leaves zero only for a power of two: 16 & 15 is 0, but 12 & 11 is 8.
// Zero is excluded separately.
bool PowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

HXK_ReturnStatus FromAgentStatus(uint32_t s) {
  switch (s) {
    case PKTFIL_OK: return HXK_OK;
    case PKTFIL_NOT_FOUND: return HXK_NOT_FOUND;
    case PKTFIL_PROTOCOL_ERROR: return HXK_LIMIT_EXCEEDED;  // what it saved does not fit a message
    case PKTFIL_BAD_PARAM: return HXK_BAD_PARAM;
    case PKTFIL_NOT_SUPPORTED: return HXK_NOT_SUPPORTED;
    default: return HXK_FAILURE;
  }
}

}  // namespace

void AgentServer::Impl::AcceptLoop() {
  hxk::Host::Scope scope(*host);
  for (;;) {
    // poll skips a descriptor of -1 and leaves its revents at 0, so an endpoint that was not
    // opened needs no case of its own.
    pollfd p[3] = {{stopFd, POLLIN, 0}, {unixFd, POLLIN, 0}, {tcpFd, POLLIN, 0}};
    // The timeout makes the loop reach Reap even when nobody connects. After EINTR the revents are
    // still the zeros set above, so that round only reaps.
    int n = ::poll(p, 3, kReapEveryMs);
    if (n < 0 && errno != EINTR) break;
    if (p[0].revents) break;
    if (p[1].revents & POLLIN) Accept(unixFd);
    if (p[2].revents & POLLIN) Accept(tcpFd);
    Reap(false);
  }
}

void AgentServer::Impl::Accept(int listener) {
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  if (listener == unixFd && !PeerAllowed(fd)) {
    ::close(fd);
    return;
  }
  std::shared_ptr<Conn> c;
  {
    std::lock_guard<std::mutex> g(mu);
    // Finished connections count against the limit until Reap removes them. An agent over the
    // limit is closed without a greeting.
    if (conns.size() >= config.maxAgents) {
      ::close(fd);
      return;
    }
    c = std::make_shared<Conn>(this, fd);
    conns.push_back(c);
  }
  // Started outside `mu`, once the list holds it. Start needs a shared pointer to exist already,
  // because the reader thread keeps one to itself.
  c->Start();
}

// Takes connections off the list under `mu` and ends them after releasing it. A reader may need
// `mu` to finish its registration, so joining it with the lock held could deadlock.
void AgentServer::Impl::Reap(bool all) {
  std::vector<std::shared_ptr<Conn>> done;
  {
    std::lock_guard<std::mutex> g(mu);
    for (auto it = conns.begin(); it != conns.end();) {
      if (all || (*it)->Finished()) {
        done.push_back(*it);
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : done) {
    // A finished reader has done its teardown, so its join is short. With `all` set, the shutdown
    // is what wakes a reader still blocked in recv.
    c->Shutdown();
    c->Join();
  }
}

// The shared pointer keeps the connection object alive while a caller waits for a reply, even if
// Reap drops it from the list meanwhile.
std::shared_ptr<Conn> AgentServer::Impl::Agent(const std::string& name) const {
  std::lock_guard<std::mutex> g(mu);
  for (auto& c : conns)
    if (c->registered() && !c->Finished() && c->name() == name) return c;
  return nullptr;
}

std::shared_ptr<Conn> AgentServer::Impl::ByRegistration(uint64_t id) const {
  std::lock_guard<std::mutex> g(mu);
  for (auto& c : conns)
    if (c->registered() && !c->Finished() && c->registrationId() == id) return c;
  return nullptr;
}

// The low 16 bits are a counter and the rest is random, so an id cannot repeat within 65,536
// registrations: the first ends in 0001, the next in 0002. It takes `mu`, so a caller must not
// hold that lock.
uint64_t AgentServer::Impl::NewRegistrationId() {
  // Not guessable from the outside: it is half of the faulter token.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard<std::mutex> g(mu);
  return (rng() & ~0xffffull) | (++nextRegistration & 0xffff);
}

AgentServer::AgentServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<AgentServer> AgentServer::Start(hxk::Host& host, const AgentServerConfig& config,
                                                std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  // Agents find a filter by masking its id with slots - 1, which works only for a power of two.
  if (!PowerOfTwo(config.filterSlots) || config.filterSlots > kMaxFilterSlots || config.maxMessage < 4096) {
    *error = "filter slots must be a power of two up to 32768, messages at least 4096 bytes";
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->host = &host;
  impl->config = config;
  impl->stopFd = ::eventfd(0, EFD_CLOEXEC);
  // The server owns the Impl from here on, so each early return below runs the destructor, which
  // releases what was opened so far.
  std::unique_ptr<AgentServer> server(new AgentServer(std::move(impl)));
  Impl& s = *server->impl_;
  if (config.gricomPort != 0) {
    // The results of the mkdir calls are not checked: existing directories are normal, and a path
    // that cannot be used makes bind fail with its own error.
    const std::string dir = host.config().root.string() + "/gricom";
    ::mkdir(dir.c_str(), 0700);
    ::mkdir((dir + "/2").c_str(), 0700);
    s.gricomPath = dir + "/2/" + std::to_string(config.gricomPort);
    if ((s.unixFd = ListenUnix(s.gricomPath, error)) < 0) return nullptr;
  }
  if (!config.tcpAddress.empty() &&
      (s.tcpFd = ListenTcp(config.tcpAddress, config.tcpPort, &s.tcpPort, error)) < 0)
    return nullptr;
  if (!config.klibDevice.empty()) {
    hxk::Host::Scope scope(host);
    if (StartKlibDevice(&s) != HXK_OK) {
      *error = "cannot register device " + config.klibDevice;
      return nullptr;
    }
  }
  for (uint32_t i = 0; i < config.shmDevices; ++i) {
    hxk::Host::Scope scope(host);
    s.shmDevices.push_back(std::make_unique<ShmDevice>(&s, i, config.shmFormat));
    if (s.shmDevices.back()->Start() != HXK_OK) {
      *error = "cannot make ring device " + std::to_string(i);
      return nullptr;
    }
  }
  // Last, when the fields the loop reads are set. The reference stays valid after the return
  // because the Impl lives on the heap, not inside the returned pointer.
  s.acceptor = std::thread([&s] { s.AcceptLoop(); });
  return server;
}

AgentServer::~AgentServer() {
  Impl& s = *impl_;
  // Not joinable means Start gave up before launching the thread. Otherwise the eventfd write
  // wakes poll at once, and after the join no connection can be added behind Reap's back.
  if (s.acceptor.joinable()) {
    uint64_t one = 1;
    (void)!::write(s.stopFd, &one, sizeof one);
    s.acceptor.join();
  }
  {
    hxk::Host::Scope scope(*s.host);
    // Connections go before the ring devices, because a connection's teardown detaches it from the
    // ring it uses.
    s.Reap(true);
    s.shmDevices.clear();
    StopKlibDevice(&s);
  }
  for (int fd : {s.unixFd, s.tcpFd, s.stopFd})
    if (fd >= 0) ::close(fd);
  if (!s.gricomPath.empty()) ::unlink(s.gricomPath.c_str());
}

uint16_t AgentServer::tcpPort() const { return impl_->tcpPort; }
std::string AgentServer::gricomPath() const { return impl_->gricomPath; }

// Asks for ready, not just registered: an agent is listed only after its fast path has been
// registered with the platform.
std::vector<std::string> AgentServer::agents() const {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> g(impl_->mu);
  for (auto& c : impl_->conns)
    if (c->ready() && !c->Finished()) out.push_back(c->name());
  return out;
}

std::vector<AgentFilter> AgentServer::filters() const {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    // Copies the list so that `mu` is not held while each connection takes its own filter lock.
    conns = impl_->conns;
  }
  std::vector<AgentFilter> out;
  for (auto& c : conns)
    for (auto& f : c->Filters())
      if (f->live.load()) out.push_back({c->name(), f->id, f->port, f->registered.load()});
  return out;
}

// Four separate loads, so with traffic running the numbers need not belong to one instant.
AgentCounters AgentServer::counters() const {
  return {impl_->delivered.load(), impl_->injected.load(), impl_->dropped.load(), impl_->refused.load()};
}

HXK_ReturnStatus AgentServer::Ioctl(const std::string& agent, uint32_t filterId, const std::vector<uint8_t>& data,
                                    std::vector<uint8_t>* reply) {
  auto c = impl_->Agent(agent);
  // Filter id 0 addresses the agent itself and skips the lookup.
  if (!c || (filterId != 0 && !c->FindFilter(filterId))) return HXK_NOT_FOUND;
  Msg m(PktfilCreateMsg(nullptr, PKTFIL_K2G_IOCTL_REQUEST, 3, PKFT_FILTERID, 0, PKFT_MSGID, 0, PKFT_DATA,
                        uint32_t(data.size())));
  if (!m) return HXK_NO_MEMORY;
  std::memcpy(m->value[PKFT_FILTERID - PKFT_FIRST], &filterId, 4);
  if (!data.empty()) std::memcpy(m->value[PKFT_DATA - PKFT_FIRST], data.data(), data.size());
  Msg r = c->Ask(std::move(m), PKTFIL_G2K_IOCTL_REPLY);
  // Ask gives null when the wait runs out, but also when the send fails or the connection closes,
  // so HXK_TIMEOUT covers these too.
  if (!r) return HXK_TIMEOUT;
  uint32_t len = 0;
  const uint8_t* v = ::pktfil::Value(r.get(), PKFT_DATA, &len);
  if (reply) reply->assign(v, v + len);
  return HXK_OK;
}

HXK_ReturnStatus AgentServer::RetrieveState(const std::string& agent, uint32_t filterId,
                                            std::vector<uint8_t>* state) {
  auto c = impl_->Agent(agent);
  if (!c || !c->FindFilter(filterId)) return HXK_NOT_FOUND;
  Msg m(PktfilCreateMsg(nullptr, PKTFIL_K2G_SLOW_PATH_STATE_RETRIEVE_REQUEST, 2, PKFT_FILTERID, 0, PKFT_MSGID, 0));
  if (!m) return HXK_NO_MEMORY;
  std::memcpy(m->value[PKFT_FILTERID - PKFT_FIRST], &filterId, 4);
  Msg r = c->Ask(std::move(m), PKTFIL_G2K_SLOW_PATH_STATE_RETRIEVE_REPLY);
  if (!r) return HXK_TIMEOUT;
  if (FilterId(r.get()) != filterId) return HXK_FAILURE;
  uint32_t len = 0;
  const uint8_t* v = ::pktfil::Value(r.get(), PKFT_DATA, &len);
  // The bytes are handed over before the status is judged, so the caller can receive data along
  // with an error and must check the result.
  if (state) state->assign(v, v + len);
  return FromAgentStatus(StatusOf(r.get()));
}

HXK_ReturnStatus AgentServer::RestoreState(const std::string& agent, uint32_t filterId,
                                           const std::vector<uint8_t>& state) {
  auto c = impl_->Agent(agent);
  if (!c || !c->FindFilter(filterId)) return HXK_NOT_FOUND;
  Msg m(PktfilCreateMsg(nullptr, PKTFIL_K2G_SLOW_PATH_STATE_RESTORE_REQUEST, 4, PKFT_FILTERID, 0, PKFT_MSGID, 0,
                        PKFT_DATA, uint32_t(state.size()), PKFT_STATE_RESTORE_REQUEST, 0));
  if (!m) return HXK_NO_MEMORY;
  std::memcpy(m->value[PKFT_FILTERID - PKFT_FIRST], &filterId, 4);
  if (!state.empty()) std::memcpy(m->value[PKFT_DATA - PKFT_FIRST], state.data(), state.size());
  m->value[PKFT_STATE_RESTORE_REQUEST - PKFT_FIRST][0] = 1;  // the framework waits for the reply
  Msg r = c->Ask(std::move(m), PKTFIL_G2K_SLOW_PATH_STATE_RESTORE_REPLY);
  if (!r) return HXK_TIMEOUT;
  if (FilterId(r.get()) != filterId) return HXK_FAILURE;
  return FromAgentStatus(StatusOf(r.get()));
}

HXK_ReturnStatus AgentServer::AskForToken(const std::string& agent) {
  auto c = impl_->Agent(agent);
  if (!c) return HXK_NOT_FOUND;
  // Cleared before the send: done afterwards, it could wipe out a token that arrived right away.
  // HXK_OK means only that the request was sent; HasToken tells whether a token has come.
  c->tokenSeen.store(false);
  Msg m(PktfilCreateMsg(nullptr, PKTFIL_K2G_NO_AUTH_NOTIFICATION, 0));
  if (!m) return HXK_NO_MEMORY;
  return c->Send(m.get()) ? HXK_OK : HXK_IS_DISCONNECTED;
}

bool AgentServer::HasToken(const std::string& agent) const {
  auto c = impl_->Agent(agent);
  return c && c->tokenSeen.load();
}

}  // namespace hxk::pktfil
