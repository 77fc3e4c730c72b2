// The peer service and the peer's end. One message per packet: u32 type,
// then its fields; the host answers every request of a peer in order.
#include "hxk/gricom_peer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <optional>
#include <vector>

#include "platform/hxk/host.h"
#include "platform/hxkdev/wire.h"
#include "platform/hxkgricom/internal.h"

namespace hxk::gricom {
namespace {

constexpr uint64_t kPage = 4096;
constexpr size_t kMaxMessage = 0x12000;  // the largest datagram and its header

enum Type : uint32_t {
  // peer -> host, each answered by kStatus (kMap by kMapped)
  kCreateDg = 1,    // u32 context, u32 resource
  kCreateBell = 2,  // u32 context
  kDestroy = 3,     // u64 handle
  kSend = 4,        // the datagram
  kRing = 5,        // u64 handle
  kMap = 6,         // u64 mpn
  // host -> peer
  kStatus = 16,   // u32 status, u64 handle
  kMapped = 17,   // u32 status, u64 first mpn, u32 pages; the memory file attached
  kDeliver = 18,  // a datagram for one of the peer's endpoints
  kRung = 19,     // u64 handle of the peer's doorbell
};

std::string Path(const std::string& root) { return root + "/gricom/peers"; }

// Sends type and body as one packet, so the receiver gets both or neither. MSG_NOSIGNAL turns a
// vanished reader into a false return instead of a SIGPIPE that would end the process. The caller
// keeps ownership of passFd.
bool SendMsg(int fd, uint32_t type, const void* body, size_t len, int passFd = -1) {
  iovec iov[2] = {{&type, 4}, {const_cast<void*>(body), len}};
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = len ? 2 : 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (passFd >= 0) hxk::dev::wire::AttachFd(&m, control, passFd);
  for (;;) {
    ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(4 + len);
  }
}

struct Msg {
  uint32_t type = 0;
  std::vector<uint8_t> body;
  int fd = -1;  // a passed descriptor, owned by the receiver
};

// One message; false at the end of the connection.
bool RecvMsg(int fd, Msg* out) {
  // Sized for the largest message because a packet socket discards whatever part of a packet does
  // not fit.
  std::vector<uint8_t> buf(kMaxMessage);
  iovec iov{buf.data(), buf.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(fd, &m, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  out->fd = -1;
  // Descriptors are picked up before the length check, so that one arriving with a malformed
  // packet can still be closed.
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(&out->fd, CMSG_DATA(c), sizeof(int));
  if (n < 4 || (m.msg_flags & MSG_TRUNC)) {
    if (out->fd >= 0) ::close(out->fd);
    out->fd = -1;
    // Type 0 matches no message: the host answers it with HXK_BAD_PARAM, and the peer's reader
    // ignores it.
    out->type = 0;
    out->body.clear();
    return true;  // not ours to act on; the connection goes on
  }
  std::memcpy(&out->type, buf.data(), 4);
  out->body.assign(buf.begin() + 4, buf.begin() + n);
  return true;
}

template <class T>
T Field(const std::vector<uint8_t>& b, size_t off) {
  // A field that lies beyond the body reads as zero, so callers for whom zero is meaningful must
  // check the size themselves. memcpy is needed because fields may be unaligned, such as the u64
  // at offset 4 of a kStatus body.
  T v{};
  if (off + sizeof v <= b.size()) std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}

// ---- host side ----

struct PeerConn;

// A handle of the host's registry that belongs to a peer.
struct Forward {
  PeerConn* conn;
  hxk_GricomHandle handle{};
  bool bell = false;
};

// One connected peer. Its thread runs Serve, but the descriptor is closed only after that thread
// has been joined, by Accept or by the server's destructor, so the number cannot be reused under a
// running thread.
struct PeerConn {
  int fd = -1;
  // Replies come from the connection's thread, while forwarded datagrams and rings come from
  // whichever thread sends or rings.
  std::mutex writeMu;
  std::thread thread;
  bool done = false;  // under the server's lock
  // A list because the address of each element is registered as callback data and must stay put
  // while others are added and removed.
  std::list<Forward> handles;  // touched by the connection's thread only

  bool Write(uint32_t type, const void* body, size_t len, int passFd = -1) {
    std::lock_guard<std::mutex> g(writeMu);
    return SendMsg(fd, type, body, len, passFd);
  }
};

// The registry's receive callback for a peer's endpoint, run on the sender's thread. It returns
// once the packet is handed to the socket, without waiting for the peer's callback. The payload
// size was already checked against the length by hxk_GricomDatagramSend.
void Deliver(void* cbData, const hxk_GricomDatagram* dg) {
  auto* f = static_cast<Forward*>(cbData);
  f->conn->Write(kDeliver, dg, sizeof *dg + dg->payloadSize);
}

// The doorbell counterpart of Deliver. It sends the handle, by which the peer finds its own
// callback.
void Rung(void* cbData) {
  auto* f = static_cast<Forward*>(cbData);
  uint64_t h = hxk_GricomHandleToU64(f->handle);
  f->conn->Write(kRung, &h, 8);
}

// Accepts peers on one thread and serves each on a thread of its own. `mu_` guards the connection
// list and the `done` flags; a finished connection stays in the list until Accept reaps it or the
// server is destroyed.
class PeerServer {
 public:
  explicit PeerServer(hxk::Host& host) : host_(host) {
    hxk::Host::Scope scope(host_);
    internal::EnsureRegistry();  // older than this service, so it outlives it
  }
  ~PeerServer() {
    if (listenFd_ < 0) return;
    // The acceptor is stopped and joined first, so no connection can be added while the existing
    // ones are shut down. The shutdown then makes each blocked RecvMsg return false, which ends
    // its Serve loop.
    stopping_ = true;
    uint64_t one = 1;
    if (::write(stopFd_, &one, sizeof one) < 0) {
    }
    acceptor_.join();
    {
      std::lock_guard<std::mutex> g(mu_);
      for (auto& c : conns_) ::shutdown(c->fd, SHUT_RDWR);
    }
    // Joined without `mu_`, because Serve takes that lock to set `done` before it returns; holding
    // it here would deadlock.
    for (auto& c : conns_) {
      c->thread.join();
      ::close(c->fd);
    }
    ::close(listenFd_);
    ::close(stopFd_);
    ::unlink(path_.c_str());
  }

  HXK_ReturnStatus Start(unsigned max_peers) {
    std::lock_guard<std::mutex> g(mu_);
    // Once listening, later calls succeed without effect, and their max_peers is ignored.
    if (listenFd_ >= 0) return HXK_OK;
    maxPeers_ = max_peers;
    std::string root = host_.config().root.string();
    if (root.empty()) return HXK_FAILURE;
    path_ = Path(root);
    ::mkdir(root.c_str(), 0700);
    ::mkdir((root + "/gricom").c_str(), 0700);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The path needs room for its terminating zero, so a length equal to the array size is already
    // too long.
    if (path_.size() >= sizeof sa.sun_path) return HXK_FAILURE;
    std::memcpy(sa.sun_path, path_.c_str(), path_.size() + 1);
    ::unlink(path_.c_str());
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return HXK_FAILURE;
    // Made 0600 from the start: no window in which another user connects.
    mode_t old = ::umask(0177);
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::umask(old);
    if (rc != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      return HXK_FAILURE;
    }
    // Set only after bind and listen succeed. Until then a failed Start can be tried again, and
    // the destructor has nothing to stop.
    listenFd_ = fd;
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    acceptor_ = std::thread([this] { Accept(); });
    return HXK_OK;
  }

 private:
  void Accept() {
    for (;;) {
      pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before accepting, so a pending connection does not delay the stop.
      if (p[1].revents) return;
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ucred cred{};
      socklen_t len = sizeof cred;
      // The kernel supplies these credentials for the connecting process; the peer does not state
      // them itself.
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
          (cred.uid != ::geteuid() && cred.uid != 0)) {
        ::close(fd);
        continue;
      }
      std::lock_guard<std::mutex> g(mu_);
      // Finished connections are reaped here, when a new one arrives, and before the limit is
      // checked so that they do not count against it.
      for (auto it = conns_.begin(); it != conns_.end();) {
        if ((*it)->done) {
          (*it)->thread.join();
          ::close((*it)->fd);
          it = conns_.erase(it);
        } else {
          ++it;
        }
      }
      if (conns_.size() >= maxPeers_) {
        ::close(fd);
        continue;
      }
      auto conn = std::make_unique<PeerConn>();
      conn->fd = fd;
      // The raw pointer stays good for the thread's whole life: the list owns the object through a
      // unique_ptr and drops it only after the join.
      PeerConn* c = conn.get();
      conns_.push_back(std::move(conn));
      c->thread = std::thread([this, c] { Serve(c); });
    }
  }

  // Answers one request at a time until the connection ends or a write fails, then gives back the
  // peer's handles. A request that fails still gets its answer, since the peer blocks waiting for
  // one.
  void Serve(PeerConn* c) {
    // The registry is chosen through hxk::Host::Current(), so this thread enters the host's scope
    // before it makes any gricom call.
    hxk::Host::Scope scope(host_);
    Msg m;
    while (RecvMsg(c->fd, &m)) {
      if (m.fd >= 0) ::close(m.fd);  // peers pass none
      if (m.type == kMap) {
        uint64_t first = 0;
        uint32_t pages = 0;
        int file = internal::FindRun(Field<uint64_t>(m.body, 0), &first, &pages);
        // Packed without padding: status at 0, first page at 4, page count at 12. A struct would
        // put the u64 at offset 8.
        uint8_t out[16] = {};
        uint32_t st = file >= 0 ? HXK_OK : HXK_NOT_FOUND;
        std::memcpy(out, &st, 4);
        std::memcpy(out + 4, &first, 8);
        std::memcpy(out + 12, &pages, 4);
        bool ok = c->Write(kMapped, out, sizeof out, file);
        // Our duplicate can go at once, since a sent message holds its own reference to the file.
        if (file >= 0) ::close(file);
        if (!ok) break;
        continue;
      }
      uint64_t handle = 0;
      HXK_ReturnStatus st = Run(c, m, &handle);
      uint8_t out[12];
      std::memcpy(out, &st, 4);
      std::memcpy(out + 4, &handle, 8);
      if (!c->Write(kStatus, out, sizeof out)) break;
    }
    // The peer went: its handles go too (each destroy waits out a callback
    // still writing to the connection). When the host itself goes, the
    // registry goes with it right after this service, modules already gone.
    for (Forward& f : c->handles) {
      if (stopping_) break;
      if (f.bell)
        hxk_GricomDoorbellDestroy(f.handle);
      else
        hxk_GricomDatagramDestroy(f.handle);
    }
    c->handles.clear();
    // Marking the connection done is the last use of `c`: once Accept sees the flag, it joins this
    // thread and frees the object.
    std::lock_guard<std::mutex> g(mu_);
    c->done = true;
  }

  // Carries out one request and returns the status to send back. `handle` is written only by a
  // successful create and is otherwise sent as 0.
  HXK_ReturnStatus Run(PeerConn* c, const Msg& m, uint64_t* handle) {
    switch (m.type) {
      case kCreateDg:
      case kCreateBell: {
        // The entry is added before the registry call because its address is the callback data. If
        // the create fails, nothing refers to it and it is removed again.
        c->handles.push_back({c, {}, m.type == kCreateBell});
        Forward& f = c->handles.back();
        HXK_ReturnStatus st =
            f.bell ? hxk_GricomDoorbellCreate(Field<uint32_t>(m.body, 0), Rung, &f, &f.handle)
                   : hxk_GricomDatagramCreate(Field<uint32_t>(m.body, 0), Field<uint32_t>(m.body, 4), Deliver, &f,
                                              &f.handle);
        if (st != HXK_OK) {
          c->handles.pop_back();
          return st;
        }
        *handle = hxk_GricomHandleToU64(f.handle);
        return HXK_OK;
      }
      case kDestroy: {
        uint64_t h = Field<uint64_t>(m.body, 0);
        for (auto it = c->handles.begin(); it != c->handles.end(); ++it) {
          if (hxk_GricomHandleToU64(it->handle) != h) continue;
          // Destroy comes before the erase: it waits for a callback that may still be using this
          // entry.
          HXK_ReturnStatus st =
              it->bell ? hxk_GricomDoorbellDestroy(it->handle) : hxk_GricomDatagramDestroy(it->handle);
          c->handles.erase(it);
          return st;
        }
        return HXK_NOT_FOUND;  // only its own
      }
      case kSend: {
        // A peer speaks only from its own endpoints.
        if (m.body.size() < sizeof(hxk_GricomDatagram)) return HXK_BAD_PARAM;
        uint64_t source = Field<uint64_t>(m.body, offsetof(hxk_GricomDatagram, source));
        bool own = false;
        // Doorbells do not count, as they cannot be the source of a datagram.
        for (const Forward& f : c->handles) own = own || (!f.bell && hxk_GricomHandleToU64(f.handle) == source);
        if (!own) return HXK_BAD_PARAM;
        std::vector<uint8_t> aligned(m.body);  // the header wants 8-byte alignment
        // The receive callback runs on this thread, before kStatus is written. If the destination
        // is on this same connection, its kDeliver packet therefore goes out ahead of the answer.
        return hxk_GricomDatagramSend(reinterpret_cast<const hxk_GricomDatagram*>(aligned.data()), aligned.size());
      }
      case kRing:
        return hxk_GricomDoorbellRing(hxk_GricomHandleFromU64(Field<uint64_t>(m.body, 0)));
      default:
        return HXK_BAD_PARAM;
    }
  }

  hxk::Host& host_;
  // Atomic because the connection threads read it without taking `mu_`.
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::string path_;
  // Also the mark of a started server: negative means there is nothing to stop.
  int listenFd_ = -1;
  int stopFd_ = -1;
  size_t maxPeers_ = 0;
  std::thread acceptor_;
  std::list<std::unique_ptr<PeerConn>> conns_;
};

}  // namespace

HXK_ReturnStatus ServePeers(hxk::Host& host, unsigned max_peers) {
  return host.service<PeerServer>().Start(max_peers);
}

// ---- peer side ----

struct Peer::Impl {
  int fd = -1;
  // Two threads, so that a callback may make requests: it blocks the dispatcher while the reader
  // stays free to receive the answer.
  std::thread reader, dispatcher;
  // Guards everything below except requestMu. It is not held while a callback runs or a request is
  // being sent.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Msg> reply;  // the answer to the request in flight
  bool closed = false;
  std::deque<Msg> events;    // deliveries and rings, for the dispatcher
  bool stopping = false;
  std::mutex requestMu;      // one request at a time
  std::map<uint64_t, RecvFn> endpoints;
  std::map<uint64_t, RingFn> bells;
  struct Mapping {
    uint8_t* addr;
    uint32_t pages;
  };
  std::map<uint64_t, Mapping> maps;  // by first machine page

