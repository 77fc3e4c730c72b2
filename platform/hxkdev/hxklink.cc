// hxklink: a bound channel listens on $HXK_ROOT/hxklink/NAME; its one peer
// is the newest connection. One thread per channel accepts, reads and frames
// the peer's stream and calls the receive callback once per message.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hxk/chardev_host.h"
#include "hxk/hxklink.h"
#include "hxk/module.h"
#include "hxk/socket_family.h"
#include "platform/hxk/host.h"
#include "platform/hxkdev/hxklink_framing.h"
#include "platform/hxkdev/wire.h"

namespace {
// Carries messages over Unix stream sockets behind the hxk_Socket calls, and forwards sockets of
// other families to an object made by a registered factory. Bind creates the listener and starts a
// thread in Run, which accepts a peer and feeds its bytes to the framer. For each message Deliver
// stores the bytes in the record and calls the callback, which reads them with RecvFrom. SendTo
// runs on the caller's thread and meets the channel thread at peer_fd, guarded by the record's
// mutex. Close joins the thread before it frees the record.
std::atomic<unsigned> g_send_chunk{0};
// Bound channels, for HxklinkHasPeer.
std::mutex g_bound_mu;
std::set<hxk_SocketRec*> g_bound;
}  // namespace

// Either `impl` is set and the socket calls forward to it, or it is null and the record is an
// hxklink channel, unbound while listen_fd is -1.
struct hxk_SocketRec {
  std::string name;
  std::string path;
  hxk_HxklinkRecvFn callback = nullptr;
  void* arg = nullptr;
  int listen_fd = -1;
  // An eventfd that Close writes to, waking the channel thread out of poll.
  int stop_fd = -1;
  std::thread thread;
  std::mutex mu;  // peer_fd against senders
  // -1 means no peer. While the channel thread runs, it alone changes this, under `mu`; Close
  // touches it only after the join.
  int peer_fd = -1;
  // Only the channel thread touches these.
  hxk::dev::HxklinkFramer framer;  // the peer's stream
  std::vector<uint8_t> message;  // the message being handed over
  // Bytes of `message` already read; never more than its size, so the subtraction in RecvFrom
  // cannot wrap.
  size_t taken = 0;
  hxk::Host* host = nullptr;  // the callback runs in the binder's host
  hxk_ModuleID module = 0;    // and under its module id
  std::unique_ptr<hxk::dev::SocketImpl> impl;  // set for the other families
};

