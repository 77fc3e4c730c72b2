// The per-PCPU poll worlds and the tap back end.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if_arp.h>
#include <net/if.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <climits>
#include <cstdint>
#include <map>

#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "platform/hxk/host.h"

namespace hxk::net {

namespace {
// Bounds one readiness callback. Epoll is level-triggered here, so frames left in the tap raise
// the event again: with 100 waiting, one call takes 64 and the next 36, and other descriptors of
// the same world get a turn between them.
constexpr uint32_t kBatch = 64;
constexpr size_t kMaxFrame = 65536;
// Frames the VM's side holds for us: the tap drops what finds its ring
// full (it never stops the sender's queue), and the default 1000 frames
// are a few milliseconds of a busy VM.
constexpr int kTxQueueLen = 8192;

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }
}  // namespace

// ---- poll worlds ----

struct PollWorlds::World {
  unsigned pcpu = 0;
  int ep = -1;
  int wake = -1;
  std::thread thread;
  std::mutex mu;
  std::condition_variable idle;
  // Callbacks by token. Both maps are guarded by mu and change together, so a token is in both or
  // in neither.
  std::map<uint64_t, std::function<void()>> watched;
  std::map<uint64_t, int> fds;
  // 0 between callbacks. Remove waits on it through idle.
  uint64_t running = 0;  // the token whose callback runs now
  bool stop = false;

  void Loop(hxk::Host* host) {
    hxk::Host::Scope scope(*host);
    hxk::SetThreadPCPU(pcpu);
    epoll_event events[32];
    for (;;) {
      int n = ::epoll_wait(ep, events, 32, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        uint64_t token = events[i].data.u64;
        // Token 0 belongs to the wake eventfd; Add returns 0 for failure, so it never names a
        // watched descriptor.
        if (token == 0) {
          uint64_t v;
          // Reading resets the eventfd's counter; left nonzero, it would make epoll_wait return at
          // once each time.
          if (::read(wake, &v, sizeof v) < 0) { /* drained below */ }
          std::lock_guard<std::mutex> g(mu);
          if (stop) return;
          continue;
        }
        // Runs from a copy and without mu: the callback may remove its own token, which erases the
        // stored function, and Remove takes mu.
        std::function<void()> fn;
        {
          std::lock_guard<std::mutex> g(mu);
          auto it = watched.find(token);
          if (it == watched.end()) continue;  // removed meanwhile
          fn = it->second;
          // Set under the same lock as the lookup. A concurrent Remove thus either erases first,
          // and the lookup misses, or sees the token running and waits.
          running = token;
        }
        fn();
        {
          std::lock_guard<std::mutex> g(mu);
          running = 0;
        }
        idle.notify_all();
      }
    }
  }
};

PollWorlds::PollWorlds(hxk::Host& host) : host_(host) {
  // A configured count of 0 still gives one world.
  unsigned n = host.config().pcpus ? host.config().pcpus : 1;
  for (unsigned i = 0; i < n; ++i) {
    auto w = std::make_unique<World>();
    w->pcpu = i;
    w->ep = ::epoll_create1(EPOLL_CLOEXEC);
    w->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (w->ep < 0 || w->wake < 0 || ::epoll_ctl(w->ep, EPOLL_CTL_ADD, w->wake, &ev) != 0) {
      hxk::Panic("poll world: " + Errno("epoll"));
      continue;
    }
    // The thread keeps a bare pointer to the World. Moving the unique_ptr into worlds_ leaves the
    // object where it is.
    w->thread = std::thread(&World::Loop, w.get(), &host_);
    worlds_.push_back(std::move(w));
  }
}

PollWorlds::~PollWorlds() {
  for (auto& w : worlds_) {
    {
      std::lock_guard<std::mutex> g(w->mu);
      // Set before the wake is written, so the loop finds it when the eventfd rouses it.
      w->stop = true;
    }
    uint64_t one = 1;
    if (::write(w->wake, &one, sizeof one) < 0) { /* the loop also ends on a closed epoll */ }
    // The loop uses both descriptors, so they close only after it has ended.
    if (w->thread.joinable()) w->thread.join();
    ::close(w->ep);
    ::close(w->wake);
  }
}