  // Sorts incoming packets into the single reply slot and the event queue, and runs no callbacks
  // itself.
  void Read() {
    Msg m;
    while (RecvMsg(fd, &m)) {
      std::lock_guard<std::mutex> g(mu);
      if (m.type == kStatus || m.type == kMapped) {
        // A reply nobody has taken is replaced, and its descriptor is closed first because nothing
        // else would do so.
        if (reply && reply->fd >= 0) ::close(reply->fd);
        reply = std::move(m);
      } else if (m.type == kDeliver || m.type == kRung) {
        events.push_back(std::move(m));
      } else if (m.fd >= 0) {
        ::close(m.fd);
      }
      // Request and Dispatch wait on the same condition variable, so waking just one thread could
      // pick the wrong one.
      cv.notify_all();
    }
    std::lock_guard<std::mutex> g(mu);
    // Lets a waiting Request return with a failure instead of waiting for an answer that cannot
    // come.
    closed = true;
    cv.notify_all();
  }

  // Takes events one by one, copies the matching callback under the lock and calls it after the
  // lock is released. Events for unknown handles are dropped.
  void Dispatch() {
    for (;;) {
      Msg m;
      RecvFn recv;
      RingFn ring;
      {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [&] { return stopping || !events.empty(); });
        // Only an empty queue ends the loop, so events queued before the stop are still delivered.
        if (events.empty()) return;
        m = std::move(events.front());
        events.pop_front();
        if (m.type == kDeliver && m.body.size() >= sizeof(hxk_GricomDatagram)) {
          // The destination is the first field of the datagram header, so offset 0 holds the
          // handle.
          auto it = endpoints.find(Field<uint64_t>(m.body, 0));
          if (it != endpoints.end()) recv = it->second;
        } else if (m.type == kRung) {
          auto it = bells.find(Field<uint64_t>(m.body, 0));
          if (it != bells.end()) ring = it->second;
        }
      }
      if (recv) {
        // Words instead of bytes give the header its 8-byte alignment. The size rounds up: 29
        // bytes need (29 + 7) / 8 = 4 words.
        std::vector<uint64_t> aligned((m.body.size() + 7) / 8);
        std::memcpy(aligned.data(), m.body.data(), m.body.size());
        auto* dg = reinterpret_cast<const hxk_GricomDatagram*>(aligned.data());
        // `recv` is set only for a body that holds a whole header, so the subtraction cannot wrap.
        if (dg->payloadSize <= m.body.size() - sizeof *dg) recv(dg);
      }
      if (ring) ring();
    }
  }

