// The routing socket of a netstack: rtnetlink of the instance's namespace
// seen as BSD routing messages (hxk/netstack.h says which). One thread per
// socket reads the namespace's route, address and neighbour groups, turns
// what the module cares about into messages and calls the data-ready
// callback; a type 4 request is answered from a route dump.
#include <linux/if_addr.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "hxk/module.h"
#include "hxk/netstack.h"
#include "hxk/netstack_host.h"
#include "hxk/socket_family.h"
#include "stack_internal.h"
#include "platform/hxk/host.h"

namespace hxk::stack {
namespace {

// Two paths feed one bounded queue of BSD messages: the socket's thread translates kernel
// notifications in Event, and SendTo answers a default-route request from a dump over a second
// netlink socket. RecvFrom takes one message per call, and the callback runs on the thread
// whichever path queued the message, woken through an eventfd. mu_ covers the queue and the
// callback, reqMu_ the request socket, and the table of known MACs belongs to the thread alone.
constexpr uint8_t kVersion = 5;
constexpr uint8_t kAdd = 1, kGet = 4, kNewAddr = 12, kDelAddr = 13, kLinkChange = 19;
constexpr size_t kRouteHeader = 152, kAddrHeader = 20, kLinkHeader = 24;
constexpr size_t kMaxQueued = 1024;

// One BSD message under construction: the header, then the addresses in
// the order of their mask bits, each padded to 8 bytes.
class Msg {
 public:
  // Version and type sit at the same offsets in all three header kinds. The rest is zero until
  // put, and the length at offset 0 is filled in by Done.
  Msg(size_t header, uint8_t type) : b_(header, 0) {
    b_[2] = kVersion;
    b_[3] = type;
  }
  void Put16(size_t at, uint16_t v) { std::memcpy(&b_[at], &v, 2); }
  void Put32(size_t at, uint32_t v) { std::memcpy(&b_[at], &v, 4); }
  void Byte(size_t at, uint8_t v) { b_[at] = v; }
  void Inet(uint32_t addr, uint8_t family = HXK_AF_INET) {
    hxk_SockAddrIn sa{};
    sa.len = sizeof sa;
    sa.family = family;
    sa.addr = addr;
    Append(&sa, sizeof sa);
  }
  // A link address holds either a name or a MAC, as both are written at offset 8: pass null for
  // the other. With a MAC it takes 16 bytes (8 + 6, padded), with a name 24 (8 + up to 16).
  void Link(uint16_t index, const char* name, const uint8_t* mac) {
    uint8_t sdl[24] = {};
    size_t nlen = name ? strnlen(name, 16) : 0;
    sdl[0] = static_cast<uint8_t>(mac ? 16 : 24);
    sdl[1] = HXK_AF_LINK;
    std::memcpy(sdl + 2, &index, 2);
    sdl[5] = static_cast<uint8_t>(nlen);
    sdl[6] = mac ? 6 : 0;
    if (mac) std::memcpy(sdl + 8, mac, 6);
    else if (nlen) std::memcpy(sdl + 8, name, nlen);
    Append(sdl, sdl[0]);
  }
  // The length is known only now that the addresses are appended. The buffer is moved out, so the
  // Msg is spent afterwards.
  std::vector<uint8_t> Done() {
    Put16(0, static_cast<uint16_t>(b_.size()));
    return std::move(b_);
  }

