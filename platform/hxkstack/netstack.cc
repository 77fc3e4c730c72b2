// Netstacks as network namespaces. A socket of an instance is made by a
// short-lived thread that enters the namespace first: a socket keeps the
// namespace it was made in, and only that thread ever changes namespace.
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hxk/netstack.h"
#include "hxk/netstack_host.h"
#include "hxk/socket_family.h"
#include "stack_internal.h"

// Keeps a table of named netstacks, each tied to a Linux network namespace, and makes IPv4 and
// IPv6 sockets in them that take BSD-style addresses, ioctls and options and turn them into Linux
// ones. A lookup gives a counted reference to a record; a socket holds one of its own until it is
// destroyed, and a record with references can be neither replaced nor removed. Sends and receives
// run on the caller's thread without blocking, while a socket with a data-ready callback has a
// thread that polls and makes the calls. The high half of the interface flags lives in the record,
// shared by the netstack's sockets.
struct hxk_TcpipInstanceRec {
  std::string name;
  int nsfd = -1;  // -1: the host program's own namespace
  // Counts handles and sockets alike. Reaching zero frees nothing; it only lets Add and Remove
  // touch the record again.
  std::atomic<int> refs{0};
  // The stack's own interface flags (the high half), by interface name.
  std::mutex flagsMu;
  // Guarded by flagsMu. The low 16 bits of a value are zero, since those flags belong to the
  // kernel: a high half of 0x0002 is stored as 0x00020000.
  std::map<std::string, uint32_t> privateFlags;
};

namespace hxk::stack {
namespace {

// The default netstack counts as one of these and is not erased, so at most 63 others fit.
constexpr int kMaxInstances = 64;

// Owns the records and their namespace descriptors. A handle given out is the bare address of a
// record, so it stays valid just as long as its reference is held.
class Registry {
 public:
  // The default netstack exists from the start in the host program's namespace, so looking it up
  // needs no Add before.
  explicit Registry(Host&) { Put(HXK_DEFAULT_NETSTACK, -1); }
  ~Registry() {
    for (auto& [name, inst] : instances_)
      if (inst->nsfd >= 0) ::close(inst->nsfd);
  }

  // Takes over nsfd only with HXK_OK; after any other status the caller still has to close it. A
  // known name without references is moved to the new namespace in place, which needs no free slot
  // and works for the default netstack too.
  HXK_ReturnStatus Add(const std::string& name, int nsfd) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = instances_.find(name);
    if (it != instances_.end()) {
      if (it->second->refs.load() > 0) return HXK_BUSY;
      if (it->second->nsfd >= 0) ::close(it->second->nsfd);
      it->second->nsfd = nsfd;
      return HXK_OK;
    }
    if (instances_.size() >= kMaxInstances) return HXK_LIMIT_EXCEEDED;
    Put(name, nsfd);
    return HXK_OK;
  }

  HXK_ReturnStatus Remove(const std::string& name) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = instances_.find(name);
    if (it == instances_.end()) return HXK_NOT_FOUND;
    if (it->second->refs.load() > 0) return HXK_BUSY;
    if (it->second->nsfd >= 0) ::close(it->second->nsfd);
    // The default entry goes back to the host program's namespace instead of being erased, as
    // MakeInet looks it up by name when it gets no instance.
    if (name == HXK_DEFAULT_NETSTACK) {
      it->second->nsfd = -1;
    } else {
      instances_.erase(it);
    }
    return HXK_OK;
  }

  hxk_TcpipInstanceRec* Lookup(const std::string& name) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = instances_.find(name);
    if (it == instances_.end()) return nullptr;
    // Counted while mu_ is still held; otherwise Remove could see zero references and free the
    // record between the find and the return.
    it->second->refs.fetch_add(1);
    return it->second.get();
  }

  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    for (auto& [name, inst] : instances_) out.push_back(name);
    return out;
  }

 private:
  // Needs mu_ held by the caller. The constructor can do without, as nobody else has the table
  // yet.
  void Put(const std::string& name, int nsfd) {
    auto inst = std::make_unique<hxk_TcpipInstanceRec>();
    inst->name = name;
    inst->nsfd = nsfd;
    instances_[name] = std::move(inst);
  }

  std::mutex mu_;
  std::map<std::string, std::unique_ptr<hxk_TcpipInstanceRec>> instances_;
};