  // Sends one request and waits for its answer.
  Msg Request(uint32_t type, const void* body, size_t len) {
    // Held for the whole exchange. Answers carry no request number, so a second request in flight
    // could take the first one's answer.
    std::lock_guard<std::mutex> one(requestMu);
    // Stands in for an answer when the connection is gone. It holds a status and no handle, and
    // StatusOf reads it like a real one.
    Msg failed;
    failed.type = kStatus;
    uint32_t st = HXK_IS_DISCONNECTED;
    failed.body.assign(reinterpret_cast<uint8_t*>(&st), reinterpret_cast<uint8_t*>(&st) + 4);
    {
      std::lock_guard<std::mutex> g(mu);
      if (closed) return failed;
    }
    if (!SendMsg(fd, type, body, len)) return failed;
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return closed || reply.has_value(); });
    // The reply is tested rather than `closed`, so an answer that came just before the connection
    // ended still counts.
    if (!reply) return failed;
    Msg m = std::move(*reply);
    reply.reset();
    return m;
  }
};

Peer::Peer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Makes the connection and starts both threads. No handshake follows, so a host that closes the
// connection on arrival shows up only as HXK_IS_DISCONNECTED from later requests.
std::unique_ptr<Peer> Peer::Connect(const std::string& root, std::string* error) {
  std::string path = Path(root);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) {
    if (error) *error = "path too long: " + path;
    return nullptr;
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // The message is built before the close, which could change errno.
    if (error) *error = path + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  // The threads use the Impl directly; it stays at this address when ownership moves into the
  // Peer, whose destructor joins them before freeing it.
  Impl* i = impl.get();
  impl->reader = std::thread([i] { i->Read(); });
  impl->dispatcher = std::thread([i] { i->Dispatch(); });
  return std::unique_ptr<Peer>(new Peer(std::move(impl)));
}