 private:
  void Append(const void* p, size_t n) {
    const auto* c = static_cast<const uint8_t*>(p);
    b_.insert(b_.end(), c, c + n);
    // The outer remainder keeps a multiple of 8 as it is: 20 bytes get 4 of padding, 16 get 8 % 8
    // = 0.
    b_.resize(b_.size() + ((8 - n % 8) % 8), 0);
  }
  std::vector<uint8_t> b_;
};

std::vector<uint8_t> RouteMsg(uint8_t type, bool hasGateway, uint32_t gateway, int oif) {
  Msg m(kRouteHeader, type);
  m.Put16(4, static_cast<uint16_t>(oif));
  m.Put32(8, hasGateway ? 3u : 1u);  // up, gateway
  m.Put32(12, 3);                    // destination, gateway
  m.Inet(0);
  // The gateway slot is filled even without a gateway, with family 0 and address 0, because the
  // mask above promises two addresses.
  m.Inet(hasGateway ? gateway : 0, hasGateway ? HXK_AF_INET : 0);
  return m.Done();
}

// Look at isDefault first: a default route of another table can leave gateway and oif filled in
// while isDefault is false. The gateway is in network byte order.
struct DefaultRoute {
  bool isDefault = false;
  bool hasGateway = false;
  uint32_t gateway = 0;
  int oif = 0;
};

// The IPv4 default route of the main table, if `h` is one.
DefaultRoute ParseRoute(const nlmsghdr* h) {
  DefaultRoute r;
  const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
  // The length is tested first, so the fields read after it are known to be there. A destination
  // prefix length of 0 is what makes a route a default one.
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof *rt) || rt->rtm_family != AF_INET || rt->rtm_dst_len != 0 ||
      rt->rtm_type != RTN_UNICAST)
    return r;
  uint32_t table = rt->rtm_table;
  // What remains after both headers is attributes: a message of 52 bytes less 16 + 12 leaves 24.
  int alen = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *rt));
  for (auto* a = RTM_RTA(rt); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
    // The table field in the header is a single byte, so a larger table number comes in this
    // attribute, which overrides it.
    if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) == 4) std::memcpy(&table, RTA_DATA(a), 4);
    if (a->rta_type == RTA_GATEWAY && RTA_PAYLOAD(a) == 4) {
      std::memcpy(&r.gateway, RTA_DATA(a), 4);
      r.hasGateway = true;
    }
    if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) == 4) std::memcpy(&r.oif, RTA_DATA(a), 4);
  }
  r.isDefault = table == RT_TABLE_MAIN;
  return r;
}