Registry* CurrentRegistry() {
  Host* h = Host::Current();
  return h ? &h->service<Registry>() : nullptr;
}

// Only the family is translated; MakeInet hands the type and protocol to socket() unchanged.
int LinuxFamily(int family) {
  if (family == HXK_AF_INET) return AF_INET;
  if (family == HXK_AF_INET6) return AF_INET6;
  return -1;
}

// The Linux (level, option) of a BSD one; false when we do not carry it.
bool LinuxOption(int level, int option, int* lvl, int* opt) {
  struct Row {
    int level, option, lvl, opt;
  };
  // The value of an option is not converted, just its level and number, so a row belongs here only
  // if both systems read the same int alike.
  static const Row rows[] = {
      {HXK_IPPROTO_IP, HXK_IP_HDRINCL, IPPROTO_IP, IP_HDRINCL},
      {HXK_IPPROTO_IP, HXK_IP_TOS, IPPROTO_IP, IP_TOS},
      {HXK_IPPROTO_IP, HXK_IP_TTL, IPPROTO_IP, IP_TTL},
      {HXK_IPPROTO_IPV6, HXK_IPV6_UNICAST_HOPS, IPPROTO_IPV6, IPV6_UNICAST_HOPS},
      {HXK_IPPROTO_IPV6, HXK_IPV6_V6ONLY, IPPROTO_IPV6, IPV6_V6ONLY},
      {HXK_SOL_SOCKET, HXK_SO_REUSEADDR, SOL_SOCKET, SO_REUSEADDR},
      {HXK_SOL_SOCKET, HXK_SO_BROADCAST, SOL_SOCKET, SO_BROADCAST},
      {HXK_SOL_SOCKET, HXK_SO_SNDBUF, SOL_SOCKET, SO_SNDBUF},
      {HXK_SOL_SOCKET, HXK_SO_RCVBUF, SOL_SOCKET, SO_RCVBUF},
  };
  for (const Row& r : rows) {
    if (r.level == level && r.option == option) {
      *lvl = r.lvl;
      *opt = r.opt;
      return true;
    }
  }
  return false;
}

// EAGAIN is picked out before the general mapping because it is the ordinary answer of a drained
// or full nonblocking socket, not a failure.
HXK_ReturnStatus Errno(int err) {
  if (err == EAGAIN || err == EWOULDBLOCK) return HXK_WOULD_BLOCK;
  return hxk_ErrnoToStatus(err);
}

// HXK_OK when a system call returned 0, else its errno's status.
HXK_ReturnStatus Result(int rc) { return rc == 0 ? HXK_ReturnStatus{HXK_OK} : Errno(errno); }

// Owns fd_, one reference on inst_ and, once a callback has been registered, the watcher thread
// with its eventfd. A socket without a callback costs no thread.
class InetSocket : public dev::SocketImpl {
 public:
  InetSocket(int fd, int family, hxk_TcpipInstanceRec* inst) : fd_(fd), family_(family), inst_(inst) {}
  ~InetSocket() override {
    // The flag is set before the kick, so the woken thread finds it and returns. The join comes
    // before the closes because Watch polls both descriptors, and a closed number could be reused
    // by another file.
    if (watcher_.joinable()) {
      stopping_.store(true);
      Kick();
      watcher_.join();
      ::close(wake_fd_);
    }
    ::close(fd_);
    // From here on Remove may free the record, so inst_ must not be used after this.
    hxk_TcpipInstanceRelease(inst_);
  }

