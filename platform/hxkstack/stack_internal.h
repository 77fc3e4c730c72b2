// What the netstack's files share inside the platform: work run inside a
// namespace, rtnetlink dumps and neighbour records, and a socket's
// data-ready callback.
#pragma once

#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "hxk/hxklink.h"
#include "hxk/module.h"
#include "platform/hxk/host.h"

namespace hxk::stack {

// A socket thread's wait: p[0] is its wake-up eventfd, drained when it
// fired. False when the wait failed for good.
inline bool PollWithWake(pollfd* p, nfds_t n) {
  while (::poll(p, n, -1) < 0)
    if (errno != EINTR) return false;
  if (p[0].revents) {
    uint64_t v;
    ssize_t r = ::read(p[0].fd, &v, sizeof v);
    (void)r;
  }
  return true;
}

// A socket's data-ready callback, run on the socket's own thread as if
// from the host and module that registered it. Its socket guards it and
// calls a copy.
struct RecvCallback {
  hxk_Socket self = nullptr;
  hxk_SocketRecvCallback fn = nullptr;
  void* arg = nullptr;
  Host* host = nullptr;
  hxk_ModuleID module = 0;

  void Set(hxk_Socket s, hxk_SocketRecvCallback f, void* a) {
    self = s;
    fn = f;
    arg = a;
    host = Host::Current();
    module = hxk_ModuleCurrentID();
  }
  void Call(const void* owner) const {
    if (fn == nullptr) return;
    std::unique_ptr<Host::Scope> scope;
    if (host) scope = std::make_unique<Host::Scope>(*host);
    hxk_ModulePushId(module, owner, nullptr);
    fn(self, arg);
    hxk_ModulePopId();
  }
};

// fn's result, or the errno of entering the namespace; the calling
// thread's own namespace for -1. A namespace change is per thread, so the
// work gets a short-lived thread of its own.
inline int InNamespace(int nsfd, const std::function<int()>& fn) {
  if (nsfd < 0) return fn();
  int result = 0;
  std::thread t([&] { result = ::setns(nsfd, CLONE_NEWNET) != 0 ? errno : fn(); });
  t.join();
  return result;
}

// NLMSG_OK without its signed length (clang's sign-compare).
inline bool NlOk(const nlmsghdr* h, size_t len) {
  return len >= sizeof(nlmsghdr) && h->nlmsg_len >= sizeof(nlmsghdr) && h->nlmsg_len <= len;
}

// Sends the dump request `req` (its length in nlmsg_len) and hands each
// answer of its sequence to `each` until the dump is done: 0 or an errno.
inline int NetlinkDump(int fd, const nlmsghdr* req, const std::function<void(const nlmsghdr*)>& each) {
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  if (::sendto(fd, req, req->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != ssize_t(req->nlmsg_len))
    return errno;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    size_t left = static_cast<size_t>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NlOk(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != req->nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_DONE) return 0;
      if (h->nlmsg_type == NLMSG_ERROR) {
        int e = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        if (e != 0) return e;
        continue;
      }
      each(h);
    }
  }
}

// One IPv4 neighbour entry of an RTM_NEWNEIGH or RTM_DELNEIGH.
struct Neighbour {
  int ifindex = 0;
  uint16_t state = 0;
  bool hasDst = false, hasMac = false;
  uint32_t dst = 0;  // network order
  uint8_t mac[6] = {};
};
constexpr uint16_t kNeighbourUsable = NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT | NUD_NOARP;

// False for another family or a record too short for its header.
inline bool ParseNeighbour(const nlmsghdr* h, Neighbour* out) {
  const auto* nd = static_cast<const ndmsg*>(NLMSG_DATA(h));
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof *nd) || nd->ndm_family != AF_INET) return false;
  out->ifindex = nd->ndm_ifindex;
  out->state = nd->ndm_state;
  int alen = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *nd));
  for (auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const uint8_t*>(nd) + NLMSG_ALIGN(sizeof *nd));
       RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
    if (a->rta_type == NDA_DST && RTA_PAYLOAD(a) == 4) {
      std::memcpy(&out->dst, RTA_DATA(a), 4);
      out->hasDst = true;
    }
    if (a->rta_type == NDA_LLADDR && RTA_PAYLOAD(a) == 6) {
      std::memcpy(out->mac, RTA_DATA(a), 6);
      out->hasMac = true;
    }
  }
  return true;
}

}  // namespace hxk::stack