class RouteSocket : public dev::SocketImpl {
 public:
  RouteSocket(int events, int requests, hxk_TcpipInstanceRec* inst)
      : events_(events), requests_(requests), inst_(inst), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Started in the body because the mutexes, the queue and the MAC table are declared after
    // thread_ and would not be constructed yet in the initialiser list.
    thread_ = std::thread([this] { Run(); });
  }
  ~RouteSocket() override {
    // Flag, kick, join, then close: the thread must have left its poll before the descriptors go,
    // or it could wait on reused numbers.
    stopping_ = true;
    Kick();
    thread_.join();
    ::close(wake_fd_);
    ::close(events_);
    ::close(requests_);
    hxk_TcpipInstanceRelease(inst_);
  }

  HXK_ReturnStatus Bind(const void*, uint32_t) override { return HXK_NOT_SUPPORTED; }

  HXK_ReturnStatus SendTo(uint32_t, const void*, const void* buf, uint32_t len, uint32_t* sent) override {
    if (sent == nullptr || buf == nullptr) return HXK_BAD_PARAM;
    *sent = 0;
    const auto* m = static_cast<const uint8_t*>(buf);
    uint16_t msglen;
    // Checked before any header field is read. The length inside the message must then equal len
    // exactly, so a request followed by spare bytes is refused.
    if (len < kRouteHeader) return HXK_BAD_PARAM;
    std::memcpy(&msglen, m, 2);
    if (msglen != len || m[2] != kVersion) return HXK_BAD_PARAM;
    if (m[3] != kGet) return HXK_NOT_SUPPORTED;
    // Only the default route is asked for: destination 0.0.0.0 first.
    uint32_t addrs;
    std::memcpy(&addrs, m + 12, 4);
    // The first address has its family at offset 153 and its IPv4 address at 156 to 159, so the
    // shortest request accepted is 160 bytes.
    if (!(addrs & 1) || len < kRouteHeader + 8 || m[kRouteHeader + 1] != HXK_AF_INET) return HXK_NOT_SUPPORTED;
    uint32_t dst;
    std::memcpy(&dst, m + kRouteHeader + 4, 4);
    if (dst != 0) return HXK_NOT_SUPPORTED;
    DefaultRoute r;
    // Without a default route the dump still succeeds and r keeps its initial values, so the reply
    // shows no gateway and interface 0.
    int err = DumpDefault(&r);
    if (err != 0) return hxk_ErrnoToStatus(err);
    Queue(RouteMsg(kGet, r.hasGateway, r.gateway, r.oif));
    *sent = len;
    return HXK_OK;
  }

  HXK_ReturnStatus RecvFrom(uint32_t, void*, void* buf, uint32_t len, uint32_t* received) override {
    if (received == nullptr || (buf == nullptr && len != 0)) return HXK_BAD_PARAM;
    *received = 0;
    std::lock_guard<std::mutex> g(mu_);
    if (queue_.empty()) return HXK_WOULD_BLOCK;
    std::vector<uint8_t> m = std::move(queue_.front());
    queue_.pop_front();
    // The message has already left the queue, so whatever does not fit in buf is lost, as with a
    // datagram.
    size_t n = std::min<size_t>(len, m.size());
    if (n) std::memcpy(buf, m.data(), n);
    *received = static_cast<uint32_t>(n);
    return HXK_OK;
  }

  HXK_ReturnStatus SetSockOpt(int level, int option, const void* value, uint32_t len) override {
    if (level != HXK_SOL_SOCKET || option != HXK_SO_NONBLOCK) return HXK_NOT_SUPPORTED;
    if (value == nullptr || len < sizeof(int)) return HXK_BAD_PARAM;
    return HXK_OK;  // reads never block
  }

  HXK_ReturnStatus SetRecvCallback(hxk_Socket self, hxk_SocketRecvCallback cb, void* arg) override {
    bool ready;
    {
      std::lock_guard<std::mutex> g(mu_);
      cb_.Set(self, cb, arg);
      // Set under the same lock as the callback, so a message queued at this moment is either seen
      // here or sets wake_ itself.
      ready = wake_ = !queue_.empty();
    }
    if (ready) Kick();  // what came before the callback
    return HXK_OK;
  }

 private:
  void Kick() {
    uint64_t one = 1;
    ssize_t w = ::write(wake_fd_, &one, sizeof one);
    (void)w;
  }

  // Queues a message; the callback runs from the socket's thread.
  void Queue(std::vector<uint8_t> m) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (queue_.size() >= kMaxQueued) return;  // a reader that stopped reading loses the newest
      queue_.push_back(std::move(m));
      wake_ = true;
    }
    Kick();
  }

  int DumpDefault(DefaultRoute* out) {
    // One dump at a time: two callers sharing the request socket could read each other's replies.
    std::lock_guard<std::mutex> g(reqMu_);
    struct {
      nlmsghdr h;
      rtmsg rt;
    } req{};
    req.h.nlmsg_len = sizeof req;
    req.h.nlmsg_type = RTM_GETROUTE;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = ++seq_;
    req.rt.rtm_family = AF_INET;
    return NetlinkDump(requests_, &req.h, [&](const nlmsghdr* h) {
      // The first match wins, with out->isDefault serving as the found mark.
      if (h->nlmsg_type != RTM_NEWROUTE || out->isDefault) return;
      DefaultRoute r = ParseRoute(h);
      if (r.isDefault) *out = r;
    });
  }

  void Event(const nlmsghdr* h) {
    switch (h->nlmsg_type) {
      case RTM_NEWROUTE:
      case RTM_DELROUTE: {
        DefaultRoute r = ParseRoute(h);
        if (!r.isDefault) return;
        // A deleted route is sent as a type 1 message too, with gw false, so the reader sees a
        // default route without a gateway.
        bool gw = h->nlmsg_type == RTM_NEWROUTE && r.hasGateway;
        Queue(RouteMsg(kAdd, gw, r.gateway, r.oif));
        return;
      }
      case RTM_NEWADDR:
      case RTM_DELADDR: {
        const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof *ifa) || ifa->ifa_family != AF_INET) return;
        Msg m(kAddrHeader, h->nlmsg_type == RTM_NEWADDR ? kNewAddr : kDelAddr);
        m.Put16(12, static_cast<uint16_t>(ifa->ifa_index));
        // A removal goes out as the bare header with the interface index and an address mask of 0.
        if (h->nlmsg_type == RTM_DELADDR) {
          Queue(m.Done());
          return;
        }
        uint32_t addr = 0;
        char label[17] = {};
        int alen = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *ifa));
        for (auto* a = IFA_RTA(ifa); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
          // IFA_LOCAL wins in either order, since it overwrites and IFA_ADDRESS fills in only a
          // zero. On a point-to-point link IFA_ADDRESS is the peer, not this end.
          if (a->rta_type == IFA_LOCAL && RTA_PAYLOAD(a) == 4) std::memcpy(&addr, RTA_DATA(a), 4);
          if (a->rta_type == IFA_ADDRESS && RTA_PAYLOAD(a) == 4 && addr == 0) std::memcpy(&addr, RTA_DATA(a), 4);
          if (a->rta_type == IFA_LABEL)
            std::memcpy(label, RTA_DATA(a), std::min<size_t>(RTA_PAYLOAD(a), 16));
        }
        // A prefix of 24 gives ~0u << 8 = 0xffffff00, which is 255.255.255.0. Prefix 0 is handled
        // apart because shifting a 32-bit value by 32 is undefined, and the min keeps the count
        // from wrapping below zero.
        uint32_t mask = ifa->ifa_prefixlen == 0 ? 0 : htonl(~0u << (32 - std::min<unsigned>(ifa->ifa_prefixlen, 32)));
        m.Put32(4, 0x4 | 0x10 | 0x20);  // netmask, interface, address
        m.Inet(mask);
        m.Link(static_cast<uint16_t>(ifa->ifa_index), label, nullptr);
        m.Inet(addr);
        Queue(m.Done());
        return;
      }
      case RTM_NEWNEIGH:
      case RTM_DELNEIGH: {
        Neighbour n;
        if (!ParseNeighbour(h, &n) || !n.hasDst) return;
        std::array<uint8_t, 6> mac;
        std::memcpy(mac.data(), n.mac, 6);
        auto known = macs_.find(n.dst);
        // Only a deletion forgets the MAC. An entry that is merely unusable for a while keeps it,
        // so coming back with the same MAC is silent and with another one is reported as a change.
        if (h->nlmsg_type == RTM_DELNEIGH || !n.hasMac || !(n.state & kNeighbourUsable)) {
          if (h->nlmsg_type == RTM_DELNEIGH && known != macs_.end()) macs_.erase(known);
          return;
        }
        if (known != macs_.end() && known->second == mac) return;
        Msg m(kLinkHeader, kLinkChange);
        const auto index = static_cast<uint16_t>(n.ifindex);
        m.Put16(4, index);
        m.Byte(20, 1);
        bool hadMac = known != macs_.end();
        m.Put32(12, hadMac ? 7u : 3u);  // address, new MAC, previous MAC
        m.Inet(n.dst);
        m.Link(index, nullptr, mac.data());
        if (hadMac) m.Link(index, nullptr, known->second.data());
        // Must come after the message is built: known points at this very entry, and the
        // assignment overwrites the previous MAC just appended.
        macs_[n.dst] = mac;
        Queue(m.Done());
        return;
      }
      default:
        return;
    }
  }

  void Notify() {
    RecvCallback cb;
    {
      std::lock_guard<std::mutex> g(mu_);
      // Without a callback wake_ stays set, and SetRecvCallback works it out afresh from the
      // queue.
      if (!wake_ || cb_.fn == nullptr) return;
      // Cleared before the call, so a message queued during the callback earns another one. The
      // lock is dropped first because the callback may well call RecvFrom, which takes it.
      wake_ = false;
      cb = cb_;
    }
    cb.Call(this);
  }

  void Run() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      // At the top of the loop, so whatever Event queued in the last round is announced here with
      // one call for the batch.
      Notify();
      pollfd p[2] = {{wake_fd_, POLLIN, 0}, {events_, POLLIN, 0}};
      if (!PollWithWake(p, 2) || (p[0].revents && stopping_)) return;
      if (!(p[1].revents & POLLIN)) continue;
      ssize_t n = ::recv(events_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) continue;  // an overrun (ENOBUFS) loses events; the periodic request recovers the route
      size_t left = static_cast<size_t>(n);
      // One datagram can hold several netlink messages; left shrinks as they are stepped over.
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NlOk(h, left); h = NLMSG_NEXT(h, left)) Event(h);
    }
  }

  // Kept apart so that dump replies do not mix with the notifications the thread is reading.
  int events_, requests_;
  hxk_TcpipInstanceRec* inst_;
  int wake_fd_;  // a queued message or the end
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex reqMu_;  // the request socket and seq_
  uint32_t seq_ = 0;
  std::mutex mu_;  // the queue and the callback
  std::deque<std::vector<uint8_t>> queue_;
  bool wake_ = false;
  RecvCallback cb_;
  std::map<uint32_t, std::array<uint8_t, 6>> macs_;  // the socket thread's own
};