namespace hxk::dev {

// Caps the bytes one SendTo offers to the socket; 0 means no cap.
void SetHxklinkSendChunk(unsigned bytes) { g_send_chunk = bytes; }

// Holding g_bound_mu for the whole scan keeps each record alive, since Close must erase it under
// that lock before deleting it. The record's `mu` is taken second; code that needs both must keep
// this order.
bool HxklinkHasPeer(const std::string& name) {
  std::lock_guard<std::mutex> g(g_bound_mu);
  for (hxk_SocketRec* s : g_bound) {
    if (s->name != name) continue;
    std::lock_guard<std::mutex> p(s->mu);
    if (s->peer_fd >= 0) return true;
  }
  return false;
}

namespace {
std::mutex g_families_mu;
SocketFactory g_families[64];
}  // namespace

// A family outside 0 to 63 is ignored without a report, and a later factory replaces an earlier
// one for the same family.
void RegisterSocketFamily(int family, SocketFactory factory) {
  if (family < 0 || family >= 64) return;
  std::lock_guard<std::mutex> g(g_families_mu);
  g_families[family] = factory;
}

HXK_ReturnStatus CreateSocket(int family, int type, int protocol, void* instance, hxk_Socket* out) {
  if (out == nullptr) return HXK_BAD_PARAM;
  SocketFactory factory = nullptr;
  if (family >= 0 && family < 64) {
    std::lock_guard<std::mutex> g(g_families_mu);
    factory = g_families[family];
  }
  if (factory == nullptr) return HXK_NOT_SUPPORTED;
  std::unique_ptr<SocketImpl> impl;
  // Called with the table lock released, so a factory may itself register a family or create a
  // socket without deadlock.
  HXK_ReturnStatus st = factory(family, type, protocol, instance, &impl);
  if (st != HXK_OK) return st;
  auto* sock = new hxk_SocketRec;
  sock->impl = std::move(impl);
  *out = sock;
  return HXK_OK;
}

namespace {

// `next` becomes the peer in the same step as the old one goes, so a sender
// never finds no peer between the two.
void DropPeer(hxk_SocketRec* s, int next = -1) {
  // Senders hold this lock through their poll and send, so the descriptor cannot be closed, and
  // its number reused, in the middle of a send.
  std::lock_guard<std::mutex> g(s->mu);
  if (s->peer_fd >= 0) ::close(s->peer_fd);
  s->peer_fd = next;
  // A partial message from the old peer must not be joined to the first bytes of the next.
  s->framer.Clear();
}

// Runs on the channel thread with no lock held, so the callback may call SendTo on the same
// socket. It must read what it wants before it returns.
void Deliver(hxk_SocketRec* s, const uint8_t* bytes, size_t n) {
  s->message.assign(bytes, bytes + n);
  s->taken = 0;
  if (s->callback) s->callback(s, n, s->arg);
  s->message.clear();  // what the callback left unread is gone
  s->taken = 0;
}

void Run(hxk_SocketRec* s) {
  std::unique_ptr<hxk::Host::Scope> scope;
  if (s->host) scope = std::make_unique<hxk::Host::Scope>(*s->host);
  hxk_ModulePushId(s->module, s, nullptr);
  // Declared after `scope` and so destroyed before it: on each return the module id is popped
  // while the host scope is still in place.
  struct Pop {
    ~Pop() { hxk_ModulePopId(); }
  } pop;
  std::vector<uint8_t> buf(65536);
  const HxklinkFramer::Deliver deliver = [s](const uint8_t* bytes, size_t n) { Deliver(s, bytes, n); };
  for (;;) {
    int peer;
    {
      std::lock_guard<std::mutex> g(s->mu);
      // The copy stays valid outside the lock because only this thread replaces or closes the
      // peer.
      peer = s->peer_fd;
    }
    pollfd p[3] = {{s->stop_fd, POLLIN, 0}, {s->listen_fd, POLLIN, 0}, {peer, POLLIN, 0}};
    if (::poll(p, peer >= 0 ? 3 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked first, so a busy peer cannot delay Close.
    if (p[0].revents) return;
    if (p[1].revents & POLLIN) {
      int fd = ::accept4(s->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) DropPeer(s, fd);  // the newer peer replaces the older
      // p[2] still describes the replaced descriptor, so poll must run again before any read.
      // Bytes the old peer had sent but that were not yet read are lost.
      continue;
    }
    if (peer >= 0 && p[2].revents) {
      ssize_t n = ::recv(peer, buf.data(), buf.size(), 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        // End must come before DropPeer, which clears whatever the framer still holds.
        s->framer.End(deliver);
        DropPeer(s);
        continue;
      }
      // Take returns false on a broken header. Message borders can no longer be found in that
      // stream, so the connection goes.
      if (!s->framer.Take(buf.data(), static_cast<size_t>(n), deliver)) DropPeer(s);
    }
  }
}

}  // namespace
}  // namespace hxk::dev

using namespace hxk::dev;

extern "C" {

HXK_ReturnStatus hxk_SocketCreate(int family, int type, int protocol, hxk_Socket* out) {
  if (out == nullptr) return HXK_BAD_PARAM;
  if (family != HXK_AF_HXKLINK) return CreateSocket(family, type, protocol, nullptr, out);
  if (type != HXK_SOCK_DGRAM || protocol != 0) return HXK_NOT_SUPPORTED;
  *out = new hxk_SocketRec;
  return HXK_OK;
}

HXK_ReturnStatus hxk_SocketBind(hxk_Socket sock, const void* addr, uint32_t len) {
  if (sock != nullptr && sock->impl) return sock->impl->Bind(addr, len);
  if (sock == nullptr || addr == nullptr || len < HXK_HXKLINK_ADDR_LEN) return HXK_BAD_PARAM;
  if (sock->listen_fd >= 0) return HXK_EXISTS;
  hxk_HxklinkAddr a;
  std::memcpy(&a, addr, sizeof a);
  // A length equal to the full field means there is no terminator, and the name is refused.
  // Refusing slashes, "." and ".." keeps the name a single entry in the hxklink directory.
  size_t n = strnlen(a.name, HXK_HXKLINK_NAME_LEN);
  std::string name(a.name, n);
  if (a.family != HXK_AF_HXKLINK || name.empty() || n == HXK_HXKLINK_NAME_LEN ||
      name.find('/') != std::string::npos || name == "." || name == "..")
    return HXK_BAD_PARAM;
  hxk::Host* host = hxk::Host::Current();
  std::string path = hxk::dev::wire::Path("hxklink", name, host ? host->config().root.string() : std::string());
  // Creates each parent in turn: for /h/hxklink/x, first /h, then /h/hxklink. Results are ignored
  // because existing directories fail too; a truly missing one makes bind fail below.
  for (size_t i = 1; i < path.size(); ++i)
    if (path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0700);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return HXK_BAD_PARAM;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  // The same descriptor probes the path with connect and, if nobody answers, goes on to become the
  // listener.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return HXK_FAILURE;
  // A live listener means the name is taken; a stale file is replaced.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    ::close(fd);
    return HXK_EXISTS;
  }
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return HXK_FAILURE;
  }
  ::chmod(path.c_str(), 0600);
  // Everything Run reads is set before the thread starts. Host and module id are taken here
  // because the new thread has neither of its own.
  sock->name = name;
  sock->path = path;
  sock->callback = a.callback;
  sock->arg = a.arg;
  sock->listen_fd = fd;
  sock->host = host;
  sock->module = hxk_ModuleCurrentID();
  sock->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  sock->thread = std::thread(Run, sock);
  std::lock_guard<std::mutex> g(g_bound_mu);
  g_bound.insert(sock);
  return HXK_OK;
}

HXK_ReturnStatus hxk_SocketSendTo(hxk_Socket sock, uint32_t flags, const void* addr, const void* buf,
                                  uint32_t len, uint32_t* sent) {
  if (sock != nullptr && sock->impl) return sock->impl->SendTo(flags, addr, buf, len, sent);
  (void)flags;
  (void)addr;
  if (sock == nullptr || sent == nullptr || (buf == nullptr && len != 0)) return HXK_BAD_PARAM;
  *sent = 0;
  // Held through poll and send, so a peer that does not read can hold up DropPeer and
  // HxklinkHasPeer for up to a second.
  std::lock_guard<std::mutex> g(sock->mu);
  if (sock->peer_fd < 0) return HXK_IS_DISCONNECTED;
  if (len == 0) return HXK_OK;
  unsigned chunk = g_send_chunk.load();
  // With a cap of 10, a 25-byte buffer takes at least three calls: 10, 10 and 5. HXK_OK does not
  // mean all was sent; the caller must go by `sent`, which may be 0, and offer the rest again.
  size_t n = chunk ? std::min<size_t>(len, chunk) : len;
  pollfd p{sock->peer_fd, POLLOUT, 0};
  if (::poll(&p, 1, 1000) <= 0) return HXK_OK;  // nothing taken this time
  // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that could end the
  // process.
  ssize_t w = ::send(sock->peer_fd, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (w < 0) {
    if (errno == EAGAIN || errno == EINTR) return HXK_OK;
    ::shutdown(sock->peer_fd, SHUT_RDWR);  // the channel thread closes it
    return HXK_IS_DISCONNECTED;
  }
  *sent = static_cast<uint32_t>(w);
  return HXK_OK;
}

HXK_ReturnStatus hxk_SocketRecvFrom(hxk_Socket sock, uint32_t flags, void* addr, void* buf, uint32_t len,
                                    uint32_t* received) {
  if (sock != nullptr && sock->impl) return sock->impl->RecvFrom(flags, addr, buf, len, received);
  (void)flags;
  (void)addr;
  if (sock == nullptr || received == nullptr || (buf == nullptr && len != 0)) return HXK_BAD_PARAM;
  // Reads continue where the last one stopped: a 100-byte message read 60 at a time gives 60, 40,
  // then 0. Outside the callback the message is empty. There is no lock here, so calls belong on
  // the channel thread.
  size_t n = std::min<size_t>(len, sock->message.size() - sock->taken);
  if (n) std::memcpy(buf, sock->message.data() + sock->taken, n);
  sock->taken += n;
  *received = static_cast<uint32_t>(n);
  return HXK_OK;
}

HXK_ReturnStatus hxk_SocketSetSockOpt(hxk_Socket sock, int level, int option, const void* value,
                                      uint32_t len) {
  if (sock == nullptr) return HXK_BAD_PARAM;
  if (sock->impl) return sock->impl->SetSockOpt(level, option, value, len);
  return HXK_NOT_SUPPORTED;  // an hxklink channel has no options
}

HXK_ReturnStatus hxk_SocketIoctl(hxk_Socket sock, uint32_t cmd, void* arg) {
  if (sock == nullptr || arg == nullptr) return HXK_BAD_PARAM;
  if (sock->impl) return sock->impl->Ioctl(cmd, arg);
  return HXK_NOT_SUPPORTED;
}

HXK_ReturnStatus hxk_SocketRegisterRecvCallback(hxk_Socket sock, hxk_SocketRecvCallback cb, void* arg) {
  if (sock == nullptr) return HXK_BAD_PARAM;
  if (sock->impl) return sock->impl->SetRecvCallback(sock, cb, arg);
  return HXK_NOT_SUPPORTED;
}

// Must not be called from the receive callback, since that would make the channel thread join
// itself. The handle is invalid afterwards.
HXK_ReturnStatus hxk_SocketClose(hxk_Socket sock) {
  if (sock == nullptr) return HXK_BAD_PARAM;
  {
    // Removed first, so HxklinkHasPeer cannot reach a record that is about to be freed.
    std::lock_guard<std::mutex> g(g_bound_mu);
    g_bound.erase(sock);
  }
  if (sock->thread.joinable()) {
    uint64_t one = 1;
    ssize_t w = ::write(sock->stop_fd, &one, sizeof one);
    (void)w;
    // The descriptors below may be closed only after this, as the thread polls them until it
    // returns.
    sock->thread.join();
  }
  if (sock->listen_fd >= 0) {
    ::close(sock->listen_fd);
    ::unlink(sock->path.c_str());
  }
  if (sock->stop_fd >= 0) ::close(sock->stop_fd);
  if (sock->peer_fd >= 0) ::close(sock->peer_fd);
  // Also destroys `impl` for the other families, which have no thread or descriptors in this
  // record.
  delete sock;
  return HXK_OK;
}

}  // extern "C"