  HXK_ReturnStatus Bind(const void* addr, uint32_t len) override {
    sockaddr_storage sa;
    socklen_t salen;
    HXK_ReturnStatus st = ToLinux(addr, len, &sa, &salen);
    if (st != HXK_OK) return st;
    return Result(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), salen));
  }

  HXK_ReturnStatus SendTo(uint32_t, const void* addr, const void* buf, uint32_t len,
                          uint32_t* sent) override {
    if (sent == nullptr || (buf == nullptr && len != 0)) return HXK_BAD_PARAM;
    *sent = 0;
    ssize_t n;
    if (addr == nullptr) {
      // MSG_NOSIGNAL makes a send on a broken stream fail with EPIPE instead of raising SIGPIPE,
      // which by default would end the whole host process.
      n = ::send(fd_, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
      sockaddr_storage sa;
      socklen_t salen;
      // No address length comes with the call, so the size for the socket's own family is assumed.
      HXK_ReturnStatus st = ToLinux(addr, family_ == int(AF_INET) ? uint32_t(sizeof(hxk_SockAddrIn)) : uint32_t(sizeof(hxk_SockAddrIn6)),
                                    &sa, &salen);
      if (st != HXK_OK) return st;
      n = ::sendto(fd_, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), salen);
    }
    if (n < 0) return Errno(errno);
    *sent = static_cast<uint32_t>(n);
    return HXK_OK;
  }

  HXK_ReturnStatus RecvFrom(uint32_t, void* addr, void* buf, uint32_t len, uint32_t* received) override {
    if (received == nullptr || (buf == nullptr && len != 0)) return HXK_BAD_PARAM;
    *received = 0;
    // Zeroed because the kernel may give no source address, as on a connected stream. The family
    // then stays 0 and FromLinux leaves addr untouched.
    sockaddr_storage sa{};
    socklen_t salen = sizeof sa;
    ssize_t n = ::recvfrom(fd_, buf, len, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), &salen);
    if (n < 0) {
      // Saved first, since the write in Kick can change errno. A kick is needed only if the
      // exchange finds the socket disarmed: the watcher is then polling the wake descriptor alone
      // and has to be told to add fd_ again.
      const int err = errno;
      // Drained: the next datagram calls the data-ready callback again.
      if ((err == EAGAIN || err == EWOULDBLOCK) && watching_.load(std::memory_order_acquire) &&
          !armed_.exchange(true))
        Kick();
      return Errno(err);
    }
    *received = static_cast<uint32_t>(n);
    if (addr != nullptr) FromLinux(sa, addr);
    return HXK_OK;
  }

  HXK_ReturnStatus SetRecvCallback(hxk_Socket self, hxk_SocketRecvCallback cb, void* arg) override {
    std::lock_guard<std::mutex> g(cbMu_);
    cb_.Set(self, cb, arg);
    // The thread starts with the first registration; later ones just replace the callback it will
    // copy.
    if (!watcher_.joinable()) {
      wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (wake_fd_ < 0) return Errno(errno);
      watcher_ = std::thread([this] { Watch(); });
      // Published after wake_fd_ is set: a receive on another thread that reads true here also
      // sees the descriptor it has to kick.
      watching_.store(true, std::memory_order_release);
    }
    // What is queued already counts as arriving now.
    armed_.store(true);
    // Makes a watcher that polls the wake descriptor alone look at armed_ again. With data already
    // queued, its next poll returns at once.
    Kick();
    return HXK_OK;
  }

  // The record holds the interface name in its first 16 bytes and the value from offset 16, and
  // results are written back in place. For the address requests it needs room for a whole
  // hxk_SockAddrIn after the name.
  HXK_ReturnStatus Ioctl(uint32_t cmd, void* arg) override {
    uint8_t* rec = static_cast<uint8_t*>(arg);
    ifreq ifr{};
    // The name is bounded by the record, not by its terminator.
    size_t n = strnlen(reinterpret_cast<const char*>(rec), IFNAMSIZ);
    // A name of 15 characters passes; 16 bytes without a terminator are refused rather than cut
    // down to what might be another interface's name.
    if (n == 0 || n >= IFNAMSIZ) return HXK_BAD_PARAM;
    std::memcpy(ifr.ifr_name, rec, n);
    std::string name(ifr.ifr_name, n);
    auto put16 = [&](size_t at, uint16_t v) { std::memcpy(rec + at, &v, 2); };
    switch (cmd) {
      case HXK_SIOCGIFINDEX:
        if (::ioctl(fd_, SIOCGIFINDEX, &ifr) != 0) return Errno(errno);
        put16(16, static_cast<uint16_t>(ifr.ifr_ifindex));
        return HXK_OK;
      case HXK_SIOCGIFADDR:
      case HXK_SIOCGIFNETMASK: {
        if (::ioctl(fd_, cmd == HXK_SIOCGIFADDR ? SIOCGIFADDR : SIOCGIFNETMASK, &ifr) != 0) return Errno(errno);
        const auto* in = reinterpret_cast<const sockaddr_in*>(&ifr.ifr_addr);
        hxk_SockAddrIn out{};
        out.len = sizeof out;
        out.family = HXK_AF_INET;
        out.addr = in->sin_addr.s_addr;
        std::memcpy(rec + 16, &out, sizeof out);
        return HXK_OK;
      }
      case HXK_SIOCGIFFLAGS: {
        if (::ioctl(fd_, SIOCGIFFLAGS, &ifr) != 0) return Errno(errno);
        uint32_t own = 0;
        {
          std::lock_guard<std::mutex> g(inst_->flagsMu);
          auto it = inst_->privateFlags.find(name);
          if (it != inst_->privateFlags.end()) own = it->second;
        }
        // The halves are joined from two sources: kernel flags 0x1043 and a stored 0x00020000 give
        // 0x1043 at offset 16 and 0x0002 at 18. Without a stored entry the high half reads 0.
        put16(16, static_cast<uint16_t>(ifr.ifr_flags));
        put16(18, static_cast<uint16_t>(own >> 16));
        return HXK_OK;
      }
      case HXK_SIOCSIFFLAGS: {
        // Reading first makes an unknown interface fail before anything is stored. It also lets a
        // request that changes just the high half skip the kernel write, which needs network
        // administration rights.
        if (::ioctl(fd_, SIOCGIFFLAGS, &ifr) != 0) return Errno(errno);
        uint16_t low, high;
        std::memcpy(&low, rec + 16, 2);
        std::memcpy(&high, rec + 18, 2);
        // ifr_flags is a signed short. Without the cast a value with bit 15 set, such as 0x8043,
        // would be compared as a negative number and not match.
        if (low != static_cast<uint16_t>(ifr.ifr_flags)) {
          ifr.ifr_flags = static_cast<short>(low);
          if (::ioctl(fd_, SIOCSIFFLAGS, &ifr) != 0) return Errno(errno);
        }
        // Reached only after the kernel accepted the low half, so a refused change leaves the
        // stored high half as it was.
        std::lock_guard<std::mutex> g(inst_->flagsMu);
        inst_->privateFlags[name] = uint32_t(high) << 16;
        return HXK_OK;
      }
      default:
        return HXK_NOT_SUPPORTED;
    }
  }

  HXK_ReturnStatus SetSockOpt(int level, int option, const void* value, uint32_t len) override {
    if (level == HXK_IPPROTO_IP && (option == HXK_IP_ADD_MEMBERSHIP || option == HXK_IP_DROP_MEMBERSHIP)) {
      if (value == nullptr || len < sizeof(hxk_IPMreq) || family_ != int(AF_INET)) return HXK_BAD_PARAM;
      hxk_IPMreq m;
      std::memcpy(&m, value, sizeof m);
      // The form with an index is used so that the interface can be named by number; Linux prefers
      // a nonzero index to the address.
      ip_mreqn r{};
      r.imr_multiaddr.s_addr = m.group;
      r.imr_address.s_addr = m.address;
      r.imr_ifindex = static_cast<int>(m.ifIndex);
      return Result(::setsockopt(fd_, IPPROTO_IP, option == HXK_IP_ADD_MEMBERSHIP ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP,
                                 &r, sizeof r));
    }
    if (level == HXK_IPPROTO_IP && (option == HXK_MCAST_JOIN_GROUP || option == HXK_MCAST_LEAVE_GROUP)) {
      if (value == nullptr || len < sizeof(hxk_GroupReq) || family_ != int(AF_INET)) return HXK_BAD_PARAM;
      hxk_GroupReq g;
      std::memcpy(&g, value, sizeof g);
      hxk_SockAddrIn in;
      std::memcpy(&in, g.group, sizeof in);
      // The Linux request below is built as IPv4 whatever the caller put in, so another family has
      // to be turned away here.
      if (in.family != HXK_AF_INET) return HXK_ADDRFAM_UNSUPP;
      group_req r{};
      r.gr_interface = g.ifIndex;
      auto* sin = reinterpret_cast<sockaddr_in*>(&r.gr_group);
      sin->sin_family = AF_INET;
      sin->sin_addr.s_addr = in.addr;
      return Result(::setsockopt(fd_, IPPROTO_IP, option == HXK_MCAST_JOIN_GROUP ? MCAST_JOIN_GROUP : MCAST_LEAVE_GROUP,
                                 &r, sizeof r));
    }
    if (level == HXK_SOL_SOCKET && option == HXK_SO_NONBLOCK) return HXK_OK;  // made so
    int lvl, opt;
    if (!LinuxOption(level, option, &lvl, &opt)) return HXK_NOT_SUPPORTED;
    if (value == nullptr || len < sizeof(int)) return HXK_BAD_PARAM;
    return Result(::setsockopt(fd_, lvl, opt, value, sizeof(int)));
  }

 private:
  // The outputs count only with HXK_OK. Ports and addresses are copied unswapped, being in network
  // byte order on both sides.
  HXK_ReturnStatus ToLinux(const void* addr, uint32_t len, sockaddr_storage* sa, socklen_t* salen) const {
    if (addr == nullptr || len < 2) return HXK_BAD_PARAM;
    std::memset(sa, 0, sizeof *sa);
    // The family byte first: an address of the other family is shorter.
    uint8_t family = static_cast<const uint8_t*>(addr)[1];
    if (family != (family_ == int(AF_INET) ? HXK_AF_INET : HXK_AF_INET6)) return HXK_ADDRFAM_UNSUPP;
    if (family_ == int(AF_INET)) {
      hxk_SockAddrIn in;
      if (len < sizeof in) return HXK_BAD_PARAM;
      std::memcpy(&in, addr, sizeof in);
      auto* out = reinterpret_cast<sockaddr_in*>(sa);
      out->sin_family = AF_INET;
      out->sin_port = in.port;
      out->sin_addr.s_addr = in.addr;
      *salen = sizeof *out;
      return HXK_OK;
    }
    hxk_SockAddrIn6 in;
    if (len < sizeof in) return HXK_BAD_PARAM;
    std::memcpy(&in, addr, sizeof in);
    auto* out = reinterpret_cast<sockaddr_in6*>(sa);
    out->sin6_family = AF_INET6;
    out->sin6_port = in.port;
    out->sin6_flowinfo = in.flowInfo;
    std::memcpy(&out->sin6_addr, in.addr, 16);
    out->sin6_scope_id = in.scopeID;
    *salen = sizeof *out;
    return HXK_OK;
  }

  void FromLinux(const sockaddr_storage& sa, void* addr) const {
    if (sa.ss_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
      hxk_SockAddrIn out{};
      out.len = sizeof out;
      out.family = HXK_AF_INET;
      out.port = in->sin_port;
      out.addr = in->sin_addr.s_addr;
      std::memcpy(addr, &out, sizeof out);
    } else if (sa.ss_family == AF_INET6) {
      const auto* in = reinterpret_cast<const sockaddr_in6*>(&sa);
      hxk_SockAddrIn6 out{};
      out.len = sizeof out;
      out.family = HXK_AF_INET6;
      out.port = in->sin6_port;
      out.flowInfo = in->sin6_flowinfo;
      std::memcpy(out.addr, &in->sin6_addr, 16);
      out.scopeID = in->sin6_scope_id;
      std::memcpy(addr, &out, sizeof out);
    }
  }

  // Kicks add up in the eventfd counter, so several before the thread looks become one wake. A
  // write could fail only with the counter full, and then a wake is already pending.
  void Kick() {
    uint64_t one = 1;
    ssize_t w = ::write(wake_fd_, &one, sizeof one);
    (void)w;
  }

  void Notify() {
    RecvCallback cb;
    {
      std::lock_guard<std::mutex> g(cbMu_);
      cb = cb_;
    }
    // Called on a copy with cbMu_ released, so a callback may register another one without
    // deadlock.
    cb.Call(this);
  }

  // The socket's own thread: one callback per arrival into an empty
  // socket. Disarmed after a call until a receive finds the socket empty,
  // so unread data never makes it spin.
  void Watch() {
    for (;;) {
      pollfd p[2] = {{wake_fd_, POLLIN, 0}, {fd_, POLLIN, 0}};
      const nfds_t n = armed_.load() ? 2 : 1;
      if (!PollWithWake(p, n) || (p[0].revents && stopping_.load())) return;
      // A wake may mean that armed_ changed after n was chosen, so the poll set is built again
      // before fd_ is considered.
      if (p[0].revents) continue;
      // Disarmed before the call, not after: a callback that drains the socket arms it again
      // inside RecvFrom, and clearing the flag afterwards would undo that and silence the socket.
      if (n == 2 && p[1].revents && armed_.exchange(false)) Notify();
    }
  }

  int fd_;
  int family_;
  hxk_TcpipInstanceRec* inst_;
  // The data-ready callback; none until one is registered.
  int wake_fd_ = -1;
  std::thread watcher_;
  std::atomic<bool> watching_{false}, armed_{false}, stopping_{false};
  std::mutex cbMu_;
  RecvCallback cb_;
};