// Must not run on the dispatcher, that is from a callback, since it joins that thread. The
// shutdown ends the reader first, so no events are added while the dispatcher empties its queue;
// requests made by those last callbacks fail as disconnected.
Peer::~Peer() {
  ::shutdown(impl_->fd, SHUT_RDWR);
  impl_->reader.join();
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->stopping = true;
    impl_->cv.notify_all();
  }
  impl_->dispatcher.join();
  ::close(impl_->fd);
  if (impl_->reply && impl_->reply->fd >= 0) ::close(impl_->reply->fd);
  // Addresses returned by Lookup end with the Peer.
  for (auto& [first, m] : impl_->maps) ::munmap(m.addr, m.pages * kPage);
}

// Reads the layout shared by kStatus and kMapped, with the status at offset 0. For kStatus the
// next field is the handle, which comes out as 0 when the body stops after the status.
static HXK_ReturnStatus StatusOf(const Msg& m, uint64_t* handle = nullptr) {
  if (handle) *handle = Field<uint64_t>(m.body, 4);
  return m.body.size() >= 4 ? Field<uint32_t>(m.body, 0) : HXK_ReturnStatus(HXK_IS_DISCONNECTED);
}

HXK_ReturnStatus Peer::DatagramCreate(uint32_t context, uint32_t resource, RecvFn fn, hxk_GricomHandle* out) {
  if (!fn || out == nullptr) return HXK_BAD_PARAM;
  uint32_t body[2] = {context, resource};
  uint64_t h = 0;
  HXK_ReturnStatus st = StatusOf(impl_->Request(kCreateDg, body, sizeof body), &h);
  // The callback is filed only now because its key is the handle, which the host may have chosen.
  if (st == HXK_OK) {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->endpoints[h] = std::move(fn);
    *out = hxk_GricomHandleFromU64(h);
  }
  return st;
}

