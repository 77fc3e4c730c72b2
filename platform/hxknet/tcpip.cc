// Netstack instances of a host and their neighbour tables over rtnetlink.
#include "hxk/tcpip.h"

#include <fcntl.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/hxk/host.h"

// Reference counted: refs starts at 1 for the name table's own hold, every successful lookup adds
// one, and the release that reaches zero deletes the record. A caller can therefore go on using an
// instance after its name has been removed or replaced.
struct hxk_TcpipInstanceRec {
  std::string name;
  // Name of a file under /run/netns; empty means the namespace the process already runs in.
  std::string netns;
  std::atomic<int> refs{1};
};

// NLMSG_OK without its signed length (clang's sign-compare).
static bool NlOk(const nlmsghdr* h, size_t len) {
  // The first test must come first: nlmsg_len may be read only once a whole header is known to
  // fit. With 10 bytes left the 16-byte header does not fit, and the field is never touched.
  return len >= sizeof(nlmsghdr) && h->nlmsg_len >= sizeof(nlmsghdr) && h->nlmsg_len <= len;
}

namespace hxk::net {
namespace {

struct Netstacks {
  explicit Netstacks(hxk::Host&) {}
  ~Netstacks() {
    // Drops just the table's reference; an instance a caller still holds outlives the host's
    // table.
    for (auto& [n, rec] : byName) hxk_TcpipInstanceRelease(rec);
  }
  // Guards byName, and also the step from finding a record to raising its refs, so that a removal
  // cannot free the record in between.
  std::mutex mu;
  std::map<std::string, hxk_TcpipInstanceRec*> byName;
};

// Null when no Host is current; the callers then do nothing or answer HXK_NOT_FOUND.
Netstacks* State() {
  hxk::Host* h = hxk::Host::Current();
  return h ? &h->service<Netstacks>() : nullptr;
}

// Runs fn inside the namespace on a thread of its own (a namespace change
// is per thread); the process's own namespace for an empty name.
int InNamespace(const std::string& netns, const std::function<int()>& fn) {
  if (netns.empty()) return fn();
  int result = ENOENT;
  // Capturing locals by reference works because the join below comes before the return.
  std::thread t([&] {
    int fd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      result = errno;
      return;
    }
    if (::setns(fd, CLONE_NEWNET) != 0) {
      // Saved before close, which may overwrite errno.
      result = errno;
      ::close(fd);
      return;
    }
    ::close(fd);
    // The thread stays in the namespace after fd is closed, so sockets that fn opens belong to it.
    // The caller's thread never changes namespace.
    result = fn();
  });
  t.join();
  return result;
}

bool Send(int fd, const void* msg, size_t len) {
  // The zeroed nl_pid addresses the kernel.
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
  // A dump may span several datagrams, so reading goes on until NLMSG_DONE or an error.
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    int left = static_cast<int>(n);
    // NLMSG_NEXT subtracts the aligned length, so left can drop below zero: a last message of 30
    // bytes with left at 30 takes off 32 and leaves -2. Cast to size_t that would look huge, hence
    // the test for left > 0 before NlOk.
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); left > 0 && NlOk(h, static_cast<size_t>(left));
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return 0;
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        // The kernel reports errors as negative errno values; the sign is turned here.
        return e->error ? -e->error : 0;
      }
      if (h->nlmsg_type != RTM_NEWNEIGH) continue;
      auto* nd = static_cast<ndmsg*>(NLMSG_DATA(h));
      // Bytes of attributes behind the fixed part. A message of 36 bytes less 28 (16 of nlmsghdr,
      // 12 of ndmsg) leaves 8, room for one IPv4 address attribute.
      int alen = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof *nd));
      for (auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<uint8_t*>(nd) + NLMSG_ALIGN(sizeof *nd));
           RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
        // The payload size is tested before the compare, so a shorter attribute is not read past
        // its end. Both sides are in network order and need no conversion.
        if (a->rta_type == NDA_DST && RTA_PAYLOAD(a) == 4 && std::memcmp(RTA_DATA(a), &addr, 4) == 0)
          ifindexes->push_back(nd->ndm_ifindex);
      }
    }
  }
}