// socket() inside the instance's namespace.
int SocketIn(int nsfd, int family, int type, int protocol, int* err) {
  auto make = [&] {
    int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    *err = fd < 0 ? errno : 0;
    return fd;
  };
  if (nsfd < 0) return make();
  int fd = -1;
  // Entering the namespace on the calling thread would leave that thread there for whatever it
  // does next. The join orders the writes to fd and err before they are read, so no lock is
  // needed; if setns fails, fd stays -1.
  std::thread t([&] {
    if (::setns(nsfd, CLONE_NEWNET) != 0) {
      *err = errno;
      return;
    }
    fd = make();
  });
  t.join();
  return fd;
}

HXK_ReturnStatus MakeInet(int family, int type, int protocol, void* instance,
                          std::unique_ptr<dev::SocketImpl>* out) {
  int lf = LinuxFamily(family);
  if (lf < 0) return HXK_ADDRFAM_UNSUPP;
  if (type != HXK_SOCK_DGRAM && type != HXK_SOCK_STREAM && type != HXK_SOCK_RAW) return HXK_NOT_SUPPORTED;
  auto* inst = static_cast<hxk_TcpipInstanceRec*>(instance);
  // Both branches end with one reference held for the new socket, and Lookup has already counted
  // it.
  if (inst == nullptr) {
    Registry* r = CurrentRegistry();
    inst = r ? r->Lookup(HXK_DEFAULT_NETSTACK) : nullptr;
    if (inst == nullptr) return HXK_NOT_INITIALIZED;
  } else {
    inst->refs.fetch_add(1);  // the socket's own
  }
  int err = 0;
  // With the reference held, Add and Remove leave nsfd open while the helper thread enters it.
  int fd = SocketIn(inst->nsfd, lf, type, protocol, &err);
  if (fd < 0) {
    // No socket exists yet to give the reference back. The status comes from err because errno is
    // per thread and the failure may have happened on the helper.
    hxk_TcpipInstanceRelease(inst);
    return Errno(err);
  }
  *out = std::make_unique<InetSocket>(fd, lf, inst);
  return HXK_OK;
}