HXK_ReturnStatus Peer::DoorbellCreate(uint32_t context, RingFn fn, hxk_GricomHandle* out) {
  if (!fn || out == nullptr) return HXK_BAD_PARAM;
  uint64_t h = 0;
  HXK_ReturnStatus st = StatusOf(impl_->Request(kCreateBell, &context, 4), &h);
  if (st == HXK_OK) {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->bells[h] = std::move(fn);
    *out = hxk_GricomHandleFromU64(h);
  }
  return st;
}

HXK_ReturnStatus Peer::Destroy(hxk_GricomHandle h) {
  uint64_t key = hxk_GricomHandleToU64(h);
  HXK_ReturnStatus st = StatusOf(impl_->Request(kDestroy, &key, 8));
  std::lock_guard<std::mutex> g(impl_->mu);
  // The local callback goes whatever the host answered. A handle does not tell its kind, so both
  // maps are tried.
  impl_->endpoints.erase(key);
  impl_->bells.erase(key);
  return st;
}

HXK_ReturnStatus Peer::Send(const hxk_GricomDatagram* dg, uint64_t length) {
  // The last test leaves 4 bytes for the type: header and payload may take 73724 bytes together,
  // which is a payload of 73700.
  if (dg == nullptr || length < sizeof *dg || dg->payloadSize > length - sizeof *dg ||
      sizeof *dg + dg->payloadSize > kMaxMessage - 4)
    return HXK_BAD_PARAM;
  // Sends only header and payload; bytes of `length` beyond them are left out.
  return StatusOf(impl_->Request(kSend, dg, sizeof *dg + dg->payloadSize));
}