// Removes one entry and waits for the kernel's verdict: 0 or a positive errno, ENOENT if the entry
// is already gone.
int DeleteNeighbour(int fd, uint32_t addr, int ifindex) {
  struct {
    nlmsghdr h;
    ndmsg nd;
    rtattr dst;
    uint32_t addr;
  } req{};
  // The members follow one another without padding, 16 + 12 + 4 + 4 = 36 bytes, so the struct is
  // the wire message as it stands.
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = RTM_DELNEIGH;
  // With NLM_F_ACK a success is answered too, as an NLMSG_ERROR carrying 0. The loop below ends on
  // that message; without the flag a successful delete would leave it waiting.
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

void AddNetstack(const std::string& name, const std::string& netns) {
  Netstacks* s = State();
  if (s == nullptr) return;
  auto* rec = new hxk_TcpipInstanceRec;
  rec->name = name;
  rec->netns = netns;
  std::lock_guard<std::mutex> g(s->mu);
  auto it = s->byName.find(name);
  if (it != s->byName.end()) {
    // Gives up the table's hold on the old record; callers that looked it up earlier keep working
    // on the old namespace.
    hxk_TcpipInstanceRelease(it->second);
    it->second = rec;
  } else {
    s->byName[name] = rec;
  }
}

void RemoveNetstack(const std::string& name) {
  Netstacks* s = State();
  if (s == nullptr) return;
  std::lock_guard<std::mutex> g(s->mu);
  auto it = s->byName.find(name);
  if (it == s->byName.end()) return;
  hxk_TcpipInstanceRelease(it->second);
  s->byName.erase(it);
}

}  // namespace hxk::net

extern "C" {

HXK_ReturnStatus hxk_TcpipInstanceLookupByName(const char* name, hxk_TcpipInstance* out) {
  if (name == nullptr || out == nullptr) return HXK_BAD_PARAM;
  auto* s = hxk::net::State();
  if (s == nullptr) return HXK_NOT_FOUND;
  std::lock_guard<std::mutex> g(s->mu);
  auto it = s->byName.find(name);
  if (it == s->byName.end()) return HXK_NOT_FOUND;
  // Taken under the lock for the caller, who must give it back with hxk_TcpipInstanceRelease.
  it->second->refs++;
  *out = it->second;
  return HXK_OK;
}

void hxk_TcpipInstanceRelease(hxk_TcpipInstance instance) {
  // Decrement and test are one atomic step, so just one of several concurrent releases sees zero
  // and deletes.
  if (instance != nullptr && --instance->refs == 0) delete instance;
}

// Opens a netlink socket inside the instance's namespace, finds the interfaces that know the
// address and deletes the entry on each, stopping at the first real error.
HXK_ReturnStatus hxk_TcpipDeleteNeighborEntry(const void* sockAddr, uint32_t flags, hxk_TcpipInstance instance) {
  (void)flags;
  if (sockAddr == nullptr || instance == nullptr) return HXK_BAD_PARAM;
  hxk_SockAddrIn sa;
  // Copies the full structure before len is examined, so the caller's buffer must hold sizeof sa
  // bytes; its alignment does not matter.
  std::memcpy(&sa, sockAddr, sizeof sa);
  if (sa.len < 8 || sa.family != AF_INET) return HXK_NOT_SUPPORTED;
  bool any = false;
  int err = hxk::net::InNamespace(instance->netns, [&]() -> int {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return errno;
    // A receive gives up after two seconds with an error instead of blocking the caller for good.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<int> ifs;
    int e = hxk::net::FindNeighbours(fd, sa.addr, &ifs);
    for (size_t i = 0; e == 0 && i < ifs.size(); ++i) {
      e = hxk::net::DeleteNeighbour(fd, sa.addr, ifs[i]);
      // Must precede the ENOENT reset below, or an entry that vanished by itself would count as
      // deleted.
      any = any || e == 0;
      // The entry went away between the dump and the delete; the remaining interfaces are still
      // tried.
      if (e == ENOENT) e = 0;
    }
    ::close(fd);
    return e;
  });
  if (err != 0) return hxk_ErrnoToStatus(err);
  return any ? HXK_OK : HXK_NOT_FOUND;
}

}  // extern "C"