// The constructor runs during static initialisation and enters both families, with one maker that
// tells them apart by its family argument.
struct RegisterFamilies {
  RegisterFamilies() {
    dev::RegisterSocketFamily(HXK_AF_INET, MakeInet);
    dev::RegisterSocketFamily(HXK_AF_INET6, MakeInet);
  }
} registerFamilies;

}  // namespace

int InstanceNamespace(const hxk_TcpipInstanceRec* instance) { return instance ? instance->nsfd : -1; }
// For callers that already hold a reference. The registry's lock is not taken, so counting up from
// zero could race with Remove.
void InstanceAddRef(hxk_TcpipInstanceRec* instance) { instance->refs.fetch_add(1); }

HXK_ReturnStatus AddNetstack(Host& host, const std::string& name, const std::string& netns,
                             std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return HXK_BAD_PARAM;
  };
  if (name.empty() || name.size() >= HXK_NETSTACK_NAME_MAX) return fail("a netstack name has 1 to 31 characters");
  int fd = -1;
  if (!netns.empty()) {
    // A bare name such as blue becomes /run/netns/blue; anything with a slash, such as
    // /proc/self/ns/net, is used as the path it is.
    std::string path = netns.find('/') == std::string::npos ? "/run/netns/" + netns : netns;
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("cannot open the namespace " + path + ": " + std::strerror(errno));
  }
  HXK_ReturnStatus st = host.service<Registry>().Add(name, fd);
  if (st != HXK_OK) {
    if (fd >= 0) ::close(fd);
    // Add fails in just two ways, so whatever is not HXK_BUSY is the limit.
    if (error) *error = st == HXK_BUSY ? "netstack " + name + " is in use" : "too many netstacks";
  }
  return st;
}

