// Neighbour (ARP) entries of a netstack over rtnetlink, in the instance's
// namespace.
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "hxk/netstack.h"
#include "hxk/netstack_host.h"

// NLMSG_OK without its signed length (clang's sign-compare).
static bool NlOk(const nlmsghdr* h, size_t len) {
  return len >= sizeof(nlmsghdr) && h->nlmsg_len >= sizeof(nlmsghdr) && h->nlmsg_len <= len;
}

namespace {

// Runs fn inside the namespace on a thread of its own (a namespace change
// is per thread); the process's own namespace for -1.
int InNamespace(int nsfd, const std::function<int()>& fn) {
  if (nsfd < 0) return fn();
  int result = 0;
  std::thread t([&] { result = ::setns(nsfd, CLONE_NEWNET) != 0 ? errno : fn(); });
  t.join();
  return result;
}

bool Send(int fd, const void* msg, size_t len) {
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  return ::sendto(fd, msg, len, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == ssize_t(len);
}

// The interfaces whose neighbour table holds `addr` (IPv4, network order).
int FindNeighbours(int fd, uint32_t addr, std::vector<int>* ifindexes) {
  struct {
    nlmsghdr h;
    ndmsg nd;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = RTM_GETNEIGH;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  req.nd.ndm_family = AF_INET;
  if (!Send(fd, &req, sizeof req)) return errno;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    size_t left = static_cast<size_t>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NlOk(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return 0;
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        return e->error ? -e->error : 0;
      }
      if (h->nlmsg_type != RTM_NEWNEIGH) continue;
      auto* nd = static_cast<ndmsg*>(NLMSG_DATA(h));
      int alen = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof *nd));
      for (auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<uint8_t*>(nd) + NLMSG_ALIGN(sizeof *nd));
           RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
        if (a->rta_type == NDA_DST && RTA_PAYLOAD(a) == 4 && std::memcmp(RTA_DATA(a), &addr, 4) == 0)
          ifindexes->push_back(nd->ndm_ifindex);
      }
    }
  }
}

int DeleteNeighbour(int fd, uint32_t addr, int ifindex) {
  struct {
    nlmsghdr h;
    ndmsg nd;
    rtattr dst;
    uint32_t addr;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = RTM_DELNEIGH;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  req.h.nlmsg_seq = 2;
  req.nd.ndm_family = AF_INET;
  req.nd.ndm_ifindex = ifindex;
  req.dst.rta_len = RTA_LENGTH(4);
  req.dst.rta_type = NDA_DST;
  req.addr = addr;
  if (!Send(fd, &req, sizeof req)) return errno;
  uint8_t buf[1024];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    auto* h = reinterpret_cast<nlmsghdr*>(buf);
    if (!NlOk(h, static_cast<size_t>(n))) return EIO;
    if (h->nlmsg_type == NLMSG_ERROR) return -static_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
  }
}

}  // namespace

extern "C" {

HXK_ReturnStatus hxk_TcpipDeleteNeighborEntry(const void* sockAddr, uint32_t flags, hxk_TcpipInstance instance) {
  (void)flags;
  if (sockAddr == nullptr || instance == nullptr) return HXK_BAD_PARAM;
  hxk_SockAddrIn sa;
  std::memcpy(&sa, sockAddr, sizeof sa);
  if (sa.len < 8 || sa.family != AF_INET) return HXK_NOT_SUPPORTED;
  bool any = false;
  int err = InNamespace(hxk::stack::InstanceNamespace(instance), [&]() -> int {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return errno;
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<int> ifs;
    int e = FindNeighbours(fd, sa.addr, &ifs);
    for (size_t i = 0; e == 0 && i < ifs.size(); ++i) {
      e = DeleteNeighbour(fd, sa.addr, ifs[i]);
      any = any || e == 0;
      if (e == ENOENT) e = 0;
    }
    ::close(fd);
    return e;
  });
  if (err != 0) return hxk_ErrnoToStatus(err);
  return any ? HXK_OK : HXK_NOT_FOUND;
}

}  // extern "C"
