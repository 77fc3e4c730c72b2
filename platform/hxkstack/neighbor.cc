// Neighbour (ARP) entries of a netstack over rtnetlink, in the instance's
// namespace.
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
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
#include "stack_internal.h"

namespace {

using hxk::stack::InNamespace;
using hxk::stack::Neighbour;
using hxk::stack::NlOk;

bool Send(int fd, const void* msg, size_t len) {
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  return ::sendto(fd, msg, len, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == ssize_t(len);
}

// The neighbour entries of `addr` (IPv4, network order), one per interface.
int FindNeighbours(int fd, uint32_t addr, std::vector<Neighbour>* found) {
  struct {
    nlmsghdr h;
    ndmsg nd;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = RTM_GETNEIGH;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  req.nd.ndm_family = AF_INET;
  return hxk::stack::NetlinkDump(fd, &req.h, [&](const nlmsghdr* h) {
    Neighbour n;
    if (h->nlmsg_type == RTM_NEWNEIGH && hxk::stack::ParseNeighbour(h, &n) && n.hasDst && n.dst == addr)
      found->push_back(n);
  });
}

int NeighbourSocket() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -1;
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// The first usable entry of addr; ENOENT when there is none.
int LookupNeighbour(uint32_t addr, Neighbour* out) {
  int fd = NeighbourSocket();
  if (fd < 0) return errno;
  std::vector<Neighbour> found;
  int e = FindNeighbours(fd, addr, &found);
  ::close(fd);
  if (e != 0) return e;
  for (const Neighbour& n : found) {
    if (n.hasMac && (n.state & hxk::stack::kNeighbourUsable)) {
      *out = n;
      return 0;
    }
  }
  return ENOENT;
}

// A datagram to the discard port makes the stack resolve the address; what
// it carries is never read.
int Probe(uint32_t addr) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errno;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(9);
  sa.sin_addr.s_addr = addr;
  const char byte = 0;
  ssize_t n = ::sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int e = n < 0 ? errno : 0;
  ::close(fd);
  // A queue still waiting for the answer is the resolution under way.
  return e == EAGAIN || e == EHOSTUNREACH ? 0 : e;
}

HXK_ReturnStatus ReadInet(const void* sockAddr, uint32_t* addr) {
  hxk_SockAddrIn sa;
  std::memcpy(&sa, sockAddr, sizeof sa);
  if (sa.len < 8 || sa.family != HXK_AF_INET) return HXK_NOT_SUPPORTED;
  *addr = sa.addr;
  return HXK_OK;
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
    int fd = NeighbourSocket();
    if (fd < 0) return errno;
    std::vector<Neighbour> ifs;
    int e = FindNeighbours(fd, sa.addr, &ifs);
    for (size_t i = 0; e == 0 && i < ifs.size(); ++i) {
      e = DeleteNeighbour(fd, sa.addr, ifs[i].ifindex);
      any = any || e == 0;
      if (e == ENOENT) e = 0;
    }
    ::close(fd);
    return e;
  });
  if (err != 0) return hxk_ErrnoToStatus(err);
  return any ? HXK_OK : HXK_NOT_FOUND;
}

HXK_ReturnStatus hxk_TcpipLookupNeighborEntry(const void* sockAddr, void* linkAddr, hxk_TcpipInstance instance) {
  if (sockAddr == nullptr || linkAddr == nullptr || instance == nullptr) return HXK_BAD_PARAM;
  uint32_t addr;
  HXK_ReturnStatus st = ReadInet(sockAddr, &addr);
  if (st != HXK_OK) return st;
  auto* dl = static_cast<uint8_t*>(linkAddr);
  if (dl[0] != 0 && dl[0] < 16) return HXK_BAD_PARAM;
  Neighbour n{};
  int err = InNamespace(hxk::stack::InstanceNamespace(instance), [&]() -> int {
    int e = LookupNeighbour(addr, &n);
    if (e == ENOENT && (e = Probe(addr)) == 0) e = EAGAIN;
    return e;
  });
  if (err == EAGAIN) return HXK_WOULD_BLOCK;
  if (err != 0) return hxk_ErrnoToStatus(err);
  hxk_SockAddrDl out{};
  out.len = dl[0] ? dl[0] : 16;
  out.family = HXK_AF_LINK;
  out.index = static_cast<uint16_t>(n.ifindex);
  out.alen = 6;
  std::memcpy(out.data, n.mac, 6);
  std::memcpy(dl, &out, 16);
  return HXK_OK;
}

HXK_ReturnStatus hxk_TcpipEnableAutoRefreshNeighborEntry(const void* sockAddr, hxk_TcpipInstance instance) {
  if (sockAddr == nullptr || instance == nullptr) return HXK_BAD_PARAM;
  uint32_t addr;
  HXK_ReturnStatus st = ReadInet(sockAddr, &addr);
  if (st != HXK_OK) return st;
  int err = InNamespace(hxk::stack::InstanceNamespace(instance), [&]() -> int {
    Neighbour n{};
    int e = LookupNeighbour(addr, &n);
    return e == ENOENT ? Probe(addr) : e;
  });
  return err == 0 ? HXK_ReturnStatus{HXK_OK} : hxk_ErrnoToStatus(err);
}

}  // extern "C"