HXK_ReturnStatus Peer::Ring(hxk_GricomHandle h) {
  uint64_t key = hxk_GricomHandleToU64(h);
  return StatusOf(impl_->Request(kRing, &key, 8));
}

// Maps a whole run on the first request for one of its pages and keeps it, so later lookups in
// that run need no round trip to the host.
void* Peer::Lookup(uint64_t mpn) {
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    auto it = impl_->maps.upper_bound(mpn);
    if (it != impl_->maps.begin()) {
      --it;
      if (mpn < it->first + it->second.pages) return it->second.addr + (mpn - it->first) * kPage;
    }
  }
  // `mu` must be free here, because Request takes it.
  Msg m = impl_->Request(kMap, &mpn, 8);
  if (m.type != kMapped || StatusOf(m) != HXK_OK || m.fd < 0) {
    if (m.fd >= 0) ::close(m.fd);
    return nullptr;
  }
  uint64_t first = Field<uint64_t>(m.body, 4);
  uint32_t pages = Field<uint32_t>(m.body, 12);
  void* addr = ::mmap(nullptr, pages * kPage, PROT_READ | PROT_WRITE, MAP_SHARED, m.fd, 0);
  ::close(m.fd);
  // The answer must really cover the page asked for, or the offset computed below would lie
  // outside the mapping. Closing the descriptor has not affected the mapping.
  if (addr == MAP_FAILED || mpn < first || mpn >= first + pages) {
    if (addr != MAP_FAILED) ::munmap(addr, pages * kPage);
    return nullptr;
  }
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->maps[first] = {static_cast<uint8_t*>(addr), pages};
  return static_cast<uint8_t*>(addr) + (mpn - first) * kPage;
}

}  // namespace hxk::gricom