// Returns the descriptor, or the negated errno. Group 0 makes the request socket, which subscribes
// to nothing.
int NetlinkSocket(uint32_t groups) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -errno;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = groups;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return -e;
  }
  timeval tv{2, 0};
  // The 2 seconds bound a dump whose reply does not come. The event socket needs no timeout, as it
  // is polled and read with MSG_DONTWAIT.
  if (groups == 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

HXK_ReturnStatus MakeRoute(int, int type, int protocol, void* instance, std::unique_ptr<dev::SocketImpl>* out) {
  if (type != HXK_SOCK_RAW || protocol != 0) return HXK_NOT_SUPPORTED;
  auto* inst = static_cast<hxk_TcpipInstanceRec*>(instance);
  if (inst == nullptr) {
    // The lookup takes a reference as the other branch does, so either way there is one for the
    // socket to release.
    if (hxk_TcpipInstanceLookupByName(HXK_DEFAULT_NETSTACK, &inst) != HXK_OK) return HXK_NOT_INITIALIZED;
  } else {
    InstanceAddRef(inst);  // the socket's own
  }
  int events = -1, requests = -1;
  // Both sockets are opened inside the call and keep the namespace they were made in. The negative
  // results are turned back into positive errno values, which is what InNamespace returns for a
  // failed entry as well.
  int err = InNamespace(InstanceNamespace(inst), [&]() -> int {
    events = NetlinkSocket(RTMGRP_IPV4_ROUTE | RTMGRP_IPV4_IFADDR | RTMGRP_NEIGH);
    if (events < 0) return -events;
    requests = NetlinkSocket(0);
    if (requests < 0) {
      ::close(events);
      return -requests;
    }
    return 0;
  });
  if (err != 0) {
    // The lambda leaves no descriptor open when it fails, so just the reference has to be given
    // back.
    hxk_TcpipInstanceRelease(inst);
    return hxk_ErrnoToStatus(err);
  }
  *out = std::make_unique<RouteSocket>(events, requests, inst);
  return HXK_OK;
}

// Registered during static initialisation.
struct RegisterRoute {
  RegisterRoute() { dev::RegisterSocketFamily(HXK_AF_ROUTE, MakeRoute); }
} registerRoute;

}  // namespace
}  // namespace hxk::stack