PollWorlds& PollWorlds::Of(hxk::Host& host) { return host.service<PollWorlds>(); }

uint64_t PollWorlds::Add(int fd, std::function<void()> ready) {
  std::lock_guard<std::mutex> g(mu_);
  if (worlds_.empty()) return 0;
  // The lists change only under mu_, held here.
  World* best = nullptr;
  // The world with the fewest descriptors wins, the first among equals: counts of 2, 1 and 1
  // choose the second.
  size_t fewest = SIZE_MAX;
  for (auto& w : worlds_) {
    std::lock_guard<std::mutex> wg(w->mu);
    if (w->watched.size() < fewest) {
      fewest = w->watched.size();
      best = w.get();
    }
  }
  uint64_t token = next_++;
  {
    // Stored before epoll knows the descriptor, since an event may arrive at once and the loop
    // skips tokens it can't find.
    std::lock_guard<std::mutex> wg(best->mu);
    best->watched[token] = std::move(ready);
    best->fds[token] = fd;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = token;
  if (::epoll_ctl(best->ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
    std::lock_guard<std::mutex> wg(best->mu);
    best->watched.erase(token);
    best->fds.erase(token);
    return 0;
  }
  return token;
}

// On return the callback is not running and won't run again, unless the caller is that world's own
// thread. Locks are taken in the order mu_, then the world's mu. mu_ stays held through the wait,
// so the callback waited for must not need it.
void PollWorlds::Remove(uint64_t token) {
  std::lock_guard<std::mutex> g(mu_);
  for (auto& w : worlds_) {
    std::unique_lock<std::mutex> lk(w->mu);
    if (w->watched.erase(token) == 0) continue;
    ::epoll_ctl(w->ep, EPOLL_CTL_DEL, w->fds[token], nullptr);
    w->fds.erase(token);
    // The world's own thread is the one that clears running, so waiting for itself would never
    // end.
    if (w->thread.get_id() != std::this_thread::get_id())
      w->idle.wait(lk, [&] { return w->running != token; });
    return;
  }
}

unsigned PollWorlds::PcpuOf(uint64_t token) {
  std::lock_guard<std::mutex> g(mu_);
  for (auto& w : worlds_) {
    std::lock_guard<std::mutex> wg(w->mu);
    if (w->watched.count(token)) return w->pcpu;
  }
  // An unknown token also gives 0, the same as the first world; callers must know that theirs is
  // valid.
  return 0;
}

// ---- tap ----

std::shared_ptr<TapPort> TapPort::Open(const std::string& ifname, const std::string& netns, std::string* error,
                                       const std::array<uint8_t, 6>* mac) {
  // IFNAMSIZ counts the terminating zero, so the copies below leave a terminated name in the
  // zeroed ifreq.
  if (ifname.empty() || ifname.size() >= IFNAMSIZ) {
    if (error) *error = "tap name must have 1 to 15 characters";
    return nullptr;
  }
  int fd = -1;
  std::string why;
  // A tap belongs to the namespace of the thread that names it.
  auto make = [&] {
    if (!netns.empty()) {
      int ns = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0) {
        why = Errno("network namespace " + netns);
        return;
      }
      int rc = ::setns(ns, CLONE_NEWNET);
      ::close(ns);
      if (rc != 0) {
        why = Errno("entering network namespace " + netns);
        return;
      }
    }
    // Nonblocking, so ReadBatch's read fails when the tap is empty instead of stalling the poll
    // world.
    int t = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (t < 0) {
      why = Errno("/dev/net/tun");
      return;
    }
    ifreq ifr{};
    // IFF_NO_PI leaves out the packet information prefix: each read or write is the bare Ethernet
    // frame.
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::memcpy(ifr.ifr_name, ifname.c_str(), ifname.size());
    if (::ioctl(t, TUNSETIFF, &ifr) != 0) {
      why = Errno("tap " + ifname);
      ::close(t);
      return;
    }
    // Best effort: a smaller ring only drops sooner.
    if (int q = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); q >= 0) {
      ifreq len{};
      std::memcpy(len.ifr_name, ifname.c_str(), ifname.size());
      len.ifr_qlen = kTxQueueLen;
      ::ioctl(q, SIOCSIFTXQLEN, &len);
      ::close(q);
    }
    if (mac != nullptr) {
      // Reuses ifr for its name. The address shares a union with the flags, which TUNSETIFF has
      // already consumed.
      ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
      std::memcpy(ifr.ifr_hwaddr.sa_data, mac->data(), 6);
      if (::ioctl(t, SIOCSIFHWADDR, &ifr) != 0) {
        why = Errno("address of tap " + ifname);
        ::close(t);
        return;
      }
    }
    fd = t;
  };
  if (netns.empty()) {
    make();
  } else {
    // setns moves only the calling thread, and nothing moves it back, so a short-lived thread
    // enters the namespace. The descriptor stays valid in the whole process after it ends.
    std::thread th(make);
    th.join();
  }
  if (fd < 0) {
    if (error) *error = why;
    return nullptr;
  }
  return std::shared_ptr<TapPort>(new TapPort(fd));
}