HXK_ReturnStatus RemoveNetstack(Host& host, const std::string& name) {
  return host.service<Registry>().Remove(name);
}

std::vector<std::string> Netstacks(Host& host) { return host.service<Registry>().Names(); }

}  // namespace hxk::stack

extern "C" {

// The caller gives the reference back with hxk_TcpipInstanceRelease. Having no current host is
// reported as HXK_NOT_FOUND, like an unknown name.
HXK_ReturnStatus hxk_TcpipInstanceLookupByName(const char* name, hxk_TcpipInstance* out) {
  if (name == nullptr || out == nullptr) return HXK_BAD_PARAM;
  hxk::stack::Registry* r = hxk::stack::CurrentRegistry();
  hxk_TcpipInstanceRec* inst = r ? r->Lookup(name) : nullptr;
  if (inst == nullptr) return HXK_NOT_FOUND;
  *out = inst;
  return HXK_OK;
}

// Call it once per reference: one release too many would let Remove free a record that is still in
// use.
void hxk_TcpipInstanceRelease(hxk_TcpipInstance instance) {
  if (instance != nullptr) instance->refs.fetch_sub(1);
}

HXK_ReturnStatus hxk_SocketCreateOnInstance(int family, int type, int protocol, hxk_TcpipInstance instance,
                                            hxk_Socket* out) {
  // Null is refused here, although the socket makers themselves take it to mean the default
  // netstack.
  if (instance == nullptr || out == nullptr) return HXK_BAD_PARAM;
  return hxk::dev::CreateSocket(family, type, protocol, instance, out);
}

}  // extern "C"