TapPort::~TapPort() {
  // The callback holds a bare this and reads fd_, so it is removed before the descriptor closes.
  Detach(0);
  ::close(fd_);
}

void TapPort::Write(hxk_PortID, hxk_PktList* list) {
  while (hxk_Pkt* p = hxk_PktListPopFirstPkt(list)) {
    std::vector<uint8_t> frame = PacketBytes(p);
    hxk_PktRelease(p);
    // One write is one frame. A failed or partial write is counted as an error and not retried;
    // the packet is already released.
    if (::write(fd_, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size()))
      tx_++;
    else
      txErrors_++;
  }
}

void TapPort::Attach(hxk_PortID port) {
  std::lock_guard<std::mutex> g(mu_);
  hxk::Host* host = hxk::Host::Current();
  // A further Attach changes nothing while a token is held. If Add fails, token_ stays 0 and a
  // later call may try again.
  if (token_ != 0 || host == nullptr) return;  // serves one port
  // Kept so that Detach and pcpu reach the same poll worlds whatever host is current on their
  // thread.
  host_ = host;
  token_ = PollWorlds::Of(*host).Add(fd_, [this, port] { ReadBatch(port); });
}

void TapPort::Detach(hxk_PortID) {
  std::lock_guard<std::mutex> g(mu_);
  if (token_ == 0) return;
  PollWorlds::Of(*host_).Remove(token_);
  token_ = 0;
}

int TapPort::pcpu() {
  std::lock_guard<std::mutex> g(mu_);
  // -1 means not attached, which keeps it apart from PCPU 0.
  return token_ ? int(PollWorlds::Of(*host_).PcpuOf(token_)) : -1;
}

TapPort::Counters TapPort::counters() const { return {rx_.load(), tx_.load(), txErrors_.load()}; }

void TapPort::ReadBatch(hxk_PortID port) {
  std::vector<uint8_t> buf(kMaxFrame);
  hxk_PktList list;
  hxk_PktListInit(&list);
  for (uint32_t n = 0; n < kBatch; ++n) {
    ssize_t len = ::read(fd_, buf.data(), buf.size());
    // Normally the tap is empty; any other read error ends the batch too, and the frames already
    // gathered still go on.
    if (len < 0) break;
    // A tap hands over whole frames; one shorter than its header is the
    // switch's to judge and count.
    hxk_PktListAppendPkt(&list, PacketFromBytes({buf.data(), static_cast<size_t>(len)}));
    rx_++;
  }
  // The input gets the batch as one list, and whatever it leaves there is released below.
  if (hxk_PktListGetCount(&list) != 0) hxk_PortInput(port, &list);
  hxk_PktListReleaseAllPkts(&list);
}

}  // namespace hxk::net
